/*
 * Turns integers, floats and raw bytes into big-endian wire form and back. Writer appends to a
 * vector owned by the caller, and Reader moves a position through a span it does not own, so both
 * depend on storage that must outlive them. Multi-byte numbers pass through one template on each
 * side, put and get, with signed and floating values converted bit for bit to and from unsigned
 * integers.
 */
#pragma once
// Big-endian writer and bounds-checked reader. A Reader never reads past its
// span: every short read throws LayoutError.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Errors.hpp"

namespace tavik::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Gives a view, not a copy: the text behind it must stay alive while the span is used.
inline ByteSpan asBytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put(v); }
    void i16(std::int16_t v) { put(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v) { put(v); }
    void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) { put(v); }
    void f32(float v) { put(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { put(std::bit_cast<std::uint64_t>(v)); }
    void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { bytes(asBytes(s)); }
    // Text cut or NUL-filled to exactly `width` bytes.
    void fixedText(std::string_view s, std::size_t width);
    // Unsigned 16-bit byte length followed by the bytes; LayoutError above 65535.
    void text16(std::string_view s);

    // Counts the whole buffer, including bytes that were there before this Writer was made.
    std::size_t size() const noexcept { return out_.size(); }
    Bytes& buffer() noexcept { return out_; }

private:
    template <class T>
    void put(T v) {
        std::uint8_t b[sizeof(T)];
        // Highest byte first: the u16 0x1234 is stored as 12 34 on any host.
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
        out_.insert(out_.end(), b, b + sizeof(T));
    }
    Bytes& out_;
};

class Reader {
public:
    explicit Reader(ByteSpan data) noexcept : data_(data) {}

    std::uint8_t u8() { return get<std::uint8_t>(); }
    std::uint16_t u16() { return get<std::uint16_t>(); }
    std::int16_t i16() { return static_cast<std::int16_t>(get<std::uint16_t>()); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::int32_t i32() { return static_cast<std::int32_t>(get<std::uint32_t>()); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    float f32() { return std::bit_cast<float>(get<std::uint32_t>()); }
    double f64() { return std::bit_cast<double>(get<std::uint64_t>()); }
    // The result points into the input and is valid only as long as that is. A failed need()
    // throws before the position moves.
    ByteSpan bytes(std::size_t n) {
        need(n);
        ByteSpan s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    ByteSpan rest() noexcept {
        ByteSpan s = data_.subspan(pos_);
        pos_ = data_.size();
        return s;
    }

    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    bool atEnd() const noexcept { return pos_ == data_.size(); }
    void need(std::size_t n) const {
        // Compared with what is left rather than as pos_ + n, which could wrap for a huge n. pos_
        // never exceeds the size, so remaining() cannot underflow.
        if (n > remaining()) throwShort(n);
    }

private:
    template <class T>
    T get() {
        need(sizeof(T));
        T v = 0;
        // Shifts earlier bytes up as each new one arrives: 12 then 34 gives 0x12, then 0x1234.
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
        pos_ += sizeof(T);
        return v;
    }
    [[noreturn]] void throwShort(std::size_t n) const;

    ByteSpan data_;
    std::size_t pos_ = 0;
};

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF);
// throws TextDecodeError carrying `bytes`. Returns the text unchanged.
std::string decodeUtf8(ByteSpan bytes);
// Checks without copying, for callers that need no string.
void validateUtf8(ByteSpan bytes);

}  // namespace tavik::protocol
