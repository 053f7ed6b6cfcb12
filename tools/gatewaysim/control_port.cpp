/*
 * Serves line commands over TCP from one background thread. Start binds and listens on the
 * caller's thread, so a bad address or a taken port comes back as an error, and only then starts
 * the thread that runs Serve. Serve polls the listener and the clients together, hands each
 * complete line to the handler and sends the answer before it takes the next line. Stop raises a
 * flag that Serve checks on each pass.
 */
#include "tools/gatewaysim/control_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "agentkit/runtime/thread.h"

namespace tools::gatewaysim {

namespace {

constexpr int kTickMs = 200;
// A client that sends more than this without a line end is cut off.
constexpr size_t kMaxLine = 4096;

// Sends all of `text`; false when the peer is gone or takes longer than the send limit.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send timeout set on each client arrives here as EAGAIN, so a peer that stops reading
    // counts as lost.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ControlPort::~ControlPort() { Stop(); }

agentkit::Error ControlPort::Start(const std::string& host, int port, Handler handler) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return agentkit::Error::Format("control address {} is no IPv4 address", host);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return agentkit::Error::Format("control socket: {}", std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    const int error = errno;
    close(fd);
    return agentkit::Error::Format("cannot take commands on {}:{}: {}", host, port, std::strerror(error));
  }
  socklen_t length = sizeof address;
  // With port 0 the kernel picks the port; reading the bound address back lets address_ name the
  // real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener_ = fd;
  address_ = host + ":" + std::to_string(ntohs(address.sin_port));
  handler_ = std::move(handler);
  thread_ = std::thread([this] {
    agentkit::runtime::SetCurrentThreadName("load-control");
    Serve();
  });
  return {};
}

// Joins before closing, since Serve polls listener_ until it returns. A second call finds no
// joinable thread and listener_ at -1, so the destructor may follow an explicit Stop.
void ControlPort::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void ControlPort::Serve() {
  std::map<int, std::string> clients;  // descriptor, what came without a line end yet
  while (!stopping_) {
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) watched.push_back({fd, POLLIN, 0});
    if (poll(watched.data(), watched.size(), kTickMs) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      // Accepting before the reads below keeps the new descriptor distinct from the watched ones,
      // which are still open; it is polled from the next pass on.
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const timeval limit{2, 0};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        clients.emplace(client, std::string());
      }
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      std::string& pending = clients[fd];
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      bool open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      if (n > 0) pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while (open && (end = pending.find('\n')) != std::string::npos) {
        // The view points into pending, so the erase has to wait until the handler has returned.
        std::string_view line(pending.data(), end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        open = SendAll(fd, handler_(line));
        pending.erase(0, end + 1);
      }
      // Checked once whole lines are taken out, so a burst of short commands passes and only an
      // unfinished line counts.
      if (pending.size() > kMaxLine) open = false;
      if (!open) {
        close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, pending] : clients) close(fd);
}

}  // namespace tools::gatewaysim
