// The load device's control port: a TCP listener that takes one text command per line and
// answers each with one line (a listing: its lines, then a line "."). The commands:
//   writes                               every stored PUT, "PORT PATH VALUE" lines, then "."
//   silence PORT PATH SECONDS            requests for PATH on PORT go unanswered that long
//                                        (PATH * : the whole port; 0 s ends a silence)
//   garbage PORT PATH on|off             GETs of PATH on PORT are answered with no number
//   flood PORT PATH PER_SECOND SECONDS   PATH's observers on PORT are notified that often
//   counts                               the counts so far, as in the exit line
// and anything else is answered "error <reason>". ParseCommand reads a line; ControlServer does
// the socket work without ever blocking, in the caller's epoll loop, and hands each line to the
// caller's function for its answer. One thread.
#ifndef TOOLS_LOADSIM_CONTROL_H_
#define TOOLS_LOADSIM_CONTROL_H_

#include <netinet/in.h>
#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tools::loadsim {

struct Command {
  enum class Kind { kWrites, kSilence, kGarbage, kFlood, kCounts };
  Kind kind = Kind::kCounts;
  uint16_t port = 0;
  std::string path;       // as given, without a leading '/'; "*" for a whole port
  double seconds = 0;     // silence, flood
  bool on = false;        // garbage
  uint32_t perSecond = 0; // flood
};

// The longest silence or flood, in seconds, and the highest flood rate.
inline constexpr double kMaxSeconds = 1'000'000;
inline constexpr uint32_t kMaxPerSecond = 1'000'000;

struct ParsedCommand {
  Command command;
  std::string error;  // why the line is no command; empty when it is one
};

// One line without its end (a trailing '\r' is ignored). Words are separated by blanks.
ParsedCommand ParseCommand(std::string_view line);

// A stored value as text on one line: printable ASCII as it is, every other byte and the
// backslash as \xNN (two upper-case hexadecimal digits).
std::string EscapeValue(std::string_view bytes);

class ControlServer {
 public:
  // Answers one command line; the answer's lines, each ending in '\n'.
  using Execute = std::function<std::string(std::string_view line)>;

  // Listens on `address` (SO_REUSEADDR, so that a restart takes the port again at once) and
  // registers the listener and then each connection with `epoll` under the event data `tag` +
  // its descriptor (`tag`'s low 32 bits are zero). Null with the reason in *error when the
  // address cannot be used.
  static std::unique_ptr<ControlServer> Listen(const sockaddr_in& address, int epoll, uint64_t tag,
                                               std::string* error);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The address listened on (the port chosen when 0 was asked for).
  const sockaddr_in& Address() const { return address_; }
  // Whether the event data `data` is this server's.
  bool Owns(uint64_t data) const { return (data & ~kDescriptorMask) == tag_; }
  // Handles one epoll event of this server: accepts, reads lines and answers them, writes what
  // is pending, closes what is done. Never blocks.
  void OnEvent(uint64_t data, uint32_t events, const Execute& execute);

  static constexpr uint64_t kDescriptorMask = 0xFFFFFFFF;

 private:
  struct Connection {
    std::string in;
    std::string out;
    bool ended = false;  // the client closed its side, or broke a limit: close once `out` is sent
    uint32_t events = EPOLLIN;  // what epoll watches for
  };
  ControlServer(int fd, int epoll, uint64_t tag) : listener_(fd), epoll_(epoll), tag_(tag) {}
  void Accept();
  void Read(int fd, Connection& connection, const Execute& execute);
  // Sends what is pending; false when the connection is to be closed.
  bool Flush(int fd, Connection& connection);
  void Close(int fd);

  int listener_;
  int epoll_;
  uint64_t tag_;
  sockaddr_in address_{};
  std::unordered_map<int, Connection> connections_;
};

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_CONTROL_H_
