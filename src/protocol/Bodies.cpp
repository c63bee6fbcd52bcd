/*
 * Converts message bodies between structs and their byte layout. The encoders write fields through
 * a Writer, and the decoders read them back from a ByteSpan in the same order, so the two sides of
 * a pair must change together. Fixed layouts are checked for their exact size before any field is
 * read, while variable ones compare a stored length or count with the bytes present. Bad input is
 * reported by throwing LayoutError or AssertionError, and which of the two depends on the check.
 */
#include "protocol/Bodies.hpp"

#include <cmath>

namespace tavik::protocol::body {

namespace {

// Refuses longer bodies as well as shorter ones, so a fixed-size decoder cannot silently drop
// trailing bytes.
void exactSize(ByteSpan b, std::size_t n, const char* what) {
    if (b.size() != n)
        throw LayoutError(std::string(what) + " body must be " + std::to_string(n) + " bytes, got " +
                          std::to_string(b.size()));
}

std::string text(ByteSpan b) { return decodeUtf8(b); }

}  // namespace

void ProtocolExt::encode(Writer& w) const {
    w.u16(major);
    w.u16(minor);
}

ProtocolExt ProtocolExt::decode(ByteSpan b) {
    exactSize(b, 4, "protocol extension");
    Reader r(b);
    ProtocolExt p;
    p.major = r.u16();
    p.minor = r.u16();
    return p;
}

void Text16::encode(Writer& w) const { w.text16(text); }

Text16 Text16::decode(ByteSpan b) {
    Reader r(b);
    const std::uint16_t n = r.u16();
    // The text must fill the rest exactly: a length of 3 needs a 5-byte body, and 4 or 6 bytes
    // both throw.
    if (r.remaining() != n) throw AssertionError();
    // Qualified because plain text would name the struct's own field here.
    return {body::text(r.rest())};
}

// A missing message is written as length 0, so it comes back from decode() as an empty string, not
// as missing.
void Ack::encode(Writer& w) const {
    const std::string_view m = message ? std::string_view(*message) : std::string_view();
    // The length field is a signed 16-bit number, so 32768 would turn negative in the cast.
    // Checking first also means nothing has been written when this throws.
    if (m.size() > 0x7FFF) throw LayoutError("acknowledgement text of " + std::to_string(m.size()) + " bytes exceeds 32767");
    w.i32(statusCode);
    w.i16(static_cast<std::int16_t>(m.size()));
    w.bytes(m);
}

Ack Ack::decode(ByteSpan b) {
    // Six bytes are the 4-byte status and the 2-byte length, the smallest possible body.
    if (b.size() < 6) throw LayoutError("acknowledgement body shorter than 6 bytes");
    Reader r(b);
    Ack a;
    a.statusCode = r.i32();
    // A length of 10 requires a 16-byte body; -1 would require 5, which the minimum above has
    // already ruled out.
    const std::int16_t n = r.i16();
    // A negative length never matches, so it is rejected here too.
    if (static_cast<std::int64_t>(b.size()) != 6 + std::int64_t{n}) throw AssertionError();
    a.message = body::text(r.rest());
    return a;
}

void Identification::encode(Writer& w) const {
    w.u16(major);
    w.u16(minor);
    w.u16(edition);
    w.u32(revision);
    w.u32(softwareType);
    w.u32(hardwareType);
    w.u64(serialNumber);
}

Identification Identification::decode(ByteSpan b) {
    // Three 16-bit fields, three 32-bit fields and one 64-bit field: 6 + 12 + 8 = 26.
    exactSize(b, 26, "identification");
    Reader r(b);
    Identification id;
    id.major = r.u16();
    id.minor = r.u16();
    id.edition = r.u16();
    id.revision = r.u32();
    id.softwareType = r.u32();
    id.hardwareType = r.u32();
    id.serialNumber = r.u64();
    return id;
}

void Coil::encode(Writer& w) const { w.text16(identifier); }

// Shares the layout of Text16, and with it the exact length check and its AssertionError.
Coil Coil::decode(ByteSpan b) { return {Text16::decode(b).text}; }

void Int32::encode(Writer& w) const { w.i32(value); }

Int32 Int32::decode(ByteSpan b) {
    exactSize(b, 4, "32-bit integer");
    return {Reader(b).i32()};
}

void Pose::encode(Writer& w) const {
    for (double v : posXYZ) w.f64(v);
    for (double v : quatWXYZ) w.f64(v);
}

Pose Pose::decode(ByteSpan b) {
    // Seven doubles of 8 bytes, the position before the quaternion.
    exactSize(b, 56, "pose");
    Reader r(b);
    Pose p;
    for (double& v : p.posXYZ) v = r.f64();
    for (double& v : p.quatWXYZ) v = r.f64();
    return p;
}

void Double::encode(Writer& w) const { w.f64(value); }

Double Double::decode(ByteSpan b) {
    exactSize(b, 8, "double");
    return {Reader(b).f64()};
}

void Float32::encode(Writer& w) const {
    // Halfway between FLT_MAX and the next power of two: from here on, rounding
    // to single precision gives infinity.
    constexpr double kOverflow = 0x1.ffffffp+127;
    // Infinities and NaN are let through; only a finite value that would become infinite is
    // refused, such as 1e39. Values between FLT_MAX and the limit still round down to FLT_MAX.
    if (std::isfinite(value) && std::fabs(value) >= kOverflow)
        throw LayoutError("float too large to pack with f format");  // struct's own wording
    w.f32(static_cast<float>(value));
}

Float32 Float32::decode(ByteSpan b) {
    exactSize(b, 4, "single-precision float");
    // Widening keeps the single-precision rounding: 0.1 comes back as about 0.100000001.
    return {static_cast<double>(Reader(b).f32())};
}

void Flag::encode(Writer& w) const { w.u8(value ? 1 : 0); }

Flag Flag::decode(ByteSpan b) {
    exactSize(b, 1, "flag");
    // Any nonzero byte counts as true, so a 7 is written back as 1.
    return {b[0] != 0};
}

Empty Empty::decode(ByteSpan b) {
    exactSize(b, 0, "empty");
    return {};
}

void RobotRegsBody::encode(Writer& w) const {
    w.u64(statusReg.statusReg());
    w.u64(errorReg);
    w.u64(requestReg);
    w.u64(configReg);
}

RobotRegsBody RobotRegsBody::decode(ByteSpan b) {
    // Four 64-bit registers, read in the order encode() writes them.
    exactSize(b, 32, "status register");
    Reader r(b);
    RobotRegsBody m;
    m.statusReg = RobotRegs(r.u64());
    m.errorReg = r.u64();
    m.requestReg = r.u64();
    m.configReg = r.u64();
    return m;
}

void Async::encode(Writer& w, std::int32_t statusCode, std::uint64_t statusReg, std::uint64_t errorReg,
                   std::string_view message) {
    // The length field is an unsigned 16-bit number, so the limit is twice that of Ack. It is
    // checked before the first write.
    if (message.size() > 0xFFFF) throw LayoutError("event text of " + std::to_string(message.size()) + " bytes exceeds 65535");
    w.i32(statusCode);
    w.u64(statusReg);
    w.u64(errorReg);
    w.text16(message);
}

Async Async::decode(ByteSpan b) {
    // The fixed part is 4 + 8 + 8 + 2 = 22 bytes, which an event with empty text consists of
    // entirely.
    if (b.size() < 22) throw LayoutError("event body shorter than 22 bytes");
    Reader r(b);
    Async a;
    a.statusCode = r.i32();
    a.statusReg = RobotRegs(r.u64());
    a.errorReg = r.u64();
    const std::uint16_t n = r.u16();
    if (r.remaining() != n) throw AssertionError();
    a.message = body::text(r.rest());
    return a;
}

void NameList::encode(Writer& w, std::span<const std::string> names) {
    // All names are checked before the first is written, so a name that is too long leaves no
    // partial list in the writer.
    for (const auto& n : names) {
        if (n.size() > kRecordSize)
            throw LayoutError("name of " + std::to_string(n.size()) + " bytes exceeds its 12-byte record");
    }
    for (const auto& n : names) w.fixedText(n, kRecordSize);
}

NameList NameList::decode(ByteSpan b) {
    // An empty body passes and gives an empty list.
    if (b.size() % kRecordSize != 0)
        throw LayoutError("name list of " + std::to_string(b.size()) + " bytes is not a multiple of 12");
    NameList l;
    l.names.reserve(b.size() / kRecordSize);
    for (std::size_t off = 0; off < b.size(); off += kRecordSize) {
        ByteSpan rec = b.subspan(off, kRecordSize);
        // Only trailing zeros are cut: two letters and ten zeros give n = 2, while a zero between
        // letters stays. A name of 12 bytes has no terminator, and an all-zero record gives an
        // empty name that keeps its place in the list.
        std::size_t n = kRecordSize;
        while (n > 0 && rec[n - 1] == 0) --n;
        l.names.push_back(body::text(rec.first(n)));
    }
    return l;
}

void WelcomeNames::encode(Writer& w, std::span<const std::string> names) {
    // The count and every length are 16-bit fields, so all are checked before anything is written.
    if (names.size() > 0xFFFF) throw LayoutError("more than 65535 names");
    for (const auto& n : names)
        if (n.size() > 0xFFFF) throw LayoutError("name of " + std::to_string(n.size()) + " bytes exceeds 65535");
    w.u16(static_cast<std::uint16_t>(names.size()));
    for (const auto& n : names) w.text16(n);
}

WelcomeNames WelcomeNames::decode(ByteSpan b) {
    Reader r(b);
    const std::uint16_t count = r.u16();
    WelcomeNames l;
    // Each record takes at least its 2 length bytes, so the body size bounds the reservation: a
    // count of 65535 in a 10-byte body reserves 5 entries.
    l.names.reserve(std::min<std::size_t>(count, b.size() / 2));
    for (std::uint16_t i = 0; i < count; ++i) {
        // The count promises more records than the body holds.
        if (r.remaining() < 2) throw AssertionError();
        const std::uint16_t len = r.u16();
        l.names.push_back(body::text(r.bytes(len)));  // a name past the end is a LayoutError
    }
    return l;  // bytes after the last record are ignored
}

void CoilRawValues::encode(Writer& w) const {
    w.u8(connected ? 1 : 0);
    w.f64(idValue);
    w.f64(contactValue);
}

CoilRawValues CoilRawValues::decode(ByteSpan b) {
    exactSize(b, 17, "coil raw values");
    // One flag byte and two doubles: 1 + 8 + 8 = 17.
    Reader r(b);
    CoilRawValues v;
    v.connected = r.u8() != 0;
    v.idValue = r.f64();
    v.contactValue = r.f64();
    return v;
}

void JointList::encode(Writer& w, std::span<const double> values) {
    if (values.size() > 0xFFFF) throw LayoutError("more than 65535 joint values");
    w.u16(static_cast<std::uint16_t>(values.size()));
    for (double v : values) w.f64(v);
}

JointList JointList::decode(ByteSpan b) {
    Reader r(b);
    const std::uint16_t n = r.u16();
    // Three values need 24 bytes after the count, 26 in all. Because this runs before the resize,
    // the vector grows only to a count the body really backs.
    if (r.remaining() != std::size_t{8} * n)
        throw LayoutError("joint list of " + std::to_string(n) + " values needs " + std::to_string(2 + 8 * n) +
                          " bytes, got " + std::to_string(b.size()));
    JointList j;
    j.values.resize(n);
    for (double& v : j.values) v = r.f64();
    return j;
}

}  // namespace tavik::protocol::body
