// Equality of protocol messages as change detection needs it: presence matters (an absent
// sub-message equals only an absent one, so an absent Struct is not an empty one), numbers
// compare by numeric value (0 equals -0, NaN equals nothing), maps (Struct fields) by key
// regardless of order, repeated fields element by element. Fields unknown to the schema are
// not compared.
#ifndef AGENTKIT_PROTOUTILS_EQUAL_H_
#define AGENTKIT_PROTOUTILS_EQUAL_H_

#include <google/protobuf/message.h>

namespace agentkit::protoutils {

// nullptr stands for an absent message: two absent messages are equal, an absent and a
// present one are not. Messages of different types are never equal. For an optional
// sub-message pass `m.has_value() ? &m.value() : nullptr`.
bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b);
bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_EQUAL_H_
