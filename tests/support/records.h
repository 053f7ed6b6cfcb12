// Building the gateway records (configurations, properties, writes and the values in them)
// that tests hand to devices, property services and the agent.
#ifndef TESTS_SUPPORT_RECORDS_H_
#define TESTS_SUPPORT_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <google/protobuf/struct.pb.h>

#include "gateway/gateway.pb.h"

namespace tests::support {

using Members = std::map<std::string, google::protobuf::Value>;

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

inline google::protobuf::Value Bool(bool flag) {
  google::protobuf::Value v;
  v.set_bool_value(flag);
  return v;
}

inline google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}

inline google::protobuf::Struct StructOf(const Members& members) {
  google::protobuf::Struct s;
  for (const auto& [key, value] : members) (*s.mutable_fields())[key] = value;
  return s;
}

inline google::protobuf::Value Struct(const Members& members) {
  google::protobuf::Value v;
  *v.mutable_struct_value() = StructOf(members);
  return v;
}

inline google::protobuf::Value Address(std::string ip, double port) {
  return Struct({{"ip", Text(std::move(ip))}, {"port", Number(port)}});
}

inline Members ValidMembers(const std::string& ip = "127.0.0.1", double port = 5683, double rate = 1000) {
  return {{"address", Address(ip, port)},
          {"multicast", Address("224.0.1.187", 5683)},
          {"service-discovery", Bool(false)},
          {"rate", Number(rate)}};
}

inline Members With(Members members, const std::string& key, google::protobuf::Value value) {
  members[key] = std::move(value);
  return members;
}

inline Members Without(Members members, const std::string& key) {
  members.erase(key);
  return members;
}

inline gateway::Config MakeConfig(const Members& members, uint64_t id = 7) {
  gateway::Config c;
  c.mutable_id()->set_thingid(id);
  *c.mutable_value() = StructOf(members);
  return c;
}

inline gateway::Property MakeProperty(const std::string& name, int32_t type, const Members& attributes,
                                      bool withAttributes = true) {
  gateway::Property p;
  p.mutable_id()->set_thingid(7);
  p.mutable_id()->set_name(name);
  p.set_type(type);
  if (withAttributes) *p.mutable_attributes() = StructOf(attributes);
  return p;
}

inline gateway::Property PathProperty(const std::string& name, int32_t type, const std::string& path) {
  return MakeProperty(name, type, {{"path", Text(path)}});
}

inline gateway::Write MakeWrite(const std::string& name, const google::protobuf::Value* value) {
  gateway::Write w;
  w.mutable_id()->set_thingid(7);
  w.mutable_id()->set_name(name);
  if (value != nullptr) *w.mutable_value() = *value;
  return w;
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RECORDS_H_
