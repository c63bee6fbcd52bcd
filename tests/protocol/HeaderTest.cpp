/*
 * Checks the fixed 58-byte message header from its parts up to whole messages. The CRC and the
 * timestamp conversion are tested first, because packMessage() output depends on both; packing is
 * then compared byte for byte, and parsing is run on packed and on hand-built bytes. Packing cuts
 * long names silently, while parsing is strict about size and UTF-8 but leaves the CRC to
 * crcMatches(). The UTF-8 cases at the end fix which bytes a decoding error reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.hpp"
#include "protocol/Codec.hpp"
#include "protocol/Crc64.hpp"
#include "protocol/Header.hpp"

namespace tavik::protocol {
namespace {

using test::concat;
using test::hex;
using test::repeat;

// Compares the table-driven CRC with a known check value and with a slow bitwise version. The
// empty input gives 0, which is why messages without a body carry a zero CRC.
TEST(Crc64, CheckValueAndAgreementWithBitwiseReference) {
    EXPECT_EQ(crc64(asBytes("123456789")), 0x6C40DF5F0B497347ULL);
    EXPECT_EQ(crc64({}), 0u);
    // Inputs that exercise every table entry and carry across chunks.
    Bytes all(256);
    // Counting down puts 255 first; a leading zero byte would leave a CRC that starts at zero
    // unchanged and so test nothing.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    // The lengths lie on and next to multiples of eight, where a loop over 8-byte chunks hands
    // over to its remainder.
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 56u, 255u, 256u}) {
        ByteSpan s(all.data(), n);
        EXPECT_EQ(crc64(s), test::referenceCrc64(s)) << n;
    }
    // Incremental use gives the same result as one pass.
    EXPECT_EQ(crc64(ByteSpan(all).subspan(100), crc64(ByteSpan(all).first(100))), crc64(all));
}

// The fraction counts units of 2^-32 second, so 250000000 ns, a quarter second, is 0x40000000.
// Sums of halves, quarters and eighths convert exactly in both directions.
TEST(Timestamp, FractionConversionFollowsTheBitwiseStandard) {
    struct Case {
        std::uint32_t ns;
        std::uint32_t fraction;
    };
    for (const Case c : {Case{0, 0}, Case{250000000, 0x40000000}, Case{500000000, 0x80000000},
                         Case{750000000, 0xC0000000}, Case{125000000, 0x20000000}}) {
        EXPECT_EQ(nanosecondsToFraction(c.ns), c.fraction) << c.ns;
        EXPECT_EQ(fractionToNanoseconds(c.fraction), c.ns) << c.ns;
    }
    // Close to the plain formula and read back within a nanosecond.
    for (std::uint32_t ns : {1u, 3u, 999u, 123456789u, 999999999u}) {
        const std::uint32_t f = nanosecondsToFraction(ns);
        const double exact = ns * 4294967296.0 / 1e9;
        // The result may differ from the exact formula by up to 64 units, about 15 ns, so other
        // nanosecond values must not be compared with the formula for equality.
        EXPECT_LE(std::fabs(f - exact), 64.0) << ns;
        // Both sides are widened to signed before subtracting; in unsigned arithmetic a result one
        // too small would wrap to a huge difference.
        EXPECT_LE(std::abs(static_cast<long long>(fractionToNanoseconds(f)) - static_cast<long long>(ns)), 1) << ns;
    }
}

// Covers the floating-point and the integer form. For 12.25 the whole part is 12, and 0.25 times
// 2^32 gives the fraction 1073741824.
TEST(Timestamp, SplitIntoSecondsAndFraction) {
    auto t = timestampFromSeconds(12.25);
    EXPECT_EQ(t.seconds, 12u);
    EXPECT_EQ(t.fraction, 1073741824u);
    t = timestampFromSeconds(std::int64_t{7});
    EXPECT_EQ(t.seconds, 7u);
    EXPECT_EQ(t.fraction, 0u);
    t = timestampFromSeconds(7.0);
    EXPECT_EQ(t.fraction, 0u);
    // The seconds field has 32 bits, so 4294967295 is the last whole second, and a fraction on top
    // of it must still fit.
    t = timestampFromSeconds(4294967295.5);
    EXPECT_EQ(t.seconds, 4294967295u);
    EXPECT_EQ(t.fraction, 0x80000000u);
    EXPECT_EQ(timestampFromSeconds(std::int64_t{4294967295}).seconds, 4294967295u);

    // Out-of-range times raise an error instead of wrapping. -0.5 needs care because truncation
    // gives a harmless-looking 0 seconds, and NaN because each ordered comparison with it is
    // false.
    for (double bad : {4294967296.0, -1.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(test::errorKindOf([&] { timestampFromSeconds(bad); }), ErrorKind::Layout) << bad;
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967296}})
        EXPECT_EQ(test::errorKindOf([&] { timestampFromSeconds(bad); }), ErrorKind::Layout) << bad;
}

// The rows of hex are the fields in wire order: version (2 bytes), type (12), device (20), seconds
// and fraction (4 each), body size (8) and CRC (8). Short names are filled with zero bytes.
TEST(Header, PacksEmptyStopMessageByteForByte) {
    const Bytes expected = hex(
        "0001"
        "53544f50 0000000000000000"
        "41524d 0000000000000000000000000000000000"
        "00000000 00000000"
        "0000000000000000"
        "0000000000000000");
    const Bytes got = packMessage(HeaderFields{1, "STOP", "ARM", {}}, {});
    EXPECT_EQ(test::toHex(got), test::toHex(expected));
    EXPECT_EQ(got.size(), kHeaderSize);
}

TEST(Header, TwelveCharacterTypeHasNoTerminatorAndCrcCoversBodyOnly) {
    const Bytes body = hex("00020009");
    const std::uint64_t crc = test::referenceCrc64(body);
    Bytes crcBytes;
    // The CRC goes out with its highest byte first: the shift starts at 56 bits and ends at 0.
    for (int i = 7; i >= 0; --i) crcBytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    const Bytes expected = concat({hex("0001"), hex("50524f544f434f4c5f455854"),  // PROTOCOL_EXT
                                   hex("4e4f4e45"), repeat(0, 16),                // NONE
                                   hex("0000000c 40000000"),                       // 12.25 s
                                   hex("0000000000000004"), crcBytes, body});
    const Bytes got = packMessage(HeaderFields{1, "PROTOCOL_EXT", "NONE", timestampFromSeconds(12.25)}, body);
    EXPECT_EQ(test::toHex(got), test::toHex(expected));

    // Same body, other device and time: same CRC.
    const Bytes other = packMessage(HeaderFields{3, "PROTOCOL_EXT", "TAVIK", timestampFromSeconds(99.5)}, body);
    // The CRC sits at bytes 50 to 57. It stays the same although version, device and time differ,
    // so a change in the header cannot be noticed through it.
    EXPECT_TRUE(std::equal(got.begin() + 50, got.begin() + 58, other.begin() + 50));
}

// A 16-character type keeps its first 12 characters and a 24-character device its first 20. A name
// that fills its field has no zero byte after it, so the parser must stop at the field width.
TEST(Header, LongNamesAreCutWithoutTerminator) {
    const Bytes got = packMessage(HeaderFields{1, "ABCDEFGHIJKLMNOP", "0123456789abcdefghijKLMN", {}}, {});
    EXPECT_EQ(std::string(got.begin() + 2, got.begin() + 14), "ABCDEFGHIJKL");
    EXPECT_EQ(std::string(got.begin() + 14, got.begin() + 34), "0123456789abcdefghij");
    const Header h = parseHeader(got);
    EXPECT_EQ(h.type, "ABCDEFGHIJKL");
    EXPECT_EQ(h.deviceName, "0123456789abcdefghij");
}

// The cut counts bytes, not characters. Packing accepts the halved character without complaint,
// and the error appears only when the header is parsed.
TEST(Header, CutInsideMultibyteCharacterKeepsExactBytes) {
    // "a" + ten two-byte characters: 21 bytes, cut after the lead byte of the last one.
    std::string device = "a";
    for (int i = 0; i < 10; ++i) device += "\u00e9";
    const Bytes got = packMessage(HeaderFields{1, "STOP", device, {}}, {});
    EXPECT_EQ(std::string(got.begin() + 14, got.begin() + 34), device.substr(0, 20));
    EXPECT_EQ(test::errorKindOf([&] { parseHeader(got); }), ErrorKind::TextDecode);
}

// The header is built by hand with a version of 0xFFFF, a body size of 65536 without a body, and
// an arbitrary CRC. parseHeader() reports these as they are; comparing them with a real body is
// the caller's task.
TEST(Header, ParsesFieldsAndIgnoresCrc) {
    Bytes bytes = concat({hex("ffff"), hex("41434b"), repeat(0, 9), hex("544156494b"), repeat(0, 15),
                          hex("00000001 80000000"), hex("0000000000010000"), hex("deadbeefdeadbeef")});
    const Header h = parseHeader(bytes);
    EXPECT_EQ(h.headerVersion, 0xFFFF);
    EXPECT_EQ(h.type, "ACK");
    EXPECT_EQ(h.deviceName, "TAVIK");
    EXPECT_EQ(h.seconds, 1u);
    EXPECT_EQ(h.fraction, 0x80000000u);
    // The fraction 0x80000000 is half of 2^32, so 1 second becomes 1.5.
    EXPECT_DOUBLE_EQ(h.timestamp(), 1.5);
    EXPECT_EQ(h.bodySize, 65536u);
    EXPECT_EQ(h.crc, 0xdeadbeefdeadbeefULL);
}

TEST(Header, RoundTripsThroughPackAndParse) {
    const Bytes body = hex("0102030405");
    const Bytes msg = packMessage(HeaderFields{2, "MOVEWELCOMEI", "ARM", timestampFromSeconds(3.75)}, body);
    // The span is cut to the header because parseHeader() wants exactly kHeaderSize bytes and
    // rejects a buffer that still has the body attached.
    const Header h = parseHeader(ByteSpan(msg).first(kHeaderSize));
    EXPECT_EQ(h, (Header{2, "MOVEWELCOMEI", "ARM", 3, 0xC0000000, 5, crc64(body)}));
    EXPECT_TRUE(crcMatches(h, body));
    // A changed last byte and a missing last byte must both be noticed.
    EXPECT_FALSE(crcMatches(h, hex("0102030406")));
    EXPECT_FALSE(crcMatches(h, hex("01020304")));
}

TEST(Header, ParseErrors) {
    const Bytes good = packMessage(HeaderFields{1, "ACK", "NONE", {}}, {});
    // One byte too few and one too many are both layout errors, as is an empty buffer.
    for (std::size_t n : {0u, 57u, 59u}) {
        Bytes b = good;
        b.resize(n);
        EXPECT_EQ(test::errorKindOf([&] { parseHeader(b); }), ErrorKind::Layout) << n;
    }
    Bytes badType = good;
    // Offsets 2 and 14 are the first bytes of type and device, so each text field is shown to be
    // validated by itself.
    badType[2] = 0xFF;
    EXPECT_EQ(test::errorKindOf([&] { parseHeader(badType); }), ErrorKind::TextDecode);
    Bytes badDevice = good;
    badDevice[14] = 0xC3;  // lead byte followed by NUL
    EXPECT_EQ(test::errorKindOf([&] { parseHeader(badDevice); }), ErrorKind::TextDecode);
}

// The argument is wider than the 16-bit field, so 65536 and -1 are refused rather than wrapped to
// 0 and 65535.
TEST(Header, VersionRange) {
    EXPECT_EQ(checkedHeaderVersion(0), 0);
    EXPECT_EQ(checkedHeaderVersion(65535), 65535);
    EXPECT_EQ(test::errorKindOf([] { checkedHeaderVersion(65536); }), ErrorKind::Layout);
    EXPECT_EQ(test::errorKindOf([] { checkedHeaderVersion(-1); }), ErrorKind::Layout);
}

// Each case gives the bytes and, for bad input, the half-open range the error must report. The
// range covers the lead byte and the continuation bytes that were still acceptable: "e2 82 28"
// gives 0 to 2, while "e0 80 80" ends at 1 because 80 may not follow e0.
TEST(Utf8, StrictValidationLikeCPython) {
    struct Case {
        const char* hexBytes;
        bool ok;
        // These are byte offsets and are not looked at when ok is true.
        std::size_t start, end;
    };
    const Case cases[] = {
        {"", true, 0, 0},
        {"41 c3a9 e282ac f09f9880", true, 0, 0},  // A é € 😀
        {"00", true, 0, 0},
        {"c328", false, 0, 1},
        {"41 ff", false, 1, 2},
        {"c0 80", false, 0, 1},         // overlong
        {"e0 80 80", false, 0, 1},      // overlong
        {"ed a0 80", false, 0, 1},      // surrogate
        {"f4 90 80 80", false, 0, 1},   // above U+10FFFF
        {"e2 82", false, 0, 2},         // truncated
        {"e2 82 28", false, 0, 2},
        {"4142434445464748 c3", false, 8, 9},  // after the ASCII fast path
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.hexBytes);
        try {
            // The decoded text keeps the input's bytes, so sizes must match even for multibyte
            // characters.
            EXPECT_EQ(decodeUtf8(b).size(), b.size());
            // Reached only if nothing was thrown, so bad input that gets through fails here; good
            // input that is rejected fails in the handler.
            EXPECT_TRUE(c.ok) << c.hexBytes;
        } catch (const TextDecodeError& e) {
            EXPECT_FALSE(c.ok) << c.hexBytes;
            EXPECT_EQ(e.start(), c.start) << c.hexBytes;
            EXPECT_EQ(e.end(), c.end) << c.hexBytes;
            // The error carries the whole input, not just the offending range, so start and end
            // can be applied to it directly.
            EXPECT_EQ(e.bytes(), std::string(b.begin(), b.end()));
        }
    }
}

}  // namespace
}  // namespace tavik::protocol
