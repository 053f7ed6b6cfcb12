/*
 * Maps a data type code to the functions that read and write its payloads. The decoder carries the
 * width, so the eight integer codes get eight different decoders but share FromInteger.
 */
#include "device/encoding/converter.h"

#include "agentkit/kinds/data_type.h"
#include "device/encoding/decoders.h"
#include "device/encoding/encoders.h"

namespace device::encoding {

namespace kinds = agentkit::kinds;

Converter GetConverter(int32_t dataTypeCode) {
  switch (dataTypeCode) {
    // The width is checked on reading only: the int8 decoder refuses payload "200" as out of range
    // (the maximum is 127), while FromInteger would write an int64 200 whatever the property's
    // code.
    case kinds::kInt8.Int32(): return {CreateToIntFunc(8), FromInteger};
    case kinds::kInt16.Int32(): return {CreateToIntFunc(16), FromInteger};
    case kinds::kInt32.Int32(): return {CreateToIntFunc(32), FromInteger};
    case kinds::kInt64.Int32(): return {CreateToIntFunc(64), FromInteger};
    case kinds::kUint8.Int32(): return {CreateToUintFunc(8), FromInteger};
    case kinds::kUint16.Int32(): return {CreateToUintFunc(16), FromInteger};
    case kinds::kUint32.Int32(): return {CreateToUintFunc(32), FromInteger};
    case kinds::kUint64.Int32(): return {CreateToUintFunc(64), FromInteger};
    case kinds::kBoolean.Int32(): return {ToBool, FromBool};
    case kinds::kFloat32.Int32(): return {ToFloat32, FromNumber};
    case kinds::kFloat64.Int32(): return {ToFloat64, FromNumber};
    case kinds::kArray.Int32(): return {ToArray, FromJson};
    case kinds::kObject.Int32(): return {ToObject, FromJson};
    default:  // nil, string and every unknown code read and write text
      return {ToString, FromString};
  }
}

}  // namespace device::encoding
