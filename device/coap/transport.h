// What carries the CoAP messages of connections to one device address: a UDP endpoint of the
// loop (a socket shared with other peers), either plain or through one DTLS session.
// Connections to the same address with the same security may share a transport, and with it
// the message ids (one MessageLayer) and, secured, the session.
//
// The transport routes what the device sends to the connection it is for: an acknowledgement
// or a reset by the message id its client awaits, a response or notification by its token;
// anything else is answered as a stray (AnswerStray). Failures reach the clients as errors
// already classified, the one place where a refused port becomes "the device is gone"
// (plain: code Unavailable, see device::DeviceGone) or "the session is lost" (DTLS: the next
// request makes a new one).
//
// Loop thread only. Owned by its connections; its endpoint knows it while it lives.
#ifndef DEVICE_COAP_TRANSPORT_H_
#define DEVICE_COAP_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "device/coap/address.h"
#include "device/coap/clock.h"
#include "device/coap/exchange.h"
#include "device/coap/message.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"

namespace device::coap {

class UdpEndpoint;

struct MessageTokenHash {
  size_t operator()(const MessageToken& token) const;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // The session layer above (a Connection). Called on the loop thread, never re-entered from
  // its own Send.
  class Client {
   public:
    virtual ~Client() = default;
    // One CoAP message for this client: it carries a message id or token the client claimed.
    virtual void OnDatagram(std::span<const uint8_t> message, const Header& header) = 0;
    // The device's address failed (a refused port, a failed send, a lost session): what the
    // client has in flight ends with `error`.
    virtual void OnFailure(const agentkit::Error& error) = 0;
    // The transport became ready (no error) or failed to (a handshake failed: its reason).
    virtual void OnReady(const agentkit::Error& failure) = 0;
    // A secured transport made a new session after it had lost one.
    virtual void OnReopened() = 0;
    // The loop is stopping: the client ends what waits on it.
    virtual void OnStopped() = 0;
  };

  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Ready to carry messages. When not, Prepare starts what makes it ready (a handshake) and
  // returns no error; OnReady follows. In a back-off after a failed handshake it starts
  // nothing and returns that failure.
  virtual bool Ready() const = 0;
  virtual agentkit::Error Prepare() = 0;
  // Sends one CoAP message: queued for the endpoint's next batch. An error when it cannot be
  // sent at all (no open session); a failure of the send itself comes through OnFailure.
  virtual agentkit::Error Send(Datagram message) = 0;
  // A request ended with `error`: a secured transport drops a session that the error says the
  // device has likely lost (no answer in time, a refused port).
  virtual void AfterFailedRequest(const agentkit::Error& error) = 0;
  // The error that a socket error (errno) towards the device means for a request.
  virtual agentkit::Error Classify(int errorNumber) const = 0;
  // A datagram from the device as it arrived; a socket error reported for its address.
  virtual void OnDatagram(std::span<const uint8_t> datagram) = 0;
  virtual void OnSocketError(int errorNumber) = 0;

  // Clients come and go; a client that is destroyed without leaving is dropped when met.
  // `rate` is what it expects to send a second (the endpoints place transports by it).
  void Join(const std::shared_ptr<Client>& client, double rate);
  void Leave(Client* client, double rate);
  size_t Clients() const { return clients_.size(); }
  double Load() const { return load_; }
  // Routing of what the device sends: a token (a request's or an observation's) and the
  // message id a client awaits. Claiming again moves the claim; releasing someone else's
  // claim does nothing.
  void ClaimToken(const MessageToken& token, Client* client);
  void ReleaseToken(const MessageToken& token, Client* client);
  void ClaimMid(uint16_t mid, Client* client);
  void ReleaseMid(uint16_t mid, Client* client);

  MessageLayer& Messages() { return *messages_; }
  const PeerAddress& Peer() const { return peer_; }
  const Security& GetSecurity() const { return security_; }
  UdpEndpoint& Endpoint() const { return *endpoint_; }
  EventLoop& Loop() const;
  // Every client: the loop stops.
  void Stop();

 protected:
  Transport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer, Security security, Settings settings);

  // One CoAP message from the device (plain, or decrypted) to the client it is for.
  void Route(std::span<const uint8_t> message);
  // Sends a datagram as it is through the endpoint.
  void SendRaw(Datagram datagram);
  // Moves to `endpoint` (where the peer is free): a new source port, with its own message ids.
  // Only while nothing is in flight.
  void MoveTo(std::shared_ptr<UdpEndpoint> endpoint);
  // Each live client, in no particular order; `each` may make clients leave.
  void ForEachClient(const std::function<void(Client&)>& each);

  std::shared_ptr<UdpEndpoint> endpoint_;
  const PeerAddress peer_;
  const Security security_;
  const Settings settings_;

 private:
  std::shared_ptr<Client> Find(std::unordered_map<Client*, std::weak_ptr<Client>>::iterator it);

  MessageLayer* messages_;  // the endpoint's for this peer; outlives the transport
  double load_ = 0;
  std::unordered_map<Client*, std::weak_ptr<Client>> clients_;
  std::unordered_map<MessageToken, Client*, MessageTokenHash> tokens_;
  std::unordered_map<uint16_t, Client*> mids_;
};

// A transport over plain UDP. A refused port fails what is in flight with "connection
// refused" (code Unavailable: the device is gone).
std::shared_ptr<Transport> NewPlainTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer,
                                             const Settings& settings);
// A transport through one DTLS session (security enabled). The first request, and the first
// after a lost session, waits for a handshake; a failed handshake fails the requests waiting
// for it with its reason, and the next one is tried only after a back-off
// (Settings::handshakeBackoff, doubling); requests meanwhile fail at once with that reason. A
// fatal alert, a refused port or a request that times out drops the session. These failures
// carry code FailedPrecondition (DeadlineExceeded for a handshake that timed out), never
// Unavailable: the device is still there, and the next request tries a new session. It is
// made from the same port (a ClientHello on the association: a device that restarted takes it
// as a new session). A device that still keeps the old session may ignore that ClientHello
// until its session expires (libcoap's servers do, for five minutes): when the handshake from
// the same port fails, the next one is made from another port.
std::shared_ptr<Transport> NewDtlsTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer,
                                            const Security& security, const Settings& settings);

// What a socket error (errno) towards a plain device means for its request: a refused port or
// an unreachable host is "connection refused" (code Unavailable: the device is gone); any other
// is "could not send the request".
agentkit::Error PlainSocketFailure(int errorNumber);

// Whether two securities make the same session (mode, identity, key, name, trust).
bool SameSecurity(const Security& a, const Security& b);

}  // namespace device::coap

#endif  // DEVICE_COAP_TRANSPORT_H_
