/*
 * Checks the body codecs against hand-written bytes in both directions, then against themselves.
 * The table-driven tests look up a message's spec by id and run decodeBody or encodeBody on a list
 * of generic values; the error tables check the kind of failure instead. Later tests walk the
 * whole catalogue with sample values, pack complete messages and check that the typed structs in
 * namespace body follow the same layouts. The tests share no mutable state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.hpp"
#include "protocol/Bodies.hpp"
#include "protocol/Codec.hpp"

namespace tavik::protocol {
namespace {

using test::concat;
using test::hex;
using test::repeat;
using M = MessageId;
using Values = std::vector<Value>;

// Value is a variant, and its equality needs the same alternative as well as the same number: I(5)
// and U(5) are different values. These builders fix the alternative through their parameter type,
// so a table row says exactly what decoding must return. In the identification rows, for example,
// the revision comes back signed even at 4294967295, while the serial number is unsigned.
Value I(std::int64_t v) { return v; }
Value U(std::uint64_t v) { return v; }
Value D(double v) { return v; }
Value B(bool v) { return v; }
Value S(std::string v) { return v; }
Value FL(std::initializer_list<double> v) { return FloatList(v); }
Value TL(std::initializer_list<std::string> v) { return TextList(v); }
// Keeps the table's address, so the table must outlive the value. The table is part of the value:
// the same index in another table is a different thing, which the "controller id wrong table" row
// relies on.
Value E(const EnumTable& t, std::size_t i) { return EnumValue{&t, i}; }
// A status register is its own alternative, distinct from U, although both carry 64 bits.
Value R(std::uint64_t v) { return RobotRegs(v); }
// Stands for an absent text when encoding. An ACK built with it gets length 0, and decoding those
// bytes gives S(""), not None.
const Value None = std::monostate{};

// expected holds one value per decoded field, in wire order.
struct DecodeCase {
    const char* what;
    MessageId id;
    Bytes body;
    Values expected;
};

// Lengths count bytes, not characters: in the euro row 0006 covers two characters of three bytes.
// Welcome names carry a count and then a length before each name, so 0003 000141 0000 000142 reads
// as "A", "" and "B", and bytes after the last name are ignored. Capabilities have neither count
// nor lengths, only slots of 12 bytes. Zeros at the end of a slot are padding, while zeros before
// other text are kept, so 4142 00 4344 and seven zeros give five characters.
TEST(BodyDecode, GoldenBodies) {
    // 56 bytes: three doubles of 0 for the position, then the quaternion 1, 0, 0, 0, where
    // 3ff0000000000000 is 1.0.
    const Bytes pose = concat({repeat(0, 24), hex("3ff0000000000000"), repeat(0, 24)});
    // Fields of 2, 2, 2, 4, 4, 4 and 8 bytes, 26 in all. The fields of all ones must read as the
    // largest unsigned number and not as -1.
    const Bytes id = hex("ffff 0002 0003 ffffffff 00010003 00000002 ffffffffffffffff");
    // A pose decodes to two list values, not to one list of seven numbers.
    const Values poseValues{FL({0, 0, 0}), FL({1, 0, 0, 0})};
    // clang-format off
    const DecodeCase cases[] = {
        {"protocol ext", M::PROTOCOL_EXT, hex("ffff0000"), {I(65535), I(0)}},
        {"ack empty text is text", M::ACK, hex("00000001 0000"), {I(1), S("")}},
        {"ack negative code", M::ACK, hex("ffffffff 0002 6f6b"), {I(-1), S("ok")}},
        {"ack counts utf-8 bytes", M::ACK, hex("00000002 0006 e282ace282ac"), {I(2), S("\u20ac\u20ac")}},
        {"controller id", M::ControllerID, id,
            {I(65535), I(2), I(3), I(4294967295), E(kControllerSoftwareType, controller_software::EmulatedORTHOController),
             E(kControllerHardwareType, controller_hardware::EmbeddedPC), U(18446744073709551615ULL)}},
        {"robot id keeps software type", M::RobotID, hex("0001 0002 0003 00000004 00000007 00000000 0000000000000005"),
            {I(1), I(2), I(3), I(4), I(7), E(kRobotHardwareType, robot_hardware::TMSVarnel), U(5)}},
        {"coil", M::COIL, concat({hex("000b"), Bytes{'M','A','G','S','T','I','M',' ','A','F','C'}}),
            {E(kCoilIdentifier, coil_identifier::MAGSTIM_AFC)}},
        {"coil none", M::COIL, hex("0004 4e4f4e45"), {E(kCoilIdentifier, coil_identifier::NONE)}},
        {"base index -1", M::BASEI, hex("ffffffff"), {I(-1)}},
        {"base index min", M::BASEI, hex("80000000"), {I(-2147483648LL)}},
        {"base transform", M::BASETRANSF, pose, poseValues},
        {"position", M::POSITION, pose, poseValues},
        {"tool", M::TOOL, pose, poseValues},
        {"watchdog period", M::WATCHDOGPER, hex("3fe0000000000000"), {D(0.5)}},
        {"welcome count", M::WELCOMECOUNT, hex("00000005"), {I(5)}},
        {"welcome count -1", M::WELCOMECOUNT, hex("ffffffff"), {I(-1)}},
        {"no welcome names", M::WELCOMENAMES, hex("0000"), {TL({})}},
        {"no names, trailing bytes", M::WELCOMENAMES, hex("0000 010203"), {TL({})}},
        {"empty name inside", M::WELCOMENAMES, hex("0003 000141 0000 000142"), {TL({"A", "", "B"})}},
        {"empty name last", M::WELCOMENAMES, hex("0002 000141 0000"), {TL({"A", ""})}},
        {"multibyte name", M::WELCOMENAMES, hex("0001 000361c3a9"), {TL({"a\u00e9"})}},
        {"NUL inside name", M::WELCOMENAMES, hex("0001 00034100 42"), {TL({std::string("A\0B", 3)})}},
        {"names trailing ignored", M::WELCOMENAMES, hex("0001 000141 58595a"), {TL({"A"})}},
        {"force 0.1", M::FORCE, hex("3dcccccd"), {D(0.10000000149011612)}},
        {"force +inf", M::FORCE, hex("7f800000"), {D(std::numeric_limits<double>::infinity())}},
        {"coil raw", M::COILRAWVAL, concat({hex("02"), hex("3ff0000000000000"), hex("c000000000000000")}), {B(true), D(1.0), D(-2.0)}},
        {"coil raw disconnected", M::COILRAWVAL, concat({hex("00"), repeat(0, 16)}), {B(false), D(0), D(0)}},
        {"sensitivity", M::SENSITIVITY, hex("4059000000000000"), {D(100.0)}},
        {"status regs zero", M::ROBOTREGS, repeat(0, 32), {R(0), U(0), U(0), U(0)}},
        {"status regs top bit", M::ROBOTREGS, concat({hex("8000000000000000"), hex("0000000000000001"), hex("0000000000000002"), hex("ffffffffffffffff")}),
            {R(0x8000000000000000ULL), U(1), U(2), U(0xffffffffffffffffULL)}},
        {"async empty text", M::ASYNC, concat({hex("ffffffff"), hex("0000000000000003"), hex("0000000000000004"), hex("0000")}),
            {I(-1), R(3), U(4), S("")}},
        {"async keeps NUL", M::ASYNC, concat({hex("00000001"), repeat(0, 16), hex("0003 6869 00")}), {I(1), R(0), U(0), S(std::string("hi\0", 3))}},
        {"no capabilities", M::CAPABILITY, {}, {TL({})}},
        {"capabilities", M::CAPABILITY,
            concat({Bytes{'A','B','C','D','E','F','G','H','I','J','K','L'}, hex("4142 00 4344 00000000000000"),
                    hex("0000 41 20 0000000000000000"), repeat(0, 12), Bytes{'A','B','C','D','E','F','G','H','I','J','K','L'}}),
            {TL({"ABCDEFGHIJKL", std::string("AB\0CD", 5), std::string("\0\0A ", 4), "", "ABCDEFGHIJKL"})}},
        {"no joints", M::JPOS, hex("0000"), {FL({})}},
        {"joints", M::JPOSLIM, concat({hex("0002"), hex("3ff0000000000000"), hex("8000000000000000")}), {FL({1.0, -0.0})}},
        {"protocol ext as sent", M::PROTOCOL_EXT, hex("00020009"), {I(2), I(9)}},
        {"get (simulator side)", M::GET, hex("0002 4944"), {S("ID")}},
        {"session name", M::STARTSESSION, hex("0002 c3a9"), {S("\u00e9")}},
        {"power", M::POWER, hex("01"), {B(true)}},
        {"contact flag any value", M::CONTACT, hex("ff"), {B(true)}},
        {"stop", M::STOP, {}, {}},
        {"welcome index", M::MOVEWELCOMEI, hex("00000002"), {I(2)}},
        {"align", M::ALIGN, pose, poseValues},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the row in any failure below, including the fatal ones that leave the loop early.
        SCOPED_TRACE(c.what);
        const Values got = decodeBody(spec(c.id), c.body);
        // Has to be fatal, because the loop below indexes expected with positions taken from got.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (const auto* d = std::get_if<double>(&c.expected[i])) {
                ASSERT_TRUE(std::holds_alternative<double>(got[i]));
                // Compared as bits because == would take 0.0 for -0.0 and would never match a NaN.
                // The "joints" row needs this for its 8000000000000000, which is -0.0.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(got[i])), std::bit_cast<std::uint64_t>(*d)) << i;
            } else if (const auto* l = std::get_if<FloatList>(&c.expected[i])) {
                ASSERT_TRUE(std::holds_alternative<FloatList>(got[i]));
                const auto& g = std::get<FloatList>(got[i]);
                // Also fatal: the loop that follows reads the expected list at the same indexes.
                ASSERT_EQ(g.size(), l->size());
                for (std::size_t k = 0; k < g.size(); ++k)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(g[k]), std::bit_cast<std::uint64_t>((*l)[k])) << i << "/" << k;
            } else {
                // The variant's own equality covers the remaining alternatives, and fails if the
                // decoder picked another alternative with an equal number.
                EXPECT_TRUE(got[i] == c.expected[i]) << "field " << i;
            }
        }
    }
}

// Kept out of the golden table because only the NaN property is checked here, not which bits
// survive. The force goes through a conversion from four-byte to eight-byte float, the joint value
// does not.
TEST(BodyDecode, NaNPassesThrough) {
    const Values f = decodeBody(spec(M::FORCE), hex("7fc00000"));
    EXPECT_TRUE(std::isnan(std::get<double>(f[0])));
    const Values j = decodeBody(spec(M::JPOS), hex("0001 7ff8000000000000"));
    EXPECT_TRUE(std::isnan(std::get<FloatList>(j[0])[0]));
}

// The kind is part of the contract, so a body that is rejected for another reason than the stated
// one fails its row.
struct ErrorCase {
    const char* what;
    MessageId id;
    Bytes body;
    ErrorKind kind;
};

// The kinds separate the stages of decoding. Layout is a byte count that the fixed part cannot
// have, Assertion a text length that disagrees with the bytes present, TextDecode bytes that are
// not UTF-8, and EnumValue a readable value that its table does not hold. Welcome names split
// differently: a missing or half length is an Assertion, but a name running past the end is
// Layout, as with 00054243, which announces five bytes and has two.
TEST(BodyDecode, Errors) {
    // Eleven bytes, so prefix 000b fits. With 000c and no further byte the length check fails;
    // with 000c and a NUL added the length is right and the lookup fails instead, since the NUL is
    // not stripped.
    const Bytes afc{'M', 'A', 'G', 'S', 'T', 'I', 'M', ' ', 'A', 'F', 'C'};
    // The fixed part of an ASYNC body: 20 zero bytes for the code and two registers, then a text
    // length of 2. The rows append one byte, three bytes, or two that are not UTF-8, because c3
    // needs a continuation byte and 28 is not one.
    const Bytes regs22 = concat({repeat(0, 20), hex("0002")});
    using K = ErrorKind;
    // clang-format off
    const ErrorCase cases[] = {
        {"protocol ext 3", M::PROTOCOL_EXT, hex("000200"), K::Layout},
        {"protocol ext 5", M::PROTOCOL_EXT, hex("0002000900"), K::Layout},
        {"ack 5 bytes", M::ACK, hex("0000000100"), K::Layout},
        {"ack negative length", M::ACK, hex("00000001 ffff"), K::Assertion},
        {"ack 0x8000 length", M::ACK, concat({hex("00000001 8000"), repeat('a', 10)}), K::Assertion},
        {"ack extra byte", M::ACK, hex("00000001 0001 4142"), K::Assertion},
        {"ack short text", M::ACK, hex("00000001 0003 4142"), K::Assertion},
        {"ack char count as length", M::ACK, hex("00000002 0002 e282ace282ac"), K::Assertion},
        {"ack bad utf-8", M::ACK, hex("00000001 0002 fffe"), K::TextDecode},
        {"id 25", M::ControllerID, repeat(0, 25), K::Layout},
        {"id 27", M::RobotID, repeat(0, 27), K::Layout},
        {"controller software 7", M::ControllerID, hex("0001 0002 0003 00000004 00000007 00000000 0000000000000005"), K::EnumValue},
        {"controller hardware 3", M::ControllerID, hex("0001 0002 0003 00000004 00000001 00000003 0000000000000005"), K::EnumValue},
        {"robot hardware 4", M::RobotID, hex("0001 0002 0003 00000004 00000007 00000004 0000000000000005"), K::EnumValue},
        {"coil extra byte", M::COIL, concat({hex("000b"), afc, hex("20")}), K::Assertion},
        {"coil long prefix", M::COIL, concat({hex("000c"), afc}), K::Assertion},
        {"coil with NUL", M::COIL, concat({hex("000c"), afc, hex("00")}), K::EnumValue},
        {"coil empty", M::COIL, hex("0000"), K::EnumValue},
        {"coil 0 bytes", M::COIL, {}, K::Layout},
        {"coil 1 byte", M::COIL, hex("00"), K::Layout},
        {"coil bad utf-8", M::COIL, hex("0002 41ff"), K::TextDecode},
        {"base index 3", M::BASEI, hex("000000"), K::Layout},
        {"pose 0", M::POSITION, {}, K::Layout},
        {"pose 23", M::BASETRANSF, repeat(0, 23), K::Layout},
        {"pose 24", M::TOOL, repeat(0, 24), K::Layout},
        {"pose 55", M::TOOL, repeat(0, 55), K::Layout},
        {"pose 57", M::POSITION, repeat(0, 57), K::Layout},
        {"watchdog 4", M::WATCHDOGPER, repeat(0, 4), K::Layout},
        {"sensitivity 9", M::SENSITIVITY, repeat(0, 9), K::Layout},
        {"force 8", M::FORCE, repeat(0, 8), K::Layout},
        {"coil raw 24", M::COILRAWVAL, repeat(0, 24), K::Layout},
        {"coil raw 16", M::COILRAWVAL, repeat(0, 16), K::Layout},
        {"welcome count 3", M::WELCOMECOUNT, hex("000005"), K::Layout},
        {"welcome count 5", M::WELCOMECOUNT, hex("0000000500"), K::Layout},
        {"names 1 byte", M::WELCOMENAMES, hex("00"), K::Layout},
        {"names missing length", M::WELCOMENAMES, hex("0002 000141"), K::Assertion},
        {"names half length", M::WELCOMENAMES, hex("0002 000141 00"), K::Assertion},
        {"name past end", M::WELCOMENAMES, hex("0002 000141 00054243"), K::Layout},
        {"name cut utf-8", M::WELCOMENAMES, hex("0001 000261c3"), K::TextDecode},
        {"status regs 31", M::ROBOTREGS, repeat(0, 31), K::Layout},
        {"status regs 33", M::ROBOTREGS, repeat(0, 33), K::Layout},
        {"async 21", M::ASYNC, repeat(0, 21), K::Layout},
        {"async one short", M::ASYNC, concat({regs22, hex("41")}), K::Assertion},
        {"async one over", M::ASYNC, concat({regs22, hex("414243")}), K::Assertion},
        {"async bad utf-8", M::ASYNC, concat({regs22, hex("c328")}), K::TextDecode},
        {"capability 13", M::CAPABILITY, repeat('A', 13), K::Layout},
        {"capability 11", M::CAPABILITY, repeat('A', 11), K::Layout},
        {"capability cut utf-8", M::CAPABILITY, concat({repeat('A', 11), hex("c3")}), K::TextDecode},
        {"joints 0 bytes", M::JPOS, {}, K::Layout},
        {"joints 1 byte", M::JNEGLIM, hex("00"), K::Layout},
        {"joints count 0 plus byte", M::JPOS, hex("0000 00"), K::Layout},
        {"joints 6 short", M::JDYNPOSLIM, concat({hex("0006"), repeat(0, 47)}), K::Layout},
        {"joints 6 over", M::JDYNNEGLIM, concat({hex("0006"), repeat(0, 49)}), K::Layout},
        {"empty body with a byte", M::STOP, hex("00"), K::Layout},
        {"flag 0 bytes", M::POWER, {}, K::Layout},
        {"get length mismatch", M::GET, hex("0003 4944"), K::Assertion},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Not fatal, so the remaining rows still run after a mismatch.
        EXPECT_EQ(test::errorKindOf([&] { decodeBody(spec(c.id), c.body); }), c.kind) << c.what;
    }
    // The joint list of count 6 decodes at exactly 50 bytes.
    EXPECT_EQ(std::get<FloatList>(decodeBody(spec(M::JPOS), concat({hex("0006"), repeat(0, 48)}))[0]).size(), 6u);
}

// The two texts have different limits although both lengths take two bytes. ASYNC uses the full
// unsigned range up to 65535, while an ACK length is signed and stops at 32767; ffff there means
// -1 and is refused in the error table.
TEST(BodyDecode, AsyncAndAckAtTheirLengthLimits) {
    const Bytes text = repeat('x', 65535);
    // The 20 zero bytes are the code (4) and two registers (8 each), which makes the text the
    // fourth value.
    const Values a = decodeBody(spec(M::ASYNC), concat({repeat(0, 20), hex("ffff"), text}));
    EXPECT_EQ(std::get<std::string>(a[3]).size(), 65535u);
    const Values k = decodeBody(spec(M::ACK), concat({hex("00000001 7fff"), repeat('y', 32767)}));
    EXPECT_EQ(std::get<std::string>(k[1]).size(), 32767u);
}

// The values need not be the alternatives that decoding would return; several rows check the
// conversions that encoding accepts.
struct EncodeCase {
    const char* what;
    MessageId id;
    Values values;
    Bytes expected;
};

// Encoding is more lenient than the decoded types suggest. A flag takes an integer, and 5 is
// written as 01; an integer field takes a bool, and a force takes an integer, so I(2) becomes
// 40000000, which is 2.0. A pose only needs seven numbers in total, so a split of 4 and 3 gives
// the same bytes as 3 and 4. The force 1.0000000596046448 lies halfway between two four-byte
// floats and rounds to the even one, 1.0. A short capability name is padded with zeros to 12
// bytes.
TEST(BodyEncode, GoldenBodies) {
    const Bytes pose = concat({repeat(0, 24), hex("3ff0000000000000"), repeat(0, 24)});
    // clang-format off
    const EncodeCase cases[] = {
        {"protocol ext default", M::PROTOCOL_EXT, {I(2), I(9)}, hex("00020009")},
        {"get empty", M::GET, {S("")}, hex("0000")},
        {"get ID", M::GET, {S("ID")}, hex("00024944")},
        {"get multibyte", M::GET, {S("\u00e9\u00e9\u00e9")}, hex("0006 c3a9c3a9c3a9")},
        {"session default", M::STARTSESSION, {S("")}, hex("0000")},
        {"session abc", M::STARTSESSION, {S("abc")}, hex("0003616263")},
        {"session e-acute", M::STARTSESSION, {S("\u00e9")}, hex("0002c3a9")},
        {"session NUL inside", M::STARTSESSION, {S(std::string("a\0b", 3))}, hex("0003 610062")},
        {"power on", M::POWER, {B(true)}, hex("01")},
        {"power off", M::POWER, {B(false)}, hex("00")},
        {"cal", M::CAL, {B(true)}, hex("01")},
        {"contact from integer", M::CONTACT, {I(5)}, hex("01")},
        {"end session", M::ENDSESSION, {}, {}},
        {"resume", M::RESUME, {}, {}},
        {"get capabilities", M::GET_CAPABIL, {}, {}},
        {"move park", M::MOVEPARK, {}, {}},
        {"welcome index 2", M::MOVEWELCOMEI, {I(2)}, hex("00000002")},
        {"welcome index -1", M::MOVEWELCOMEI, {I(-1)}, hex("ffffffff")},
        {"welcome index from bool", M::MOVEWELCOMEI, {B(true)}, hex("00000001")},
        {"checkpoint", M::CHECKPOINT, {FL({0, 0, 0}), FL({1, 0, 0, 0})}, pose},
        {"move_c uneven split", M::MOVEC, {FL({0, 0, 0, 1}), FL({0, 0, 0})}, pose},
        {"align", M::ALIGN, {FL({1.5, -2, 0}), FL({1, 0, 0, 0})},
            concat({hex("3ff8000000000000 c000000000000000 0000000000000000 3ff0000000000000"), repeat(0, 24)})},
        {"tool", M::TOOL, {FL({0, 0, 0}), FL({1, 0, 0, 0})}, pose},
        {"base index -1", M::BASEI, {I(-1)}, hex("ffffffff")},
        {"force 0.1", M::FORCE, {D(0.1)}, hex("3dcccccd")},
        {"force integer", M::FORCE, {I(2)}, hex("40000000")},
        {"force +inf", M::FORCE, {D(std::numeric_limits<double>::infinity())}, hex("7f800000")},
        {"force -0", M::FORCE, {D(-0.0)}, hex("80000000")},
        {"force NaN", M::FORCE, {D(std::nan(""))}, hex("7fc00000")},
        {"force rounds to nearest", M::FORCE, {D(1.0000000596046448)}, hex("3f800000")},
        {"force largest finite", M::FORCE, {D(3.4028234663852886e38)}, hex("7f7fffff")},
        {"sensitivity", M::SENSITIVITY, {D(100.0)}, hex("4059000000000000")},
        // Directions only the simulator uses:
        {"ack", M::ACK, {I(-1), S("ok")}, hex("ffffffff 0002 6f6b")},
        {"ack none", M::ACK, {I(1), None}, hex("00000001 0000")},
        {"robot id", M::RobotID, {I(1), I(2), I(3), I(4), I(7), E(kRobotHardwareType, robot_hardware::TMSTavik2Gen1), U(5)},
            hex("0001 0002 0003 00000004 00000007 00000001 0000000000000005")},
        {"coil", M::COIL, {E(kCoilIdentifier, coil_identifier::NONE)}, hex("0004 4e4f4e45")},
        {"status regs", M::ROBOTREGS, {R(1), U(2), I(3), U(0xffffffffffffffffULL)},
            hex("0000000000000001 0000000000000002 0000000000000003 ffffffffffffffff")},
        {"async", M::ASYNC, {I(-2), R(0x100000000ULL), U(0), S("Hi")},
            hex("fffffffe 0000000100000000 0000000000000000 0002 4869")},
        {"capabilities", M::CAPABILITY, {TL({"ABCDEFGHIJKL", "AB"})},
            concat({Bytes{'A','B','C','D','E','F','G','H','I','J','K','L'}, hex("4142"), repeat(0, 10)})},
        {"welcome names", M::WELCOMENAMES, {TL({"A", ""})}, hex("0002 000141 0000")},
        {"coil raw", M::COILRAWVAL, {B(true), D(1.0), D(-2.0)}, hex("01 3ff0000000000000 c000000000000000")},
        {"joints", M::JPOS, {FL({1.0})}, hex("0001 3ff0000000000000")},
        {"no joints", M::JPOS, {FL({})}, hex("0000")},
        {"no capabilities", M::CAPABILITY, {TL({})}, {}},
        {"no welcome names", M::WELCOMENAMES, {TL({})}, hex("0000")},
        {"watchdog", M::WATCHDOGPER, {D(0.5)}, hex("3fe0000000000000")},
        {"welcome count", M::WELCOMECOUNT, {I(5)}, hex("00000005")},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Compared as hex text so that a failure prints both byte strings in readable form.
        EXPECT_EQ(test::toHex(encodeBody(spec(c.id), c.values)), test::toHex(c.expected)) << c.what;
    }
}

// Has no kind column, because the test expects ErrorKind::Layout for all rows.
struct EncodeErrorCase {
    const char* what;
    MessageId id;
    Values values;
};

// A value that does not fit must be refused, not cut down: 65536 kept to 16 bits would go out as
// 0. Integer fields also refuse floats, even whole ones such as 2.0. For a force, infinity itself
// is allowed, but a finite value that would round to infinity is not. The limit case
// 0x1.ffffffp+127 is the midpoint above the largest four-byte float, where rounding to even would
// overflow. A wrong enum table is a Layout error here, not EnumValue.
TEST(BodyEncode, ValuesThatDoNotFitAreLayoutErrors) {
    // clang-format off
    const EncodeErrorCase cases[] = {
        {"major above 16 bits", M::PROTOCOL_EXT, {I(65536), I(9)}},
        {"minor negative", M::PROTOCOL_EXT, {I(2), I(-1)}},
        {"major as float", M::PROTOCOL_EXT, {D(2.0), I(9)}},
        {"major as text", M::PROTOCOL_EXT, {S("2"), I(9)}},
        {"welcome index above i32", M::MOVEWELCOMEI, {I(2147483648LL)}},
        {"welcome index below i32", M::MOVEWELCOMEI, {I(-2147483649LL)}},
        {"welcome index float", M::MOVEWELCOMEI, {D(1.0)}},
        {"welcome index huge unsigned", M::MOVEWELCOMEI, {U(0xffffffffffffffffULL)}},
        {"base index above i32", M::BASEI, {I(2147483648LL)}},
        {"pose 2+4", M::CHECKPOINT, {FL({0, 0}), FL({1, 0, 0, 0})}},
        {"pose 3+5", M::ALIGN, {FL({0, 0, 0}), FL({1, 0, 0, 0, 0})}},
        {"pose not numbers", M::MOVEC, {TL({"a", "b", "c"}), FL({1, 0, 0, 0})}},
        {"tool 3+3", M::TOOL, {FL({0, 0, 0}), FL({1, 0, 0})}},
        {"force overflow", M::FORCE, {D(1e39)}},
        {"force negative overflow", M::FORCE, {D(-1e39)}},
        {"force halfway to overflow", M::FORCE, {D(0x1.ffffffp+127)}},
        {"force text", M::FORCE, {S("1")}},
        {"sensitivity text", M::SENSITIVITY, {S("1")}},
        {"get not text", M::GET, {I(1)}},
        {"flag text", M::POWER, {S("yes")}},
        {"wrong value count", M::POWER, {}},
        {"ack text too long", M::ACK, {I(1), S(std::string(32768, 'a'))}},
        {"ack code above i32", M::ACK, {I(2147483648LL), None}},
        {"capability name of 13 bytes", M::CAPABILITY, {TL({"ABCDEFGHIJKLM"})}},
        {"controller id wrong table", M::ControllerID,
            {I(1), I(2), I(3), I(4), E(kControllerHardwareType, 0), E(kControllerHardwareType, 0), U(5)}},
        {"revision above u32", M::RobotID,
            {I(1), I(2), I(3), I(4294967296LL), I(0), E(kRobotHardwareType, 0), U(5)}},
        {"serial negative", M::RobotID, {I(1), I(2), I(3), I(4), I(0), E(kRobotHardwareType, 0), I(-1)}},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorKindOf([&] { encodeBody(spec(c.id), c.values); }), ErrorKind::Layout) << c.what;
    }
}

// Each limit is tested on both sides, the longest text that fits and one byte more.
TEST(BodyEncode, TextLengthLimits) {
    struct Limit {
        MessageId id;
        std::size_t max;
    };
    for (const Limit l : {Limit{M::GET, 65535}, Limit{M::STARTSESSION, 65535}}) {
        const Bytes body = encodeBody(spec(l.id), Values{S(std::string(l.max, 'x'))});
        // The two extra bytes are the length prefix, which is ff ff for 65535.
        EXPECT_EQ(body.size(), l.max + 2);
        EXPECT_EQ(body[0], 0xFF);
        EXPECT_EQ(body[1], 0xFF);
        EXPECT_EQ(test::errorKindOf([&] { encodeBody(spec(l.id), Values{S(std::string(l.max + 1, 'x'))}); }),
                  ErrorKind::Layout);
    }
    // Multi-byte characters count in bytes: 21845 three-byte characters are 65535 bytes.
    std::string euros;
    for (int i = 0; i < 21845; ++i) euros += "\u20ac";
    EXPECT_EQ(encodeBody(spec(M::GET), Values{S(euros)}).size(), 65537u);
    // One ASCII letter more makes 65536 bytes, over the limit with only 21846 characters. A check
    // that counted characters would let it pass.
    EXPECT_EQ(test::errorKindOf([&] { encodeBody(spec(M::GET), Values{S(euros + "a")}); }), ErrorKind::Layout);
    // An ACK has 6 bytes in front of its text: four for the code and two for the length.
    EXPECT_EQ(encodeBody(spec(M::ACK), Values{I(1), S(std::string(32767, 'a'))}).size(), 6u + 32767u);
}

// Sample values for every row; encoding then decoding gives them back.
Values sampleValues(const MessageSpec& s) {
    // One value is added per field, in field order, so v and s.fields can share an index. The
    // numbers must survive the wire unchanged because the round trip is compared for equality: 0.5
    // is exact in a four-byte float, whereas 0.1 would come back as 0.10000000149011612.
    Values v;
    for (const auto& f : s.fields) {
        // There is no default case. A new FieldKind without a case here would add nothing and
        // leave v shorter than the field list.
        switch (f.kind) {
            case FieldKind::Integer: v.push_back(I(7)); break;
            case FieldKind::Float: v.push_back(D(0.5)); break;
            case FieldKind::Bool: v.push_back(B(true)); break;
            case FieldKind::Text:
            // Three characters in five bytes, so a length counted in characters would break the
            // round trip. None would not do for the optional text, as it comes back as an empty
            // text.
            case FieldKind::OptionalText: v.push_back(S("\u00e9t\u00e9")); break;
            case FieldKind::FloatTriple: v.push_back(FL({1, 2, 3})); break;
            case FieldKind::FloatQuad: v.push_back(FL({0.5, -0.5, 0.25, -0.25})); break;
            // The same names go through both list layouts, so they must stay within the 12 bytes
            // of a capability slot. The empty one sits in the middle to show that it does not end
            // the list.
            case FieldKind::TextList: v.push_back(TL({"one", "", "three"})); break;
            case FieldKind::FloatList: v.push_back(FL({1, -2, 3.5})); break;
            // The last entry of the table, so the table must not be empty or the index would wrap
            // around.
            case FieldKind::Enum: v.push_back(E(*f.enumTable, f.enumTable->size() - 1)); break;
            // Sets the top bit as well as low ones, so that a register cut to 32 bits or read as
            // signed would show.
            case FieldKind::StatusRegister: v.push_back(R(0x8000000000001001ULL)); break;
        }
    }
    // Registers of unsigned 64-bit wire fields come back as unsigned values.
    if (s.layout == Layout::RobotRegs || s.layout == Layout::Async || s.layout == Layout::Identification) {
        // Swaps the signed sample for one with the top bit set, which int64 cannot hold as a
        // positive number. The test on the kind keeps a StatusRegister value from being replaced
        // by a plain unsigned one. Fields are recognised by name, so a renamed or new unsigned
        // 64-bit field has to match here or the round trip fails on the alternative.
        for (std::size_t i = 0; i < v.size(); ++i)
            if (s.fields[i].kind == FieldKind::Integer && (s.fields[i].name.ends_with("Reg") || s.fields[i].name == "serialNumber"))
                v[i] = U(0xfedcba9876543210ULL);
    }
    return v;
}

// Runs over the catalogue itself, so a new row is covered without touching this test, as long as
// sampleValues suits its fields.
TEST(BodyCodec, EveryRowRoundTripsAndPacksWithItsHeader) {
    for (const auto& s : catalogue()) {
        SCOPED_TRACE(s.className);
        const Values v = sampleValues(s);
        const Bytes body = encodeBody(s, v);
        // Equality includes the alternative, so sampleValues has to return what decoding yields
        // and not merely something that can be encoded.
        EXPECT_TRUE(decodeBody(s, body) == v);

        // The type given in the header fields is a decoy: packing by spec must write the spec's
        // own type, which the check on h.type confirms.
        const Bytes msg = packMessage(s, HeaderFields{1, "ignored", "DEV", timestampFromSeconds(1.5)}, v);
        ASSERT_EQ(msg.size(), kHeaderSize + body.size());
        // parseHeader is given exactly the header's bytes, without the body behind them.
        const Header h = parseHeader(ByteSpan(msg).first(kHeaderSize));
        EXPECT_EQ(h.type, s.type);
        EXPECT_EQ(h.deviceName, "DEV");
        EXPECT_EQ(h.bodySize, body.size());
        // The checksum covers the body alone, not the header.
        EXPECT_EQ(h.crc, test::referenceCrc64(body));
        EXPECT_TRUE(std::equal(body.begin(), body.end(), msg.begin() + kHeaderSize));
        EXPECT_NO_THROW(checkType(s, h));
    }
}

// Both identification messages have the type "ID", so this check accepts either for the other and
// cannot tell them apart. The caller has to know which one it asked for.
TEST(BodyCodec, TypeCheckComparesExactTypeString) {
    Header h;
    h.type = "ID";
    EXPECT_NO_THROW(checkType(spec(M::ControllerID), h));
    EXPECT_NO_THROW(checkType(spec(M::RobotID), h));
    // Starts non-empty, so that the message written by errorKindOf can be told from the initial
    // value.
    std::string msg = "x";
    EXPECT_EQ(test::errorKindOf([&] { checkType(spec(M::ACK), h); }, &msg), ErrorKind::Assertion);
    EXPECT_EQ(msg, "");
    // JPOS is a prefix of JPOSLIM, so a comparison of only the first characters would wrongly
    // accept this header for JPOS.
    h.type = "JPOSLIM";
    EXPECT_NO_THROW(checkType(spec(M::JPOSLIM), h));
    EXPECT_EQ(test::errorKindOf([&] { checkType(spec(M::JPOS), h); }), ErrorKind::Assertion);
}

// Goes through the structs that the simulator's wire layer builds on. Mostly a struct is encoded
// and decoded again, with a few fixed byte strings to tie the result to the layouts tested above.
TEST(TypedBodies, StructsShareTheLayoutCodecs) {
    using namespace body;
    EXPECT_EQ(test::toHex(encodeToBytes(ProtocolExt{})), "00 02 00 09");
    EXPECT_EQ(ProtocolExt::decode(hex("00030001")), (ProtocolExt{3, 1}));
    EXPECT_EQ(Ack::decode(hex("00000001 0002 6f6b")), (Ack{1, "ok"}));
    // The first register is 3, its two lowest bits, and both accessors must report true. The 24
    // zero bytes are the other three registers.
    const RobotRegsBody regs = RobotRegsBody::decode(concat({hex("0000000000000003"), repeat(0, 24)}));
    EXPECT_TRUE(regs.statusReg.robotEnabled());
    EXPECT_TRUE(regs.statusReg.powerStatus());
    const Async ev{-1, RobotRegs(2), 9, "POWERED_ON"};
    EXPECT_EQ(Async::decode(encodeToBytes(ev)), ev);
    // The struct carries software and hardware types as plain numbers, where the generic decoder
    // returns table entries for a controller.
    const Identification id{1, 2, 3, 4, 0x10001, 2, 0xffffffffffffffffULL};
    EXPECT_EQ(Identification::decode(encodeToBytes(id)), id);
    EXPECT_EQ(encodeToBytes(id).size(), 26u);
    // Here the identifier stays a string, while the generic decoder turns it into a table index.
    EXPECT_EQ(Coil::decode(encodeToBytes(Coil{"MAGSTIM AFC"})).identifier, "MAGSTIM AFC");
    const Pose p{{1, 2, 3}, {0, 1, 0, 0}};
    EXPECT_EQ(Pose::decode(encodeToBytes(p)), p);
    EXPECT_EQ(JointList::decode(encodeToBytes(JointList{{1, 2, 3, 4, 5, 6}})).values.size(), 6u);
    EXPECT_EQ(test::toHex(encodeToBytes(Float32{0.1})), "3d cc cc cd");
    EXPECT_EQ(Float32::decode(hex("3dcccccd")).value, 0.10000000149011612);
    // The second name fills its 12-byte slot completely, so it has no padding to mark its end.
    EXPECT_EQ(NameList::decode(encodeToBytes(NameList{{"A", "BCDEFGHIJKLM"}})), (NameList{{"A", "BCDEFGHIJKLM"}}));
    EXPECT_EQ(WelcomeNames::decode(encodeToBytes(WelcomeNames{{"x", ""}})), (WelcomeNames{{"x", ""}}));
    // The count takes two bytes, so 65536 values are one too many. The text of the ASYNC body
    // below has the same limit in bytes.
    EXPECT_THROW(encodeToBytes(JointList{std::vector<double>(65536)}), LayoutError);
    EXPECT_THROW(encodeToBytes(Async{0, {}, 0, std::string(65536, 'a')}), LayoutError);

    // A typed request packs like the generic one.
    const Bytes typed = packMessage(HeaderFields{1, "MOVEWELCOMEI", "ARM", {}}, Int32{3});
    const Bytes generic = packMessage(spec(M::MOVEWELCOMEI), HeaderFields{1, {}, "ARM", {}}, Values{I(3)});
    EXPECT_EQ(typed, generic);
}

}  // namespace
}  // namespace tavik::protocol
