#include "protocol/Crc64.hpp"

#include <array>

namespace tavik::protocol {

namespace {

constexpr std::array<std::uint64_t, 256> makeTable() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t c = i << 56;
        for (int k = 0; k < 8; ++k) c = (c & (1ULL << 63)) ? (c << 1) ^ kCrc64Polynomial : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

std::uint64_t crc64(ByteSpan data, std::uint64_t crc) noexcept {
    for (std::uint8_t b : data) crc = kTable[((crc >> 56) ^ b) & 0xFF] ^ (crc << 8);
    return crc;
}

}  // namespace tavik::protocol
