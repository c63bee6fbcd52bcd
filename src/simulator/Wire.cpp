/*
 * Converts between the simulator's plain types and the protocol core's body structs, so no byte
 * layout is spelled out here. A received body goes through decodeAs, which turns a ProtocolError
 * into Malformed, and the reader then unwraps the struct's field. An outgoing body is filled into
 * a struct and passed to encode, and packMessage puts a header in front of it. The functions keep
 * no state between calls.
 */
#include "simulator/Wire.hpp"

#include <chrono>

#include "protocol/Bodies.hpp"
#include "protocol/Enums.hpp"
#include "protocol/Errors.hpp"
#include "protocol/Header.hpp"

namespace tavik::sim::wire {

namespace pb = tavik::protocol::body;
using tavik::protocol::ProtocolError;

// Wire.hpp writes the size as a literal and does not include the core's header, so this stops the
// build if the two ever differ.
static_assert(kHeaderSize == tavik::protocol::kHeaderSize);

namespace {

// Body alone selects the layout. The type string only goes into the error text, so a caller
// passing the wrong one still decodes.
template <class Body>
Body decodeAs(std::string_view type, std::span<const std::uint8_t> body) {
    try {
        return Body::decode(body);
    } catch (const ProtocolError& e) {
        throw Malformed(std::string(type) + " body of " + std::to_string(body.size()) + " bytes: " + e.what());
    }
}

// Errors are not translated on this side: a value that does not fit its field leaves as the core's
// own exception, not as Malformed.
template <class Body>
Bytes encode(const Body& b) {
    return pb::encodeToBytes(b);
}

}  // namespace

Header parseHeader(std::span<const std::uint8_t> bytes) {
    try {
        auto h = tavik::protocol::parseHeader(bytes);
        // bodySize is only what the sender announced; the limit on it is Server::kMaxBodySize,
        // which is not applied here.
        return {std::move(h.type), std::move(h.deviceName), h.bodySize};
    } catch (const ProtocolError& e) {
        throw Malformed(std::string("header: ") + e.what());
    }
}

Bytes packMessage(std::string_view type, std::string_view device, std::span<const std::uint8_t> body) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tavik::protocol::HeaderFields fields;
    fields.type = type;
    fields.deviceName = device;
    fields.timestamp = tavik::protocol::timestampFromSeconds(now);
    return tavik::protocol::packMessage(fields, body);
}

// The decoded value is dropped; the call is made for the exception that a body of even one byte
// causes.
void expectEmpty(std::string_view type, std::span<const std::uint8_t> body) { decodeAs<pb::Empty>(type, body); }
bool flag(std::string_view type, std::span<const std::uint8_t> body) { return decodeAs<pb::Flag>(type, body).value; }
std::string text(std::string_view type, std::span<const std::uint8_t> body) {
    return decodeAs<pb::Text16>(type, body).text;
}
std::int32_t int32(std::string_view type, std::span<const std::uint8_t> body) {
    return decodeAs<pb::Int32>(type, body).value;
}
double float64(std::string_view type, std::span<const std::uint8_t> body) {
    return decodeAs<pb::Double>(type, body).value;
}
// Four wire bytes widened to double, so a sent 0.1 reads back as 0.10000000149011612.
double float32(std::string_view type, std::span<const std::uint8_t> body) {
    return decodeAs<pb::Float32>(type, body).value;
}
Pose pose(std::string_view type, std::span<const std::uint8_t> body) {
    const auto p = decodeAs<pb::Pose>(type, body);
    return {p.posXYZ, p.quatWXYZ};
}

Bytes ack(std::int32_t status, std::string_view message) { return encode(pb::Ack{status, std::string(message)}); }
Bytes protocolExt(std::uint16_t major, std::uint16_t minor) { return encode(pb::ProtocolExt{major, minor}); }

static Bytes identification(const Identity& id) {
    return encode(pb::Identification{id.major, id.minor, id.edition, id.revision, id.softwareType, id.hardwareType,
                                     id.serial});
}
Bytes controllerId(const Identity& id) { return identification(id); }
Bytes robotId(const Identity& id) { return identification(id); }
Bytes coil(std::string_view identifier) { return encode(pb::Coil{std::string(identifier)}); }
Bytes poseBody(std::string_view, const Pose& p) { return encode(pb::Pose{p.position, p.orientation}); }
Bytes float64Body(std::string_view, double value) { return encode(pb::Double{value}); }
Bytes forceBody(double value) { return encode(pb::Float32{value}); }
Bytes int32Body(std::string_view, std::int32_t value) { return encode(pb::Int32{value}); }
Bytes coilRawValues(bool connected, double idValue, double contactValue) {
    return encode(pb::CoilRawValues{connected, idValue, contactValue});
}
Bytes welcomeNames(const std::vector<std::string>& names) { return encode(pb::WelcomeNames{names}); }
Bytes capabilities(const std::vector<std::string>& names) { return encode(pb::NameList{names}); }
Bytes joints(std::string_view, const std::vector<double>& values) { return encode(pb::JointList{values}); }
Bytes robotRegs(std::uint64_t status, std::uint64_t error, std::uint64_t request, std::uint64_t config) {
    return encode(pb::RobotRegsBody{tavik::protocol::RobotRegs(status), error, request, config});
}
Bytes async(std::int32_t statusCode, std::uint64_t status, std::uint64_t error, std::string_view message) {
    return encode(pb::Async{statusCode, tavik::protocol::RobotRegs(status), error, std::string(message)});
}

// indexOf reports an unknown name by throwing, so reaching the return is the answer and the index
// is not needed.
bool isCoilIdentifier(std::string_view text) {
    try {
        tavik::protocol::kCoilIdentifier.indexOf(text);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

}  // namespace tavik::sim::wire
