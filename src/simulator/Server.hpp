#pragma once
// The simulator's transport: listeners for the command, event and control channels,
// one coroutine per connection, and a timer that drives the controller's timed processes.
// Single-threaded: everything runs on one io_context.

#include <asio.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "simulator/Controller.hpp"
#include "simulator/Options.hpp"

namespace tavik::sim {

// A listener could not be set up (for instance a port already in use).
struct BindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct BoundPorts {
    std::uint16_t command = 0;
    std::uint16_t event = 0;
    std::optional<std::uint16_t> control;
};

class Server {
public:
    // Largest body accepted; a bigger announced size closes the connection.
    static constexpr std::uint64_t kMaxBodySize = 1 << 20;
    // Unwritten bytes a connection may hold before it is dropped.
    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;

    Server(asio::io_context& io, Options options);
    ~Server();

    // Opens and listens on every port before any connection is accepted. Throws BindError.
    BoundPorts bind();
    // Starts accepting, the controller clock and the signal handlers.
    void start();
    // Closes every socket; the io_context then runs out of work.
    void stop();

    Controller& controller() { return controller_; }
    std::size_t eventConnectionCount() const;

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, int kind);
    asio::awaitable<void> commandSession(ConnectionPtr c);
    asio::awaitable<void> eventSession(ConnectionPtr c);
    asio::awaitable<void> controlSession(ConnectionPtr c);
    asio::awaitable<void> clockLoop();
    void awaitEstopSignal();

    void runDue(Time now);
    void broadcast(const std::vector<Push>& pushes);
    void rearm();
    std::string controlCommand(const std::string& line);
    void drop(const ConnectionPtr& c, const char* why);

    asio::io_context& io_;
    Options options_;
    Controller controller_;
    asio::ip::tcp::acceptor commandAcceptor_;
    asio::ip::tcp::acceptor eventAcceptor_;
    asio::ip::tcp::acceptor controlAcceptor_;
    asio::steady_timer clock_;
    asio::signal_set stopSignals_;
    asio::signal_set estopSignals_;  // SIGUSR1 where it exists: a hardware e-stop
    std::map<ConnId, ConnectionPtr> connections_;
    ConnId nextId_ = 1;
    bool stopping_ = false;
};

}  // namespace tavik::sim
