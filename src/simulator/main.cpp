// tavik-sim: a controller simulator for running the client and its scenarios without hardware.

#include <cstdio>
#include <iostream>

#include "simulator/Log.hpp"
#include "simulator/Options.hpp"
#include "simulator/Server.hpp"
#include "simulator/Wire.hpp"

int main(int argc, char** argv) {
    using namespace tavik::sim;
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    // Help wins over a parse error when both are set, and exits with 0.
    if (parsed.showHelp) {
        std::cout << helpText();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "tavik-sim: " << parsed.error << " (see --help)\n";
        return 2;
    }
    const Options& options = parsed.options;
    // Checked before a socket is opened; bad arguments exit with 2, failures while running with 1.
    if (!wire::isCoilIdentifier(options.model.coil)) {
        std::cerr << "tavik-sim: --coil \"" << options.model.coil << "\" is not a known coil identifier\n";
        return 2;
    }
    setLogLevel(options.logLevel);

    try {
        asio::io_context io(1);
        Server server(io, options);
        const BoundPorts ports = server.bind();
        server.start();
        std::printf("READY command=%u event=%u", ports.command, ports.event);
        if (ports.control) std::printf(" control=%u", *ports.control);
        std::printf("\n");
        // A piped stdout is buffered and io.run() blocks, so without the flush a process waiting
        // for the READY line would not see it until exit.
        std::fflush(stdout);
        // Returns once Server::stop() has closed the sockets and no work is left.
        io.run();
        logLine(LogLevel::Info, "stopped");
        return 0;
    } catch (const BindError& e) {
        std::cerr << "tavik-sim: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tavik-sim: " << e.what() << "\n";
        return 1;
    }
}
