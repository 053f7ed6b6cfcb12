#include "tests/support/coap_test_device.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "agentkit/runtime/thread.h"
#include "device/coap/dialer.h"

namespace tests::support {

struct CoapTestDevice::Libcoap {
  coap_context_t* context = nullptr;
};

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A free UDP port on 127.0.0.1, found by binding port 0.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

CoapTestDevice::Request Describe(const coap_pdu_t* request) {
  CoapTestDevice::Request out;
  out.received = CoapTestDevice::Clock::now();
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
      out.content_format = static_cast<uint16_t>(
          coap_decode_var_bytes(reinterpret_cast<const uint8_t*>(value), static_cast<unsigned>(length)));
    }
  }
  for (size_t i = 0; i < out.segments.size(); ++i) {
    if (i) out.path += '/';
    out.path += out.segments[i];
  }
  size_t length = 0, offset = 0, total = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data_large(request, &length, &data, &offset, &total)) {
    out.body.assign(reinterpret_cast<const char*>(data), length);
  }
  return out;
}

void ReleasePayload(coap_session_t*, void* payload) { delete static_cast<std::string*>(payload); }

}  // namespace

// The libcoap request handlers; they run on the device thread.
struct Handlers {
  static CoapTestDevice* From(coap_session_t* session) {
    return static_cast<CoapTestDevice*>(coap_get_app_data(coap_session_get_context(session)));
  }

  static void Handle(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                     const coap_string_t* query, coap_pdu_t* response) {
    CoapTestDevice* self = From(session);
    coap_async_t* async = coap_find_async(session, coap_pdu_get_token(request));
    CoapTestDevice::Request described = Describe(request);
    const bool is_put = described.code == COAP_REQUEST_CODE_PUT;
    std::optional<CoapTestDevice::Resource> found;
    {
      std::lock_guard lock(self->mu_);
      // A delayed request comes back through here when its time is up: record it once.
      if (!async) self->requests_.push_back(described);
      auto it = self->resources_.find(described.path);
      if (it != self->resources_.end()) {
        found = it->second;
        if (is_put && !async && it->second.mode == CoapTestDevice::Mode::kAnswer &&
            (it->second.put_code >> 5) == 2) {
          it->second.payload = described.body;
        }
      }
    }
    self->cv_.notify_all();

    if (!found) {
      coap_pdu_set_code(response, COAP_RESPONSE_CODE_NOT_FOUND);
      return;
    }
    switch (found->mode) {
      case CoapTestDevice::Mode::kSilent:
        return;  // no code: libcoap sends an empty ACK
      case CoapTestDevice::Mode::kDelayed:
        if (!async) {
          const coap_tick_t delay = std::max<coap_tick_t>(1, found->delay.count() * COAP_TICKS_PER_SECOND / 1000);
          if (!coap_register_async(session, request, delay)) {
            coap_pdu_set_code(response, COAP_RESPONSE_CODE_SERVICE_UNAVAILABLE);
          }
          return;  // empty ACK now, the answer when the async entry fires
        }
        break;
      case CoapTestDevice::Mode::kFirstBlockOnly:
        if (!is_put) {
          coap_block_t block{};
          if (coap_get_block(request, COAP_OPTION_BLOCK2, &block) && block.num > 0) return;  // empty ACK
          uint8_t buf[4];
          coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(found->get_code));
          const size_t first = std::min<size_t>(found->payload.size(), 1024);
          coap_add_option(response, COAP_OPTION_BLOCK2,
                          coap_encode_var_safe(buf, sizeof(buf), (0u << 4) | (1u << 3) | 6u), buf);
          coap_add_data(response, first, reinterpret_cast<const uint8_t*>(found->payload.data()));
          return;
        }
        break;
      case CoapTestDevice::Mode::kAnswer:
        break;
    }
    // A fired async entry is removed by libcoap once this handler returns.

    if (is_put) {
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(found->put_code));
      return;
    }
    coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(found->get_code));
    if (!found->payload.empty()) {
      auto* payload = new std::string(std::move(found->payload));
      // libcoap owns `payload` from here and releases it through ReleasePayload.
      coap_add_data_large_response(resource, session, request, response, query, COAP_MEDIATYPE_TEXT_PLAIN, -1, 0,
                                   payload->size(), reinterpret_cast<const uint8_t*>(payload->data()),
                                   &ReleasePayload, payload);
    }
  }
};

CoapTestDevice::CoapTestDevice(uint16_t port) : port_(port ? port : FreePort()) {
  device::coap::Startup();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
  OpenServer();
  if (!server_) {
    ::close(wake_fd_);
    throw std::runtime_error("cannot open the test device's port");
  }
  thread_ = std::jthread([this] { Loop(); });
}

CoapTestDevice::~CoapTestDevice() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  CloseServer();
  CloseDropSocket();
  ::close(wake_fd_);
}

std::string CoapTestDevice::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string CoapTestDevice::Normalize(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

void CoapTestDevice::SetResource(const std::string& path, Resource resource) {
  std::lock_guard lock(mu_);
  resources_[Normalize(path)] = std::move(resource);
}

void CoapTestDevice::SetPayload(const std::string& path, std::string payload) {
  std::lock_guard lock(mu_);
  resources_[Normalize(path)].payload = std::move(payload);
}

void CoapTestDevice::RemoveResource(const std::string& path) {
  std::lock_guard lock(mu_);
  resources_.erase(Normalize(path));
}

std::vector<CoapTestDevice::Request> CoapTestDevice::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<CoapTestDevice::Request> CoapTestDevice::Puts() const {
  std::lock_guard lock(mu_);
  std::vector<Request> puts;
  for (const Request& r : requests_) {
    if (r.code == COAP_REQUEST_CODE_PUT) puts.push_back(r);
  }
  return puts;
}

void CoapTestDevice::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  dropped_.clear();
}

bool CoapTestDevice::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void CoapTestDevice::Stop() {
  RunOnDevice([this] {
    CloseServer();
    CloseDropSocket();
  });
}

void CoapTestDevice::Start() {
  RunOnDevice([this] {
    CloseDropSocket();
    if (!server_) OpenServer();
  });
}

void CoapTestDevice::DropAll() {
  RunOnDevice([this] {
    CloseServer();
    if (drop_fd_ < 0) OpenDropSocket();
  });
}

std::vector<CoapTestDevice::Datagram> CoapTestDevice::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CoapTestDevice::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void CoapTestDevice::RunOnDevice(std::function<void()> command) {
  std::unique_lock lock(mu_);
  commands_.push_back(std::move(command));
  const uint64_t ticket = ++commands_queued_;
  lock.unlock();
  Wake();
  lock.lock();
  // The device thread runs commands between short polls; the bound only guards against a hang.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return commands_done_ >= ticket; })) {
    throw std::runtime_error("the test device did not run a command");
  }
}

void CoapTestDevice::OpenServer() {
  auto* server = new Libcoap;
  server->context = coap_new_context(nullptr);
  if (!server->context) {
    delete server;
    return;
  }
  coap_context_set_block_mode(server->context, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
  coap_set_app_data(server->context, this);
  coap_address_t addr;
  coap_address_init(&addr);
  const sockaddr_in loopback = Loopback(port_);
  std::memcpy(&addr.addr.sin, &loopback, sizeof(loopback));
  addr.size = sizeof(loopback);
  if (!coap_new_endpoint(server->context, &addr, COAP_PROTO_UDP)) {
    coap_free_context(server->context);
    delete server;
    return;
  }
  coap_resource_t* any = coap_resource_unknown_init2(&Handlers::Handle, 0);
  coap_register_request_handler(any, COAP_REQUEST_GET, &Handlers::Handle);
  coap_add_resource(server->context, any);
  server_ = server;
}

void CoapTestDevice::CloseServer() {
  if (!server_) return;
  coap_free_context(server_->context);
  delete server_;
  server_ = nullptr;
}

void CoapTestDevice::OpenDropSocket() {
  drop_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (drop_fd_ < 0) return;
  const sockaddr_in addr = Loopback(port_);
  if (::bind(drop_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(drop_fd_);
    drop_fd_ = -1;
  }
}

void CoapTestDevice::CloseDropSocket() {
  if (drop_fd_ < 0) return;
  ::close(drop_fd_);
  drop_fd_ = -1;
}

void CoapTestDevice::DrainDropSocket() {
  char buffer[2048];
  ssize_t n;
  while ((n = ::recv(drop_fd_, buffer, sizeof(buffer), 0)) >= 0) {
    std::lock_guard lock(mu_);
    dropped_.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
  }
}

void CoapTestDevice::Loop() {
  agentkit::runtime::SetCurrentThreadName("coap-test-dev");
  while (true) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      commands.swap(commands_);
    }
    if (!commands.empty()) {
      for (auto& command : commands) command();
      {
        std::lock_guard lock(mu_);
        commands_done_ += commands.size();
      }
      cv_.notify_all();
    }
    if (server_) coap_io_process(server_->context, COAP_IO_NO_WAIT);
    if (drop_fd_ >= 0) DrainDropSocket();

    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}, {drop_fd_, POLLIN, 0}};
    if (server_) fds[1].fd = coap_context_get_coap_fd(server_->context);
    // Without an epoll descriptor the libcoap sockets are not visible here: poll in short slices.
    const int wait_ms = server_ && fds[1].fd < 0 ? 5 : 100;
    if (::poll(fds, 3, wait_ms) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
    }
  }
}

}  // namespace tests::support
