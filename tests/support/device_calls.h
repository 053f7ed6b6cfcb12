// Blocking forms of a device's Connect and WriteProperty for tests: each waits for the
// operation's callback, at most `limit` (then the result is a DeadlineExceeded error).
#ifndef TESTS_SUPPORT_DEVICE_CALLS_H_
#define TESTS_SUPPORT_DEVICE_CALLS_H_

#include <chrono>
#include <future>
#include <memory>

#include "agentkit/errors/error.h"
#include "device/device.h"

namespace tests::support {

namespace internal {

inline agentkit::Error AwaitCallback(const std::function<void(device::Device::Callback)>& start,
                                     std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<agentkit::Error>>();
  std::future<agentkit::Error> result = promise->get_future();
  start([promise](const agentkit::Error& err) { promise->set_value(err); });
  if (result.wait_for(limit) != std::future_status::ready) {
    return agentkit::Error::WithCode(agentkit::Code::kDeadlineExceeded, "the device did not answer the test in time");
  }
  return result.get();
}

}  // namespace internal

inline agentkit::Error ConnectNow(device::Device& device,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return internal::AwaitCallback([&](device::Device::Callback done) { device.Connect(std::move(done)); }, limit);
}

inline agentkit::Error WriteNow(device::Device& device, const gateway::Write& write,
                                std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  return internal::AwaitCallback([&](device::Device::Callback done) { device.WriteProperty(write, std::move(done)); },
                                 limit);
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_DEVICE_CALLS_H_
