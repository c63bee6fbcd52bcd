// Feeds arbitrary bytes to the header parser and to every body decoder of the
// catalogue. The first byte picks the decoder. Anything but one of our typed
// errors escaping, or a decoded value that does not survive re-encoding, aborts.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "protocol/Catalogue.hpp"
#include "protocol/Codec.hpp"
#include "protocol/Header.hpp"

using namespace tavik::protocol;

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "protocol_fuzz: %s: %s\n", what, detail);
    std::abort();
}

void checkHeader(ByteSpan in) {
    const Header h = parseHeader(in);
    // Everything up to the body size is reproduced by packing the parsed fields.
    std::uint8_t again[kHeaderSize];
    writeHeader(again, HeaderFields{h.headerVersion, h.type, h.deviceName, {h.seconds, h.fraction}}, {});
    if (std::memcmp(again, in.data(), 42) != 0) fail("header", "re-packed fields differ");
    if (h.timestamp() < 0.0) fail("header", "negative timestamp");
}

void checkBody(const MessageSpec& s, ByteSpan in) {
    const auto values = decodeBody(s, in);
    if (values.size() != s.fields.size()) fail(s.className.data(), "value count");
    // Decoded values always fit their fields again, and re-encoding is stable.
    const Bytes first = encodeBody(s, values);
    const Bytes second = encodeBody(s, decodeBody(s, first));
    if (first != second) fail(s.className.data(), "re-encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t selector = data[0] % (kMessageCount + 1);
    const ByteSpan in(data + 1, size - 1);
    try {
        if (selector == kMessageCount) {
            try {
                parseHeader(in);  // any length
            } catch (const ProtocolError&) {
            }
            if (in.size() >= kHeaderSize) checkHeader(in.first(kHeaderSize));
        } else {
            checkBody(catalogue()[selector], in);
        }
    } catch (const ProtocolError&) {
        // The expected way to refuse bad input.
    } catch (const std::exception& e) {
        fail("untyped exception", e.what());
    } catch (...) {
        fail("untyped exception", "not a std::exception");
    }
    return 0;
}
