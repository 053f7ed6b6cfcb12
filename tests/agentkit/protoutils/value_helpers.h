// Test helpers: protocol values written as JSON text, and readable comparisons.
#ifndef TESTS_AGENTKIT_PROTOUTILS_VALUE_HELPERS_H_
#define TESTS_AGENTKIT_PROTOUTILS_VALUE_HELPERS_H_

#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "agentkit/protoutils/equal.h"

namespace agentkit::protoutils::testing {

// A Value from JSON text; fails the test on invalid JSON.
inline google::protobuf::Value V(const std::string& json) {
  google::protobuf::Value v;
  auto status = google::protobuf::util::JsonStringToMessage(json, &v);
  EXPECT_TRUE(status.ok()) << json << ": " << status.ToString();
  return v;
}

inline std::string Show(const std::optional<google::protobuf::Value>& v) {
  return v ? "{" + v->ShortDebugString() + "}" : "(no value)";
}

inline ::testing::AssertionResult SameValue(const std::optional<google::protobuf::Value>& got,
                                            const std::optional<google::protobuf::Value>& want) {
  const bool equal = got.has_value() == want.has_value() && (!got || Equal(*got, *want));
  if (equal) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Show(got) << ", want " << Show(want);
}

}  // namespace agentkit::protoutils::testing

#endif  // TESTS_AGENTKIT_PROTOUTILS_VALUE_HELPERS_H_
