#include "tests/support/coap_test_device.h"

#include <stdexcept>

namespace tests::support {
namespace {

// A test cannot go on with a device that does not do what it was told.
void Check(const agentkit::Error& err) {
  if (err) throw std::runtime_error(err.Text());
}

}  // namespace

CoapTestDevice::CoapTestDevice(uint16_t port, const std::string& host) {
  tools::devicesim::OpenResult opened =
      tools::devicesim::SimulatedDevice::Open({.host = host, .port = port, .threadName = "coap-test-dev"});
  Check(opened.error());
  device_ = std::move(opened).value();
}

void CoapTestDevice::Stop() { Check(device_->Stop()); }
void CoapTestDevice::Start() { Check(device_->Start()); }
void CoapTestDevice::DropAll() { Check(device_->DropAll()); }

}  // namespace tests::support
