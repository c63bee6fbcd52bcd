// The command exchange: one request, its acknowledgement and its typed reply at
// a time, under _syncCommLock.
//
// Headers, acknowledgements and status replies are decoded by the protocol core
// directly. When the core refuses some bytes, the message module decodes the
// same bytes again to raise the Python error that belongs to the failure (it
// runs the same core, so both always agree).
#include <array>
#include <chrono>
#include <cmath>

#include "protocol/Bodies.hpp"
#include "protocol/Errors.hpp"
#include "protocol/Header.hpp"
#include "python/client/Client.hpp"
#include "python/host/AtomicCancellable.hpp"

namespace tavik::client {

namespace {

// Outcome of a failed acknowledgement by its text (compared whole, in order);
// a text outside the table is a RuntimeError "ACK error: <text>".
struct AckOutcome {
    std::string_view text;
    ClientError error;
};
constexpr std::array<AckOutcome, 6> kAckOutcomes{{
    {"ETooFarFromCurrentPosition", ClientError::TooFarFromCurrentPosition},
    {"EIncompatibleState", ClientError::IncompatibleState},
    {"EOutOfReach", ClientError::OutOfReach},
    {"EJointOutOfRange", ClientError::JointOutOfRange},
    {"ESensorMissing", ClientError::SensorMissing},
    {"EHomingNotDone", ClientError::HomingNotDone},
}};

struct Classes {
    py::object ack = Client::messageClass("Msg_ACK");
    py::object robotRegsReply = Client::messageClass("Msg_ROBOTREGS");
    py::object robotRegs = Client::messages().attr("RobotRegs");
    py::object robotRegsRequest =
        Client::message("Msg_GET", py::arg("paramName") = "ROBOTREGS", py::arg("deviceName") = "ARM");
    py::bytes robotRegsRequestBytes = robotRegsRequest.attr("pack")();
    py::object incompleteRead = py::module_::import("asyncio").attr("IncompleteReadError");
};
const Classes& classes() {
    static auto* c = new Classes;
    return *c;
}

// readexactly() on the command channel, which reports (and records) a channel
// closed by the controller as such.
aio::Task<py::bytes> readExactly(Client& c, Py_ssize_t n) {
    bool closed = false;
    try {
        auto read = c.syncReader.readExactly(n);
        co_return co_await read;
    } catch (py::error_already_set& e) {
        if (!e.matches(classes().incompleteRead))
            throw;
        closed = true;
    }
    if (closed) {
        c.closeCommandChannel("closed by the controller");
        PyErr_SetString(PyExc_ConnectionResetError, "Command channel closed by the controller");
        throw py::error_already_set();
    }
    co_return py::bytes();
}

// Decodes again through the message module, which raises the Python error of
// the failure; should it not, the core's own text is raised.
[[noreturn]] void raiseDecodeFailure(const py::object& msgClass, const py::bytes& header, const py::bytes* body,
                                     const protocol::ProtocolError& e) {
    py::object h = msgClass.attr("unpackHeader")(header);
    if (body)
        msgClass.attr("unpack")(h, *body);
    raiseRuntime(e.what());
}

protocol::ByteSpan span(const py::bytes& b) {
    const std::string_view v = aio::bytesView(b);
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

}  // namespace

void raiseAckError(const std::string& text) {
    log().error("ACK error: " + text);
    for (const auto& row : kAckOutcomes)
        if (row.text == text)
            raise(row.error);
    raiseRuntime("ACK error: " + text);
}

aio::Task<Client::RawMessage> Client::readRaw(const py::object& msgClass, std::string_view expected, bool debug) {
    assertThat(syncCommLock.locked());
    if (commandChannelLost())  // its transport may still be open for the contact-off: nothing is read on it
        raiseChannelClosed();
    if (debug)
        log().debug("Waiting for header of message of type " + std::string(expected));
    auto readHeader = readExactly(*this, protocol::kHeaderSize);
    RawMessage raw;
    raw.headerBytes = co_await readHeader;
    if (debug)
        log().debug("Unpacking header");
    try {
        raw.header = protocol::parseHeader(span(raw.headerBytes));
    } catch (const protocol::ProtocolError& e) {
        raiseDecodeFailure(msgClass, raw.headerBytes, nullptr, e);
    }
    if (debug)
        log().debug("Received header for message of type " + raw.header.type);
    if (raw.header.type != expected)
        raiseRuntime("Unexpected message type " + raw.header.type + " (expected " + std::string(expected) + ")");
    if (raw.header.bodySize > protocol::kMaxBodySize)
        raiseRuntime(raw.header.type + " message announces a body of " + std::to_string(raw.header.bodySize) +
                     " bytes, more than the limit of " + std::to_string(protocol::kMaxBodySize));
    if (debug)
        log().debug("Waiting for body of message of type " + raw.header.type);
    if (raw.header.bodySize > 0) {
        auto readBody = readExactly(*this, static_cast<Py_ssize_t>(raw.header.bodySize));
        raw.body = co_await readBody;
    } else {
        raw.body = py::bytes("", 0);
    }
    if (debug)
        log().debug("Unpacking body");
    co_return raw;
}

aio::Task<protocol::body::Ack> Client::readAck(bool debug) {
    const Classes& k = classes();
    auto read = readRaw(k.ack, "ACK", debug);
    RawMessage raw = co_await read;
    try {
        co_return protocol::body::Ack::decode(span(raw.body));
    } catch (const protocol::ProtocolError& e) {
        raiseDecodeFailure(k.ack, raw.headerBytes, &raw.body, e);
    }
}

aio::Task<void> Client::writeRequest(const py::object& msg, const py::bytes* packed, bool debug) {
    assertThat(syncCommLock.locked());
    if (commandChannelLost())
        raiseChannelClosed();
    if (debug)
        log().debug("Writing sync msg " + strOf(msg));
    if (packed) {
        syncWriter.write(*packed);
    } else {
        py::bytes data = msg.attr("pack")();
        syncWriter.write(data);
    }
    auto drain = syncWriter.drain();
    co_await drain;
}

// ---- the channel's health --------------------------------------------------------

namespace {

constexpr const char* kAbandoned = "an exchange was abandoned half-way";

// Bytes the reader holds that nobody has asked for yet (`reader` held by the caller: the
// lookup may run code that sets the client's field).
Py_ssize_t bufferedBytes(const aio::StreamReader& reader) {
    static auto* name = new py::str("_buffer");
    PyObject* buffer = PyObject_GetAttr(reader.object().ptr(), name->ptr());
    if (!buffer) {
        PyErr_Clear();
        return 0;
    }
    const Py_ssize_t n = PyObject_Length(buffer);
    Py_DECREF(buffer);
    if (n < 0)
        PyErr_Clear();
    return n < 0 ? 0 : n;
}

}  // namespace

void Client::checkLoop() const {
    PyObject* running = PyObject_CallNoArgs(aio::api().getRunningLoop);
    if (!running)
        throw py::error_already_set();
    const bool own = running == loop.ptr();
    Py_DECREF(running);
    if (!own)
        raiseRuntime("This TavikClient belongs to the event loop it was constructed on, not to the running one");
}

void Client::closeCommandChannel(const std::string& reason, bool replyOwedOnly) {
    if (!syncLost.empty())
        return;
    syncLost = reason.empty() ? std::string("closed") : reason;
    replyOwed = replyOwedOnly;
    try {
        syncInStep.clear();
        log().error("Command channel closed: " + syncLost);
        if (replyOwed)
            return;
        // Held here: looking up its transport may run code that sets the field.
        if (const py::object writer = syncWriter.object())
            writer.attr("transport").attr("abort")();
    } catch (py::error_already_set& e) {
        aio::discardUnlessInterrupt(e, "closing the command channel");
    }
}

void Client::raiseChannelClosed() const {
    raiseWithText(PyExc_ConnectionError, "Command channel closed: " + syncLost);
}

void Client::checkBeforeRequest(std::string_view requestType) {
    if (!syncWriter || !syncReader)
        raise(ClientError::NotConnected);
    if (!syncLost.empty())
        raiseChannelClosed();
    // The reader as it is now, held: asking it may run code that sets the field.
    const aio::StreamReader reader = syncReader;
    // The controller sends nothing unasked on this channel: whatever waits here
    // would be read as this request's answer.
    if (const Py_ssize_t waiting = bufferedBytes(reader); waiting > 0) {
        closeCommandChannel(std::to_string(waiting) + " bytes arrived unasked before " + std::string(requestType));
        raiseChannelClosed();
    }
    if (reader.atEof()) {
        closeCommandChannel("closed by the controller");
        raiseChannelClosed();
    }
}

void Client::failAfterRequest(py::error_already_set& e) {
    stopExchangeLimit();
    const bool expired = std::exchange(limitExpired, false);
    // The channel is closed (unless it was lost already) with the reason. A cancellation, or
    // the close of a dropped coroutine, is raised as itself, also when the limit ran out meanwhile.
    // A cancellation meets a request written whole: only a reply is owed, and the contact-off of a
    // loop's end may still be written after it (the run's end cancels the exchange's own task first).
    if (aio::isCancelled(e)) {
        closeCommandChannel("the exchange's task was cancelled before its answer came", true);
        throw;
    }
    if (e.matches(PyExc_GeneratorExit)) {
        closeCommandChannel(kAbandoned);
        throw;
    }
    // The pending read or drain failed because the time limit closed the channel; an
    // interrupt met meanwhile goes on as itself.
    if (expired && !aio::passesThrough(e))
        raiseWithText(PyExc_TimeoutError, syncLost);
    closeCommandChannel(reasonText(e));
    throw;
}

// ---- the time limit of an exchange ---------------------------------------------------

namespace {
[[noreturn]] void raiseBadLimit(PyObject* type, const std::string& what) {
    raiseWithText(type, "exchangeTimeout must be None or a positive number of seconds, not " + what);
}
}  // namespace

// Checked before anything is written or handed to the loop: a NaN in the loop's
// timer heap breaks the order of every later timer.
std::optional<double> Client::exchangeLimit() const {
    static auto* name = new py::str("exchangeTimeout");
    py::object limit = selfType ? py::getattr(selfType, *name, py::none()) : py::object(py::none());
    PyObject* v = limit.ptr();
    if (v == Py_None)
        return std::nullopt;
    double seconds;
    if (PyFloat_CheckExact(v)) {
        seconds = PyFloat_AS_DOUBLE(v);
    } else if (PyBool_Check(v)) {
        raiseBadLimit(PyExc_TypeError, "bool");
    } else {
        static auto* real = new py::object(py::module_::import("numbers").attr("Real"));
        const int isReal = PyLong_CheckExact(v) ? 1 : PyObject_IsInstance(v, real->ptr());
        if (isReal < 0)
            throw py::error_already_set();
        if (!isReal)
            raiseBadLimit(PyExc_TypeError, Py_TYPE(v)->tp_name);
        seconds = PyFloat_AsDouble(v);
        if (seconds == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                throw py::error_already_set();
            PyErr_Clear();  // an int beyond any float: as good as no limit, if positive
            seconds = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_GT) == 1 ? HUGE_VAL : -HUGE_VAL;
        }
    }
    if (!(seconds > 0))  // NaN too
        raiseBadLimit(PyExc_ValueError, reprOf(limit));
    if (std::isinf(seconds))
        return std::nullopt;
    return seconds;
}

namespace {
double monotonicNow() {
    // Deadlines are compared on this clock only; the loop's timer takes relative delays.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// One timer serves all exchanges: armed when an exchange starts and none is
// pending, it re-arms itself for what is left while an exchange runs, and lapses
// when none does. An exchange costs no timer of its own.
void Client::startExchangeLimit(std::optional<double> seconds, std::string_view requestType, bool awaitingAck,
                                std::string_view replyType) {
    limitSeconds = seconds;
    limitRequest = requestType;
    limitReply = replyType;
    limitAwaitingAck = awaitingAck;
    limitExpired = false;
    limitInFlight = bool(seconds);
    if (!seconds)
        return;
    const double now = monotonicNow();
    limitDeadline = now + *seconds;
    if (!limitTimer.is_none() && limitTimerDue <= limitDeadline)
        return;  // fires in time, and re-arms for the rest
    if (!limitTimer.is_none())
        limitTimer.attr("cancel")();
    if (!limitCallback) {
        // Holds the client weakly: a pending timer must not keep it alive.
        py::object client = py::weakref(self());
        limitCallback = py::cpp_function([client] {
            py::object c = client();
            if (!c.is_none())
                c.cast<Client&>().onExchangeLimit();
        });
    }
    limitTimer = loop.attr("call_later")(*seconds, limitCallback);
    limitTimerDue = limitDeadline;
}

void Client::renewExchangeLimit() {
    limitAwaitingAck = false;
    if (limitSeconds)
        limitDeadline = monotonicNow() + *limitSeconds;
}

void Client::stopExchangeLimit() noexcept { limitInFlight = false; }

void Client::cancelExchangeTimer() {
    limitInFlight = false;
    if (limitTimer.is_none())
        return;
    try {
        limitTimer.attr("cancel")();
    } catch (py::error_already_set& e) {
        aio::discardUnlessInterrupt(e, "stopping the exchange time limit");
    }
    limitTimer = py::none();
}

void Client::onExchangeLimit() {
    limitTimer = py::none();  // this one has fired
    if (!limitInFlight)
        return;
    const double left = limitDeadline - monotonicNow();
    if (left > 0) {
        limitTimer = loop.attr("call_later")(left, limitCallback);
        limitTimerDue = limitDeadline;
        return;
    }
    limitInFlight = false;
    limitExpired = true;
    // What was awaited: "ACK to GET", "ROBOTREGS reply to GET", or a message read on its own.
    const std::string awaited = limitRequest.empty() ? limitReply + " message"
                                : limitAwaitingAck   ? "ACK to " + limitRequest
                                                     : limitReply + " reply to " + limitRequest;
    const std::string text = "No " + awaited + " within " + strOf(py::float_(*limitSeconds)) +
                             " seconds; the command channel was closed";
    closeCommandChannel(text);
    // Held here: looking up set_exception may run code that sets the field.
    if (const py::object reader = syncReader.object()) {
        // Wakes the pending read with the error at once.
        py::object error = py::reinterpret_steal<py::object>(
            PyObject_CallOneArg(PyExc_TimeoutError, py::str(text).ptr()));
        if (error)
            reader.attr("set_exception")(error);
        else
            PyErr_Clear();
    }
    aio::raiseKeptInterrupt();  // met while closing: from this callback it leaves the loop's run
}

// ---- the exchange ------------------------------------------------------------------

aio::Task<py::object> Client::exchange(py::object writeMsg, bool doExpectAck, py::object readMsg) {
    return host::atomicCancellable(exchangeUnguarded(std::move(writeMsg), doExpectAck, std::move(readMsg)));
}

aio::Task<void> Client::command(py::object writeMsg) {
    auto t = exchange(std::move(writeMsg), true, py::none());
    co_await t;
}

aio::Task<py::object> Client::query(py::object writeMsg, py::object readMsg) {
    auto t = exchange(std::move(writeMsg), true, std::move(readMsg));
    co_return co_await t;
}

// The part of an exchange after the lock was taken and the channel checked: the
// request, its acknowledgement and its reply. Any failure but a refusal leaves
// the channel's framing in doubt, so the channel is closed. A refusal (a failed
// acknowledgement) is raised once the exchange is over, with the channel in step.
aio::Task<std::optional<Client::RawMessage>> Client::transact(const Request& request, bool doExpectAck,
                                                              py::object replyClass,
                                                              std::string_view replyType, bool debug) {
    std::optional<std::string> refusal;
    std::optional<RawMessage> reply;
    AbandonGuard abandoned(*this);
    try {
        startExchangeLimit(request.limit, request.type, doExpectAck, replyType);
        auto write = writeRequest(request.msg, request.packed, debug);
        co_await write;
        if (doExpectAck) {
            auto readAckStep = readAck(debug);
            protocol::body::Ack ack = co_await readAckStep;
            if (ack.statusCode != 1)
                refusal = ack.message.value_or(std::string());
        }
        if (!refusal && replyClass) {
            renewExchangeLimit();
            auto read = readRaw(replyClass, replyType, debug);
            reply = co_await read;
        }
        stopExchangeLimit();
    } catch (py::error_already_set& e) {
        abandoned.dismiss();
        failAfterRequest(e);
    }
    abandoned.dismiss();
    if (refusal)
        raiseAckError(*refusal);
    co_return reply;
}

Client::AbandonGuard::~AbandonGuard() {
    if (!client_)
        return;
    // The coroutine was dropped half-way (interpreter shutdown): nobody reads on.
    client_->cancelExchangeTimer();
    client_->closeCommandChannel(kAbandoned);
}

aio::Task<py::object> Client::exchangeUnguarded(py::object writeMsg, bool doExpectAck, py::object readMsg) {
    checkLoop();
    auto acquire = syncCommLock.acquire();
    aio::LockGuard held = co_await acquire;
    const std::string requestType = strOf(writeMsg.attr("type"));
    checkBeforeRequest(requestType);
    const py::bytes packed = writeMsg.attr("pack")();  // a request that does not encode is not sent
    Request request{writeMsg, &packed, requestType, exchangeLimit()};
    co_await aio::commit();  // from here on the exchange runs to its end
    const bool debug = log().debugEnabled();
    const bool hasReply = !readMsg.is_none();
    const std::string expected = hasReply ? strOf(readMsg.attr("type")) : std::string();
    auto run = transact(request, doExpectAck, hasReply ? readMsg : py::object(), expected, debug);
    std::optional<RawMessage> raw = co_await run;
    if (!raw)
        co_return py::none();
    co_return decodeReply(readMsg, *raw);
}

py::object Client::decodeReply(const py::object& msgClass, const RawMessage& raw) {
    try {
        py::object header = msgClass.attr("unpackHeader")(raw.headerBytes);
        return msgClass.attr("unpack")(header, raw.body);
    } catch (py::error_already_set& e) {
        // A value outside its enumeration, in a body read whole, leaves the channel in step.
        if (e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeError))
            throw;
        failAfterRequest(e);
    }
}

aio::Task<std::uint64_t> Client::pollStatusRegisterUnguarded() {
    checkLoop();
    const Classes& k = classes();
    auto acquire = syncCommLock.acquire();
    aio::LockGuard held = co_await acquire;
    checkBeforeRequest("GET");
    Request request{k.robotRegsRequest, &k.robotRegsRequestBytes, "GET", exchangeLimit()};
    co_await aio::commit();
    const bool debug = log().debugEnabled();
    auto run = transact(request, true, k.robotRegsReply, "ROBOTREGS", debug);
    std::optional<RawMessage> raw = co_await run;
    try {
        try {
            co_return protocol::body::RobotRegsBody::decode(span(raw->body)).statusReg.statusReg();
        } catch (const protocol::ProtocolError& e) {
            raiseDecodeFailure(k.robotRegsReply, raw->headerBytes, &raw->body, e);
        }
    } catch (py::error_already_set& e) {
        failAfterRequest(e);
    }
}

py::object Client::robotRegsObject(std::uint64_t statusReg) {
    return classes().robotRegs(py::arg("statusReg") = statusReg);
}

// ---- the three steps, as Python sees them ---------------------------------------

aio::Task<void> Client::writeSyncMsg(py::object msg) {
    checkLoop();
    auto write = writeRequest(msg, nullptr, log().debugEnabled());
    co_await write;
}

aio::Task<py::object> Client::readSyncMsg(py::object msgClass) {
    checkLoop();
    assertThat(syncCommLock.locked());
    const std::string expected = strOf(msgClass.attr("type"));
    // The same time limit and fault handling as within an exchange.
    startExchangeLimit(exchangeLimit(), {}, false, expected);
    std::optional<RawMessage> raw;
    try {
        auto read = readRaw(msgClass, expected, log().debugEnabled());
        raw = co_await read;
        stopExchangeLimit();
    } catch (py::error_already_set& e) {
        failAfterRequest(e);
    }
    co_return decodeReply(msgClass, *raw);
}

aio::Task<py::object> Client::readSyncACK() {
    checkLoop();
    assertThat(syncCommLock.locked());
    auto read = readSyncMsg(classes().ack);
    py::object ack = co_await read;
    py::object code = ack.attr("statusCode");
    if (!code.equal(py::int_(1)))
        raiseAckError(strOf(ack.attr("message")));
    co_return ack;
}

}  // namespace tavik::client
