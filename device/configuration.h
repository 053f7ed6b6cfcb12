// A device's configuration as the gateway sends it: the "value" struct of a Config record with
// the members "address" and "multicast" (each a struct of "ip" and "port"),
// "service-discovery" and "rate" (milliseconds), the optional "security" (DTLS), and how the
// device's settings derive from it.
#ifndef DEVICE_CONFIGURATION_H_
#define DEVICE_CONFIGURATION_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "device/coap/security.h"
#include "gateway/gateway.pb.h"

namespace device {

// The longest polling interval, in whole milliseconds: the most whose nanosecond count fits a
// signed 64-bit duration (about 292 years). Longer rates are capped to it.
inline constexpr int64_t kMaxPollingRateMillis = INT64_MAX / 1'000'000;

// The first failure, in this order, or success:
// ErrAddressNotFound when ConcatIpAndPort of "address" is not ok (absent member included);
// ErrMulticastNotFound likewise for "multicast"; ErrServiceDiscoveryNotSet without a
// "service-discovery" member (any kind, null included, is enough); ErrRateMissing without a
// "rate" member; ErrInvalidRate when "rate" is not a number, or is zero, negative, NaN or
// infinite; then the "security" member's error (ToSecurity) with the agent's DTLS `trust`
// (null: no dtls-ca setting). A record without a struct has no members.
agentkit::Error ValidateConfiguration(const gateway::Config& config, std::shared_ptr<const coap::DtlsTrust> trust = nullptr);

// The "security" member as the device's Security:
//   absent, or {"mode": "none"}                          plain CoAP;
//   {"mode": "psk", "identity": T, "key": T}             DTLS with the key's bytes as written;
//   {"mode": "psk", "identity": T, "key-hex": H}         DTLS with a binary key;
//   {"mode": "certificate" [, "server-name": T]}         DTLS with certificates (needs `trust`).
// A malformed member gives an error (code InvalidArgument) whose text starts with
// `invalid "security":` and names what is wrong; it never quotes a key.
agentkit::Result<coap::Security> ToSecurity(const gateway::Config& config, std::shared_ptr<const coap::DtlsTrust> trust);
// A device's security for a log line: mode and identity, the key masked.
std::string DescribeSecurity(const coap::Security& security);

struct JoinedAddress {
  std::string endpoint;  // "host:port"; empty when not ok
  bool ok = false;
};

// Joins an address value, a struct with the members "ip" and "port" (of any kinds, null
// included), into "host:port"; not ok when `value` is absent, not a struct, or lacks one of
// the members. The host is "ip" when it is a text, else empty; nothing else is checked. A host
// with a colon (IPv6, also with a zone: "fe80::1%eth0") is put in brackets ("[::1]:5683") so
// that the dialler can split it again; a host already in brackets is kept as it is.
// The port is "port" when it is a number, else 0, truncated toward zero to an unsigned 64-bit
// integer; a negative number wraps through a signed 64-bit integer (-1 gives
// 18446744073709551615). Numbers without an integer form get a defined result: NaN gives 0,
// 2^64 and above (+inf included) give 18446744073709551615, and below -2^63 (-inf included)
// give 9223372036854775808 (the most negative signed value, wrapped).
JoinedAddress ConcatIpAndPort(const google::protobuf::Value* value);

// The endpoint of "address" (empty when ConcatIpAndPort is not ok).
std::string ToAddress(const gateway::Config& config);
// The endpoint of "multicast" (empty when not ok). Stored only; nothing uses it.
std::string ToMulticast(const gateway::Config& config);
// True only when "service-discovery" is the boolean true.
bool ToServiceDiscovery(const gateway::Config& config);
// "rate" truncated toward zero to whole milliseconds, as nanoseconds; 0 when "rate" is not a
// number or is NaN. Rates beyond ±kMaxPollingRateMillis (infinities included) are capped to
// it, since their nanosecond count would not fit.
std::chrono::nanoseconds ToPollingRate(const gateway::Config& config);

}  // namespace device

#endif  // DEVICE_CONFIGURATION_H_
