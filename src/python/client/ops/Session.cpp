// Session commands: take and give back the controller's control lock.
#include "python/client/ops/Common.hpp"
#include "python/host/AtomicCancellable.hpp"

namespace tavik::client::ops {
namespace {

aio::Task<void> startSessionSteps(Client& c, py::object suffix) {
    c.checkLoop();  // before its lock, which would otherwise take up the running loop
    // Held through the request and its status poll, so that status processing
    // attributes a newly reported control lock to this client.
    auto sessionGuard = co_await c.startingSessionLock.acquire();
    assertThat(!c.controlLockedBySomeoneElseEvent.isSet());
    if (c.sessionHasStarted())
        raiseNotImplemented();

    py::object name = c.sessionPrefix;
    if (!suffix.is_none()) {
        py::object separated = name + py::str("_");
        name = separated + suffix;
    }
    c.log().info("Starting session \"" + strOf(name) + "\"");

    py::object request = Client::message("Msg_STARTSESSION", py::arg("name") = name);
    auto exchange = c.command(std::move(request));
    co_await exchange;
    auto poll = c.getRobotStatus();
    co_await poll;
    sessionGuard.unlock();

    assertThat(c.sessionHasStarted());
}

// The request and its status poll are one operation: once the request is out
// (its exchange commits), a cancellation lets the caller go and the poll still
// runs under the lock.
aio::Task<void> startSession(Client& c, py::object suffix) {
    return host::atomicCancellable(startSessionSteps(c, std::move(suffix)));
}

aio::Task<void> endSession(Client& c) {
    c.log().info("Ending session");
    if (!c.sessionHasStarted())
        raiseNotImplemented();
    py::object request = Client::message("Msg_ENDSESSION");
    auto exchange = c.command(std::move(request));
    co_await exchange;
    auto poll = c.getRobotStatus();
    co_await poll;
}

}  // namespace

void registerSession(Registry& m) {
    defTakingClient(m, "startSession", &startSession, py::arg("suffix") = py::none());
    defTakingClient(m, "endSession", &endSession);
}

}  // namespace tavik::client::ops
