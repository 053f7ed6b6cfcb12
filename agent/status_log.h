// The agent's own log of the status reports it sends to the gateway: an operator reading the
// journal sees why a thing went offline, warning or error without looking at the gateway.
#ifndef AGENT_STATUS_LOG_H_
#define AGENT_STATUS_LOG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/event_loop.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/thingstate/thing_status.h"

namespace agent {

// One line per report: Warn for "warning" and "error", Info for the others, with the thing id,
// the status and the reason. At most kLinesPerSecond lines a second: when a whole fleet changes
// at once (a gateway reconnect at 10,000 things) the rest of that second's reports are counted
// instead, by status, and one summary line says how many were left out. Thread-safe; never
// blocks beyond a short critical section.
class StatusLog : public std::enable_shared_from_this<StatusLog> {
 public:
  static constexpr uint64_t kLinesPerSecond = 20;

  // The summary of a second goes out at its end, from a timer on `loop`.
  StatusLog(agentkit::logger::Logger logger, agentkit::runtime::EventLoop& loop);

  void Reported(uint64_t thingId, const agentkit::thingstate::ThingStatus& status, const std::string& reason)
      EXCLUDES(mu_);

 private:
  // Logs the summary of the second that ended, if anything was left out.
  void Summarise() EXCLUDES(mu_);

  const agentkit::logger::Logger logger_;
  agentkit::runtime::EventLoop& loop_;

  agentkit::runtime::Mutex mu_;
  agentkit::runtime::SteadyTimePoint second_ GUARDED_BY(mu_){};  // start of the current second
  uint64_t lines_ GUARDED_BY(mu_) = 0;                           // logged in it
  std::map<std::string, uint64_t> leftOut_ GUARDED_BY(mu_);      // by status
};

}  // namespace agent

#endif  // AGENT_STATUS_LOG_H_
