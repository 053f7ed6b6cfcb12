// TCP addresses on 127.0.0.1 for tests of dialling: one where nothing listens and one that
// listens and never answers.
#ifndef TESTS_SUPPORT_LOOPBACK_PORTS_H_
#define TESTS_SUPPORT_LOOPBACK_PORTS_H_

#include <string>

namespace tests::support {

// "127.0.0.1:port" of a port that was free a moment ago and has nobody listening; empty when
// no port could be taken. Dialling it is refused at once.
std::string ClosedLoopbackAddress();

// A TCP listener that never accepts: connections complete in the kernel's backlog and then
// nothing answers, so a handshake waits until its own limit.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:port"; empty when the listener could not be opened.
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_LOOPBACK_PORTS_H_
