/*
 * Holds the enumeration tables and finds the member that carries a received number or text. Lookup
 * scans in declaration order, skips aliases and returns an index; with no match it throws an error
 * naming the value and the enumeration.
 */
#include "protocol/Enums.hpp"

#include <array>
#include <string>

#include "protocol/Errors.hpp"

namespace tavik::protocol {

namespace {

// The order here must match the index constants in Enums.hpp; the same goes for the three tables
// below.
constexpr std::array<EnumMember, 6> kControllerSoftwareMembers{{
    {"TMSController", 1},
    {"USController", 2},
    {"ORTHOController", 3},
    {"EmulatedTMSController", 0x10001},
    {"EmulatedUSController", 0x10002},
    {"EmulatedORTHOController", 0x10003},
}};

constexpr std::array<EnumMember, 2> kControllerHardwareMembers{{
    {"StandardPC", 1},
    {"EmbeddedPC", 2},
}};

// Number 1 appears twice. The alias mark makes a lookup of 1 return index 1, TMSTavik6Axes, and
// not index 2.
constexpr std::array<EnumMember, 5> kRobotHardwareMembers{{
    {"TMSVarnel", 0},
    {"TMSTavik6Axes", 1},
    {"TMSTavik2Gen1", 1, {}, true},
    {"TMSTavik7Axes", 2},
    {"USTavik", 3},
}};

// Members are told apart by text here, so the numbers all stay 0.
constexpr std::array<EnumMember, 8> kCoilMembers{{
    {"NONE", 0, "NONE"},
    {"MAGSTIM_AFC", 0, "MAGSTIM AFC"},
    {"MAGSTIM_AFC_PLACEBO", 0, "MAGSTIM AFC PLACEBO"},
    {"MAGVENTURE_COOL_B65", 0, "MAGVENTURE COOL-B65"},
    {"MAGVENTURE_COOL_B65AP1", 0, "MAGVENTURE COOL-B65AP1"},
    {"MAGVENTURE_COOL_B65AP2", 0, "MAGVENTURE COOL-B65AP2"},
    {"MAGVENTURE_COOL_B35", 0, "MAGVENTURE COOL-B35"},
    {"MAGANDMORE_PMD70", 0, "MAGANDMORE PMD70"},
}};

// Python-like repr of a text, for the error message.
std::string quoted(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'";
    // Read as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged; as negative chars
    // they would pass the control-character test. A newline becomes \x0a.
    for (unsigned char c : s) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

[[noreturn]] void notAMember(const EnumTable& t, const std::string& shown) {
    throw EnumValueError(shown + " is not a valid " + std::string(t.owner) + "." + std::string(t.name));
}

}  // namespace

// A number lookup on a text-valued table skips the loop and throws, just as an unknown value does;
// the text overload mirrors this.
std::size_t EnumTable::indexOf(std::int64_t value) const {
    if (!textValued)
        for (std::size_t i = 0; i < members.size(); ++i)
            if (!members[i].alias && members[i].number == value) return i;
    notAMember(*this, std::to_string(value));
}

std::size_t EnumTable::indexOf(std::string_view value) const {
    if (textValued)
        for (std::size_t i = 0; i < members.size(); ++i)
            if (!members[i].alias && members[i].text == value) return i;
    notAMember(*this, quoted(value));
}

// constinit guarantees compile-time initialisation, so static objects in other sources can use the
// tables during startup.
constinit const EnumTable kControllerSoftwareType{"ControllerSoftwareType", "Msg_ControllerID", false, kControllerSoftwareMembers};
constinit const EnumTable kControllerHardwareType{"ControllerHardwareType", "Msg_ControllerID", false, kControllerHardwareMembers};
constinit const EnumTable kRobotHardwareType{"RobotHardwareType", "Msg_RobotID", false, kRobotHardwareMembers};
constinit const EnumTable kCoilIdentifier{"CoilIdentifier", "Msg_COIL", true, kCoilMembers};

}  // namespace tavik::protocol
