#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ByteIO.hpp"
#include "protocol/Errors.hpp"

namespace tavik::protocol::test {

// "00 02 c3a9" -> bytes; whitespace is ignored.
Bytes hex(std::string_view text);
std::string toHex(ByteSpan bytes);
Bytes repeat(std::uint8_t byte, std::size_t n);
Bytes concat(std::initializer_list<Bytes> parts);

// Bit-at-a-time CRC-64 (polynomial 0x42F0E1EBA9EA3693), independent of the
// table-driven one under test.
std::uint64_t referenceCrc64(ByteSpan data);

// Runs f and returns the kind of the typed error it throws; fails the test if
// it throws nothing or something else.
std::optional<ErrorKind> errorKindOf(const std::function<void()>& f, std::string* message = nullptr);

}  // namespace tavik::protocol::test
