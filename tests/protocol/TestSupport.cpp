/*
 * Converts between readable hex and bytes, builds byte sequences for test input, computes a
 * checksum bit by bit for comparison, and turns a thrown protocol error into a kind that a test
 * can compare.
 */
#include "TestSupport.hpp"

#include <gtest/gtest.h>

namespace tavik::protocol::test {

Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // hi keeps the first digit of a pair, or -1 when none is waiting: for "c3", 12 is kept,
        // then 12 * 16 + 3 = 195 is pushed.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    EXPECT_EQ(hi, -1) << "odd number of hex digits in " << text;
    return out;
}

std::string toHex(ByteSpan bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::uint64_t referenceCrc64(ByteSpan data) {
    std::uint64_t crc = 0;
    for (auto byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (byte >> bit) & 1;
            const bool top = crc >> 63;
            crc <<= 1;
            // Bits enter most significant first. For the single byte 0x01, crc stays 0 for seven
            // steps, then the last bit makes it equal to the polynomial.
            if (in != top) crc ^= 0x42F0E1EBA9EA3693ULL;
        }
    }
    return crc;
}

std::optional<ErrorKind> errorKindOf(const std::function<void()>& f, std::string* message) {
    try {
        f();
    } catch (const ProtocolError& e) {
        if (message) *message = e.what();
        return e.kind();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "untyped exception: " << e.what();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tavik::protocol::test
