// Guarantees of the coap-agent binary that must hold for as long as it runs: a gateway that
// goes away and comes back is served again every time without the agent gathering descriptors
// or threads, and a burst of valid, failing and undecodable commands is answered one Ack per
// command, in order, with the agent still answering afterwards.
//
// The agent's back-off cannot be shortened from its command line: a connection that lived
// longer than one second restarts the back-off at one second, so each gateway restart costs
// about two seconds.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/records.h"
#include "tests/support/undecodable_commands.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AgentStart;
using tests::support::ChildProcess;
using tests::support::CoapTestDevice;
using tests::support::ExitStatus;
using tests::support::ActionCommand;
using tests::support::ConfigCommand;
using tests::support::FakeGateway;
using tests::support::PropertyCommand;
using tests::support::ThingCommand;

constexpr std::chrono::milliseconds kLimit = 20s;
constexpr int kInt32 = 3;

// A configuration without a value ("configuration not found").
gateway::AgentCommand ConfigWithoutValue(uint64_t thing) {
  gateway::AgentCommand command;
  command.mutable_config()->mutable_id()->set_thingid(thing);
  return command;
}

// A configuration whose value is present and empty ("empty configuration").
gateway::AgentCommand EmptyConfigCommand(uint64_t thing) {
  gateway::AgentCommand command = ConfigWithoutValue(thing);
  command.mutable_config()->mutable_value();
  return command;
}

// gRPC's elastic worker pools: gRPC starts more of these under load and ends them when idle, so
// their number says nothing about the agent keeping threads.
bool IsElasticGrpcThread(const std::string& name) {
  return name == "event_engine" || name == "default-executo" || name == "grpc_global_tim";
}

// The open descriptors and the threads of a process: every thread by name, except gRPC's
// elastic pools, which are only counted.
struct Resources {
  size_t descriptors = 0;
  std::multiset<std::string> threads;  // by name
  size_t grpcPool = 0;
  bool operator==(const Resources&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Resources& r) {
  out << r.descriptors << " descriptors, " << r.threads.size() << " threads (";
  for (const auto& name : r.threads) out << " " << name;
  return out << " ) and " << r.grpcPool << " in gRPC's pools";
}

std::string ToText(const Resources& r) {
  std::ostringstream out;
  out << r;
  return out.str();
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

Resources ResourcesOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Resources resources;
  resources.descriptors = Entries(proc + "/fd").size();
  for (const auto& task : Entries(proc + "/task")) {
    std::ifstream comm(proc + "/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (IsElasticGrpcThread(name)) {
      ++resources.grpcPool;
    } else {
      resources.threads.insert(name);
    }
  }
  return resources;
}

// The resources once they have stayed the same for a while: threads and descriptors that
// come and go with a call or a request in flight are not counted.
Resources SettledResourcesOf(pid_t pid) {
  Resources last = ResourcesOf(pid);
  int same = 0;
  for (int sample = 0; sample < 100 && same < 5; ++sample) {
    std::this_thread::sleep_for(50ms);
    Resources now = ResourcesOf(pid);
    same = now == last ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

class Endurance : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start()); }

  void TearDown() override {
    if (!agent_) return;
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    std::optional<ExitStatus> status = agent_->Wait(kLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
    EXPECT_EQ(agent_->Stderr(), "");
  }

  void StartAgent() {
    agent_ = tests::support::StartAgent(COAP_AGENT_BINARY, gw_.Address(),
                                        AgentStart().As("endurance", "endurance-token"));
    ASSERT_NE(agent_, nullptr);
  }

  void Ok(const gateway::AgentCommand& command) {
    std::optional<api::Ack> ack = gw_.SendAndWait(command, kLimit);
    ASSERT_TRUE(ack.has_value()) << "no Ack for " << command.ShortDebugString();
    EXPECT_EQ(ack->status(), api::SUCCESS) << command.ShortDebugString() << " -> " << ack->msg();
  }

  // Creates `thing` for `device`, connects it and waits until it has been polled.
  void PollThing(uint64_t thing, CoapTestDevice& device, const std::string& actionId) {
    Ok(ThingCommand(thing));
    Ok(ConfigCommand(thing, device.Port(), 100));
    Ok(PropertyCommand(thing, "v", kInt32, "v"));
    device.ClearRequests();
    Ok(ActionCommand(thing, "connect", actionId));
    EXPECT_TRUE(device.WaitForRequests(2, kLimit)) << "thing " << thing << " is not polled";
  }

  FakeGateway gw_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(Endurance, AGatewayRestartedTwentyTimesIsServedEveryTime) {
  constexpr int kRestarts = 20;
  CoapTestDevice device;
  device.SetResource("v", {.payload = "1"});
  StartAgent();
  std::optional<Resources> afterFirst;
  for (int cycle = 0; cycle <= kRestarts; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(gw_.WaitForStreams(static_cast<size_t>(cycle) + 1, kLimit)) << agent_->Stdout();
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw_.WaitForAcks(1, kLimit));
    // Every connection starts without devices: the thing is set up again each time.
    PollThing(7, device, "connect-" + std::to_string(cycle));
    if (cycle == 0) afterFirst = SettledResourcesOf(agent_->Pid());
    if (cycle == kRestarts) break;
    // A connection that lived past the first back-off wait restarts the back-off sequence, so
    // the retry budget is never spent however often the gateway goes away.
    std::this_thread::sleep_until(opened + 1200ms);
    ASSERT_TRUE(gw_.Restart()) << "the gateway's port was taken";
  }
  const Resources last = SettledResourcesOf(agent_->Pid());
  const std::string both = "after the first cycle: " + ToText(*afterFirst) + "; after the last: " + ToText(last);
  EXPECT_EQ(last.descriptors, afterFirst->descriptors) << both;
  EXPECT_EQ(last.threads, afterFirst->threads) << both;
  // Bounded, not equal: gRPC sizes its own pools to the load of the moment.
  EXPECT_LE(last.grpcPool, afterFirst->grpcPool + 2) << both;
  const std::string out = agent_->Stdout();
  EXPECT_EQ(out.find("max retries reached"), std::string::npos) << out;
}

TEST_F(Endurance, ABurstOfMixedCommandsIsAnsweredOneAckPerCommandInOrder) {
  constexpr size_t kCommands = 2000;
  StartAgent();
  ASSERT_TRUE(gw_.WaitForAcks(1, kLimit)) << agent_->Stdout();

  // Commands whose Ack text is known, so that every Ack can be matched to its command.
  const auto undecodable = tests::support::UndecodableCommands();
  struct Expected {
    api::ResponseStatus status;
    std::string msg;
  };
  std::vector<Expected> expected;
  for (size_t i = 0; i < kCommands; ++i) {
    switch (i % 5) {
      case 0: {
        const auto& bad = undecodable[(i / 5) % undecodable.size()];
        ASSERT_TRUE(gw_.SendRaw(bad.bytes));
        expected.push_back({api::FAILURE, "cannot decode command: " + bad.reason});
        break;
      }
      case 1:
        ASSERT_TRUE(gw_.Send(ThingCommand(1000 + i)));
        expected.push_back({api::SUCCESS, ""});
        break;
      case 2:
        ASSERT_TRUE(gw_.Send(ConfigWithoutValue(1000 + i - 1)));
        expected.push_back({api::FAILURE, "configuration not found"});
        break;
      case 3:
        ASSERT_TRUE(gw_.Send(gateway::AgentCommand()));
        expected.push_back({api::FAILURE, "command type not supported: none"});
        break;
      default:
        ASSERT_TRUE(gw_.Send(EmptyConfigCommand(1000 + i - 3)));
        expected.push_back({api::FAILURE, "empty configuration"});
        break;
    }
  }
  ASSERT_TRUE(gw_.WaitForAcks(1 + kCommands, 60s)) << gw_.Acks().size() - 1 << " Acks for " << kCommands;
  const std::vector<api::Ack> acks = gw_.Acks();
  ASSERT_EQ(acks.size(), 1 + kCommands) << "one Ack per command, no more";
  size_t mismatches = 0;
  for (size_t i = 0; i < kCommands; ++i) {
    const api::Ack& ack = acks[i + 1];
    if (ack.status() == expected[i].status && ack.msg() == expected[i].msg) continue;
    if (++mismatches <= 5) {
      ADD_FAILURE() << "command " << i << ": Ack " << api::ResponseStatus_Name(ack.status()) << " \"" << ack.msg()
                    << "\", expected " << api::ResponseStatus_Name(expected[i].status) << " \"" << expected[i].msg
                    << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(gw_.StreamCount(), 1u) << "the stream was never broken";

  // The agent still works: a thing is created, configured, connected and polled.
  CoapTestDevice device;
  device.SetResource("v", {.payload = "5"});
  PollThing(9, device, "after-burst");
}

}  // namespace
