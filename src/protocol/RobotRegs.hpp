/*
 * Wraps a raw register value and exposes its bits as named flags, either through fixed getters or
 * through a table of names and bit numbers. The table drives lookup by name and the text forms,
 * while the getters carry their own bit numbers. A flag that is added or moved must therefore be
 * changed in both places. Bits without a name are kept in the stored value but do not show up as
 * flags.
 */
#pragma once
// View over the controller's 64-bit status register: 20 named bits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::protocol {

// Ties a name to its bit position, which must be below 64 for the shift in mask() to be defined.
struct RobotFlag {
    std::string_view name;
    unsigned bit;
    // The 1 must be 64 bits wide, since flags go up to bit 38: bit 33 gives 0x200000000, which a
    // 32-bit integer cannot hold.
    constexpr std::uint64_t mask() const noexcept { return std::uint64_t{1} << bit; }
};

// Declaration (and bit) order.
inline constexpr std::array<RobotFlag, 20> kRobotFlags{{
    {"robotEnabled", 0},
    {"powerStatus", 1},
    {"homingStatus", 2},
    {"homingRunning", 3},
    {"axesMoving", 4},
    {"lockedStatus", 5},
    {"inToleranceToDestination", 6},
    {"motionComplete", 7},
    {"controlStatus", 8},
    {"workspaceStatus", 9},
    {"motionAborted", 10},
    {"freedriveStatus", 11},
    {"waitingForResume", 12},
    {"contactServoingStatus", 32},
    {"coilContactStatus", 33},
    {"freedriveButtonPressed", 34},
    {"tavikHardwareConnected", 35},
    {"wrongTavikArmConfiguration", 36},
    {"wristConfiguredForLeftSide", 37},
    {"tavikInExtendedWorkspace", 38},
}};

// The flags in the order of the text form: names by ascending byte value.
std::span<const RobotFlag> robotFlagsByName() noexcept;

// Stores the value itself and not a reference to a live register, so an object is a snapshot that
// does not follow later changes.
class RobotRegs {
public:
    constexpr RobotRegs() noexcept = default;
    // Explicit, so that a plain integer does not turn into a register view unnoticed.
    constexpr explicit RobotRegs(std::uint64_t statusReg) noexcept : reg_(statusReg) {}

    constexpr std::uint64_t statusReg() const noexcept { return reg_; }
    constexpr bool test(const RobotFlag& f) const noexcept { return (reg_ & f.mask()) != 0; }
    // By name; false for a name that is no flag.
    bool flag(std::string_view name) const noexcept;

    constexpr bool robotEnabled() const noexcept { return bit(0); }
    constexpr bool powerStatus() const noexcept { return bit(1); }
    constexpr bool homingStatus() const noexcept { return bit(2); }
    constexpr bool homingRunning() const noexcept { return bit(3); }
    constexpr bool axesMoving() const noexcept { return bit(4); }
    constexpr bool lockedStatus() const noexcept { return bit(5); }
    constexpr bool inToleranceToDestination() const noexcept { return bit(6); }
    constexpr bool motionComplete() const noexcept { return bit(7); }
    constexpr bool controlStatus() const noexcept { return bit(8); }
    constexpr bool workspaceStatus() const noexcept { return bit(9); }
    constexpr bool motionAborted() const noexcept { return bit(10); }
    constexpr bool freedriveStatus() const noexcept { return bit(11); }
    constexpr bool waitingForResume() const noexcept { return bit(12); }
    // Numbering jumps from 12 to 32 here; the bits in between have no name.
    constexpr bool contactServoingStatus() const noexcept { return bit(32); }
    constexpr bool coilContactStatus() const noexcept { return bit(33); }
    constexpr bool freedriveButtonPressed() const noexcept { return bit(34); }
    constexpr bool tavikHardwareConnected() const noexcept { return bit(35); }
    constexpr bool wrongTavikArmConfiguration() const noexcept { return bit(36); }
    constexpr bool wristConfiguredForLeftSide() const noexcept { return bit(37); }
    constexpr bool tavikInExtendedWorkspace() const noexcept { return bit(38); }

    // Text form: one "name: True|False\n" line per flag, in name order.
    std::string text() const;
    // Record form: "RobotRegs(_statusReg=<decimal>)".
    std::string record() const;
    // Names of the set flags, in declaration order.
    std::vector<std::string_view> setFlagNames() const;

    // Compares the whole register, so two values that differ only in an unnamed bit are unequal
    // although their text() is the same.
    constexpr bool operator==(const RobotRegs&) const noexcept = default;

private:
    // Moves the wanted bit to position 0 and masks off the rest; b must be below 64.
    constexpr bool bit(unsigned b) const noexcept { return (reg_ >> b) & 1U; }
    std::uint64_t reg_ = 0;
};

}  // namespace tavik::protocol
