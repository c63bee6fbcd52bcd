// The event-channel monitor: reads pushed event messages, dispatches their
// event texts and hands their status registers to status processing.
#include <array>
#include <optional>

#include "python/client/Client.hpp"
#include "python/host/Background.hpp"
#include "python/host/ExceptionText.hpp"

namespace tavik::client {

namespace {

// Runs one long-lived task per connection that takes pushed messages off the event channel, header
// first and then body, and turns them into client state. The message text is looked up in a table
// whose rows set or clear the client's events and emit its signals. The status registers in the
// same message are then processed, or replaced by a fresh poll over the command channel. The task
// shares the reader, writer and events with connect and disconnect, so it must be started only
// after the event channel is open. A lost channel ends the task.
enum class Match { Equal, Prefix };

// Effects of an event text; `rest` is the text after a prefix.
using Effect = void (*)(Client& c, std::string_view rest);

// Both views must outlive the table, which string literals do. With Match::Prefix the text
// includes its trailing space, so the rest starts at the value itself.
struct EventRow {
    std::string_view text;
    Match match;
    // Such a row is still needed: without it the text would fall through to the error at the end
    // of dispatch.
    Effect effect;  // nullptr: a known text that changes nothing
};

void estopped(Client& c, std::string_view) {
    log().warning("E-stopped");
    Client::emit(c.sigEstopped);
}

// Serves both the installed and the changed event. The rest is a view into the dispatched text, so
// it is copied into a Python string that can outlive the message.
void coilInstalled(Client& c, std::string_view rest) {
    c.installedCoil = py::str(rest.data(), rest.size());
    c.coilInstalledEvent.set();
}

// In order of testing; the first row that matches applies.
const std::array<EventRow, 20> kEventRows{{
    {"EWatchdogTriggered", Match::Equal,
     [](Client& c, std::string_view) {
         log().warning("Watchdog triggered");
         Client::emit(c.sigWatchdogTriggered);
         // The event changes before its signal goes out, as in the other rows that pair them, so a
         // receiver that reads the state from the signal sees the new value.
         c.controlLockedEvent.clear();
         Client::emit(c.sigControlIsLockedChanged);
     }},
    {"EEStopDetected", Match::Equal, estopped},
    {"ESoftwareEStop", Match::Equal, estopped},
    {"IContactFound", Match::Equal,
     [](Client& c, std::string_view) {
         c.contactEstablishedEvent.set();
         Client::emit(c.sigContactChanged);
     }},
    {"IContactLost", Match::Equal,
     [](Client& c, std::string_view) {
         c.contactEstablishedEvent.clear();
         Client::emit(c.sigContactChanged);
     }},
    {"IContactLostOnLimit", Match::Equal, nullptr},
    {"ICoilRetracted", Match::Equal,
     [](Client& c, std::string_view) {
         c.coilRetractingEvent.clear();
         c.coilRetractedEvent.set();
         Client::emit(c.sigServoingChanged);
     }},
    {"IResumeComplete", Match::Equal, nullptr},
    {"EUnexpectedContact", Match::Equal, nullptr},
    {"ESaturatedContact", Match::Equal, nullptr},
    {"IDrivePowerOn", Match::Equal, nullptr},
    {"IDrivePowerOff", Match::Equal, nullptr},
    {"IFreedriveComplete", Match::Equal,
     [](Client& c, std::string_view) {
         c.freedrivingEvent.clear();
         Client::emit(c.sigFreedrivingChanged);
     }},
    {"IHomingDone", Match::Equal, nullptr},
    {"IMotionComplete", Match::Equal, nullptr},
    {"UR5 homing does not completed in time", Match::Equal,
     [](Client&, std::string_view) { log().warning("Problem with homing"); }},
    {"Protective stop detected", Match::Equal,
     [](Client& c, std::string_view) {
         log().warning("Protective stop detected");
         c.timeEnteredProtectiveStop = py::float_(Client::now());
         c.notInProtectiveStopEvent.clear();
         Client::emit(c.sigInProtectiveStopChanged);
     }},
    {"ICoilInstalled ", Match::Prefix, coilInstalled},
    {"ICoilChanged ", Match::Prefix, coilInstalled},
    {"ICoilRemoved ", Match::Prefix,
     [](Client& c, std::string_view rest) {
         // The name is overwritten with whatever follows the prefix, so coilInstalledEvent, and
         // not the name, tells that no coil is installed.
         c.installedCoil = py::str(rest.data(), rest.size());
         c.coilInstalledEvent.clear();
     }},
}};

void dispatch(Client& c, const std::string& text) {
    for (const EventRow& row : kEventRows) {
        // Equal rows need the whole text, so "IContactLostOnLimit" does not trigger the
        // "IContactLost" row. For a prefix row, "ICoilInstalled X1" matches and the 15 characters
        // of the prefix are cut off, which leaves "X1" for the effect.
        const bool matches = row.match == Match::Equal ? text == row.text : text.starts_with(row.text);
        if (!matches)
            continue;
        if (row.effect)
            row.effect(c, std::string_view(text).substr(row.match == Match::Prefix ? row.text.size() : 0));
        return;
    }
    log().error("Unexpected ASYNC message: " + text);
    raiseNotImplemented("ASYNC message: " + text);
}

// Looked up once and deliberately never freed: a static py::object would be destroyed at process
// exit, when the interpreter may already be gone. The other cached objects below follow the same
// pattern.
const py::object& asyncClass() {
    static auto* cls = new py::object(Client::messageClass("Msg_ASYNC"));
    return *cls;
}

// The message goes to logging as an argument: each handler formats it, and nothing is
// built when no handler takes INFO.
void logReceived(const py::object& msg) {
    static auto* info = new py::object(log().object().attr("info"));
    static auto* format = new py::str("Received async message: %s");
    (*info)(*format, msg);
}

const py::object& structError() {
    static auto* err = new py::object(py::module_::import("struct").attr("error"));
    return *err;
}

// The end of the event channel (or a failed read) ends the monitor: the
// controller went away, and only a new connect brings a new channel.
bool channelLost(const py::error_already_set& e) {
    static auto* incomplete = new py::object(py::module_::import("asyncio").attr("IncompleteReadError"));
    // IncompleteReadError derives from EOFError, not OSError, so it needs its own test. A
    // cancellation matches none of these and passes through readOrLost to end the task.
    return e.matches(*incomplete) || e.matches(PyExc_ConnectionError) || e.matches(PyExc_OSError);
}

// One line, and the connection is closed: only a new connect brings a new channel.
void endOnLostChannel(Client& c, const std::string& why) {
    log().warning("Event channel lost, monitor ends: " + why);
    // The writer may already be empty after a disconnect. It is closed here but not reset, and
    // connectedEvent and the task handle stay as they are; connect and disconnect clear those.
    if (c.asyncWriter)
        c.asyncWriter.close();
}

// Exactly n bytes of the event channel, or nothing once the channel has ended.
aio::Task<std::optional<py::bytes>> readOrLost(Client& c, Py_ssize_t n) {
    std::string lost;
    try {
        auto read = c.asyncReader.readExactly(n);
        // Awaited inside the try, so that a failure of the read itself reaches the handler below
        // and not the caller.
        co_return co_await read;
    } catch (py::error_already_set& e) {
        if (!channelLost(e))
            throw;
        lost = host::exceptionToStr(e);
    }
    endOnLostChannel(c, lost);
    co_return std::nullopt;
}

}  // namespace

void Client::startMonitorAsyncSocketTask() {
    // A finished task still counts as present, so the handle must be reset to None before each
    // start. dropEarlierChannels does that early in connect.
    assertThat(monitorAsyncSocketTask.is_none());
    py::object me = self();
    auto run = host::runLoggingExceptions(me.attr("_monitorAsyncSocket"), log().object());
    monitorAsyncSocketTask = aio::createTask(std::move(run), nullptr, me);
}

aio::Task<void> Client::monitorAsyncSocket() {
    const py::object& Msg = asyncClass();
    const py::object asyncType = Msg.attr("type");
    const Py_ssize_t headerLength = Msg.attr("headerLength").cast<Py_ssize_t>();
    while (true) {
        // connect starts this task before the handshake and sets connectedEvent at its very end,
        // so no pushed message is handled until the handshake and the first status poll are over.
        // The wait is repeated for each message.
        auto connected = connectedEvent.wait();
        co_await connected;

        auto readHeader = readOrLost(*this, headerLength);
        std::optional<py::bytes> headerRead = co_await readHeader;
        if (!headerRead)
            co_return;
        py::bytes headerBytes = std::move(*headerRead);
        py::bytes body("", 0);
        // Cleared once a header has arrived and tested again after dispatch. If it is set by then,
        // a status poll came in while the body was being awaited.
        syncStatusUpdatedEvent.clear();
        const bool debug = log().debugEnabled();
        if (debug)
            log().debug("Unpacking async header of len " + std::to_string(PyBytes_GET_SIZE(headerBytes.ptr())));
        py::object header;
        try {
            header = Msg.attr("unpackHeader")(headerBytes);
        } catch (py::error_already_set& e) {
            // Only a header that cannot be unpacked is logged and passed over; another exception
            // leaves the loop and ends the monitor.
            if (!e.matches(structError()))
                throw;
            log().error("Error unpacking async header (" + reprOf(headerBytes) + ": " + host::exceptionToStr(e) +
                        ")");
            continue;
        }
        py::object type = header.attr("type");
        if (debug)
            log().debug("Received header for async message of type " + strOf(type));
        assertThat(asyncType.equal(type));
        if (debug)
            log().debug("Waiting for body of async message of type " + strOf(type));
        // Bounded before anything is buffered: a size beyond it is a broken channel.
        const unsigned long long announced = PyLong_AsUnsignedLongLong(header.attr("bodyLength").ptr());
        // The all-ones value is also a legal result, so PyErr_Occurred tells an error from a
        // number. A negative size, or one beyond 64 bits, raises here.
        if (announced == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw py::error_already_set();
        // A size equal to the limit is still accepted. Beyond it the body is not read, so the
        // start of the next header is unknown and the channel cannot be used further.
        if (announced > protocol::kMaxBodySize) {
            endOnLostChannel(*this, strOf(type) + " message announces a body of " + std::to_string(announced) +
                                        " bytes, more than the limit of " + std::to_string(protocol::kMaxBodySize));
            co_return;
        }
        const auto bodyLength = static_cast<Py_ssize_t>(announced);
        // With a size of 0 the body stays the empty bytes object from above and the unpacking
        // below still runs.
        if (bodyLength > 0) {
            auto readBody = readOrLost(*this, bodyLength);
            std::optional<py::bytes> bodyRead = co_await readBody;
            if (!bodyRead)
                co_return;
            body = std::move(*bodyRead);
        }
        py::object deviceName = header.attr("deviceName");
        // The body has been read by now, so skipping the message leaves the stream at the next
        // header. It is unpacked just for the log: neither its text nor its registers take effect.
        if (deviceName.equal(py::str("TAVIK"))) {
            if (debug)
                log().debug("Device name is TAVIK, ignoring message.");
            py::object ignored = Msg.attr("unpack")(header, body);
            log().info("Ignored message: " + strOf(ignored));
            continue;
        }
        if (debug)
            log().debug("Unpacking body");
        py::object msg = Msg.attr("unpack")(header, body);
        logReceived(msg);
        // Runs before the registers are looked at, so the effects of the event text are in place
        // when the status is processed. An exception from here skips the status of this message.
        dispatch(*this, msg.attr("message").cast<std::string>());
        py::object statusReg = msg.attr("statusReg");
        if (log().debugEnabled())
            log().debug("Async status reg: " + strOf(statusReg));
        asyncStatusUpdatedEvent.set();
        // Processing this message's registers after a newer poll could put older values over newer
        // ones. For example, if a poll completes while the body is awaited, the registers of the
        // message are dropped and the robot is asked again; with no poll in between, they are used
        // directly.
        if (syncStatusUpdatedEvent.isSet()) {
            // A poll was accepted while this message was read: it is at least as fresh.
            auto poll = getRobotStatus(true);
            co_await poll;
        } else {
            auto process = processLatestStatusReg(statusReg, true);
            co_await process;
        }
    }
}

}  // namespace tavik::client
