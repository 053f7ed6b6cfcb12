/*
 * Runs a CoAP server on a thread of its own and answers requests from a table of resources that
 * other threads edit under mu_. Calls that must touch libcoap or the sockets queue a command; Loop
 * runs it between polls and raises commands_done_, which releases the waiting caller. A request
 * handler copies what it needs from the table under the lock and releases it before running
 * payload functions, filters or the observer. server_ and drop_fd_ take turns holding the same
 * port, so one is closed before the other opens. Open binds the port first and starts the thread
 * last, when the fields Loop reads are set.
 */
#include "tools/devicesim/simulated_device.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "agentkit/runtime/thread.h"
#include "device/coap/message.h"

namespace tools::devicesim {

using agentkit::Error;
using agentkit::runtime::MutexLock;

struct SimulatedDevice::Libcoap {
  coap_context_t* context = nullptr;
  // Points into pskKey_ instead of holding a copy, so that string must stay unchanged while the
  // server is open.
  coap_bin_const_t key{};  // DTLS-PSK: the key a client with the right identity gets
  // The observable resources, each a libcoap resource of its own (the catch-all resource
  // cannot be observed), with what was notified last and when the next periodic one is due.
  struct Observed {
    // Belongs to the context once added: coap_delete_resource or freeing the context releases it.
    coap_resource_t* resource = nullptr;
    std::string last;
    Clock::time_point nextCheck{};
    Clock::time_point nextNotify{};
    std::chrono::milliseconds every{0};
  };
  // Uses the same normalized paths as resources_, which is how ServeObservers matches the two
  // maps.
  std::map<std::string, Observed> observed;
};

namespace {

// A code keeps its class in the top three bits and its detail in the lower five: 4.04 is 4 * 32 +
// 4 = 132.
constexpr uint8_t kNotFound = 132;             // 4.04
constexpr uint8_t kInternalServerError = 160;  // 5.00
constexpr uint8_t kServiceUnavailable = 163;   // 5.03

// For example 68 (2.04) shifted right by five is 2, while 132 (4.04) gives 4.
bool IsSuccess(uint8_t code) { return (code >> 5) == 2; }

const sockaddr* AsSockaddr(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const sockaddr*>(bytes.data());
}

// The family must already be filled in, because it decides which structure the bytes are written
// through; anything but AF_INET6 is treated as IPv4.
void SetPort(std::vector<uint8_t>& bytes, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(bytes.data());
  if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  }
}

uint16_t GetPort(const sockaddr* sa) {
  return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

std::string HostText(const sockaddr* sa) {
  // Large enough for either family, and zeroed so that a failed conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  }
  return text;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Binds a plain UDP socket (without SO_REUSEADDR, which libcoap sets and which would let two
// servers share a port unnoticed) to `addr`, and reads back the port when it was 0. Closes the
// socket again; the error names the reason when the address cannot be bound.
Error Probe(std::vector<uint8_t>& addr, const std::string& shown) {
  const int fd = ::socket(AsSockaddr(addr)->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Format("cannot listen on {}: {}", shown, std::strerror(errno));
  if (::bind(fd, AsSockaddr(addr), static_cast<socklen_t>(addr.size())) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return Error::Format("cannot listen on {}: {}", shown, std::strerror(err));
  }
  // For port 0 the kernel has picked a number by now; writing it back into `addr` lets the later
  // libcoap bind ask for that same port.
  socklen_t len = static_cast<socklen_t>(addr.size());
  ::getsockname(fd, reinterpret_cast<sockaddr*>(addr.data()), &len);
  ::close(fd);
  return {};
}

// Copies everything out of the PDU, which belongs to libcoap, because the record is kept after the
// handler has returned.
Request Describe(const coap_pdu_t* request) {
  Request out;
  out.received = Clock::now();
  out.type = static_cast<uint8_t>(coap_pdu_get_type(request));
  out.code = static_cast<uint8_t>(coap_pdu_get_code(request));
  out.mid = static_cast<uint16_t>(coap_pdu_get_mid(request));
  const coap_bin_const_t token = coap_pdu_get_token(request);
  out.token.assign(token.s, token.s + token.length);
  coap_opt_iterator_t it;
  coap_option_iterator_init(request, &it, COAP_OPT_ALL);
  while (coap_opt_t* option = coap_option_next(&it)) {
    const auto* value = reinterpret_cast<const char*>(coap_opt_value(option));
    const size_t length = coap_opt_length(option);
    if (it.number == COAP_OPTION_URI_PATH) {
      out.segments.emplace_back(value, length);
    } else if (it.number == COAP_OPTION_CONTENT_FORMAT) {
      // CoAP integers drop their leading zero bytes, so the value 0 may arrive as an option of
      // length zero, which decodes to 0 here. An Observe registration looks like that.
      out.contentFormat = static_cast<uint16_t>(
          coap_decode_var_bytes(reinterpret_cast<const uint8_t*>(value), static_cast<unsigned>(length)));
    } else if (it.number == COAP_OPTION_OBSERVE) {
      out.observe = coap_decode_var_bytes(reinterpret_cast<const uint8_t*>(value), static_cast<unsigned>(length));
    }
  }
  // Segments "a" and "b" give "a/b", the form Normalize produces for table keys. A request without
  // Uri-Path options gets the empty path, which is also what "/" normalizes to.
  for (size_t i = 0; i < out.segments.size(); ++i) {
    if (i) out.path += '/';
    out.path += out.segments[i];
  }
  size_t length = 0, offset = 0, total = 0;
  const uint8_t* data = nullptr;
  // The context runs in single-body mode, so a block-wise PUT arrives here already reassembled.
  // Without a payload the call returns 0 and the body stays empty.
  if (coap_get_data_large(request, &length, &data, &offset, &total)) {
    out.body.assign(reinterpret_cast<const char*>(data), length);
  }
  return out;
}

// The cast must match the type handed over with the response, a std::string made with new.
void ReleasePayload(coap_session_t*, void* payload) { delete static_cast<std::string*>(payload); }

// A path as a link target: "/" and the path with every byte but letters, digits and
// "-._~/:@!$&'()*+=" percent-encoded (',' and ';' too, for readers that split on them).
std::string LinkTarget(const std::string& path) {
  static constexpr std::string_view kKept = "-._~/:@!$&'()*+=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      // High half first, then low half: a space (0x20) becomes "%20". The cast to unsigned char
      // keeps bytes from 0x80 up from turning into negative indexes.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

}  // namespace

// The libcoap request handlers; they run on the device thread.
struct SimulatedDevice::Handlers {
  // Relies on OpenServer having stored the device as the context's app data.
  static SimulatedDevice* From(coap_session_t* session) {
    return static_cast<SimulatedDevice*>(coap_get_app_data(coap_session_get_context(session)));
  }

  // Serves both the catch-all resource and the observable ones; which settings apply is decided by
  // looking the path up in resources_ on each call. Each way out either reports to the observer
  // once or, on the first pass of a delayed request, leaves that to the second pass.
  static void Handle(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                     const coap_string_t* query, coap_pdu_t* response) {
    SimulatedDevice* self = From(session);
    // Null on first arrival. For a delayed request whose time is up, libcoap calls the handler
    // again and the entry is found by its token.
    coap_async_t* async = coap_find_async(session, coap_pdu_get_token(request));
    Exchange exchange;
    exchange.request = Describe(request);
    const bool is_put = exchange.request.code == COAP_REQUEST_CODE_PUT;
    // A copy, not a pointer into the map: once the lock is released another thread may replace or
    // erase the entry.
    std::optional<Resource> found;
    std::function<void(const Exchange&)> observer;
    {
      MutexLock lock(self->mu_);
      // A delayed request comes back through here when its time is up: record it once.
      if (!async) self->requests_.push_back(exchange.request);
      auto it = self->resources_.find(exchange.request.path);
      if (it != self->resources_.end()) found = it->second;
      observer = self->observer_;
    }
    // WaitForRequests and RunOnDevice share this condition variable, so all waiters are woken and
    // each tests its own condition.
    self->cv_.notify_all();

    // Tells the observer how the request was answered; it must not disturb the answer.
    auto report = [&](std::optional<uint8_t> answer) {
      if (!observer) return;
      exchange.answer = answer;
      try {
        observer(exchange);
      } catch (...) {
      }
    };
    // For answers that consist of a code alone: errors and the replies to PUT.
    auto answer = [&](uint8_t code) {
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(code));
      report(code);
    };

    if (!found) return answer(kNotFound);
    switch (found->mode) {
      case Mode::kSilent:
        return report(std::nullopt);  // no code: libcoap sends an empty ACK
      case Mode::kDelayed:
        if (!async) {
          // Converts milliseconds to libcoap ticks; at 1000 ticks a second, 250 ms is 250 ticks.
          // The minimum of 1 matters because libcoap takes a delay of 0 as waiting without end.
          const coap_tick_t delay = std::max<coap_tick_t>(1, found->delay.count() * COAP_TICKS_PER_SECOND / 1000);
          if (!coap_register_async(session, request, delay)) return answer(kServiceUnavailable);
          return;  // empty ACK now, the answer (and the report) when the async entry fires
        }
        // Second pass: continue to the normal answer below. The resource was looked up afresh, so
        // the reply shows its present payload and codes, not those at arrival.
        exchange.delay = found->delay;
        break;
      case Mode::kFirstBlockOnly:
        if (!is_put) {
          coap_block_t block{};
          // A Block2 number above 0 asks for a later block. A GET without the option, or with
          // number 0, gets the first block below.
          if (coap_get_block(request, COAP_OPTION_BLOCK2, &block) && block.num > 0) {
            return report(std::nullopt);  // empty ACK
          }
          std::string body;
          try {
            body = found->payload.Get();
          } catch (...) {
            return answer(kInternalServerError);
          }
          uint8_t buf[4];
          coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(found->get_code));
          const size_t first = std::min<size_t>(body.size(), 1024);
          // The Block2 value is number 0, the "more" bit, and size exponent 6, meaning 2^(6+4) =
          // 1024 bytes; together 8 + 6 = 14. The "more" bit is set whatever the body's length, so
          // the client goes on to ask for block 1.
          coap_add_option(response, COAP_OPTION_BLOCK2,
                          coap_encode_var_safe(buf, sizeof(buf), (0u << 4) | (1u << 3) | 6u), buf);
          // Adds just these bytes to the response. The large-response call used further down would
          // let libcoap serve the remaining blocks by itself, and the transfer would not stall.
          coap_add_data(response, first, reinterpret_cast<const uint8_t*>(body.data()));
          exchange.body = body.substr(0, first);
          return report(found->get_code);
        }
        break;
      case Mode::kAnswer:
        break;
    }
    // A fired async entry is removed by libcoap once this handler returns.

    if (is_put) {
      uint8_t code = found->put_code;
      // The filter runs only if the resource would otherwise accept the PUT; with a put_code such
      // as 132 it is never asked.
      if (IsSuccess(code) && found->put_filter) {
        try {
          if (const uint8_t refused = found->put_filter(exchange.request.body)) code = refused;
        } catch (...) {
          code = kInternalServerError;
        }
      }
      if (IsSuccess(code)) {
        MutexLock lock(self->mu_);
        // Looked up again because the lock was not held while the filter ran. If the resource has
        // been removed since, there is nothing to store into, but the code is still answered.
        auto it = self->resources_.find(exchange.request.path);
        if (it != self->resources_.end()) it->second.payload = exchange.request.body;
      }
      return answer(code);
    }

    // Evaluated before the response gets its code, so a payload function that throws leads to a
    // plain 5.00.
    std::string body;
    try {
      body = found->payload.Get();
    } catch (...) {
      return answer(kInternalServerError);
    }
    coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(found->get_code));
    // An empty body is answered with the code only, without a Content-Format option.
    if (!body.empty()) {
      // On the heap because libcoap may still send later blocks from it after this handler
      // returns; the local `body` goes to the observer. In the call below, -1 means no Max-Age and
      // 0 means no ETag chosen here.
      auto* payload = new std::string(body);
      // libcoap owns `payload` from here and releases it through ReleasePayload.
      coap_add_data_large_response(resource, session, request, response, query, found->contentFormat, -1, 0,
                                   payload->size(), reinterpret_cast<const uint8_t*>(payload->data()),
                                   &ReleasePayload, payload);
    }
    exchange.body = std::move(body);
    report(found->get_code);
  }

  // GET /.well-known/core on a device that lists nothing: 4.04, recorded like any request.
  static void NoWellKnownCore(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                              const coap_string_t*, coap_pdu_t* response) {
    SimulatedDevice* self = From(session);
    {
      MutexLock lock(self->mu_);
      self->requests_.push_back(Describe(request));
    }
    self->cv_.notify_all();
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_NOT_FOUND);
  }

  // GET /.well-known/core: every resource as a link (RFC 6690) with its Content-Format and,
  // when it is observable, `obs`.
  static void WellKnownCore(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                            const coap_string_t* query, coap_pdu_t* response) {
    SimulatedDevice* self = From(session);
    Exchange exchange;
    exchange.request = Describe(request);
    std::function<void(const Exchange&)> observer;
    {
      MutexLock lock(self->mu_);
      self->requests_.push_back(exchange.request);
      // The map is sorted, so links come out in path order. The lock can stay held because no
      // payload function runs here; only settings are read.
      for (const auto& [path, listed] : self->resources_) {
        // An empty body marks the first link, so commas appear only between links.
        if (!exchange.body.empty()) exchange.body += ',';
        exchange.body += '<' + LinkTarget(path) + ">;ct=" + std::to_string(listed.contentFormat);
        if (listed.observable) exchange.body += ";obs";
      }
      observer = self->observer_;
    }
    self->cv_.notify_all();
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
    auto* payload = new std::string(exchange.body);
    // libcoap owns `payload` from here and releases it through ReleasePayload.
    coap_add_data_large_response(resource, session, request, response, query, COAP_MEDIATYPE_APPLICATION_LINK_FORMAT,
                                 -1, 0, payload->size(), reinterpret_cast<const uint8_t*>(payload->data()),
                                 &ReleasePayload, payload);
    if (!observer) return;
    exchange.answer = static_cast<uint8_t>(COAP_RESPONSE_CODE_CONTENT);
    try {
      observer(exchange);
    } catch (...) {
    }
  }
};

// Each early return destroys the half-built device, and the destructor copes with that: the thread
// may not be joinable, server_ may be null and the descriptors may be -1.
OpenResult SimulatedDevice::Open(DeviceOptions options) {
  device::coap::Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string shown = JoinHostPort(options.host, options.port);
  if (const int rc = ::getaddrinfo(options.host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    return Error::Format("cannot listen on {}: {}", shown, rc ? gai_strerror(rc) : "no address");
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<SimulatedDevice> device(new SimulatedDevice);
  // Takes the first address the resolver returns; the bytes are copied before the list is freed.
  const auto* bytes = reinterpret_cast<const uint8_t*>(found->ai_addr);
  device->sockaddr_.assign(bytes, bytes + found->ai_addrlen);
  ::freeaddrinfo(found);
  SetPort(device->sockaddr_, options.port);
  if (Error err = Probe(device->sockaddr_, shown)) return err;
  // Must follow Probe: when port 0 was requested, the real number is in sockaddr_ only after it.
  device->port_ = GetPort(AsSockaddr(device->sockaddr_));
  device->host_ = HostText(AsSockaddr(device->sockaddr_));
  device->thread_name_ = std::move(options.threadName);
  // True when exactly one of the two is set. Both empty means plain CoAP.
  if (options.pskIdentity.empty() != options.pskKey.empty()) {
    return Error::Format("cannot listen on {}: a PSK needs both an identity and a key", shown);
  }
  if (!options.pskKey.empty() && !coap_dtls_is_supported()) {
    return Error::Format("cannot listen on {}: this libcoap has no DTLS", shown);
  }
  device->pskIdentity_ = std::move(options.pskIdentity);
  device->pskKey_ = std::move(options.pskKey);
  device->wellKnownCore_ = options.wellKnownCore;

  device->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (device->wakeFd_ < 0) return Error::Format("cannot listen on {}: {}", shown, std::strerror(errno));
  // Called directly on this thread, which is allowed only because the device thread does not exist
  // yet.
  if (Error err = device->OpenServer()) return err;
  SimulatedDevice* self = device.get();
  device->thread_ = std::jthread([self] { self->Loop(); });
  return device;
}

SimulatedDevice::~SimulatedDevice() {
  {
    MutexLock lock(mu_);
    // Set before Wake, so that the turn of Loop which Wake triggers sees it and returns.
    stopping_ = true;
  }
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  // Only after the join: until then the device thread may be using the server and the drop socket.
  CloseServer();
  CloseDropSocket();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string SimulatedDevice::Address() const { return JoinHostPort(host_, port_); }

std::string SimulatedDevice::Normalize(const std::string& path) {
  // Strips a single slash: "/a/b" becomes "a/b", but "//a" becomes "/a".
  return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

void SimulatedDevice::SetResource(const std::string& path, Resource resource) {
  // Read before `resource` is moved from. The block below ends before RunOnDevice is called,
  // because ServeObservers takes mu_ itself.
  const bool observable = resource.observable;
  {
    MutexLock lock(mu_);
    resources_[Normalize(path)] = std::move(resource);
  }
  // An observable resource can be registered with as soon as this returns.
  if (observable) (void)RunOnDevice([this] { ServeObservers(); });
}

void SimulatedDevice::SetPayload(const std::string& path, Payload payload) {
  MutexLock lock(mu_);
  // Observers are not notified from here; the next periodic check in ServeObservers sees that the
  // body differs.
  resources_[Normalize(path)].payload = std::move(payload);
}

void SimulatedDevice::RemoveResource(const std::string& path) {
  MutexLock lock(mu_);
  // For an observable resource the libcoap side remains until the next ServeObservers pass; a
  // request in between finds no table entry and gets 4.04.
  resources_.erase(Normalize(path));
}

void SimulatedDevice::SetObserver(std::function<void(const Exchange&)> observer) {
  MutexLock lock(mu_);
  // A handler that has already copied the previous observer may still call it once after this
  // returns.
  observer_ = std::move(observer);
}

std::vector<Request> SimulatedDevice::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::vector<Request> SimulatedDevice::Puts() const {
  MutexLock lock(mu_);
  std::vector<Request> puts;
  for (const Request& r : requests_) {
    if (r.code == COAP_REQUEST_CODE_PUT) puts.push_back(r);
  }
  return puts;
}

void SimulatedDevice::ClearRequests() {
  MutexLock lock(mu_);
  // WaitForRequests compares against the size of this list, so its count starts from zero again.
  requests_.clear();
  dropped_.clear();
}

bool SimulatedDevice::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return lock.WaitFor(cv_, limit, [&]() REQUIRES(mu_) { return requests_.size() >= count; });
}

Error SimulatedDevice::Stop() {
  return RunOnDevice([this] {
    CloseServer();
    CloseDropSocket();
  });
}

Error SimulatedDevice::Start() {
  Error opened;
  if (Error err = RunOnDevice([this, &opened] {
        // The drop socket holds the same port and has to go first. A server that is already open
        // is left as it is.
        CloseDropSocket();
        if (!server_) opened = OpenServer();
      })) {
    return err;
  }
  // `err` above means the command did not run in time; `opened` means it ran, and tells whether
  // the port could be opened.
  return opened;
}

Error SimulatedDevice::DropAll() {
  return RunOnDevice([this] {
    CloseServer();
    if (drop_fd_ < 0) OpenDropSocket();
  });
}

std::vector<Datagram> SimulatedDevice::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void SimulatedDevice::Wake() {
  const uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable; several wakes before the next read
  // merge into one.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

Error SimulatedDevice::RunOnDevice(std::function<void()> command) {
  // From the device thread itself (an observer or payload function): nobody else would run it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    command();
    return {};
  }
  MutexLock lock(mu_);
  commands_.push_back(std::move(command));
  // Commands run in the order queued, so a count can stand for completion: with two commands
  // finished, the next gets ticket 3 and is done once commands_done_ reaches 3.
  const uint64_t ticket = ++commands_queued_;
  // Released so that the device thread can take the command. If it finishes before the lock is
  // taken again, the counter still shows it.
  lock.Unlock();
  Wake();
  lock.Lock();
  // The device thread runs commands between short polls; the bound only guards against a hang.
  if (!lock.WaitFor(cv_, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return commands_done_ >= ticket; })) {
    return Error::Format("the device on {} did not run a command within 10 s", Address());
  }
  return {};
}

Error SimulatedDevice::OpenServer() {
  auto* server = new Libcoap;
  server->context = coap_new_context(nullptr);
  if (!server->context) {
    delete server;
    return Error::Format("cannot listen on {}: no libcoap context", Address());
  }
  // Lets libcoap handle the block-wise exchange and pass whole bodies to the handlers.
  coap_context_set_block_mode(server->context, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
  coap_set_app_data(server->context, this);
  coap_proto_t proto = COAP_PROTO_UDP;
  if (!pskKey_.empty()) {
    server->key = {pskKey_.size(), reinterpret_cast<const uint8_t*>(pskKey_.data())};
    coap_dtls_spsk_t setup{};
    setup.version = COAP_DTLS_SPSK_SETUP_VERSION;
    // Only the configured identity gets the key; any other finds no key and fails.
    setup.validate_id_call_back = [](coap_bin_const_t* identity, coap_session_t*, void* arg) -> const coap_bin_const_t* {
      auto* self = static_cast<SimulatedDevice*>(arg);
      if (identity == nullptr ||
          std::string_view(reinterpret_cast<const char*>(identity->s), identity->length) != self->pskIdentity_) {
        return nullptr;
      }
      // The pointer has to outlive this callback, so it refers to the key stored with the server.
      return &self->server_->key;
    };
    setup.id_call_back_arg = this;
    setup.psk_info.key = server->key;
    if (!coap_context_set_psk2(server->context, &setup)) {
      coap_free_context(server->context);
      delete server;
      return Error::Format("cannot listen on {}: DTLS-PSK could not be set up", Address());
    }
    proto = COAP_PROTO_DTLS;
  }
  coap_address_t addr;
  coap_address_init(&addr);
  // sockaddr_ holds the port found by Open, so a restart returns to the same number even when a
  // free port was requested.
  std::memcpy(&addr.addr, sockaddr_.data(), std::min(sockaddr_.size(), sizeof(addr.addr)));
  addr.size = static_cast<socklen_t>(sockaddr_.size());
  // The validation callback looks the key up through server_.
  server_ = server;
  if (!coap_new_endpoint(server->context, &addr, proto)) {
    // Cleared before the server is freed, so that server_ never points to a deleted object.
    server_ = nullptr;
    coap_free_context(server->context);
    delete server;
    // libcoap keeps the reason to its log: find it with a plain bind.
    std::vector<uint8_t> probe = sockaddr_;
    // Works on a copy, leaving sockaddr_ untouched. If this bind succeeds there is no system
    // reason to report, and the general message is used.
    Error reason = Probe(probe, Address());
    return reason ? reason : Error::Format("cannot listen on {}", Address());
  }
  // Requests for paths libcoap does not know end up here, so ordinary resources need no
  // registration: Handle finds them in resources_. The init call installs the PUT handler, the
  // next line the one for GET.
  coap_resource_t* any = coap_resource_unknown_init2(&Handlers::Handle, 0);
  coap_register_request_handler(any, COAP_REQUEST_GET, &Handlers::Handle);
  coap_add_resource(server->context, any);
  // In place of libcoap's own listing, which holds only the resources registered with it (and
  // answers when nothing is registered there: a device without a listing says 4.04 itself).
  static constexpr std::string_view kWellKnownCore = ".well-known/core";
  // RELEASE_URI makes libcoap free the path string together with the resource.
  coap_resource_t* core = coap_resource_init(
      coap_new_str_const(reinterpret_cast<const uint8_t*>(kWellKnownCore.data()), kWellKnownCore.size()),
      COAP_RESOURCE_FLAGS_RELEASE_URI);
  coap_register_request_handler(core, COAP_REQUEST_GET,
                                wellKnownCore_ ? &Handlers::WellKnownCore : &Handlers::NoWellKnownCore);
  coap_add_resource(server->context, core);
  return {};
}

void SimulatedDevice::CloseServer() {
  if (!server_) return;
  // Takes the sessions, observer registrations and pending delayed answers with it. resources_ is
  // not touched, so ServeObservers can register the observable ones again after a Start, but
  // clients must register anew.
  coap_free_context(server_->context);
  delete server_;
  server_ = nullptr;
}

void SimulatedDevice::OpenDropSocket() {
  // Must not block: DrainDropSocket reads until recv fails for lack of data, which would otherwise
  // stop the device thread.
  drop_fd_ = ::socket(AsSockaddr(sockaddr_)->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (drop_fd_ < 0) return;
  if (::bind(drop_fd_, AsSockaddr(sockaddr_), static_cast<socklen_t>(sockaddr_.size())) != 0) {
    ::close(drop_fd_);
    drop_fd_ = -1;
  }
}

void SimulatedDevice::CloseDropSocket() {
  if (drop_fd_ < 0) return;
  ::close(drop_fd_);
  drop_fd_ = -1;
}

void SimulatedDevice::DrainDropSocket() {
  char buffer[2048];
  ssize_t n;
  // An empty datagram returns 0 and is recorded too, hence >= 0. Datagrams longer than the buffer
  // are cut to their first 2048 bytes.
  while ((n = ::recv(drop_fd_, buffer, sizeof(buffer), 0)) >= 0) {
    MutexLock lock(mu_);
    dropped_.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
  }
}

void SimulatedDevice::ServeObservers() {
  if (!server_) return;
  struct Wanted {
    Payload payload;
    std::chrono::milliseconds every;
  };
  // Copied under the lock so that the payload functions below run without it and may call back
  // into the device.
  std::map<std::string, Wanted> wanted;
  {
    MutexLock lock(mu_);
    for (const auto& [path, resource] : resources_) {
      if (resource.observable) wanted.emplace(path, Wanted{resource.payload, resource.notifyEvery});
    }
  }
  auto& observed = server_->observed;
  // Drops what was removed or is no longer observable, so those paths fall back to the catch-all
  // resource.
  for (auto it = observed.begin(); it != observed.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    coap_delete_resource(server_->context, it->second.resource);
    it = observed.erase(it);
  }
  const Clock::time_point now = Clock::now();
  for (auto& [path, want] : wanted) {
    auto found = observed.find(path);
    if (found == observed.end()) {
      coap_str_const_t* uri = coap_new_str_const(reinterpret_cast<const uint8_t*>(path.data()), path.size());
      coap_resource_t* resource = coap_resource_init(uri, COAP_RESOURCE_FLAGS_RELEASE_URI | COAP_RESOURCE_FLAGS_NOTIFY_NON);
      coap_register_request_handler(resource, COAP_REQUEST_GET, &Handlers::Handle);
      // PUT needs registering as well: a request for this path now matches this resource and no
      // longer reaches the catch-all.
      coap_register_request_handler(resource, COAP_REQUEST_PUT, &Handlers::Handle);
      coap_resource_set_get_observable(resource, 1);
      coap_add_resource(server_->context, resource);
      Libcoap::Observed added;
      added.resource = resource;
      // Due at once, so this same pass stores the current body in `last` before a client can
      // register. A new observer is then not notified about a body that has not changed.
      added.nextCheck = now;
      found = observed.emplace(path, std::move(added)).first;
    }
    Libcoap::Observed& entry = found->second;
    // A new or changed interval starts counting now: switching from 0 to 1000 ms gives the first
    // periodic notification one second later.
    if (entry.every != want.every) {
      entry.every = want.every;
      entry.nextNotify = now + want.every;
    }
    // Collects both triggers, so a change and a due interval in the same pass cause one
    // notification.
    bool notify = false;
    if (now >= entry.nextCheck) {
      entry.nextCheck = now + kChangeCheck;
      // Stays empty if the payload function throws. The first failure after a non-empty body
      // therefore counts as a change, while repeated failures do not.
      std::string body;
      try {
        body = want.payload.Get();
      } catch (...) {
      }
      if (body != entry.last) {
        entry.last = std::move(body);
        notify = true;
      }
    }
    if (entry.every.count() > 0 && now >= entry.nextNotify) {
      // Counted from now, not from the missed due time, so a late pass does not cause a burst of
      // catch-up notifications.
      entry.nextNotify = now + entry.every;
      notify = true;
    }
    // libcoap obtains the notified body by calling the GET handler, which evaluates the payload
    // again; `last` serves only for the comparison.
    if (notify) coap_resource_notify_observers(entry.resource, nullptr);
  }
}

void SimulatedDevice::Loop() {
  agentkit::runtime::SetCurrentThreadName(thread_name_);
  while (true) {
    std::vector<std::function<void()>> commands;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      // Takes the whole batch so that commands run without the lock, which ServeObservers needs.
      // Commands queued meanwhile wait for the next turn.
      commands.swap(commands_);
    }
    if (!commands.empty()) {
      for (auto& command : commands) command();
      {
        MutexLock lock(mu_);
        // Raised only after the whole batch has run, so a finished ticket means that the command
        // and those queued before it have taken effect.
        commands_done_ += commands.size();
      }
      cv_.notify_all();
    }
    // Does not wait here, because the poll below is where the thread sleeps and where Wake can
    // reach it.
    if (server_) coap_io_process(server_->context, COAP_IO_NO_WAIT);
    ServeObservers();
    if (drop_fd_ >= 0) DrainDropSocket();

    // poll skips negative descriptors, so a closed server or drop socket simply leaves its slot at
    // -1.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}, {drop_fd_, POLLIN, 0}};
    if (server_) fds[1].fd = coap_context_get_coap_fd(server_->context);
    // Without an epoll descriptor the libcoap sockets are not visible here: poll in short slices.
    const int wait_ms = server_ && fds[1].fd < 0 ? 5 : 100;
    // Reading resets the counter; otherwise each later poll would return immediately. The other
    // two descriptors need no handling here, since the next turn serves them. Because the wait is
    // bounded, delayed answers and change checks also proceed without traffic.
    if (::poll(fds, 3, wait_ms) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof(drained));
    }
  }
}

}  // namespace tools::devicesim
