#pragma once
// Typed body layouts, one struct and one codec per layout; every class that
// shares a layout shares its codec. encode() appends to a Writer, decode()
// reads exactly one body and throws the typed errors of that layout.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/ByteIO.hpp"
#include "protocol/RobotRegs.hpp"

namespace tavik::protocol::body {

// Msg_PROTOCOL_EXT
struct ProtocolExt {
    std::uint16_t major = 2;
    std::uint16_t minor = 9;
    void encode(Writer& w) const;
    static ProtocolExt decode(ByteSpan b);  // exactly 4 bytes, else LayoutError
    bool operator==(const ProtocolExt&) const = default;
};

// Msg_GET (paramName), Msg_STARTSESSION (name)
struct Text16 {
    std::string text;
    void encode(Writer& w) const;         // LayoutError above 65535 bytes
    static Text16 decode(ByteSpan b);     // length must match: AssertionError
    bool operator==(const Text16&) const = default;
};

// Msg_ACK
struct Ack {
    std::int32_t statusCode = 0;
    std::optional<std::string> message;   // none encodes as the empty text
    void encode(Writer& w) const;         // LayoutError above 32767 bytes
    static Ack decode(ByteSpan b);        // <6: LayoutError; 6+n mismatch: AssertionError
    bool operator==(const Ack&) const = default;
};

// Msg_ControllerID, Msg_RobotID: raw wire values; enumeration lookups are the
// generic codec's (they differ between the two classes).
struct Identification {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t edition = 0;
    std::uint32_t revision = 0;
    std::uint32_t softwareType = 0;
    std::uint32_t hardwareType = 0;
    std::uint64_t serialNumber = 0;
    void encode(Writer& w) const;
    static Identification decode(ByteSpan b);  // exactly 26 bytes
    bool operator==(const Identification&) const = default;
};

// Msg_COIL: the identifier text (looked up in kCoilIdentifier by the caller).
struct Coil {
    std::string identifier;
    void encode(Writer& w) const;
    static Coil decode(ByteSpan b);  // <2: LayoutError; 2+n mismatch: AssertionError
    bool operator==(const Coil&) const = default;
};

// Msg_BASEI, Msg_MOVEWELCOMEI, Msg_WELCOMECOUNT
struct Int32 {
    std::int32_t value = 0;
    void encode(Writer& w) const;
    static Int32 decode(ByteSpan b);  // exactly 4 bytes
    bool operator==(const Int32&) const = default;
};

// Msg_BASETRANSF, Msg_POSITION, Msg_TOOL, Msg_CHECKPOINT, Msg_ALIGN, Msg_MOVEC
struct Pose {
    std::array<double, 3> posXYZ{};
    std::array<double, 4> quatWXYZ{1.0, 0.0, 0.0, 0.0};
    void encode(Writer& w) const;
    static Pose decode(ByteSpan b);  // exactly 56 bytes
    bool operator==(const Pose&) const = default;
};

// Msg_WATCHDOGPER, Msg_SENSITIVITY
struct Double {
    double value = 0.0;
    void encode(Writer& w) const;
    static Double decode(ByteSpan b);  // exactly 8 bytes
};

// Msg_FORCE: single precision on the wire.
struct Float32 {
    double value = 0.0;
    void encode(Writer& w) const;      // rounds to nearest; LayoutError if a finite value overflows
    static Float32 decode(ByteSpan b); // exactly 4 bytes, widened exactly
};

// Msg_POWER, Msg_CAL, Msg_CONTACT
struct Flag {
    bool value = false;
    void encode(Writer& w) const;
    static Flag decode(ByteSpan b);  // exactly 1 byte; non-zero is true
    bool operator==(const Flag&) const = default;
};

// Bodiless requests
struct Empty {
    void encode(Writer&) const {}
    static Empty decode(ByteSpan b);  // exactly 0 bytes
    bool operator==(const Empty&) const = default;
};

// Msg_ROBOTREGS
struct RobotRegsBody {
    RobotRegs statusReg;
    std::uint64_t errorReg = 0;
    std::uint64_t requestReg = 0;
    std::uint64_t configReg = 0;
    void encode(Writer& w) const;
    static RobotRegsBody decode(ByteSpan b);  // exactly 32 bytes
    bool operator==(const RobotRegsBody&) const = default;
};

// Msg_ASYNC
struct Async {
    std::int32_t statusCode = 0;
    RobotRegs statusReg;
    std::uint64_t errorReg = 0;
    std::string message;
    void encode(Writer& w) const { encode(w, statusCode, statusReg.statusReg(), errorReg, message); }
    static void encode(Writer& w, std::int32_t statusCode, std::uint64_t statusReg, std::uint64_t errorReg,
                       std::string_view message);  // LayoutError above 65535 bytes
    static Async decode(ByteSpan b);    // <22: LayoutError; 22+n mismatch: AssertionError
    bool operator==(const Async&) const = default;
};

// Msg_CAPABILITY: 12-byte NUL-padded records, no count.
struct NameList {
    static constexpr std::size_t kRecordSize = 12;
    std::vector<std::string> names;
    void encode(Writer& w) const { encode(w, names); }
    static void encode(Writer& w, std::span<const std::string> names);  // LayoutError for a name above 12 bytes
    static NameList decode(ByteSpan b);   // length not a multiple of 12: LayoutError
    bool operator==(const NameList&) const = default;
};

// Msg_WELCOMENAMES: u16 count, then u16-length records; trailing bytes ignored.
struct WelcomeNames {
    std::vector<std::string> names;
    void encode(Writer& w) const { encode(w, names); }
    static void encode(Writer& w, std::span<const std::string> names);  // LayoutError above 65535 names or bytes
    static WelcomeNames decode(ByteSpan b);
    bool operator==(const WelcomeNames&) const = default;
};

// Msg_COILRAWVAL: 17 bytes, doubles at offsets 1 and 9.
struct CoilRawValues {
    bool connected = false;
    double idValue = 0.0;
    double contactValue = 0.0;
    void encode(Writer& w) const;
    static CoilRawValues decode(ByteSpan b);  // exactly 17 bytes
};

// Msg_JPOS and its subclasses: u16 count, then that many doubles.
struct JointList {
    std::vector<double> values;
    void encode(Writer& w) const { encode(w, values); }
    static void encode(Writer& w, std::span<const double> values);  // LayoutError above 65535 values
    static JointList decode(ByteSpan b);     // exactly 2 + 8n bytes
};

// One body as bytes, for any of the structs above.
template <class Body>
Bytes encodeToBytes(const Body& b) {
    Bytes out;
    Writer w(out);
    b.encode(w);
    return out;
}

}  // namespace tavik::protocol::body
