#include "device/configuration.h"

#include <cmath>
#include <limits>

#include "device/errors.h"

namespace device {
namespace {

using google::protobuf::Value;

// The member `key` of the config's struct, or nullptr.
const Value* member(const gateway::Config& config, const std::string& key) {
  if (!config.has_value()) return nullptr;
  const auto& fields = config.value().fields();
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// 2^63 and 2^64 as doubles (both exact).
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Port numbers as ConcatIpAndPort documents them, without any undefined float-to-integer
// conversion: every cast below is of a value inside the target's range.
uint64_t portNumber(double port) {
  if (std::isnan(port)) return 0;
  if (port >= kTwo64) return std::numeric_limits<uint64_t>::max();
  if (port >= 0) return static_cast<uint64_t>(port);  // truncates toward zero
  if (port < -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  return static_cast<uint64_t>(static_cast<int64_t>(port));  // wraps in two's complement
}

// A host that holds a colon is bracketed, or the port's colon could not be told from its own.
std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host;
  return "[" + host + "]";
}

}  // namespace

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

agentkit::Error ValidateConfiguration(const gateway::Config& config) {
  if (!ConcatIpAndPort(member(config, "address")).ok) return ErrAddressNotFound;
  if (!ConcatIpAndPort(member(config, "multicast")).ok) return ErrMulticastNotFound;
  if (member(config, "service-discovery") == nullptr) return ErrServiceDiscoveryNotSet;
  const Value* rate = member(config, "rate");
  if (rate == nullptr) return ErrRateMissing;
  if (rate->kind_case() != Value::kNumberValue) return ErrInvalidRate;
  const double ms = rate->number_value();
  if (!(ms > 0) || std::isinf(ms)) return ErrInvalidRate;  // NaN fails the comparison
  return {};
}

std::string ToAddress(const gateway::Config& config) { return ConcatIpAndPort(member(config, "address")).endpoint; }

std::string ToMulticast(const gateway::Config& config) {
  return ConcatIpAndPort(member(config, "multicast")).endpoint;
}

bool ToServiceDiscovery(const gateway::Config& config) {
  const Value* flag = member(config, "service-discovery");
  return flag != nullptr && flag->kind_case() == Value::kBoolValue && flag->bool_value();
}

std::chrono::nanoseconds ToPollingRate(const gateway::Config& config) {
  const Value* rate = member(config, "rate");
  if (rate == nullptr || rate->kind_case() != Value::kNumberValue) return std::chrono::nanoseconds::zero();
  const double ms = std::trunc(rate->number_value());
  if (std::isnan(ms)) return std::chrono::nanoseconds::zero();
  constexpr double kMax = static_cast<double>(kMaxPollingRateMillis);  // exact: below 2^53
  int64_t whole;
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
