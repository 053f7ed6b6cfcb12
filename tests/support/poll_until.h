// A bounded wait for a condition that no event announces, checked at short intervals.
// Header-only, so that tests of the lowest libraries can use it without the support library.
#ifndef TESTS_SUPPORT_POLL_UNTIL_H_
#define TESTS_SUPPORT_POLL_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace tests::support {

// Checks `condition` every 10 ms until it holds or `limit` (by default the tests' limit for
// what normally takes milliseconds) has passed; its last answer. For what no recorder signals
// (such as the fake gateway's records of one thing, or a waiter count); prefer a fixture's
// event wait.
inline bool PollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_POLL_UNTIL_H_
