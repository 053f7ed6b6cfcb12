// Building the gateway records the property services are made from.
#ifndef TESTS_DEVICE_SERVICE_RECORDS_H_
#define TESTS_DEVICE_SERVICE_RECORDS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "gateway/gateway.pb.h"

namespace device::service::testing {

inline google::protobuf::Value Text(std::string text) {
  google::protobuf::Value v;
  v.set_string_value(std::move(text));
  return v;
}

inline google::protobuf::Value Number(double number) {
  google::protobuf::Value v;
  v.set_number_value(number);
  return v;
}

inline google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}

// A property of thing 7 with the given attributes (none at all when `attributes` is empty and
// `withAttributes` is false).
inline gateway::Property MakeProperty(std::string name, int32_t type,
                                      std::vector<std::pair<std::string, google::protobuf::Value>> attributes,
                                      bool withAttributes = true) {
  gateway::Property p;
  p.mutable_id()->set_thingid(7);
  p.mutable_id()->set_name(std::move(name));
  p.set_type(type);
  if (withAttributes) {
    auto* fields = p.mutable_attributes()->mutable_fields();
    for (auto& [key, value] : attributes) (*fields)[key] = value;
  }
  return p;
}

inline gateway::Property PathProperty(std::string name, int32_t type, std::string path) {
  return MakeProperty(std::move(name), type, {{"path", Text(std::move(path))}});
}

}  // namespace device::service::testing

#endif  // TESTS_DEVICE_SERVICE_RECORDS_H_
