// The gateway simulator's load mode driven by a gRPC client that plays the agent: the setup
// arrives in windows and is timed by its Acks, readings are counted only inside the
// measurement window, and latency comes from the device time carried in each reading.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "tools/gatewaysim/load_gateway.h"

namespace {

using namespace std::chrono_literals;
using tools::gatewaysim::LoadGateway;
using tools::gatewaysim::LoadOptions;

constexpr uint64_t kThings = 3;
constexpr int kProperties = 2;
constexpr size_t kCommands = 1 + kThings * (3 + kProperties);

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The agent's side of the command stream: opens it and acknowledges every command.
class FakeAgent {
 public:
  explicit FakeAgent(gateway::Gateway::Stub& stub) {
    context_.set_deadline(std::chrono::system_clock::now() + 60s);
    stream_ = stub.ReceiveCommand(&context_);
  }
  ~FakeAgent() {
    context_.TryCancel();
    stream_->Finish();
  }

  // Acknowledges the opening and then `count` commands; returns how many arrived.
  size_t Acknowledge(size_t count) {
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    if (!stream_->Write(ack)) return 0;
    size_t received = 0;
    gateway::AgentCommand command;
    while (received < count && stream_->Read(&command)) {
      ++received;
      if (!stream_->Write(ack)) break;
    }
    return received;
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
};

// Waits until the gateway has read the last Ack of the setup.
bool WaitForSetup(const LoadGateway& gateway) {
  for (int i = 0; i < 1000; ++i) {
    if (!gateway.Report()["setup_s"].is_null()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One update of `thing` with a reading per property, each read `age` before now at the device.
void SendUpdate(gateway::Gateway::Stub& stub, uint64_t thing, std::chrono::microseconds age) {
  gateway::Update update;
  for (int k = 0; k < kProperties; ++k) {
    gateway::Delta* delta = update.add_deltas();
    delta->mutable_id()->set_thingid(thing);
    std::string name = "p";
    name += std::to_string(k);
    delta->mutable_id()->set_name(name);
    delta->set_type(gateway::Delta::READ);
    api::ValueUpdated value;
    value.mutable_value()->set_number_value(static_cast<double>(WallMicros() - age.count()));
    delta->set_value(value.SerializeAsString());
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  api::Ack ack;
  EXPECT_TRUE(stub.SendValueUpdate(&context, update, &ack).ok());
}

struct WindowCase {
  const char* name;
  std::chrono::milliseconds warmup;
  uint64_t counted;  // readings expected in the window
};

TEST(LoadGateway, CountsTheReadingsOfTheMeasurementWindow) {
  const WindowCase cases[] = {
      {"window open right after the setup", 0ms, 4 * kThings * kProperties},
      {"everything still in the warm-up", 3600s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions options;
    options.port = 0;
    options.things = kThings;
    options.properties = kProperties;
    options.window = 4;
    options.warmup = c.warmup;
    options.measure = 3600s;
    LoadGateway gateway(options, nullptr);
    ASSERT_FALSE(gateway.Start());
    auto stub = gateway::Gateway::NewStub(grpc::CreateChannel(gateway.Address(), grpc::InsecureChannelCredentials()));

    FakeAgent agent(*stub);
    ASSERT_EQ(agent.Acknowledge(kCommands), kCommands);
    ASSERT_TRUE(WaitForSetup(gateway));
    for (int round = 0; round < 4; ++round) {
      if (round > 0) std::this_thread::sleep_for(50ms);
      for (uint64_t thing = 1; thing <= kThings; ++thing) SendUpdate(*stub, thing, 5ms);
    }

    const auto report = gateway.Report();
    EXPECT_EQ(report["commands"], kCommands);
    EXPECT_EQ(report["acks"], kCommands + 1);  // the opening Ack too
    EXPECT_EQ(report["updates_total"], 4 * kThings);
    EXPECT_EQ(report["readings"], c.counted);
    EXPECT_EQ(report["complete"], false);
    if (c.counted > 0) {
      EXPECT_EQ(report["latency_samples"], c.counted);
      EXPECT_GE(report["latency_p50_ms"].get<double>(), 5.0);  // the device time lies 5 ms back
      EXPECT_GE(report["poll_interval_p50_ms"].get<double>(), 50.0);
    } else {
      EXPECT_TRUE(report["latency_p50_ms"].is_null());
      EXPECT_TRUE(report["poll_interval_p50_ms"].is_null());
    }
    gateway.Stop();
  }
}

TEST(LoadGateway, ClosesTheWindowOnceAndSaysSo) {
  LoadOptions options;
  options.port = 0;
  options.things = 1;
  options.properties = 1;
  options.warmup = 0ms;
  options.measure = 100ms;
  std::mutex mu;
  std::condition_variable closedChanged;
  int closed = 0;
  LoadGateway gateway(options, [&] {
    std::lock_guard lock(mu);
    ++closed;
    closedChanged.notify_all();
  });
  ASSERT_FALSE(gateway.Start());
  auto stub = gateway::Gateway::NewStub(grpc::CreateChannel(gateway.Address(), grpc::InsecureChannelCredentials()));
  FakeAgent agent(*stub);
  ASSERT_EQ(agent.Acknowledge(5), 5u);  // READY, then thing, config, property and connect
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(closedChanged.wait_for(lock, 20s, [&] { return closed > 0; }));
  }
  EXPECT_EQ(gateway.Report()["complete"], true);
  gateway.Stop();
  EXPECT_EQ(closed, 1);
}

}  // namespace
