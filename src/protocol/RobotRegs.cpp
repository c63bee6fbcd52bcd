/*
 * Answers questions about the register by flag name and renders it as text. Name lookup and the
 * list of set flags walk kRobotFlags in bit order, while the text form walks a copy sorted by
 * name.
 */
#include "protocol/RobotRegs.hpp"

#include <algorithm>

namespace tavik::protocol {

namespace {

// Sorts a copy at compile time, leaving the declaration order intact; "coilContactStatus" thus
// precedes "contactServoingStatus".
constexpr std::array<RobotFlag, kRobotFlags.size()> sortedByName() {
    auto a = kRobotFlags;
    std::sort(a.begin(), a.end(), [](const RobotFlag& x, const RobotFlag& y) { return x.name < y.name; });
    return a;
}

constexpr auto kByName = sortedByName();

}  // namespace

std::span<const RobotFlag> robotFlagsByName() noexcept { return kByName; }

bool RobotRegs::flag(std::string_view name) const noexcept {
    for (const auto& f : kRobotFlags)
        if (f.name == name) return test(f);
    return false;
}

std::string RobotRegs::text() const {
    std::string out;
    out.reserve(512);
    for (const auto& f : kByName) {
        out += f.name;
        out += test(f) ? ": True\n" : ": False\n";
    }
    return out;
}

std::string RobotRegs::record() const { return "RobotRegs(_statusReg=" + std::to_string(reg_) + ")"; }

std::vector<std::string_view> RobotRegs::setFlagNames() const {
    std::vector<std::string_view> out;
    for (const auto& f : kRobotFlags)
        if (test(f)) out.push_back(f.name);
    return out;
}

}  // namespace tavik::protocol
