// Construction hook, connect, disconnect and the exit hook.
#include <pybind11/eval.h>

#include "python/client/Client.hpp"
#include "python/host/AtomicCancellable.hpp"
#include "python/host/Background.hpp"

namespace tavik::client {

namespace {
constexpr double kConnectionRetryDelay = 10.0;
// The contact-off written at the loop's end waits no longer than this for a transport that
// the controller does not empty: the host is exiting.
constexpr double kLastSweepDrainLimit = 0.5;
// The exit hook waits this long for a loop running in another thread to send it: a little
// longer than that thread's own limit, so that its reason is the one logged.
constexpr double kHandOverLimit = kLastSweepDrainLimit + 0.25;
constexpr const char* kContactOffNotSent =
    "Contact-off request Msg_CONTACT(doEnable=False) not sent before deleting TavikClient: ";

// A port must be an integer of 0-65535; a port of another kind fails here, where it is used.
int portOf(const py::object& port, const char* keyword) {
    if (!PyLong_Check(port.ptr()))
        throw py::type_error(std::string(keyword) + " must be an integer, not " +
                             std::string(Py_TYPE(port.ptr())->tp_name));
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > 65535)
        throw py::value_error(std::string(keyword) + " must be 0-65535, not " + strOf(port));
    return static_cast<int>(value);
}

// One connection attempt within the time limit: a controller whose accept queue is
// full drops the SYN without refusing it, and the system's own retries take minutes.
aio::Task<aio::Connection> openWithin(std::string host, int port, std::optional<double> limit) {
    try {
        auto open = aio::openConnection(host, port, limit);
        co_return co_await open;
    } catch (py::error_already_set& e) {
        // The limit's TimeoutError has no errno; the system's connect timeout has one.
        if (!limit || !e.matches(PyExc_TimeoutError) || !py::getattr(e.value(), "errno", py::none()).is_none())
            throw;
    }
    raiseWithText(PyExc_TimeoutError, "No connection to " + host + ":" + std::to_string(port) + " within " +
                                          strOf(py::float_(*limit)) + " seconds");
}

// Bytes handed to the writer's transport that the system has not taken yet (the writer held
// here: looking up its transport may run code that sets the client's field).
Py_ssize_t unsentBytes(aio::StreamWriter writer) {
    return writer.object().attr("transport").attr("get_write_buffer_size")().cast<Py_ssize_t>();
}

// Until what was written has left the transport: uvloop writes it in a later pass of its loop,
// which a drain does not wait for.
aio::Task<void> untilWritten(aio::StreamWriter writer) {
    auto drain = writer.drain();
    co_await drain;
    while (unsentBytes(writer) > 0) {
        auto pass = aio::sleep(0.005);
        co_await pass;
    }
}

// The loop runs, but not in this thread.
bool runsInAnotherThread(const py::object& loop) {
    if (!truthy(loop.attr("is_running")()))
        return false;
    try {
        return !py::reinterpret_borrow<py::object>(aio::api().getRunningLoop)().is(loop);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError))  // no loop runs in this thread
            throw;
        return true;
    }
}

py::object startBackground(Client& c, const char* method) {
    py::object me = c.self();
    auto run = host::runLoggingExceptions(me.attr(method), log().object());
    return aio::createTask(std::move(run), nullptr, me);
}
}  // namespace

void Client::postInit() {
    py::object me = self();
    selfType = py::reinterpret_borrow<py::object>(me.get_type());
    log().info("Initializing " + me.get_type().attr("__name__").cast<std::string>());
    loop = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(aio::api().getRunningLoop));
    if (!loop)
        throw py::error_already_set();
    initialConnectTask = startBackground(*this, "connect");
    if (truthy(doAutoFeedWatchdog))
        autoFeedWatchdogTask = startBackground(*this, "_keepFeedingWatchdog");
    startLastSweep();
    py::module_::import("atexit").attr("register")(me.attr("_cleanup"));
}

aio::Task<void> Client::endSession() {
    py::object coro = self().attr("endSession")();
    auto end = aio::wait(std::move(coro));
    co_await end;
}

// Before connect or disconnect closes the channels: ends a session this client
// holds, unless the command channel is lost already (nothing can be ended over
// it), or is lost while trying.
aio::Task<void> Client::endSessionIfReachable() {
    if (commandChannelLost())
        co_return;
    std::optional<std::string> lost;
    try {
        auto end = endSession();
        co_await end;
    } catch (py::error_already_set& e) {
        if (!commandChannelLost() || aio::passesThrough(e))
            throw;
        lost = errorText(e);
    }
    if (lost)
        log().warning("Session not ended, the command channel is lost: " + *lost);
}

aio::Task<void> Client::connect() { return host::atomicCancellable(connectUnguarded()); }

aio::Task<void> Client::disconnect() { return host::atomicCancellable(disconnectUnguarded()); }

// A connect on a client whose channels are still open (connected, or an
// earlier connect failed half-way) starts from closed channels.
aio::Task<void> Client::dropEarlierChannels() {
    if (const py::object task = monitorAsyncSocketTask; !task.is_none()) {
        task.attr("cancel")();  // held here: the lookup may run code that sets the field
        monitorAsyncSocketTask = py::none();
    }
    if (asyncWriter)
        asyncWriter.close();
    asyncWriter = {};
    asyncReader = {};
    if (!syncWriter)
        co_return;
    log().debug("Closing the earlier command channel");
    auto close = closeSyncChannel();
    co_await close;
}

// Closes the command channel and forgets it. A channel that failed is aborted,
// and an error that its closing reports (reset, broken pipe) stops nothing. It is
// forgotten once closed: until then it counts as lost, so that nothing is sent on
// it, and a close that an interrupt cut short is finished by the next disconnect
// or connect.
aio::Task<void> Client::closeSyncChannel() {
    const aio::StreamWriter writer = syncWriter;
    const bool lost = commandChannelLost();
    cancelExchangeTimer();
    replyOwed = false;  // closing, it carries nothing more
    syncInStep.clear();
    if (writer) {
        if (!lost)
            syncLost = "closed by this client";
        std::string error;
        try {
            // A channel that failed, or whose peer left bytes unread, is aborted: its
            // close would wait for a flush that may never come.
            py::object transport = writer.object().attr("transport");
            if (lost || unsentBytes(writer) > 0)
                transport.attr("abort")();
            else
                writer.close();
            auto closed = writer.waitClosed();
            co_await closed;
        } catch (py::error_already_set& e) {
            if (aio::passesThrough(e))
                throw;
            error = errorText(e);
        }
        if (!error.empty() && log().debugEnabled())
            log().debug("Command channel closed with: " + error);
    }
    syncWriter = {};
    syncReader = {};
    syncLost.clear();
    replyOwed = false;
}

aio::Task<void> Client::connectUnguarded() {
    checkLoop();
    const std::optional<double> limit = exchangeLimit();
    auto acquireConnecting = isConnecting.acquire();
    aio::LockGuard connecting = co_await acquireConnecting;
    if (connectedEvent.isSet() && controlIsLocked()) {
        auto end = endSessionIfReachable();
        co_await end;
    }
    {
        auto acquireComm = syncCommLock.acquire();
        aio::LockGuard comm = co_await acquireComm;
        co_await aio::commit();  // from here on connect runs to its end
        log().debug("Connecting to " + strOf(host) + ":" + strOf(syncPort) + "+" + strOf(asyncPort));
        connectedEvent.clear();
        emit(sigConnectedChanged);
        auto drop = dropEarlierChannels();
        co_await drop;
        while (true) {
            bool refused = false;
            try {
                auto open = openWithin(strOf(host), portOf(syncPort, "syncPort"), limit);
                aio::Connection conn = co_await open;
                syncReader = std::move(conn.reader);
                syncWriter = std::move(conn.writer);
                syncLost.clear();
                replyOwed = false;
                lastSweepFound.clear();
                syncInStep.set();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ConnectionRefusedError))
                    throw;
                refused = true;
            }
            if (!refused)
                break;
            log().warning("Attempt to tavik at " + strOf(host) + ":" + strOf(syncPort) + " failed, retrying in " +
                          strOf(py::float_(kConnectionRetryDelay)) + " seconds");
            // Nothing is half done while waiting to retry, so a cancellation may end
            // connect here; otherwise a host shutting down without a controller would hang.
            auto pause = aio::interruptible(aio::sleep(kConnectionRetryDelay));
            co_await pause;
        }
    }
    {
        auto open = openWithin(strOf(host), portOf(asyncPort, "asyncPort"), limit);
        aio::Connection conn = co_await open;
        asyncReader = std::move(conn.reader);
        asyncWriter = std::move(conn.writer);
    }
    startMonitorAsyncSocketTask();
    log().debug("Connected!");
    if (truthy(doAutoHandshake)) {
        auto handshake = handshakeProtocolExtension();
        py::object version = co_await handshake;
        protocolVersion = version;
        log().info("Protocol version " + strOf(version[py::int_(0)]) + "." + strOf(version[py::int_(1)]));

        auto controller = getControllerID();
        py::object cid = co_await controller;
        controllerVersion =
            py::make_tuple(cid.attr("major"), cid.attr("minor"), cid.attr("edition"), cid.attr("revision"));
        log().info("Controller ID: " + strOf(cid));

        auto robot = getRobotID();
        py::object rid = co_await robot;
        robotVersion = py::make_tuple(rid.attr("major"), rid.attr("minor"), rid.attr("revision"));
        log().info("Robot ID: " + strOf(rid));

        auto poll = getRobotStatus(true);
        py::object status = co_await poll;
        if (log().debugEnabled())
            log().debug("robotRegs: " + strOf(status));
    }
    connectedEvent.set();
    emit(sigConnectedChanged);
}

aio::Task<void> Client::disconnectUnguarded() {
    checkLoop();
    if (!connectedEvent.isSet())
        co_return;
    if (controlIsLocked()) {
        auto end = endSessionIfReachable();
        co_await end;
    }
    {
        auto acquireComm = syncCommLock.acquire();
        aio::LockGuard comm = co_await acquireComm;
        co_await aio::commit();
        auto close = closeSyncChannel();
        co_await close;
        connectedEvent.clear();
        emit(sigConnectedChanged);
    }
    if (const py::object task = monitorAsyncSocketTask; !task.is_none())
        task.attr("cancel")();  // held here, as above
    monitorAsyncSocketTask = py::none();
    asyncReader = {};
    // The event channel's connection is closed too: nothing reads it any more.
    if (asyncWriter)
        asyncWriter.close();
    asyncWriter = {};
    log().debug("Disconnected!");
}

// ---- the exit hook, and the loop's last sweep -----------------------------------------

namespace {
// asyncio.run() and asyncio.Runner, after cancelling the remaining tasks, run the
// loop's shutdown_asyncgens(), as a host that closes its own loop does: it closes
// every async generator registered with the loop's asyncgen hooks, while the loop
// still runs. Its first step registers the generator through the running loop's
// hooks; suspended at its yield, it is closed there. A generator released earlier
// is closed by the loop's finaliser hook, and finds no client.
const py::object& lastSweepStarter() {
    static auto* start = [] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        scope["__name__"] = "TavikClient.TavikClient";
        py::exec(R"(
async def lastSweep(stop):
    try:
        yield
    finally:
        step = stop()
        if step is not None:
            await step


def startLastSweep(stop):
    sweep = lastSweep(stop)
    try:
        sweep.asend(None).send(None)
    except StopIteration:
        pass
    return sweep
)",
                 scope);
        return new py::object(scope["startLastSweep"]);
    }();
    return *start;
}
}  // namespace

Client::~Client() {
    if (sweepLink)
        *sweepLink = nullptr;
}

void Client::detachLastSweep() noexcept {
    if (sweepLink)
        *sweepLink = nullptr;
    sweepLink.reset();
}

void Client::startLastSweep() {
    detachLastSweep();
    auto link = std::make_shared<Client*>(this);
    py::cpp_function stop([link]() -> py::object {
        Client* c = *link;
        if (!c)
            return py::none();
        return aio::toPython(c->atLastSweep(), c->self());
    });
    sweepLink = link;
    lastSweep = lastSweepStarter()(stop);
}

std::optional<std::string> Client::whyChannelCannotCarry() const {
    if (!syncWriter)
        return "the command channel is not open";
    // uvloop closes every transport with its loop; the default loop's cannot schedule on a closed one.
    if (truthy(loop.attr("is_closed")()))
        return "the event loop is closed";
    if (commandChannelLost() && !replyOwed)
        return "the command channel was closed: " + syncLost;
    if (syncWriter.isClosing())
        return "the command channel is closed";
    if (syncReader && syncReader.atEof())
        return "the controller closed the command channel";
    return std::nullopt;
}

bool Client::writeContactOff() {
    log().info("Attempting to stop contact before deleting TavikClient");
    try {
        py::object request = message("Msg_CONTACT", py::arg("doEnable") = false);
        syncWriter.write(py::bytes(request.attr("pack")()));
        // Written outside any exchange, its acknowledgement stays unread: an exchange that
        // read on after it would take that for its own.
        if (syncLost.empty()) {
            syncLost = "the contact-off request was written at the loop's end, outside any exchange";
            replyOwed = true;
            syncInStep.clear();
        }
    } catch (py::error_already_set& e) {
        if (aio::passesThrough(e))
            throw;
        log().warning(kContactOffNotSent + reasonText(e));
        return false;
    }
    return true;
}

aio::Task<void> Client::sendContactOff() {
    if (!writeContactOff())
        co_return;
    std::string failed;
    try {
        auto written = aio::waitFor(untilWritten(syncWriter), kLastSweepDrainLimit);
        co_await written;
    } catch (py::error_already_set& e) {
        if (aio::passesThrough(e))
            throw;
        failed = e.matches(PyExc_TimeoutError) ? "the controller took nothing off the command channel within " +
                                                     strOf(py::float_(kLastSweepDrainLimit)) + " seconds"
                                               : reasonText(e);
    }
    if (failed.empty())
        servoingEvent.clear();
    else
        log().warning(kContactOffNotSent + failed);
}

aio::Task<void> Client::stopContactAtLastSweep() {
    if (!servoingEvent.isSet() || !syncWriter)
        co_return;
    // The exit hook says so, with what was seen here: once the loop is closed, a channel
    // that had failed shows only as closed with it.
    if (const auto why = whyChannelCannotCarry()) {
        lastSweepFound = *why;
        co_return;
    }
    auto send = sendContactOff();
    co_await send;
}

aio::Task<void> Client::atLastSweep() {
    auto contact = stopContactAtLastSweep();
    co_await contact;
    auto end = endPendingTasks();
    co_await end;
}

// The tasks whose coroutine is one of this client's (its connect, monitor and watchdog, and
// the sections its operations run in) are cancelled, and end at once: an exchange that is
// still out closes the command channel with the reason.
aio::Task<void> Client::endPendingTasks() {
    static auto* allTasks = new py::object(py::module_::import("asyncio").attr("all_tasks"));
    static auto* waitAll = new py::object(py::module_::import("asyncio").attr("wait"));
    py::object me = self();
    py::list pending;
    for (py::handle task : (*allTasks)(loop)) {
        py::object coro = task.attr("get_coro")();
        if (aio::coroutineOwner(coro).is(me)) {
            task.attr("cancel")();
            pending.append(task);
        }
    }
    if (pending.empty())
        co_return;
    auto ended = aio::wait((*waitAll)(pending, py::arg("timeout") = kLastSweepDrainLimit));
    co_await ended;
}

// The loop's thread owns the transport (a host that runs its loop in a thread of its own and
// ends with its main thread): that thread writes, and the exit hook waits for it a bounded time.
void Client::handOverContactOff() {
    static auto* runThreadsafe = new py::object(py::module_::import("asyncio").attr("run_coroutine_threadsafe"));
    py::object sent = (*runThreadsafe)(aio::toPython(sendContactOff(), self()), loop);
    try {
        sent.attr("result")(kHandOverLimit);
    } catch (py::error_already_set& e) {
        if (aio::passesThrough(e))
            throw;
        sent.attr("cancel")();
        log().warning(kContactOffNotSent + (e.matches(PyExc_TimeoutError)
                                                ? "the event loop's thread did not send it within " +
                                                      strOf(py::float_(kHandOverLimit)) + " seconds"
                                                : reasonText(e)));
    }
}

void Client::cleanup() {
    log().info("Cleaning up TavikClient");
    if (!servoingEvent.isSet() || !syncWriter)
        return;
    if (const auto why = whyChannelCannotCarry()) {
        log().warning(kContactOffNotSent + (lastSweepFound.empty() ? *why : lastSweepFound));
        return;
    }
    if (runsInAnotherThread(loop)) {
        handOverContactOff();
        return;
    }
    if (!writeContactOff())
        return;
    // A loop that is not running writes nothing more: uvloop keeps the bytes for its next pass.
    if (unsentBytes(syncWriter) > 0)
        log().warning(std::string(kContactOffNotSent) + "the request is still queued in the transport");
    else
        servoingEvent.clear();
}

}  // namespace tavik::client
