#pragma once
// The closed value sets of the identification replies, as tables in
// declaration order.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavik::protocol {

struct EnumMember {
    std::string_view name;
    std::int64_t number = 0;      // integer-valued enumerations
    std::string_view text{};      // text-valued enumerations
    bool alias = false;           // a second name for an earlier member's value
};

struct EnumTable {
    std::string_view name;       // e.g. "CoilIdentifier"
    std::string_view owner;      // the message class it is nested in, e.g. "Msg_COIL"
    bool textValued = false;
    std::span<const EnumMember> members;  // declaration order, aliases included

    // Index of the canonical member carrying the value; EnumValueError if none.
    std::size_t indexOf(std::int64_t value) const;
    std::size_t indexOf(std::string_view value) const;
    const EnumMember& operator[](std::size_t i) const { return members[i]; }
    std::size_t size() const noexcept { return members.size(); }
};

extern const EnumTable kControllerSoftwareType;
extern const EnumTable kControllerHardwareType;
extern const EnumTable kRobotHardwareType;
extern const EnumTable kCoilIdentifier;

// Member indexes, for typed C++ use (values of these tables' `members` spans).
namespace controller_software {
enum : std::size_t { TMSController, USController, ORTHOController, EmulatedTMSController,
                     EmulatedUSController, EmulatedORTHOController };
}
namespace controller_hardware {
enum : std::size_t { StandardPC, EmbeddedPC };
}
namespace robot_hardware {
enum : std::size_t { TMSVarnel, TMSTavik6Axes, TMSTavik2Gen1, TMSTavik7Axes, USTavik };
}
namespace coil_identifier {
enum : std::size_t { NONE, MAGSTIM_AFC, MAGSTIM_AFC_PLACEBO, MAGVENTURE_COOL_B65, MAGVENTURE_COOL_B65AP1,
                     MAGVENTURE_COOL_B65AP2, MAGVENTURE_COOL_B35, MAGANDMORE_PMD70 };
}

}  // namespace tavik::protocol
