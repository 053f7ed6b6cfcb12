// The gateway link's back-pressure: how many readings may wait for the gateway at once. The
// gateway client starts a bounded number of calls at a time and queues the rest; a reading
// that joins a long queue reaches the gateway late, and when readings are made faster than the
// link takes them (an agent short of CPU, a slow gateway), that queue grows. So a reading is
// made (a poll starts, a notification is handed on) only while fewer than `limit` are
// undelivered; otherwise it waits its turn, first come first served, and the devices are read
// more slowly instead of their values going stale on the way. The agent owns the one window
// and hands it to its devices.
#ifndef AGENTKIT_RUNTIME_UPLINK_WINDOW_H_
#define AGENTKIT_RUNTIME_UPLINK_WINDOW_H_

#include <cstddef>
#include <deque>
#include <functional>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

// Thread-safe. Callbacks run on the thread that frees the place (the gateway client's), outside
// the window's lock; they must not block.
class UplinkWindow {
 public:
  // Readings undelivered at most before polls wait: a little over what the gateway client
  // keeps in flight, so the queue in front of it stays short.
  static constexpr size_t kDefaultLimit = 2000;

  explicit UplinkWindow(size_t limit = kDefaultLimit) : limit_(limit) {}

  // True when a poll may start now: fewer than `limit` readings are undelivered and nobody is
  // waiting. Otherwise `resume` is queued and called once a place is free and its turn has
  // come. It returns false when its poll no longer wants the place (stopped), which passes the
  // turn on; when it returns true, Resumed must follow once the poll has started or given up.
  bool Admit(std::function<bool()> resume) EXCLUDES(mu_);
  void Resumed() EXCLUDES(mu_);
  // A reading was handed over (Added); it has reached the gateway or was dropped (Delivered).
  void Added() EXCLUDES(mu_);
  void Delivered() EXCLUDES(mu_);

  // Turns waiting now: a test acts once it knows a reading waits.
  size_t WaitingForTesting() const EXCLUDES(mu_);

 private:
  void WakeWhileFree() EXCLUDES(mu_);

  const size_t limit_;
  mutable Mutex mu_;
  size_t undelivered_ GUARDED_BY(mu_) = 0;
  // Polls woken and not yet started: their places are held for them until Resumed. A running
  // poll holds no place (a silent device does not keep others waiting); its reading takes one.
  size_t promised_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<bool()>> waiting_ GUARDED_BY(mu_);
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_UPLINK_WINDOW_H_
