// ThingStatus: a thing's status as reported to the gateway.
#ifndef AGENTKIT_THINGSTATE_THING_STATUS_H_
#define AGENTKIT_THINGSTATE_THING_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace agentkit::thingstate {

// Any text is accepted; the agent uses "online", "offline", "warning" and "error".
class ThingStatus {
 public:
  ThingStatus() = default;
  ThingStatus(const char* text) : text_(text == nullptr ? "" : text) {}  // implicit on purpose
  ThingStatus(std::string text) : text_(std::move(text)) {}
  ThingStatus(std::string_view text) : text_(text) {}

  // The status text itself.
  const std::string& String() const noexcept { return text_; }

  friend bool operator==(const ThingStatus& a, const ThingStatus& b) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kError = "error";

}  // namespace agentkit::thingstate

#endif  // AGENTKIT_THINGSTATE_THING_STATUS_H_
