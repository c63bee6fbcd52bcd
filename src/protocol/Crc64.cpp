/*
 * Computes the checksum from tables built at compile time, folding in eight bytes per step and the
 * remaining zero to seven one at a time. With no final XOR, one call's result can be passed as crc
 * to the next, so data may be fed in pieces.
 */
#include "protocol/Crc64.hpp"

#include <array>

namespace tavik::protocol {

namespace {

// Slicing-by-8: kTables[k][b] is the CRC of byte b followed by k zero bytes,
// so eight input bytes fold in with eight lookups.
using Tables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t c = i << 56;
        for (int k = 0; k < 8; ++k) c = (c & (1ULL << 63)) ? (c << 1) ^ kCrc64Polynomial : c << 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 56];
    return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

std::uint64_t crc64(ByteSpan data, std::uint64_t crc) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word = 0;
        // Loaded with the first byte on top, because this unreflected CRC shifts out its high bits
        // first. That byte has seven more behind it, hence table 7 below.
        for (int i = 0; i < 8; ++i) word = (word << 8) | p[i];
        crc ^= word;
        crc = kTables[7][crc >> 56] ^ kTables[6][(crc >> 48) & 0xFF] ^ kTables[5][(crc >> 40) & 0xFF] ^
              kTables[4][(crc >> 32) & 0xFF] ^ kTables[3][(crc >> 24) & 0xFF] ^ kTables[2][(crc >> 16) & 0xFF] ^
              kTables[1][(crc >> 8) & 0xFF] ^ kTables[0][crc & 0xFF];
    }
    for (; n > 0; --n, ++p) crc = kTables[0][((crc >> 56) ^ *p) & 0xFF] ^ (crc << 8);
    return crc;
}

}  // namespace tavik::protocol
