// The process logger's lines, captured for tests: each line without its time column.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace tests::support {

// Log lines without their time column, collected from the process logger.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() const;
  // Lines whose message column (after the level) starts with `message`.
  std::vector<std::string> WithMessage(const std::string& message) const;
  size_t Count(const std::string& message) const { return WithMessage(message).size(); }
  // Waits until `count` lines carry `message`.
  bool WaitFor(const std::string& message, size_t count, std::chrono::milliseconds timeout) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  mutable std::mutex linesMu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by linesMu_
};

// Makes the process logger write to a new capture.
std::shared_ptr<LogCapture> CaptureLog(bool debug = true);

// The message column and the fields of a line "level\tmessage[\t{fields}]".
std::string MessageOf(const std::string& line);
std::string FieldsOf(const std::string& line);

}  // namespace tests::support

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
