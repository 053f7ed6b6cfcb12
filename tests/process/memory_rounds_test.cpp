// A measurement, not a test: the resident memory of one agent over rounds of thing commands,
// each round ending with every thing deleted. It prints the figures; memory that stays after
// the things are gone shows up as growth from round to round. Run it on a release build with
// the binary under test in COAP_AGENT_UNDER_TEST (e.g. build-release/coap-agent) and the
// options --gtest_also_run_disabled_tests --gtest_filter='*MemoryRounds*'.
// MEMORY_ROUNDS_REUSE_IDS=1 gives every round the same thing ids (otherwise each round has
// new ones), which tells memory kept per thing id from memory kept per command;
// MEMORY_ROUNDS_CONNECT=1 also connects every thing (to a closed port) before deleting it, and
// MEMORY_ROUNDS_DISCONNECT=1 disconnects it again first. MEMORY_ROUNDS and MEMORY_ROUNDS_THINGS
// set the number of rounds (3) and of things per round (2,500). Each round's line gives the
// milliseconds since the agent started, so that a heap profile of the agent (COAP_AGENT_UNDER_TEST
// a script that runs it under heaptrack) can be read at the same moments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AgentStart;
using tests::support::ChildProcess;
using tests::support::FakeGateway;

double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

TEST(MemoryRounds, DISABLED_ResidentMemoryAfterEachRound) {
  auto number = [](const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
  };
  const int kRounds = number("MEMORY_ROUNDS", 3);
  const int kThingsPerRound = number("MEMORY_ROUNDS_THINGS", 2500);  // four commands each (more with actions)
  const char* binary = std::getenv("COAP_AGENT_UNDER_TEST");
  const bool reuseIds = std::getenv("MEMORY_ROUNDS_REUSE_IDS") != nullptr;
  const bool connect = std::getenv("MEMORY_ROUNDS_CONNECT") != nullptr;
  const bool disconnect = connect && std::getenv("MEMORY_ROUNDS_DISCONNECT") != nullptr;
  const auto started = std::chrono::steady_clock::now();
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  std::unique_ptr<ChildProcess> agent = tests::support::StartAgent(binary ? binary : COAP_AGENT_BINARY, gw.Address(),
                                                                   AgentStart().As("memory", "memory-token"));
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(gw.WaitForAcks(1, 20s));
  std::printf("before: %.1f MB\n", ResidentMegabytes(agent->Pid()));
  size_t sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t first = reuseIds ? 1 : 1 + static_cast<uint64_t>(round) * kThingsPerRound;
    for (uint64_t thing = first; thing < first + kThingsPerRound; ++thing) {
      gateway::AgentCommand command;
      command.mutable_thing()->mutable_id()->set_thingid(thing);
      ASSERT_TRUE(gw.Send(command));
      command.Clear();
      command.mutable_config()->mutable_id()->set_thingid(thing);
      auto& fields = *command.mutable_config()->mutable_value()->mutable_fields();
      fields["rate"].set_number_value(1000);
      fields["service-discovery"].set_bool_value(false);
      auto& address = *fields["address"].mutable_struct_value()->mutable_fields();
      address["ip"].set_string_value("127.0.0.1");
      address["port"].set_number_value(9);
      auto& multicast = *fields["multicast"].mutable_struct_value()->mutable_fields();
      multicast["ip"].set_string_value("224.0.1.187");
      multicast["port"].set_number_value(5683);
      ASSERT_TRUE(gw.Send(command));
      command.Clear();
      command.mutable_property()->mutable_id()->set_thingid(thing);
      command.mutable_property()->mutable_id()->set_name("temperature-" + std::to_string(thing));
      command.mutable_property()->set_type(3);
      (*command.mutable_property()->mutable_attributes()->mutable_fields())["path"].set_string_value("sensors/t");
      ASSERT_TRUE(gw.Send(command));
      if (connect) {
        command.Clear();
        command.mutable_action()->mutable_id()->set_thingid(thing);
        command.mutable_action()->mutable_id()->set_name("connect");
        command.mutable_action()->mutable_request()->set_action_id("c-" + std::to_string(thing));
        ASSERT_TRUE(gw.Send(command));
        ++sent;
      }
      if (disconnect) {
        command.Clear();
        command.mutable_action()->mutable_id()->set_thingid(thing);
        command.mutable_action()->mutable_id()->set_name("disconnect");
        command.mutable_action()->mutable_request()->set_action_id("d-" + std::to_string(thing));
        ASSERT_TRUE(gw.Send(command));
        ++sent;
      }
      command.Clear();
      command.mutable_delete_()->mutable_id()->set_thingid(thing);
      ASSERT_TRUE(gw.Send(command));
      sent += 4;
      // Keep the outbox short: wait for the Acks every few hundred commands.
      if (thing % 100 == 0) {
        ASSERT_TRUE(gw.WaitForAcks(1 + sent, 60s));
      }
    }
    ASSERT_TRUE(gw.WaitForAcks(1 + sent, 60s));
    std::this_thread::sleep_for(500ms);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("after round %d (%zu commands, %lld ms): %.1f MB\n", round + 1, sent, static_cast<long long>(elapsed),
                ResidentMegabytes(agent->Pid()));
  }
  size_t failed = 0;
  std::string firstFailure;
  for (const auto& ack : gw.Acks()) {
    if (ack.status() != api::FAILURE) continue;
    if (failed++ == 0) firstFailure = ack.msg();
  }
  std::printf("failed commands: %zu of %zu (first: %s)\n", failed, sent, firstFailure.c_str());
}

}  // namespace
