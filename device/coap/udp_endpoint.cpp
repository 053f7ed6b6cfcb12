#include "device/coap/udp_endpoint.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "device/coap/transport.h"

namespace device::coap {
namespace {

using agentkit::Error;

// The largest UDP payload: a datagram of this size is read whole.
constexpr size_t kMaxDatagram = 65535;
// What the kernel may hold for a socket that many devices answer on at once (it caps the
// request at net.core.rmem_max).
constexpr int kReceiveBuffer = 4 << 20;
constexpr int kSendBuffer = 1 << 20;
// How often idle peers' message ids are looked over.
constexpr Clock::duration kSweepEvery = std::chrono::seconds(60);

std::string ErrnoText(int errorNumber) { return std::error_code(errorNumber, std::system_category()).message(); }

uint16_t RandomMid() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint16_t>(engine());
}

// Errors a send reports for an earlier ICMP error (the socket's pending error), not for the
// datagram being sent: the error queue says whose they are, and the send is tried again.
bool PendingIcmpError(int errorNumber) {
  return errorNumber == ECONNREFUSED || errorNumber == EHOSTUNREACH || errorNumber == ENETUNREACH ||
         errorNumber == EHOSTDOWN || errorNumber == ENONET || errorNumber == EPROTO || errorNumber == EMSGSIZE;
}

// The read buffers of a loop thread: kBatch datagrams of the largest size. Pages that no
// datagram reached are never touched.
struct ReadBuffers {
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(UdpEndpoint::kBatch * (kMaxDatagram + 1));
  mmsghdr headers[UdpEndpoint::kBatch];
  iovec vectors[UdpEndpoint::kBatch];
  sockaddr_storage from[UdpEndpoint::kBatch];
};

}  // namespace

agentkit::Result<std::shared_ptr<UdpEndpoint>> UdpEndpoint::Open(EventLoop& loop, sa_family_t family) {
  loop.AssertOnThread();
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(ErrnoText(errno));
  auto fail = [fd](int errorNumber) {
    ::close(fd);
    return Error::New(ErrnoText(errorNumber));
  };
  const int on = 1;
  sockaddr_storage local{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on)) != 0) return fail(errno);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0) return fail(errno);
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) return fail(errno);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return fail(errno);
  const uint16_t port = PeerAddress::From(bound, boundLength).port;

  std::shared_ptr<UdpEndpoint> endpoint(new UdpEndpoint(loop, fd, family, port));
  std::weak_ptr<UdpEndpoint> weak = endpoint;
  loop.Watch(
      fd,
      [weak] {
        if (auto self = weak.lock()) self->OnReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->StopAll();
      });
  return endpoint;
}

UdpEndpoint::UdpEndpoint(EventLoop& loop, int fd, sa_family_t family, uint16_t localPort)
    : loop_(loop), fd_(fd), family_(family), localPort_(localPort), nextSweep_(loop.Now() + kSweepEvery) {}

UdpEndpoint::~UdpEndpoint() NO_THREAD_SAFETY_ANALYSIS {
  // The pool keeps its endpoints as long as the loop, so the last reference goes when the loop
  // is destroyed (after its thread ended) or on the loop thread.
  if (loop_.OnThread()) {
    loop_.AssertOnThread();
    loop_.Unwatch(fd_);
  }
  ::close(fd_);
}

void UdpEndpoint::Send(const PeerAddress& to, Datagram datagram) {
  if (stopped_) return;
  outbox_.push_back(Outgoing{to, std::move(datagram)});
  if (flushing_) return;
  flushing_ = true;
  loop_.AssertOnThread();
  loop_.Defer([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Flush();
  });
}

void UdpEndpoint::Flush() {
  flushing_ = false;
  std::vector<Outgoing> batch;
  batch.swap(outbox_);
  mmsghdr headers[kBatch];
  iovec vectors[kBatch];
  sockaddr_storage to[kBatch];
  size_t next = 0;
  bool retried = false;  // the send at `next` was tried again after a pending ICMP error
  while (next < batch.size()) {
    const size_t count = std::min<size_t>(kBatch, batch.size() - next);
    for (size_t i = 0; i < count; ++i) {
      Outgoing& out = batch[next + i];
      vectors[i] = iovec{out.bytes.data(), out.bytes.size()};
      std::memset(&headers[i], 0, sizeof(headers[i]));
      headers[i].msg_hdr.msg_name = &to[i];
      headers[i].msg_hdr.msg_namelen = out.to.To(to[i]);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    do {
      sent = ::sendmmsg(fd_, headers, static_cast<unsigned>(count), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) {
      next += static_cast<size_t>(sent);
      retried = false;
      continue;
    }
    const int errorNumber = errno;
    if (errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == ENOBUFS) {
      // The socket's buffer is full: what is left goes at the end of a later turn, and a
      // datagram that never leaves is repeated by its exchange.
      outbox_.insert(outbox_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
                     std::make_move_iterator(batch.end()));
      loop_.AssertOnThread();
      loop_.At(loop_.Now() + std::chrono::milliseconds(1), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Flush();
      });
      flushing_ = true;
      return;
    }
    if (PendingIcmpError(errorNumber) && !retried) {
      ReadErrors();
      retried = true;
      continue;
    }
    // This datagram cannot be sent: its transport's requests fail with the reason.
    const PeerAddress failed = batch[next].to;
    ++next;
    retried = false;
    if (Transport* transport = Find(failed)) transport->OnSocketError(errorNumber);
  }
}

void UdpEndpoint::OnReadable() {
  static thread_local ReadBuffers buffers;
  if (stopped_) return;
  for (unsigned i = 0; i < kBatch; ++i) {
    buffers.vectors[i] = iovec{buffers.bytes.get() + i * (kMaxDatagram + 1), kMaxDatagram + 1};
    std::memset(&buffers.headers[i], 0, sizeof(buffers.headers[i]));
    buffers.headers[i].msg_hdr.msg_name = &buffers.from[i];
    buffers.headers[i].msg_hdr.msg_namelen = sizeof(buffers.from[i]);
    buffers.headers[i].msg_hdr.msg_iov = &buffers.vectors[i];
    buffers.headers[i].msg_hdr.msg_iovlen = 1;
  }
  // One batch per readiness report: the socket is watched level-triggered, so what is left is
  // reported again on the next turn, after the timers due meanwhile.
  int n = 0;
  do {
    n = ::recvmmsg(fd_, buffers.headers, kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing to read, or the error of an ICMP message: either way the socket may have been
    // reported for its error queue (a send can consume the pending error and leave the queue).
    ReadErrors();
    return;
  }
  auto self = shared_from_this();  // a transport may drop the last other reference
  for (int i = 0; i < n; ++i) {
    const mmsghdr& header = buffers.headers[i];
    if (header.msg_hdr.msg_flags & MSG_TRUNC) continue;
    const PeerAddress from = PeerAddress::From(buffers.from[i], header.msg_hdr.msg_namelen);
    Transport* transport = Find(from);
    if (transport == nullptr) {
      AnswerUnknown(from, std::span<const uint8_t>(static_cast<const uint8_t*>(header.msg_hdr.msg_iov->iov_base),
                                                    header.msg_len));
      continue;
    }
    auto keep = transport->shared_from_this();
    transport->OnDatagram(std::span<const uint8_t>(static_cast<const uint8_t*>(header.msg_hdr.msg_iov->iov_base),
                                                   header.msg_len));
    if (stopped_) return;
  }
  if (loop_.Now() >= nextSweep_) Sweep();
}

void UdpEndpoint::AnswerUnknown(const PeerAddress& from, std::span<const uint8_t> datagram) {
  // As a closed port would refuse it: a confirmable message or a notification is reset, so
  // that a device stops notifying an observer that has gone; anything else is dropped.
  const auto it = peers_.find(from);
  MessageLayer scratch;
  MessageLayer& messages = it == peers_.end() ? scratch : it->second.messages;
  if (std::optional<Datagram> reply = AnswerStray(datagram, messages)) Send(from, std::move(*reply));
}

void UdpEndpoint::ReadErrors() {
  // Each queued error names the destination of the datagram that caused it.
  for (int guard = 0; guard < 1024; ++guard) {
    sockaddr_storage destination{};
    uint8_t original[64];
    iovec vector{original, sizeof(original)};
    alignas(cmsghdr) uint8_t control[512];
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof(destination);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (::recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    int errorNumber = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err error;
        std::memcpy(&error, CMSG_DATA(c), sizeof(error));
        errorNumber = static_cast<int>(error.ee_errno);
      }
    }
    if (errorNumber == 0) continue;
    const PeerAddress to = PeerAddress::From(destination, message.msg_namelen);
    if (Transport* transport = Find(to)) {
      auto keep = transport->shared_from_this();
      transport->OnSocketError(errorNumber);
    }
  }
}

Transport* UdpEndpoint::Find(const PeerAddress& peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second.transport;
}

MessageLayer& UdpEndpoint::Bind(Transport& transport) {
  auto [it, made] = peers_.try_emplace(transport.Peer());
  Peer& peer = it->second;
  if (made) {
    peer.messages.nextMid = RandomMid();
  } else {
    --idlePeers_;
  }
  peer.transport = &transport;
  ++transports_;
  return peer.messages;
}

void UdpEndpoint::Unbind(Transport& transport) {
  const auto it = peers_.find(transport.Peer());
  if (it == peers_.end() || it->second.transport != &transport) return;
  it->second.transport = nullptr;
  it->second.idleSince = loop_.Now();
  --transports_;
  ++idlePeers_;
}

void UdpEndpoint::Sweep() {
  const TimePoint now = loop_.Now();
  nextSweep_ = now + kSweepEvery;
  if (idlePeers_ == 0) return;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second.transport == nullptr && now - it->second.idleSince >= MessageLayer::kExchangeLifetime) {
      it = peers_.erase(it);
      --idlePeers_;
    } else {
      ++it;
    }
  }
}

void UdpEndpoint::StopAll() {
  if (stopped_) return;
  // Tells every transport's clients; each may unbind its transport meanwhile.
  std::vector<std::shared_ptr<Transport>> bound;
  for (auto& [address, peer] : peers_) {
    if (peer.transport != nullptr) bound.push_back(peer.transport->shared_from_this());
  }
  for (const auto& transport : bound) transport->Stop();
  stopped_ = true;
  outbox_.clear();
}

std::shared_ptr<EndpointPool> EndpointPool::Of(EventLoop& loop) {
  loop.AssertOnThread();
  return loop.Local<EndpointPool>([&loop] { return std::make_shared<EndpointPool>(loop); });
}

agentkit::Result<std::shared_ptr<Transport>> EndpointPool::Place(const PeerAddress& peer, const Security& security,
                                                                 double rate, const Settings& settings) {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->Family() != peer.family) continue;
    Transport* there = endpoint->Find(peer);
    if (there == nullptr || !SameSecurity(there->GetSecurity(), security)) continue;
    // One session per address and security, whatever its load (it waits past the rule).
    if (security.Enabled() || there->Load() + rate <= kBudget || there->Load() == 0) {
      return there->shared_from_this();
    }
  }
  agentkit::Result<std::shared_ptr<UdpEndpoint>> free = security.Enabled() ? UnknownTo(peer) : FreeFor(peer);
  if (!free.ok()) return free.error();
  if (security.Enabled()) return NewDtlsTransport(std::move(free).value(), peer, security, settings);
  return NewPlainTransport(std::move(free).value(), peer, settings);
}

agentkit::Result<std::shared_ptr<UdpEndpoint>> EndpointPool::FreeFor(const PeerAddress& peer) {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->Family() == peer.family && endpoint->Find(peer) == nullptr) return endpoint;
  }
  return OpenFor(peer);
}

agentkit::Result<std::shared_ptr<UdpEndpoint>> EndpointPool::UnknownTo(const PeerAddress& peer) {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->Family() == peer.family && !endpoint->Knows(peer)) return endpoint;
  }
  return OpenFor(peer);
}

agentkit::Result<std::shared_ptr<UdpEndpoint>> EndpointPool::OpenFor(const PeerAddress& peer) {
  agentkit::Result<std::shared_ptr<UdpEndpoint>> opened = UdpEndpoint::Open(loop_, peer.family);
  if (!opened.ok()) return opened.error();
  endpoints_.push_back(opened.value());
  return opened;
}

}  // namespace device::coap
