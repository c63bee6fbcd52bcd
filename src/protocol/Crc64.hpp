#pragma once
// CRC-64 of the message body: ECMA-182 polynomial 0x42F0E1EBA9EA3693,
// initial value 0, not reflected, no final XOR.

#include <cstdint>

#include "protocol/ByteIO.hpp"

namespace tavik::protocol {

inline constexpr std::uint64_t kCrc64Polynomial = 0x42F0E1EBA9EA3693ULL;

std::uint64_t crc64(ByteSpan data, std::uint64_t crc = 0) noexcept;

}  // namespace tavik::protocol
