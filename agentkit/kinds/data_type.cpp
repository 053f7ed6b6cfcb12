/*
 * Looks up names and widths in one table whose row order must match the type codes. IsValid guards
 * the index, so its upper bound and the table size have to change together.
 */
#include "agentkit/kinds/data_type.h"

#include <array>
#include <string_view>

namespace agentkit::kinds {
namespace {

struct TypeInfo {
  std::string_view name;
  int bytes;
};

// Indexed by code; constant, so it may be read from any thread.
constexpr std::array<TypeInfo, 15> kTypes{{
    {"nil", 0},
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"string", 0},
    {"boolean", 1},
    {"float32", 4},
    {"float64", 8},
    {"array", 0},
    {"object", 0},
}};

}  // namespace

std::string DataType::String() const {
  // Code 15 or -1 falls back to row 0 and reads "nil".
  return std::string(IsValid() ? kTypes[static_cast<size_t>(code_)].name : kTypes[0].name);
}

int DataType::Bytes() const noexcept {
  return IsValid() ? kTypes[static_cast<size_t>(code_)].bytes : 0;
}

}  // namespace agentkit::kinds
