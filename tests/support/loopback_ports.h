// TCP addresses on 127.0.0.1 for tests of dialling: one where nothing listens and one that
// listens and never answers.
#ifndef TESTS_SUPPORT_LOOPBACK_PORTS_H_
#define TESTS_SUPPORT_LOOPBACK_PORTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tests::support {

// "127.0.0.1:port" of a port that was free a moment ago and has nobody listening; empty when
// no port could be taken. Dialling it is refused at once.
std::string ClosedLoopbackAddress();

// A UDP port on 127.0.0.1 that was free a moment ago, for a program the test starts to listen
// on; 0 when none could be taken.
uint16_t FreeLoopbackUdpPort();

// A TCP listener that never answers: connections complete in the kernel's backlog and then
// nothing is ever sent, so a handshake waits until its own limit. Used from one thread.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:port"; empty when the listener could not be opened.
  const std::string& Address() const { return address_; }

  // Waits until `count` connections in all have come, taking them from the backlog (and
  // keeping them open and silent until the listener goes); false when `limit` passed first.
  // Tells a test that a dialler is in the middle of its handshake.
  bool WaitForConnections(size_t count, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string address_;
  std::vector<int> accepted_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_LOOPBACK_PORTS_H_
