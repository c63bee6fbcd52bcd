#pragma once
// A field value of a message, as the generic codec takes and returns it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/Enums.hpp"
#include "protocol/RobotRegs.hpp"

namespace tavik::protocol {

using TextList = std::vector<std::string>;
using FloatList = std::vector<double>;  // also triples and quadruples

struct EnumValue {
    const EnumTable* table = nullptr;
    std::size_t index = 0;  // into table->members
    const EnumMember& member() const { return table->members[index]; }
    bool operator==(const EnumValue& o) const noexcept { return table == o.table && index == o.index; }
};

// Alternatives, by the field kind they serve:
//   monostate   optional text that is none
//   bool        boolean
//   int64_t     integer (every wire field up to signed/unsigned 32 bits and signed 64)
//   uint64_t    integer of an unsigned 64-bit wire field (decoders); encoders take either
//   double      float
//   string      text (UTF-8)
//   TextList    list of texts
//   FloatList   triple, quadruple, list of floats
//   EnumValue   enumeration member
//   RobotRegs   status register
// Encoders also accept what Python would: bool or integer where a float or
// integer is due, an integer where a flag is due (non-zero is true), an
// integer or text wire value where an enumeration member is due, an integer
// for a status register.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, TextList,
                           FloatList, EnumValue, RobotRegs>;

}  // namespace tavik::protocol
