/*
 * Runs GnuTLS server sessions over datagrams the caller has already received, without touching a
 * socket. OnDatagram finds or creates the peer, lends it the datagram and the output list, and
 * drives the handshake or the record loop. GnuTLS calls back into Pull for the input and Push for
 * the output, so both loans must be in place before any session call and are withdrawn at the end.
 * Plain messages pass through the caller's Answer and return encrypted by the same path.
 */
#include "tools/loadsim/dtls_peers.h"

#include <cerrno>
#include <cstring>

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>

namespace tools::loadsim {

namespace {

// NONE starts with nothing enabled, so a client must offer DTLS 1.2, plain PSK and one of these
// AES-128 ciphers.
constexpr const char* kPriorities =
    "NONE:+VERS-DTLS1.2:+PSK:+AES-128-CCM-8:+AES-128-CCM:+AES-128-GCM:+AEAD:+SHA256:+COMP-NULL:+SIGN-ALL:+GROUP-ALL";

// Where the datagrams a session or the cookie exchange sends go: the caller's list.
struct Sink {
  sockaddr_in address{};
  std::vector<DtlsPeers::Outgoing>* out = nullptr;
};

// Each call becomes one datagram, copied because `data` belongs to GnuTLS. The cookie exchange
// passes a Sink directly, sessions come through Push.
ssize_t PushTo(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
  auto* sink = static_cast<Sink*>(pointer);
  sink->out->push_back({sink->address, std::string(static_cast<const char*>(data), size)});
  return static_cast<ssize_t>(size);
}

}  // namespace

struct DtlsPeers::Peer {
  gnutls_session_t session = nullptr;
  Sink sink;
  // The datagram being handled, once.
  const uint8_t* incoming = nullptr;
  size_t incomingSize = 0;
  bool open = false;
  ~Peer() {
    if (session != nullptr) gnutls_deinit(session);
  }
};

struct DtlsPeersCallbacks {
  static ssize_t Pull(gnutls_transport_ptr_t pointer, void* out, size_t size) {
    auto* peer = static_cast<DtlsPeers::Peer*>(pointer);
    // A second pull gets EAGAIN, so GnuTLS returns GNUTLS_E_AGAIN to OnDatagram instead of waiting
    // for input.
    if (peer->incoming == nullptr) {
      gnutls_transport_set_errno(peer->session, EAGAIN);
      return -1;
    }
    const size_t n = std::min(size, peer->incomingSize);
    std::memcpy(out, peer->incoming, n);
    peer->incoming = nullptr;
    return static_cast<ssize_t>(n);
  }
  // Answers at once whatever the timeout: 1 for a datagram waiting, 0 for a timeout. Waiting would
  // hold up the caller's only thread.
  static int PullTimeout(gnutls_transport_ptr_t pointer, unsigned int) {
    return static_cast<DtlsPeers::Peer*>(pointer)->incoming != nullptr ? 1 : 0;
  }
  static ssize_t Push(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
    return PushTo(&static_cast<DtlsPeers::Peer*>(pointer)->sink, data, size);
  }
  // The one identity's key; GnuTLS frees the copy.
  static int Psk(gnutls_session_t session, const gnutls_datum_t* identity, gnutls_datum_t* key) {
    const auto* owner = static_cast<const DtlsPeers*>(gnutls_session_get_ptr(session));
    // The sizes are compared first, so memcmp stays within both buffers. Returning -1 fails the
    // handshake.
    if (identity == nullptr || owner->identity_.size() != identity->size ||
        std::memcmp(owner->identity_.data(), identity->data, identity->size) != 0) {
      return -1;
    }
    key->data = static_cast<unsigned char*>(gnutls_malloc(owner->key_.size()));
    if (key->data == nullptr) return -1;
    std::memcpy(key->data, owner->key_.data(), owner->key_.size());
    key->size = static_cast<unsigned>(owner->key_.size());
    return 0;
  }
};

std::unique_ptr<DtlsPeers> DtlsPeers::New(std::string identity, std::string key) {
  std::unique_ptr<DtlsPeers> peers(new DtlsPeers);
  gnutls_psk_server_credentials_t credentials = nullptr;
  if (gnutls_psk_allocate_server_credentials(&credentials) < 0) return nullptr;
  // Stored at once, so that the destructor frees it when a later step returns null.
  peers->credentials_ = credentials;
  gnutls_psk_set_server_credentials_function2(credentials, DtlsPeersCallbacks::Psk);
  gnutls_priority_t priorities = nullptr;
  if (gnutls_priority_init(&priorities, kPriorities, nullptr) < 0) return nullptr;
  peers->priorities_ = priorities;
  // A fresh random key for each object: a cookie made under another key fails the check, and the
  // client gets a new one.
  gnutls_datum_t cookieKey{};
  if (gnutls_key_generate(&cookieKey, GNUTLS_COOKIE_KEY_SIZE) < 0) return nullptr;
  peers->cookieKey_.assign(reinterpret_cast<const char*>(cookieKey.data), cookieKey.size);
  gnutls_free(cookieKey.data);
  peers->identity_ = std::move(identity);
  peers->key_ = std::move(key);
  return peers;
}

DtlsPeers::~DtlsPeers() {
  // Sessions go first, since they still refer to the credentials and priorities freed below.
  peers_.clear();
  if (priorities_ != nullptr) gnutls_priority_deinit(static_cast<gnutls_priority_t>(priorities_));
  if (credentials_ != nullptr) gnutls_psk_free_server_credentials(static_cast<gnutls_psk_server_credentials_t>(credentials_));
}

void DtlsPeers::OnDatagram(const sockaddr_in& address, const uint8_t* data, size_t size, const Answer& answer,
                           std::vector<Outgoing>& out, uint16_t localPort) {
  if (size == 0) return;
  // Three fields that do not overlap: local port in bits 48 to 63, address in 16 to 47, client
  // port in 0 to 15. The last two stay in network byte order, which is enough for a key.
  const uint64_t key = uint64_t{localPort} << 48 | uint64_t{address.sin_addr.s_addr} << 16 | address.sin_port;
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    // Only a ClientHello with a valid cookie opens a session; one without gets a
    // HelloVerifyRequest and costs no state, anything else from a stranger is dropped.
    if (data[0] != 22) return;
    gnutls_datum_t cookieKey{reinterpret_cast<unsigned char*>(cookieKey_.data()), static_cast<unsigned>(cookieKey_.size())};
    gnutls_dtls_prestate_st prestate{};
    if (gnutls_dtls_cookie_verify(&cookieKey, const_cast<sockaddr_in*>(&address), sizeof address,
                                  const_cast<uint8_t*>(data), size, &prestate) < 0) {
      // A Sink on the stack is enough, as the HelloVerifyRequest is pushed before the call
      // returns.
      Sink sink{address, &out};
      gnutls_dtls_cookie_send(&cookieKey, const_cast<sockaddr_in*>(&address), sizeof address, &prestate, &sink, PushTo);
      return;
    }
    auto peer = std::make_unique<Peer>();
    if (gnutls_init(&peer->session, GNUTLS_SERVER | GNUTLS_DATAGRAM | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0 ||
        gnutls_priority_set(peer->session, static_cast<gnutls_priority_t>(priorities_)) < 0 ||
        gnutls_credentials_set(peer->session, GNUTLS_CRD_PSK, credentials_) < 0) {
      return;
    }
    gnutls_session_set_ptr(peer->session, this);
    // The Peer is on the heap, so this pointer stays valid when the unique_ptr moves into the map.
    // A setup failure above returns before that, leaving no entry.
    gnutls_transport_set_ptr(peer->session, peer.get());
    gnutls_transport_set_push_function(peer->session, DtlsPeersCallbacks::Push);
    gnutls_transport_set_pull_function(peer->session, DtlsPeersCallbacks::Pull);
    gnutls_transport_set_pull_timeout_function(peer->session, DtlsPeersCallbacks::PullTimeout);
    // Carries the cookie exchange's state into the session; the same ClientHello is then handed to
    // gnutls_handshake below.
    gnutls_dtls_prestate_set(peer->session, &prestate);
    gnutls_dtls_set_mtu(peer->session, 1280 - 48);
    peer->sink.address = address;
    it = peers_.emplace(key, std::move(peer)).first;
  }
  Peer& peer = *it->second;
  peer.sink.out = &out;
  peer.incoming = data;
  peer.incomingSize = size;
  bool lost = false;
  if (!peer.open) {
    // One step per datagram: GNUTLS_E_AGAIN is not fatal, so the peer stays and its next datagram
    // continues the handshake.
    const int result = gnutls_handshake(peer.session);
    if (result == GNUTLS_E_SUCCESS) {
      peer.open = true;
      ++handshakes_;
    } else {
      lost = gnutls_error_is_fatal(result) != 0;
    }
  }
  if (peer.open) {
    // Shared by all sessions, so `answer` must not call OnDatagram again. A reply has at most 256
    // bytes.
    static uint8_t plain[2048];
    static uint8_t reply[256];
    // One datagram can hold several records, so reading goes on until Pull has nothing left.
    for (;;) {
      const ssize_t n = gnutls_record_recv(peer.session, plain, sizeof plain);
      if (n > 0) {
        const size_t replySize = answer(plain, static_cast<size_t>(n), reply, sizeof reply);
        if (replySize > 0) gnutls_record_send(peer.session, reply, replySize);
        continue;
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) break;
      // A close_notify (0) or a fatal error ends the session; a record that fails its check
      // is dropped.
      if (n == 0 || gnutls_error_is_fatal(static_cast<int>(n)) != 0) {
        lost = true;
        break;
      }
    }
  }
  // Both point to the caller's memory, which may be gone after the return.
  peer.incoming = nullptr;
  peer.sink.out = nullptr;
  // Comes last because it destroys `peer`; the client then needs a new cookie exchange.
  if (lost) peers_.erase(it);
}

}  // namespace tools::loadsim
