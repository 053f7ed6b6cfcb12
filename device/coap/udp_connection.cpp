// The CoAP-over-UDP connection on top of libcoap.
//
// Threading: libcoap is not thread-safe within one context, so every connection has a context
// of its own. The context is touched only by the thread that holds the connection's request
// turn (busy_, under mu_), or by Close after it has taken the turn away for good; different
// connections run in parallel without any shared lock.
//
// A request runs its exchange on the caller's thread: it sends the first message, then loops
// over coap_io_process (never blocking inside libcoap) and a poll on the context's epoll
// descriptor plus the connection's wake-up eventfd, which the scopes' OnDone callbacks signal.
// Between turns it checks the connection scope, the request scope and its own schedule:
//   - retransmission of the first message (libcoap's own schedule doubles each wait, ours adds
//     a fixed step): before each transmission libcoap's acknowledgement timer for that message
//     is set past our next deadline, so only we repeat it;
//   - the response limit (every request, separate responses included);
//   - the block-wise transfer limit once the device has answered the first block.
// libcoap reports neither an empty acknowledgement nor the start of a block-wise transfer, so
// both are inferred: the first message has been acknowledged when the context has nothing
// left to send (coap_can_exit), and a block-wise transfer is under way when libcoap has sent a
// message of its own, which shows as a jump of the session's message-id counter (libcoap
// sends later blocks only in answer to the device; reading the counter takes an id, and the
// gaps this leaves are harmless).
//
// Every request gets a fresh client session (its own UDP socket and local port), released
// with all of its block-wise and retransmission state when the request ends.
//
// Known gap of libcoap 4.3.1: a separate response (one that follows an empty ACK) whose body
// needs a block-wise transfer is dropped inside libcoap ("large body receive internal issue")
// without reaching the response handler, so such a request ends at the response limit.
#include <coap3/coap.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "agentkit/logger/logger.h"
#include "device/coap/address.h"
#include "device/coap/dialer.h"

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;
using agentkit::runtime::CallbackHandle;
using agentkit::runtime::ScopePtr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcoap's timer for a first message is set this much later than our own next deadline for
// it, so that only our schedule repeats or abandons it.
constexpr milliseconds kLibcoapTimerMargin{1000};
// The longest single wait for I/O; a safety net only, wake-ups come from the descriptors.
constexpr milliseconds kMaxPollWait{1000};

Error ConnectionClosed(const Error& reason) {
  return Error::WithCode(Code::kUnavailable,
                         "connection was closed: " + (reason ? reason.Text() : std::string("closed")));
}

Error ConnectionRefused() { return Error::WithCode(Code::kUnavailable, "connection refused"); }

void LogFromLibcoap(coap_log_t level, const char* message) {
  static const agentkit::logger::Logger log = agentkit::logger::Logger().Named("libcoap");
  std::string_view text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log.Debug(text, agentkit::logger::Int("level", level));
}

// A fresh random token per request, from a per-thread generator (libcoap's own generator is
// process-wide state that is not safe to share between threads).
std::array<uint8_t, 8> NewToken() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  const uint64_t value = engine();
  std::array<uint8_t, 8> token;
  std::memcpy(token.data(), &value, token.size());
  return token;
}

// libcoap accepts timeouts from 1 s; a shorter one would be ignored.
coap_fixed_point_t ToFixedPoint(milliseconds duration) {
  const int64_t ms = std::clamp<int64_t>(duration.count(), 1000, 3600 * 1000);
  return {static_cast<uint16_t>(ms / 1000), static_cast<uint16_t>(ms % 1000)};
}

// Uri-Path segments: a leading slash dropped, then one segment per slash-separated part, empty
// parts included ("a//b" is a, "", b); the empty path and "/" give none.
Error SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return {};
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.size() > 255) return Error::New("invalid path: a segment is longer than 255 bytes");
    segments.push_back(segment);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

struct RequestMessage {
  coap_pdu_code_t method = COAP_REQUEST_CODE_GET;
  std::vector<std::string_view> segments;
  std::optional<uint16_t> content_format;
  std::span<const uint8_t> body;
};

// The state of one exchange, shared between the loop and the libcoap handlers (same thread).
struct Exchange {
  bool ping = false;
  std::array<uint8_t, 8> token{};
  // Message id of the latest transmission of the first message. A request that fits one
  // datagram keeps its id across retransmissions; a block-wise one starts afresh each time.
  coap_mid_t first_mid = COAP_INVALID_MID;
  std::vector<coap_mid_t> ping_mids;
  size_t max_body = 0;
  bool finished = false;
  RequestResult result;

  void Finish(Error error) {
    if (finished) return;
    finished = true;
    result.error = std::move(error);
  }
};

// Owns a copy of a block-wise body for as long as libcoap sends from it.
void ReleaseBody(coap_session_t*, void* body) { delete static_cast<std::vector<uint8_t>*>(body); }

class UdpConnection final : public Connection {
 public:
  UdpConnection(Settings settings, std::string address, ScopePtr scope)
      : settings_(std::move(settings)), address_(std::move(address)), scope_(std::move(scope)) {}

  ~UdpConnection() override { Close(); }

  // Creates the context and the first session (the socket).
  Error Open(const coap_address_t& remote) {
    remote_ = remote;
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      return Error::Format("could not open connection to '{}': {}", address_,
                           std::error_code(errno, std::system_category()).message());
    }
    ctx_ = coap_new_context(nullptr);
    if (!ctx_) return Error::Format("could not open connection to '{}': no CoAP context", address_);
    coap_context_set_block_mode(ctx_, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
    coap_set_app_data(ctx_, this);
    coap_register_response_handler(ctx_, &UdpConnection::OnResponse);
    coap_register_nack_handler(ctx_, &UdpConnection::OnNack);
    if (Error err = NewSession()) return Error::Format("could not open connection to '{}': {}", address_, err);
    scope_wake_ = scope_->OnDone([fd = wake_fd_] { Wake(fd); });
    return {};
  }

  Error Close() override {
    scope_->Cancel();
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return !busy_; });
    // No request can start any more: release everything the connection holds.
    DropSession();
    scope_wake_.Reset();
    if (ctx_) coap_free_context(ctx_);
    ctx_ = nullptr;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    return {};
  }

  ScopePtr Context() const override { return scope_; }

  RequestResult Get(const ScopePtr& scope, std::string_view path) override {
    RequestMessage message;
    message.method = COAP_REQUEST_CODE_GET;
    if (Error err = SplitPath(path, message.segments)) return {{}, err};
    return Request(scope, message, false);
  }

  RequestResult Put(const ScopePtr& scope, std::string_view path, uint16_t content_format,
                    std::span<const uint8_t> body) override {
    if (body.size() > settings_.max_message_size) {
      return {{}, Error::Format("request body of {} bytes exceeds the largest message of {} bytes", body.size(),
                                settings_.max_message_size)};
    }
    RequestMessage message;
    message.method = COAP_REQUEST_CODE_PUT;
    message.content_format = content_format;
    message.body = body;
    if (Error err = SplitPath(path, message.segments)) return {{}, err};
    return Request(scope, message, false);
  }

  Error Ping(const ScopePtr& scope) override { return Request(scope, RequestMessage{}, true).error; }

 private:
  static void Wake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));  // a full counter already wakes
  }

  // Waits for this connection's request turn; fails when the connection or `scope` ends first.
  Error Acquire(const ScopePtr& scope) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_ || scope_->Done()) return ConnectionClosed(scope_->Err());
      if (scope->Done()) return scope->Err();
      if (!busy_) {
        busy_ = true;
        return {};
      }
      // Turns are short or end at once with a scope; a bounded wait keeps this simple.
      cv_.wait_for(lock, milliseconds(10));
    }
  }

  void ReleaseTurn() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

  RequestResult Request(const ScopePtr& given, const RequestMessage& message, bool ping) {
    const ScopePtr& scope = given ? given : scope_;
    if (Error err = Acquire(scope)) return {{}, err};
    Exchange exchange;
    exchange.ping = ping;
    exchange.token = NewToken();
    exchange.max_body = settings_.max_message_size;
    Error err = session_ ? Error() : NewSession();
    if (err) {
      exchange.Finish(Error::Format("could not open a socket to {}: {}", address_, err));
    } else {
      Run(scope, message, exchange);
    }
    // The session goes with its request: whatever a failed exchange left behind (messages in
    // flight, block-wise state) must not reach the next one.
    DropSession();
    ReleaseTurn();
    return std::move(exchange.result);
  }

  Error NewSession() {
    session_ = coap_new_client_session(ctx_, nullptr, &remote_, COAP_PROTO_UDP);
    if (!session_) return Error::New("cannot create a UDP socket for the address");
    coap_session_set_ack_random_factor(session_, {1, 0});
    coap_session_set_max_retransmit(session_, static_cast<uint16_t>(std::clamp(settings_.max_retransmit, 1, 255)));
    coap_session_set_ack_timeout(session_, ToFixedPoint(settings_.ack_timeout));
    return {};
  }

  // Cancels whatever the session still has in flight (without reporting it) and releases it.
  void DropSession() {
    if (!session_) return;
    CancelInFlight();
    coap_session_release(session_);
    session_ = nullptr;
  }

  void CancelInFlight() {
    cancelling_ = true;
    coap_session_disconnected(session_, COAP_NACK_NOT_DELIVERABLE);
    cancelling_ = false;
  }

  milliseconds WaitBefore(int attempt) const { return settings_.ack_timeout + attempt * settings_.retransmit_step; }

  // Sends (or re-sends) the first message of the exchange.
  Error Transmit(const RequestMessage& message, Exchange& ex, int attempt) {
    // libcoap's timer for this message must not fire before our schedule does.
    coap_session_set_ack_timeout(session_, ToFixedPoint(WaitBefore(attempt) + kLibcoapTimerMargin));
    coap_mid_t sent = COAP_INVALID_MID;
    int send_errno = 0;
    if (ex.ping) {
      errno = 0;
      sent = coap_session_send_ping(session_);
      send_errno = errno;
      if (sent != COAP_INVALID_MID) ex.ping_mids.push_back(sent);
    } else {
      coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, message.method, session_);
      if (!pdu) return Error::New("could not build the request");
      bool ok = coap_add_token(pdu, ex.token.size(), ex.token.data()) != 0;
      for (const std::string_view segment : message.segments) {
        ok = ok && coap_add_option(pdu, COAP_OPTION_URI_PATH, segment.size(),
                                   reinterpret_cast<const uint8_t*>(segment.data())) != 0;
      }
      if (message.content_format) {
        uint8_t buf[4];
        const unsigned len = coap_encode_var_safe(buf, sizeof(buf), *message.content_format);
        ok = ok && coap_add_option(pdu, COAP_OPTION_CONTENT_FORMAT, len, buf) != 0;
      }
      if (ok && !message.body.empty()) {
        auto* copy = new std::vector<uint8_t>(message.body.begin(), message.body.end());
        // libcoap owns `copy` from here and releases it through ReleaseBody, also on failure.
        ok = coap_add_data_large_request(session_, pdu, copy->size(), copy->data(), &ReleaseBody, copy) != 0;
      }
      if (!ok) {
        coap_delete_pdu(pdu);
        return Error::New("could not build the request");
      }
      coap_opt_iterator_t it;
      const bool block_wise = coap_check_option(pdu, COAP_OPTION_BLOCK1, &it) != nullptr;
      if (!block_wise && ex.first_mid != COAP_INVALID_MID) coap_pdu_set_mid(pdu, ex.first_mid);
      ex.first_mid = coap_pdu_get_mid(pdu);
      errno = 0;
      sent = coap_send(session_, pdu);  // owns the PDU, also when it fails
      send_errno = errno;
    }
    // Messages libcoap sends by itself (later blocks) are repeated on its own timer.
    coap_session_set_ack_timeout(session_, ToFixedPoint(settings_.ack_timeout));
    expected_mid_ = static_cast<uint16_t>(coap_new_message_id(session_) + 1);
    if (sent == COAP_INVALID_MID) {
      if (send_errno == ECONNREFUSED || send_errno == EHOSTUNREACH) return ConnectionRefused();
      return Error::New("could not send the request");
    }
    return {};
  }

  // Whether libcoap has sent a message of its own since the last look (see the file comment).
  bool LibcoapSentMore() {
    const uint16_t next = coap_new_message_id(session_);
    const bool more = next != expected_mid_;
    expected_mid_ = static_cast<uint16_t>(next + 1);
    return more;
  }

  void WaitForIo(Clock::duration limit) {
    auto wait = std::chrono::ceil<milliseconds>(std::max(limit, Clock::duration::zero()));
    wait = std::min(wait, kMaxPollWait);
    const int coap_fd = coap_context_get_coap_fd(ctx_);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {coap_fd, POLLIN, 0}};
    // Without an epoll descriptor libcoap's sockets are not visible here: poll in short slices.
    if (coap_fd < 0) wait = std::min(wait, milliseconds(5));
    const int n = ::poll(fds, coap_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &drained, sizeof(drained));
    }
  }

  void Run(const ScopePtr& scope, const RequestMessage& message, Exchange& ex) {
    CallbackHandle request_wake;
    if (scope != scope_) request_wake = scope->OnDone([fd = wake_fd_] { Wake(fd); });
    current_ = &ex;
    const Clock::time_point start = Clock::now();
    const Clock::time_point response_deadline = start + settings_.response_limit;
    int attempt = 0;
    bool acknowledged = false;
    std::optional<Clock::time_point> transfer_deadline;

    if (Error err = Transmit(message, ex, attempt)) ex.Finish(err);
    Clock::time_point next_transmission = Clock::now() + WaitBefore(attempt);

    while (!ex.finished) {
      coap_io_process(ctx_, COAP_IO_NO_WAIT);
      const Clock::time_point now = Clock::now();
      if (!ex.ping && LibcoapSentMore()) {
        acknowledged = true;
        if (!transfer_deadline) transfer_deadline = now + settings_.transfer_limit;
      }
      if (ex.finished) break;
      if (!acknowledged && coap_can_exit(ctx_)) {
        acknowledged = true;
        // An empty acknowledgement is all a ping gets from a device that does not reset it.
        if (ex.ping) ex.Finish({});
      }
      if (ex.finished) break;

      if (scope_->Done()) {
        ex.Finish(ConnectionClosed(scope_->Err()));
      } else if (scope->Done()) {
        ex.Finish(scope->Err());
      } else if (!acknowledged && now >= next_transmission) {
        if (attempt >= settings_.max_retransmit) {
          ex.Finish(Error::New("request timed out"));
        } else {
          ++attempt;
          CancelInFlight();
          if (Error err = Transmit(message, ex, attempt)) ex.Finish(err);
          next_transmission = Clock::now() + WaitBefore(attempt);
        }
        continue;
      } else if (now >= response_deadline) {
        ex.Finish(Error::Format("request timed out: no response within {}ms", settings_.response_limit.count()));
      } else if (transfer_deadline && now >= *transfer_deadline) {
        ex.Finish(Error::New("block-wise transfer timed out"));
      }
      if (ex.finished) break;

      Clock::time_point until = response_deadline;
      if (!acknowledged) until = std::min(until, next_transmission);
      if (transfer_deadline) until = std::min(until, *transfer_deadline);
      if (auto deadline = scope->Deadline()) until = std::min(until, *deadline);
      WaitForIo(until - now);
    }
    current_ = nullptr;
  }

  static UdpConnection* From(coap_session_t* session) {
    return static_cast<UdpConnection*>(coap_get_app_data(coap_session_get_context(session)));
  }

  static coap_response_t OnResponse(coap_session_t* session, const coap_pdu_t*, const coap_pdu_t* received,
                                    const coap_mid_t) {
    UdpConnection* self = From(session);
    Exchange* ex = self ? self->current_ : nullptr;
    if (!ex || ex->finished || ex->ping) return COAP_RESPONSE_OK;
    const coap_bin_const_t token = coap_pdu_get_token(received);
    if (token.length != ex->token.size() || std::memcmp(token.s, ex->token.data(), token.length) != 0) {
      return COAP_RESPONSE_OK;  // an answer to an earlier transmission that is no longer wanted
    }
    Response response;
    response.code = static_cast<uint8_t>(coap_pdu_get_code(received));
    size_t length = 0, offset = 0, total = 0;
    const uint8_t* data = nullptr;
    if (coap_get_data_large(received, &length, &data, &offset, &total)) {
      if (total > ex->max_body || length > ex->max_body) {
        ex->Finish(Error::Format("response body of {} bytes exceeds the largest message of {} bytes",
                                 std::max(total, length), ex->max_body));
        return COAP_RESPONSE_OK;
      }
      if (offset != 0 || length != total) {
        ex->Finish(Error::New("incomplete response body"));
        return COAP_RESPONSE_OK;
      }
      response.body.assign(data, data + length);
    }
    ex->result.response = std::move(response);
    ex->Finish({});
    return COAP_RESPONSE_OK;
  }

  static void OnNack(coap_session_t* session, const coap_pdu_t*, const coap_nack_reason_t reason,
                     const coap_mid_t mid) {
    UdpConnection* self = From(session);
    if (!self || self->cancelling_) return;
    Exchange* ex = self->current_;
    if (!ex || ex->finished) return;
    const bool ours = ex->ping ? std::find(ex->ping_mids.begin(), ex->ping_mids.end(), mid) != ex->ping_mids.end()
                               : mid == ex->first_mid;
    switch (reason) {
      case COAP_NACK_ICMP_ISSUE:
        // The port refuses datagrams; libcoap would keep repeating into it, so end here.
        ex->Finish(ConnectionRefused());
        return;
      case COAP_NACK_RST:
        if (ex->ping) {
          if (ours) ex->Finish({});
        } else {
          ex->Finish(Error::New("the device rejected the request with a reset"));
        }
        return;
      case COAP_NACK_TOO_MANY_RETRIES:
        // The first message is repeated and abandoned by our schedule only.
        if (!ours) ex->Finish(Error::New("block-wise transfer timed out"));
        return;
      default:
        ex->Finish(Error::New("the request could not be delivered"));
        return;
    }
  }

  const Settings settings_;
  const std::string address_;
  const ScopePtr scope_;
  coap_address_t remote_{};
  int wake_fd_ = -1;
  CallbackHandle scope_wake_;  // signals wake_fd_ when scope_ ends

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;    // guarded by mu_: a request holds the turn
  bool closed_ = false;  // guarded by mu_

  // Used only by the holder of the turn (or by Close once the turn is gone for good):
  coap_context_t* ctx_ = nullptr;
  coap_session_t* session_ = nullptr;
  Exchange* current_ = nullptr;  // the exchange the handlers report to
  bool cancelling_ = false;      // set while we cancel messages ourselves: their NACKs are ours
  uint16_t expected_mid_ = 0;    // the message id LibcoapSentMore expects to read next
};

}  // namespace

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    coap_startup();
    coap_set_log_handler(&LogFromLibcoap);
    coap_set_log_level(LOG_WARNING);
  });
}

DialResult Dial(const Settings& settings, const ScopePtr& scope, const std::string& address) {
  Startup();
  if (!scope) return {nullptr, Error::Format("could not open connection to '{}': no scope", address)};
  if (Error err = scope->Err()) return {nullptr, Error::Format("could not open connection to '{}': {}", address, err)};
  const Clock::time_point start = Clock::now();

  HostPort where;
  if (Error err = SplitHostPort(address, where)) {
    return {nullptr, Error::Format("could not open connection to '{}': {}", address, err)};
  }
  sockaddr_storage resolved{};
  socklen_t resolvedLength = 0;
  if (Error err = Resolve(where, resolved, resolvedLength)) {
    return {nullptr, Error::Format("could not open connection to '{}': {}", address, err)};
  }
  // Resolve gives an IPv4 or IPv6 address, which the address union holds.
  coap_address_t remote;
  coap_address_init(&remote);
  std::memcpy(&remote.addr, &resolved, resolvedLength);
  remote.size = resolvedLength;
  if (Clock::now() - start > settings.open_limit) {
    return {nullptr, Error::Format("could not open connection to '{}': opening took longer than {}ms", address,
                                   settings.open_limit.count())};
  }
  auto connection = std::make_shared<UdpConnection>(settings, address, agentkit::runtime::Scope::WithCancel(scope));
  if (Error err = connection->Open(remote)) return {nullptr, err};
  return {std::move(connection), {}};
}

}  // namespace device::coap
