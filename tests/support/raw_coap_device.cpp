/*
 * A device thread and the test's threads share one socket and, under one mutex, the payload, the
 * observer and the list of requests. The thread receives a datagram, parses it, and in a single
 * locked step records it and copies out what the answer needs; it then wakes the waiters and sends
 * the answer with the lock released. Notifications leave from the caller's own thread, addressed
 * with whatever the last accepted registration stored. An eventfd polled beside the socket ends
 * the thread.
 */
#include "tests/support/raw_coap_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <coap3/coap.h>

#include "device/coap/message.h"

namespace tests::support {

using device::coap::MessageType;

RawCoapDevice::RawCoapDevice() {
  device::coap::Startup();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("raw CoAP device: cannot bind");
  }
  // The bind used port 0, so the kernel picked a free port; reading the address back is how the
  // number becomes known.
  socklen_t length = sizeof(address);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The eventfd has to exist before the thread starts, because Loop polls it from its first round.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

RawCoapDevice::~RawCoapDevice() {
  const uint64_t one = 1;
  // Loop polls without a timeout, so this write is what wakes it; without it the join would wait
  // forever. The descriptors are closed only once the thread has gone.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
  thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

void RawCoapDevice::SetPayload(std::string payload) {
  std::lock_guard lock(mu_);
  payload_ = std::move(payload);
}

void RawCoapDevice::SetObservable(bool observable, uint32_t first, std::optional<uint32_t> maxAge) {
  std::lock_guard lock(mu_);
  observable_ = observable;
  // Restarts the numbering but leaves a registered observer in place.
  sequence_ = first;
  maxAge_ = maxAge;
}

std::vector<uint8_t> RawCoapDevice::ObserverToken() const {
  std::lock_guard lock(mu_);
  return observerToken_;
}

bool RawCoapDevice::Notify(const Notice& notice) {
  std::vector<uint8_t> token;
  sockaddr_in to{};
  device::coap::OutgoingMessage message;
  {
    std::lock_guard lock(mu_);
    // The stored address decides whether there is an observer, not the token: after a
    // deregistration the notice still goes out, with an empty token unless it brings its own.
    if (observerAddress_.empty()) return false;
    std::memcpy(&to, observerAddress_.data(), sizeof(to));
    token = notice.token.value_or(observerToken_);
    message.mid = notice.mid ? notice.mid : nextMid_++;
  }
  message.type = notice.type;
  message.code = notice.code;
  message.token = token;
  message.observe = notice.sequence;
  message.maxAge = notice.maxAge;
  message.block2 = notice.block2;
  message.payload = {reinterpret_cast<const uint8_t*>(notice.payload.data()), notice.payload.size()};
  const device::coap::Datagram bytes = device::coap::Encode(message);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0;
}

std::vector<RawCoapDevice::Received> RawCoapDevice::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RawCoapDevice::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts everything recorded since construction, as requests are never removed.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void RawCoapDevice::Loop() {
  std::vector<uint8_t> buffer(65536);
  device::coap::MessageParser parser;
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // An interrupted poll leaves both revents at 0, so the loop simply goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    std::optional<device::coap::Message> message = parser.Parse({buffer.data(), static_cast<size_t>(n)});
    if (!message) continue;
    Received received{ntohs(from.sin_port), *message};
    std::string payload;
    std::optional<uint32_t> observe;
    std::optional<uint32_t> maxAge;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(received);
      payload = payload_;
      if (observable_ && message->code == 1 && message->observe == 0u) {
        // Observe values have 24 bits: after 0xFFFFFF the counter reaches 0x1000000, which is sent
        // as 0.
        observe = sequence_++ & 0xFFFFFF;
        maxAge = maxAge_;
        observerToken_ = message->token;
        observerAddress_.assign(reinterpret_cast<const uint8_t*>(&from),
                                reinterpret_cast<const uint8_t*>(&from) + sizeof(from));
      } else if (message->code == 1 && message->observe == 1u && message->token == observerToken_) {
        observerToken_.clear();  // the address stays: a test may still notify as a forgetful device
      }
    }
    cv_.notify_all();
    // Acknowledgements and resets that come back for notifications end here, recorded but
    // unanswered.
    if (silent_ || message->type != MessageType::kConfirmable || message->IsEmpty()) continue;
    device::coap::OutgoingMessage answer;
    answer.type = MessageType::kAcknowledgement;
    answer.code = (2 << 5) | 5;
    answer.mid = message->mid;
    answer.token = message->token;
    answer.observe = observe;
    answer.maxAge = maxAge;
    answer.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    const device::coap::Datagram bytes = device::coap::Encode(answer);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace tests::support
