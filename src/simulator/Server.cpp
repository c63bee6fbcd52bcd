/*
 * Runs the network side of the simulator: it accepts command, event and control connections and
 * feeds them into one shared controller. A command connection reads a request, lets the controller
 * handle it, queues the replies and broadcasts the resulting pushes to the event connections.
 * Before an outside action is applied, timed processes already due are run, and afterwards the
 * clock loop is woken to pick up a changed deadline. bind() must come before start(). The state
 * has no locks, so the io_context must be run by a single thread.
 */
#include "simulator/Server.hpp"

#include <array>
#include <cstdio>
#include <deque>
#include <sstream>

#include "simulator/Log.hpp"
#include "simulator/Wire.hpp"

namespace tavik::sim {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

enum Kind { kCommand = 0, kEvent = 1, kControl = 2 };
const char* kindName(int k) { return k == kCommand ? "command" : k == kEvent ? "event" : "control"; }

// Completion handler of the spawned coroutines. A null pointer means a normal end; an exception is
// logged and goes no further, so one failing task does not take the io_context down.
void logCoroutineEnd(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logLine(LogLevel::Error, std::string("connection task failed: ") + x.what());
    } catch (...) {
        logLine(LogLevel::Error, "connection task failed");
    }
}

// The socket option has to be set between open and bind, because it governs how bind treats the
// port. Failures are rethrown as BindError, with the address and channel in the text.
void openListener(tcp::acceptor& acceptor, const tcp::endpoint& ep, const char* what) {
    try {
        acceptor.open(ep.protocol());
#ifdef _WIN32
        // Windows lets a second socket steal a port unless the first one claims it exclusively.
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
        // Only skips TIME_WAIT leftovers; a live listener on the port still makes bind fail.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::system_error& e) {
        std::ostringstream msg;
        msg << "cannot listen on " << ep.address().to_string() << ":" << ep.port() << " for the " << what
            << " channel: " << e.code().message();
        throw BindError(msg.str());
    }
}

}  // namespace

// One socket of any kind with its outgoing queue. Coroutines hold it through shared pointers, so
// it outlives its removal from connections_ until the last of them ends.
struct Server::Connection : std::enable_shared_from_this<Connection> {
    Connection(ConnId id_, int kind_, tcp::socket s) : id(id_), kind(kind_), socket(std::move(s)) {}

    ConnId id;
    int kind;
    tcp::socket socket;
    std::deque<std::shared_ptr<const wire::Bytes>> queue;
    std::size_t queuedBytes = 0;
    // True while a writer coroutine exists. Two overlapping async_write calls on a socket could
    // interleave their bytes, so send() starts a writer only when this is false.
    bool writing = false;
    bool closed = false;

    std::string tag() const { return std::string(kindName(kind)) + "#" + std::to_string(id); }

    // Closing the socket makes a pending read or write complete with an error, which is how the
    // coroutines waiting on it end. Errors are ignored because the peer may be gone already.
    void close() {
        if (closed) return;
        closed = true;
        queue.clear();
        queuedBytes = 0;
        asio::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    // Never blocks: the bytes wait in the queue until the peer takes them. Returns
    // false when the queue would overflow, in which case the caller drops the connection.
    bool send(std::shared_ptr<const wire::Bytes> bytes) {
        // Reporting success for a closed connection keeps the caller from treating it as an
        // overflow; its read loop does the cleanup.
        if (closed) return true;
        if (queuedBytes + bytes->size() > kMaxQueuedBytes) return false;
        queuedBytes += bytes->size();
        queue.push_back(std::move(bytes));
        if (!writing) {
            writing = true;
            asio::co_spawn(socket.get_executor(), writer(shared_from_this()), logCoroutineEnd);
        }
        return true;
    }

    // Writes the queue in order, one message at a time, and ends when it is empty; the next send()
    // starts a new writer.
    static awaitable<void> writer(std::shared_ptr<Connection> self) {
        while (!self->closed && !self->queue.empty()) {
            // The copied pointer keeps the bytes alive during the write even if close() clears the
            // queue meanwhile.
            auto next = self->queue.front();
            asio::error_code ec;
            co_await asio::async_write(self->socket, asio::buffer(*next), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                logLine(LogLevel::Debug, self->tag() + " write failed: " + ec.message());
                self->close();
                break;
            }
            // close() may have emptied the queue during the wait, so it is checked again. The
            // message is removed only now, which keeps its bytes counted against the limit while
            // they are being written.
            if (!self->queue.empty()) {
                self->queuedBytes -= self->queue.front()->size();
                self->queue.pop_front();
            }
        }
        self->writing = false;
    }
};

// Members are initialized in declaration order, so options_ must be declared before controller_,
// which reads its model settings.
Server::Server(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      controller_(options_.model, Clock::now()),
      commandAcceptor_(io),
      eventAcceptor_(io),
      controlAcceptor_(io),
      clock_(io),
      stopSignals_(io),
      estopSignals_(io) {}

Server::~Server() = default;

// Tries the host as a numeric address first and resolves it as a name only if that fails, using
// the first result. The ports returned are read back from the sockets, so a requested 0 comes back
// as the port actually assigned.
BoundPorts Server::bind() {
    asio::error_code ec;
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) {
        tcp::resolver resolver(io_);
        const auto found = resolver.resolve(options_.host, "", ec);
        if (ec || found.empty()) throw BindError("cannot resolve host \"" + options_.host + "\": " + ec.message());
        address = found.begin()->endpoint().address();
    }
    // The client opens the event channel once and without retry right after the command
    // channel, so both listen before either accepts.
    openListener(eventAcceptor_, {address, options_.eventPort}, "event");
    openListener(commandAcceptor_, {address, options_.commandPort}, "command");
    BoundPorts ports;
    if (options_.controlPort) {
        // A test tool without authentication: loopback only, whatever --host says.
        openListener(controlAcceptor_, {asio::ip::address_v4::loopback(), *options_.controlPort}, "control");
        ports.control = controlAcceptor_.local_endpoint().port();
    }
    ports.command = commandAcceptor_.local_endpoint().port();
    ports.event = eventAcceptor_.local_endpoint().port();
    return ports;
}

void Server::start() {
    asio::co_spawn(io_, acceptLoop(eventAcceptor_, kEvent), logCoroutineEnd);
    asio::co_spawn(io_, acceptLoop(commandAcceptor_, kCommand), logCoroutineEnd);
    if (controlAcceptor_.is_open()) asio::co_spawn(io_, acceptLoop(controlAcceptor_, kControl), logCoroutineEnd);
    asio::co_spawn(io_, clockLoop(), logCoroutineEnd);
    stopSignals_.add(SIGINT);
    stopSignals_.add(SIGTERM);
    stopSignals_.async_wait([this](const asio::error_code& ec, int sig) {
        if (ec) return;
        logLine(LogLevel::Info, "signal " + std::to_string(sig) + ", stopping");
        stop();
    });
#ifdef SIGUSR1
    estopSignals_.add(SIGUSR1);
    awaitEstopSignal();
#endif
}

// One async_wait delivers one signal, so the handler calls this again to catch the next. The
// stopping_ check covers a handler that was already queued when stop() ran.
void Server::awaitEstopSignal() {
    estopSignals_.async_wait([this](const asio::error_code& ec, int) {
        if (ec || stopping_) return;
        logLine(LogLevel::Info, "SIGUSR1: hardware e-stop");
        const Time now = Clock::now();
        runDue(now);
        broadcast(controller_.hardwareEstop(now));
        rearm();
        awaitEstopSignal();
    });
}

// Can be called repeatedly; later calls return at once. Closing the acceptors and sockets and
// cancelling the waits makes the suspended coroutines resume, see the error or stopping_, and end.
void Server::stop() {
    if (stopping_) return;
    stopping_ = true;
    asio::error_code ec;
    commandAcceptor_.close(ec);
    eventAcceptor_.close(ec);
    controlAcceptor_.close(ec);
    clock_.cancel();
    stopSignals_.cancel(ec);
    estopSignals_.cancel(ec);
    for (auto& [id, c] : connections_) c->close();
    connections_.clear();
}

std::size_t Server::eventConnectionCount() const {
    std::size_t n = 0;
    for (const auto& [id, c] : connections_) n += c->kind == kEvent;
    return n;
}

void Server::drop(const ConnectionPtr& c, const char* why) {
    // The writer may have closed the socket already (write error); the bookkeeping is done here once.
    c->close();
    // A connection can get here twice: an overflow drop closes the socket, which then fails the
    // session's own read and leads to a second call. Only the call that erases the entry goes on.
    if (connections_.erase(c->id) == 0) return;
    logLine(LogLevel::Debug, c->tag() + " closed: " + why);
    if (c->kind == kCommand) {
        // Read before connectionClosed(), which gives the session up and would leave nothing to
        // compare.
        const bool owner = controller_.sessionOwner() == c->id;
        controller_.connectionClosed(c->id);
        if (owner) {
            logLine(LogLevel::Info, c->tag() + " held the session; released");
            rearm();
        }
    }
}

awaitable<void> Server::acceptLoop(tcp::acceptor& acceptor, int kind) {
    while (!stopping_) {
        asio::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        // stop() closes the acceptor, which completes the pending accept with operation_aborted.
        if (stopping_ || ec == asio::error::operation_aborted) break;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            logLine(LogLevel::Warn, std::string("accept on the ") + kindName(kind) + " port failed: " + ec.message());
            asio::steady_timer pause(io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        // Sends small replies at once instead of letting them wait to be merged; a failure here is
        // ignored.
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(nextId_++, kind, std::move(socket));
        connections_[c->id] = c;
        logLine(LogLevel::Debug, c->tag() + " opened");
        if (kind == kCommand) asio::co_spawn(io_, commandSession(c), logCoroutineEnd);
        else if (kind == kEvent) asio::co_spawn(io_, eventSession(c), logCoroutineEnd);
        else asio::co_spawn(io_, controlSession(c), logCoroutineEnd);
    }
}

// Handles one request at a time: a fixed-size header, then as many body bytes as it announces. The
// next header is read only after the replies are queued, so replies keep the order of the
// requests.
awaitable<void> Server::commandSession(ConnectionPtr c) {
    std::array<std::uint8_t, wire::kHeaderSize> headerBytes{};
    wire::Bytes body;
    for (;;) {
        asio::error_code ec;
        co_await asio::async_read(c->socket, asio::buffer(headerBytes), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        wire::Header header;
        try {
            header = wire::parseHeader(headerBytes);
        } catch (const wire::Malformed& e) {
            logLine(LogLevel::Warn, c->tag() + " unreadable " + e.what());
            break;
        }
        // Checked before the resize, so an oversized announcement is refused without allocating
        // for it.
        if (header.bodySize > kMaxBodySize) {
            logLine(LogLevel::Warn, c->tag() + " announced a body of " + std::to_string(header.bodySize) +
                                        " bytes for " + header.type + "; closing");
            break;
        }
        body.resize(static_cast<std::size_t>(header.bodySize));
        co_await asio::async_read(c->socket, asio::buffer(body), asio::redirect_error(use_awaitable, ec));
        if (ec) break;  // closed mid-message

        // The same instant is used for the due processes and the request, so the controller sees
        // time move in order and pushes from earlier deadlines go out before those the request
        // causes.
        const Time now = Clock::now();
        runDue(now);
        Outcome out;
        try {
            out = controller_.handle(c->id, header, body, now);
        } catch (const std::exception& e) {
            logLine(LogLevel::Error, c->tag() + " " + header.type + " failed: " + e.what());
            out = {};
            // An exception in the handler is answered with an error acknowledgement, and the
            // connection stays open.
            out.replies.push_back({"ACK", header.device, wire::ack(0, "EInternalError"), "status=0 EInternalError"});
        }
        if (logEnabled(LogLevel::Info))
            logLine(LogLevel::Info, c->tag() + " > " + header.type + " @" + header.device +
                                        (out.request.empty() ? "" : " " + out.request));
        // All replies share one buffer, so they are queued together or, on overflow, not at all.
        auto buffer = std::make_shared<wire::Bytes>();
        for (const auto& r : out.replies) {
            auto m = wire::packMessage(r.type, r.device, r.body);
            buffer->insert(buffer->end(), m.begin(), m.end());
            if (logEnabled(LogLevel::Info))
                logLine(LogLevel::Info, c->tag() + " < " + r.type + " @" + r.device + (r.note.empty() ? "" : " " + r.note));
        }
        if (!c->send(std::move(buffer))) {
            logLine(LogLevel::Warn, c->tag() + " does not read its replies; closing");
            break;
        }
        broadcast(out.pushes);
        rearm();
    }
    drop(c, "end of stream");
}

awaitable<void> Server::eventSession(ConnectionPtr c) {
    // Nothing is expected from the client here; whatever comes is read and discarded.
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
        asio::error_code ec;
        // A read has to stay pending, since that is how the peer's closing is noticed.
        co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    drop(c, "end of stream");
}

awaitable<void> Server::controlSession(ConnectionPtr c) {
    std::string input;
    for (;;) {
        asio::error_code ec;
        // The buffer limit means that 4096 bytes without a newline end the connection. n counts
        // through the newline, but more input may already be buffered, so only n bytes are erased.
        // "status\r\n" gives n = 8, then "status\r", then "status".
        const std::size_t n = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(input, 4096), '\n',
                                                              asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        std::string line = input.substr(0, n - 1);
        input.erase(0, n);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const bool quit = line == "quit";
        std::string answer = controlCommand(line);
        logLine(LogLevel::Info, c->tag() + " > " + line + " | " + answer);
        if (!c->send(std::make_shared<wire::Bytes>(answer.begin(), answer.end()) ) ) break;
        if (quit) {
            // Let the answer go out first.
            asio::steady_timer t(io_, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            stop();
            // stop() has already closed and removed this connection, so drop() is not needed.
            co_return;
        }
    }
    drop(c, "end of stream");
}

// Executes one control line and returns its answer with a newline. Pushes are broadcast before the
// answer is returned, so they are queued by the time the operator's "OK" is.
std::string Server::controlCommand(const std::string& line) {
    const Time now = Clock::now();
    runDue(now);
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    // Strips only the spaces before the argument, so a coil identifier keeps its inner ones. An
    // argument of nothing but spaces counts as empty.
    if (auto p = rest.find_first_not_of(' '); p != std::string::npos) rest = rest.substr(p);
    else rest.clear();

    std::vector<Push> pushes;
    std::string answer = "OK";
    if (cmd == "estop" && rest.empty()) {
        pushes = controller_.hardwareEstop(now);
    } else if (cmd == "pstop" && rest.empty()) {
        pushes = controller_.protectiveStop(now);
    } else if (cmd == "button" && (rest == "down" || rest == "up")) {
        controller_.setFreedriveButton(rest == "down");
    } else if (cmd == "coil" && !rest.empty()) {
        if (auto err = controller_.changeCoil(rest, now, pushes); !err.empty()) answer = "ERR " + err;
    } else if (cmd == "status" && rest.empty()) {
        answer = "OK " + controller_.statusLine(now);
    } else if (cmd == "reset" && rest.empty()) {
        controller_.reset(now);
    } else if (cmd == "quit" && rest.empty()) {
    } else {
        answer = "ERR unknown command";
    }
    broadcast(pushes);
    rearm();
    return answer + "\n";
}

// Sleeps until the controller's next deadline, runs what is due and looks again. Without a
// deadline it sleeps an hour, which is harmless because rearm() wakes it when a new one may exist.
awaitable<void> Server::clockLoop() {
    while (!stopping_) {
        const auto deadline = controller_.nextDeadline();
        clock_.expires_at(deadline ? *deadline : Clock::now() + std::chrono::hours(1));
        asio::error_code ec;
        // The error is ignored on purpose: a cancelled wait is just a wake-up, and runDue() before
        // the deadline finds nothing to run.
        co_await clock_.async_wait(asio::redirect_error(use_awaitable, ec));
        if (stopping_) break;
        runDue(Clock::now());
    }
}

void Server::rearm() {
    // The clock loop re-reads the controller's next deadline when woken.
    clock_.cancel();
}

void Server::runDue(Time now) { broadcast(controller_.advance(now)); }

void Server::broadcast(const std::vector<Push>& pushes) {
    for (const auto& p : pushes) {
        // Packed once and shared by the event connections' queues, hence const.
        auto message = std::make_shared<const wire::Bytes>(
            wire::packMessage("ASYNC", "NONE", wire::async(1, p.status, 0, p.text)));
        // drop() erases from connections_, which would invalidate the loop's iterator, so
        // overflowing connections are collected first and dropped afterwards.
        std::vector<ConnectionPtr> overflowing;
        std::size_t receivers = 0;
        for (auto& [id, c] : connections_) {
            if (c->kind != kEvent) continue;
            ++receivers;
            if (!c->send(message)) overflowing.push_back(c);
        }
        if (logEnabled(LogLevel::Info))
            logLine(LogLevel::Info, "push \"" + p.text + "\" reg=" + hexText(p.status) + " to " +
                                        std::to_string(receivers) + " event connection(s)");
        for (auto& c : overflowing) {
            logLine(LogLevel::Warn, c->tag() + " does not read its events; dropped");
            drop(c, "queue overflow");
        }
    }
}

}  // namespace tavik::sim
