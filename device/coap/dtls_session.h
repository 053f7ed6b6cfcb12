// One DTLS 1.2 client session as a state machine over datagrams: the owner feeds it the
// datagrams from the device and the time, sends the datagrams it asks for and calls OnTimer
// at its deadline. GnuTLS does the handshake (cookie exchange included) and the record layer
// through transport functions of this class, so every datagram it sends is queued here and
// nothing touches a socket. One thread at a time.
//
// The handshake's flights are repeated by GnuTLS from 1 s, doubling; the whole handshake must
// end within its limit (kHandshakeLimit unless told) of Start ("handshake timed out"). Datagrams that are not valid
// records of this session (garbage, unknown epochs, a stray ClientHello) are dropped by the
// record layer without harm to the session.
#ifndef DEVICE_COAP_DTLS_SESSION_H_
#define DEVICE_COAP_DTLS_SESSION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "device/coap/security.h"

namespace device::coap {

inline constexpr std::chrono::milliseconds kHandshakeLimit{20000};  // as Settings::handshakeLimit

class DtlsSession {
 public:
  enum class State { kIdle, kHandshaking, kOpen, kFailed, kClosed };

  // A session for `security` (PSK or certificate mode) whose handshake must end within
  // `handshakeLimit`; fails only when GnuTLS cannot make one.
  static agentkit::Result<std::unique_ptr<DtlsSession>> New(const Security& security,
                                                            std::chrono::milliseconds handshakeLimit = kHandshakeLimit);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Starts the handshake: the ClientHello is queued.
  void Start(TimePoint now);
  // One datagram from the device. Application data it carries goes to TakeReceived.
  void OnDatagram(std::span<const uint8_t> datagram, TimePoint now);
  // Call when now >= Deadline(): repeats the last flight, or fails the handshake at its limit.
  void OnTimer(TimePoint now);
  // Encrypts one CoAP message into a record; only while open.
  agentkit::Error Write(std::span<const uint8_t> message);
  // Queues a close_notify alert (while open); the session is closed afterwards.
  void Close();

  std::vector<Datagram> TakeOutgoing();
  std::vector<Datagram> TakeReceived();
  // The next time OnTimer is due; none unless handshaking.
  std::optional<TimePoint> Deadline() const;
  State GetState() const { return state_; }
  bool Open() const { return state_ == State::kOpen; }
  // Why the session failed or closed: "DTLS handshake failed: <reason>" (an alert received or
  // sent, a certificate check; code FailedPrecondition), "DTLS handshake failed: handshake timed
  // out..." (code DeadlineExceeded), or "DTLS session lost: <reason>" (FailedPrecondition). Not
  // Unavailable: a device whose session failed is still there, and is tried again. Never holds
  // key material.
  const agentkit::Error& Failure() const { return failure_; }
  // Flights sent again because the device's answer did not come in time.
  uint64_t Retransmissions() const { return retransmissions_; }

 private:
  DtlsSession(const Security& security, std::chrono::milliseconds handshakeLimit);
  // Runs the handshake or reads records after a datagram arrived or a timer fired.
  void Drive(TimePoint now);
  void ReadRecords();
  void TimedOut();
  void Fail(std::string reason, agentkit::Code code = agentkit::Code::kFailedPrecondition);
  // The reason for a GnuTLS error; while handshaking, the alert it calls for is sent.
  std::string DescribeFailure(int error, bool handshaking);

  const Security security_;
  const std::chrono::milliseconds handshakeLimit_;
  void* session_ = nullptr;  // gnutls_session_t
  State state_ = State::kIdle;
  TimePoint handshakeDeadline_{};
  std::optional<TimePoint> retransmitAt_;
  agentkit::Error failure_;
  uint64_t retransmissions_ = 0;

  // The transport's view: the datagram being read and the datagrams the record layer sent.
  std::span<const uint8_t> incoming_;
  bool incomingTaken_ = true;
  std::vector<Datagram> outgoing_;
  std::vector<Datagram> received_;

  friend struct DtlsCallbacks;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_DTLS_SESSION_H_
