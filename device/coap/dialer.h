// Opening CoAP-over-UDP connections: the process-wide default dialler, dialers with other
// settings (tests), and libcoap's one-time start-up.
//
// Cost of a connection: one connected UDP socket from Dial to Close, registered with an I/O
// shard of the engine (io_shard.h); no thread of its own. Its requests run one at a time on
// that socket, so its local port stays the same across them.
#ifndef DEVICE_COAP_DIALER_H_
#define DEVICE_COAP_DIALER_H_

#include <string>
#include <utility>

#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "device/coap/settings.h"

namespace device::coap {

// Starts libcoap once for the process: coap_startup, and libcoap's own log lines routed to the
// agent logger (named "libcoap", debug level) instead of standard output. Idempotent and
// thread-safe; main calls it before any thread starts, and every dial calls it again in case.
void Startup();

// Opens a connection with the given settings: resolves the address, opens the UDP
// socket on the default engine, sends nothing. The connection lives until Close or until `scope`
// ends. A failure (malformed address, port out of range, unknown host, no socket) is a plain
// error naming the address.
DialResult Dial(const Settings& settings, const agentkit::runtime::ScopePtr& scope, const std::string& address);
// Dial with the connection on a given shard.
DialResult DialOn(IoShard& shard, const Settings& settings, const agentkit::runtime::ScopePtr& scope,
                  const std::string& address);

// A dialler that opens nothing: it hands out `connection` itself, behind a view whose Close
// leaves the connection open (its owner closes it).
DialerFunc BorrowedDialer(std::shared_ptr<Connection> connection);

// A dialler bound to `settings`.
DialerFunc NewDialer(Settings settings);

// The dialler the property services use: a callable module-level value. It forwards each call
// to the dialler currently installed (at start the one with the default Settings), so code
// holding a copy of DefaultDialer always reaches the current one. Replace swaps the installed
// dialler thread-safely (an empty function restores the built-in one) and returns the previous.
class ReplaceableDialer {
 public:
  DialResult operator()(const agentkit::runtime::ScopePtr& scope, const std::string& address) const;
  DialerFunc Replace(DialerFunc dialer) const;
  DialerFunc Current() const;
};

extern const ReplaceableDialer DefaultDialer;

// Installs a dialler for the lifetime of the object and restores the previous one (tests).
class ScopedDefaultDialer {
 public:
  explicit ScopedDefaultDialer(DialerFunc dialer) : previous_(DefaultDialer.Replace(std::move(dialer))) {}
  ~ScopedDefaultDialer() { DefaultDialer.Replace(std::move(previous_)); }
  ScopedDefaultDialer(const ScopedDefaultDialer&) = delete;
  ScopedDefaultDialer& operator=(const ScopedDefaultDialer&) = delete;

 private:
  DialerFunc previous_;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_DIALER_H_
