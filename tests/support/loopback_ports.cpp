/*
 * Gives tests loopback endpoints that refuse connections, are free for UDP, or accept connections
 * and stay silent. All rest on BindLoopback, which lets the system choose the port.
 */
#include "tests/support/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tests::support {
namespace {

// Binds `fd` to a free loopback port; its address, or empty.
std::string BindLoopback(int fd) {
  // The port stays 0, so bind picks a free one and getsockname tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

// The socket never listens and is closed again, so connecting is refused as long as nobody else
// takes the port.
std::string ClosedLoopbackAddress() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string address = BindLoopback(fd);
  if (fd >= 0) close(fd);
  return address;
}

uint16_t FreeLoopbackUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string address = BindLoopback(fd);
  if (fd >= 0) close(fd);
  if (address.empty()) return 0;
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

SilentListener::SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  std::string address = BindLoopback(fd_);
  // address_ stays empty on failure, which makes WaitForConnections return false unless `count` is
  // already reached.
  if (!address.empty() && listen(fd_, 16) == 0) address_ = std::move(address);
}

SilentListener::~SilentListener() {
  for (int fd : accepted_) close(fd);
  if (fd_ >= 0) close(fd_);
}

// `count` is a total over all calls, as accepted connections stay open until the destructor.
bool SilentListener::WaitForConnections(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (accepted_.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (address_.empty() || left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) accepted_.push_back(fd);
  }
  return true;
}

}  // namespace tests::support
