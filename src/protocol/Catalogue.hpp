#pragma once
// The message catalogue: one row per message class, in declaration order.
// Python classes, codecs, simulator and client are all driven from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/Enums.hpp"

namespace tavik::protocol {

enum class FieldKind {
    Integer,
    Float,
    Bool,
    Text,
    OptionalText,
    FloatTriple,
    FloatQuad,
    TextList,
    FloatList,
    Enum,
    StatusRegister,
};

enum class DefaultKind { Required, None, Integer, Text };

struct FieldDefault {
    DefaultKind kind = DefaultKind::Required;
    std::int64_t integer = 0;
    std::string_view text{};
};

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    FieldDefault byDefault{};
    const EnumTable* enumTable = nullptr;  // FieldKind::Enum only
    bool required() const noexcept { return byDefault.kind == DefaultKind::Required; }
};

// One codec per body layout, shared by every class with that layout.
enum class Layout {
    ProtocolExt,     // u16 major, u16 minor
    Text16,          // u16 length + UTF-8 (GET, STARTSESSION)
    Ack,             // i32 status, i16 length + UTF-8
    Identification,  // the 26-byte "ID" record
    Coil,            // u16 length + identifier text
    Int32,           // one signed 32-bit value
    Pose,            // seven doubles: position, then quaternion W X Y Z
    Double,          // one double
    Float32,         // one single-precision float
    Flag,            // one byte 0/1
    Empty,           // no body
    RobotRegs,       // four u64 registers
    Async,           // i32 status, u64 status reg, u64 error reg, u16 length + text
    NameList,        // 12-byte NUL-padded records, no count
    WelcomeNames,    // u16 count, then u16 length + text records
    CoilRawValues,   // flag byte, two doubles
    JointList,       // u16 count, then doubles
};

// How a class answers a direction (encoding its body or decoding it).
enum class Hook {
    Codec,     // the class's own codec
    Refuses,   // its own hook: NotImplementedError without a message
    BaseHook,  // no hook of its own: NotImplementedError "Should be implemented by subclass"
};

enum class Direction { Encode, Decode };

inline constexpr std::string_view kBaseHookText = "Should be implemented by subclass";

// Declaration order; MessageId values index catalogue().
enum class MessageId : std::uint8_t {
    PROTOCOL_EXT, GET, ACK, ControllerID, RobotID, COIL, BASEI, BASETRANSF, POSITION, TOOL, WATCHDOGPER,
    STARTSESSION, ENDSESSION, STOP, ESTOP, MOVEPARK, MOVEWELCOME, MOVEWELCOMEI, WELCOMECOUNT, WELCOMENAMES,
    FORCE, COILRAWVAL, SENSITIVITY, POWER, CAL, ROBOTREGS, ASYNC, GET_CAPABIL, GETREADABLE, GETWRITABLE,
    CAPABILITY, FREEDRIVE, CHECKPOINT, ALIGN, MOVEC, CONTACT, JPOS, JPOSLIM, JNEGLIM, JDYNPOSLIM, JDYNNEGLIM,
    RESUME,
};
inline constexpr std::size_t kMessageCount = 42;

struct MessageSpec {
    MessageId id;
    std::string_view className;                  // "Msg_ACK"
    std::string_view baseName;                   // "Msg_Base" or "Msg_JPOS"
    std::string_view type;                       // wire type string, "ACK"
    std::optional<std::string_view> deviceName;  // default device; nullopt: must be given
    std::span<const FieldSpec> fields;           // body fields in order (a subclass of Msg_JPOS repeats its base's)
    Layout layout;
    Hook encode;
    Hook decode;
    std::string_view doc;      // one line: what the message is for
    bool ownPostInit = false;  // overrides the post-construction hook (only to run the base's check)

    // Whether the class declares its fields itself (false: they come from its catalogue base).
    bool declaresFields() const noexcept { return baseName == "Msg_Base"; }
    // Whether it declares deviceName again (another default, or none).
    bool redeclaresDeviceName() const noexcept { return declaresFields() && deviceName != std::string_view("NONE"); }
    Hook hook(Direction d) const noexcept { return d == Direction::Encode ? encode : decode; }
    // Position of a field in `fields`, if the class has it.
    std::optional<std::size_t> fieldIndex(std::string_view name) const noexcept {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == name) return i;
        return std::nullopt;
    }
};

std::span<const MessageSpec> catalogue() noexcept;
const MessageSpec& spec(MessageId id) noexcept;
const MessageSpec* findByClassName(std::string_view className) noexcept;
// For a peer that dispatches on received type strings (the simulator): the
// first class with that type. "ID" gives Msg_ControllerID; the receiver of an
// identification reply picks its class from the request instead.
const MessageSpec* findByType(std::string_view type) noexcept;

// Throws the NotImplementedError the class answers a refused direction with;
// returns normally when it has a codec for it.
void checkDirection(const MessageSpec& spec, Direction d);

}  // namespace tavik::protocol
