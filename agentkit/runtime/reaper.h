// Joining a thread that cannot be joined where its owner lets go of it.
//
// A task may end the very object that owns its thread (a device's notification task closes
// its own subscription after a lost connection). The owner's destructor then runs on that
// thread and cannot join it; it hands the thread to the reaper instead, whose own thread joins
// it once it has finished. The reaper's thread is started with the first adopted thread and
// joined, after every adopted thread, when the program's statics are destroyed.
#ifndef AGENTKIT_RUNTIME_REAPER_H_
#define AGENTKIT_RUNTIME_REAPER_H_

#include <thread>

namespace agentkit::runtime {

// Joins `thread` (when joinable) soon on the reaper's thread. Safe from any thread, including
// from `thread` itself.
void JoinLater(std::thread thread);
void JoinLater(std::jthread thread);

// Joins `thread` now, or hands it to the reaper when called from that very thread.
void JoinOrReap(std::thread& thread);
void JoinOrReap(std::jthread& thread);

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_REAPER_H_
