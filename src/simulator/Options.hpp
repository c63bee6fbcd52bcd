/*
 * Default settings that parseOptions overwrites one option at a time; a field that no argument
 * names keeps the value given here.
 */
#pragma once
// Command-line settings of the simulator.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik::sim {

// The numbers are the filter: a record is logged when its level is at or below the chosen one, so
// the order matters.
enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// Everything the controller model needs to know; durations in seconds.
struct ModelSettings {
    double watchdogPeriod = 2.0;
    double powerOnTime = 0.3;
    double homingTime = 0.5;
    double motionTime = 1.0;
    double approachTime = 0.3;
    double retractTime = 1.0;
    double reach = 1030.0;
    double minReach = 200.0;
    double contactDistance = 60.0;
    double reorientationLimitDeg = 90.0;
    // No command-line option sets this one.
    double reorientationAbortAt = 0.4;
    double abortForce = 2.0;
    double sensitivity = 1.0;
    std::string coil = "MAGVENTURE COOL-B65AP1";
    std::uint32_t robotHardwareType = 1;
    bool forceSensor = true;
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t commandPort = 13000;
    std::uint16_t eventPort = 13001;
    // Empty means no control listener at all, while 0 asks for one on a free port.
    std::optional<std::uint16_t> controlPort;
    LogLevel logLevel = LogLevel::Info;
    ModelSettings model;
};

struct ParseResult {
    Options options;
    bool showHelp = false;
    std::string error;  // empty when the arguments were understood
};

ParseResult parseOptions(const std::vector<std::string>& args);
std::string helpText();

}  // namespace tavik::sim
