// A TCP port that takes one text command per line and answers each with the text its handler
// returns, on a thread of its own: a slow or stuck client never holds up the gateway's calls.
// Every wait is bounded: the loop wakes at least every 200 ms and an answer that cannot be
// sent within 2 s closes its connection.
#ifndef TOOLS_GATEWAYSIM_CONTROL_PORT_H_
#define TOOLS_GATEWAYSIM_CONTROL_PORT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agentkit/errors/error.h"

namespace tools::gatewaysim {

class ControlPort {
 public:
  // The answer to one line (without its end); its lines each end in '\n'.
  using Handler = std::function<std::string(std::string_view line)>;

  ControlPort() = default;
  ~ControlPort();  // Stop()
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;

  // Listens on `host`:`port` (0 picks a free port; SO_REUSEADDR, so that a restarted gateway
  // takes its port again at once) and serves lines with `handler` until Stop.
  agentkit::Error Start(const std::string& host, int port, Handler handler);
  // "HOST:PORT" listened on.
  const std::string& Address() const { return address_; }
  void Stop();

 private:
  void Serve();

  int listener_ = -1;
  std::string address_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_CONTROL_PORT_H_
