// The DTLS transport: one session with the device over the shared endpoint, its handshakes,
// their back-off and the loss of a session.
#include <algorithm>
#include <system_error>
#include <utility>

#include "device/coap/dtls_session.h"
#include "device/coap/transport.h"
#include "device/coap/udp_endpoint.h"
#include "device/metrics.h"

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;

std::string ErrnoText(int errorNumber) { return std::error_code(errorNumber, std::system_category()).message(); }

class DtlsTransport final : public Transport {
 public:
  DtlsTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer, const Security& security,
                const Settings& settings)
      : Transport(std::move(endpoint), peer, security, settings) {}

  ~DtlsTransport() override {
    // Its last connection has gone: the device is told, unless the loop has ended.
    if (Loop().OnThread()) EndSession(true);
  }

  bool Ready() const override { return session_ && open_; }

  Error Prepare() override {
    if (session_) return {};  // a handshake is under way
    if (Loop().Now() < retryAt_) return lastFailure_;
    agentkit::Result<std::unique_ptr<DtlsSession>> made = DtlsSession::New(security_, settings_.handshakeLimit);
    if (!made.ok()) return Error::WithCode(Code::kFailedPrecondition, "DTLS handshake failed: " + made.error().Text());
    session_ = std::move(made).value();
    ++generation_;
    session_->Start(Loop().Now());
    Settle();
    return {};
  }

  Error Send(Datagram message) override {
    if (!Ready()) return Error::WithCode(Code::kFailedPrecondition, "DTLS session lost: the session is not open");
    if (Error err = session_->Write(message)) {
      return Error::WithCode(Code::kFailedPrecondition, "DTLS session lost: " + err.Text());
    }
    for (Datagram& datagram : session_->TakeOutgoing()) SendRaw(std::move(datagram));
    return {};
  }

  void AfterFailedRequest(const Error& error) override {
    // A device that does not answer within a request's time has most likely lost its session
    // (it rebooted); one that refuses the port has no session either.
    const Code code = CodeOf(error);
    if (code == Code::kDeadlineExceeded || code == Code::kUnavailable || code == Code::kFailedPrecondition) {
      EndSession(true);
    }
  }

  Error Classify(int errorNumber) const override {
    // Nothing listens on the device's port: it restarts, or is gone. The session is lost
    // either way; the next request makes a new one.
    return Error::WithCode(Code::kFailedPrecondition,
                           (open_ ? "DTLS session lost: " : "DTLS handshake failed: ") + ErrnoText(errorNumber));
  }

  void OnDatagram(std::span<const uint8_t> datagram) override {
    if (!session_) return;
    session_->OnDatagram(datagram, Loop().Now());
    Settle();
  }

  void OnSocketError(int errorNumber) override {
    if (!session_) return;
    const Error failure = Classify(errorNumber);
    const bool wasOpen = open_;
    EndSession(false);
    auto self = shared_from_this();
    if (wasOpen) {
      ForEachClient([&failure](Client& client) { client.OnFailure(failure); });
    } else {
      HandshakeFailed(failure);
    }
  }

 private:
  // Sends what the session wrote, routes the messages it decrypted and acts on a finished
  // handshake or a lost session.
  void Settle() {
    DtlsSession* session = session_.get();
    if (session == nullptr) return;
    auto self = shared_from_this();
    const bool wasOpen = open_;
    for (Datagram& datagram : session->TakeOutgoing()) SendRaw(std::move(datagram));
    EventLoop& loop = Loop();
    loop.AssertOnThread();
    if (timer_) loop.CancelTimer(timer_);
    timer_ = 0;

    switch (session->GetState()) {
      case DtlsSession::State::kHandshaking:
        if (const std::optional<TimePoint> deadline = session->Deadline()) {
          std::weak_ptr<Transport> weak = weak_from_this();
          const uint64_t generation = generation_;
          timer_ = loop.At(*deadline, [weak, generation] {
            auto locked = weak.lock();
            if (!locked) return;
            auto& transport = static_cast<DtlsTransport&>(*locked);
            if (!transport.session_ || transport.generation_ != generation) return;
            transport.timer_ = 0;
            DtlsSession& session = *transport.session_;
            const uint64_t repeated = session.Retransmissions();
            session.OnTimer(transport.Loop().Now());
            device::Metrics().dtlsRetransmissions.Add(session.Retransmissions() - repeated);
            transport.Settle();
          });
        }
        return;
      case DtlsSession::State::kOpen: {
        open_ = true;
        moved_ = false;
        failures_ = 0;
        lastFailure_ = Error();
        if (!wasOpen) {
          if (std::exchange(everOpened_, true)) {
            // Posted: whoever listens may submit requests, which must not run inside this step.
            loop.Post([weak = weak_from_this()] {
              if (auto locked = weak.lock()) {
                locked->Loop().AssertOnThread();
                static_cast<DtlsTransport&>(*locked).ForEachClient([](Client& client) { client.OnReopened(); });
              }
            });
          }
          ForEachClient([](Client& client) { client.OnReady(Error()); });
        }
        // Messages decrypted from this datagram; each may end an exchange and start the next.
        const uint64_t generation = generation_;
        if (!session_ || generation_ != generation) return;
        for (const Datagram& message : session_->TakeReceived()) {
          Route(message);
          if (!session_ || generation_ != generation) return;
        }
        return;
      }
      case DtlsSession::State::kIdle:
        return;
      case DtlsSession::State::kFailed:
      case DtlsSession::State::kClosed:
        break;
    }

    // The handshake failed, or an open session was lost (a fatal alert, a close_notify).
    const Error failure = session->Failure();
    EndSession(false);
    if (wasOpen) {
      ForEachClient([&failure](Client& client) { client.OnFailure(failure); });
    } else {
      HandshakeFailed(failure);
    }
  }

  // Fails what waits for the handshake with `failure` and holds the next one back (doubling).
  void HandshakeFailed(const Error& failure) {
    if (everOpened_ && !moved_) {
      // The device may still keep the session that was lost, and ignore a ClientHello from its
      // port until that expires: the next handshake comes from another port.
      moved_ = true;
      if (agentkit::Result<std::shared_ptr<UdpEndpoint>> other = EndpointPool::Of(Loop())->UnknownTo(peer_); other.ok()) {
        MoveTo(std::move(other).value());
      }
    }
    ++failures_;
    const auto backoff = std::min<std::chrono::milliseconds>(
        settings_.handshakeBackoff * (1LL << std::min(failures_ - 1, 20)), settings_.handshakeBackoffMax);
    retryAt_ = Loop().Now() + backoff;
    lastFailure_ = failure;
    ForEachClient([&failure](Client& client) { client.OnReady(failure); });
  }

  // Drops the session; with `notify` an open one says close_notify first. The next one starts
  // from the same port.
  void EndSession(bool notify) {
    EventLoop& loop = Loop();
    loop.AssertOnThread();
    if (timer_) loop.CancelTimer(timer_);
    timer_ = 0;
    std::unique_ptr<DtlsSession> session = std::move(session_);
    open_ = false;
    if (!session) return;
    ++generation_;
    if (notify && session->Open()) {
      session->Close();
      for (Datagram& datagram : session->TakeOutgoing()) SendRaw(std::move(datagram));
    }
  }

  std::unique_ptr<DtlsSession> session_;  // null: none (not yet, or lost)
  uint64_t generation_ = 0;               // of `session_`, so that a stale timer finds it gone
  bool open_ = false;                     // `session_` has finished its handshake
  bool everOpened_ = false;               // a session was open before this one
  bool moved_ = false;                    // moved to another port since the last session
  EventLoop::TimerId timer_ = 0;
  int failures_ = 0;     // handshakes failed in a row
  TimePoint retryAt_{};  // no handshake before this after a failure
  Error lastFailure_;
};

}  // namespace

std::shared_ptr<Transport> NewDtlsTransport(std::shared_ptr<UdpEndpoint> endpoint, const PeerAddress& peer,
                                            const Security& security, const Settings& settings) {
  return std::make_shared<DtlsTransport>(std::move(endpoint), peer, security, settings);
}

}  // namespace device::coap
