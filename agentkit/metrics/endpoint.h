// The HTTP endpoint of the figures: GET /metrics answers the Prometheus text of an AgentMetrics,
// GET /healthz answers 200 while the gateway's command stream is open and 503 otherwise.
//
// libmicrohttpd serves it on one thread of its own ("MHD-single"), whatever the number of
// scrapers: at most 16 connections, each closed after 10 s of silence, with 16 KiB for its
// request. A request it cannot parse or that does not fit gets its 4xx from the library; any
// method but GET and HEAD gets 405, any other path 404.
#ifndef AGENTKIT_METRICS_ENDPOINT_H_
#define AGENTKIT_METRICS_ENDPOINT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/metrics/metrics.h"

namespace agentkit::metrics {

class Endpoint {
 public:
  // Listens on `address`: "host:port", "[v6 host]:port" or ":port" for every interface; port 0
  // takes a free one. An address that does not parse or cannot be bound gives an error naming
  // it. `metrics` must outlive the endpoint.
  static Result<std::unique_ptr<Endpoint>> Start(const std::string& address, const AgentMetrics& metrics);

  // Stops serving; waits for the endpoint's thread, which ends within a request's handling.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port actually bound.
  uint16_t Port() const { return port_; }

 private:
  struct Daemon;
  Endpoint(std::unique_ptr<Daemon> daemon, uint16_t port);

  std::unique_ptr<Daemon> daemon_;
  const uint16_t port_;
};

}  // namespace agentkit::metrics

#endif  // AGENTKIT_METRICS_ENDPOINT_H_
