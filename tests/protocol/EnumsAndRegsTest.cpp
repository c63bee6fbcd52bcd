/*
 * Checks the enumeration tables and the robot status register against literal expectations. For
 * the enumerations, member order comes first, because the named constants are positions in the
 * table; lookups by number and by text then have to return those positions or raise an EnumValue
 * error. For the register, one 64-bit word is read through flag names, accessors and text forms,
 * and these views must agree on which bit belongs to which flag. Bits without a name have to stay
 * invisible in the flag views yet still count in comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.hpp"
#include "protocol/Enums.hpp"
#include "protocol/RobotRegs.hpp"

namespace tavik::protocol {
namespace {

// The result holds views, not copies, so it must not outlive the text the table refers to.
std::vector<std::string_view> names(const EnumTable& t) {
    std::vector<std::string_view> out;
    for (const auto& m : t.members) out.push_back(m.name);
    return out;
}

TEST(Enums, DeclarationOrderAndOwners) {
    using V = std::vector<std::string_view>;
    // The order is checked in full because constants such as robot_hardware::TMSTavik2Gen1 index
    // the table; inserting a member in the middle shifts the ones behind it.
    EXPECT_EQ(names(kControllerSoftwareType), (V{"TMSController", "USController", "ORTHOController",
                                                 "EmulatedTMSController", "EmulatedUSController",
                                                 "EmulatedORTHOController"}));
    EXPECT_EQ(names(kControllerHardwareType), (V{"StandardPC", "EmbeddedPC"}));
    EXPECT_EQ(names(kRobotHardwareType), (V{"TMSVarnel", "TMSTavik6Axes", "TMSTavik2Gen1", "TMSTavik7Axes", "USTavik"}));
    EXPECT_EQ(names(kCoilIdentifier), (V{"NONE", "MAGSTIM_AFC", "MAGSTIM_AFC_PLACEBO", "MAGVENTURE_COOL_B65",
                                         "MAGVENTURE_COOL_B65AP1", "MAGVENTURE_COOL_B65AP2", "MAGVENTURE_COOL_B35",
                                         "MAGANDMORE_PMD70"}));
    EXPECT_EQ(kRobotHardwareType.owner, "Msg_RobotID");
    EXPECT_EQ(kCoilIdentifier.owner, "Msg_COIL");
    EXPECT_TRUE(kCoilIdentifier.textValued);
    // Only the alias is marked, and it repeats its predecessor's value.
    const auto& alias = kRobotHardwareType[robot_hardware::TMSTavik2Gen1];
    EXPECT_TRUE(alias.alias);
    EXPECT_EQ(alias.number, kRobotHardwareType[robot_hardware::TMSTavik6Axes].number);
    // The robot table is left out because it holds the alias checked above.
    for (const EnumTable* t : {&kControllerSoftwareType, &kControllerHardwareType, &kCoilIdentifier})
        for (const auto& m : t->members) EXPECT_FALSE(m.alias) << m.name;
}

// Looks up wire values and expects table positions, which are not the same thing. In the robot
// table the alias takes a position but no new value, so value 3 belongs to USTavik, the fifth
// member, at index 4.
TEST(Enums, LookupByIntegerValue) {
    struct Case {
        const EnumTable* table;
        std::int64_t value;
        // Empty means that the lookup must fail.
        std::optional<std::size_t> index;
    };
    // The cases include values just outside the members, such as -1 and 4 for the robot, and gaps
    // inside a range: the controller software table has 65537 but not 4. Zero is a member for the
    // robot and an error for the other tables.
    const Case cases[] = {
        {&kRobotHardwareType, 0, robot_hardware::TMSVarnel},
        {&kRobotHardwareType, 1, robot_hardware::TMSTavik6Axes},  // canonical member, not the alias
        {&kRobotHardwareType, 3, robot_hardware::USTavik},
        {&kRobotHardwareType, 4, std::nullopt},
        {&kRobotHardwareType, -1, std::nullopt},
        {&kControllerSoftwareType, 0, std::nullopt},
        {&kControllerSoftwareType, 65537, controller_software::EmulatedTMSController},
        {&kControllerSoftwareType, 65539, controller_software::EmulatedORTHOController},
        {&kControllerSoftwareType, 4, std::nullopt},
        {&kControllerHardwareType, 0, std::nullopt},
        {&kControllerHardwareType, 2, controller_hardware::EmbeddedPC},
        {&kControllerHardwareType, 3, std::nullopt},
        {&kCoilIdentifier, 0, std::nullopt},  // a text enumeration has no integer members
    };
    for (const auto& c : cases) {
        if (c.index) {
            EXPECT_EQ(c.table->indexOf(c.value), *c.index) << c.table->name << " " << c.value;
        } else {
            std::string msg;
            // A failed lookup throws instead of returning a marker position, so the returned index
            // never needs a range check.
            EXPECT_EQ(test::errorKindOf([&] { c.table->indexOf(c.value); }, &msg), ErrorKind::EnumValue)
                << c.table->name << " " << c.value;
            // The message must name the table, since a bare number would not tell which
            // enumeration rejected it.
            EXPECT_NE(msg.find(std::string(c.table->name)), std::string::npos) << msg;
        }
    }
}

// Text lookup compares the member's value, not its name: the member MAGVENTURE_COOL_B65AP2 is
// found by "MAGVENTURE COOL-B65AP2", with a space and a hyphen.
TEST(Enums, LookupByTextIsExact) {
    EXPECT_EQ(kCoilIdentifier.indexOf(std::string_view("MAGVENTURE COOL-B65AP2")), coil_identifier::MAGVENTURE_COOL_B65AP2);
    EXPECT_EQ(kCoilIdentifier.indexOf(std::string_view("NONE")), coil_identifier::NONE);
    EXPECT_EQ(kCoilIdentifier.indexOf(std::string_view("MAGANDMORE PMD70")), coil_identifier::MAGANDMORE_PMD70);
    using namespace std::string_view_literals;
    // The rejected inputs are the member name, another letter case, a trailing space, a trailing
    // NUL and nothing at all. The sv suffix keeps the NUL in the view's length; built from a plain
    // pointer, the view would end before it and equal the valid text.
    for (std::string_view bad : {"MAGVENTURE_COOL_B65AP2"sv, "magventure cool-b65ap2"sv, "MAGVENTURE COOL-B65AP2 "sv,
                                 "MAGVENTURE COOL-B65AP2\0"sv, ""sv})
        EXPECT_EQ(test::errorKindOf([&] { kCoilIdentifier.indexOf(bad); }), ErrorKind::EnumValue) << bad;
    // Digits are not converted: 1 is a valid robot value as an integer, but the text "1" is not.
    EXPECT_EQ(test::errorKindOf([] { kRobotHardwareType.indexOf(std::string_view("1")); }), ErrorKind::EnumValue);
}

// Collects the masks of the named flags into one word. Bits 0 to 12 give 0x1FFF and bits 32 to 38
// give 0x7F shifted up by 32, which together make the expected constant.
TEST(RobotRegs, FlagTableMatchesBits) {
    std::uint64_t named = 0;
    for (const auto& f : kRobotFlags) named |= f.mask();
    EXPECT_EQ(named, 0x7F00001FFFULL);  // bits 0..12 and 32..38
    const RobotRegs all(named);
    for (const auto& f : kRobotFlags) EXPECT_TRUE(all.flag(f.name)) << f.name;
    // The complement sets the unnamed bits alone, so a named flag must read false even in a nearly
    // full register.
    EXPECT_FALSE(RobotRegs(~named).flag("robotEnabled"));
    // An unknown name reads as false and raises nothing, so a misspelt flag name looks like a
    // cleared flag.
    EXPECT_FALSE(all.flag("_statusReg"));
}

// Sets one bit at a time and calls each accessor for each of the 64 positions, so an accessor that
// reads a wrong or additional bit fails with both positions named.
TEST(RobotRegs, AccessorsReadTheirOwnBitOnly) {
    struct Accessor {
        unsigned bit;
        bool (RobotRegs::*get)() const noexcept;
    };
    const Accessor accessors[] = {
        {0, &RobotRegs::robotEnabled},
        {1, &RobotRegs::powerStatus},
        {2, &RobotRegs::homingStatus},
        {3, &RobotRegs::homingRunning},
        {4, &RobotRegs::axesMoving},
        {5, &RobotRegs::lockedStatus},
        {6, &RobotRegs::inToleranceToDestination},
        {7, &RobotRegs::motionComplete},
        {8, &RobotRegs::controlStatus},
        {9, &RobotRegs::workspaceStatus},
        {10, &RobotRegs::motionAborted},
        {11, &RobotRegs::freedriveStatus},
        {12, &RobotRegs::waitingForResume},
        {32, &RobotRegs::contactServoingStatus},
        {33, &RobotRegs::coilContactStatus},
        {34, &RobotRegs::freedriveButtonPressed},
        {35, &RobotRegs::tavikHardwareConnected},
        {36, &RobotRegs::wrongTavikArmConfiguration},
        {37, &RobotRegs::wristConfiguredForLeftSide},
        {38, &RobotRegs::tavikInExtendedWorkspace},
    };
    for (const auto& a : accessors) {
        for (unsigned b = 0; b < 64; ++b) {
            // The one being shifted has to be 64 bits wide; shifting a plain int by 32 or more is
            // undefined.
            const RobotRegs r(std::uint64_t{1} << b);
            EXPECT_EQ((r.*a.get)(), b == a.bit) << "accessor of bit " << a.bit << ", register bit " << b;
        }
        // With the whole register set, the accessor must still give true, so neighbouring bits do
        // not disturb it.
        EXPECT_TRUE((RobotRegs(~std::uint64_t{0}).*a.get)());
    }
}

// The text has one line per named flag, sorted by name rather than by bit: axesMoving (bit 4)
// comes first and robotEnabled (bit 0) far down. The last line ends in a newline as well.
TEST(RobotRegs, TextFormListsFlagsInNameOrder) {
    const std::string zero = RobotRegs(0).text();
    EXPECT_EQ(zero,
              "axesMoving: False\ncoilContactStatus: False\ncontactServoingStatus: False\ncontrolStatus: False\n"
              "freedriveButtonPressed: False\nfreedriveStatus: False\nhomingRunning: False\nhomingStatus: False\n"
              "inToleranceToDestination: False\nlockedStatus: False\nmotionAborted: False\nmotionComplete: False\n"
              "powerStatus: False\nrobotEnabled: False\ntavikHardwareConnected: False\n"
              "tavikInExtendedWorkspace: False\nwaitingForResume: False\nworkspaceStatus: False\n"
              "wristConfiguredForLeftSide: False\nwrongTavikArmConfiguration: False\n");
    // Unnamed bits show nowhere, but the views differ.
    const RobotRegs unnamed(~0x7F00001FFFULL);
    EXPECT_EQ(unnamed.text(), zero);
    // Equality compares the raw word, so two registers with the same text can still be unequal.
    EXPECT_NE(unnamed, RobotRegs(0));

    const std::string some = RobotRegs(0x1001).text();  // bits 0 and 12
    EXPECT_NE(some.find("robotEnabled: True\n"), std::string::npos);
    EXPECT_NE(some.find("waitingForResume: True\n"), std::string::npos);
    // Twenty lines stand for the 13 low and 7 high flags; the count does not depend on how many
    // are set.
    EXPECT_EQ(std::count(some.begin(), some.end(), '\n'), 20);
    std::size_t trues = 0;
    for (auto p = some.find(": True\n"); p != std::string::npos; p = some.find(": True\n", p + 1)) ++trues;
    EXPECT_EQ(trues, 2u);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(some.rfind("axesMoving: False\n", 0), 0u);
    EXPECT_TRUE(some.ends_with("wrongTavikArmConfiguration: False\n"));
    EXPECT_LT(some.find("homingRunning"), some.find("homingStatus"));
    EXPECT_LT(some.find("freedriveButtonPressed"), some.find("freedriveStatus"));
}

TEST(RobotRegs, RecordFormAndSetFlags) {
    // The top bit alone is 2^63, and the record must print it as an unsigned decimal; a signed
    // conversion would show a negative number.
    EXPECT_EQ(RobotRegs(0x8000000000000000ULL).record(), "RobotRegs(_statusReg=9223372036854775808)");
    EXPECT_EQ(RobotRegs(0).record(), "RobotRegs(_statusReg=0)");
    using V = std::vector<std::string_view>;
    // 0x4000000001 is bit 38 plus bit 0.
    EXPECT_EQ(RobotRegs(0x4000000001ULL).setFlagNames(), (V{"robotEnabled", "tavikInExtendedWorkspace"}));
    // Bit 13 is the first one above the low group and has no name, so the list is empty although
    // the register is not zero.
    EXPECT_EQ(RobotRegs(1ULL << 13).setFlagNames(), V{});
    EXPECT_EQ(RobotRegs(1ULL << 32).setFlagNames(), V{"contactServoingStatus"});
}

}  // namespace
}  // namespace tavik::protocol
