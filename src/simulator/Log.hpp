#pragma once
// One-line log records on stderr, filtered by level.

#include <cstdint>
#include <string>
#include <string_view>

#include "simulator/Options.hpp"

namespace tavik::sim {

void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, std::string_view text);

// A register as the log lines show it, e.g. 0x4800000327.
std::string hexText(std::uint64_t value);

}  // namespace tavik::sim
