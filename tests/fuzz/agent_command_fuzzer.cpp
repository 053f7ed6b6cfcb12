// Fuzz target: commands received from the gateway, from their bytes to the agent's handling.
//
// The input is a sequence of commands, each a 2-byte little-endian length and that many bytes
// of an encoded gateway AgentCommand. Each is decoded as the command stream decodes it,
// dispatched with GrpcClient::HandleCommand into a CoapAgent that holds test devices, and
// answered with the Ack the stream would send. Every exec starts from a fresh agent.
//
// Beyond "no crash, no hang": every decoded command gets exactly one Ack, the Ack is a
// message the stream can send (its text is valid UTF-8), and a failed command says why.
//
// Every CoAP connection the agent dials is redirected to one test device on 127.0.0.1, whatever
// address the fuzzed configuration names: nothing leaves the machine, nothing is resolved,
// and every request is answered at once (or refused with 4.04 for an unknown path).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>

#include "agent/agent.h"
#include "agentkit/agentconfig/config.h"
#include "agentkit/logger/logger.h"
#include "agentkit/rpc/grpc_client.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/utils/text.h"
#include "common.pb.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "device/env.h"
#include "gateway/gateway.pb.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/recording_service.h"

namespace {

using namespace std::chrono_literals;

// CoAP timing scaled down: a lost answer costs milliseconds, not the real time-outs.
device::coap::Settings FastCoap() {
  device::coap::Settings s;
  s.ackTimeout = 20ms;
  s.retransmitStep = 10ms;
  s.maxRetransmit = 1;
  s.responseLimit = 200ms;
  s.transferLimit = 200ms;
  // A secured device's handshake with the plain test device can only time out.
  s.handshakeLimit = 200ms;
  return s;
}

// What lives for the whole fuzzing process: the quiet logger, the test device and the
// dialler that sends every connection to it.
struct Environment {
  Environment() {
    agentkit::agentconfig::Config config;
    config.Debug = true;  // the debug lines are formatted too, and dropped
    agentkit::logger::CreateLogger(config, std::make_shared<spdlog::sinks::null_sink_mt>());
    device::coap::Startup();
    device.SetResource("temp", {.payload = "21.5"});
    device.SetResource("count", {.payload = "42"});
    device.SetResource("on", {.payload = "true"});
    device.SetResource("text", {.payload = "hello"});
    device.SetResource("list", {.payload = "[1,\"a\",{\"b\":null}]", .contentFormat = 50});
    device.SetResource("map", {.payload = "{\"a\":[true,2.5]}", .contentFormat = 50});
    // Every device, whatever address the input configures, is the test device.
    env.route = [target = device.Address()](const std::string&) { return target; };
  }

  tests::support::CoapTestDevice device;
  device::coap::EventLoop loop{"fuzz-io"};
  device::Env env{loop, FastCoap()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Environment* const environment = new Environment();  // lives until the process ends

  const agentkit::runtime::ScopePtr scope = agentkit::runtime::Scope::WithCancel(agentkit::runtime::Scope::Root());
  auto service = std::make_shared<tests::support::RecordingService>();
  std::shared_ptr<agent::CoapAgent> coapAgent = agent::NewCoapAgent(environment->env);
  if (coapAgent->Initialize(scope, service)) std::abort();
  {
    agentkit::rpc::GrpcClient client(agentkit::runtime::Metadata{}, coapAgent, nullptr);

    size_t commands = 0;
    size_t acks = 0;
    size_t at = 0;
    while (at + 2 <= size) {
      const size_t length = std::min<size_t>(data[at] | (size_t{data[at + 1]} << 8), size - at - 2);
      const uint8_t* bytes = data + at + 2;
      at += 2 + length;

      gateway::AgentCommand command;
      // Undecodable bytes are not a command; how the stream answers them is its own concern.
      if (!command.ParseFromArray(bytes, static_cast<int>(length))) continue;
      command.DiscardUnknownFields();
      ++commands;

      // As the stream thread answers a command.
      api::Ack ack;
      ack.set_status(api::SUCCESS);
      if (agentkit::Error err = client.HandleCommand(command)) {
        if (err.Text().empty()) std::abort();  // a failure that does not say why
        ack.set_status(api::FAILURE);
        ack.set_msg(agentkit::utils::EscapeInvalidUtf8(err.Text()));
      }
      std::string wire;
      if (!ack.SerializeToString(&wire)) std::abort();  // the stream could not send this Ack
      ++acks;
    }
    if (acks != commands) std::abort();
    client.Join();
  }
  (void)coapAgent->Close();
  scope->Cancel();
  return 0;
}
