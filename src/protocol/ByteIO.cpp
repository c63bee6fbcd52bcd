/*
 * Implements the text writers, the short-read error and strict UTF-8 checking. The writers append
 * bytes as given and do not check their encoding. decodeUtf8 copies its input only after
 * validateUtf8 has returned, so a bad sequence leaves as a TextDecodeError before any string is
 * built.
 */
#include "protocol/ByteIO.hpp"

#include <algorithm>

namespace tavik::protocol {

// The cut counts bytes, so it can split a multi-byte character. At width 4, "AB" gives 41 42 00
// 00, while "ABCDE" gives ABCD with no NUL.
void Writer::fixedText(std::string_view s, std::size_t width) {
    const std::size_t n = std::min(s.size(), width);
    bytes(s.substr(0, n));
    out_.insert(out_.end(), width - n, std::uint8_t{0});
}

void Writer::text16(std::string_view s) {
    // Checked before the length goes out, so a throw leaves the buffer as it was.
    if (s.size() > 0xFFFF) throw LayoutError("text of " + std::to_string(s.size()) + " bytes exceeds 65535");
    u16(static_cast<std::uint16_t>(s.size()));
    bytes(s);
}

void Reader::throwShort(std::size_t n) const {
    throw LayoutError("need " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) + ", have " +
                      std::to_string(remaining()));
}

namespace {

[[noreturn]] void failUtf8(ByteSpan b, std::size_t start, std::size_t end, const char* reason) {
    throw TextDecodeError(std::string(reinterpret_cast<const char*>(b.data()), b.size()), start, end, reason);
}

}  // namespace

// Same acceptance as CPython's strict decoder; error positions follow it too
// (the maximal invalid prefix of a sequence).
void validateUtf8(ByteSpan b) {
    const std::size_t n = b.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, b.data() + i, 8);
            // A set high bit in any byte means non-ASCII. Byte order does not matter to this test.
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            failUtf8(b, i, i + 1, "invalid start byte");
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) failUtf8(b, i, n, "unexpected end of data");
            const std::uint8_t d = b[i + k];
            const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
            // The range ends before the offending byte: E2 82 41 reports start 0, end 2.
            if (!ok) failUtf8(b, i, i + k, "invalid continuation byte");
        }
        i += len;
    }
}

std::string decodeUtf8(ByteSpan b) {
    validateUtf8(b);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace tavik::protocol
