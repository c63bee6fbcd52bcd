/*
 * Holds the message catalogue as a constant table and the lookups over it. Each row joins a class
 * name, a wire type, a default device, a field list, a body layout and one hook per direction.
 * Rows point at the field arrays defined above the table, which have static storage, so the spans
 * stay valid for the whole run. spec() indexes the table by MessageId, so rows must stay in
 * enumerator order, while the two find functions scan it from the top. checkDirection turns a
 * row's hook into a normal return or an exception.
 */
#include "protocol/Catalogue.hpp"

#include <array>

#include "protocol/Errors.hpp"

namespace tavik::protocol {

namespace {

using K = FieldKind;
using L = Layout;
// One-letter names keep the enc and dec columns of the table narrow. A row such as GET, with C
// then R, can be encoded but refuses to be decoded.
constexpr Hook C = Hook::Codec;
constexpr Hook R = Hook::Refuses;
// Used for encoding by COILRAWVAL and ROBOTREGS. It differs from R only in the exception, which
// carries kBaseHookText.
constexpr Hook B = Hook::BaseHook;

// Same as leaving the default out, since a FieldDefault starts as Required. It is written out in
// Enum fields only to reach the member after it, the enum table.
constexpr FieldDefault req{};
// Makes a field optional with no value, which is not the same as req: required() is false here.
constexpr FieldDefault none{DefaultKind::None};
constexpr FieldDefault integer(std::int64_t v) { return {DefaultKind::Integer, v}; }
constexpr FieldDefault text(std::string_view v) { return {DefaultKind::Text, 0, v}; }

// The same 2 and 9 are the initial values of body::ProtocolExt, so a change of version has to be
// made in both places.
constexpr std::array<FieldSpec, 2> fProtocolExt{{{"major", K::Integer, integer(2)}, {"minor", K::Integer, integer(9)}}};
constexpr std::array<FieldSpec, 1> fGet{{{"paramName", K::Text}}};
// The status code must be given, but the message may be left out.
constexpr std::array<FieldSpec, 2> fAck{{{"statusCode", K::Integer}, {"message", K::OptionalText, none}}};
// Fields stand in the order of body::Identification. K::Integer says nothing about width: major is
// 16 bits on the wire, revision 32 and serialNumber 64, all fixed by the layout.
constexpr std::array<FieldSpec, 7> fControllerId{{
    {"major", K::Integer},
    {"minor", K::Integer},
    {"edition", K::Integer},
    {"revision", K::Integer},
    {"softwareType", K::Enum, req, &kControllerSoftwareType},
    {"hardwareType", K::Enum, req, &kControllerHardwareType},
    {"serialNumber", K::Integer},
}};
// Shares the 26-byte layout with fControllerId but needs its own list: softwareType is a plain
// integer here, and hardwareType is looked up in a different table.
constexpr std::array<FieldSpec, 7> fRobotId{{
    {"major", K::Integer},
    {"minor", K::Integer},
    {"edition", K::Integer},
    {"revision", K::Integer},
    {"softwareType", K::Integer},
    {"hardwareType", K::Enum, req, &kRobotHardwareType},
    {"serialNumber", K::Integer},
}};
// An Enum field whose wire value is text, not a number: the Coil layout carries the identifier
// string, and the caller looks it up in kCoilIdentifier.
constexpr std::array<FieldSpec, 1> fCoil{{{"coilIdentifier", K::Enum, req, &kCoilIdentifier}}};
constexpr std::array<FieldSpec, 1> fBaseI{{{"baseIndex", K::Integer}}};
// Has the same kinds and layout as fPose and fTool. The lists are separate because the field names
// differ, and fieldIndex() matches on the exact name.
constexpr std::array<FieldSpec, 2> fBaseTransf{{{"basePosXYZ", K::FloatTriple}, {"baseQuatWXYZ", K::FloatQuad}}};
// Shared by POSITION, CHECKPOINT, ALIGN and MOVEC, so renaming a field here changes all four.
// Three plus four doubles make the 56-byte body.
constexpr std::array<FieldSpec, 2> fPose{{{"posXYZ", K::FloatTriple}, {"quatWXYZ", K::FloatQuad}}};
constexpr std::array<FieldSpec, 2> fTool{{{"toolPosXYZ", K::FloatTriple}, {"toolQuatWXYZ", K::FloatQuad}}};
constexpr std::array<FieldSpec, 1> fWatchdog{{{"period", K::Float}}};
// The text default makes this field optional, unlike paramName in fGet, although both messages use
// the Text16 layout.
constexpr std::array<FieldSpec, 1> fStartSession{{{"name", K::Text, text("")}}};
// For messages with the Empty layout. fieldIndex() finds nothing in it, whatever the name.
constexpr std::array<FieldSpec, 0> fNone{};
constexpr std::array<FieldSpec, 1> fWelcomeIndex{{{"welcomeIndex", K::Integer}}};
constexpr std::array<FieldSpec, 1> fWelcomeCount{{{"count", K::Integer}}};
// Same kind as fCapability but a different wire form: these names are counted and length-prefixed,
// while capability names sit in 12-byte records and cannot be longer than that.
constexpr std::array<FieldSpec, 1> fWelcomeNames{{{"names", K::TextList}}};
// K::Float covers both wire widths. Force travels as 4 bytes through Float32, while period and
// sensitivity take 8 through Double.
constexpr std::array<FieldSpec, 1> fForce{{{"force", K::Float}}};
// One flag byte and two doubles, 1 + 8 + 8 = 17 bytes, which puts the doubles at offsets 1 and 9.
constexpr std::array<FieldSpec, 3> fCoilRaw{{{"connected", K::Bool}, {"idValue", K::Float}, {"contactValue", K::Float}}};
constexpr std::array<FieldSpec, 1> fSensitivity{{{"sensitivity", K::Float}}};
// Shared by POWER and CONTACT. CAL has the same Flag layout but its own field name, so it uses
// fDoCalibration.
constexpr std::array<FieldSpec, 1> fDoEnable{{{"doEnable", K::Bool}}};
constexpr std::array<FieldSpec, 1> fDoCalibration{{{"doCalibration", K::Bool}}};
// Four 8-byte registers, 32 bytes in all. Only the first is wrapped as a status register; the
// others stay plain integers.
constexpr std::array<FieldSpec, 4> fRobotRegs{{
    {"statusReg", K::StatusRegister},
    {"errorReg", K::Integer},
    {"requestReg", K::Integer},
    {"configReg", K::Integer},
}};
// The three fixed fields and the text length take 4 + 8 + 8 + 2 = 22 bytes, the shortest body that
// decodes.
constexpr std::array<FieldSpec, 4> fAsync{{
    {"statusCode", K::Integer},
    {"statusReg", K::StatusRegister},
    {"errorReg", K::Integer},
    {"message", K::Text},
}};
constexpr std::array<FieldSpec, 1> fCapability{{{"capabilities", K::TextList}}};
// Used by JPOS and by the four limit messages based on it. Those rows repeat the list so that
// their fields can be read without following baseName, while declaresFields() is false for them.
constexpr std::array<FieldSpec, 1> fJoints{{{"jointPositions", K::FloatList}}};

constexpr std::string_view ARM = "ARM";
constexpr std::string_view NONE = "NONE";
// An empty optional means there is no default device and the caller must name one. It also
// compares unequal to "NONE", so redeclaresDeviceName() is true for JPOS; for its subclasses
// declaresFields() already makes it false.
constexpr std::optional<std::string_view> required = std::nullopt;
// declaresFields() compares against this exact text, so the two must be changed together.
constexpr std::string_view Base = "Msg_Base";
// Must equal the className of the JPOS row, which the limit messages name as their base.
constexpr std::string_view Jpos = "Msg_JPOS";

using M = MessageId;

// clang-format off
constinit const std::array<MessageSpec, kMessageCount> kCatalogue{{
    // id              class                base  type            device    fields          layout              enc dec
    //  what the message is for[, own post-construction hook]
    {M::PROTOCOL_EXT, "Msg_PROTOCOL_EXT",  Base, "PROTOCOL_EXT",  NONE,     fProtocolExt,   L::ProtocolExt,     C, C,
     "Protocol-version handshake: the version the client speaks, answered with the controller's."},
    {M::GET,          "Msg_GET",           Base, "GET",           NONE,     fGet,           L::Text16,          C, R,
     "Query for one parameter, answered after its acknowledgement by the message of that type."},
    {M::ACK,          "Msg_ACK",           Base, "ACK",           NONE,     fAck,           L::Ack,             R, C,
     "Acknowledgement of a request: a status code (1 for success) and a text."},
    {M::ControllerID, "Msg_ControllerID",  Base, "ID",            NONE,     fControllerId,  L::Identification,  R, C,
     "Identification of the controller: version, software and hardware type, serial number.", true},
    {M::RobotID,      "Msg_RobotID",       Base, "ID",            NONE,     fRobotId,       L::Identification,  R, C,
     "Identification of the robot arm: version, software type, arm model, serial number."},
    {M::COIL,         "Msg_COIL",          Base, "COIL",          NONE,     fCoil,          L::Coil,            R, C,
     "The coil installed on the arm.", true},
    {M::BASEI,        "Msg_BASEI",         Base, "BASEI",         ARM,      fBaseI,         L::Int32,           C, C,
     "Index of the active base tracker, set or read."},
    {M::BASETRANSF,   "Msg_BASETRANSF",    Base, "BASE",          NONE,     fBaseTransf,    L::Pose,            R, C,
     "Base-to-world transform of the addressed device: position and orientation."},
    {M::POSITION,     "Msg_POSITION",      Base, "POSITION",      NONE,     fPose,          L::Pose,            R, C,
     "Coil-to-world transform: position and orientation."},
    {M::TOOL,         "Msg_TOOL",          Base, "TOOL",          ARM,      fTool,          L::Pose,            C, C,
     "Coil-to-tool transform of the arm: position and orientation, set or read."},
    {M::WATCHDOGPER,  "Msg_WATCHDOGPER",   Base, "WATCHDOGPER",   NONE,     fWatchdog,      L::Double,          R, C,
     "Watchdog period, in seconds."},
    {M::STARTSESSION, "Msg_STARTSESSION",  Base, "STARTSESSION",  ARM,      fStartSession,  L::Text16,          C, R,
     "Request to start a session, taking the control lock of the robot."},
    {M::ENDSESSION,   "Msg_ENDSESSION",    Base, "ENDSESSION",    ARM,      fNone,          L::Empty,           C, R,
     "Request to end the session and release the control lock."},
    {M::STOP,         "Msg_STOP",          Base, "STOP",          ARM,      fNone,          L::Empty,           C, R,
     "Request to stop the arm, also ending freedrive."},
    {M::ESTOP,        "Msg_ESTOP",         Base, "ESTOP",         ARM,      fNone,          L::Empty,           C, R,
     "Request for a software emergency stop."},
    {M::MOVEPARK,     "Msg_MOVEPARK",      Base, "MOVEPARK",      ARM,      fNone,          L::Empty,           C, R,
     "Request to move the arm to its park position."},
    {M::MOVEWELCOME,  "Msg_MOVEWELCOME",   Base, "MOVEWELCOME",   ARM,      fNone,          L::Empty,           C, R,
     "Request to move the arm to its default welcome position."},
    {M::MOVEWELCOMEI, "Msg_MOVEWELCOMEI",  Base, "MOVEWELCOMEI",  ARM,      fWelcomeIndex,  L::Int32,           C, R,
     "Request to move the arm to the welcome position of an index."},
    {M::WELCOMECOUNT, "Msg_WELCOMECOUNT",  Base, "WELCOMECOUNT",  ARM,      fWelcomeCount,  L::Int32,           R, C,
     "Number of welcome positions."},
    {M::WELCOMENAMES, "Msg_WELCOMENAMES",  Base, "WELCOMENAMES",  ARM,      fWelcomeNames,  L::WelcomeNames,    R, C,
     "Names of the welcome positions."},
    {M::FORCE,        "Msg_FORCE",         Base, "FORCE",         ARM,      fForce,         L::Float32,         C, C,
     "Force value, read or set as a simulated force."},
    {M::COILRAWVAL,   "Msg_COILRAWVAL",    Base, "COILRAWVAL",    ARM,      fCoilRaw,       L::CoilRawValues,   B, C,
     "Raw readings of the coil: whether one is connected, its identification and contact values."},
    {M::SENSITIVITY,  "Msg_SENSITIVITY",   Base, "SENSITIVITY",   ARM,      fSensitivity,   L::Double,          C, C,
     "Contact sensitivity, set or read."},
    {M::POWER,        "Msg_POWER",         Base, "POWER",         ARM,      fDoEnable,      L::Flag,            C, R,
     "Request to power the arm on or off."},
    {M::CAL,          "Msg_CAL",           Base, "CAL",           ARM,      fDoCalibration, L::Flag,            C, R,
     "Request to start homing the arm, or to clear its homing."},
    {M::ROBOTREGS,    "Msg_ROBOTREGS",     Base, "ROBOTREGS",     NONE,     fRobotRegs,     L::RobotRegs,       B, C,
     "Status report: status, error, request and configuration registers."},
    {M::ASYNC,        "Msg_ASYNC",         Base, "ASYNC",         NONE,     fAsync,         L::Async,           R, C,
     "Event pushed on the event channel: status code, status and error registers, event text."},
    {M::GET_CAPABIL,  "Msg_GET_CAPABIL",   Base, "GET_CAPABIL",   NONE,     fNone,          L::Empty,           C, R,
     "Query for the controller's capabilities."},
    {M::GETREADABLE,  "Msg_GETREADABLE",   Base, "GETREADABLE",   NONE,     fNone,          L::Empty,           C, R,
     "Query for the names of the readable parameters."},
    {M::GETWRITABLE,  "Msg_GETWRITABLE",   Base, "GETWRITABLE",   NONE,     fNone,          L::Empty,           C, R,
     "Query for the names of the writable parameters."},
    {M::CAPABILITY,   "Msg_CAPABILITY",    Base, "CAPABILITY",    NONE,     fCapability,    L::NameList,        R, C,
     "List of names: capabilities, or readable or writable parameters."},
    {M::FREEDRIVE,    "Msg_FREEDRIVE",     Base, "FREEDRIVE",     ARM,      fNone,          L::Empty,           C, R,
     "Request to start freedrive."},
    {M::CHECKPOINT,   "Msg_CHECKPOINT",    Base, "CHECKPOINT",    ARM,      fPose,          L::Pose,            C, R,
     "Request to check whether a pose can be reached, answered with joint positions."},
    {M::ALIGN,        "Msg_ALIGN",         Base, "ALIGN",         ARM,      fPose,          L::Pose,            C, R,
     "Request to align the coil to a target pose."},
    {M::MOVEC,        "Msg_MOVEC",         Base, "MOVE_C",        ARM,      fPose,          L::Pose,            C, R,
     "Request to move the coil to a target pose."},
    {M::CONTACT,      "Msg_CONTACT",       Base, "CONTACT",       ARM,      fDoEnable,      L::Flag,            C, R,
     "Request to start or stop contact servoing."},
    {M::JPOS,         "Msg_JPOS",          Base, "JPOS",          required, fJoints,        L::JointList,       R, C,
     "Joint positions of the arm."},
    {M::JPOSLIM,      "Msg_JPOSLIM",       Jpos, "JPOSLIM",       required, fJoints,        L::JointList,       R, C,
     "Upper joint limits of the arm."},
    {M::JNEGLIM,      "Msg_JNEGLIM",       Jpos, "JNEGLIM",       required, fJoints,        L::JointList,       R, C,
     "Lower joint limits of the arm."},
    {M::JDYNPOSLIM,   "Msg_JDYNPOSLIM",    Jpos, "JDYNPOSLIM",    required, fJoints,        L::JointList,       R, C,
     "Dynamic upper joint limits of the arm."},
    {M::JDYNNEGLIM,   "Msg_JDYNNEGLIM",    Jpos, "JDYNNEGLIM",    required, fJoints,        L::JointList,       R, C,
     "Dynamic lower joint limits of the arm."},
    {M::RESUME,       "Msg_RESUME",        Base, "RESUME",        ARM,      fNone,          L::Empty,           C, R,
     "Request to resume after a protective stop."},
}};
// clang-format on

}  // namespace

// The span covers static storage, so callers may keep it, and pointers to its rows, for the whole
// run.
std::span<const MessageSpec> catalogue() noexcept { return kCatalogue; }

// No range check: id must be a declared enumerator. A row added or moved without the same change
// in MessageId would make this return another message's entry.
const MessageSpec& spec(MessageId id) noexcept { return kCatalogue[static_cast<std::size_t>(id)]; }

// Exact, case-sensitive match on the full name, prefix included: "Msg_ACK" is found, "ACK" is not.
// A linear scan is enough for 42 rows.
const MessageSpec* findByClassName(std::string_view className) noexcept {
    for (const auto& s : kCatalogue)
        if (s.className == className) return &s;
    return nullptr;
}

// The type is not always the class name without its prefix: Msg_BASETRANSF is found as "BASE" and
// Msg_MOVEC as "MOVE_C". Where two rows share a type the earlier one wins, so row order matters
// here as well.
const MessageSpec* findByType(std::string_view type) noexcept {
    for (const auto& s : kCatalogue)
        if (s.type == type) return &s;
    // An unknown type is reported as null, not as an exception, so callers must test the result.
    return nullptr;
}

// Meant to run before a body is encoded or decoded. For POWER, Encode returns and Decode throws
// without a message; for COILRAWVAL, Encode throws with the base text and Decode returns.
void checkDirection(const MessageSpec& s, Direction d) {
    // There is no default case, so a new Hook value needs its own case here; without one it would
    // fall out of the switch and return as if a codec existed.
    switch (s.hook(d)) {
        case Hook::Codec: return;
        case Hook::Refuses: throw NotImplementedError();
        case Hook::BaseHook: throw NotImplementedError(std::string(kBaseHookText));
    }
}

}  // namespace tavik::protocol
