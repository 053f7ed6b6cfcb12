// Building the gateway records (things, configurations, properties, writes, actions and the
// values in them) that tests hand to devices, property services and the agent, and the same
// records wrapped as the commands a gateway sends on its stream. The only place tests build them.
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

// Sets the null kind explicitly, which differs from a Value with no kind set at all.
inline google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}

// Copies the members into the protobuf map, so the same Members can be used for several records.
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

// The port is a double because a protobuf Value has only one number kind; 5683 travels as 5683.0.
inline google::protobuf::Value Address(std::string ip, double port) {
  return Struct({{"ip", Text(std::move(ip))}, {"port", Number(port)}});
}

// A complete configuration to start from. Tests derive variants with With and Without, for example
// Without(ValidMembers(), "rate") for one that lacks just the rate.
inline Members ValidMembers(const std::string& ip = "127.0.0.1", double port = 5683, double rate = 1000) {
  return {{"address", Address(ip, port)},
          {"multicast", Address("224.0.1.187", 5683)},
          {"service-discovery", Bool(false)},
          {"rate", Number(rate)}};
}

// Takes the members by value, so the caller's map stays as it was. An existing key is replaced and
// a new one is added.
inline Members With(Members members, const std::string& key, google::protobuf::Value value) {
  members[key] = std::move(value);
  return members;
}

// Also works on a copy; a key that is not there changes nothing.
inline Members Without(Members members, const std::string& key) {
  members.erase(key);
  return members;
}

// The default thing 7 is shared with MakeProperty, PathProperty and MakeWrite, so records built
// without an id belong to the same thing. Changing it in one place would separate them.
inline gateway::Config MakeConfig(const Members& members, uint64_t id = 7) {
  gateway::Config c;
  c.mutable_id()->set_thingid(id);
  *c.mutable_value() = StructOf(members);
  return c;
}

inline gateway::Property MakeProperty(const std::string& name, int32_t type, const Members& attributes,
                                      bool withAttributes = true, uint64_t thing = 7) {
  gateway::Property p;
  p.mutable_id()->set_thingid(thing);
  p.mutable_id()->set_name(name);
  p.set_type(type);
  // With withAttributes false the field stays unset, whereas an empty attributes map still yields
  // a Struct that is present. Tests can thus tell missing attributes from empty ones.
  if (withAttributes) *p.mutable_attributes() = StructOf(attributes);
  return p;
}

// A property whose only attribute is its path; use MakeProperty for other attributes or for none.
inline gateway::Property PathProperty(const std::string& name, int32_t type, const std::string& path,
                                      uint64_t thing = 7) {
  return MakeProperty(name, type, {{"path", Text(path)}}, true, thing);
}

// The value is a pointer so that it can be left out: nullptr gives a write without a value, while
// a pointer to Null() gives one whose value is an explicit null.
inline gateway::Write MakeWrite(const std::string& name, const google::protobuf::Value* value, uint64_t thing = 7) {
  gateway::Write w;
  w.mutable_id()->set_thingid(thing);
  w.mutable_id()->set_name(name);
  if (value != nullptr) *w.mutable_value() = *value;
  return w;
}

// ---- Records of a given thing, for tests that drive several

inline gateway::Thing MakeThing(uint64_t thing) {
  gateway::Thing t;
  t.mutable_id()->set_thingid(thing);
  return t;
}

// The configuration of a device on 127.0.0.1:`port`, polled every `rateMs`.
inline gateway::Config DeviceConfig(uint64_t thing, uint16_t port, double rateMs) {
  // Only the address and the rate vary; the multicast address and the disabled service discovery
  // come from ValidMembers.
  return MakeConfig(ValidMembers("127.0.0.1", port, rateMs), thing);
}

// Takes the thing first and without a default, so a test with several things must name one each
// time.
inline gateway::Property ThingProperty(uint64_t thing, const std::string& name, int32_t type, const std::string& path) {
  return PathProperty(name, type, path, thing);
}

// Takes a reference, so a write built here carries a value every time; MakeWrite with nullptr
// covers the other case.
inline gateway::Write ThingWrite(uint64_t thing, const std::string& name, const google::protobuf::Value& value) {
  return MakeWrite(name, &value, thing);
}

// An action request; an empty `actionId` leaves the request out.
inline gateway::Action MakeAction(uint64_t thing, const std::string& name, const std::string& actionId = "a-1") {
  gateway::Action a;
  a.mutable_id()->set_thingid(thing);
  a.mutable_id()->set_name(name);
  // Touching mutable_request() would create the request, so it is called only when there is an id
  // to put in it.
  if (!actionId.empty()) a.mutable_request()->set_action_id(actionId);
  return a;
}

// ---- The same records as commands on the stream

inline gateway::AgentCommand ThingCommand(uint64_t thing) {
  gateway::AgentCommand command;
  *command.mutable_thing() = MakeThing(thing);
  return command;
}

// Wraps the same record that DeviceConfig builds, so a configuration handed over directly and one
// sent as a command have equal content.
inline gateway::AgentCommand ConfigCommand(uint64_t thing, uint16_t port, double rateMs) {
  gateway::AgentCommand command;
  *command.mutable_config() = DeviceConfig(thing, port, rateMs);
  return command;
}

inline gateway::AgentCommand PropertyCommand(uint64_t thing, const std::string& name, int32_t type,
                                             const std::string& path) {
  gateway::AgentCommand command;
  *command.mutable_property() = ThingProperty(thing, name, type, path);
  return command;
}

// The action id has no default here; an empty one gives a command whose action has no request.
inline gateway::AgentCommand ActionCommand(uint64_t thing, const std::string& name, const std::string& actionId) {
  gateway::AgentCommand command;
  *command.mutable_action() = MakeAction(thing, name, actionId);
  return command;
}

inline gateway::AgentCommand WriteCommand(uint64_t thing, const std::string& name,
                                          const google::protobuf::Value& value) {
  gateway::AgentCommand command;
  *command.mutable_write() = ThingWrite(thing, name, value);
  return command;
}

// Deletes thing `thing`, or only its property `name` when one is given.
inline gateway::AgentCommand DeleteCommand(uint64_t thing, const std::string& name = "") {
  gateway::AgentCommand command;
  // The trailing underscore comes from the protobuf generator, since delete is a C++ keyword.
  command.mutable_delete_()->mutable_id()->set_thingid(thing);
  // Set even when empty: an empty name is what marks the deletion of the whole thing.
  command.mutable_delete_()->mutable_id()->set_name(name);
  return command;
}

inline gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status) {
  gateway::AgentCommand command;
  command.mutable_communicationstatus()->set_status(status);
  return command;
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RECORDS_H_
