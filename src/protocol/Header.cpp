/*
 * Builds and parses the fixed-size message header and converts times to and from its 32-bit binary
 * fraction. Packing needs the complete body first, because its size and CRC go into the header.
 * Multi-byte numbers are written high byte first, and texts are padded with NULs that parsing
 * removes again.
 */
#include "protocol/Header.hpp"

#include <cmath>
#include <cstring>

#include "protocol/Crc64.hpp"

namespace tavik::protocol {

// Tests half a second, a quarter and so on against the rest, setting a bit for each part that
// fits: 750000000 takes 500000000 and 250000000, giving 0xC0000000.
std::uint32_t nanosecondsToFraction(std::uint32_t nanoseconds) noexcept {
    std::uint32_t base = 1000000000;
    std::uint32_t mask = 0x80000000;
    std::uint32_t r = 0;
    while (mask) {
        // Rounding up stops base at 1. If it reached 0, the comparison below would hold every time
        // and set all the remaining bits.
        base = (base + 1) >> 1;
        if (nanoseconds >= base) {
            r |= mask;
            nanoseconds -= base;
        }
        mask >>= 1;
    }
    return r;
}

std::uint32_t fractionToNanoseconds(std::uint32_t fraction) noexcept {
    std::uint64_t base = 1000000000;
    std::uint64_t mask = 0x80000000;
    std::uint64_t r = 0;
    while (mask) {
        base = (base + 1) >> 1;
        if (fraction & mask) r += base;
        mask >>= 1;
    }
    return static_cast<std::uint32_t>(r);
}

// The negated comparisons also catch NaN, for which every ordering test is false. 1.5 gives 1
// second and 500000000 ns, so the fraction is 0x80000000.
Timestamp timestampFromSeconds(double seconds) {
    // Negative timestamps are refused outright rather than packed to something odd.
    if (!(seconds >= 0.0) || !(seconds < 4294967296.0))
        throw LayoutError("timestamp out of range: " + std::to_string(seconds));
    const double whole = std::trunc(seconds);
    // The cap keeps ns within the range that nanosecondsToFraction expects.
    const auto ns = static_cast<std::uint32_t>(std::min((seconds - whole) * 1e9, 999999999.0));
    return {static_cast<std::uint32_t>(whole), nanosecondsToFraction(ns)};
}

Timestamp timestampFromSeconds(std::int64_t seconds) {
    if (seconds < 0 || seconds > 0xFFFFFFFFLL) throw LayoutError("timestamp out of range: " + std::to_string(seconds));
    return {static_cast<std::uint32_t>(seconds), 0};
}

std::uint16_t checkedHeaderVersion(std::int64_t version) {
    if (version < 0 || version > 0xFFFF) throw LayoutError("header version out of range: " + std::to_string(version));
    return static_cast<std::uint16_t>(version);
}

double Header::timestamp() const noexcept {
    return static_cast<double>(seconds) + static_cast<double>(fractionToNanoseconds(fraction)) / 1e9;
}

namespace {

void put(std::uint8_t* p, std::uint64_t v, int size) noexcept {
    for (int i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// Text longer than the field is cut without an error, and text that fills it exactly has no NUL
// after it.
void putText(std::uint8_t* p, std::string_view s, std::size_t width) noexcept {
    const std::size_t n = std::min(s.size(), width);
    std::memcpy(p, s.data(), n);
    std::memset(p + n, 0, width - n);
}

// Strips from the end only, so a NUL inside the text stays; a field of nothing but NULs gives an
// empty string.
std::string fieldText(ByteSpan f) {
    std::size_t n = f.size();
    while (n > 0 && f[n - 1] == 0) --n;
    return decodeUtf8(f.first(n));
}

}  // namespace

// out must have room for kHeaderSize bytes. Each offset is the previous one plus its field's
// width: 2 + 12 = 14, then 14 + 20 = 34.
void writeHeader(std::uint8_t* out, const HeaderFields& f, ByteSpan body) noexcept {
    put(out, f.headerVersion, 2);
    putText(out + 2, f.type, kTypeFieldSize);
    putText(out + 14, f.deviceName, kDeviceFieldSize);
    put(out + 34, f.timestamp.seconds, 4);
    put(out + 38, f.timestamp.fraction, 4);
    put(out + 42, body.size(), 8);
    put(out + 50, crc64(body), 8);
}

Bytes packMessage(const HeaderFields& fields, ByteSpan body) {
    Bytes out(kHeaderSize + body.size());
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!body.empty()) std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    writeHeader(out.data(), fields, ByteSpan(out).subspan(kHeaderSize));
    return out;
}

// Call this after the last change to the body; later edits would leave the size and CRC stale.
void finishMessage(Bytes& message, const HeaderFields& fields) {
    if (message.size() < kHeaderSize) throw LayoutError("message buffer shorter than its header");
    writeHeader(message.data(), fields, ByteSpan(message).subspan(kHeaderSize));
}

Header parseHeader(ByteSpan bytes) {
    if (bytes.size() != kHeaderSize)
        throw LayoutError("header must be " + std::to_string(kHeaderSize) + " bytes, got " + std::to_string(bytes.size()));
    // The reads must follow the field order of writeHeader.
    Reader r(bytes);
    Header h;
    h.headerVersion = r.u16();
    h.type = fieldText(r.bytes(kTypeFieldSize));
    h.deviceName = fieldText(r.bytes(kDeviceFieldSize));
    h.seconds = r.u32();
    h.fraction = r.u32();
    h.bodySize = r.u64();
    h.crc = r.u64();
    return h;
}

bool crcMatches(const Header& header, ByteSpan body) noexcept {
    // The size is compared first, so a body of the wrong length is never checksummed.
    return header.bodySize == body.size() && header.crc == crc64(body);
}

}  // namespace tavik::protocol
