// A UDP relay on loopback between one client and a server, for tests that must put datagrams
// on a connected socket's path: whatever the client sends goes to the server and back, and
// Inject sends extra datagrams to the client as if the server had sent them; HoldFromServer
// makes a slow server. A client that moves to another port reaches the server from another
// port of the relay too. Its own thread waits at most 50 ms at a time, so the destructor ends
// it promptly.
#ifndef TESTS_SUPPORT_UDP_RELAY_H_
#define TESTS_SUPPORT_UDP_RELAY_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

class UdpRelay {
 public:
  // Relays to 127.0.0.1:`serverPort`; Error() is empty when listening.
  explicit UdpRelay(uint16_t serverPort);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  const std::string& Error() const { return error_; }
  // "127.0.0.1:port" the client dials.
  std::string Address() const;
  // Sends `datagram` to the client from the relay's address; false before the client sent.
  bool Inject(std::span<const uint8_t> datagram);
  // The next `count` datagrams from the server reach the client `delay` after they arrived
  // (those behind them keep their order).
  void HoldFromServer(int count, std::chrono::milliseconds delay);
  // The client's encrypted alerts (a close_notify) are counted but no longer passed on: the
  // server keeps a session the client has dropped.
  void DropClientAlerts() { dropClientAlerts_ = true; }
  // Datagrams the client sent that start a DTLS handshake (a ClientHello in epoch 0).
  int ClientHellos() const { return clientHellos_.load(); }
  // Datagrams the client sent that start with an alert record of an encrypted epoch (such as a
  // close_notify).
  int ClientAlerts() const { return clientAlerts_.load(); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  void Run();
  // Connects back_ to the server.
  bool ConnectBack();

  int front_ = -1;  // the client's side
  int back_ = -1;   // connected to the server
  uint16_t port_ = 0;
  uint16_t serverPort_ = 0;
  std::string error_;
  std::mutex mu_;
  sockaddr_in client_{};  // guarded by mu_
  bool haveClient_ = false;  // guarded by mu_
  int toHold_ = 0;  // guarded by mu_
  std::chrono::milliseconds holdFor_{0};  // guarded by mu_
  std::deque<Held> held_;  // relay thread only
  std::atomic<int> clientHellos_{0};
  std::atomic<int> clientAlerts_{0};
  std::atomic<bool> dropClientAlerts_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_UDP_RELAY_H_
