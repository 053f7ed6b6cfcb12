// The JSON form that FromJson writes (see encoders.h for its rules).
#ifndef DEVICE_ENCODING_JSON_WRITER_H_
#define DEVICE_ENCODING_JSON_WRITER_H_

#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/native_value.h"

namespace device::encoding {

// Appends `value` as compact JSON to `out`; on failure (NaN or an infinity anywhere) returns
// the error, and `out` then holds a partial document.
agentkit::Error writeJson(const agentkit::protoutils::NativeValue& value, std::string& out);

}  // namespace device::encoding

#endif  // DEVICE_ENCODING_JSON_WRITER_H_
