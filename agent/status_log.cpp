/*
 * Logs status reports up to a per-second limit and counts the rest by status for a summary.
 * Reported decides under the mutex but logs after releasing it. Either the loop timer or the first
 * report of a later second triggers Summarise, which swaps the counts out, so none is logged
 * twice.
 */
#include "agent/status_log.h"

#include <utility>
#include <vector>

namespace agent {

using agentkit::logger::Field;
using agentkit::logger::String;
using agentkit::logger::Uint;
using agentkit::runtime::MutexLock;

StatusLog::StatusLog(agentkit::logger::Logger logger, agentkit::runtime::EventLoop& loop)
    : logger_(std::move(logger)), loop_(loop) {}

void StatusLog::Reported(uint64_t thingId, const agentkit::thingstate::ThingStatus& status, const std::string& reason) {
  const std::string text = status.String();
  const bool bad = text == agentkit::thingstate::kWarning || text == agentkit::thingstate::kError;
  const auto level = bad ? agentkit::logger::Level::kWarn : agentkit::logger::Level::kInfo;
  // A report below the logger's level returns here and uses up no line.
  if (!logger_.Enabled(level)) return;
  bool summaryDue = false;
  {
    MutexLock lock(mu_);
    const auto now = loop_.Now();
    // A second starts at the report that opens it: after one at 10.3 s, the next opens at 11.3 s
    // or later.
    if (now - second_ >= std::chrono::seconds(1)) {
      if (!leftOut_.empty()) summaryDue = true;
      second_ = now;
      lines_ = 0;
    }
    if (lines_ >= kLinesPerSecond) {
      // Only the first report left out, the 21st, sets the timer.
      if (leftOut_.empty()) {
        // The summary of this second goes out at its end, whether more reports come or not.
        loop_.Post([weak = weak_from_this(), &loop = loop_, end = second_ + std::chrono::seconds(1)] {
          loop.AssertOnThread();
          loop.At(end, [weak] {
            if (auto self = weak.lock()) self->Summarise();
          });
        });
      }
      ++leftOut_[text];
      return;
    }
    ++lines_;
  }
  // Summarise locks mu_ itself, so it must run after the block above.
  if (summaryDue) Summarise();
  logger_.Log(level, "Thing status", {Uint("thing-id", thingId), String("status", text), String("reason", reason)});
}

void StatusLog::Summarise() {
  std::map<std::string, uint64_t> leftOut;
  {
    MutexLock lock(mu_);
    leftOut.swap(leftOut_);
  }
  if (leftOut.empty()) return;
  std::vector<Field> fields;
  for (const auto& [status, count] : leftOut) fields.push_back(Uint(status, count));
  logger_.Log(agentkit::logger::Level::kWarn, "Thing status reports left out of the log", std::move(fields));
}

}  // namespace agent
