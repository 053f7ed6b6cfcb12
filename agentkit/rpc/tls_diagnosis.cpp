#include "agentkit/rpc/tls_diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "agentkit/agentconfig/openssl_handles.h"

namespace agentkit::rpc {
namespace {

using Clock = runtime::SteadyClock;

// The clock a diagnosis counts its limit on: its scope's. The socket waits themselves are slices
// of real time (poll).
const runtime::TimeSource& TimeOf(const runtime::ScopePtr& scope) {
  return scope ? scope->Time() : runtime::SteadyTime();
}

// How often a wait looks at the scope.
constexpr std::chrono::milliseconds kSlice{20};

// Where gRPC takes its roots from when the agent names no CA bundle (after the environment
// variable GRPC_DEFAULT_SSL_ROOTS_FILE_PATH).
constexpr char kGrpcRootsFile[] = "/usr/share/grpc/roots.pem";

// The HTTP/2 client preface and an empty SETTINGS frame: a gateway that accepted the
// handshake answers with its own SETTINGS.
constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
constexpr size_t kHttp2PrefaceSize = sizeof kHttp2Preface - 1;

constexpr char kCertificateRequired[] = "the gateway requires a client certificate (tls-cert and tls-key)";
constexpr char kCertificateNotAccepted[] =
    "the gateway closed the connection after the handshake; it may not accept the client certificate";

using agentconfig::BioPtr;
using agentconfig::KeyPtr;
using agentconfig::SslCtxPtr;
using agentconfig::SslPtr;
using agentconfig::X509Ptr;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps SIGPIPE from ending the process while the calling thread writes to a connection the
// gateway may have closed: blocked meanwhile, and one that came is taken before unblocking.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~NoSigpipe() {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
};

// Splits "host:port" or "[host]:port"; false for anything else (a gRPC target with a scheme).
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  return !host.empty() && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Waits until `fd` is ready for `events`, in slices so that the scope is seen; false when the
// deadline passes or the scope ends first.
bool WaitReady(int fd, short events, Clock::time_point deadline, const runtime::ScopePtr& scope) {
  for (;;) {
    if (scope && scope->Done()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TimeOf(scope).Now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to the first address of `host`:`port` that accepts one; -1
// when none does in time. The name lookup itself is bounded by the resolver's own timeouts
// only; it runs right after gRPC's lookup of the same name succeeded (a dial that cannot
// resolve ends by its time limit, not in a failed connection, and is not diagnosed).
int Connect(const std::string& host, const std::string& port, Clock::time_point deadline,
            const runtime::ScopePtr& scope) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    int error = errno;
    if (error == EINPROGRESS && WaitReady(fd, POLLOUT, deadline, scope)) {
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) {
        connected = fd;
        break;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

// Loads every certificate of a PEM bundle into the context's store; false when none loads.
bool LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool any = false;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(raw);
    any = X509_STORE_add_cert(store, cert.get()) == 1 || any;
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  return any;
}

// The client certificate chain (first certificate the agent's, the rest its issuers) and key.
bool LoadClientCertificate(SSL_CTX* ctx, const std::string& chain, const std::string& key) {
  BioPtr certs(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
  BioPtr keys(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (!certs || !keys) return false;
  X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  while (X509* issuer = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, issuer) != 1) X509_free(issuer);
  }
  ERR_clear_error();
  KeyPtr pkey(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  return pkey && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1;
}

// Called when the gateway asks for a client certificate and none is configured: notes it in
// the flag the connection carries as its app data, and sends none.
int NoteCertificateRequest(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  if (auto* requested = static_cast<bool*>(SSL_get_app_data(ssl))) *requested = true;
  return 0;
}

SslCtxPtr MakeContext(const agentconfig::TlsMaterial& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!tls.RootCerts.empty()) {
    if (!LoadRoots(ctx.get(), tls.RootCerts)) return nullptr;
  } else {
    const char* rootsFile = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
    std::error_code ec;
    if (rootsFile != nullptr && *rootsFile != '\0') {
      SSL_CTX_load_verify_locations(ctx.get(), rootsFile, nullptr);
    } else if (std::filesystem::exists(kGrpcRootsFile, ec)) {
      SSL_CTX_load_verify_locations(ctx.get(), kGrpcRootsFile, nullptr);
    } else {
      SSL_CTX_set_default_verify_paths(ctx.get());
    }
  }
  if (!tls.CertChain.empty() && !LoadClientCertificate(ctx.get(), tls.CertChain, tls.PrivateKey)) return nullptr;
  SSL_CTX_set_client_cert_cb(ctx.get(), &NoteCertificateRequest);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  return ctx;
}

// The reason of a failed TLS operation: the certificate check's verdict when it failed, else
// OpenSSL's reason ("wrong version number", "tlsv13 alert certificate required", ...), else
// (the gateway closed the connection) `closedText`.
std::string FailureReason(SSL* ssl, int result, const std::string& host, const char* closedText) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "the gateway's certificate does not name " + host;
  }
  if (verdict != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  const int error = SSL_get_error(ssl, result);
  const unsigned long queued = ERR_peek_last_error();
  if (error == SSL_ERROR_SSL && queued != 0 && ERR_GET_REASON(queued) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    const char* reason = ERR_reason_error_string(queued);
    if (reason != nullptr) return reason;
  }
  return closedText;
}

// Drives one SSL operation (`step` returns SSL_connect/SSL_read/SSL_write's result) until it
// completes, fails, or time runs out. Returns the operation's last result; `timedOut` tells
// the last case apart.
template <typename Step>
int Drive(SSL* ssl, int fd, Step step, Clock::time_point deadline, const runtime::ScopePtr& scope, bool& timedOut) {
  timedOut = false;
  for (;;) {
    const int result = step();
    if (result > 0) return result;
    const int error = SSL_get_error(ssl, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return result;
    if (!WaitReady(fd, events, deadline, scope)) {
      timedOut = true;
      return result;
    }
  }
}

}  // namespace

std::string DiagnoseTlsHandshake(const std::string& address, const agentconfig::TlsMaterial& tls,
                                 const runtime::ScopePtr& scope, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return "";
  const Clock::time_point deadline = TimeOf(scope).Now() + limit;

  ERR_clear_error();
  SslCtxPtr ctx = MakeContext(tls);
  if (!ctx) {
    ERR_clear_error();
    return "";
  }
  Fd fd(Connect(host, port, deadline, scope));
  if (fd.get() < 0) return "";  // refused or unreachable: the connection error says enough

  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return "";
  bool certificateRequested = false;  // and none configured
  SSL_set_app_data(ssl.get(), &certificateRequested);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (IsIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }

  const NoSigpipe noSigpipe;
  std::string reason;
  bool timedOut = false;
  const int shook = Drive(ssl.get(), fd.get(), [&] { return SSL_connect(ssl.get()); }, deadline, scope, timedOut);
  if (shook <= 0) {
    if (timedOut) {
      // no reason found in time
    } else if (certificateRequested) {
      reason = kCertificateRequired;
    } else {
      reason = FailureReason(ssl.get(), shook, host, "the gateway closed the connection during the handshake");
    }
  } else {
    // Under TLS 1.3 the gateway judges the client certificate after the handshake: its answer
    // to the preface (SETTINGS, or an alert) tells.
    const int wrote = Drive(ssl.get(), fd.get(), [&] {
      return SSL_write(ssl.get(), kHttp2Preface, static_cast<int>(kHttp2PrefaceSize));
    }, deadline, scope, timedOut);
    char buffer[64];
    const int read = wrote <= 0 ? wrote : Drive(ssl.get(), fd.get(), [&] {
      return SSL_read(ssl.get(), buffer, sizeof buffer);
    }, deadline, scope, timedOut);
    // A gateway that refuses the client certificate after the handshake may just close the
    // connection, without an alert.
    if (read > 0 || timedOut) {
      // accepted, or no reason found in time
    } else if (certificateRequested) {
      reason = kCertificateRequired;
    } else if (!tls.CertChain.empty()) {
      reason = FailureReason(ssl.get(), read, host, kCertificateNotAccepted);
    } else {
      reason = FailureReason(ssl.get(), read, host, "the gateway closed the connection after the handshake");
    }
  }
  ERR_clear_error();
  return reason;
}

}  // namespace agentkit::rpc
