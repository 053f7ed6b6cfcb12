// What the devices run on: the I/O shard that owns their sockets (and, through it, the clock)
// and the CoAP settings of their connections. main builds one; tests build theirs with a
// manual clock or shorter time-outs.
#ifndef DEVICE_ENV_H_
#define DEVICE_ENV_H_

#include <functional>
#include <string>
#include <utility>

#include "device/coap/io_shard.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"

namespace device {

struct Env {
  explicit Env(coap::IoShard& shard, coap::Settings settings = {}) : shard(&shard), settings(std::move(settings)) {}

  coap::IoShard* shard;  // not owned; outlives every device built on it
  coap::Settings settings;
  // Maps a device's configured address to the address dialled; empty: the address itself. A
  // harness that must keep every device on one host (the command fuzzer) sets it.
  std::function<std::string(const std::string& address)> route;
  // The agent's DTLS certificates (settings dtls-ca, dtls-cert, dtls-key); null without dtls-ca,
  // and then no device may use certificate mode.
  std::shared_ptr<const coap::DtlsTrust> dtlsTrust;
};

}  // namespace device

#endif  // DEVICE_ENV_H_
