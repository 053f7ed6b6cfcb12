#include "device/coap/dtls_session.h"

#include <cerrno>
#include <cstring>

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace device::coap {

using agentkit::Code;
using agentkit::Error;

namespace {

// The path MTU assumed for a device: the IPv6 minimum less the IPv6 and UDP headers, so that
// no flight depends on fragmentation. Certificate chains are split into several records.
constexpr unsigned kDatagramMtu = 1280 - 48;
// The first retransmission of a flight; later ones double.
constexpr unsigned kRetransmitMillis = 1000;
constexpr size_t kMaxRecordPlaintext = 16384;

gnutls_session_t AsSession(void* session) { return static_cast<gnutls_session_t>(session); }

// DTLS 1.2 only. RFC 7252 names TLS_PSK_WITH_AES_128_CCM_8 the mandatory PSK suite; the others
// are those that common device stacks offer besides it.
constexpr const char* kPskPriorities =
    "NONE:+VERS-DTLS1.2:+PSK:+AES-128-CCM-8:+AES-128-CCM:+AES-128-GCM:+AES-256-GCM:+AES-128-CBC:+AEAD:+SHA256:"
    "+SHA1:+COMP-NULL:+SIGN-ALL:+GROUP-ALL";
constexpr const char* kCertificatePriorities = "NORMAL:-VERS-ALL:+VERS-DTLS1.2";

// The verification results a device's certificate can fail with, in the order they are named.
struct VerifyText {
  unsigned status;
  const char* text;
};
constexpr VerifyText kVerifyTexts[] = {
    {GNUTLS_CERT_SIGNER_NOT_FOUND, "unable to get local issuer certificate"},
    {GNUTLS_CERT_EXPIRED, "certificate has expired"},
    {GNUTLS_CERT_NOT_ACTIVATED, "certificate is not yet valid"},
    {GNUTLS_CERT_UNEXPECTED_OWNER, "hostname mismatch"},
    {GNUTLS_CERT_REVOKED, "certificate revoked"},
    {GNUTLS_CERT_SIGNATURE_FAILURE, "certificate signature failure"},
    {GNUTLS_CERT_INSECURE_ALGORITHM, "insecure signature algorithm"},
    {GNUTLS_CERT_SIGNER_NOT_CA, "issuer is not a CA"},
    {GNUTLS_CERT_PURPOSE_MISMATCH, "unsuitable certificate purpose"},
    {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "issuer constraints violated"},
};

// The longest handshake message a device may send (GnuTLS's own limit): certificate chains
// come in several fragments, each within a record.
constexpr size_t kMaxHandshakeMessage = 128 * 1024;

// Whether the body of a cleartext handshake record holds only fragments a server sends a client
// in cleartext (HelloVerifyRequest, ServerHello, NewSessionTicket, Certificate,
// ServerKeyExchange, CertificateRequest, ServerHelloDone), each whole and consistent: within its message, which
// is not longer than kMaxHandshakeMessage, and not empty unless the message is. Unless
// `fragmented`, every message must come whole in one fragment (a PSK handshake's flights fit a
// datagram; only certificate chains need more). GnuTLS 3.7 reads past its buffers on some
// fragments that break these rules (a fragment at the end of a message of 16 MB, for one), so
// such records never reach it.
bool ConsistentFragments(std::span<const uint8_t> body, bool fragmented) {
  constexpr size_t kFragmentHeader = 12;
  auto uint24 = [&](size_t at) { return size_t{body[at]} << 16 | size_t{body[at + 1]} << 8 | body[at + 2]; };
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < kFragmentHeader) return false;
    const uint8_t type = body[at];
    const size_t length = uint24(at + 1);
    const size_t offset = uint24(at + 6);
    const size_t fragment = uint24(at + 9);
    switch (type) {
      case 2: case 3: case 4: case 11: case 12: case 13: case 14: break;
      default: return false;
    }
    if (length > kMaxHandshakeMessage || offset + fragment > length || (fragment == 0 && length != 0)) return false;
    if (!fragmented && (offset != 0 || fragment != length)) return false;
    if (body.size() - at - kFragmentHeader < fragment) return false;
    at += kFragmentHeader + fragment;
  }
  return true;
}

// The length of the datagram's leading whole records. A record never spans datagrams; GnuTLS
// would keep the start of one that claims to and wait for its end, which never comes, so the
// session would stall. A cleartext handshake record with inconsistent fragments ends them too.
size_t WholeRecords(std::span<const uint8_t> datagram, bool fragmented) {
  constexpr size_t kHeader = 13;
  constexpr uint8_t kHandshake = 22;
  size_t at = 0;
  while (datagram.size() - at >= kHeader) {
    const size_t length = size_t{datagram[at + 11]} << 8 | datagram[at + 12];
    if (datagram.size() - at - kHeader < length) break;
    const bool cleartext = datagram[at + 3] == 0 && datagram[at + 4] == 0;  // epoch 0
    if (datagram[at] == kHandshake && cleartext &&
        !ConsistentFragments(datagram.subspan(at + kHeader, length), fragmented)) {
      break;
    }
    at += kHeader + length;
  }
  return at;
}

// GnuTLS's name of an alert; it has none for numbers it does not know, which a device may send.
// Taken as a number: the enumeration does not cover every byte a device may send.
std::string AlertName(int alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : "alert " + std::to_string(alert);
}

std::string DescribeVerifyStatus(unsigned status) {
  for (const VerifyText& entry : kVerifyTexts) {
    if ((status & entry.status) != 0) return entry.text;
  }
  return "certificate not trusted";
}

}  // namespace

// GnuTLS's callbacks into a session: the datagram transport and the PSK.
struct DtlsCallbacks {
  static DtlsSession* Of(gnutls_transport_ptr_t pointer) { return static_cast<DtlsSession*>(pointer); }

  // One call per datagram the record layer sends.
  static ssize_t Push(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Of(pointer)->outgoing_.emplace_back(bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  // The datagram being handled, once; then "nothing yet".
  static ssize_t Pull(gnutls_transport_ptr_t pointer, void* out, size_t size) {
    DtlsSession* session = Of(pointer);
    if (session->incomingTaken_ || session->incoming_.empty()) {
      gnutls_transport_set_errno(AsSession(session->session_), EAGAIN);
      return -1;
    }
    session->incomingTaken_ = true;
    const size_t n = std::min(size, session->incoming_.size());
    std::memcpy(out, session->incoming_.data(), n);
    return static_cast<ssize_t>(n);
  }

  // Never waits: a datagram is there or not.
  static int PullTimeout(gnutls_transport_ptr_t pointer, unsigned int) {
    const DtlsSession* session = Of(pointer);
    return !session->incomingTaken_ && !session->incoming_.empty() ? 1 : 0;
  }

  // The identity and key of the session's device; GnuTLS frees both copies.
  static int Psk(gnutls_session_t session, gnutls_datum_t* username, gnutls_datum_t* key) {
    const auto* owner = static_cast<const DtlsSession*>(gnutls_session_get_ptr(session));
    if (owner == nullptr || owner->security_.key.empty()) return -1;
    const std::string& identity = owner->security_.identity;
    const std::string& secret = owner->security_.key;
    username->data = static_cast<unsigned char*>(gnutls_malloc(identity.size() + 1));
    key->data = static_cast<unsigned char*>(gnutls_malloc(secret.size()));
    if (username->data == nullptr || key->data == nullptr) {
      gnutls_free(username->data);
      gnutls_free(key->data);
      return -1;
    }
    std::memcpy(username->data, identity.data(), identity.size());
    username->data[identity.size()] = '\0';
    username->size = static_cast<unsigned>(identity.size());
    std::memcpy(key->data, secret.data(), secret.size());
    key->size = static_cast<unsigned>(secret.size());
    return 0;
  }

  // The credentials and priorities of PSK sessions, made once for the process.
  struct PskShared {
    gnutls_psk_client_credentials_t credentials = nullptr;
    gnutls_priority_t priorities = nullptr;
  };
  static const PskShared& Shared() {
    static const PskShared shared = [] {
      PskShared made;
      if (gnutls_psk_allocate_client_credentials(&made.credentials) < 0) return PskShared{};
      gnutls_psk_set_client_credentials_function2(made.credentials, Psk);
      if (gnutls_priority_init(&made.priorities, kPskPriorities, nullptr) < 0) {
        gnutls_psk_free_client_credentials(made.credentials);
        return PskShared{};
      }
      return made;
    }();
    return shared;
  }
};

// The certificate credentials and priorities every certificate-mode session is made from.
struct DtlsTrust::Context {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priorities = nullptr;
  ~Context() {
    if (priorities != nullptr) gnutls_priority_deinit(priorities);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

agentkit::Result<std::shared_ptr<const DtlsTrust>> DtlsTrust::FromPem(const std::string& caPem,
                                                                      const std::string& certPem,
                                                                      const std::string& keyPem) {
  auto context = std::make_unique<Context>();
  if (gnutls_certificate_allocate_credentials(&context->credentials) < 0 ||
      gnutls_priority_init(&context->priorities, kCertificatePriorities, nullptr) < 0) {
    return Error::New("cannot make a DTLS context");
  }
  auto datum = [](const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
  };
  const gnutls_datum_t ca = datum(caPem);
  if (caPem.empty() || gnutls_certificate_set_x509_trust_mem(context->credentials, &ca, GNUTLS_X509_FMT_PEM) <= 0) {
    return Error::New("the dtls-ca file holds no valid PEM certificate");
  }
  if (certPem.empty() != keyPem.empty()) return Error::New("dtls-cert and dtls-key must be set together");
  if (!certPem.empty()) {
    const gnutls_datum_t cert = datum(certPem);
    const gnutls_datum_t key = datum(keyPem);
    gnutls_x509_crt_t leaf = nullptr;
    const bool leafReadable =
        gnutls_x509_crt_init(&leaf) >= 0 && gnutls_x509_crt_import(leaf, &cert, GNUTLS_X509_FMT_PEM) >= 0;
    if (leaf != nullptr) gnutls_x509_crt_deinit(leaf);
    if (!leafReadable) return Error::New("the dtls-cert file holds no valid PEM certificate");
    if (gnutls_certificate_set_x509_key_mem2(context->credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
      return Error::New("the dtls-key file holds no unencrypted private key of the dtls-cert certificate");
    }
  }
  return std::shared_ptr<const DtlsTrust>(new DtlsTrust(std::move(context)));
}

DtlsTrust::DtlsTrust(std::unique_ptr<Context> context) : context_(std::move(context)) {}

DtlsTrust::~DtlsTrust() = default;

DtlsSession::DtlsSession(const Security& security, std::chrono::milliseconds handshakeLimit)
    : security_(security), handshakeLimit_(handshakeLimit) {}

DtlsSession::~DtlsSession() {
  if (session_ != nullptr) gnutls_deinit(AsSession(session_));
}

agentkit::Result<std::unique_ptr<DtlsSession>> DtlsSession::New(const Security& security,
                                                                 std::chrono::milliseconds handshakeLimit) {
  gnutls_credentials_type_t type = GNUTLS_CRD_PSK;
  void* credentials = nullptr;
  gnutls_priority_t priorities = nullptr;
  if (security.mode == Security::Mode::kPsk) {
    const DtlsCallbacks::PskShared& shared = DtlsCallbacks::Shared();
    credentials = shared.credentials;
    priorities = shared.priorities;
  } else if (security.mode == Security::Mode::kCertificate && security.trust) {
    type = GNUTLS_CRD_CERTIFICATE;
    credentials = security.trust->context_->credentials;
    priorities = security.trust->context_->priorities;
  }
  if (credentials == nullptr || priorities == nullptr) return Error::New("DTLS is not available for this security mode");

  std::unique_ptr<DtlsSession> owner(new DtlsSession(security, handshakeLimit));
  gnutls_session_t session = nullptr;
  // Sessions are never resumed: a device that lost its session makes a full handshake.
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_DATAGRAM | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0) {
    return Error::New("cannot make a DTLS session");
  }
  owner->session_ = session;
  if (gnutls_priority_set(session, priorities) < 0 || gnutls_credentials_set(session, type, credentials) < 0) {
    return Error::New("cannot make a DTLS session");
  }
  gnutls_session_set_ptr(session, owner.get());
  gnutls_transport_set_ptr(session, owner.get());
  gnutls_transport_set_push_function(session, DtlsCallbacks::Push);
  gnutls_transport_set_pull_function(session, DtlsCallbacks::Pull);
  gnutls_transport_set_pull_timeout_function(session, DtlsCallbacks::PullTimeout);
  gnutls_dtls_set_mtu(session, kDatagramMtu);
  // GnuTLS keeps its own clock for repeating flights and for its total: the one clock of the
  // agent's that it does not use. The session bounds the handshake on the loop's clock besides
  // (handshakeDeadline_) and asks GnuTLS only when the loop's timer says a flight may be due.
  gnutls_dtls_set_timeouts(session, kRetransmitMillis, static_cast<unsigned>(handshakeLimit.count()));
  if (security.mode == Security::Mode::kCertificate) {
    // The chain, its dates and (when set) the name are checked within the handshake; a name
    // that reads as an address is matched against the certificate's IP entries.
    const std::string& name = security.serverName;
    gnutls_session_set_verify_cert(session, name.empty() ? nullptr : name.c_str(), 0);
    if (!name.empty() && name.find_first_not_of("0123456789.") != std::string::npos &&
        name.find(':') == std::string::npos) {
      if (gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size()) < 0) {
        return Error::New("invalid server-name");
      }
    }
  }
  return owner;
}

void DtlsSession::Start(TimePoint now) {
  if (state_ != State::kIdle) return;
  state_ = State::kHandshaking;
  handshakeDeadline_ = now + handshakeLimit_;
  Drive(now);
}

void DtlsSession::OnDatagram(std::span<const uint8_t> datagram, TimePoint now) {
  if (state_ != State::kHandshaking && state_ != State::kOpen) return;
  // Only whole records go on; an empty read would look like the end of the transport.
  datagram = datagram.first(WholeRecords(datagram, security_.mode == Security::Mode::kCertificate));
  if (datagram.empty()) return;
  incoming_ = datagram;
  incomingTaken_ = false;
  Drive(now);
  incoming_ = {};
  incomingTaken_ = true;
}

void DtlsSession::OnTimer(TimePoint now) {
  if (state_ != State::kHandshaking) return;
  if (now >= handshakeDeadline_) {
    TimedOut();
    return;
  }
  // GnuTLS repeats the last flight when its own timer (1 s, doubling) has run out.
  const size_t sent = outgoing_.size();
  Drive(now);
  if (outgoing_.size() > sent) ++retransmissions_;
}

void DtlsSession::TimedOut() {
  // A device that cannot verify our Finished (another key, or an identity it does not know)
  // drops the record silently, as DTLS does with every record that fails its check.
  const bool keysExchanged = gnutls_handshake_get_last_out(AsSession(session_)) == GNUTLS_HANDSHAKE_FINISHED;
  if (keysExchanged && security_.mode == Security::Mode::kPsk) {
    Fail("DTLS handshake failed: handshake timed out after the key exchange (wrong key or identity?)",
         Code::kDeadlineExceeded);
  } else if (keysExchanged) {
    Fail("DTLS handshake failed: handshake timed out after the key exchange (certificate not accepted?)",
         Code::kDeadlineExceeded);
  } else {
    Fail("DTLS handshake failed: handshake timed out", Code::kDeadlineExceeded);
  }
}

void DtlsSession::Drive(TimePoint now) {
  gnutls_session_t session = AsSession(session_);
  if (state_ == State::kHandshaking) {
    const int result = gnutls_handshake(session);
    if (result == GNUTLS_E_SUCCESS) {
      state_ = State::kOpen;
      retransmitAt_.reset();
      ReadRecords();
      return;
    }
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(result)) {
      retransmitAt_ = now + std::chrono::milliseconds(gnutls_dtls_get_timeout(session));
      return;
    }
    if (result == GNUTLS_E_TIMEDOUT) {
      TimedOut();
      return;
    }
    std::string reason = DescribeFailure(result, true);
    // With a pre-shared key, a handshake that fails once the keys were exchanged most often
    // means that the two sides hold different keys (or the device does not know the identity),
    // whatever alert either side chose to say so: OpenSSL devices send "decrypt error", GnuTLS
    // ones "unexpected message". Certificate failures keep their own texts.
    if (security_.mode == Security::Mode::kPsk &&
        gnutls_handshake_get_last_out(session) == GNUTLS_HANDSHAKE_FINISHED &&
        reason.find("(wrong key or identity?)") == std::string::npos) {
      reason += " (wrong key or identity?)";
    }
    Fail("DTLS handshake failed: " + reason);
    return;
  }
  if (state_ == State::kOpen) ReadRecords();
}

void DtlsSession::ReadRecords() {
  static thread_local std::vector<uint8_t> buffer(kMaxRecordPlaintext);
  gnutls_session_t session = AsSession(session_);
  for (;;) {
    const ssize_t n = gnutls_record_recv(session, buffer.data(), buffer.size());
    if (n > 0) {
      received_.emplace_back(buffer.begin(), buffer.begin() + n);
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return;
    if (n == 0) {
      state_ = State::kClosed;
      failure_ = Error::WithCode(Code::kFailedPrecondition, "DTLS session lost: the device closed it");
      return;
    }
    // A record that fails its check, a renegotiation request or a warning: dropped, and the
    // session goes on.
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
    Fail("DTLS session lost: " + DescribeFailure(static_cast<int>(n), false));
    return;
  }
}

std::string DtlsSession::DescribeFailure(int error, bool handshaking) {
  gnutls_session_t session = AsSession(session_);
  if (error == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    return "alert received: " + AlertName(static_cast<int>(gnutls_alert_get(session)));
  }
  // The device is told why, as DTLS does when a handshake is abandoned.
  std::optional<std::string> sent;
  int level = GNUTLS_AL_FATAL;
  const int alert = gnutls_error_to_alert(error, &level);
  if (handshaking && alert >= 0 && level == GNUTLS_AL_FATAL) {
    const auto description = static_cast<gnutls_alert_description_t>(alert);
    gnutls_alert_send(session, GNUTLS_AL_FATAL, description);
    sent = AlertName(alert);
  }
  if (error == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || error == GNUTLS_E_CERTIFICATE_ERROR) {
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status != 0) return "certificate verify failed: " + DescribeVerifyStatus(status);
  }
  if (sent) return "alert sent: " + *sent + " (" + gnutls_strerror(error) + ")";
  return gnutls_strerror(error);
}

void DtlsSession::Fail(std::string reason, Code code) {
  state_ = State::kFailed;
  retransmitAt_.reset();
  failure_ = Error::WithCode(code, std::move(reason));
}

Error DtlsSession::Write(std::span<const uint8_t> message) {
  if (state_ != State::kOpen) return Error::WithCode(Code::kFailedPrecondition, "DTLS session is not open");
  const ssize_t n = gnutls_record_send(AsSession(session_), message.data(), message.size());
  if (n < 0) {
    Fail("DTLS session lost: " + DescribeFailure(static_cast<int>(n), false));
    return failure_;
  }
  return {};
}

void DtlsSession::Close() {
  // One close_notify, not waiting for the device's.
  if (state_ == State::kOpen) gnutls_bye(AsSession(session_), GNUTLS_SHUT_WR);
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
