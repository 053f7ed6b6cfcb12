// The generated schema as a peer sees it: every message's fields (number, name, type, label),
// every enumeration's values and the service's methods with their streaming shapes. A change
// to either schema file that would break compatibility with the gateway fails here.
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Compares the descriptors that protobuf generated with tables written out by hand, so a
// renumbered, renamed or retyped field shows up as a mismatch. Messages, enums and the service are
// looked up by full name in the generated pool and walked by index next to their table, which is
// why the tables keep declaration order. FieldSpec is one row for a field; its defaults describe a
// singular field outside any oneof. The assertions at the end check the client stub's signatures
// while compiling.
struct FieldSpec {
  int number;
  std::string name;
  std::string type;  // scalar type name or the full name of the message/enum type
  bool repeated = false;
  std::string oneof = "";
};

// The message and enum accessors return null for fields of another kind, so the order runs from
// named types to the scalar name. An id field gives "api.ID", where type_name alone would give
// just "message".
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// The name carries its package, since the pool is searched by full name.
struct MessageSpec {
  std::string name;
  std::vector<FieldSpec> fields;  // in file order
};

// Built on the first call and then shared by reference. The order of the messages is free, as each
// is looked up by name, but the fields in a row must follow their declaration. The names are those
// of the schema, such as thingId, and not the lower-case C++ accessors.
const std::vector<MessageSpec>& Messages() {
  static const std::vector<MessageSpec> kMessages = {
      {"api.Metadata",
       {{1, "timestamp", "int64"},
        {2, "userID", "string"},
        {3, "senderID", "string"},
        {4, "agentID", "uint64"}}},
      {"api.ID", {{1, "thingId", "uint64"}, {2, "name", "string"}}},
      {"api.ValueUpdated", {{1, "timestamp", "int64"}, {2, "value", "google.protobuf.Value"}}},
      {"api.ActionExecuted",
       {{1, "action_id", "string"},
        {2, "timestamp", "int64"},
        {3, "status", "api.ResponseStatus"},
        {4, "output", "google.protobuf.Value"}}},
      {"api.ActionRequested",
       {{1, "action_id", "string"},
        {2, "timestamp", "int64"},
        {3, "input", "google.protobuf.Value"}}},
      {"api.Ack", {{1, "status", "api.ResponseStatus"}, {2, "msg", "string"}}},
      {"gateway.AgentCommand",
       {{1, "thing", "gateway.Thing", false, "data"},
        {2, "property", "gateway.Property", false, "data"},
        {3, "delete", "gateway.Delete", false, "data"},
        {4, "write", "gateway.Write", false, "data"},
        {5, "writes", "gateway.Writes", false, "data"},
        {6, "action", "gateway.Action", false, "data"},
        {7, "config", "gateway.Config", false, "data"},
        {8, "communicationStatus", "gateway.ComState", false, "data"}}},
      {"gateway.Thing",
       {{1, "id", "api.ID"},
        {2, "type", "string", true},
        {3, "attributes", "google.protobuf.Struct"}}},
      {"gateway.Property",
       {{1, "id", "api.ID"},
        {2, "type", "int32"},
        {3, "value", "google.protobuf.Value"},
        {4, "attributes", "google.protobuf.Struct"},
        {5, "maximum", "google.protobuf.Value"},
        {6, "minimum", "google.protobuf.Value"}}},
      {"gateway.Delete", {{1, "id", "api.ID"}}},
      {"gateway.Write", {{1, "id", "api.ID"}, {2, "value", "google.protobuf.Value"}}},
      {"gateway.Config", {{1, "id", "api.ID"}, {2, "value", "google.protobuf.Struct"}}},
      {"gateway.Writes", {{1, "writes", "gateway.Write", true}}},
      {"gateway.Action", {{1, "id", "api.ID"}, {2, "request", "api.ActionRequested"}}},
      {"gateway.ComState", {{1, "status", "gateway.ComState.ComStatus"}, {2, "msg", "string"}}},
      {"gateway.Update", {{1, "deltas", "gateway.Delta", true}}},
      {"gateway.Delta",
       {{1, "id", "api.ID"}, {2, "type", "gateway.Delta.DeltaType"}, {3, "value", "bytes"}}},
      {"gateway.ActionResponse", {{1, "id", "api.ID"}, {2, "actionExecuted", "bytes"}}},
      {"gateway.Trigger", {{1, "id", "api.ID"}, {2, "value", "bytes"}}},
      {"gateway.CommandRequest",
       {{1, "id", "api.ID"},
        {2, "type", "gateway.CommandRequest.CommandType"},
        {3, "payload", "bytes"}}},
  };
  return kMessages;
}

TEST(Schema, MessagesHaveExactlyTheirFields) {
  // Make sure both files are linked in and registered.
  ASSERT_NE(gateway::AgentCommand::descriptor(), nullptr);
  // Calling into the generated code of each file keeps the linker from dropping it, without which
  // the lookups below could find nothing.
  ASSERT_NE(api::Ack::descriptor(), nullptr);
  for (const MessageSpec& expected : Messages()) {
    SCOPED_TRACE(expected.name);
    // Gives null when a message was renamed or moved to another package, which ends the test at
    // the next line.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(expected.name);
    ASSERT_NE(d, nullptr);
    // The syntax decides whether a plain scalar at its default is written at all, so changing it
    // would alter the bytes even with the same fields.
    EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Must be fatal: the loop uses the same index for the table, which would be overrun if the
    // schema had gained a field.
    ASSERT_EQ(d->field_count(), static_cast<int>(expected.fields.size()));
    for (int i = 0; i < d->field_count(); ++i) {
      // The index counts declarations and not field numbers, so the number is compared separately.
      const FieldDescriptor* f = d->field(i);
      const FieldSpec& want = expected.fields[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(f->name(), want.name);
      EXPECT_EQ(TypeOf(f), want.type);
      EXPECT_EQ(f->is_repeated(), want.repeated);
      // The optional keyword would give a scalar explicit presence, and a zero that was set would
      // then appear on the wire.
      EXPECT_FALSE(f->has_optional_keyword());
      // The real oneof leaves out the synthetic ones that protobuf creates for optional fields. In
      // AgentCommand every field must report "data"; in the other messages the result is null and
      // compares as an empty name.
      const auto* oneof = f->real_containing_oneof();
      EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), want.oneof);
    }
  }
}

TEST(Schema, FilesAndPackages) {
  const auto* common = api::Ack::descriptor()->file();
  const auto* gw = gateway::AgentCommand::descriptor()->file();
  // The path is relative to the root the schema was compiled from, and the same string is what an
  // importing file refers to.
  EXPECT_EQ(common->name(), "common.proto");
  EXPECT_EQ(common->package(), "api");
  EXPECT_EQ(gw->name(), "gateway/gateway.proto");
  EXPECT_EQ(gw->package(), "gateway");
  // Fatal because the next two lines read dependencies 0 and 1. They are listed in the order of
  // the import statements.
  ASSERT_EQ(gw->dependency_count(), 2);
  EXPECT_EQ(gw->dependency(0)->name(), "common.proto");
  EXPECT_EQ(gw->dependency(1)->name(), "google/protobuf/struct.proto");
  ASSERT_EQ(common->dependency_count(), 1);
  EXPECT_EQ(common->dependency(0)->name(), "google/protobuf/struct.proto");
  // Top-level messages in file order.
  std::vector<std::string> names;
  for (int i = 0; i < common->message_type_count(); ++i)
    names.push_back(common->message_type(i)->name());
  // The whole list is compared, so a message added to the file fails here; the lookups by name in
  // the field test would not notice it.
  EXPECT_EQ(names, (std::vector<std::string>{"Metadata", "ID", "ValueUpdated", "ActionExecuted",
                                             "ActionRequested", "Ack"}));
  names.clear();
  for (int i = 0; i < gw->message_type_count(); ++i) names.push_back(gw->message_type(i)->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"AgentCommand", "Thing", "Property", "Delete", "Write",
                                      "Config", "Writes", "Action", "ComState", "Update", "Delta",
                                      "ActionResponse", "Trigger", "CommandRequest"}));
}

// Both the names and the numbers are compared. The number is what travels, so renumbering would
// change what a peer reads, while a rename would break code that uses the name.
TEST(Schema, Enumerations) {
  struct EnumSpec {
    std::string name;
    std::vector<std::pair<std::string, int>> values;
  };
  // The first value of a proto3 enum is 0 and is also what an unset field reads as: a ComState
  // without a status reads as ERROR, a Delta without a type as UNCHANGED.
  const std::vector<EnumSpec> specs = {
      {"api.ResponseStatus",
       {{"UNKNOWN", 0}, {"SUCCESS", 1}, {"FAILURE", 2}, {"REJECTED", 3}, {"CANCELED", 4}}},
      {"gateway.ComState.ComStatus",
       {{"ERROR", 0}, {"INITIALIZE", 1}, {"READY", 2}, {"TERMINATED", 3}}},
      {"gateway.Delta.DeltaType", {{"UNCHANGED", 0}, {"READ", 1}, {"WROTE", 2}}},
      {"gateway.CommandRequest.CommandType",
       {{"UNKNOWN", 0},
        {"CREATE_THING", 1},
        {"DELETE_THING", 2},
        {"UPDATE_THING", 3},
        {"CREATE_PROPERTY", 4},
        {"DELETE_PROPERTY", 5},
        {"UPDATE_PROPERTY", 6}}},
  };
  for (const EnumSpec& expected : specs) {
    SCOPED_TRACE(expected.name);
    const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName(expected.name);
    ASSERT_NE(e, nullptr);
    // Fatal for the same reason as the field count: the loop indexes the table with the
    // descriptor's index.
    ASSERT_EQ(e->value_count(), static_cast<int>(expected.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), expected.values[static_cast<size_t>(i)].first);
      EXPECT_EQ(e->value(i)->number(), expected.values[static_cast<size_t>(i)].second);
    }
  }
  // ResponseStatus is top level; the other three are nested in their messages.
  EXPECT_EQ(api::ResponseStatus_descriptor()->containing_type(), nullptr);
  // Nesting matters to names, because enum values live in the scope around their enum. This lets
  // CommandType have its own UNKNOWN beside the one in the api package.
  EXPECT_EQ(gateway::ComState::ComStatus_descriptor()->containing_type(),
            gateway::ComState::descriptor());
  EXPECT_EQ(gateway::Delta::DeltaType_descriptor()->containing_type(),
            gateway::Delta::descriptor());
  EXPECT_EQ(gateway::CommandRequest::CommandType_descriptor()->containing_type(),
            gateway::CommandRequest::descriptor());
}

TEST(Schema, ServiceMethodsPathsAndShapes) {
  struct MethodSpec {
    std::string name, input, output;
    bool client_streaming, server_streaming;
  };
  // In ReceiveCommand the usual roles are swapped: the client streams acks as requests, and the
  // gateway streams commands back as responses. The rows follow the order in which the service
  // declares its methods.
  const std::vector<MethodSpec> specs = {
      {"ReceiveCommand", "api.Ack", "gateway.AgentCommand", true, true},
      {"SendValueUpdate", "gateway.Update", "api.Ack", false, false},
      {"SendActionResponse", "gateway.ActionResponse", "api.Ack", false, false},
      {"SendEventTrigger", "gateway.Trigger", "api.Ack", false, false},
      {"SendSyncCommandRequest", "gateway.CommandRequest", "gateway.AgentCommand", false, true},
      {"SendAsyncCommandRequest", "gateway.CommandRequest", "api.Ack", false, false},
  };
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("gateway.Gateway");
  ASSERT_NE(service, nullptr);
  // Comparing the count catches a method that was added as well as one that was removed, and keeps
  // the index within the table.
  ASSERT_EQ(service->method_count(), static_cast<int>(specs.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const MethodSpec& want = specs[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    // gRPC addresses a method by the path /package.Service/Method, so renaming the package, the
    // service or the method would make a peer answer that it is not implemented.
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(), "/gateway.Gateway/" + want.name);
    EXPECT_EQ(m->input_type()->full_name(), want.input);
    EXPECT_EQ(m->output_type()->full_name(), want.output);
    // The streaming flags are not part of the path: a peer with another shape would still be
    // reached but would disagree on how many messages to expect.
    EXPECT_EQ(m->client_streaming(), want.client_streaming);
    EXPECT_EQ(m->server_streaming(), want.server_streaming);
  }
}

// The generated client stub has the shapes the command stream and the outbound calls use.
using Stub = gateway::Gateway::Stub;
using Ctx = grpc::ClientContext*;
// A bidirectional call takes only the context, since requests are written later through the
// returned object. declval stands in for the arguments without creating a stub or a channel, and a
// mismatch stops the build.
static_assert(
    std::is_same_v<decltype(std::declval<Stub&>().ReceiveCommand(std::declval<Ctx>())),
                   std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>>>);
// With server streaming the single request is passed up front, and the returned object can only
// read.
static_assert(
    std::is_same_v<decltype(std::declval<Stub&>().SendSyncCommandRequest(
                       std::declval<Ctx>(), std::declval<const gateway::CommandRequest&>())),
                   std::unique_ptr<grpc::ClientReader<gateway::AgentCommand>>>);
// A unary call blocks, fills the Ack through the pointer and reports the outcome of the transport
// in the returned Status. The Ack has a status of its own, so a caller has two results to look at.
static_assert(std::is_same_v<decltype(std::declval<Stub&>().SendValueUpdate(
                                 std::declval<Ctx>(), std::declval<const gateway::Update&>(),
                                 std::declval<api::Ack*>())),
                             grpc::Status>);
static_assert(
    std::is_same_v<decltype(std::declval<Stub&>().SendActionResponse(
                       std::declval<Ctx>(), std::declval<const gateway::ActionResponse&>(),
                       std::declval<api::Ack*>())),
                   grpc::Status>);
static_assert(std::is_same_v<decltype(std::declval<Stub&>().SendEventTrigger(
                                 std::declval<Ctx>(), std::declval<const gateway::Trigger&>(),
                                 std::declval<api::Ack*>())),
                             grpc::Status>);
// Takes the same request type as the synchronous variant but yields a single Ack in place of a
// stream of commands.
static_assert(
    std::is_same_v<decltype(std::declval<Stub&>().SendAsyncCommandRequest(
                       std::declval<Ctx>(), std::declval<const gateway::CommandRequest&>(),
                       std::declval<api::Ack*>())),
                   grpc::Status>);

}  // namespace
