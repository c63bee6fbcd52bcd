#pragma once
// Generic body codec driven by the catalogue: field values in catalogue order
// in, body bytes out, and back. Both directions work for every class (the
// simulator needs the ones the client never uses); callers that must refuse a
// direction call checkDirection() first.

#include <span>
#include <vector>

#include "protocol/Catalogue.hpp"
#include "protocol/Header.hpp"
#include "protocol/Value.hpp"

namespace tavik::protocol {

// values.size() must equal spec.fields.size() (LayoutError otherwise); each
// value must fit its wire field (LayoutError).
void encodeBodyInto(Writer& w, const MessageSpec& spec, std::span<const Value> values);
Bytes encodeBody(const MessageSpec& spec, std::span<const Value> values);

// Returns one value per field of spec.fields, in order.
std::vector<Value> decodeBody(const MessageSpec& spec, ByteSpan body);

// Header + body in one buffer (the body is encoded in place, no copy).
// fields.type is ignored: the class's type string is used.
Bytes packMessage(const MessageSpec& spec, HeaderFields fields, std::span<const Value> values);

// Typed whole-message helper: header + encoded body of a typed layout struct.
template <class Body>
    requires requires(const Body& b, Writer& w) { b.encode(w); }
Bytes packMessage(const HeaderFields& fields, const Body& b) {
    Bytes out;
    out.reserve(kHeaderSize + 64);
    out.resize(kHeaderSize);
    Writer w(out);
    b.encode(w);
    finishMessage(out, fields);
    return out;
}

// The type check of a receiver: AssertionError (no message) unless the header
// carries the class's type string.
void checkType(const MessageSpec& spec, const Header& header);

}  // namespace tavik::protocol
