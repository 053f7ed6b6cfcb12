#include "tools/loadsim/dtls_peers.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace tools::loadsim {

struct DtlsPeers::Peer {
  DtlsPeers* owner = nullptr;
  sockaddr_in address{};
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  bool open = false;
  ~Peer() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

struct DtlsPeersCallbacks {
  static DtlsPeers::Peer* Of(SSL* ssl) { return static_cast<DtlsPeers::Peer*>(SSL_get_app_data(ssl)); }

  // The cookie: a digest of the secret and the client's address and port.
  static bool Cookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    DtlsPeers::Peer* peer = Of(ssl);
    unsigned char input[sizeof(peer->owner->secret_) + sizeof(peer->address.sin_addr) + sizeof(peer->address.sin_port)];
    std::memcpy(input, peer->owner->secret_, sizeof(peer->owner->secret_));
    std::memcpy(input + sizeof(peer->owner->secret_), &peer->address.sin_addr, sizeof(peer->address.sin_addr));
    std::memcpy(input + sizeof(peer->owner->secret_) + sizeof(peer->address.sin_addr), &peer->address.sin_port,
                sizeof(peer->address.sin_port));
    unsigned int size = 0;
    if (EVP_Digest(input, sizeof input, cookie, &size, EVP_sha256(), nullptr) != 1) return false;
    *length = 16;
    return true;
  }
  static int Generate(SSL* ssl, unsigned char* cookie, unsigned int* length) { return Cookie(ssl, cookie, length) ? 1 : 0; }
  static int Verify(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    return Cookie(ssl, expected, &size) && length == size && std::memcmp(cookie, expected, size) == 0 ? 1 : 0;
  }
  static unsigned int Psk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPsk) {
    DtlsPeers* owner = Of(ssl)->owner;
    if (identity == nullptr || owner->identity_ != identity || owner->key_.size() > maxPsk) return 0;
    std::memcpy(psk, owner->key_.data(), owner->key_.size());
    return static_cast<unsigned int>(owner->key_.size());
  }
};

std::unique_ptr<DtlsPeers> DtlsPeers::New(std::string identity, std::string key) {
  std::unique_ptr<DtlsPeers> peers(new DtlsPeers);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  if (ctx == nullptr) return nullptr;
  peers->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CCM8:PSK-AES128-CCM:PSK-AES128-GCM-SHA256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_cookie_generate_cb(ctx, DtlsPeersCallbacks::Generate);
  SSL_CTX_set_cookie_verify_cb(ctx, DtlsPeersCallbacks::Verify);
  SSL_CTX_set_psk_server_callback(ctx, DtlsPeersCallbacks::Psk);
  if (RAND_bytes(peers->secret_, sizeof peers->secret_) != 1) return nullptr;
  peers->identity_ = std::move(identity);
  peers->key_ = std::move(key);
  return peers;
}

DtlsPeers::~DtlsPeers() {
  peers_.clear();
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void DtlsPeers::OnDatagram(const sockaddr_in& address, const uint8_t* data, size_t size, const Answer& answer,
                           std::vector<Outgoing>& out) {
  if (size == 0) return;
  const uint64_t key = uint64_t{address.sin_addr.s_addr} << 16 | address.sin_port;
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    // Only a handshake record opens a session; anything else from a stranger is dropped.
    if (data[0] != 22) return;
    auto peer = std::make_unique<Peer>();
    peer->owner = this;
    peer->address = address;
    peer->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (peer->ssl == nullptr) return;
    peer->in = BIO_new(BIO_s_mem());
    peer->out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(peer->in, -1);
    SSL_set_bio(peer->ssl, peer->in, peer->out);
    SSL_set_app_data(peer->ssl, peer.get());
    SSL_set_accept_state(peer->ssl);
    SSL_set_options(peer->ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(peer->ssl, 1280);
    it = peers_.emplace(key, std::move(peer)).first;
  }
  Peer& peer = *it->second;
  ERR_clear_error();
  BIO_write(peer.in, data, static_cast<int>(size));
  bool lost = false;
  if (!peer.open) {
    const int result = SSL_do_handshake(peer.ssl);
    if (result == 1) {
      peer.open = true;
      ++handshakes_;
    } else {
      const int error = SSL_get_error(peer.ssl, result);
      lost = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    }
  }
  if (peer.open) {
    static uint8_t plain[2048];
    static uint8_t reply[256];
    for (;;) {
      const int n = SSL_read(peer.ssl, plain, sizeof plain);
      if (n <= 0) {
        const int error = SSL_get_error(peer.ssl, n);
        lost = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
        break;
      }
      const size_t replySize = answer(plain, static_cast<size_t>(n), reply, sizeof reply);
      if (replySize > 0) SSL_write(peer.ssl, reply, static_cast<int>(replySize));
    }
  }
  char buffer[4096];
  std::string pending;
  int n = 0;
  while ((n = BIO_read(peer.out, buffer, sizeof buffer)) > 0) pending.append(buffer, static_cast<size_t>(n));
  if (!pending.empty()) out.push_back({address, std::move(pending)});
  ERR_clear_error();
  if (lost) peers_.erase(it);
}

}  // namespace tools::loadsim
