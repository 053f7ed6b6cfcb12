/*
 * Sends one request over a fresh loopback connection, collects bytes until the server closes, and
 * splits them into status, headers and body. One deadline covers both sending and receiving, with
 * a poll before each step.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tests::support {

namespace {

// Owns the descriptor; copying is deleted because two owners would close it twice.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` has `events` or the deadline passes.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit. Less than 1 ms left is cut to 0 and
  // counts as expired.
  if (left.count() <= 0) return false;
  pollfd watched{fd, events, 0};
  // An error or hang-up also counts as ready; the send or recv that follows then reports it.
  return poll(&watched, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Socket sock;
  if (sock.fd() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

  // A server may answer and close before it has read everything (an oversized request): a
  // failed send is not the end, the reply may still be there to read.
  for (size_t sent = 0; sent < request.size();) {
    if (!WaitFor(sock.fd(), POLLOUT, deadline)) break;
    const ssize_t n = send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Tells the server that no more request bytes follow, while the reply can still be read.
  shutdown(sock.fd(), SHUT_WR);

  std::string received;
  char buffer[4096];
  // Ends at the close, an error or the deadline; what has arrived by then is still parsed.
  while (WaitFor(sock.fd(), POLLIN, deadline)) {
    const ssize_t n = recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }

  const size_t lineEnd = received.find("\r\n");
  const size_t headersEnd = received.find("\r\n\r\n");
  if (received.rfind("HTTP/1.", 0) != 0 || lineEnd == std::string::npos || headersEnd == std::string::npos) {
    return std::nullopt;
  }
  HttpReply reply;
  const size_t space = received.find(' ');
  if (space == std::string::npos || space > lineEnd) return std::nullopt;
  // In "HTTP/1.1 404 Not Found" the space is at 8; atoi starts at 9 and stops at the next space,
  // giving 404.
  reply.status = std::atoi(received.c_str() + space + 1);
  reply.headers = received.substr(lineEnd + 2, headersEnd - lineEnd - 2);
  // Taken as received: a chunked body is not decoded.
  reply.body = received.substr(headersEnd + 4);
  return reply;
}

std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", limit);
}

}  // namespace tests::support
