// What the devices run on: the I/O shard that owns their sockets (and, through it, the clock)
// and the CoAP settings of their connections. main builds one; tests build theirs with a
// manual clock or shorter time-outs.
#ifndef DEVICE_ENV_H_
#define DEVICE_ENV_H_

#include "device/coap/io_shard.h"
#include "device/coap/settings.h"

namespace device {

struct Env {
  coap::IoShard* shard = nullptr;  // not owned; outlives every device built on it
  coap::Settings settings;
};

}  // namespace device

#endif  // DEVICE_ENV_H_
