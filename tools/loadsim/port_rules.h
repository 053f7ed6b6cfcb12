// What the load device keeps per (port, path) besides its answers: the bodies of the PUTs it
// received (the last one of each resource wins), and what its control port asked for, the
// resources kept silent until a time and those answered with a body that is no number. A path
// is the request's Uri-Path joined by '/' ("t/3/0"); "*" stands for every path of the port.
// Times are microseconds of the caller's steady clock, given with each call, so that the
// rules can be checked at any time without waiting. One thread.
#ifndef TOOLS_LOADSIM_PORT_RULES_H_
#define TOOLS_LOADSIM_PORT_RULES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tools::loadsim {

inline constexpr std::string_view kEveryPath = "*";

class PortRules {
 public:
  // A PUT's body for `path` on `port`.
  void Store(uint16_t port, std::string_view path, std::string_view value);
  // The stored bodies as lines "PORT PATH VALUE", by port and then path, the value escaped by
  // EscapeValue (control.h).
  std::vector<std::string> WriteLines() const;

  // Requests for `path` (or kEveryPath) on `port` go unanswered until `untilMicros`; a time
  // not after the present ends a silence.
  void Silence(uint16_t port, std::string_view path, int64_t untilMicros);
  // GETs of `path` (or kEveryPath) on `port` are answered with a body that is no number while on.
  void SetGarbage(uint16_t port, std::string_view path, bool on);

  // Whether no rule applies anywhere.
  bool Empty() const { return ports_.empty(); }
  // Whether a rule may apply to `port` (false: nothing more to ask, the request's path need
  // not be read).
  bool Active(uint16_t port) const { return !ports_.empty() && ports_.contains(port); }
  // Whether requests for `path` on `port` go unanswered at `nowMicros` (the port's silence
  // included); a silence that is over is forgotten.
  bool Silenced(uint16_t port, std::string_view path, int64_t nowMicros);
  // Whether every datagram to `port` goes unanswered at `nowMicros`.
  bool PortSilenced(uint16_t port, int64_t nowMicros) { return Silenced(port, kEveryPath, nowMicros); }
  bool Garbage(uint16_t port, std::string_view path) const;

 private:
  struct Rules {
    std::unordered_map<std::string, int64_t> silentUntil;  // by path, kEveryPath included
    std::unordered_set<std::string> garbage;               // paths, kEveryPath included
    bool Empty() const { return silentUntil.empty() && garbage.empty(); }
  };
  void Forget(uint16_t port);

  std::unordered_map<uint16_t, Rules> ports_;
  std::map<std::pair<uint16_t, std::string>, std::string> writes_;
};

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_PORT_RULES_H_
