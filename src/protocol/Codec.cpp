/*
 * Converts between a message's field values and its body bytes, steered by the spec's layout.
 * Encoding checks the value count, passes the values through converters that settle kind and
 * range, and hands the results to a body struct or straight to the Writer. Decoding lets the body
 * struct parse the bytes and then lists its members in field order. A value of the wrong kind or
 * range raises LayoutError, whereas a decoded number or text without an enumeration member raises
 * EnumValueError. Encoding is the looser direction, since it also takes raw enumeration values.
 * Whole messages get their header last, because it holds the body's size and CRC.
 */
#include "protocol/Codec.hpp"

#include <limits>

#include "protocol/Bodies.hpp"

namespace tavik::protocol {

namespace {

// Being noreturn, this can end a value-returning converter without a dummy return after it.
[[noreturn]] void wrongKind(const FieldSpec& f, const char* expected) {
    throw LayoutError("field " + std::string(f.name) + ": expected " + expected);
}

// Takes the value already formatted, so signed and unsigned callers share one function.
[[noreturn]] void outOfRange(const FieldSpec& f, const std::string& shown) {
    throw LayoutError("field " + std::string(f.name) + ": value " + shown + " does not fit its wire field");
}

// Integer of the wire type T; bool counts as 0/1, as in Python.
template <class T>
T toInt(const Value& v, const FieldSpec& f) {
    using Lim = std::numeric_limits<T>;
    if (const auto* b = std::get_if<bool>(&v)) return static_cast<T>(*b ? 1 : 0);
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        // Both limits of a signed T fit in int64, so the comparison is done there without changing
        // the value.
        if constexpr (Lim::is_signed) {
            if (*i < static_cast<std::int64_t>(Lim::min()) || *i > static_cast<std::int64_t>(Lim::max()))
                outOfRange(f, std::to_string(*i));
        } else {
            // The sign is tested before the cast: -1 turned into uint64 is 18446744073709551615,
            // which would pass as in range for a 64-bit T. For uint16, 65535 passes and 65536 is
            // refused.
            if (*i < 0 || static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(Lim::max()))
                outOfRange(f, std::to_string(*i));
        }
        return static_cast<T>(*i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        // An unsigned value needs no lower check; for int32 the highest accepted value is
        // 2147483647.
        if (*u > static_cast<std::uint64_t>(Lim::max())) outOfRange(f, std::to_string(*u));
        return static_cast<T>(*u);
    }
    // Doubles end up here too, even whole ones such as 3.0, so no fraction is ever dropped
    // silently.
    wrongKind(f, "an integer");
}

double toDouble(const Value& v, const FieldSpec& f) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    // Integers beyond 2^53 may be rounded to the nearest double; no error is raised for that.
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    wrongKind(f, "a number");
}

bool toBool(const Value& v, const FieldSpec& f) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u != 0;
    // NaN differs from 0.0 and therefore counts as true.
    if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
    wrongKind(f, "a boolean");
}

// Returns a reference into v without copying, so the result must not outlive the value; toFloats
// and toTexts work the same way.
const std::string& toText(const Value& v, const FieldSpec& f) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    wrongKind(f, "a text");
}

const FloatList& toFloats(const Value& v, const FieldSpec& f) {
    if (const auto* l = std::get_if<FloatList>(&v)) return *l;
    wrongKind(f, "a sequence of numbers");
}

const TextList& toTexts(const Value& v, const FieldSpec& f) {
    if (const auto* l = std::get_if<TextList>(&v)) return *l;
    wrongKind(f, "a sequence of texts");
}

// Accepts either the flag view or a plain integer, so callers may pass a register in whichever
// form they hold.
std::uint64_t toRegister(const Value& v, const FieldSpec& f) {
    if (const auto* r = std::get_if<RobotRegs>(&v)) return r->statusReg();
    return toInt<std::uint64_t>(v, f);
}

// Wire value of an integer enumeration field: a member of the field's table,
// or a raw value (the simulator may send values no member carries).
std::uint32_t toEnumNumber(const Value& v, const FieldSpec& f) {
    if (const auto* e = std::get_if<EnumValue>(&v)) {
        // Tables are compared by address, so a member of another enumeration is refused even if
        // its number would fit. The null test is needed because two null pointers would compare
        // equal and member() would then have no table to look in.
        if (e->table != f.enumTable || !e->table || e->table->textValued) wrongKind(f, "a member of its enumeration");
        return static_cast<std::uint32_t>(e->member().number);
    }
    return toInt<std::uint32_t>(v, f);
}

// The view points into the member table or into the string held by v, so v must stay alive until
// the text is written. A raw string is passed on without being looked up in the table.
std::string_view toEnumText(const Value& v, const FieldSpec& f) {
    if (const auto* e = std::get_if<EnumValue>(&v)) {
        if (e->table != f.enumTable || !e->table || !e->table->textValued) wrongKind(f, "a member of its enumeration");
        return e->member().text;
    }
    return toText(v, f);
}

// Lets one layout serve specs whose field is an enumeration and specs where it is a plain number;
// the field's kind decides.
std::uint32_t toU32Field(const Value& v, const FieldSpec& f) {
    return f.kind == FieldKind::Enum ? toEnumNumber(v, f) : toInt<std::uint32_t>(v, f);
}

Value fromU32Field(std::uint32_t raw, const FieldSpec& f) {
    // Stricter than toU32Field: a number that no member carries throws here, although the same raw
    // number can be encoded. An Enum field must have its table set.
    if (f.kind == FieldKind::Enum) return EnumValue{f.enumTable, f.enumTable->indexOf(std::int64_t{raw})};
    return std::int64_t{raw};
}

// Joins both lists and splits them again at three, so lists of 2 and 5 values are accepted and the
// first value of the second list becomes posXYZ[2].
body::Pose toPose(std::span<const Value> v, std::span<const FieldSpec> f) {
    const FloatList& pos = toFloats(v[0], f[0]);
    const FloatList& quat = toFloats(v[1], f[1]);
    // Only the total counts: seven values, position first.
    if (pos.size() + quat.size() != 7)
        throw LayoutError("pose needs 7 values, got " + std::to_string(pos.size() + quat.size()));
    // The total checked above keeps k from running past the seven slots.
    double all[7];
    std::size_t k = 0;
    for (double d : pos) all[k++] = d;
    for (double d : quat) all[k++] = d;
    body::Pose p;
    for (std::size_t i = 0; i < 3; ++i) p.posXYZ[i] = all[i];
    for (std::size_t i = 0; i < 4; ++i) p.quatWXYZ[i] = all[3 + i];
    return p;
}

// An absent value and an empty string give the same result, so the two cannot be told apart after
// encoding.
std::string optionalText(const Value& v, const FieldSpec& f) {
    if (std::holds_alternative<std::monostate>(v)) return {};
    return toText(v, f);
}

}  // namespace

void encodeBodyInto(Writer& w, const MessageSpec& s, std::span<const Value> v) {
    const auto f = s.fields;
    // This check must come first: the cases index v and f by position, relying on the spec to list
    // as many fields as its layout uses. Each case converts its values before writing them, so a
    // failed conversion adds nothing to w.
    if (v.size() != f.size())
        throw LayoutError(std::string(s.className) + " takes " + std::to_string(f.size()) + " field values, got " +
                          std::to_string(v.size()));
    switch (s.layout) {
        case Layout::ProtocolExt:
            body::ProtocolExt{toInt<std::uint16_t>(v[0], f[0]), toInt<std::uint16_t>(v[1], f[1])}.encode(w);
            return;
        case Layout::Text16: w.text16(toText(v[0], f[0])); return;
        case Layout::Ack: {
            const std::int32_t code = toInt<std::int32_t>(v[0], f[0]);
            body::Ack{code, optionalText(v[1], f[1])}.encode(w);
            return;
        }
        case Layout::Identification:
            // Braced initialisers are evaluated left to right, so with several bad values the
            // error names the first field in order.
            body::Identification{toInt<std::uint16_t>(v[0], f[0]), toInt<std::uint16_t>(v[1], f[1]),
                                 toInt<std::uint16_t>(v[2], f[2]), toInt<std::uint32_t>(v[3], f[3]),
                                 toU32Field(v[4], f[4]),           toU32Field(v[5], f[5]),
                                 toInt<std::uint64_t>(v[6], f[6])}
                .encode(w);
            return;
        case Layout::Coil: w.text16(toEnumText(v[0], f[0])); return;
        case Layout::Int32: w.i32(toInt<std::int32_t>(v[0], f[0])); return;
        case Layout::Pose: toPose(v, f).encode(w); return;
        case Layout::Double: w.f64(toDouble(v[0], f[0])); return;
        case Layout::Float32: body::Float32{toDouble(v[0], f[0])}.encode(w); return;
        // Any nonzero number is reduced to 1, so 5 and true give the same byte.
        case Layout::Flag: w.u8(toBool(v[0], f[0]) ? 1 : 0); return;
        case Layout::Empty: return;
        case Layout::RobotRegs:
            body::RobotRegsBody{RobotRegs(toRegister(v[0], f[0])), toInt<std::uint64_t>(v[1], f[1]),
                                toInt<std::uint64_t>(v[2], f[2]), toInt<std::uint64_t>(v[3], f[3])}
                .encode(w);
            return;
        case Layout::Async: {
            // Call arguments have no fixed evaluation order; converting these two in their own
            // statements means a bad status code is reported before a bad register, and both
            // before the remaining fields.
            const std::int32_t code = toInt<std::int32_t>(v[0], f[0]);
            const std::uint64_t reg = toRegister(v[1], f[1]);
            body::Async::encode(w, code, reg, toInt<std::uint64_t>(v[2], f[2]), toText(v[3], f[3]));
            return;
        }
        case Layout::NameList: body::NameList::encode(w, toTexts(v[0], f[0])); return;
        case Layout::WelcomeNames: body::WelcomeNames::encode(w, toTexts(v[0], f[0])); return;
        case Layout::CoilRawValues:
            body::CoilRawValues{toBool(v[0], f[0]), toDouble(v[1], f[1]), toDouble(v[2], f[2])}.encode(w);
            return;
        case Layout::JointList: body::JointList::encode(w, toFloats(v[0], f[0])); return;
    }
}

Bytes encodeBody(const MessageSpec& s, std::span<const Value> values) {
    Bytes out;
    Writer w(out);
    encodeBodyInto(w, s, values);
    return out;
}

// The order of the additions in each case must follow s.fields, because callers match values to
// fields by position alone.
std::vector<Value> decodeBody(const MessageSpec& s, ByteSpan b) {
    const auto f = s.fields;
    std::vector<Value> out;
    out.reserve(f.size());
    switch (s.layout) {
        case Layout::ProtocolExt: {
            const auto p = body::ProtocolExt::decode(b);
            // Naming int64 picks the variant alternative explicitly, and the braces make the
            // compiler reject a conversion that could lose bits.
            out.emplace_back(std::int64_t{p.major});
            out.emplace_back(std::int64_t{p.minor});
            break;
        }
        case Layout::Text16: out.emplace_back(body::Text16::decode(b).text); break;
        case Layout::Ack: {
            auto a = body::Ack::decode(b);
            out.emplace_back(std::int64_t{a.statusCode});
            out.emplace_back(std::move(*a.message));
            break;
        }
        case Layout::Identification: {
            const auto id = body::Identification::decode(b);
            out.emplace_back(std::int64_t{id.major});
            out.emplace_back(std::int64_t{id.minor});
            out.emplace_back(std::int64_t{id.edition});
            out.emplace_back(std::int64_t{id.revision});
            out.push_back(fromU32Field(id.softwareType, f[4]));  // software type is looked up first
            out.push_back(fromU32Field(id.hardwareType, f[5]));
            out.emplace_back(id.serialNumber);
            break;
        }
        case Layout::Coil: {
            const auto c = body::Coil::decode(b);
            // Looked up by text, so an unknown identifier throws here, while encoding would have
            // sent it as it was.
            out.emplace_back(EnumValue{f[0].enumTable, f[0].enumTable->indexOf(std::string_view(c.identifier))});
            break;
        }
        case Layout::Int32: out.emplace_back(std::int64_t{body::Int32::decode(b).value}); break;
        case Layout::Pose: {
            const auto p = body::Pose::decode(b);
            // The split is fixed at three and four values, whatever the lengths of the lists the
            // pose was encoded from.
            out.emplace_back(FloatList(p.posXYZ.begin(), p.posXYZ.end()));
            out.emplace_back(FloatList(p.quatWXYZ.begin(), p.quatWXYZ.end()));
            break;
        }
        case Layout::Double: out.emplace_back(body::Double::decode(b).value); break;
        case Layout::Float32: out.emplace_back(body::Float32::decode(b).value); break;
        case Layout::Flag: out.emplace_back(body::Flag::decode(b).value); break;
        // There is no field to add, so only the call itself matters and the returned list is
        // empty.
        case Layout::Empty: body::Empty::decode(b); break;
        case Layout::RobotRegs: {
            const auto r = body::RobotRegsBody::decode(b);
            out.emplace_back(r.statusReg);
            out.emplace_back(r.errorReg);
            out.emplace_back(r.requestReg);
            out.emplace_back(r.configReg);
            break;
        }
        case Layout::Async: {
            auto a = body::Async::decode(b);
            out.emplace_back(std::int64_t{a.statusCode});
            out.emplace_back(a.statusReg);
            out.emplace_back(a.errorReg);
            out.emplace_back(std::move(a.message));
            break;
        }
        case Layout::NameList: out.emplace_back(std::move(body::NameList::decode(b).names)); break;
        case Layout::WelcomeNames: out.emplace_back(std::move(body::WelcomeNames::decode(b).names)); break;
        case Layout::CoilRawValues: {
            const auto c = body::CoilRawValues::decode(b);
            out.emplace_back(c.connected);
            out.emplace_back(c.idValue);
            out.emplace_back(c.contactValue);
            break;
        }
        case Layout::JointList: out.emplace_back(std::move(body::JointList::decode(b).values)); break;
    }
    return out;
}

Bytes packMessage(const MessageSpec& s, HeaderFields fields, std::span<const Value> values) {
    // fields is a copy, so the caller's header fields keep their own type.
    fields.type = s.type;
    Bytes out;
    out.reserve(kHeaderSize + 64);
    // The header's room must exist before the Writer adds the body behind it. finishMessage runs
    // last, since it measures and checksums everything after those bytes. The 64 extra bytes
    // reserved above only spare reallocations; longer bodies still work.
    out.resize(kHeaderSize);
    Writer w(out);
    encodeBodyInto(w, s, values);
    finishMessage(out, fields);
    return out;
}

void checkType(const MessageSpec& s, const Header& h) {
    // parseHeader has already removed the NUL filling, so a plain string comparison is enough.
    if (h.type != s.type) throw AssertionError();
}

}  // namespace tavik::protocol
