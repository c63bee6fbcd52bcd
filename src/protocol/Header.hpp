#pragma once
// The 58-byte message header and whole-message packing.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ByteIO.hpp"

namespace tavik::protocol {

inline constexpr std::size_t kHeaderSize = 58;
// The largest body a peer may announce: far above what any message of the
// catalogue carries, and small enough to buffer.
inline constexpr std::uint64_t kMaxBodySize = 1 << 20;
inline constexpr std::size_t kTypeFieldSize = 12;
inline constexpr std::size_t kDeviceFieldSize = 20;

// Nanoseconds (0..999999999) to the header's 32-bit fraction of a second,
// bit by bit as the standard converts it, and back.
std::uint32_t nanosecondsToFraction(std::uint32_t nanoseconds) noexcept;
std::uint32_t fractionToNanoseconds(std::uint32_t fraction) noexcept;

struct Timestamp {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
};
// Whole seconds cut toward zero, the rest to nanoseconds (cut toward zero),
// then to the fraction. LayoutError when negative, not finite, or the seconds
// exceed 32 bits.
Timestamp timestampFromSeconds(double seconds);
Timestamp timestampFromSeconds(std::int64_t seconds);

// What a sender puts into a header besides the body size and CRC.
struct HeaderFields {
    std::uint16_t headerVersion = 1;
    std::string_view type;
    std::string_view deviceName = "NONE";
    Timestamp timestamp{};
};
// Range-checks a header version given as a wide integer (LayoutError).
std::uint16_t checkedHeaderVersion(std::int64_t version);

// A decoded header; type and device name without their NUL filling.
struct Header {
    std::uint16_t headerVersion = 0;
    std::string type;
    std::string deviceName;
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
    std::uint64_t bodySize = 0;
    std::uint64_t crc = 0;  // as received; never verified

    // seconds + nanoseconds(fraction) / 1e9
    double timestamp() const noexcept;
    bool operator==(const Header&) const = default;
};

// Writes the 58 header bytes for `body` (size and CRC computed here) to `out`.
void writeHeader(std::uint8_t* out, const HeaderFields& fields, ByteSpan body) noexcept;
// Header followed by body.
Bytes packMessage(const HeaderFields& fields, ByteSpan body);
// `message` holds kHeaderSize reserved bytes followed by the body: fills them in.
void finishMessage(Bytes& message, const HeaderFields& fields);

// Parses exactly kHeaderSize bytes (LayoutError otherwise). No other check:
// version and CRC are taken as they come. Type and device name lose the NUL
// bytes that fill their fields (trailing NULs); the rest must be UTF-8
// (TextDecodeError otherwise).
Header parseHeader(ByteSpan bytes);

// For peers that want to check what the message layer accepts unchecked.
bool crcMatches(const Header& header, ByteSpan body) noexcept;

}  // namespace tavik::protocol
