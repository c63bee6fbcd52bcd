/*
 * Writes timestamped, level-tagged records to stderr, dropping those less severe than one
 * process-wide level.
 */
#include "simulator/Log.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace tavik::sim {

namespace {
LogLevel g_level = LogLevel::Info;
const char* name(LogLevel l) {
    switch (l) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
    }
    return "?";
}
}  // namespace

void setLogLevel(LogLevel level) { g_level = level; }
// More severe levels have lower numbers: at Info (2), Warn (1) passes and Debug (3) does not.
bool logEnabled(LogLevel level) { return level <= g_level; }

void logLine(LogLevel level, std::string_view text) {
    if (!logEnabled(level)) return;
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Adding 1000 and cutting the first digit pads the milliseconds to three places, so 7 becomes
    // 1007 and then 007.
    std::string line = "tavik-sim " + std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) +
                       " " + name(level) + " " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string hexText(std::uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace tavik::sim
