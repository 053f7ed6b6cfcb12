// Observation against an independent CoAP server: libcoap's example server, whose `time`
// resource is observable (a notification every second) and whose root resource is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "device/metrics.h"
#include "device/coap/connection.h"
#include "device/coap/clock.h"
#include "device/encoding/converter.h"
#include "device/observer.h"
#include "device/property/property_io.h"
#include "tests/support/child_process.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/poll_until.h"
#include "tests/support/reading_receiver.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using tests::support::ChildOptions;
using tests::support::ChildProcess;
using tests::support::FastCoap;
using tests::support::Receiver;

// Passed to GetConverter below to get the decoder for both resources, whose payloads are text.
constexpr int32_t kString = 9;
constexpr const char* kServer = "/usr/bin/coap-server-notls";

// The server on a free loopback port, answering once the fixture has reached it.
class LibcoapServer {
 public:
  // Without a free port no child is started, and `child_` stays null, which is what Started()
  // reports. The error text is not kept.
  LibcoapServer() {
    port_ = tests::support::FreeLoopbackUdpPort();
    if (port_ == 0) return;
    std::string error;
    child_ = ChildProcess::Start(kServer, ChildOptions{.args = {"-A", "127.0.0.1", "-p", std::to_string(port_)}, .unsetPrefixes = {}, .env = {},
                                              .workingDirectory = {}},
                                 &error);
  }
  bool Started() const { return child_ != nullptr; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;  // killed and reaped by its destructor
};

// The observer gets one resource of each sort. Both answer the registration with a reading; after
// that "time" keeps sending by itself, while "about" is handed back for polling.
TEST(ObserveInterop, LibcoapTimeResourceIsObservedAndItsRootIsPolled) {
  if (access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is not installed (scripts/install-deps.sh)";
  // Declared ahead of the loop and the connection, so it is destroyed after them and the server
  // outlives its client.
  LibcoapServer server;
  ASSERT_TRUE(server.Started());
  coap::EventLoop loop("test-io");
  auto dialled = coap::Connection::Dial(loop, FastCoap(), server.Address());
  ASSERT_FALSE(dialled.error()) << dialled.error().Text();
  std::shared_ptr<coap::Connection> connection = dialled.value();
  // The server is up once it answers (until then its port refuses at once).
  ASSERT_TRUE(tests::support::PollUntil(
      [&] { return connection->Await(property::ReadRequest("time"), nullptr, 1s).ok(); }, 10s))
      << "the server did not answer";

  auto plan = std::make_shared<PlanHolder>();
  plan->Set(std::make_shared<PollPlan>(PollPlan{
      {"time", "time", encoding::GetConverter(kString).decode, {}, true},
      {"about", "/", encoding::GetConverter(kString).decode, {}, true},
  }));
  Receiver receiver;
  std::vector<std::string> handedBack;  // touched on the loop only
  // With a rate of 60 s, the readings awaited below cannot come from a periodic refresh, only from
  // registrations and notifications. The outlet drops each reading's ticket at once, so no reading
  // has to wait for an earlier one to be released.
  auto observer = std::make_shared<Observer>(
      connection, 60s, 5000ms, plan,
      std::make_shared<const Outlet>(
          loop, [&](Reading r, std::shared_ptr<const void>) { receiver.Take(std::move(r), nullptr); }, nullptr),
      [&](const std::string& name, bool polled) {
        // Only properties given to the poller are recorded; a call with `polled` false, which
        // takes one back, is ignored.
        if (polled) handedBack.push_back(name);
      },
      agentkit::logger::Logger());
  const auto& metrics = device::Metrics();
  // The figures are shared by the process, so they are read before Start() and compared as
  // differences afterwards.
  const uint64_t notifications = metrics.notifications.Value();
  auto observed = [&](device::ObserveState state) {
    return metrics.observed[device::Index(state)].Value();
  };
  const int64_t polling = observed(device::ObserveState::kPolling);
  const int64_t registered = observed(device::ObserveState::kRegistered);
  observer->Start();
  // The two registrations' responses, then the time's notifications, one a second.
  ASSERT_TRUE(receiver.WaitFor(4, 10s));
  size_t times = 0;
  size_t abouts = 0;
  // The server keeps notifying, so Count() may grow during the loop and is read again on each
  // pass.
  for (size_t i = 0; i < receiver.Count(); ++i) {
    const Reading reading = receiver.At(i);
    EXPECT_FALSE(reading.error) << reading.error.Text();
    ASSERT_TRUE(reading.values);
    ASSERT_EQ(reading.values->size(), 1u);
    if (reading.values->contains("time")) ++times;
    if (reading.values->contains("about")) ++abouts;
  }
  // Of at least four readings one is "about", which leaves three for "time": its registration's
  // answer and two notifications. The notification counter below is therefore expected to rise by
  // at least 2.
  EXPECT_GE(times, 3u);
  EXPECT_EQ(abouts, 1u) << "the root resource goes back to the device's poller";
  std::vector<std::string> polled;
  // The list is copied on the loop thread because the observer's callback appends to it there.
  loop.Run([&] { polled = handedBack; });
  EXPECT_EQ(polled, std::vector<std::string>{"about"});
  EXPECT_GE(metrics.notifications.Value(), notifications + 2);
  EXPECT_EQ(observed(device::ObserveState::kPolling), polling + 1);
  EXPECT_EQ(observed(device::ObserveState::kRegistered), registered + 1);

  // Deregistration is answered; the server then stops notifying.
  auto ended = std::make_shared<std::promise<void>>();
  // Stop() is called on the loop's thread. The callback shares ownership of the promise, so it
  // stays valid even if the answer comes after the wait below has timed out.
  loop.Run([&] {
    loop.AssertOnThread();
    observer->Stop([ended] { ended->set_value(); });
  });
  EXPECT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
  // The connection is closed only after the wait, since the deregistration's answer arrives over
  // it.
  connection->Close(agentkit::runtime::ErrCanceled);
}

}  // namespace
}  // namespace device
