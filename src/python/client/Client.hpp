// The client of the robot arm controller: its state and the coroutines of the
// core (connection, command exchange, status processing, event monitor,
// watchdog). The robot operations (ops/) are written against this header.
//
// How an operation is written: a coroutine taking the client, registered in ops/ as a
// function of the core module TavikClient._TavikClient, with the client as its first
// parameter (`m.def("startFreedrive", &startFreedrive, client())`; the returned aio::Task
// becomes a Python coroutine that keeps the client alive). The Python class in
// python/TavikClient/TavikClient.py declares the operation (signature, kinds, docstring)
// as a coroutine function that awaits it (`return await _core.startFreedrive(self)`), and
// python/TavikClient/_TavikClient.pyi declares the module function's kinds:
//
//     aio::Task<void> startFreedrive(Client& c) {
//         assertThat(c.handshakedEvent.isSet());   // AssertionError without message
//         assertThat(c.isHomed());
//         c.log().info("Starting freedrive");
//         py::object msg = Client::message("Msg_FREEDRIVE");
//         auto exchange = c.command(msg);           // bind the Task to a local, then await it
//         co_await exchange;
//     }
//
//     aio::Task<double> getForce(Client& c) {
//         py::object msg = Client::message("Msg_GET", py::arg("paramName") = "FORCE",
//                                          py::arg("deviceName") = "ARM");
//         auto exchange = c.query(msg, Client::messageClass("Msg_FORCE"));
//         py::object reply = co_await exchange;
//         co_return reply.attr("force").cast<double>();
//     }
//
// A failed acknowledgement arrives as a py::error_already_set holding the
// nested error: test it with isError(e, ClientError::OutOfReach).
// Keep non-trivial temporaries out of co_await expressions (g++ 12).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "aio/Event.hpp"
#include "aio/Lock.hpp"
#include "aio/Stream.hpp"
#include "aio/Task.hpp"
#include "aio/Wait.hpp"
#include "protocol/Bodies.hpp"
#include "protocol/Header.hpp"
#include "python/host/Constructed.hpp"

namespace tavik::client {

namespace py = pybind11;

// The module logger "TavikClient.TavikClient". Texts are built only when the
// level is enabled: check debugEnabled() before building a debug text.
class Logger {
public:
    bool debugEnabled() const;
    void debug(std::string_view text) const;
    void info(std::string_view text) const;
    void warning(std::string_view text) const;
    void error(std::string_view text) const;
    const py::object& object() const noexcept { return logger_; }

    static void init();  // at module import

private:
    void log(int level, std::string_view text) const;
    py::object logger_;
    py::object isEnabledFor_;
    py::object log_;
    friend Logger& log();
};
Logger& log();

// The nested error classes of TavikClient (RuntimeError subclasses raised
// without a message).
enum class ClientError {
    TooFarFromCurrentPosition,
    IncompatibleState,
    OutOfReach,
    JointOutOfRange,
    SensorMissing,
    HomingNotDone,
    NotConnected,
};
py::handle errorClass(ClientError e);
// Sets the nested error as the Python exception and throws it.
[[noreturn]] void raise(ClientError e);
bool isError(const py::error_already_set& e, ClientError which);

// Python-level failures raised from C++.
[[noreturn]] void raiseAssertion();  // AssertionError without message
inline void assertThat(bool condition) {
    if (!condition)
        raiseAssertion();
}
[[noreturn]] void raiseNotImplemented(const std::string& text = {});  // NotImplementedError
[[noreturn]] void raiseRuntime(const std::string& text);              // RuntimeError
// Raises `type` with the whole text (NULs included).
[[noreturn]] void raiseWithText(PyObject* type, const std::string& text);
// The error line and the error that a failed acknowledgement's text selects.
[[noreturn]] void raiseAckError(const std::string& text);

// Python truth of a value (fields store whatever they were given).
bool truthy(py::handle value);

// Python text form (repr / str) of a value, for log lines.
std::string reprOf(py::handle value);
std::string strOf(py::handle value);
// The text of a Python exception (str() of it), for log lines and reasons.
std::string errorText(const py::error_already_set& e);
// The same, or the name of its type when that text is empty: a reason that says something.
std::string reasonText(const py::error_already_set& e);

class Client {
public:
    Client(py::object host, py::object syncPort, py::object asyncPort, py::object isSimulated,
           py::object doAutoFeedWatchdog, py::object doAutoHandshake, py::object installedCoil);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // ---- the message module ------------------------------------------------------
    static const py::module_& messages();                 // TavikClient.Messages
    static py::object messageClass(std::string_view className);  // Messages.<className>
    // A new message object, built by keyword: message("Msg_CAL", py::arg("doCalibration") = true).
    template <class... Args>
    static py::object message(std::string_view className, Args&&... args) {
        return messageClass(className)(std::forward<Args>(args)...);
    }

    // ---- command exchange (guarded against a cancellation half-way) ---------------
    // writeMsg: a message object; readMsg: a message class or None. Returns the
    // reply, or None when readMsg is None.
    aio::Task<py::object> exchange(py::object writeMsg, bool doExpectAck = true,
                                   py::object readMsg = py::none());
    // Request + acknowledgement.
    aio::Task<void> command(py::object writeMsg);
    // Request + acknowledgement + reply of class readMsg.
    aio::Task<py::object> query(py::object writeMsg, py::object readMsg);

    // ---- core coroutines used by the operations --------------------------------
    aio::Task<py::object> getRobotStatus(bool doAllowDoubleCheck = true);  // a RobotRegs
    aio::Task<void> processLatestStatusReg(py::object statusReg, bool doAllowDoubleCheck = true);
    aio::Task<py::object> handshakeProtocolExtension();  // (major, minor)
    aio::Task<py::object> getControllerID();
    aio::Task<py::object> getRobotID();
    aio::Task<void> connect();
    aio::Task<void> disconnect();

    // Awaits the operation endSession through the Python class (connect and
    // disconnect end a session first).
    aio::Task<void> endSession();

    // ---- plain operations ----------------------------------------------------------
    void postInit();      // __attrs_post_init__
    void cleanup();       // _cleanup, the exit hook
    void startMonitorAsyncSocketTask();

    // Emits a change signal (field value), without arguments.
    static void emit(const py::object& signal);
    // The Python object of this client.
    py::object self() const { return py::cast(this, py::return_value_policy::reference); }
    const Logger& log() const { return tavik::client::log(); }
    // Wall-clock seconds (time.time()).
    static double now();

    // ---- properties (read the fields at the moment of the call) --------------------
    bool isConnected() const { return connectedEvent.isSet(); }
    bool isEnabled() const { return enabledEvent.isSet(); }
    bool sessionHasStarted() const { return controlLockedEvent.isSet(); }
    bool isPoweredOn() const { return poweredOnEvent.isSet(); }
    bool isHomed() const { return homedEvent.isSet(); }
    bool controlIsLocked() const { return controlLockedEvent.isSet(); }
    bool controlIsLockedBySomeoneElse() const { return controlLockedBySomeoneElseEvent.isSet(); }
    bool isFreedriving() const { return freedrivingEvent.isSet(); }
    py::object isInWorkspace() const { return isInWorkspace_; }
    py::object isInExtendedWorkspace() const {
        return truthy(isInWorkspace_) ? isInWorkspace_ : isInExtendedWorkspace_;
    }
    bool alignMotionInProgress() const { return motionStartedEvent.isSet(); }
    bool alignMotionAborted() const { return alignMotionAbortedEvent.isSet(); }
    bool isMoving() const { return axesMovingEvent.isSet(); }
    bool isInContact() const { return contactEstablishedEvent.isSet(); }
    bool isServoing() const { return servoingEvent.isSet(); }
    bool isRetracting() const { return coilRetractingEvent.isSet(); }
    bool isRetracted() const { return coilRetractedEvent.isSet(); }
    bool freedriveButtonIsPressed() const { return freedriveButtonPressedEvent.isSet(); }
    bool isInToleranceToDestination() const { return inToleranceToDestinationEvent.isSet(); }
    bool isInProtectiveStop() const { return !notInProtectiveStopEvent.isSet(); }

    // ---- the 62 fields, in declaration order (Python name in the comment) -----------
    py::object host;                    // _host
    py::object syncPort;                // _syncPort
    py::object asyncPort;               // _asyncPort
    py::object isSimulated;             // _isSimulated
    py::object doAutoFeedWatchdog;      // _doAutoFeedWatchdog
    py::object doAutoHandshake;         // _doAutoHandshake
    py::object sessionPrefix;           // _sessionPrefix
    aio::StreamReader syncReader;       // _syncReader
    aio::StreamWriter syncWriter;       // _syncWriter
    aio::Lock syncCommLock;             // _syncCommLock
    aio::StreamReader asyncReader;      // _asyncReader
    aio::Event asyncStatusUpdatedEvent; // _asyncStatusUpdatedEvent
    aio::Event syncStatusUpdatedEvent;  // _syncStatusUpdatedEvent
    py::object installedCoil;           // _installedCoil
    py::object isInWorkspace_;          // _isInWorkspace
    py::object isInExtendedWorkspace_;  // _isInExtendedWorkspace
    py::object protocolVersion;         // _protocolVersion
    py::object controllerVersion;       // _controllerVersion
    py::object robotVersion;            // _robotVersion
    aio::Lock isConnecting;
    aio::Event connectedEvent;
    py::object sigConnectedChanged;
    aio::Event enabledEvent;
    py::object sigEnabledChanged;
    aio::Lock startingSessionLock;      // _startingSessionLock
    aio::Event controlLockedEvent;
    aio::Event controlLockedBySomeoneElseEvent;
    py::object sigControlIsLockedChanged;
    aio::Event handshakedEvent;
    aio::Event poweredOnEvent;
    py::object sigPoweredChanged;
    aio::Event homedEvent;
    py::object sigHomedChanged;
    aio::Event coilInstalledEvent;
    aio::Event motionStartedEvent;
    py::object sigAlignMotionInProgressChanged;
    aio::Event alignMotionCompletedEvent;
    aio::Event alignMotionAbortedEvent;
    py::object sigAlignMotionAbortedChanged;
    aio::Event inToleranceToDestinationEvent;
    py::object sigInToleranceToDestinationChanged;
    aio::Event contactEstablishedEvent;
    py::object sigContactChanged;
    aio::Event servoingEvent;
    py::object sigServoingChanged;
    aio::Event coilRetractingEvent;
    aio::Event coilRetractedEvent;
    aio::Event freedriveButtonPressedEvent;
    py::object sigFreedriveButtonPressedChanged;
    aio::Event axesMovingEvent;
    py::object sigAxesMovingChanged;
    py::object sigEstopped;
    aio::Event freedrivingEvent;
    py::object sigFreedrivingChanged;
    aio::Event notInProtectiveStopEvent;
    py::object sigInProtectiveStopChanged;
    py::object timeEnteredProtectiveStop;  // _timeEnteredProtectiveStop
    py::object sigWatchdogTriggered;
    py::object sigInWorkspaceChanged;
    py::object initialConnectTask;         // _initialConnectTask
    py::object monitorAsyncSocketTask;     // _monitorAsyncSocketTask
    py::object autoFeedWatchdogTask;       // _autoFeedWatchdogTask

    // ---- internals of the core (defined in the core's files) -----------------------
    aio::Task<py::object> exchangeUnguarded(py::object writeMsg, bool doExpectAck, py::object readMsg);
    aio::Task<void> writeSyncMsg(py::object msg);
    aio::Task<py::object> readSyncMsg(py::object msgClass);
    aio::Task<py::object> readSyncACK();
    aio::Task<void> monitorAsyncSocket();
    aio::Task<void> keepFeedingWatchdog();
    aio::Task<void> connectUnguarded();
    aio::Task<void> disconnectUnguarded();
    aio::Task<void> dropEarlierChannels();
    aio::Task<void> closeSyncChannel();
    aio::Task<void> endSessionIfReachable();
    // Set while a command channel is open and in step (the watchdog waits on it
    // after a feed failed on a lost channel).
    aio::Event syncInStep;

    // A message read off the command channel: decoded header, its bytes and the body.
    struct RawMessage {
        protocol::Header header;
        py::bytes headerBytes;
        py::bytes body;
    };
    aio::Task<RawMessage> readRaw(const py::object& msgClass, std::string_view expected, bool debug);
    aio::Task<protocol::body::Ack> readAck(bool debug);
    // The reply of class msgClass from its raw message; a failure but an enumeration
    // value closes the channel (failAfterRequest).
    py::object decodeReply(const py::object& msgClass, const RawMessage& raw);
    aio::Task<void> writeRequest(const py::object& msg, const py::bytes* packed, bool debug);

    // ---- the command channel's health ------------------------------------------------
    // One request on its way: the message (or its bytes), its type, its time limit.
    struct Request {
        py::object msg;
        const py::bytes* packed;
        std::string type;
        std::optional<double> limit;
    };
    aio::Task<std::optional<RawMessage>> transact(const Request& request, bool doExpectAck, py::object replyClass,
                                                  std::string_view replyType, bool debug);
    // Closes the channel if the coroutine of an exchange is dropped half-way.
    class AbandonGuard {
    public:
        explicit AbandonGuard(Client& c) noexcept : client_(&c) {}
        AbandonGuard(const AbandonGuard&) = delete;
        AbandonGuard& operator=(const AbandonGuard&) = delete;
        ~AbandonGuard();
        void dismiss() noexcept { client_ = nullptr; }

    private:
        Client* client_;
    };
    // Before a request is written: NotConnectedError, or a ConnectionError when the
    // channel was closed or is out of step.
    void checkBeforeRequest(std::string_view requestType);
    // After a request was written, a failure leaves the channel's framing in doubt:
    // closes it and raises the failure (the time limit's TimeoutError, when that was it).
    [[noreturn]] void failAfterRequest(py::error_already_set& e);
    // Why the open command channel was closed under the connection (empty while it is
    // in step); later exchanges fail at once with it, until disconnect and connect.
    std::string syncLost;
    // With replyOwedOnly (a request went whole, its answer is not read) the transport stays open for
    // the write of the contact-off at the loop's end or exit, and is aborted by the next connect or
    // disconnect; otherwise it is aborted now.
    void closeCommandChannel(const std::string& reason, bool replyOwedOnly = false);
    bool replyOwed = false;
    [[noreturn]] void raiseChannelClosed() const;
    bool commandChannelLost() const noexcept { return !syncLost.empty(); }

    // The time limit of each wait for an acknowledgement or a reply.
    std::optional<double> exchangeLimit() const;  // the class's exchangeTimeout
    void startExchangeLimit(std::optional<double> seconds, std::string_view requestType, bool awaitingAck,
                            std::string_view replyType);
    void renewExchangeLimit();  // the acknowledgement came: the limit starts again for the reply
    void stopExchangeLimit() noexcept;    // the exchange is over
    void cancelExchangeTimer();  // the channel is closed
    void onExchangeLimit();
    py::object selfType;  // the Python class of this client (set by the construction hook)
    py::object loop;      // the event loop the client was constructed on, and belongs to
    // RuntimeError unless the running loop is the client's own: its channels, locks and
    // timer belong to that loop.
    void checkLoop() const;
    py::object limitTimer = py::none();
    py::object limitCallback;
    std::optional<double> limitSeconds;
    double limitDeadline = 0;  // monotonic seconds
    double limitTimerDue = 0;
    bool limitInFlight = false;
    std::string limitRequest;
    std::string limitReply;
    bool limitAwaitingAck = false;
    bool limitExpired = false;
    aio::Task<std::uint64_t> pollStatusRegisterUnguarded();
    aio::Task<void> processStatus(py::object statusReg, std::uint64_t bits, bool doAllowDoubleCheck);
    static py::object robotRegsObject(std::uint64_t statusReg);

    // Writer of the event channel: not a field; kept only to close that connection.
    aio::StreamWriter asyncWriter;

    // ---- the exit hook and the loop's last sweep (Connection.cpp) -------------------------
    // Why the command channel cannot carry a request now (nothing when it can).
    std::optional<std::string> whyChannelCannotCarry() const;
    // Writes the contact-off request straight to a channel that can carry it (no lock,
    // no acknowledgement); false, with a warning, when the write failed.
    bool writeContactOff();
    // Writes it and waits, a bounded time, until it has left the transport, then clears
    // servoingEvent; a warning says why when it did not leave.
    aio::Task<void> sendContactOff();
    // From the exit hook, while the loop runs in another thread: that thread sends it.
    void handOverContactOff();
    // At the loop's shutdown_asyncgens(): the contact-off while the loop still runs,
    // then the end of every task of this client still pending (a host that closes its
    // own loop cancels none of them).
    aio::Task<void> atLastSweep();
    aio::Task<void> stopContactAtLastSweep();
    aio::Task<void> endPendingTasks();
    // An async generator registered with the loop, which its last sweep closes; it
    // reaches this client through sweepLink, which release and clear() empty.
    py::object lastSweep = py::none();
    std::shared_ptr<Client*> sweepLink;
    std::string lastSweepFound;  // why the command channel could not carry it then
    void startLastSweep();
    void detachLastSweep() noexcept;

    // ---- the garbage collector (Collector.cpp) ------------------------------------------
    // Every member that holds a Python object, each once: add a new one here.
    template <class F>
    void forEachPythonMember(F&& f) {
        auto each = [&f](auto&... m) { (f(m), ...); };
        each(host, syncPort, asyncPort, isSimulated, doAutoFeedWatchdog, doAutoHandshake, sessionPrefix, syncReader,
             syncWriter, syncCommLock, asyncReader, asyncStatusUpdatedEvent, syncStatusUpdatedEvent, installedCoil,
             isInWorkspace_, isInExtendedWorkspace_, protocolVersion, controllerVersion, robotVersion, isConnecting,
             connectedEvent, sigConnectedChanged, enabledEvent, sigEnabledChanged, startingSessionLock,
             controlLockedEvent, controlLockedBySomeoneElseEvent, sigControlIsLockedChanged, handshakedEvent,
             poweredOnEvent, sigPoweredChanged, homedEvent, sigHomedChanged, coilInstalledEvent, motionStartedEvent,
             sigAlignMotionInProgressChanged, alignMotionCompletedEvent, alignMotionAbortedEvent,
             sigAlignMotionAbortedChanged, inToleranceToDestinationEvent, sigInToleranceToDestinationChanged,
             contactEstablishedEvent, sigContactChanged, servoingEvent, sigServoingChanged, coilRetractingEvent,
             coilRetractedEvent, freedriveButtonPressedEvent, sigFreedriveButtonPressedChanged, axesMovingEvent,
             sigAxesMovingChanged, sigEstopped, freedrivingEvent, sigFreedrivingChanged, notInProtectiveStopEvent,
             sigInProtectiveStopChanged, timeEnteredProtectiveStop, sigWatchdogTriggered, sigInWorkspaceChanged,
             initialConnectTask, monitorAsyncSocketTask, autoFeedWatchdogTask);
        each(syncInStep, selfType, loop, limitTimer, limitCallback, asyncWriter, lastSweep);
    }
    int traverse(visitproc visit, void* arg);
    // Leaves each member None (an event or lock of None, no stream): later use raises.
    void clear();
};

}  // namespace tavik::client

namespace pybind11::detail {
template <>
class type_caster<tavik::client::Client> : public tavik::host::ConstructedOnly<tavik::client::Client> {};
}  // namespace pybind11::detail
