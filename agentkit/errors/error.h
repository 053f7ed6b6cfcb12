// Error values: the way failures travel through the agent.
//
// An Error is empty on success and otherwise carries a text, optionally a wrapped lower
// error and optionally a gRPC status code. Errors are cheap to copy (one shared pointer) and
// immutable. Two errors are equal when they are the same object: shared error values are
// created once and recognised by identity, never by text.
#ifndef AGENTKIT_ERRORS_ERROR_H_
#define AGENTKIT_ERRORS_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace agentkit {

// The gRPC status codes, mirrored so that modules without gRPC can mark errors with them.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

class Error {
 public:
  // Success.
  Error() noexcept = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // A new error carrying a gRPC status code.
  static Error WithCode(Code code, std::string text);
  // A new error whose text is `text` and whose cause is `cause`; Is() sees through it.
  static Error Wrap(std::string text, Error cause);
  // An error with a formatted text; an Error argument prints as its text.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  // An error collecting several others; `text` is its rendering.
  static Error Group(std::string text, std::vector<Error> errors);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const noexcept;
  // The directly wrapped error (empty when there is none).
  Error Cause() const;
  // The errors collected by a group error, in the order they were collected.
  const std::vector<Error>& Errors() const noexcept;
  // The code carried by this error or, failing that, by its causes.
  std::optional<Code> StatusCode() const noexcept;
  // True when this error, or one it wraps, is `target` (by identity).
  bool Is(const Error& target) const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The gRPC code of an error: kOk for success, the carried code, or kUnknown when none.
Code CodeOf(const Error& error) noexcept;

}  // namespace agentkit

template <>
struct fmt::formatter<agentkit::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const agentkit::Error& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Text(), ctx);
  }
};

#endif  // AGENTKIT_ERRORS_ERROR_H_
