// Result<T>: the outcome of an operation that yields a value: either the value or the error
// that prevented it, never both. Operations whose failures still carry a partial value (a
// reading with some properties missing) return their own pair instead.
#ifndef AGENTKIT_ERRORS_RESULT_H_
#define AGENTKIT_ERRORS_RESULT_H_

#include <optional>
#include <type_traits>
#include <utility>

#include "agentkit/errors/error.h"

namespace agentkit {

// Stands in for the empty error a Result was given as its failure, so that a Result without a
// value always has an error to show.
inline const Error ErrResultWithoutValue = Error::New("result holds neither a value nor an error");

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result holds values");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "an operation yielding only an error returns Error");

  template <typename U>
  static constexpr bool kValueLike = std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, Result>;

 public:
  // Success with `value` (anything T can be made from, e.g. a derived class's shared_ptr).
  template <typename U = T>
    requires kValueLike<U>
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit by design
  // Failure. An empty `error` becomes ErrResultWithoutValue: a failure always has a text.
  Result(Error error) : error_(error ? std::move(error) : ErrResultWithoutValue) {}  // NOLINT

  bool ok() const noexcept { return value_.has_value(); }
  // Empty exactly when ok().
  const Error& error() const noexcept { return error_; }

  // The value. Asking a failed result for it is a fault of the caller: it throws
  // std::bad_optional_access.
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  // The value, or `fallback` on failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace agentkit

#endif  // AGENTKIT_ERRORS_RESULT_H_
