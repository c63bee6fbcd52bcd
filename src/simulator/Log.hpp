#pragma once
// One-line log records on stderr, filtered by level.

#include <string_view>

#include "simulator/Options.hpp"

namespace tavik::sim {

void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, std::string_view text);

}  // namespace tavik::sim
