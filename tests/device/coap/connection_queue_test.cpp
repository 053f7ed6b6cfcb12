// A connection's request queue against a bare CoAP device: one source port, one request at a
// time, message ids kept from reuse, closing, cancelling and the retransmission schedule on the
// loop's manual clock.
#include "device/coap/clock.h"
#include "device/coap/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/coap_profiles.h"
#include "tests/support/raw_coap_device.h"

namespace device::coap {
namespace {

using namespace std::chrono_literals;
using tests::support::FastCoap;
using tests::support::RawCoapDevice;

// The fast schedule with a short transfer limit.
Settings Fast() { return FastCoap(2, 2s, 500ms); }

std::shared_ptr<Connection> OpenTo(EventLoop& loop, const RawCoapDevice& device, const Settings& settings = Fast()) {
  auto opened = Connection::Dial(loop, settings, device.Address());
  EXPECT_FALSE(opened.error()) << opened.error().Text();
  return opened.value_or(nullptr);
}

Request Get(std::string path = "p") {
  Request request;
  request.path = std::move(path);
  return request;
}

// Submits and waits (from the test thread) for the result.
RequestResult Await(Connection& channel, Request request) {
  auto result = std::make_shared<std::promise<RequestResult>>();
  auto done = result->get_future();
  channel.Submit(std::move(request), [result](RequestResult r) { result->set_value(std::move(r)); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  return done.get();
}

TEST(ConnectionQueueTest, RequestsKeepOneSourcePortAndNeverOverlap) {
  EventLoop loop("test-io");
  RawCoapDevice device;
  auto channel = OpenTo(loop, device);
  // Queued at once; the device must see them one after the other on one port.
  std::atomic<int> completed{0};
  std::promise<void> all;
  for (int i = 0; i < 5; ++i) {
    channel->Submit(Get(), [&](RequestResult result) {
      EXPECT_FALSE(result.error()) << result.error().Text();
      EXPECT_EQ(result->BodyText(), "1");
      if (++completed == 5) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  std::set<uint16_t> ports;
  std::set<uint16_t> mids;
  for (const auto& request : device.Requests()) {
    ports.insert(request.source_port);
    mids.insert(request.message.mid);
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(mids.size(), 5u) << "a fresh message id per request";
  channel->Close({});
}

// RFC 7252 4.4: an exchange whose message ids were used within the exchange lifetime waits
// for them rather than use them again.
TEST(ConnectionQueueTest, ARequestWaitsRatherThanReuseAMessageIdWithinTheExchangeLifetime) {
  agentkit::runtime::ManualTime time;
  EventLoop loop("test-io", time);
  RawCoapDevice device;
  auto channel = OpenTo(loop, device);
  loop.Run([&] {
    loop.AssertOnThread();
    MessageLayer& messages = *channel->MessagesForTesting();
    // The last id of block 0 comes next; block 1 was left 100 s ago.
    messages.nextMid = MessageLayer::kBlockSize - 1;
    messages.blockLeft[1] = loop.Now() - 100s;
  });
  auto result = std::make_shared<std::promise<RequestResult>>();
  auto done = result->get_future();
  channel->Submit(Get(), [result](RequestResult r) { result->set_value(std::move(r)); });
  time.Advance(146s);
  EXPECT_FALSE(device.WaitForRequests(1, 200ms)) << "sent while its ids were in use";
  time.Advance(1s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get().error());
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].message.mid, MessageLayer::kBlockSize - 1);
  channel->Close({});
}

TEST(ConnectionQueueTest, CloseEndsAWaitingRequestBeforeItReturns) {
  struct Case {
    const char* name;
    bool from_completion;  // closed from inside another request's completion, on the loop
  };
  for (const Case& c : {Case{"from another thread", false}, Case{"from inside a completion", true}}) {
    SCOPED_TRACE(c.name);
    EventLoop loop("test-io");
    RawCoapDevice device;
    auto channel = OpenTo(loop, device);
    device.SetSilent(true);
    std::promise<RequestResult> silent;
    channel->Submit(Get("silent"), [&](RequestResult r) { silent.set_value(std::move(r)); });
    ASSERT_TRUE(device.WaitForRequests(1, 5s));
    if (c.from_completion) {
      std::promise<void> closed;
      loop.Post([&] {
        channel->Close(agentkit::Error::New("context canceled"));
        closed.set_value();
      });
      ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    } else {
      channel->Close(agentkit::Error::New("context canceled"));
    }
    auto result = silent.get_future();
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "completed before Close returned";
    RequestResult r = result.get();
    EXPECT_EQ(r.error().Text(), "connection was closed: context canceled");
    EXPECT_EQ(agentkit::CodeOf(r.error()), agentkit::Code::kUnavailable);
    // Later requests end the same way at once.
    EXPECT_EQ(Await(*channel, Get()).error().Text(), "connection was closed: context canceled");
  }
}

// The default schedule on the loop's manual clock: sends at 0, 2, 5, 9 and 14 s, then
// "request timed out" at 20 s, over a real socket.
TEST(ConnectionQueueTest, SilentDeviceIsAskedOnTheRetransmissionSchedule) {
  ManualTime time;
  EventLoop loop("test-io", time);
  RawCoapDevice device;
  device.SetSilent(true);
  auto channel = OpenTo(loop, device, Settings{});
  std::promise<RequestResult> result;
  auto outcome = result.get_future();
  channel->Submit(Get(), [&](RequestResult r) { result.set_value(std::move(r)); });
  ASSERT_TRUE(device.WaitForRequests(1, 5s));
  struct Step {
    std::chrono::milliseconds at;
    size_t sent;
  };
  auto elapsed = 0ms;
  for (const Step& step : {Step{1999ms, 1}, Step{2000ms, 2}, Step{4999ms, 2}, Step{5000ms, 3}, Step{9000ms, 4},
                           Step{13999ms, 4}, Step{14000ms, 5}, Step{19999ms, 5}}) {
    SCOPED_TRACE(step.at.count());
    // Advance returns once the timers it made due have run: what was sent has left.
    time.Advance(step.at - elapsed);
    elapsed = step.at;
    EXPECT_EQ(channel->MessagesSentForTesting(), step.sent);
    ASSERT_TRUE(device.WaitForRequests(step.sent, 5s));
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  }
  std::set<uint16_t> mids;
  for (const auto& request : device.Requests()) mids.insert(request.message.mid);
  EXPECT_EQ(mids.size(), 1u) << "repetitions keep the message id";
  time.Advance(1ms);
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcome.get().error().Text(), "request timed out");
  channel->Close({});
}

TEST(ConnectionQueueTest, CancelEndsOnlyThatRequest) {
  EventLoop loop("test-io");
  RawCoapDevice device;
  device.SetSilent(true);
  auto channel = OpenTo(loop, device);
  std::promise<RequestResult> first;
  std::promise<RequestResult> second;
  const auto id = channel->Submit(Get("a"), [&](RequestResult r) { first.set_value(std::move(r)); });
  channel->Submit(Get("b"), [&](RequestResult r) { second.set_value(std::move(r)); });
  ASSERT_TRUE(device.WaitForRequests(1, 5s));
  channel->Cancel(id, agentkit::Error::New("stopped"));
  EXPECT_EQ(first.get_future().get().error().Text(), "stopped");
  device.SetSilent(false);
  // The second request now runs (its first transmission or a repetition is answered).
  auto result = second.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get().error());
  channel->Close({});
}

}  // namespace
}  // namespace device::coap
