/*
 * Turns what the gateway simulator sees of its agents into output lines. Each public reporting
 * method builds both forms of its event, the JSON fields and a readable label with text, and
 * passes them to Emit, which picks one by the view's style, stamps it with the time and writes it;
 * Update alone looks at the style itself, because it groups deltas differently in each form. The
 * helpers before the class methods turn enum values, command targets and call metadata into
 * printable text. The style and the thing names never change after construction, so only the write
 * to the stream needs the lock.
 */
#include "tools/gatewaysim/event_view.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "tools/gatewaysim/value_json.h"

namespace tools::gatewaysim {

using agentkit::runtime::MutexLock;

namespace {

using ojson = nlohmann::ordered_json;

// Texts from the agent or the device may hold anything; invalid UTF-8 is replaced, never thrown on.
std::string Dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Writes the text as a JSON string, so quotes and line breaks in it come out escaped and a foreign
// text cannot split a readable line in two.
std::string Quoted(const std::string& text) { return Dump(ojson(text)); }

// Wall-clock time as milliseconds since the Unix epoch; it can jump when the system clock is set,
// so it dates events and does not measure durations.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits the time into whole seconds for the calendar and a remainder for the fraction:
// 1700000001250 gives 1700000001 s and ".250". localtime_r fills a local struct, which matters
// because events may be reported from several threads at once.
std::string LocalClock(int64_t millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis % 1000);
}

// The short method name of a full path ("/gateway.Gateway/SendValueUpdate" -> "SendValueUpdate").
std::string ShortMethod(const std::string& method) {
  const size_t slash = method.rfind('/');
  return slash == std::string::npos ? method : method.substr(slash + 1);
}

// The identity entries of the call metadata that may be shown: the token and the controller
// secret are left out.
ojson ShownMetadata(const RecordedCall& call) {
  ojson out = ojson::object();
  // An allowlist: a metadata entry stays out of the output until its key is added here. The order
  // of the keys is also the order in which they are printed.
  for (const char* key : {"protocol_version", "type", "id", "controller-id"}) {
    if (auto value = call.Get(key)) out[key] = *value;
  }
  return out;
}

// Protobuf returns an empty name for a number the enum does not define, which a peer with a newer
// schema may send; the number itself is printed then.
std::string AckStatusName(api::ResponseStatus status) {
  const std::string& name = api::ResponseStatus_Name(status);
  return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

std::string ComStatusName(gateway::ComState::ComStatus status) {
  const std::string& name = gateway::ComState::ComStatus_Name(status);
  return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

// The thing and member a command addresses: (thing id, name); (0, "") when it has none.
std::pair<uint64_t, std::string> Target(const gateway::AgentCommand& command) {
  // Without a default label, a compiler that checks enum switches can point out a command kind
  // added later. The return after the switch covers values outside the enum.
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return {command.thing().id().thingid(), ""};
    case gateway::AgentCommand::kProperty:
      return {command.property().id().thingid(), command.property().id().name()};
    case gateway::AgentCommand::kDelete:
      return {command.delete_().id().thingid(), command.delete_().id().name()};
    case gateway::AgentCommand::kWrite:
      return {command.write().id().thingid(), command.write().id().name()};
    case gateway::AgentCommand::kWrites:
      // A batch is represented by the thing of its first write alone, with no member name, even if
      // later writes address other things. An empty batch has no target.
      if (command.writes().writes_size() > 0) return {command.writes().writes(0).id().thingid(), ""};
      return {0, ""};
    case gateway::AgentCommand::kAction:
      return {command.action().id().thingid(), command.action().id().name()};
    case gateway::AgentCommand::kConfig:
      return {command.config().id().thingid(), ""};
    case gateway::AgentCommand::kCommunicationStatus:
    case gateway::AgentCommand::DATA_NOT_SET:
      return {0, ""};
  }
  return {0, ""};
}

}  // namespace

// A code outside the list prints as its number, so a status of 99 becomes "99" rather than an
// empty text.
std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return std::to_string(static_cast<int>(code));
  }
}

// These strings appear as the "command" field of JSON acks and at the start of most readable ones,
// so changing one changes what scripts have to match.
std::string CommandKind(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing: return "thing";
    case gateway::AgentCommand::kProperty: return "property";
    case gateway::AgentCommand::kDelete: return "delete";
    case gateway::AgentCommand::kWrite: return "write";
    case gateway::AgentCommand::kWrites: return "writes";
    case gateway::AgentCommand::kAction: return "action";
    case gateway::AgentCommand::kConfig: return "config";
    case gateway::AgentCommand::kCommunicationStatus: return "communicationStatus";
    case gateway::AgentCommand::DATA_NOT_SET: return "none";
  }
  return "none";
}

EventView::EventView(std::ostream& out, ViewStyle style, std::map<uint64_t, std::string> thingNames)
    : style_(style), thingNames_(std::move(thingNames)), out_(out) {}

// Names are optional labels: id 1 named "boiler" gives "thing 1 (boiler)", while an id that is not
// in the map or has an empty name gives just "thing 1".
std::string EventView::Thing(uint64_t id) const {
  auto it = thingNames_.find(id);
  if (it == thingNames_.end() || it->second.empty()) return "thing " + std::to_string(id);
  return "thing " + std::to_string(id) + " (" + it->second + ")";
}

// Formats first and locks last, so threads hold each other up only for the write itself. The time
// is taken before the lock, so two events reported together can appear in the opposite order of
// their times. The label is padded to 11 characters to align the texts; a longer label is not cut
// and pushes its text to the right.
void EventView::Emit(const std::string& event, ojson fields, const std::string& label, const std::string& text) {
  const int64_t now = NowMillis();
  std::string line;
  if (style_ == ViewStyle::kJson) {
    ojson object = ojson::object();
    // ordered_json keeps insertion order, so "event" and "time" lead each line. A caller's field
    // with one of these names would replace the value set here.
    object["event"] = event;
    object["time"] = now;
    for (auto& [key, value] : fields.items()) object[key] = std::move(value);
    line = Dump(object);
  } else {
    line = fmt::format("{}  {:<11} {}", LocalClock(now), label, text);
  }
  MutexLock lock(mu_);
  // The line and its end go out under one lock, which keeps lines whole, and the flush lets a
  // reader on a pipe see the event at once.
  out_ << line << '\n' << std::flush;
}

void EventView::Listening(const std::string& address, size_t things, size_t steps, bool tokenChecked,
                          const std::string& transport) {
  Emit("listening",
       {{"address", address},
        {"things", things},
        {"steps", steps},
        {"tokenChecked", tokenChecked},
        {"transport", transport}},
       "listening",
       fmt::format("on {} with {} things and {} scenario steps; agent token {}; {}", address, things, steps,
                   tokenChecked ? "checked" : "not checked", transport));
}

// The same filtered metadata feeds both forms, so the readable details cannot show an entry that
// the JSON leaves out. The agent id is empty when the call carries none.
void EventView::Connected(size_t stream, const RecordedCall& call, bool tokenChecked) {
  const ojson metadata = ShownMetadata(call);
  const std::string id = call.Get("id").value_or("");
  std::string details;
  for (const auto& [key, value] : metadata.items()) {
    // The id already stands in front of the parentheses.
    if (key == "id") continue;
    if (!details.empty()) details += ", ";
    details += key + " " + Quoted(value.get<std::string>());
  }
  Emit("connected", {{"stream", stream + 1}, {"agent", id}, {"metadata", metadata}, {"tokenChecked", tokenChecked}},
       "connected", fmt::format("stream {}: agent {} ({}){}", stream + 1, Quoted(id), details,
                                tokenChecked ? ", token accepted" : ""));
}

void EventView::Refused(const RecordedCall& call, const grpc::Status& status) {
  const std::string id = call.Get("id").value_or("");
  const std::string code = StatusCodeName(status.error_code());
  Emit("refused",
       {{"method", ShortMethod(call.method)}, {"agent", id}, {"code", code}, {"reason", status.error_message()}},
       "refused", fmt::format("{} from agent {}: {} {}", ShortMethod(call.method), Quoted(id), code,
                              Quoted(status.error_message())));
}

// Describes an ack by the command it answers; a null `answered` means the ack that opens the
// stream. The readable text grows piece by piece: a write to "setpoint" of thing 1 starts as
// "write", then gains " thing 1 (boiler)", " setpoint" and " = 21.5", followed by the status and,
// if there is one, the agent's message.
void EventView::Ack(size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered) {
  const std::string status = AckStatusName(ack.status());
  ojson fields = {{"stream", stream + 1}};
  std::string what;
  if (!answered) {
    fields["command"] = "open";
    what = "stream opened";
  } else {
    const auto [thing, name] = Target(*answered);
    const std::string kind = CommandKind(*answered);
    fields["command"] = kind;
    // Target reports id 0 and an empty name for what a command lacks, so those fields are left out
    // instead of being printed as 0 or "".
    if (thing != 0) fields["thing"] = thing;
    if (!name.empty()) fields["name"] = name;
    // "thing 1 (boiler)", "config thing 1 (boiler)", "communicationStatus READY" ...
    what = answered->has_thing() && thing != 0 ? "" : kind;
    if (answered->has_communicationstatus()) {
      fields["state"] = ComStatusName(answered->communicationstatus().status());
      what += " " + ComStatusName(answered->communicationstatus().status());
    }
    if (thing != 0) what += (what.empty() ? "" : " ") + Thing(thing);
    if (!name.empty()) what += " " + name;
    if (answered->has_write()) what += " = " + Dump(ojson(ToJson(answered->write().value())));
    if (answered->has_action() && !answered->action().request().action_id().empty()) {
      what += " [" + answered->action().request().action_id() + "]";
    }
  }
  fields["status"] = status;
  fields["msg"] = ack.msg();
  Emit("ack", std::move(fields), "ack",
       fmt::format("stream {}: {} -> {}{}", stream + 1, what, status, ack.msg().empty() ? "" : ": " + ack.msg()));
}

// An empty list prints nothing in either style. A delta whose value could not be decoded is still
// reported, in JSON with a null value and an "error" in place of the timestamp, in readable form
// with a remark after its name.
void EventView::Update(const std::vector<RecordedDelta>& deltas) {
  auto typeName = [](gateway::Delta::DeltaType type) {
    const std::string& name = gateway::Delta::DeltaType_Name(type);
    return name.empty() ? std::to_string(static_cast<int>(type)) : name;
  };
  auto valueOf = [](const RecordedDelta& delta) {
    return delta.decoded ? ojson(ToJson(delta.value.value())) : ojson(nullptr);
  };
  if (style_ == ViewStyle::kJson) {
    for (const auto& delta : deltas) {
      ojson fields = {{"thing", delta.thingId}, {"property", delta.name}, {"type", typeName(delta.type)},
                      {"value", valueOf(delta)}};
      if (delta.decoded) {
        fields["timestamp"] = delta.value.timestamp();
      } else {
        fields["error"] = "the value is not a serialized ValueUpdated";
      }
      // The label and text stay empty because Emit ignores them in JSON style.
      Emit("delta", std::move(fields), "", "");
    }
    return;
  }
  // One line per run of deltas of the same thing and type.
  for (size_t i = 0; i < deltas.size();) {
    // Only neighbours are joined, so the order of arrival is kept. With READ deltas for things 1,
    // 1 and 2, the first pass has i = 0 and end = 2 and prints both members of thing 1 on one
    // line; the second starts at 2 and prints thing 2. end starts past i, so each pass moves
    // forward.
    size_t end = i + 1;
    while (end < deltas.size() && deltas[end].thingId == deltas[i].thingId && deltas[end].type == deltas[i].type) {
      ++end;
    }
    std::string text = Thing(deltas[i].thingId);
    for (size_t j = i; j < end; ++j) {
      text += (j == i ? " " : ", ") + deltas[j].name + " = ";
      text += deltas[j].decoded ? Dump(valueOf(deltas[j])) : "(not a serialized ValueUpdated)";
    }
    // The fields can be empty here because JSON style has already returned above.
    Emit("delta", ojson::object(), typeName(deltas[i].type), text);
    i = end;
  }
}

// An undecoded value becomes null and is therefore no object, so a "state" event that could not be
// decoded is printed by the general branch below.
void EventView::Trigger(const RecordedTrigger& trigger) {
  const nlohmann::json value = trigger.decoded ? ToJson(trigger.value.value()) : nlohmann::json(nullptr);
  if (trigger.name == "state" && value.is_object()) {
    // contains comes first because operator[] on a const JSON object must not be given a missing
    // key. A status or reason that is missing or is no string prints as empty.
    const std::string status = value.contains("status") && value["status"].is_string() ? value["status"].get<std::string>() : "";
    const std::string reason = value.contains("reason") && value["reason"].is_string() ? value["reason"].get<std::string>() : "";
    Emit("state",
         {{"thing", trigger.thingId}, {"status", status}, {"reason", reason}, {"timestamp", trigger.value.timestamp()}},
         "state", fmt::format("{} {}{}", Thing(trigger.thingId), status, reason.empty() ? "" : " " + Quoted(reason)));
    return;
  }
  Emit("trigger",
       {{"thing", trigger.thingId}, {"name", trigger.name}, {"value", ojson(value)},
        {"timestamp", trigger.value.timestamp()}},
       "event", fmt::format("{} {} = {}", Thing(trigger.thingId), trigger.name, Dump(ojson(value))));
}

// The action id in brackets matches the one Ack prints for the action command, so request and
// result can be paired in the output. An undecoded output prints as null.
void EventView::ActionResponse(const RecordedActionResponse& response) {
  const api::ActionExecuted& executed = response.executed;
  const std::string status = AckStatusName(executed.status());
  const ojson output = response.decoded ? ojson(ToJson(executed.output())) : ojson(nullptr);
  Emit("action",
       {{"thing", response.thingId}, {"action", response.name}, {"id", executed.action_id()}, {"status", status},
        {"output", output}, {"timestamp", executed.timestamp()}},
       "action", fmt::format("{} {} [{}] -> {} {}", Thing(response.thingId), response.name, executed.action_id(), status,
                             Dump(output)));
}

// The readable line gives the code and message only when the gateway ended the stream; the JSON
// form carries both in either case, so scripts can read them without looking at "by".
void EventView::StreamEnded(size_t stream, const StreamEnd& end) {
  const std::string code = StatusCodeName(end.status.error_code());
  std::string how = end.byAgent ? "closed by the agent" : "ended by the gateway with " + code;
  if (!end.byAgent && !end.status.error_message().empty()) how += " " + Quoted(end.status.error_message());
  Emit("stream-end",
       {{"stream", stream + 1}, {"by", end.byAgent ? "agent" : "gateway"}, {"code", code},
        {"msg", end.status.error_message()}},
       "stream end", fmt::format("stream {}: {}", stream + 1, how));
}

// Readable output files this under the label "scenario", while JSON names the event
// "timeline-done".
void EventView::TimelineDone(size_t stream) {
  Emit("timeline-done", {{"stream", stream + 1}}, "scenario",
       fmt::format("stream {}: every scenario command sent and answered", stream + 1));
}

void EventView::Stopped() { Emit("stopped", ojson::object(), "stopped", "gateway simulator stopped"); }

}  // namespace tools::gatewaysim
