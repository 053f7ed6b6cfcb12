/*
 * Implements a recording agent and the builders of the commands sent to it. Handler calls are
 * turned into a short text and passed to Record, which stores the text, wakes waiters and looks up
 * what the test asked to happen for exactly that text. The texts, failures, hooks, service and
 * scope share one mutex, since handlers and the test may run on different threads. The builders
 * fill just enough of an AgentCommand to select its kind and identify its target.
 */
#include "tests/agentkit/rpc/rpc_fixtures.h"

#include <google/protobuf/struct.pb.h>

namespace rpctest {

// Copies the failure and the hook under the lock but runs the hook after releasing it, so a hook
// may block or call Calls() without deadlock. An error from the hook wins over one set by FailOn;
// with neither, the default Error is returned.
Error RecordingAgent::Record(const std::string& call) {
  std::function<Error()> hook;
  Error failure;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = failures_.find(call); it != failures_.end()) failure = it->second;
    if (auto it = hooks_.find(call); it != hooks_.end()) hook = it->second;
  }
  // Wakes waiters before the hook runs, so a test can see the call while its handler is still
  // blocked.
  changed_.notify_all();
  if (hook) {
    if (Error err = hook()) return err;
  }
  return failure;
}

Error RecordingAgent::Close() { return Record("Close"); }

Error RecordingAgent::HandleAction(const gateway::Action& action) {
  return Record("action " + std::to_string(action.id().thingid()) + " " + action.id().name());
}

Error RecordingAgent::HandleComState(const gateway::ComState& state) {
  return Record("comstate " + gateway::ComState::ComStatus_Name(state.status()));
}

Error RecordingAgent::HandleConfiguration(const gateway::Config& config) {
  return Record("config " + std::to_string(config.id().thingid()));
}

// The name follows a space even when it is empty, so deleting thing 1 without a name records
// "delete 1 " with a trailing space.
Error RecordingAgent::HandleDelete(const gateway::Delete& del) {
  return Record("delete " + std::to_string(del.id().thingid()) + " " + del.id().name());
}

Error RecordingAgent::HandleProperty(const gateway::Property& property) {
  return Record("property " + std::to_string(property.id().thingid()) + " " + property.id().name());
}

Error RecordingAgent::HandleThing(const gateway::Thing& thing) {
  return Record("thing " + std::to_string(thing.id().thingid()));
}

Error RecordingAgent::HandleWrite(const gateway::Write& write) {
  return Record("write " + std::to_string(write.id().thingid()) + " " + write.id().name());
}

Error RecordingAgent::Initialize(agentkit::runtime::ScopePtr scope,
                                 std::shared_ptr<agentkit::baseagent::Service> service) {
  {
    // Stored before recording, so a test that has seen "Initialize" gets both from service() and
    // scope().
    std::lock_guard lock(mu_);
    scope_ = std::move(scope);
    service_ = std::move(service);
  }
  return Record("Initialize");
}

std::vector<std::string> RecordingAgent::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingAgent::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

size_t RecordingAgent::Count(const std::string& call) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c == call ? 1 : 0;
  return n;
}

// Also true at once for a call recorded before the wait began, unless ClearCalls has removed it.
bool RecordingAgent::WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& c : calls_) {
      if (c == call) return true;
    }
    return false;
  });
}

// Stays in force for every later call with this text, and a second error for the same text
// replaces the first.
void RecordingAgent::FailOn(const std::string& call, Error err) {
  std::lock_guard lock(mu_);
  failures_[call] = std::move(err);
}

void RecordingAgent::OnCall(const std::string& call, std::function<Error()> hook) {
  std::lock_guard lock(mu_);
  hooks_[call] = std::move(hook);
}

std::shared_ptr<agentkit::baseagent::Service> RecordingAgent::service() const {
  std::lock_guard lock(mu_);
  return service_;
}

agentkit::runtime::ScopePtr RecordingAgent::scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

namespace {

void SetId(api::ID* id, uint64_t thing, const std::string& name) {
  id->set_thingid(thing);
  id->set_name(name);
}

}  // namespace

gateway::AgentCommand ThingCmd(uint64_t thing) {
  gateway::AgentCommand c;
  SetId(c.mutable_thing()->mutable_id(), thing, "");
  return c;
}

gateway::AgentCommand PropertyCmd(uint64_t thing, const std::string& name) {
  gateway::AgentCommand c;
  SetId(c.mutable_property()->mutable_id(), thing, name);
  return c;
}

gateway::AgentCommand DeleteCmd(uint64_t thing, const std::string& name) {
  gateway::AgentCommand c;
  SetId(c.mutable_delete_()->mutable_id(), thing, name);
  return c;
}

gateway::AgentCommand WriteCmd(uint64_t thing, const std::string& name) {
  gateway::AgentCommand c;
  SetId(c.mutable_write()->mutable_id(), thing, name);
  c.mutable_write()->mutable_value()->set_number_value(1);
  return c;
}

gateway::AgentCommand WritesCmd(uint64_t thing, const std::vector<std::string>& names) {
  gateway::AgentCommand c;
  // Sets the writes field even when names is empty. The writes carry an id but no value, unlike
  // the one from WriteCmd.
  gateway::Writes* writes = c.mutable_writes();
  for (const auto& name : names) SetId(writes->add_writes()->mutable_id(), thing, name);
  return c;
}

gateway::AgentCommand ActionCmd(uint64_t thing, const std::string& name) {
  gateway::AgentCommand c;
  SetId(c.mutable_action()->mutable_id(), thing, name);
  c.mutable_action()->mutable_request()->set_action_id("req-" + name);
  return c;
}

gateway::AgentCommand ConfigCmd(uint64_t thing, std::optional<std::map<std::string, std::string>> value) {
  gateway::AgentCommand c;
  SetId(c.mutable_config()->mutable_id(), thing, "");
  // No map leaves the config's value unset, while an empty map still sets an empty Struct.
  if (value) {
    google::protobuf::Struct* s = c.mutable_config()->mutable_value();
    for (const auto& [k, v] : *value) (*s->mutable_fields())[k].set_string_value(v);
  }
  return c;
}

gateway::AgentCommand ComStateCmd(int status, const std::string& msg) {
  gateway::AgentCommand c;
  // The cast lets a test send a number that has no ComStatus name.
  c.mutable_communicationstatus()->set_status(static_cast<gateway::ComState::ComStatus>(status));
  c.mutable_communicationstatus()->set_msg(msg);
  return c;
}

agentkit::agentconfig::Config TestConfig(const std::string& gateway) {
  agentkit::agentconfig::Config config;
  config.Id = "agent-7";
  config.Type = "coap";
  config.Token = "tok-secret-123";
  config.Gateway = gateway;
  config.Debug = true;
  config.ControllerId = "";
  config.ControllerSecret = "";
  return config;
}

}  // namespace rpctest
