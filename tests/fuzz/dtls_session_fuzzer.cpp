// Fuzz target: a DTLS client session in its handshake, fed what a broken or hostile device
// might send. The first byte picks the session's mode (pre-shared key or certificates, whose
// servers may fragment their flights); the rest is a script: datagrams of any bytes (garbage, truncated and oversized
// records, records of other epochs, alerts), the clock moving with the session's timers run
// when due, writes (refused until the session is open), and a close.
//
// Beyond "no crash, no hang": a handshaking session always has a deadline, and no later than
// its limit; a failure's text never holds the key; nothing is written once the session has
// failed or closed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "device/coap/dtls_session.h"
#include "device/coap/security.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using device::coap::DtlsSession;

constexpr std::chrono::milliseconds kLimit{20000};
const std::string kKey = "fuzz-psk-key-5f3a";
// A CA of the fuzzer's own (self-signed, P-256); its key was thrown away.
const char* const kCaPem = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUATyjt5Q8Ksuyaz9Bi5ehfaoLIqowCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZnV6ei1jYTAgFw0yNjEyMTcwNDE2NDVaGA8yMTI2MTEyMzA0
MTY0NVowEjEQMA4GA1UEAwwHZnV6ei1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABDjfDu8wFM99tLtrqDE41ly0OScGDX2H4bKlqQve47Jc+tt47/5QKkVen3gi
I2IAtQLdOQGKGVbrpWE00cSE5JOjUzBRMB0GA1UdDgQWBBQpNVde38ZZcmYHoERf
RWcb1/sB6zAfBgNVHSMEGDAWgBQpNVde38ZZcmYHoERfRWcb1/sB6zAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIGw9DkKzucq211kV8nUzqf4gjYr6
SBjaHswFl6Na6upMAiEAhmuyNwVAyNT/VUlHjEG7r5WlXERpX8UM0U18NQYhLck=
-----END CERTIFICATE-----
)";

using fuzz::Input;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  device::coap::Security security;
  if (input.Byte() % 2 == 0) {
    security.mode = device::coap::Security::Mode::kPsk;
    security.identity = "fuzz";
    security.key = kKey;
  } else {
    static const auto trust = device::coap::DtlsTrust::FromPem(kCaPem, "", "");
    Check(trust.ok());
    security.mode = device::coap::Security::Mode::kCertificate;
    security.trust = trust.value();
    security.serverName = "device.fuzz";
  }
  auto made = DtlsSession::New(security, kLimit);
  Check(made.ok());
  std::unique_ptr<DtlsSession> session = std::move(made).value();

  const device::coap::TimePoint start = device::coap::TimePoint{} + std::chrono::hours(1);
  device::coap::TimePoint now = start;
  session->Start(now);
  session->TakeOutgoing();
  while (!input.Done()) {
    const bool ended = session->GetState() == DtlsSession::State::kFailed ||
                       session->GetState() == DtlsSession::State::kClosed;
    switch (input.Byte() % 5) {
      case 0:
      case 1:
        session->OnDatagram(input.Take(input.Uint(2) % 1500), now);
        break;
      case 2: {
        now += std::chrono::milliseconds(input.Uint(2));
        const auto due = session->Deadline();
        if (due && now >= *due) session->OnTimer(now);
        break;
      }
      case 3: {
        const uint8_t message[] = {0x40, 0x01, 0x12, 0x34};
        const bool refused = static_cast<bool>(session->Write(message));
        Check(refused || session->Open());
        break;
      }
      default:
        session->Close();
        break;
    }
    const auto sent = session->TakeOutgoing();
    if (ended) Check(sent.empty());
    session->TakeReceived();
    if (session->GetState() == DtlsSession::State::kHandshaking) {
      const auto due = session->Deadline();
      Check(due.has_value() && *due <= start + kLimit + std::chrono::seconds(1));
    }
    Check(session->Failure().Text().find(kKey) == std::string::npos);
  }
  return 0;
}
