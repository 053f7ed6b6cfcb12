// Thread names, so that each of the agent's threads says what it runs.
#ifndef AGENTKIT_RUNTIME_THREAD_H_
#define AGENTKIT_RUNTIME_THREAD_H_

#include <string_view>

namespace agentkit::runtime {

// Names the calling thread as tools (top, gdb, sanitizer reports) show it; names longer than
// 15 bytes are cut.
void SetCurrentThreadName(std::string_view name);

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_THREAD_H_
