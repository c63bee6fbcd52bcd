// Drive-state commands: homing, power, e-stop, stop, freedrive, resume. Each returns
// after its acknowledgement; the states they cause arrive through status processing.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

constexpr double kMinSecondsInProtectiveStop = 5.0;

aio::Task<void> startHoming(Client& c) {
    c.log().info("Starting homing");
    auto exchange = c.command(Client::message("Msg_CAL", py::arg("doCalibration") = true));
    co_await exchange;
}

aio::Task<void> clearHoming(Client& c) {
    c.log().info("Clearing homing");
    auto exchange = c.command(Client::message("Msg_CAL", py::arg("doCalibration") = false));
    co_await exchange;
}

aio::Task<void> powerOn(Client& c) {
    c.log().info("Powering on");
    auto exchange = c.command(Client::message("Msg_POWER", py::arg("doEnable") = true));
    co_await exchange;
}

aio::Task<void> powerOff(Client& c) {
    c.log().info("Powering off");
    auto exchange = c.command(Client::message("Msg_POWER", py::arg("doEnable") = false));
    co_await exchange;
}

aio::Task<void> estop(Client& c) {
    c.log().info("Estopping");
    auto exchange = c.command(Client::message("Msg_ESTOP"));
    co_await exchange;
}

aio::Task<void> stop(Client& c) {
    c.log().info("Stopping");
    auto exchange = c.command(Client::message("Msg_STOP"));
    co_await exchange;
    // Judged once the acknowledgement is in: the monitor may have applied reports meanwhile.
    if (c.isServoing())
        markCoilRetracting(c);
}

aio::Task<void> startFreedrive(Client& c) {
    assertThat(c.handshakedEvent.isSet());
    assertThat(c.isHomed());
    c.log().info("Starting freedrive");
    auto exchange = c.command(Client::message("Msg_FREEDRIVE"));
    co_await exchange;
}

aio::Task<void> stopFreedrive(Client& c) {
    c.log().info("Stopping freedrive");
    assertThat(c.isFreedriving());
    auto exchange = c.command(Client::message("Msg_STOP"));
    co_await exchange;
}

aio::Task<void> resumeAfterProtectiveStop(Client& c) {
    assertThat(c.isInProtectiveStop());
    assertThat(!c.timeEnteredProtectiveStop.is_none());
    // Python arithmetic, as the stamp is a field that holds whatever number was stored.
    py::object elapsed = py::float_(Client::now()) - c.timeEnteredProtectiveStop;
    if (elapsed < py::float_(kMinSecondsInProtectiveStop))
        raiseRuntime("Must wait at least 5 seconds after a protective stop before resuming");
    auto exchange = c.command(Client::message("Msg_RESUME"));
    co_await exchange;
}

}  // namespace

void registerDriveState(ClientClass& cls) {
    cls.def("startHoming", &startHoming);
    cls.def("clearHoming", &clearHoming);
    cls.def("powerOn", &powerOn);
    cls.def("powerOff", &powerOff);
    cls.def("estop", &estop);
    cls.def("stop", &stop);
    cls.def("startFreedrive", &startFreedrive);
    cls.def("stopFreedrive", &stopFreedrive);
    cls.def("resumeAfterProtectiveStop", &resumeAfterProtectiveStop);
}

}  // namespace tavik::client::ops
