// Host-name look-ups off the event loop. A device address is nearly always numeric and is
// parsed where it is dialled; a host name is looked up here, on at most kThreads "resolver"
// threads, with the system resolver (so /etc/hosts and nsswitch apply as for any program).
#ifndef DEVICE_COAP_RESOLVER_H_
#define DEVICE_COAP_RESOLVER_H_

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/address.h"

namespace device::coap {

// Thread-safe. The threads start with the first look-up and are joined by the destructor; their
// number never grows with the number of devices. A look-up cannot be interrupted: its caller
// bounds the wait (Settings::openLimit) and ignores a late answer.
class Resolver {
 public:
  // Receives the address (its port set) or the look-up's failure, on a resolver thread; must not
  // block.
  using Done = std::function<void(agentkit::Error err, const sockaddr_storage& address, socklen_t length)>;
  static constexpr size_t kThreads = 2;

  Resolver() = default;
  // Look-ups not yet started fail with "lookup <host>: the resolver has stopped"; waits for
  // those that run.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves `where` as Resolve does, on a resolver thread.
  void Lookup(HostPort where, Done done) EXCLUDES(mu_);

 private:
  struct Job {
    HostPort where;
    Done done;
  };
  void Work() EXCLUDES(mu_);

  agentkit::runtime::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_RESOLVER_H_
