// One session over either transport, on the loop's manual clock: a device that answers, falls
// silent, refuses its port and comes back, reached over plain UDP and over DTLS. What differs
// is only what the transport decides: a refused port is a device gone (plain) or a lost
// session (DTLS, which makes a new one).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agentkit/runtime/time_source.h"
#include "device/coap/connection.h"
#include "tests/support/coap_profiles.h"
#include "tools/devicesim/simulated_device.h"

namespace device::coap {
namespace {

using namespace std::chrono_literals;
using agentkit::Code;
using tools::devicesim::SimulatedDevice;

struct Kind {
  const char* name;
  bool secured;
};

class TransportSessionTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    tools::devicesim::DeviceOptions options{.host = "127.0.0.1", .port = 0, .threadName = "sim-session"};
    if (GetParam().secured) {
      options.pskIdentity = "sensor-1";
      options.pskKey = "secret-key";
      security_.mode = Security::Mode::kPsk;
      security_.identity = "sensor-1";
      security_.key = "secret-key";
    }
    auto opened = SimulatedDevice::Open(options);
    ASSERT_FALSE(opened.error()) << opened.error().Text();
    device_ = std::move(opened).value();
    device_->SetResource("temp", {.payload = "21.5"});
    Settings settings = tests::support::FastCoap();
    settings.handshakeLimit = 3s;
    auto dialled = Connection::Dial(loop_, settings, device_->Address(), security_);
    ASSERT_FALSE(dialled.error()) << dialled.error().Text();
    connection_ = std::move(dialled).value();
  }
  void TearDown() override {
    if (connection_) connection_->Close({});
  }

  // One GET, the clock moved 50 ms at a time while it waits (the device answers in real time).
  RequestResult GetTemp() {
    auto result = std::make_shared<std::promise<RequestResult>>();
    auto got = result->get_future();
    Request request;
    request.path = "temp";
    connection_->Submit(std::move(request), [result](RequestResult r) { result->set_value(std::move(r)); });
    for (int i = 0; i < 400 && got.wait_for(20ms) != std::future_status::ready; ++i) time_.Advance(50ms);
    EXPECT_EQ(got.wait_for(1s), std::future_status::ready) << "a request outlived 20 s of its clock";
    return got.get();
  }
  // GETs until one is answered, at most `tries`, a second of the clock apart.
  RequestResult AnsweredWithin(int tries) {
    RequestResult got = GetTemp();
    for (int i = 1; i < tries && !got.ok(); ++i) {
      time_.Advance(1s);
      got = GetTemp();
    }
    return got;
  }

  agentkit::runtime::ManualTime time_;
  EventLoop loop_{"test-io", time_};
  Security security_;
  std::unique_ptr<SimulatedDevice> device_;
  std::shared_ptr<Connection> connection_;
};

TEST_P(TransportSessionTest, AnsweredSilentRefusedAndBack) {
  const bool secured = GetParam().secured;
  RequestResult first = GetTemp();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->BodyText(), "21.5");

  ASSERT_FALSE(device_->DropAll());
  RequestResult silent = GetTemp();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(agentkit::CodeOf(silent.error()), Code::kDeadlineExceeded) << silent.error().Text();
  ASSERT_FALSE(device_->Start());
  RequestResult back = AnsweredWithin(10);
  ASSERT_TRUE(back.ok()) << back.error().Text();

  ASSERT_FALSE(device_->Stop());
  RequestResult refused = GetTemp();
  ASSERT_FALSE(refused.ok());
  if (secured) {
    // The device may say close_notify as it stops: then the request's new handshake is refused.
    const std::string text = refused.error().Text();
    EXPECT_TRUE(text == "DTLS session lost: Connection refused" || text == "DTLS handshake failed: Connection refused")
        << text;
    EXPECT_EQ(agentkit::CodeOf(refused.error()), Code::kFailedPrecondition) << "the session is made again";
  } else {
    EXPECT_EQ(refused.error().Text(), "connection refused");
    EXPECT_EQ(agentkit::CodeOf(refused.error()), Code::kUnavailable) << "the device is gone";
  }
  ASSERT_FALSE(device_->Start());
  RequestResult again = AnsweredWithin(10);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->BodyText(), "21.5");
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportSessionTest,
                         ::testing::Values(Kind{"Plain", false}, Kind{"Dtls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace device::coap
