// The UDP sockets of a loop, shared by its transports: a device costs no descriptor of its own.
//
// A UdpEndpoint is one unconnected socket. What the transports send in one turn of the loop
// leaves in one sendmmsg at its end; what arrives is read with recvmmsg and handed to the
// transport of the sender's address. What comes from any other address is never taken as an
// answer: a confirmable message or a notification is reset (as a closed port would refuse it,
// so that a device stops notifying an observer that has gone), anything else dropped. ICMP errors come from the socket's error queue (IP_RECVERR,
// IPV6_RECVERR), which names the original destination, so a refused port fails the requests
// to that address only.
//
// The EndpointPool of a loop places each transport: on the first endpoint where its address is
// free (a DTLS one where the address has not been heard from lately), or shares the transport already there when the security is the same and the address's
// message ids allow the added requests (MessageLayer::kIdsPerSecond, with a margin); otherwise
// on another endpoint, opened when none has room. So a busy address (a gateway device, or
// the load device of the benchmarks that serves every thing on one port) is spread over a
// few sockets, each keeping the message-id rule, and a device's requests always leave from one
// port. Sockets are kept for the life of the loop; a peer's message ids are remembered for an
// exchange lifetime after its last transport is gone, so that a thing connected again at once
// does not reuse them.
//
// Loop thread only, unless said otherwise.
#ifndef DEVICE_COAP_UDP_ENDPOINT_H_
#define DEVICE_COAP_UDP_ENDPOINT_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "agentkit/errors/result.h"
#include "device/coap/address.h"
#include "device/coap/clock.h"
#include "device/coap/exchange.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"

namespace device::coap {

class Transport;

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  // A socket of `family` (AF_INET or AF_INET6) bound to a free port of any local address,
  // watched on `loop`. Fails with the system's reason (no descriptor left).
  static agentkit::Result<std::shared_ptr<UdpEndpoint>> Open(EventLoop& loop, sa_family_t family);
  // Closes the socket; the loop's thread has ended or this runs on it.
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Queues `datagram` to `to`; the queue leaves at the end of this turn of the loop.
  void Send(const PeerAddress& to, Datagram datagram);
  // The transport bound to `peer`, if any.
  Transport* Find(const PeerAddress& peer) const;
  // Whether `peer` has a transport here or had one within an exchange lifetime.
  bool Knows(const PeerAddress& peer) const { return peers_.contains(peer); }
  // Binds `transport` to its peer (which must be free) and returns the peer's message layer,
  // kept until an exchange lifetime after the last transport unbinds.
  MessageLayer& Bind(Transport& transport);
  void Unbind(Transport& transport);

  EventLoop& Loop() const { return loop_; }
  sa_family_t Family() const { return family_; }
  uint16_t LocalPort() const { return localPort_; }
  size_t Peers() const { return peers_.size(); }
  // Transports bound now, for EndpointPool's placement.
  size_t Transports() const { return transports_; }
  // Every bound transport's clients are told that the loop stops.
  void StopAll();

  // The read and send batch (datagrams per recvmmsg / sendmmsg).
  static constexpr unsigned kBatch = 64;

 private:
  struct Peer {
    Transport* transport = nullptr;
    MessageLayer messages;
    TimePoint idleSince{};  // when the last transport unbound
  };
  struct Outgoing {
    PeerAddress to;
    Datagram bytes;
  };

  UdpEndpoint(EventLoop& loop, int fd, sa_family_t family, uint16_t localPort);
  void OnReadable();
  // A datagram from an address without a transport.
  void AnswerUnknown(const PeerAddress& from, std::span<const uint8_t> datagram);
  // Reads the error queue: each ICMP error to the transport of its original destination.
  void ReadErrors();
  void Flush();
  // Forgets the message ids of peers idle for an exchange lifetime.
  void Sweep();

  EventLoop& loop_;
  const int fd_;
  const sa_family_t family_;
  const uint16_t localPort_;
  bool stopped_ = false;  // the loop has ended: nothing is sent or read any more
  std::unordered_map<PeerAddress, Peer, PeerAddressHash> peers_;
  size_t transports_ = 0;
  size_t idlePeers_ = 0;
  std::vector<Outgoing> outbox_;
  bool flushing_ = false;  // a flush is deferred to the end of the turn
  TimePoint nextSweep_{};
};

class EndpointPool {
 public:
  // The pool of `loop`, made on first use and kept as long as the loop.
  static std::shared_ptr<EndpointPool> Of(EventLoop& loop);
  explicit EndpointPool(EventLoop& loop) : loop_(loop) {}

  // The transport for a connection to `peer` with `security`, expected to send `rate`
  // requests a second (its share of the address's message ids). Fails when no socket could be
  // opened.
  agentkit::Result<std::shared_ptr<Transport>> Place(const PeerAddress& peer, const Security& security, double rate,
                                                     const Settings& settings);
  // The first endpoint where `peer` is free, opened when there is none.
  agentkit::Result<std::shared_ptr<UdpEndpoint>> FreeFor(const PeerAddress& peer);
  // The first endpoint that `peer` has not heard from within an exchange lifetime, opened when
  // there is none. A new DTLS session starts there: a device that still keeps an earlier
  // session with one of our ports (its close_notify lost, or the session given up as lost while
  // the device was silent) ignores a ClientHello from that port, as libcoap's servers do.
  agentkit::Result<std::shared_ptr<UdpEndpoint>> UnknownTo(const PeerAddress& peer);
  // The endpoints open now, for tests and figures.
  size_t Endpoints() const { return endpoints_.size(); }

  // Requests a second that one transport (one address on one socket) is given at most: the
  // message-id rule's rate with a fifth to spare.
  static constexpr double kBudget = MessageLayer::kIdsPerSecond * 0.8;

 private:
  agentkit::Result<std::shared_ptr<UdpEndpoint>> OpenFor(const PeerAddress& peer);

  EventLoop& loop_;
  std::vector<std::shared_ptr<UdpEndpoint>> endpoints_;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_UDP_ENDPOINT_H_
