// Feeding the controller's watchdog while this client holds the control lock.
#include "python/client/Client.hpp"

namespace tavik::client {

namespace {
constexpr double kNotConnectedPause = 0.1;
}  // namespace

aio::Task<void> Client::keepFeedingWatchdog() {
    while (true) {
        auto connected = connectedEvent.wait();
        co_await connected;
        auto handshaked = handshakedEvent.wait();
        co_await handshaked;
        auto locked = controlLockedEvent.wait();
        co_await locked;
        // After a lost command channel, only the next connect brings one to feed on.
        auto inStep = syncInStep.wait();
        co_await inStep;
        bool paused = false;
        bool disconnected = false;
        std::string why;
        double watchdogPeriod = 0;
        try {
            // The period is asked for in every pass, so a change takes effect at once.
            py::object query = self().attr("getWatchdogPeriod")();
            auto period = aio::wait(std::move(query));
            watchdogPeriod = (co_await period).cast<double>();
            log().debug("Feeding watchdog");
            auto feed = getRobotStatus(true);
            co_await feed;
        } catch (py::error_already_set& e) {
            // A channel that was lost or fell out of step, or a disconnect that ran
            // while this pass waited for the channel, ends this pass only.
            if (aio::passesThrough(e))
                throw;
            disconnected = isError(e, ClientError::NotConnected);
            if (!disconnected && !commandChannelLost())
                throw;
            paused = true;
            why = errorText(e);
        }
        if (paused) {
            // A disconnect is the host's own doing: worth no warning.
            if (!disconnected)
                log().warning("Watchdog feeding paused until the next connect: " + why);
            else if (log().debugEnabled())
                log().debug("Watchdog feeding paused until the next connect: disconnected");
            // A stream taken away while the client still counts as connected (a host
            // that set the field by hand): the events above do not wait, so this does.
            if (disconnected && connectedEvent.isSet()) {
                auto idle = aio::sleep(kNotConnectedPause);
                co_await idle;
            }
            continue;
        }
        auto pause = aio::sleep(watchdogPeriod / 2);
        co_await pause;
    }
}

}  // namespace tavik::client
