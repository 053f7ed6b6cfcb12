// DTLS-PSK for coap-load-sim: one DTLS 1.2 server session per client address and local port
// (the load device may serve on many), all with the same identity and key. A ClientHello from a new address
// gets a HelloVerifyRequest first (the cookie exchange, stateless: a session is made only for
// a ClientHello that returns a valid cookie); a close_notify ends the session.
// Decrypted CoAP messages are answered by the caller's function and the answer goes back
// encrypted. One thread.
#ifndef TOOLS_LOADSIM_DTLS_PEERS_H_
#define TOOLS_LOADSIM_DTLS_PEERS_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tools::loadsim {

class DtlsPeers {
 public:
  // Answers one plain CoAP message: writes the reply to `out` (at most `capacity` bytes) and
  // returns its size; 0 sends nothing.
  using Answer = std::function<size_t(const uint8_t* in, size_t size, uint8_t* out, size_t capacity)>;
  struct Outgoing {
    sockaddr_in peer;
    std::string datagram;
  };

  // Null when GnuTLS cannot make the server's credentials.
  static std::unique_ptr<DtlsPeers> New(std::string identity, std::string key);
  ~DtlsPeers();

  // One datagram from `peer` to the local port `localPort`; what goes back (to `peer`, from
  // that port) is appended to `out`.
  void OnDatagram(const sockaddr_in& peer, const uint8_t* data, size_t size, const Answer& answer,
                  std::vector<Outgoing>& out, uint16_t localPort = 0);

  uint64_t Handshakes() const { return handshakes_; }
  size_t Sessions() const { return peers_.size(); }

 private:
  struct Peer;
  DtlsPeers() = default;

  void* credentials_ = nullptr;  // gnutls_psk_server_credentials_t
  void* priorities_ = nullptr;   // gnutls_priority_t
  std::string identity_;
  std::string key_;
  std::string cookieKey_;  // keys the cookies
  std::unordered_map<uint64_t, std::unique_ptr<Peer>> peers_;
  uint64_t handshakes_ = 0;

  friend struct DtlsPeersCallbacks;
};

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_DTLS_PEERS_H_
