// Drive-state commands: homing, power, e-stop, stop, freedrive, resume. Each returns
// after its acknowledgement; the states they cause arrive through status processing.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

constexpr double kMinSecondsInProtectiveStop = 5.0;

// The commands that are only an info line and a request.
struct PlainCommand {
    const char* op;
    const char* line;
    const char* className;
    const char* field;  // its one boolean field, or null for an empty body
    bool value;
};

constexpr PlainCommand kPlainCommands[] = {
    {"startHoming", "Starting homing", "Msg_CAL", "doCalibration", true},
    {"clearHoming", "Clearing homing", "Msg_CAL", "doCalibration", false},
    {"powerOn", "Powering on", "Msg_POWER", "doEnable", true},
    {"powerOff", "Powering off", "Msg_POWER", "doEnable", false},
    {"estop", "Estopping", "Msg_ESTOP", nullptr, false},
};

aio::Task<void> runPlainCommand(Client& c, const PlainCommand* command) {
    c.log().info(command->line);
    py::object request = command->field
                             ? Client::message(command->className, py::arg(command->field) = command->value)
                             : Client::message(command->className);
    auto exchange = c.command(std::move(request));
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
    // Python arithmetic, as the stamp is a field that holds whatever number was stored;
    // held here, as the subtraction may run code that sets the field.
    const py::object entered = c.timeEnteredProtectiveStop;
    py::object elapsed = py::float_(Client::now()) - entered;
    if (elapsed < py::float_(kMinSecondsInProtectiveStop))
        raiseRuntime("Must wait at least 5 seconds after a protective stop before resuming");
    auto exchange = c.command(Client::message("Msg_RESUME"));
    co_await exchange;
}

}  // namespace

void registerDriveState(Registry& m) {
    for (const PlainCommand& command : kPlainCommands)
        defTakingClient(m, command.op, [command = &command](Client& c) { return runPlainCommand(c, command); });
    defTakingClient(m, "stop", &stop);
    defTakingClient(m, "startFreedrive", &startFreedrive);
    defTakingClient(m, "stopFreedrive", &stopFreedrive);
    defTakingClient(m, "resumeAfterProtectiveStop", &resumeAfterProtectiveStop);
}

}  // namespace tavik::client::ops
