/*
 * Keeps the tables that lead a datagram from one peer to the client waiting for it, and builds the
 * plain UDP transport on them. A datagram enters through OnDatagram; Route peeks at its header,
 * looks up the message id or token, and hands it to the client or answers it as a stray. The two
 * claim tables hold raw pointers that serve just as keys into clients_, whose weak references
 * decide whether a client still lives. Constructor, MoveTo and destructor pair Bind with Unbind,
 * so the endpoint's pointer to the transport never outlives it.
 */
#include "device/coap/transport.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "device/coap/udp_endpoint.h"

namespace device::coap {

using agentkit::Code;
using agentkit::Error;

size_t MessageTokenHash::operator()(const MessageToken& token) const {
  uint64_t value = 0;
  // Reads eight bytes, so a MessageToken must hold at least that many; memcpy avoids a misaligned
  // read.
  std::memcpy(&value, token.data(), sizeof(value));
  // Tokens are random, but an observation's may be chosen: mix before the table takes bits.
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  // The multiplication carries changes only towards the high bits; this shift brings them back
  // down to the low ones.
  value ^= value >> 33;
  return static_cast<size_t>(value);
}

Error PlainSocketFailure(int errorNumber) {
  // Nothing listens at the address (an ICMP port or host unreachable): the device is gone.
  if (errorNumber == ECONNREFUSED || errorNumber == EHOSTUNREACH) {
    return Error::WithCode(Code::kUnavailable, "connection refused");
  }
  return Error::New("could not send the request");
}

// Trust is compared by pointer: two DtlsTrust objects made from the same PEM texts count as
// different.
bool SameSecurity(const Security& a, const Security& b) {
  return a.mode == b.mode && a.identity == b.identity && a.key == b.key && a.serverName == b.serverName &&
         a.trust == b.trust;
}

// Bind reads Peer(), so peer_ has to be initialised before messages_, as the declaration order
// ensures.
Transport::Transport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer, Security security,
                     Settings settings)
    : endpoint_(std::move(endpoint)),
      peer_(peer),
      security_(std::move(security)),
      settings_(std::move(settings)),
      messages_(&endpoint_->Bind(*this)) {}

Transport::~Transport() { endpoint_->Unbind(*this); }

EventLoop& Transport::Loop() const { return endpoint_->Loop(); }

// A client joins once and leaves with the same rate: a second Join would keep one entry but add
// the rate again.
void Transport::Join(const std::shared_ptr<Client>& client, double rate) {
  clients_[client.get()] = client;
  load_ += rate;
}

void Transport::Leave(Client* client, double rate) {
  if (clients_.erase(client) == 0) return;
  // Starting again from 0 clears rounding remainders and the rates of clients dropped without
  // leaving; EndpointPool::Place tests Load() == 0.
  load_ = clients_.empty() ? 0 : load_ - rate;
}

void Transport::ClaimToken(const MessageToken& token, Client* client) { tokens_[token] = client; }

void Transport::ReleaseToken(const MessageToken& token, Client* client) {
  const auto it = tokens_.find(token);
  if (it != tokens_.end() && it->second == client) tokens_.erase(it);
}

void Transport::ClaimMid(uint16_t mid, Client* client) { mids_[mid] = client; }

void Transport::ReleaseMid(uint16_t mid, Client* client) {
  const auto it = mids_.find(mid);
  // If A claims id 7, then B claims it, A's late release finds B here and leaves the claim alone.
  if (it != mids_.end() && it->second == client) mids_.erase(it);
}

std::shared_ptr<Transport::Client> Transport::Find(std::unordered_map<Client*, std::weak_ptr<Client>>::iterator it) {
  if (it == clients_.end()) return nullptr;
  std::shared_ptr<Client> client = it->second.lock();
  if (!client) clients_.erase(it);  // destroyed without leaving
  return client;
}

void Transport::Route(std::span<const uint8_t> message) {
  const std::optional<Header> header = PeekHeader(message);
  if (!header) return;
  std::shared_ptr<Client> client;
  // These are matched by id alone, since an empty acknowledgement or a reset carries no token.
  if (header->type == MessageType::kAcknowledgement || header->type == MessageType::kReset) {
    if (const auto it = mids_.find(header->mid); it != mids_.end()) {
      client = Find(clients_.find(it->second));
      if (!client) mids_.erase(it);
    }
  } else if (header->token.size() == MessageToken{}.size()) {
    MessageToken token;
    std::memcpy(token.data(), header->token.data(), token.size());
    if (const auto it = tokens_.find(token); it != tokens_.end()) {
      client = Find(clients_.find(it->second));
      if (!client) tokens_.erase(it);
    }
  }
  if (client) {
    client->OnDatagram(message, *header);
    return;
  }
  // No client waits for this reply, so an error from Send has nobody to go to.
  if (std::optional<Datagram> reply = AnswerStray(message, *messages_)) (void)Send(std::move(*reply));
}

void Transport::SendRaw(Datagram datagram) { endpoint_->Send(peer_, std::move(datagram)); }

void Transport::MoveTo(std::shared_ptr<UdpEndpoint> endpoint) {
  endpoint_->Unbind(*this);
  endpoint_ = std::move(endpoint);
  // The old pointer led into the previous endpoint, which the assignment above may have destroyed.
  messages_ = &endpoint_->Bind(*this);
}

void Transport::ForEachClient(const std::function<void(Client&)>& each) {
  // Strong references are gathered first, so a callback may change clients_ without breaking the
  // iteration, and a client that leaves meanwhile stays alive until its turn is over.
  std::vector<std::shared_ptr<Client>> live;
  live.reserve(clients_.size());
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (std::shared_ptr<Client> client = it->second.lock()) {
      live.push_back(std::move(client));
      ++it;
    } else {
      it = clients_.erase(it);
    }
  }
  for (const auto& client : live) each(*client);
}

void Transport::Stop() {
  // Clients may drop their references to the transport in OnStopped; this one keeps it alive until
  // the loop ends.
  auto self = shared_from_this();
  ForEachClient([](Client& client) { client.OnStopped(); });
}

namespace {

// Without a session there is nothing to prepare, lose or reopen, so OnReady and OnReopened are not
// called from here.
class PlainTransport final : public Transport {
 public:
  PlainTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer, const Settings& settings)
      : Transport(std::move(endpoint), peer, Security{}, settings) {}

  bool Ready() const override { return true; }
  Error Prepare() override { return {}; }
  Error Send(Datagram message) override {
    SendRaw(std::move(message));
    return {};
  }
  void AfterFailedRequest(const Error&) override {}
  Error Classify(int errorNumber) const override { return PlainSocketFailure(errorNumber); }
  void OnDatagram(std::span<const uint8_t> datagram) override { Route(datagram); }
  void OnSocketError(int errorNumber) override {
    const Error error = Classify(errorNumber);
    auto self = shared_from_this();
    ForEachClient([&error](Client& client) { client.OnFailure(error); });
  }
};

}  // namespace

std::shared_ptr<Transport> NewPlainTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer,
                                             const Settings& settings) {
  return std::make_shared<PlainTransport>(std::move(endpoint), peer, settings);
}

}  // namespace device::coap
