// Contact servoing: bring the coil into contact, and retract it.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

aio::Task<void> startContact(Client& c) {
    assertThat(c.sessionHasStarted());
    assertThat(truthy(c.isInWorkspace()));
    c.log().info("Starting contact");
    auto exchange = c.command(Client::message("Msg_CONTACT", py::arg("doEnable") = true));
    co_await exchange;
    c.coilRetractingEvent.clear();
    c.coilRetractedEvent.clear();
    Client::emit(c.sigServoingChanged);
}

aio::Task<void> stopContact(Client& c) {
    // No precondition: the controller's acknowledgement decides.
    c.log().info("Stopping contact");
    auto exchange = c.command(Client::message("Msg_CONTACT", py::arg("doEnable") = false));
    co_await exchange;
    markCoilRetracting(c);
}

}  // namespace

void registerContact(Registry& m) {
    defTakingClient(m, "startContact", &startContact);
    defTakingClient(m, "stopContact", &stopContact);
}

}  // namespace tavik::client::ops
