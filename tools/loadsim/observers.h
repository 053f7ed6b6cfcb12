// The observers of coap-load-sim's observe mode and what the load device counts. An observer is
// a (port, client address, token) that registered with a GET carrying Observe = 0; it is
// notified (non-confirmable 2.05, the wall-clock time in microseconds) every period from its
// registration on, until a GET with Observe = 1 on that token. A flood adds, for a while, many
// notifications a second to the observers of one resource of one port. Notifications go out
// kBatch to a system call (sendmmsg), on the socket of the observer's port. One thread.
#ifndef TOOLS_LOADSIM_OBSERVERS_H_
#define TOOLS_LOADSIM_OBSERVERS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/loadsim/coap_answer.h"

namespace tools::loadsim {

// Datagrams taken and sent per system call.
inline constexpr unsigned kBatch = 64;

struct Counts {
  uint64_t received = 0;
  uint64_t content = 0;
  uint64_t refused = 0;  // error answers and resets
  uint64_t sendFailures = 0;
  uint64_t notifications = 0;
  uint64_t writes = 0;  // PUTs answered 2.04 (their bodies stored)
};

// Sends `count` prepared datagrams, as many per system call as the kernel takes. A client that
// went away (its port closed) must not stop the others: its datagram is skipped and counted.
// Returns the datagrams sent.
uint64_t SendAll(int fd, mmsghdr* messages, unsigned count, Counts& counts);

class Observers {
 public:
  // Notifies every `periodMicros` (0: observe mode is off).
  explicit Observers(int64_t periodMicros) : period_(periodMicros) {}

  bool Enabled() const { return period_ > 0; }
  // The sequence number the next registration answer or notification carries.
  uint32_t Sequence() const { return sequence_; }

  // Times are microseconds of a steady clock; `port` is the index of the load device's port.
  void Register(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength, std::string_view path,
                int64_t now);
  void Deregister(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength);
  // The observers of `path` on `port` (those there now and those that come) are notified
  // `perSecond` times a second for `seconds` from `now` on, perSecond x seconds notifications in
  // all, besides their period. Replaces a flood of that resource that is still on.
  void Flood(size_t port, std::string_view path, uint32_t perSecond, double seconds, int64_t now);
  size_t Floods() const { return floods_.size(); }

  // How one notification goes out: not at all, or with a body that is no number.
  struct Treatment {
    bool silent = false;
    bool garbage = false;
  };
  using Treat = std::function<Treatment(size_t port, const std::string& path)>;

  // Sends the notifications due at `now` through `sockets` (by port index), stamped with the
  // wall-clock time `stampMicros`, each as `treat` says when there is one. The milliseconds
  // until the next is due: -1 when none is, 0 when more were due than one call sends.
  int Notify(const std::vector<int>& sockets, int64_t now, int64_t stampMicros, const Treat* treat, Counts& counts);

 private:
  struct Entry {
    uint32_t port = 0;
    sockaddr_in peer{};
    std::array<uint8_t, 8> token{};
    size_t tokenLength = 0;
    bool alive = false;
    uint64_t generation = 0;
    std::string path;
    std::string resource;  // ResourceKey(port, path): in resources_ under this key
  };
  struct Due {
    int64_t at;
    size_t index;
    uint64_t generation;
  };
  struct FloodRun {
    std::string resource;
    uint32_t perSecond;
    int64_t start;
    uint64_t total;   // rounds in all (one notification to each observer a round)
    uint64_t rounds;  // rounds sent
    // When round `n` (from 1) is due.
    int64_t RoundAt(uint64_t n) const;
  };
  static std::string Key(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength);
  static std::string ResourceKey(size_t port, std::string_view path);
  // Encodes and sends pending_ (sorted by port), then empties it.
  void SendPending(const std::vector<int>& sockets, int64_t stampMicros, const Treat* treat, Counts& counts);

  const int64_t period_;
  uint32_t sequence_ = 2;
  uint16_t mid_ = 1;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  std::deque<Due> due_;
  // The entries of each resource (dead ones and ones that moved are skipped).
  std::unordered_map<std::string, std::vector<size_t>> resources_;
  std::vector<FloodRun> floods_;
  std::vector<size_t> pending_;  // entries to notify in this call, in order
};

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_OBSERVERS_H_
