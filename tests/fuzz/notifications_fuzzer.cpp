// Fuzz target: notification handling. The input is a script of events for one observation,
// driven as its owner drives it: datagrams from the device (decoded by the agent's parser, the
// token forced to the observation's when the op says so, and answered as a stray when no
// observation claims them), results of the request outstanding, timers and the clock moving,
// and deregistration.
//
// Beyond "no crash, no hang": at most one request is outstanding at a time; no deadline is
// reported while one is; nothing is asked or handed on once the observation has ended; a stray
// is answered only with an empty ACK or RST of its own message id.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "device/coap/exchange.h"
#include "device/coap/message.h"
#include "device/coap/observation.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using device::coap::Observation;

constexpr device::coap::MessageToken kToken = {1, 2, 3, 4, 5, 6, 7, 8};

using fuzz::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::coap::Startup();
  Input input(data, size);
  const auto rate = std::chrono::seconds(input.Byte() % 16);
  Observation observation("/r", kToken, rate, std::chrono::seconds(5));
  device::coap::MessageLayer endpoint;
  device::coap::TimePoint now = device::coap::TimePoint{} + std::chrono::hours(1);
  bool outstanding = false;
  bool ended = false;
  observation.Start(now);

  auto settle = [&] {
    if (std::optional<device::coap::Request> request = observation.TakeRequest()) {
      if (outstanding || ended) std::abort();
      outstanding = true;
    }
    const bool delivered = observation.TakeDelivery().has_value();
    if (ended && delivered) std::abort();
    if (outstanding && observation.Deadline()) std::abort();
  };
  settle();

  while (!input.Done()) {
    switch (input.Byte() % 6) {
      case 0:
      case 1: {  // a datagram from the device
        const bool ours = input.Byte() & 1;
        std::span<const uint8_t> bytes = input.Take(input.Uint(1) + 4);
        std::optional<device::coap::Message> message = device::coap::ParseMessage(bytes);
        if (!message) break;
        if (ours) message->token.assign(kToken.begin(), kToken.end());
        if (message->token.size() == kToken.size() && std::equal(kToken.begin(), kToken.end(), message->token.begin())) {
          observation.OnNotification(*message, now);
        } else if (std::optional<device::coap::Datagram> reply = device::coap::AnswerStray(*message, endpoint)) {
          if (reply->size() != 4 || reply->at(1) != 0) std::abort();
          if (static_cast<uint16_t>(reply->at(2) << 8 | reply->at(3)) != message->mid) std::abort();
        }
        break;
      }
      case 2: {  // the result of the request outstanding
        if (!outstanding) break;
        outstanding = false;
        const uint8_t kind = input.Byte();
        if (kind & 1) {
          observation.OnResult(agentkit::Error::WithCode(agentkit::Code::kDeadlineExceeded, "request timed out"), now);
        } else {
          device::coap::Response response;
          response.code = input.Byte();
          if (kind & 2) response.observe = input.Uint(3);
          if (kind & 4) response.maxAge = input.Uint(2);
          std::span<const uint8_t> body = input.Take(input.Byte() % 8);
          response.body.assign(body.begin(), body.end());
          observation.OnResult(std::move(response), now);
        }
        break;
      }
      case 3:  // the clock moves, up to a little over four minutes
        now += std::chrono::milliseconds(input.Uint(2) * 4);
        break;
      case 4:
        if (const std::optional<device::coap::TimePoint> due = observation.Deadline(); due && *due <= now) {
          observation.OnTimer(now);
        }
        break;
      case 5:
        if (input.Byte() % 8 == 0) {
          observation.Deregister();
          ended = true;
          outstanding = false;
        }
        break;
    }
    settle();
  }
  return 0;
}
