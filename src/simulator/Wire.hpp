#pragma once
// The simulator's view of the wire: every byte is produced and read by the protocol core;
// this layer only shapes its API to what the controller model needs.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/Geometry.hpp"

namespace tavik::sim::wire {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 58;

struct Header {
    std::string type;
    std::string device;
    std::uint64_t bodySize = 0;
};

// A received body that does not fit the layout of its type.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Header parseHeader(std::span<const std::uint8_t> bytes);

// Header (stamped with the current time, CRC of the body) followed by the body.
Bytes packMessage(std::string_view type, std::string_view device, std::span<const std::uint8_t> body);

// Request bodies, by the request's type string. All throw Malformed.
void expectEmpty(std::string_view type, std::span<const std::uint8_t> body);
bool flag(std::string_view type, std::span<const std::uint8_t> body);        // POWER, CAL, CONTACT
std::string text(std::string_view type, std::span<const std::uint8_t> body); // GET, STARTSESSION
std::int32_t int32(std::string_view type, std::span<const std::uint8_t> body); // MOVEWELCOMEI, BASEI
double float64(std::string_view type, std::span<const std::uint8_t> body);   // SENSITIVITY
double float32(std::string_view type, std::span<const std::uint8_t> body);   // FORCE
Pose pose(std::string_view type, std::span<const std::uint8_t> body);        // ALIGN, MOVE_C, CHECKPOINT, TOOL

// Reply and event bodies.
Bytes ack(std::int32_t status, std::string_view message);
Bytes protocolExt(std::uint16_t major, std::uint16_t minor);
struct Identity {
    std::uint16_t major = 0, minor = 0, edition = 0;
    std::uint32_t revision = 0, softwareType = 0, hardwareType = 0;
    std::uint64_t serial = 0;
};
Bytes controllerId(const Identity& id);
Bytes robotId(const Identity& id);
Bytes coil(std::string_view identifier);
Bytes poseBody(std::string_view type, const Pose& pose);  // BASE, POSITION, TOOL
Bytes float64Body(std::string_view type, double value);     // WATCHDOGPER, SENSITIVITY
Bytes forceBody(double value);
Bytes int32Body(std::string_view type, std::int32_t value); // BASEI, WELCOMECOUNT
Bytes coilRawValues(bool connected, double idValue, double contactValue);
Bytes welcomeNames(const std::vector<std::string>& names);
Bytes capabilities(const std::vector<std::string>& names);
Bytes joints(std::string_view type, const std::vector<double>& values);  // JPOS family
Bytes robotRegs(std::uint64_t status, std::uint64_t error, std::uint64_t request, std::uint64_t config);
Bytes async(std::int32_t statusCode, std::uint64_t status, std::uint64_t error, std::string_view message);

}  // namespace tavik::sim::wire

namespace tavik::sim::wire {
// Whether `text` is the value of a coil identifier the client knows.
bool isCoilIdentifier(std::string_view text);
}  // namespace tavik::sim::wire
