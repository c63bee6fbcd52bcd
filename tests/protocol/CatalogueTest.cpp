/*
 * Pins the message catalogue to a hand-written table, then checks the lookups, flags and direction
 * rules that rest on it. The first test walks catalogue and table in step, so position, names,
 * device default, hooks and fields of a message must agree together. Later tests reach entries
 * through spec() or the find functions and look at properties the table leaves out, such as field
 * defaults and inheritance. The last test shows how the hook kinds turn into errors in
 * checkDirection(). The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "protocol/Catalogue.hpp"

namespace tavik::protocol {
namespace {

// Joins the names in field order, with a comma before each name but the first. A message without
// fields gives an empty string, which is what rows such as Msg_STOP expect.
std::string fieldNames(const MessageSpec& s) {
    std::string out;
    for (const auto& f : s.fields) {
        if (!out.empty()) out += ',';
        out += f.name;
    }
    return out;
}

// Any hook that is neither Codec nor Refuses becomes 'b', so a new Hook value would show up as a
// base hook here until it gets a letter of its own.
char hookLetter(Hook h) { return h == Hook::Codec ? 'y' : h == Hook::Refuses ? 'n' : 'b'; }

// Row order is part of the contract: the numeric value of a MessageId must equal the row's index.
// Adding or moving a message therefore means changing the enumeration, the catalogue and this
// table together.
TEST(Catalogue, RowsInDeclarationOrder) {
    struct Row {
        const char* cls;
        const char* type;
        const char* device;  // "" = required
        const char* directions;  // encoded, decoded: y codec, n own refusing hook, b base hook
        const char* fields;
    };
    // clang-format off
    const Row rows[] = {
        {"Msg_PROTOCOL_EXT", "PROTOCOL_EXT", "NONE", "yy", "major,minor"},
        {"Msg_GET", "GET", "NONE", "yn", "paramName"},
        {"Msg_ACK", "ACK", "NONE", "ny", "statusCode,message"},
        {"Msg_ControllerID", "ID", "NONE", "ny", "major,minor,edition,revision,softwareType,hardwareType,serialNumber"},
        {"Msg_RobotID", "ID", "NONE", "ny", "major,minor,edition,revision,softwareType,hardwareType,serialNumber"},
        {"Msg_COIL", "COIL", "NONE", "ny", "coilIdentifier"},
        {"Msg_BASEI", "BASEI", "ARM", "yy", "baseIndex"},
        {"Msg_BASETRANSF", "BASE", "NONE", "ny", "basePosXYZ,baseQuatWXYZ"},
        {"Msg_POSITION", "POSITION", "NONE", "ny", "posXYZ,quatWXYZ"},
        {"Msg_TOOL", "TOOL", "ARM", "yy", "toolPosXYZ,toolQuatWXYZ"},
        {"Msg_WATCHDOGPER", "WATCHDOGPER", "NONE", "ny", "period"},
        {"Msg_STARTSESSION", "STARTSESSION", "ARM", "yn", "name"},
        {"Msg_ENDSESSION", "ENDSESSION", "ARM", "yn", ""},
        {"Msg_STOP", "STOP", "ARM", "yn", ""},
        {"Msg_ESTOP", "ESTOP", "ARM", "yn", ""},
        {"Msg_MOVEPARK", "MOVEPARK", "ARM", "yn", ""},
        {"Msg_MOVEWELCOME", "MOVEWELCOME", "ARM", "yn", ""},
        {"Msg_MOVEWELCOMEI", "MOVEWELCOMEI", "ARM", "yn", "welcomeIndex"},
        {"Msg_WELCOMECOUNT", "WELCOMECOUNT", "ARM", "ny", "count"},
        {"Msg_WELCOMENAMES", "WELCOMENAMES", "ARM", "ny", "names"},
        {"Msg_FORCE", "FORCE", "ARM", "yy", "force"},
        {"Msg_COILRAWVAL", "COILRAWVAL", "ARM", "by", "connected,idValue,contactValue"},
        {"Msg_SENSITIVITY", "SENSITIVITY", "ARM", "yy", "sensitivity"},
        {"Msg_POWER", "POWER", "ARM", "yn", "doEnable"},
        {"Msg_CAL", "CAL", "ARM", "yn", "doCalibration"},
        {"Msg_ROBOTREGS", "ROBOTREGS", "NONE", "by", "statusReg,errorReg,requestReg,configReg"},
        {"Msg_ASYNC", "ASYNC", "NONE", "ny", "statusCode,statusReg,errorReg,message"},
        {"Msg_GET_CAPABIL", "GET_CAPABIL", "NONE", "yn", ""},
        {"Msg_GETREADABLE", "GETREADABLE", "NONE", "yn", ""},
        {"Msg_GETWRITABLE", "GETWRITABLE", "NONE", "yn", ""},
        {"Msg_CAPABILITY", "CAPABILITY", "NONE", "ny", "capabilities"},
        {"Msg_FREEDRIVE", "FREEDRIVE", "ARM", "yn", ""},
        {"Msg_CHECKPOINT", "CHECKPOINT", "ARM", "yn", "posXYZ,quatWXYZ"},
        {"Msg_ALIGN", "ALIGN", "ARM", "yn", "posXYZ,quatWXYZ"},
        {"Msg_MOVEC", "MOVE_C", "ARM", "yn", "posXYZ,quatWXYZ"},
        {"Msg_CONTACT", "CONTACT", "ARM", "yn", "doEnable"},
        {"Msg_JPOS", "JPOS", "", "ny", "jointPositions"},
        {"Msg_JPOSLIM", "JPOSLIM", "", "ny", "jointPositions"},
        {"Msg_JNEGLIM", "JNEGLIM", "", "ny", "jointPositions"},
        {"Msg_JDYNPOSLIM", "JDYNPOSLIM", "", "ny", "jointPositions"},
        {"Msg_JDYNNEGLIM", "JDYNNEGLIM", "", "ny", "jointPositions"},
        {"Msg_RESUME", "RESUME", "ARM", "yn", ""},
    };
    // clang-format on
    const auto cat = catalogue();
    // The sizes are asserted rather than expected because the loop indexes rows with the
    // catalogue's index; a longer catalogue would read past the end of the table.
    ASSERT_EQ(cat.size(), std::size(rows));
    ASSERT_EQ(cat.size(), kMessageCount);
    for (std::size_t i = 0; i < cat.size(); ++i) {
        const MessageSpec& s = cat[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.cls);
        EXPECT_EQ(static_cast<std::size_t>(s.id), i);
        // Addresses are compared, not contents: both lookups must hand back the catalogue's own
        // entry, so callers can compare specs by pointer.
        EXPECT_EQ(&spec(s.id), &s);
        EXPECT_EQ(findByClassName(r.cls), &s);
        EXPECT_EQ(s.className, r.cls);
        EXPECT_EQ(s.type, r.type);
        // The header packs the type into 12 bytes and cuts the rest. PROTOCOL_EXT fills the field
        // exactly; a longer type would reach the wire shortened.
        EXPECT_LE(s.type.size(), 12u);
        if (*r.device) {
            EXPECT_EQ(s.deviceName, std::string_view(r.device));
        } else {
            EXPECT_FALSE(s.deviceName.has_value());
        }
        // Encode comes first, decode second, so "yn" for Msg_GET means it can be encoded but
        // refuses decoding. The extra parentheses keep the comma inside the braces from splitting
        // the macro's arguments.
        EXPECT_EQ((std::string{hookLetter(s.encode), hookLetter(s.decode)}), r.directions);
        EXPECT_EQ(fieldNames(s), r.fields);
    }
    EXPECT_EQ(findByClassName("Msg_Base"), nullptr);
}

// Lookup by type uses the wire type, not the class name, and needs an exact match. BASEI and JPOS
// stand earlier in the table than BASE and JPOSLIM, so a prefix comparison would return the wrong
// entry.
TEST(Catalogue, LookupByTypeAndField) {
    // Msg_ControllerID and Msg_RobotID share the type "ID"; the one declared first wins. The robot
    // variant has to be reached by class name or id.
    EXPECT_EQ(findByType("ID"), &spec(MessageId::ControllerID));
    EXPECT_EQ(findByType("MOVE_C"), &spec(MessageId::MOVEC));
    EXPECT_EQ(findByType("BASE"), &spec(MessageId::BASETRANSF));
    EXPECT_EQ(findByType("JPOSLIM"), &spec(MessageId::JPOSLIM));
    EXPECT_EQ(findByType("MOVEC"), nullptr);
    EXPECT_EQ(findByType(""), nullptr);
    // The index counts from zero through statusCode, statusReg, errorReg and message, which gives
    // 3. The device name is held apart from the fields, so asking for it yields no index.
    EXPECT_EQ(spec(MessageId::ASYNC).fieldIndex("message"), 3u);
    EXPECT_EQ(spec(MessageId::ASYNC).fieldIndex("deviceName"), std::nullopt);
}

// The four limit messages take their field and device name from Msg_JPOS. Their field list still
// shows jointPositions, as the table above requires, while declaresFields() stays false because it
// reports own declarations.
TEST(Catalogue, JointFamilyAndRedeclaredDeviceName) {
    for (MessageId id : {MessageId::JPOSLIM, MessageId::JNEGLIM, MessageId::JDYNPOSLIM, MessageId::JDYNNEGLIM}) {
        const auto& s = spec(id);
        EXPECT_EQ(s.baseName, "Msg_JPOS");
        EXPECT_FALSE(s.declaresFields());
        EXPECT_FALSE(s.redeclaresDeviceName());  // inherited from Msg_JPOS
        EXPECT_EQ(s.layout, spec(MessageId::JPOS).layout);
    }
    // Redeclaring is independent of having a default: Msg_JPOS redeclares the device name and
    // makes it required, while Msg_STOP redeclares it with the default "ARM".
    EXPECT_TRUE(spec(MessageId::JPOS).redeclaresDeviceName());
    EXPECT_TRUE(spec(MessageId::STOP).redeclaresDeviceName());
    EXPECT_FALSE(spec(MessageId::ACK).redeclaresDeviceName());
    EXPECT_TRUE(spec(MessageId::ControllerID).ownPostInit);
    EXPECT_TRUE(spec(MessageId::COIL).ownPostInit);
    EXPECT_FALSE(spec(MessageId::RobotID).ownPostInit);
}

// Field positions are used as indexes here, so reordering a message's fields breaks these checks
// even if the names stay the same.
TEST(Catalogue, DefaultsAndEnumerationFields) {
    const auto& pe = spec(MessageId::PROTOCOL_EXT).fields;
    EXPECT_EQ(pe[0].byDefault.kind, DefaultKind::Integer);
    EXPECT_EQ(pe[0].byDefault.integer, 2);
    EXPECT_EQ(pe[1].byDefault.integer, 9);
    EXPECT_EQ(spec(MessageId::ACK).fields[1].byDefault.kind, DefaultKind::None);
    EXPECT_TRUE(spec(MessageId::ACK).fields[0].required());
    EXPECT_EQ(spec(MessageId::STARTSESSION).fields[0].byDefault.kind, DefaultKind::Text);
    // An empty text default is still a default of kind Text, so kind and content are checked
    // separately.
    EXPECT_EQ(spec(MessageId::STARTSESSION).fields[0].byDefault.text, "");
    EXPECT_EQ(spec(MessageId::ControllerID).fields[4].enumTable, &kControllerSoftwareType);
    EXPECT_EQ(spec(MessageId::ControllerID).fields[5].enumTable, &kControllerHardwareType);
    // The same field name can differ in kind between messages: softwareType is an enumeration for
    // the controller but a plain integer for the robot.
    EXPECT_EQ(spec(MessageId::RobotID).fields[4].kind, FieldKind::Integer);
    EXPECT_EQ(spec(MessageId::RobotID).fields[5].enumTable, &kRobotHardwareType);
    EXPECT_EQ(spec(MessageId::COIL).fields[0].enumTable, &kCoilIdentifier);
    std::size_t withDefault = 0;
    for (const auto& s : catalogue())
        for (const auto& f : s.fields) {
            withDefault += !f.required();
            // Kind and table pointer must agree in both directions, so code that has seen
            // FieldKind::Enum can follow enumTable without a null check.
            EXPECT_EQ(f.kind == FieldKind::Enum, f.enumTable != nullptr) << s.className << "." << f.name;
        }
    // Each field that is not required adds one. Names such as major and message occur in several
    // messages, so a default added to another message with the same field name would also change
    // this total.
    EXPECT_EQ(withDefault, 4u);  // major, minor, message, name
}

// The two kinds of refusal raise the same error kind and differ in their text: a base hook ('b' in
// the table) carries the subclass message, a message's own refusing hook ('n') has an empty one.
TEST(Catalogue, RefusedDirectionsRaiseTheirHooksError) {
    std::string msg;
    EXPECT_EQ(test::errorKindOf([] { checkDirection(spec(MessageId::ROBOTREGS), Direction::Encode); }, &msg),
              ErrorKind::NotImplemented);
    EXPECT_EQ(msg, "Should be implemented by subclass");
    EXPECT_EQ(test::errorKindOf([] { checkDirection(spec(MessageId::COILRAWVAL), Direction::Encode); }, &msg),
              ErrorKind::NotImplemented);
    EXPECT_EQ(msg, "Should be implemented by subclass");
    EXPECT_EQ(test::errorKindOf([] { checkDirection(spec(MessageId::ASYNC), Direction::Encode); }, &msg),
              ErrorKind::NotImplemented);
    // msg still held the subclass text from the call before, so this also shows that the helper
    // overwrites it with the empty message.
    EXPECT_EQ(msg, "");
    EXPECT_EQ(test::errorKindOf([] { checkDirection(spec(MessageId::GET), Direction::Decode); }, &msg),
              ErrorKind::NotImplemented);
    EXPECT_EQ(msg, "");
    // Refusal applies per direction: Msg_GET, which has just refused decoding, must still pass for
    // encoding.
    EXPECT_NO_THROW(checkDirection(spec(MessageId::GET), Direction::Encode));
    EXPECT_NO_THROW(checkDirection(spec(MessageId::FORCE), Direction::Decode));
}

}  // namespace
}  // namespace tavik::protocol
