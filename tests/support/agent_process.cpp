/*
 * Picks entries out of the agent's tab-separated log and waits for them to appear. The wait passes
 * the whole standard output so far to the parser, so earlier entries count too.
 */
#include "tests/support/agent_process.h"

namespace tests::support {

std::vector<std::string> LogEntries(const std::string& out, const std::string& message) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    // The columns after the time and the level.
    const size_t level = line.find('\t');
    size_t column = level == std::string::npos ? level : line.find('\t', level + 1);
    // Tries the columns after the second tab: in "12:00\tINFO\tcore\tready", "core" and then
    // "ready" are compared whole. The break keeps a line with two equal columns from counting
    // twice.
    while (column != std::string::npos) {
      const size_t next = line.find('\t', column + 1);
      const size_t length = (next == std::string::npos ? line.size() : next) - column - 1;
      if (line.compare(column + 1, length, message) == 0) {
        found.push_back(line);
        break;
      }
      column = next;
    }
    pos = end + 1;
  }
  return found;
}

bool WaitForLogEntries(ChildProcess& agent, const std::string& message, size_t count,
                       std::chrono::milliseconds timeout) {
  return agent.WaitForStdout([&](const std::string& out) { return LogEntries(out, message).size() >= count; },
                             timeout);
}

}  // namespace tests::support
