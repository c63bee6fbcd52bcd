/*
 * Turns command-line arguments into an Options value and prints the matching help, both driven by
 * one table. Each table entry carries a setter that checks the text, stores the value and returns
 * an error text, empty on success. parseOptions finds the entry, obtains its value and calls the
 * setter, stopping at the first error. Small factories build the setters for ports, durations and
 * plain numbers from a pointer to the field they fill.
 */
#include "simulator/Options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>

namespace tavik::sim {

namespace {

// Accepts the text only if all of it is a finite number: stod throws on text without a number or
// out of range, the used count exposes a tail as in "1.5s", and isfinite refuses "inf" and "nan".
// out may be overwritten even on failure, so callers pass a local and copy it on success.
bool toDouble(const std::string& s, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(s, &used);
        return used == s.size() && std::isfinite(out);
    } catch (...) {
        return false;
    }
}

// from_chars takes no sign and no leading space for an unsigned type, and reports overflow through
// ec. Comparing ptr with end refuses a tail, so "80x" fails although 80 was read.
bool toUnsigned(const std::string& s, std::uint64_t max, std::uint64_t& out) {
    const auto* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc{} && ptr == end && !s.empty() && out <= max;
}

using Setter = std::function<std::string(Options&, const std::string&)>;

// The message leaves out the option name because parseOptions puts it in front, giving for example
// "--event-port expects a port number from 0 to 65535".
Setter port(std::uint16_t Options::*field) {
    return [field](Options& o, const std::string& v) -> std::string {
        std::uint64_t n = 0;
        if (!toUnsigned(v, 65535, n)) return "expects a port number from 0 to 65535";
        o.*field = static_cast<std::uint16_t>(n);
        return {};
    };
}

// Negative durations are refused in both modes; allowZero lets a timed step take no time, which
// the table permits for power, homing, approach and retraction but not for the watchdog period or
// a motion.
Setter seconds(double ModelSettings::*field, bool allowZero = false) {
    return [field, allowZero](Options& o, const std::string& v) -> std::string {
        double d = 0;
        if (!toDouble(v, d) || d < 0 || (!allowZero && d == 0)) return "expects a positive number of seconds";
        o.model.*field = d;
        return {};
    };
}

// Checks only that the value is finite, so zero and negative numbers are stored as given.
Setter number(double ModelSettings::*field) {
    return [field](Options& o, const std::string& v) -> std::string {
        double d = 0;
        if (!toDouble(v, d)) return "expects a finite number";
        o.model.*field = d;
        return {};
    };
}

// arg has two uses: it labels the value in the help, and when empty it tells the parser that the
// option takes none.
struct OptionDef {
    std::string name;
    std::string arg;  // empty for a flag
    std::string help;
    Setter set;
};

// Built on the first call and then shared, so a new entry is both parsed and listed in the help.
// The defaults quoted in the help strings are plain text and must be kept in step with the
// initializers in Options.hpp.
const std::vector<OptionDef>& optionTable() {
    static const std::vector<OptionDef> table = {
        {"--host", "ADDR", "address of the command and event listeners (default 127.0.0.1)",
         [](Options& o, const std::string& v) { o.host = v; return std::string{}; }},
        {"--command-port", "PORT", "command channel port, 0 picks a free one (default 13000)", port(&Options::commandPort)},
        {"--event-port", "PORT", "event channel port, 0 picks a free one (default 13001)", port(&Options::eventPort)},
        {"--control-port", "PORT",
         "enable the operator control port on 127.0.0.1 (off by default; 0 picks a free one)",
         [](Options& o, const std::string& v) -> std::string {
             // Storing 0 still enables the port, because the field is optional and only its empty
             // state means off.
             std::uint64_t n = 0;
             if (!toUnsigned(v, 65535, n)) return "expects a port number from 0 to 65535";
             o.controlPort = static_cast<std::uint16_t>(n);
             return {};
         }},
        {"--watchdog-period", "SEC", "watchdog period reported and enforced (default 2.0)", seconds(&ModelSettings::watchdogPeriod)},
        {"--power-time", "SEC", "time from POWER on to powered (default 0.3)", seconds(&ModelSettings::powerOnTime, true)},
        {"--homing-time", "SEC", "duration of homing (default 0.5)", seconds(&ModelSettings::homingTime, true)},
        {"--motion-time", "SEC", "duration of every motion (default 1.0)", seconds(&ModelSettings::motionTime)},
        {"--approach-time", "SEC", "stillness needed before contact is found (default 0.3)", seconds(&ModelSettings::approachTime, true)},
        {"--retract-time", "SEC", "duration of a coil retraction (default 1.0)", seconds(&ModelSettings::retractTime, true)},
        {"--reach", "DIST", "largest reachable distance from the base (default 1030)", number(&ModelSettings::reach)},
        {"--min-reach", "DIST", "smallest reachable distance from the base (default 200)", number(&ModelSettings::minReach)},
        {"--contact-distance", "DIST", "longest move allowed while servoing (default 60)", number(&ModelSettings::contactDistance)},
        {"--reorientation-limit", "DEG", "MOVE_C turns above this abort part-way (default 90)", number(&ModelSettings::reorientationLimitDeg)},
        {"--abort-force", "N", "simulated force above which a motion aborts (default 2.0)", number(&ModelSettings::abortForce)},
        {"--sensitivity", "X", "initial sensitivity (default 1.0)", number(&ModelSettings::sensitivity)},
        {"--coil", "TEXT", "installed coil identifier (default \"MAGVENTURE COOL-B65AP1\")",
         [](Options& o, const std::string& v) { o.model.coil = v; return std::string{}; }},
        {"--robot-hardware-type", "N", "robot hardware type in the arm's ID reply (default 1)",
         [](Options& o, const std::string& v) -> std::string {
             std::uint64_t n = 0;
             if (!toUnsigned(v, 0xFFFFFFFFu, n)) return "expects an unsigned 32-bit number";
             o.model.robotHardwareType = static_cast<std::uint32_t>(n);
             return {};
         }},
        {"--no-force-sensor", "", "answer force queries with ESensorMissing",
         [](Options& o, const std::string&) { o.model.forceSensor = false; return std::string{}; }},
        {"--log-level", "LEVEL", "error, warn, info (one line per message, default) or debug",
         [](Options& o, const std::string& v) -> std::string {
             static const std::map<std::string, LogLevel> levels = {
                 {"error", LogLevel::Error}, {"warn", LogLevel::Warn}, {"info", LogLevel::Info}, {"debug", LogLevel::Debug}};
             auto it = levels.find(v);
             if (it == levels.end()) return "expects error, warn, info or debug";
             o.logLevel = it->second;
             return {};
         }},
    };
    return table;
}

}  // namespace

// A repeated option overwrites its earlier value. On error, the options hold whatever was set
// before the failing argument. Help does not stop the scan, so a later bad argument can leave both
// showHelp and error set.
ParseResult parseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (name == "--help" || name == "-h") {
            r.showHelp = true;
            continue;
        }
        // Splits at the first '=' only, so "--coil=A=B" gives the value "A=B". "--coil=" gives an
        // empty value, which still counts as present and does not consume the next argument.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* def = nullptr;
        for (const auto& s : optionTable())
            if (s.name == name) def = &s;
        if (!def) {
            r.error = "unknown option " + name;
            return r;
        }
        if (def->arg.empty()) {
            if (value) {
                r.error = name + " takes no value";
                return r;
            }
        } else if (!value) {
            if (i + 1 >= args.size()) {
                r.error = name + " needs a value";
                return r;
            }
            // Takes the next argument as it is, even if it starts with a dash, so "--abort-force
            // -1" reads -1. Advancing i keeps the loop from parsing it as an option.
            value = args[++i];
        }
        if (auto err = def->set(r.options, value.value_or("")); !err.empty()) {
            r.error = name + " " + err;
            return r;
        }
    }
    return r;
}

std::string helpText() {
    std::ostringstream out;
    out << "Usage: tavik-sim [options]\n\n"
           "Simulates the arm controller on a command channel and an event channel.\n"
           "Prints \"READY command=<port> event=<port>[ control=<port>]\" on stdout once every\n"
           "listener is bound. SIGINT or SIGTERM ends it.\n\nOptions:\n";
    for (const auto& s : optionTable()) {
        std::string left = "  " + s.name + (s.arg.empty() ? "" : " " + s.arg);
        // Help text starts at column 30: "  --reach DIST" has 14 characters and gets 16 spaces. A
        // left part of 30 or more puts its help on the next line, indented equally.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "\n" + std::string(30, ' ');
        out << left << s.help << "\n";
    }
    out << "  --help                      show this text\n\n"
           "Control port (a test tool: no authentication, loopback only). One command per\n"
           "line, answered by \"OK\" or \"ERR <reason>\" once the effect is applied:\n"
           "  estop            hardware e-stop (pushes EEStopDetected)\n"
           "  pstop            protective stop (pushes \"Protective stop detected\")\n"
           "  button down|up   press or release the freedrive button\n"
           "  coil <id>        install or change the coil; \"coil NONE\" removes it\n"
           "  status           one line: register, power, homing, session, contact, pose\n"
           "  reset            back to the initial state, nothing pushed\n"
           "  quit             exit\n";
    return out.str();
}

}  // namespace tavik::sim
