/*
 * Serves the agent's metrics and a health check over HTTP with libmicrohttpd. Start parses the
 * address, opens the listening socket itself, reads back the actual port and passes the socket to
 * the daemon, whose internal thread then calls Answer for incoming requests. Answer reads the
 * AgentMetrics object through a bare pointer, so that object must outlive the Endpoint. Destroying
 * the Endpoint stops the daemon.
 */
#include "agentkit/metrics/endpoint.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace agentkit::metrics {

namespace {

// These limits go through C variadic arguments, where nothing converts them to the expected type.
// The library reads the first two as unsigned int and the memory limit as size_t, so the declared
// types must stay.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionTimeoutSeconds = 10;
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

// Splits "host:port", "[host]:port" or ":port".
Error SplitAddress(const std::string& address, std::string& host, std::string& port) {
  const std::string bad = "invalid metrics listen address \"" + address + "\"";
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // For "[::1]:9090" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::New(bad + ": expected [host]:port");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Error::New(bad + ": missing port");
    host = address.substr(0, colon);
    // "::1:9090" splits at the last colon and leaves "::1" as host, which is refused because an
    // unbracketed IPv6 address is ambiguous.
    if (host.find(':') != std::string::npos) return Error::New(bad + ": an IPv6 host goes in brackets");
    port = address.substr(colon + 1);
  }
  // The order of the tests protects std::stoul: it sees one to five digits only, so it neither
  // throws nor overflows. 70000 fails the last test, while 0 passes and lets the system choose a
  // port.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535) {
    return Error::New(bad + ": invalid port");
  }
  return {};
}

// A bound, listening, non-blocking TCP socket; -1 with the error set on failure.
int Listen(const std::string& address, Error& error) {
  std::string host, port;
  if ((error = SplitAddress(address, host, port))) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address, so ":9090" listens on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = Error::Format("cannot listen on {}: {}", address, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int lastErrno = 0;
  // Takes the first resolved address that can be bound and listened on; if none can, the error
  // reports the last failure.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    const int on = 1;
    // Allows binding again soon after a restart, while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      // Saved before close, which may overwrite errno.
      lastErrno = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) error = Error::Format("cannot listen on {}: {}", address, std::strerror(lastErrno));
  return fd;
}

// Gives the real port when 0 was requested; a result of 0 means that it could not be determined.
uint16_t BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

MHD_Result Reply(MHD_Connection* connection, unsigned status, std::string_view body, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response is kept alive by the connection until
  // it has been sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char* /*version*/,
                  const char* /*upload_data*/, size_t* upload_size, void** request_state) {
  const auto& metrics = *static_cast<const AgentMetrics*>(cls);
  // The first call of a request comes before its body; answer on the second so that a body
  // (never wanted here) is consumed rather than left on the connection.
  static int seen;
  // Only the address of `seen` is used, as a non-null marker, so there is no per-request state to
  // free.
  if (*request_state == nullptr) {
    *request_state = &seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // discard
    return MHD_YES;
  }
  const std::string_view verb(method);
  // The method is checked before the path, so a POST to an unknown path gets 405 rather than 404.
  // HEAD takes the same route as GET, and the library leaves out the body.
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain; charset=utf-8");
  }
  const std::string_view path(url);
  if (path == "/metrics") return Reply(connection, MHD_HTTP_OK, metrics.Render(), kTextFormat);
  if (path == "/healthz") {
    if (metrics.gatewayStreamUp.Value() == 1) return Reply(connection, MHD_HTTP_OK, "ok\n", "text/plain; charset=utf-8");
    return Reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "gateway stream down\n", "text/plain; charset=utf-8");
  }
  return Reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
}

}  // namespace

struct Endpoint::Daemon {
  MHD_Daemon* daemon = nullptr;
  ~Daemon() {
    // Also closes the listening socket handed over at start.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

Endpoint::Endpoint(std::unique_ptr<Daemon> daemon, uint16_t port) : daemon_(std::move(daemon)), port_(port) {}

// Defined here because destroying the unique_ptr needs the complete Daemon type.
Endpoint::~Endpoint() = default;

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address, const AgentMetrics& metrics) {
  Error error;
  const int fd = Listen(address, error);
  if (fd < 0) return error;
  const uint16_t port = BoundPort(fd);
  auto daemon = std::make_unique<Daemon>();
  // The port argument is 0 because the daemon uses the socket supplied through
  // MHD_OPTION_LISTEN_SOCKET.
  daemon->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Answer,
      const_cast<AgentMetrics*>(&metrics), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_END);
  if (daemon->daemon == nullptr) {
    close(fd);
    return Error::Format("cannot serve metrics on {}: the HTTP server did not start", address);
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(daemon), port));
}

}  // namespace agentkit::metrics
