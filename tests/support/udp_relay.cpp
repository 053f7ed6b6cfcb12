/*
 * Forwards UDP datagrams through two sockets: front_, bound to a loopback port the kernel picks,
 * and back_, connected to the server. The constructor opens both and starts the thread of Run(),
 * which polls them, passes client datagrams on without delay and queues server datagrams in held_
 * while a delay is in force. Other threads meet that thread through mu_, which guards the client's
 * address and the hold settings, and through atomic counters and flags. Replies have no target
 * until a first client datagram has recorded an address.
 */
#include "tests/support/udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tests::support {

UdpRelay::UdpRelay(uint16_t serverPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed address asks for port 0, so the kernel chooses a free one; getsockname writes it
  // back into the same struct for port_.
  if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(front_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::string("cannot open the relay: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  serverPort_ = serverPort;
  if (!ConnectBack()) return;
  // Started last, because Run() uses the sockets and serverPort_ without a lock.
  thread_ = std::thread([this] { Run(); });
}

bool UdpRelay::ConnectBack() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(serverPort_);
  if (::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    error_ = std::string("cannot connect the relay: ") + std::strerror(errno);
    return false;
  }
  return true;
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  // The join comes before the closes, since Run() still polls both sockets and may replace back_.
  if (thread_.joinable()) thread_.join();
  if (front_ >= 0) ::close(front_);
  if (back_ >= 0) ::close(back_);
}

std::string UdpRelay::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Run() calls this too, and mu_ is not recursive, so no caller may hold it.
bool UdpRelay::Inject(std::span<const uint8_t> datagram) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!haveClient_) return false;
  return ::sendto(front_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                  sizeof client_) == static_cast<ssize_t>(datagram.size());
}

void UdpRelay::HoldFromServer(int count, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  toHold_ = count;
  holdFor_ = delay;
}

void UdpRelay::Run() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> buffer(65536);
  pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
  while (!stop_) {
    while (!held_.empty() && held_.front().due <= Clock::now()) {
      Inject(held_.front().bytes);
      held_.pop_front();
    }
    int wait = 50;
    if (!held_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - Clock::now());
      // The added millisecond makes up for the truncating cast: 3.7 ms left gives 4, not an early
      // wake-up at 3.
      wait = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 50));
    }
    if (::poll(fds, 2, wait) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        bool moved = false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          moved = haveClient_ && (client_.sin_port != from.sin_port || client_.sin_addr.s_addr != from.sin_addr.s_addr);
          client_ = from;
          haveClient_ = true;
        }
        if (moved) {
          // Another client port: the server sees it come from another port of the relay too.
          ::close(back_);
          back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          fds[1].fd = back_;
          if (back_ < 0 || !ConnectBack()) return;
        }
        // Record header (13 bytes): handshake content type 22, epoch 0; then handshake type 1.
        if (n > 13 && buffer[0] == 22 && buffer[3] == 0 && buffer[4] == 0 && buffer[13] == 1) ++clientHellos_;
        if (n > 13 && buffer[0] == 21 && (buffer[3] != 0 || buffer[4] != 0)) {
          ++clientAlerts_;
          if (dropClientAlerts_) continue;
        }
        ::send(back_, buffer.data(), static_cast<size_t>(n), 0);
      }
    }
    // An ICMP error, such as for a closed server port, shows up as POLLERR; recv fetches and
    // clears it, otherwise poll would keep returning at once.
    if (fds[1].revents & (POLLIN | POLLERR)) {
      const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        auto delay = std::chrono::milliseconds(0);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (toHold_ > 0) {
            --toHold_;
            delay = holdFor_;
          }
        }
        if (delay.count() > 0 || !held_.empty()) {
          Clock::time_point due = Clock::now() + delay;
          // Never due before the datagram ahead: if one is held until 200 ms, the next, arriving
          // at 10 ms without a delay, also waits until 200.
          if (!held_.empty()) due = std::max(due, held_.back().due);
          held_.push_back({due, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        } else {
          Inject(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        }
      }
    }
  }
}

}  // namespace tests::support
