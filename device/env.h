// What the devices run on: the event loop that owns their sockets (and, through it, the clock),
// the CoAP settings of their connections and the window their readings share on the way to the
// gateway. main builds one; tests build theirs with a
// manual clock or shorter time-outs.
#ifndef DEVICE_ENV_H_
#define DEVICE_ENV_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "device/coap/clock.h"
#include "device/coap/resolver.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"
#include "agentkit/runtime/uplink_window.h"

namespace device {

struct Env {
  explicit Env(coap::EventLoop& loop, coap::Settings settings = {}) : loop(&loop), settings(std::move(settings)) {}

  coap::EventLoop* loop;  // not owned; outlives every device built on it
  coap::Settings settings;
  // The gateway link's window, shared by every device built from copies of this Env; the agent
  // gives its own when there is none. Null: only each reading's own delivery holds the next.
  std::shared_ptr<agentkit::runtime::UplinkWindow> window;
  // Looks up the host names of device addresses (numeric ones never reach it).
  std::shared_ptr<coap::Resolver> resolver = std::make_shared<coap::Resolver>();
  // Maps a device's configured address to the address dialled; empty: the address itself. A
  // harness that must keep every device on one host (the command fuzzer) sets it.
  std::function<std::string(const std::string& address)> route;
  // The agent's DTLS certificates (settings dtls-ca, dtls-cert, dtls-key); null without dtls-ca,
  // and then no device may use certificate mode.
  std::shared_ptr<const coap::DtlsTrust> dtlsTrust;
};

}  // namespace device

#endif  // DEVICE_ENV_H_
