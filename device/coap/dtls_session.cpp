#include "device/coap/dtls_session.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agentkit/agentconfig/openssl_handles.h"

namespace device::coap {

using agentkit::Code;
using agentkit::Error;
using agentkit::agentconfig::BioPtr;
using agentkit::agentconfig::KeyPtr;
using agentkit::agentconfig::SslCtxPtr;
using agentkit::agentconfig::X509Ptr;

namespace {

// The path MTU assumed for a device: the IPv6 minimum, so that no flight depends on
// fragmentation. Certificate chains are split into several records by the handshake layer.
constexpr long kLinkMtu = 1280;
// IPv6 and UDP headers, the larger of the two families.
constexpr long kDatagramOverhead = 48;
constexpr size_t kMaxRecordPlaintext = 16384;

SSL* AsSsl(void* ssl) { return static_cast<SSL*>(ssl); }

// RFC 7252 names TLS_PSK_WITH_AES_128_CCM_8 the mandatory PSK suite; the others are those
// that common device stacks offer besides it.
constexpr const char* kPskCiphers =
    "PSK-AES128-CCM8:PSK-AES128-CCM:PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-AES128-CBC-SHA256:"
    "PSK-AES128-CBC-SHA";

bool CommonSetup(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) return false;
  // Sessions are never resumed (a device that lost its session makes a full handshake), and
  // idle sessions give their record buffers back: ten thousand of them stay small.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return true;
}

}  // namespace

// OpenSSL's callbacks into a session: the datagram BIO, the PSK and the alerts.
struct DtlsCallbacks {
  static DtlsSession* Of(const SSL* ssl) { return static_cast<DtlsSession*>(SSL_get_app_data(ssl)); }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // One call per record flight the record layer writes: one datagram.
  static int Write(BIO* bio, const char* data, int size) {
    auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (session == nullptr || size < 0) return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    session->outgoing_.emplace_back(bytes, bytes + size);
    return size;
  }

  // The datagram being handled, once; then "nothing yet".
  static int Read(BIO* bio, char* out, int size) {
    auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (session == nullptr || session->incomingTaken_ || session->incoming_.empty() || size <= 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    session->incomingTaken_ = true;
    const size_t n = std::min(static_cast<size_t>(size), session->incoming_.size());
    std::memcpy(out, session->incoming_.data(), n);
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* bio, int command, long, void*) {
    auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return session != nullptr && !session->incomingTaken_ ? static_cast<long>(session->incoming_.size()) : 0;
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return kDatagramOverhead;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kLinkMtu - kDatagramOverhead;
      default:
        return 0;
    }
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "coap-dtls-datagram");
      BIO_meth_set_create(m, Create);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      return m;
    }();
    return method;
  }

  static unsigned int Psk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                          unsigned int maxPsk) {
    const DtlsSession* session = Of(ssl);
    if (session == nullptr) return 0;
    const Security& security = session->security_;
    if (security.identity.size() + 1 > maxIdentity || security.key.empty() || security.key.size() > maxPsk) return 0;
    std::memcpy(identity, security.identity.data(), security.identity.size());
    identity[security.identity.size()] = '\0';
    std::memcpy(psk, security.key.data(), security.key.size());
    return static_cast<unsigned int>(security.key.size());
  }

  static void Info(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    DtlsSession* session = Of(ssl);
    if (session == nullptr) return;
    std::string text = SSL_alert_desc_string_long(value);
    if ((where & SSL_CB_READ) != 0) {
      if (session->fatalAlert_.empty()) session->fatalAlert_ = std::move(text);
    } else if (session->sentAlert_.empty()) {
      session->sentAlert_ = std::move(text);
    }
  }

  // The client context of PSK sessions, made once for the process.
  static SSL_CTX* PskContext() {
    static SSL_CTX* const context = []() -> SSL_CTX* {
      SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
      if (ctx == nullptr) return nullptr;
      if (!CommonSetup(ctx) || SSL_CTX_set_cipher_list(ctx, kPskCiphers) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
      }
      SSL_CTX_set_psk_client_callback(ctx, Psk);
      SSL_CTX_set_info_callback(ctx, Info);
      return ctx;
    }();
    return context;
  }
};

agentkit::Result<std::shared_ptr<const DtlsTrust>> DtlsTrust::FromPem(const std::string& caPem,
                                                                      const std::string& certPem,
                                                                      const std::string& keyPem) {
  SslCtxPtr ctx(SSL_CTX_new(DTLS_client_method()));
  if (!ctx || !CommonSetup(ctx.get())) return Error::New("cannot make a DTLS context");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BioPtr caBio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  int added = 0;
  while (X509Ptr cert{PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error::New("the dtls-ca file holds no valid PEM certificate");
  if (certPem.empty() != keyPem.empty()) return Error::New("dtls-cert and dtls-key must be set together");
  if (!certPem.empty()) {
    BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
      return Error::New("the dtls-cert file holds no valid PEM certificate");
    }
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(ctx.get(), extra);  // takes ownership
    }
    ERR_clear_error();
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return Error::New("the dtls-key file holds no unencrypted private key of the dtls-cert certificate");
    }
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_info_callback(ctx.get(), DtlsCallbacks::Info);
  return std::shared_ptr<const DtlsTrust>(new DtlsTrust(ctx.release()));
}

DtlsTrust::~DtlsTrust() { SSL_CTX_free(static_cast<SSL_CTX*>(context_)); }

DtlsSession::DtlsSession(const Security& security, std::chrono::milliseconds handshakeLimit)
    : security_(security), handshakeLimit_(handshakeLimit) {}

DtlsSession::~DtlsSession() {
  if (ssl_ != nullptr) SSL_free(AsSsl(ssl_));
}

agentkit::Result<std::unique_ptr<DtlsSession>> DtlsSession::New(const Security& security,
                                                                 std::chrono::milliseconds handshakeLimit) {
  SSL_CTX* ctx = nullptr;
  if (security.mode == Security::Mode::kPsk) {
    ctx = DtlsCallbacks::PskContext();
  } else if (security.mode == Security::Mode::kCertificate && security.trust) {
    ctx = static_cast<SSL_CTX*>(security.trust->Context());
  }
  if (ctx == nullptr) return Error::New("DTLS is not available for this security mode");
  std::unique_ptr<DtlsSession> session(new DtlsSession(security, handshakeLimit));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error::New("cannot make a DTLS session");
  session->ssl_ = ssl;
  BIO* bio = BIO_new(DtlsCallbacks::Method());
  if (bio == nullptr) return Error::New("cannot make a DTLS session");
  BIO_set_data(bio, session.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, session.get());
  SSL_set_connect_state(ssl);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, kLinkMtu);
  if (security.mode == Security::Mode::kCertificate && !security.serverName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A name that reads as an address is matched against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, security.serverName.c_str()) != 1) {
      ERR_clear_error();
      SSL_set_tlsext_host_name(ssl, security.serverName.c_str());
      if (SSL_set1_host(ssl, security.serverName.c_str()) != 1) return Error::New("invalid server-name");
    }
  }
  return session;
}

void DtlsSession::Start(TimePoint now) {
  if (state_ != State::kIdle) return;
  state_ = State::kHandshaking;
  handshakeDeadline_ = now + handshakeLimit_;
  Drive(now);
}

void DtlsSession::OnDatagram(std::span<const uint8_t> datagram, TimePoint now) {
  // An empty read would look like the end of the transport to OpenSSL.
  if (datagram.empty() || (state_ != State::kHandshaking && state_ != State::kOpen)) return;
  incoming_ = datagram;
  incomingTaken_ = false;
  Drive(now);
  incoming_ = {};
  incomingTaken_ = true;
}

void DtlsSession::OnTimer(TimePoint now) {
  if (state_ != State::kHandshaking) return;
  if (now >= handshakeDeadline_) {
    // A device that cannot verify our Finished (another key, or an identity it does not know)
    // drops the record silently, as DTLS does with every record that fails its check.
    const OSSL_HANDSHAKE_STATE reached = SSL_get_state(AsSsl(ssl_));
    const bool keysExchanged = reached == TLS_ST_CW_FINISHED || reached == TLS_ST_CR_CHANGE ||
                               reached == TLS_ST_CR_FINISHED || reached == TLS_ST_CR_SESSION_TICKET;
    if (keysExchanged && security_.mode == Security::Mode::kPsk) {
      Fail("DTLS handshake failed: handshake timed out after the key exchange (wrong key or identity?)",
           Code::kDeadlineExceeded);
    } else if (keysExchanged) {
      Fail("DTLS handshake failed: handshake timed out after the key exchange (certificate not accepted?)",
           Code::kDeadlineExceeded);
    } else {
      Fail("DTLS handshake failed: handshake timed out", Code::kDeadlineExceeded);
    }
    return;
  }
  ERR_clear_error();
  // Repeats the last flight when OpenSSL's own timer (1 s, doubling) has run out.
  DTLSv1_handle_timeout(AsSsl(ssl_));
  Drive(now);
}

void DtlsSession::Drive(TimePoint now) {
  SSL* ssl = AsSsl(ssl_);
  ERR_clear_error();
  if (state_ == State::kHandshaking) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
      state_ = State::kOpen;
      retransmitAt_.reset();
      ReadRecords();
      return;
    }
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ArmRetransmission(now);
      return;
    }
    Fail("DTLS handshake failed: " + DescribeFailure());
    return;
  }
  if (state_ == State::kOpen) ReadRecords();
}

void DtlsSession::ReadRecords() {
  static thread_local std::vector<uint8_t> buffer(kMaxRecordPlaintext);
  SSL* ssl = AsSsl(ssl_);
  for (;;) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      received_.emplace_back(buffer.begin(), buffer.begin() + n);
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (error == SSL_ERROR_ZERO_RETURN) {
      state_ = State::kClosed;
      failure_ = Error::WithCode(Code::kFailedPrecondition, "DTLS session lost: the device closed it");
      return;
    }
    Fail("DTLS session lost: " + DescribeFailure());
    return;
  }
}

void DtlsSession::ArmRetransmission(TimePoint now) {
  timeval left{};
  if (DTLSv1_get_timeout(AsSsl(ssl_), &left) == 1) {
    retransmitAt_ = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  } else {
    retransmitAt_.reset();
  }
}

std::string DtlsSession::DescribeFailure() {
  SSL* ssl = AsSsl(ssl_);
  if (!fatalAlert_.empty()) return "alert received: " + fatalAlert_;
  if (security_.mode == Security::Mode::kCertificate) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    }
  }
  if (!sentAlert_.empty()) return "alert sent: " + sentAlert_;
  if (const unsigned long error = ERR_peek_last_error()) {
    if (const char* reason = ERR_reason_error_string(error)) return reason;
  }
  return "protocol error";
}

void DtlsSession::Fail(std::string reason, Code code) {
  state_ = State::kFailed;
  retransmitAt_.reset();
  failure_ = Error::WithCode(code, std::move(reason));
  ERR_clear_error();
}

Error DtlsSession::Write(std::span<const uint8_t> message) {
  if (state_ != State::kOpen) return Error::WithCode(Code::kFailedPrecondition, "DTLS session is not open");
  ERR_clear_error();
  const int n = SSL_write(AsSsl(ssl_), message.data(), static_cast<int>(message.size()));
  if (n <= 0) {
    Fail("DTLS session lost: " + DescribeFailure());
    return failure_;
  }
  return {};
}

void DtlsSession::Close() {
  if (state_ == State::kOpen) {
    ERR_clear_error();
    SSL_shutdown(AsSsl(ssl_));
    ERR_clear_error();
  }
  if (state_ == State::kOpen || state_ == State::kHandshaking || state_ == State::kIdle) {
    state_ = State::kClosed;
    failure_ = Error::WithCode(Code::kFailedPrecondition, "DTLS session closed");
  }
  retransmitAt_.reset();
}

std::vector<Datagram> DtlsSession::TakeOutgoing() { return std::exchange(outgoing_, {}); }

std::vector<Datagram> DtlsSession::TakeReceived() { return std::exchange(received_, {}); }

std::optional<TimePoint> DtlsSession::Deadline() const {
  if (state_ != State::kHandshaking) return std::nullopt;
  if (!retransmitAt_) return handshakeDeadline_;
  return std::min(*retransmitAt_, handshakeDeadline_);
}

}  // namespace device::coap
