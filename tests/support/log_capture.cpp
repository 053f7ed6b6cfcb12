/*
 * Collects the process logger's payloads in memory through a spdlog sink, so that tests can search
 * them or wait for them. Logging threads append and notify under linesMu_'s protocol, while
 * readers copy or count the lines under the same mutex.
 */
#include "tests/support/log_capture.h"

#include "agentkit/agentconfig/config.h"
#include "agentkit/logger/logger.h"

namespace tests::support {

void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
  {
    std::lock_guard lock(linesMu_);
    // The payload is a view that is valid only during this call, so it is copied.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  changed_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(linesMu_);
  return lines_;
}

std::vector<std::string> LogCapture::WithMessage(const std::string& message) const {
  std::vector<std::string> out;
  // Lines() returns a copy, so the filtering runs without the lock.
  for (const auto& line : Lines()) {
    if (MessageOf(line).rfind(message, 0) == 0) out.push_back(line);
  }
  return out;
}

// Lines logged before the call count too.
bool LogCapture::WaitFor(const std::string& message, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(linesMu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& line : lines_) n += MessageOf(line).rfind(message, 0) == 0 ? 1 : 0;
    return n >= count;
  });
}

std::shared_ptr<LogCapture> CaptureLog(bool debug) {
  auto capture = std::make_shared<LogCapture>();
  agentkit::agentconfig::Config config;
  config.Debug = debug;
  agentkit::logger::CreateLogger(config, capture);
  return capture;
}

// For "info\tstarted\t{}" the tabs are at 4 and 12, which gives the 7 characters of "started".
std::string MessageOf(const std::string& line) {
  const size_t start = line.find('\t');
  if (start == std::string::npos) return "";
  const size_t end = line.find('\t', start + 1);
  return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::string FieldsOf(const std::string& line) {
  const size_t start = line.find('\t');
  if (start == std::string::npos) return "";
  const size_t end = line.find('\t', start + 1);
  return end == std::string::npos ? "" : line.substr(end + 1);
}

}  // namespace tests::support
