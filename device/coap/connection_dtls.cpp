// The DTLS part of a Connection: the session between the CoAP messages and the socket, its
// handshakes, their back-off and the loss of a session.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "device/metrics.h"
#include "device/coap/connection.h"

namespace device::coap {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;

bool Connection::SessionReady() {
  // Message ids are scoped to the session: past the bound a new one starts (on a new socket).
  if (dtls_.open && endpoint_.messagesSent >= settings_.rotateAfterMessages && listeners_.empty()) EndSession(true);
  if (dtls_.session) return dtls_.session->Open();
  if (loop_.Now() < dtls_.retryAt) {
    FailQueue(dtls_.lastFailure);
    return false;
  }
  StartHandshake();
  return dtls_.session && dtls_.session->Open();
}

void Connection::StartHandshake() {
  if (fd_ < 0) {
    if (Error err = OpenSocket()) {
      FailQueue(Error::WithCode(Code::kUnavailable, fmt::format("could not open a socket to {}: {}", address_, err)));
      return;
    }
  }
  agentkit::Result<std::unique_ptr<DtlsSession>> made = DtlsSession::New(security_, settings_.handshakeLimit);
  if (!made.ok()) {
    FailQueue(Error::WithCode(Code::kFailedPrecondition, "DTLS handshake failed: " + made.error().Text()));
    return;
  }
  dtls_.session = std::move(made).value();
  ++dtls_.generation;
  dtls_.session->Start(loop_.Now());
  SettleSession();
}

void Connection::SettleSession() {
  DtlsSession* session = dtls_.session.get();
  if (session == nullptr) return;
  const bool wasOpen = dtls_.open;
  for (const Datagram& datagram : session->TakeOutgoing()) {
    if (fd_ >= 0) SendDatagram(datagram);
  }
  if (dtls_.timer) loop_.CancelTimer(dtls_.timer);
  dtls_.timer = 0;

  switch (session->GetState()) {
    case DtlsSession::State::kHandshaking:
      if (const std::optional<TimePoint> deadline = session->Deadline()) {
        std::weak_ptr<Connection> weak = weak_from_this();
        const uint64_t generation = dtls_.generation;
        dtls_.timer = loop_.At(*deadline, [weak, generation] {
          auto self = weak.lock();
          if (!self) return;
          self->loop_.AssertOnThread();
          if (!self->dtls_.session || self->dtls_.generation != generation) return;
          self->dtls_.timer = 0;
          DtlsSession& session = *self->dtls_.session;
          const uint64_t repeated = session.Retransmissions();
          session.OnTimer(self->loop_.Now());
          device::Metrics().dtlsRetransmissions.Add(session.Retransmissions() - repeated);
          self->SettleSession();
        });
      }
      return;
    case DtlsSession::State::kOpen: {
      if (!wasOpen && std::exchange(dtls_.everOpened, true) && dtls_.reopened) {
        // Posted: whoever listens may submit requests, which must not run inside this step.
        loop_.Post([weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->loop_.AssertOnThread();
            if (self->dtls_.reopened && !self->closed_) self->dtls_.reopened();
          }
        });
      }
      dtls_.open = true;
      dtls_.failures = 0;
      dtls_.lastFailure = Error();
      // Messages decrypted from this datagram; each may end the exchange and start the next.
      const uint64_t generation = dtls_.generation;
      for (const Datagram& message : session->TakeReceived()) {
        OnMessage(message);
        if (!dtls_.session || dtls_.generation != generation) return;
      }
      if (!wasOpen) Pump();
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
  if (exchange_) {
    Finish(failure);
    return;
  }
  if (!wasOpen) HandshakeFailed(failure);
}

void Connection::HandshakeFailed(const Error& failure) {
  ++dtls_.failures;
  const auto backoff = std::min<std::chrono::milliseconds>(
      settings_.handshakeBackoff * (1LL << std::min(dtls_.failures - 1, 20)), settings_.handshakeBackoffMax);
  dtls_.retryAt = loop_.Now() + backoff;
  dtls_.lastFailure = failure;
  FailQueue(failure);
}

void Connection::EndSession(bool notify) {
  if (dtls_.timer) loop_.CancelTimer(dtls_.timer);
  dtls_.timer = 0;
  std::unique_ptr<DtlsSession> session = std::move(dtls_.session);
  dtls_.open = false;
  if (!session) return;
  ++dtls_.generation;
  if (notify && session->Open()) {
    session->Close();
    for (const Datagram& datagram : session->TakeOutgoing()) {
      if (fd_ >= 0) SendDatagram(datagram);
    }
  }
  // The next session starts on a fresh socket.
  CloseSocket();
}

void Connection::FailQueue(const Error& reason) {
  std::deque<Pending> waiting;
  waiting.swap(queue_);
  for (Pending& pending : waiting) pending.done(reason);
}

void Connection::OnSessionReopened(std::function<void()> reopened) {
  loop_.AssertOnThread();
  dtls_.reopened = std::move(reopened);
}

bool Connection::OnSecuredDatagram(std::span<const uint8_t> datagram) {
  if (!security_.Enabled()) return false;
  if (dtls_.session) {
    dtls_.session->OnDatagram(datagram, loop_.Now());
    SettleSession();
  }
  return true;
}

bool Connection::OnSecuredSocketError(int errorNumber) {
  if (!security_.Enabled() || !dtls_.session) return false;
  // Nothing listens on the device's port (an ICMP error): the device restarts, or is gone. Its
  // session is lost either way; the next request makes a new one (after the back-off).
  const std::string reason = std::error_code(errorNumber, std::system_category()).message();
  const bool wasOpen = dtls_.open;
  EndSession(false);
  if (wasOpen) {
    if (exchange_) Finish(Error::WithCode(Code::kFailedPrecondition, "DTLS session lost: " + reason));
    return true;
  }
  HandshakeFailed(Error::WithCode(Code::kFailedPrecondition, "DTLS handshake failed: " + reason));
  return true;
}

void Connection::AfterSecuredRequest(const RequestResult& result) {
  if (result.ok()) return;
  // A device that does not answer within a request's time has most likely lost its session
  // (it rebooted); one that refuses the port has no session either.
  const Code code = CodeOf(result.error());
  if (code == Code::kDeadlineExceeded || code == Code::kUnavailable || code == Code::kFailedPrecondition) {
    EndSession(true);
  }
}

int Connection::SendSecured(std::span<const uint8_t> message) {
  if (!dtls_.session || !dtls_.session->Open()) return ENOTCONN;
  if (Error err = dtls_.session->Write(message)) return EPROTO;
  for (const Datagram& datagram : dtls_.session->TakeOutgoing()) {
    if (const int errorNumber = SendDatagram(datagram)) return errorNumber;
  }
  return 0;
}

}  // namespace device::coap
