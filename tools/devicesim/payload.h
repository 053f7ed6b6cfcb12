// The body a simulated CoAP resource answers a GET with: fixed text, or a function evaluated at
// the moment each request is answered (a simulated value that changes over time).
#ifndef TOOLS_DEVICESIM_PAYLOAD_H_
#define TOOLS_DEVICESIM_PAYLOAD_H_

#include <functional>
#include <memory>
#include <string>

namespace tools::devicesim {

class Payload {
 public:
  using Function = std::function<std::string()>;

  Payload() = default;
  Payload(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Payload(const char* text) : text_(text) {}             // NOLINT: implicit on purpose

  // A payload produced by `function` for every GET. The function runs on the thread of the
  // device that answers (one device calls it from one thread); copies of the Payload share the
  // function, so a function shared by several devices must be thread-safe. It may throw: the
  // device then answers 5.00.
  static Payload From(Function function);

  // The body to send now: the fixed text, or the function's result.
  std::string Get() const { return function_ ? (*function_)() : text_; }
  bool IsFixed() const { return function_ == nullptr; }

 private:
  std::string text_;
  std::shared_ptr<const Function> function_;
};

inline Payload Payload::From(Function function) {
  Payload payload;
  payload.function_ = std::make_shared<const Function>(std::move(function));
  return payload;
}

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_PAYLOAD_H_
