/*
 * Checks a gateway Config record and derives a CoAP device's endpoints, service discovery flag,
 * polling rate and DTLS security from it. The functions are stateless and look up the record's
 * top-level members through one helper, so a record without a struct behaves like one with no
 * members. ValidateConfiguration runs the same address and security parsing that the To functions
 * use, so the check and the derivation cannot drift apart there. The To functions for endpoints,
 * discovery and rate report no errors: bad input gives an empty text, false or zero, which is why
 * validation comes first.
 */
#include "device/configuration.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "device/errors.h"

namespace device {
namespace {

using google::protobuf::Value;

// The member `key` of the config's struct, or nullptr.
const Value* member(const gateway::Config& config, const std::string& key) {
  // The returned pointer leads into `config`, so it is valid only while the record lives
  // unchanged.
  if (!config.has_value()) return nullptr;
  const auto& fields = config.value().fields();
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// 2^63 and 2^64 as doubles (both exact).
constexpr double kTwo63 = 9223372036854775808.0;
// The largest uint64_t has no exact double and would round up to this value, so portNumber tests
// against the power of two with >=.
constexpr double kTwo64 = 18446744073709551616.0;

// Port numbers as ConcatIpAndPort documents them, without any undefined float-to-integer
// conversion: every cast below is of a value inside the target's range.
uint64_t portNumber(double port) {
  // NaN has to go first: every comparison below is false for it, so it would otherwise reach the
  // final cast, which is undefined for NaN.
  if (std::isnan(port)) return 0;
  if (port >= kTwo64) return std::numeric_limits<uint64_t>::max();
  if (port >= 0) return static_cast<uint64_t>(port);  // truncates toward zero
  if (port < -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  // Only values from -2^63 up to just below zero get here. For example, -1.5 truncates to -1 and
  // wraps to 18446744073709551615, while -0.5 truncates to 0.
  return static_cast<uint64_t>(static_cast<int64_t>(port));  // wraps in two's complement
}

// A host that holds a colon is bracketed, or the port's colon could not be told from its own.
std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host;
  return "[" + host + "]";
}

}  // namespace

// Presence of both members decides `ok`, not their kinds: "ip" "::1" with "port" 5683.9 gives
// "[::1]:5683", and a null "ip" with the same port gives ":5683", still ok.
JoinedAddress ConcatIpAndPort(const Value* value) {
  if (value == nullptr || value->kind_case() != Value::kStructValue) return {};
  const auto& fields = value->struct_value().fields();
  const auto ip = fields.find("ip");
  const auto port = fields.find("port");
  if (ip == fields.end() || port == fields.end()) return {};
  const std::string host = ip->second.kind_case() == Value::kStringValue ? ip->second.string_value() : std::string();
  const uint64_t number = port->second.kind_case() == Value::kNumberValue ? portNumber(port->second.number_value()) : 0;
  return {bracketed(host) + ":" + std::to_string(number), true};
}

agentkit::Error ValidateConfiguration(const gateway::Config& config, std::shared_ptr<const coap::DtlsTrust> trust) {
  if (!ConcatIpAndPort(member(config, "address")).ok) return ErrAddressNotFound;
  if (!ConcatIpAndPort(member(config, "multicast")).ok) return ErrMulticastNotFound;
  if (member(config, "service-discovery") == nullptr) return ErrServiceDiscoveryNotSet;
  const Value* rate = member(config, "rate");
  if (rate == nullptr) return ErrRateMissing;
  if (rate->kind_case() != Value::kNumberValue) return ErrInvalidRate;
  const double ms = rate->number_value();
  if (!(ms > 0) || std::isinf(ms)) return ErrInvalidRate;  // NaN fails the comparison
  // The parsed settings are dropped and only the error is kept; the caller derives them again with
  // ToSecurity, and needs to pass the same trust to get the same outcome.
  return ToSecurity(config, std::move(trust)).error();
}

namespace {

// OpenSSL's limits for a PSK identity and key (bytes).
constexpr size_t kMaxIdentity = 256;
constexpr size_t kMaxKey = 512;

agentkit::Error InvalidSecurity(std::string_view what) {
  return agentkit::Error::WithCode(agentkit::Code::kInvalidArgument, fmt::format("invalid \"security\": {}", what));
}

// The text member `key` of `fields`: null when absent; an error when present but not a text.
const std::string* TextMember(const google::protobuf::Map<std::string, Value>& fields, const std::string& key,
                              agentkit::Error& error) {
  // `error` is written only on failure, so null with `error` unset means absent. Callers must test
  // `error` before they treat null as a missing member.
  const auto it = fields.find(key);
  if (it == fields.end()) return nullptr;
  if (it->second.kind_case() != Value::kStringValue) {
    error = InvalidSecurity(fmt::format("\"{}\" must be a text", key));
    return nullptr;
  }
  return &it->second.string_value();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

agentkit::Result<coap::Security> ToSecurity(const gateway::Config& config, std::shared_ptr<const coap::DtlsTrust> trust) {
  coap::Security security;
  const Value* value = member(config, "security");
  if (value == nullptr) return security;
  if (value->kind_case() != Value::kStructValue) return InvalidSecurity("must be a struct with a \"mode\"");
  const auto& fields = value->struct_value().fields();
  agentkit::Error error;
  const std::string* mode = TextMember(fields, "mode", error);
  if (error) return error;
  if (mode == nullptr) return InvalidSecurity("\"mode\" is missing (one of \"none\", \"psk\", \"certificate\")");
  if (*mode == "none") return security;
  if (*mode == "psk") {
    const std::string* identity = TextMember(fields, "identity", error);
    // Each lookup is skipped once an earlier one failed, so the first error is the one returned.
    const std::string* key = error ? nullptr : TextMember(fields, "key", error);
    const std::string* keyHex = error ? nullptr : TextMember(fields, "key-hex", error);
    if (error) return error;
    if (identity == nullptr || identity->empty()) return InvalidSecurity("psk mode needs a non-empty \"identity\"");
    if (identity->size() > kMaxIdentity) return InvalidSecurity("\"identity\" is longer than 256 bytes");
    // The two sides are equal when both members are present or both are absent; either case is
    // refused, so below exactly one pointer is non-null.
    if ((key == nullptr) == (keyHex == nullptr)) {
      return InvalidSecurity("psk mode needs exactly one of \"key\" and \"key-hex\"");
    }
    std::string bytes;
    if (key != nullptr) {
      bytes = *key;
    } else {
      // The even length is what makes reading digit i + 1 in the loop stay inside the text.
      if (keyHex->size() % 2 != 0) return InvalidSecurity("\"key-hex\" must be an even number of hex digits");
      for (size_t i = 0; i < keyHex->size(); i += 2) {
        const int high = HexDigit((*keyHex)[i]);
        const int low = HexDigit((*keyHex)[i + 1]);
        if (high < 0 || low < 0) return InvalidSecurity("\"key-hex\" must hold only hex digits");
        // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
        bytes.push_back(static_cast<char>(high << 4 | low));
      }
    }
    // Checked on the decoded bytes, so both forms share the limits: an empty "key-hex" passes the
    // loop and stops here, and 1024 hex digits are the longest accepted.
    if (bytes.empty()) return InvalidSecurity("the psk key must not be empty");
    if (bytes.size() > kMaxKey) return InvalidSecurity("the psk key is longer than 512 bytes");
    security.mode = coap::Security::Mode::kPsk;
    security.identity = *identity;
    security.key = std::move(bytes);
    return security;
  }
  if (*mode == "certificate") {
    const std::string* serverName = TextMember(fields, "server-name", error);
    if (error) return error;
    if (!trust) return InvalidSecurity("certificate mode needs the agent setting dtls-ca");
    security.mode = coap::Security::Mode::kCertificate;
    if (serverName != nullptr) security.serverName = *serverName;
    security.trust = std::move(trust);
    return security;
  }
  return InvalidSecurity("unknown \"mode\" (one of \"none\", \"psk\", \"certificate\")");
}

std::string DescribeSecurity(const coap::Security& security) {
  switch (security.mode) {
    case coap::Security::Mode::kNone:
      return "none";
    case coap::Security::Mode::kPsk:
      // The mask is fixed, so the log line does not show the key's length either.
      return fmt::format("psk identity={} key=****", security.identity);
    case coap::Security::Mode::kCertificate:
      return security.serverName.empty() ? std::string("certificate")
                                         : fmt::format("certificate server-name={}", security.serverName);
  }
  return "none";
}

std::string ToAddress(const gateway::Config& config) { return ConcatIpAndPort(member(config, "address")).endpoint; }

std::string ToMulticast(const gateway::Config& config) {
  return ConcatIpAndPort(member(config, "multicast")).endpoint;
}

bool ToServiceDiscovery(const gateway::Config& config) {
  const Value* flag = member(config, "service-discovery");
  // No conversion is made: the number 1 or the text "true" gives false, although
  // ValidateConfiguration accepts a member of any kind.
  return flag != nullptr && flag->kind_case() == Value::kBoolValue && flag->bool_value();
}

std::chrono::nanoseconds ToPollingRate(const gateway::Config& config) {
  const Value* rate = member(config, "rate");
  if (rate == nullptr || rate->kind_case() != Value::kNumberValue) return std::chrono::nanoseconds::zero();
  // Truncation comes before the range checks and leaves NaN and the infinities as they are; 1500.9
  // becomes 1500, and 0.5 becomes 0.
  const double ms = std::trunc(rate->number_value());
  if (std::isnan(ms)) return std::chrono::nanoseconds::zero();
  constexpr double kMax = static_cast<double>(kMaxPollingRateMillis);  // exact: below 2^53
  int64_t whole;
  // Capping before the cast keeps the cast defined for huge or infinite rates, and keeps the
  // multiplication by 1,000,000 in the conversion to nanoseconds within 64 bits.
  if (ms >= kMax) {
    whole = kMaxPollingRateMillis;
  } else if (ms <= -kMax) {
    whole = -kMaxPollingRateMillis;
  } else {
    whole = static_cast<int64_t>(ms);
  }
  return std::chrono::milliseconds(whole);
}

}  // namespace device
