/*
 * Turns control lines into typed commands and carries lines and answers over nonblocking TCP.
 * Received bytes collect in a connection's `in`, complete lines go to the caller's Execute, the
 * answers gather in `out`, and Flush sends what the socket takes. OnEvent runs these steps in that
 * order, then sets what epoll watches from the state they left, so a slow reader holds back its
 * own further input. Parsing keeps no state; a command counts only when its error text is empty.
 */
#include "tools/loadsim/control.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace tools::loadsim {

namespace {

// Connections served at once; one more is closed at once.
constexpr size_t kMaxConnections = 8;
// The longest command line; a longer one ends the connection.
constexpr size_t kMaxLine = 4096;
// Answers waiting for a client that does not read: beyond this, its further lines wait.
constexpr size_t kMaxPending = 1 << 20;
// Read per event, so that one busy client cannot hold the loop.
constexpr size_t kReadPerEvent = 64 << 10;

// The words are views into `line` and live only as long as its bytes. A blank line gives none.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // After the last word find_first_of gives npos, which min turns into the line's length:
    // "counts" runs from 0 to 6.
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Escaping keeps control bytes out of the one-line answer: byte 0x01 appears as \x01.
std::string Quoted(std::string_view word) { return "\"" + EscapeValue(word) + "\""; }

bool ParsePort(std::string_view word, uint16_t& port, std::string& error) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end check refuses "80x", where parsing stops at the x; 99999999999 fails through `ec`, as
  // it does not fit.
  if (ec != std::errc() || ptr != word.data() + word.size() || value < 1 || value > 65535) {
    error = "PORT must be a number from 1 to 65535, not " + Quoted(word);
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParsePath(std::string_view word, bool everyPath, std::string& path, std::string& error) {
  if (!word.empty() && word.front() == '/') word.remove_prefix(1);
  if (word.empty()) {
    error = "PATH must not be empty";
    return false;
  }
  if (word == "*" && !everyPath) {
    error = "PATH must name one resource here, not *";
    return false;
  }
  path = std::string(word);
  return true;
}

bool ParseSeconds(std::string_view word, bool zeroAllowed, double& seconds, std::string& error) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars also reads "inf" and "nan", and a NaN would pass both range comparisons, hence
  // isfinite.
  if (ec != std::errc() || ptr != word.data() + word.size() || !std::isfinite(value) || value < 0 ||
      value > kMaxSeconds || (!zeroAllowed && value == 0)) {
    error = std::string("SECONDS must be a number ") + (zeroAllowed ? "from 0" : "above 0") + " to " +
            std::to_string(static_cast<uint64_t>(kMaxSeconds)) + ", not " + Quoted(word);
    return false;
  }
  seconds = value;
  return true;
}

}  // namespace

ParsedCommand ParseCommand(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> words = Words(line);
  ParsedCommand parsed;
  Command& command = parsed.command;
  std::string& error = parsed.error;
  if (words.empty()) {
    error = "empty line";
    return parsed;
  }
  const std::string_view name = words[0];
  // Keeps the more precise message a parser has already set: "silence 0 t/1 5" reports the bad
  // PORT, "silence 5683 t/1" gets the usage text.
  const auto usage = [&](const char* text) {
    if (error.empty()) error = std::string("usage: ") + text;
    return parsed;
  };
  if (name == "writes" || name == "counts") {
    command.kind = name == "writes" ? Command::Kind::kWrites : Command::Kind::kCounts;
    if (words.size() != 1) return usage(name == "writes" ? "writes" : "counts");
    return parsed;
  }
  if (name == "silence") {
    command.kind = Command::Kind::kSilence;
    // The word count is tested first, so the indexing after it stays within `words`; the first
    // parser to fail stops the rest.
    if (words.size() != 4 || !ParsePort(words[1], command.port, error) ||
        !ParsePath(words[2], true, command.path, error) || !ParseSeconds(words[3], true, command.seconds, error)) {
      return usage("silence PORT PATH SECONDS");
    }
    return parsed;
  }
  if (name == "garbage") {
    command.kind = Command::Kind::kGarbage;
    if (words.size() != 4 || !ParsePort(words[1], command.port, error) ||
        !ParsePath(words[2], true, command.path, error)) {
      return usage("garbage PORT PATH on|off");
    }
    if (words[3] != "on" && words[3] != "off") {
      error = "the last word must be on or off, not " + Quoted(words[3]);
      return parsed;
    }
    command.on = words[3] == "on";
    return parsed;
  }
  if (name == "flood") {
    command.kind = Command::Kind::kFlood;
    if (words.size() != 5 || !ParsePort(words[1], command.port, error) ||
        !ParsePath(words[2], false, command.path, error)) {
      return usage("flood PORT PATH PER_SECOND SECONDS");
    }
    const std::string_view rate = words[3];
    // Parsed straight into the command, so after an error perSecond may hold a value: "10x" leaves
    // 10 there.
    const auto [ptr, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), command.perSecond);
    if (ec != std::errc() || ptr != rate.data() + rate.size() || command.perSecond < 1 ||
        command.perSecond > kMaxPerSecond) {
      error = "PER_SECOND must be a number from 1 to " + std::to_string(kMaxPerSecond) + ", not " + Quoted(rate);
      return parsed;
    }
    if (!ParseSeconds(words[4], false, command.seconds, error)) return parsed;
    return parsed;
  }
  error = "unknown command " + Quoted(name) + " (writes, silence, garbage, flood, counts)";
  return parsed;
}

std::string EscapeValue(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, byte 0xE9 would be negative and index kHex out of range; as unsigned
    // it gives 14 and 9, so "\xE9".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
  }
  return text;
}

std::unique_ptr<ControlServer> ControlServer::Listen(const sockaddr_in& address, int epoll, uint64_t tag,
                                                     std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // From here the server owns `fd`: a failure below returns null and the destructor closes it,
  // after the error text has been taken from errno. `epoll` stays the caller's.
  std::unique_ptr<ControlServer> server(new ControlServer(fd, epoll, tag));
  socklen_t length = sizeof server->address_;
  // With tag 0x100000000 and descriptor 9 the data is 0x100000009; OnEvent masks the 9 back out.
  epoll_event event{EPOLLIN, {.u64 = tag + static_cast<uint64_t>(fd)}};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&server->address_), &length) != 0 ||
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return server;
}

// Close erases the entry it is given, so begin() is read anew each time. It also uses epoll_, so
// the epoll descriptor should be closed only after this.
ControlServer::~ControlServer() {
  while (!connections_.empty()) Close(connections_.begin()->first);
  close(listener_);
}

void ControlServer::OnEvent(uint64_t data, uint32_t events, const Execute& execute) {
  const int fd = static_cast<int>(data & kDescriptorMask);
  if (fd == listener_) {
    Accept();
    return;
  }
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  // epoll reports EPOLLHUP and EPOLLERR even when not asked for; recv then tells an orderly end
  // from an error.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Read(fd, connection, execute);
  if (!Flush(fd, connection) || (connection.ended && connection.out.empty())) {
    Close(fd);
    return;
  }
  // Read while the answers go out; wait for room while they do not.
  const uint32_t wanted = (!connection.ended && connection.out.size() <= kMaxPending ? EPOLLIN : 0u) |
                          (connection.out.empty() ? 0u : EPOLLOUT);
  // epoll is level-triggered here: EPOLLIN left on after the client's end would wake the loop
  // again and again, as would EPOLLOUT with nothing to send.
  if (wanted != connection.events) {
    epoll_event event{wanted, {.u64 = tag_ + static_cast<uint64_t>(fd)}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    connection.events = wanted;
  }
}

void ControlServer::Accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: no more; other errors concern that one connection only
    if (connections_.size() >= kMaxConnections) {
      static constexpr std::string_view kBusy = "error too many control connections\n";
      (void)send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    epoll_event event{EPOLLIN, {.u64 = tag_ + static_cast<uint64_t>(fd)}};
    // Only a registered descriptor enters the map, with the default `events` matching the EPOLLIN
    // registered here.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      continue;
    }
    connections_.emplace(fd, Connection{});
  }
}

void ControlServer::Read(int fd, Connection& connection, const Execute& execute) {
  char buffer[4096];
  size_t taken = 0;
  // Stopping early loses nothing: unread bytes stay in the socket and epoll reports them again.
  // `out` can pass kMaxPending by the answers to one buffer, as the limit is tested between reads.
  while (!connection.ended && connection.out.size() <= kMaxPending && taken < kReadPerEvent) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The client's end: a last line without its newline is still a command.
      if (n == 0 && !connection.in.empty()) connection.out += execute(connection.in);
      // After an error nobody can receive the answers; with `out` empty OnEvent closes at once.
      // After an orderly end they are still sent.
      if (n < 0) connection.out.clear();
      connection.in.clear();
      connection.ended = true;
      return;
    }
    taken += static_cast<size_t>(n);
    connection.in.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Each line is a view into `in`, so the erase waits until all are executed. From
    // "writes\ncou", "writes" is executed, `start` becomes 7 and "cou" waits for more bytes.
    for (size_t end; (end = connection.in.find('\n', start)) != std::string::npos; start = end + 1) {
      connection.out += execute(std::string_view(connection.in).substr(start, end - start));
    }
    connection.in.erase(0, start);
    // Tests what is left without a newline: 4096 bytes may still wait, 4097 end the connection
    // once the error is sent.
    if (connection.in.size() > kMaxLine) {
      connection.out += "error line too long (at most " + std::to_string(kMaxLine) + " bytes)\n";
      connection.in.clear();
      connection.ended = true;
    }
  }
}

bool ControlServer::Flush(int fd, Connection& connection) {
  size_t sent = 0;
  while (sent < connection.out.size()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(fd, connection.out.data() + sent, connection.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the unsent rest stays in `out`, and OnEvent asks for EPOLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
  }
  connection.out.erase(0, sent);
  return true;
}

// Destroys the Connection, so a caller must not touch its reference afterwards. The descriptor
// leaves epoll while it is still open.
void ControlServer::Close(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  connections_.erase(fd);
}

}  // namespace tools::loadsim
