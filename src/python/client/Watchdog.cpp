// Feeding the controller's watchdog while this client holds the control lock.
#include "python/client/Client.hpp"

namespace tavik::client {

aio::Task<void> Client::keepFeedingWatchdog() {
    while (true) {
        auto connected = connectedEvent.wait();
        co_await connected;
        auto handshaked = handshakedEvent.wait();
        co_await handshaked;
        auto locked = controlLockedEvent.wait();
        co_await locked;
        // The period is asked for in every pass, so a change takes effect at once.
        py::object query = self().attr("getWatchdogPeriod")();
        auto period = aio::wait(std::move(query));
        const double watchdogPeriod = (co_await period).cast<double>();
        log().debug("Feeding watchdog");
        auto feed = getRobotStatus(true);
        co_await feed;
        auto pause = aio::sleep(watchdogPeriod / 2);
        co_await pause;
    }
}

}  // namespace tavik::client
