// CoAP timings for tests, scaled down so that a lost message costs a fraction of a second
// rather than the real time-outs. The schedule of every fast profile: the first wait for an
// acknowledgement is 100 ms and each later one is 50 ms longer, so a request nobody
// acknowledges is sent at 0, 100 and 250 ms and fails at 450 ms (with two repetitions), or is
// sent at 0 and 100 ms and fails at 250 ms (with one).
#ifndef TESTS_SUPPORT_COAP_PROFILES_H_
#define TESTS_SUPPORT_COAP_PROFILES_H_

#include <chrono>

#include "device/coap/settings.h"

namespace tests::support {

// The fast schedule with `repetitions` repetitions of an unacknowledged message. `response`
// bounds the wait for a device that acknowledged and never answers, `transfer` the rest of a
// block-wise transfer, `open` the opening of a connection.
inline device::coap::Settings FastCoap(int repetitions = 2,
                                       std::chrono::milliseconds response = std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds transfer = std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds open = std::chrono::milliseconds(2000)) {
  device::coap::Settings s;
  s.ackTimeout = std::chrono::milliseconds(100);
  s.retransmitStep = std::chrono::milliseconds(50);
  s.maxRetransmit = repetitions;
  s.responseLimit = response;
  s.transferLimit = transfer;
  s.openLimit = open;
  return s;
}

// One repetition (failure at 250 ms); a device that acknowledges and never answers is given up
// after 5 s, far longer than any test waits for an answer.
inline device::coap::Settings FastCoapOneRetry() { return FastCoap(1, std::chrono::milliseconds(5000)); }

}  // namespace tests::support

#endif  // TESTS_SUPPORT_COAP_PROFILES_H_
