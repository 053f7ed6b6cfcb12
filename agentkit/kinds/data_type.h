// Property data types: the code a Property carries in its int32 `type` field, which selects
// how the property's payload is encoded on the device.
#ifndef AGENTKIT_KINDS_DATA_TYPE_H_
#define AGENTKIT_KINDS_DATA_TYPE_H_

#include <cstdint>
#include <string>

namespace agentkit::kinds {

// A data type code. Any int32 can be held (it comes straight off the wire); codes 0 to 14 are
// the valid ones, and every operation is total on the others.
class DataType {
 public:
  constexpr DataType() noexcept = default;
  constexpr DataType(int32_t code) noexcept : code_(code) {}  // NOLINT: implicit on purpose

  // True exactly for codes 0 to 14.
  constexpr bool IsValid() const noexcept { return code_ >= 0 && code_ <= 14; }
  // The type's name ("nil", "int8" ... "object"); "nil" for every invalid code.
  std::string String() const;
  // The code, the width of the wire field.
  constexpr int32_t Int32() const noexcept { return code_; }
  // The width in bytes of the fixed-width types; 0 for nil, string, array, object and every
  // invalid code.
  int Bytes() const noexcept;

  friend constexpr bool operator==(DataType a, DataType b) noexcept = default;

 private:
  int32_t code_ = 0;
};

inline constexpr DataType kNil{0};
inline constexpr DataType kInt8{1};
inline constexpr DataType kInt16{2};
inline constexpr DataType kInt32{3};
inline constexpr DataType kInt64{4};
inline constexpr DataType kUint8{5};
inline constexpr DataType kUint16{6};
inline constexpr DataType kUint32{7};
inline constexpr DataType kUint64{8};
inline constexpr DataType kString{9};
inline constexpr DataType kBoolean{10};
inline constexpr DataType kFloat32{11};
inline constexpr DataType kFloat64{12};
inline constexpr DataType kArray{13};
inline constexpr DataType kObject{14};

}  // namespace agentkit::kinds

#endif  // AGENTKIT_KINDS_DATA_TYPE_H_
