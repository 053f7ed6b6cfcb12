/*
 * Runs a libcoap server program as a child process on a pair of neighbouring loopback UDP ports,
 * plain CoAP on the lower and DTLS on the upper. The pair is chosen once, at construction, and
 * kept across restarts, so the addresses stay the same. Starting counts as done when the kernel's
 * socket tables show the DTLS port bound. Failures in the constructor are left in `error_` rather
 * than thrown.
 */
#include "tests/support/dtls_coap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/poll_until.h"

namespace tests::support {
namespace {

// A loopback UDP port that is free together with the one above it (plain CoAP and DTLS).
uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
    // This socket stays open while the port above it is tried.
    const int first = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(first);
      continue;
    }
    const uint16_t port = ntohs(address.sin_port);
    // There is no port above 65535: adding one would wrap to 0, which bind accepts as "any port".
    if (port == 65535) {
      ::close(first);
      continue;
    }
    const int second = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    const bool free = ::bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(second);
    ::close(first);
    if (free) return port;
  }
  // 0 tells the constructor that no pair was found, and it then starts no server.
  return 0;
}

// True when a UDP socket is bound to `port` on this host (/proc/net/udp lists it in hex).
bool UdpPortBound(uint16_t port) {
  // The tables print ports as four upper-case hex digits, so 5684 becomes ":1634". Including the
  // colon makes the comparison cover the whole port field.
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      // local_address is the second column: "0100007F:1633".
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // The header line passes through here as well, but its second word does not end in a colon
      // and four digits.
      if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool DtlsServersInstalled() {
  return ::access("/usr/bin/coap-server-openssl", X_OK) == 0 && ::access("/usr/bin/coap-server-gnutls", X_OK) == 0;
}

DtlsCoapServer::DtlsCoapServer(DtlsServerOptions options) : options_(std::move(options)) {
  port_ = FreePortPair();
  if (port_ == 0) {
    error_ = "no free pair of UDP ports";
    return;
  }
  Start();
}

DtlsCoapServer::~DtlsCoapServer() { Stop(); }

std::string DtlsCoapServer::DtlsAddress() const { return "127.0.0.1:" + std::to_string(port_ + 1); }
std::string DtlsCoapServer::PlainAddress() const { return "127.0.0.1:" + std::to_string(port_); }

// Builds the command line from the options, starts the program and waits for its DTLS port. On a
// failed wait `child_` stays set, so Stop or the destructor still ends the process.
bool DtlsCoapServer::Start() {
  ChildOptions child;
  child.args = {"-A", "127.0.0.1", "-p", std::to_string(port_), "-v", "0"};
  if (!options_.pskKey.empty()) {
    if (options_.identity.empty()) {
      child.args.insert(child.args.end(), {"-k", options_.pskKey});
    } else {
      // The right key for the one identity; any other gets a key nobody has.
      const std::string matches = dir_.Write("identities", "CoAP," + options_.identity + "," + options_.pskKey + "\n");
      child.args.insert(child.args.end(), {"-k", "no-client-has-this-key", "-i", matches});
    }
  }
  if (!options_.certFile.empty()) {
    child.args.insert(child.args.end(), {"-c", options_.certFile, "-j", options_.keyFile});
    if (!options_.clientCa.empty()) {
      child.args.insert(child.args.end(), {"-C", options_.clientCa});
    } else {
      child.args.push_back("-n");
    }
  }
  std::string error;
  child_ = ChildProcess::Start("/usr/bin/" + options_.program, child, &error);
  if (!child_) {
    error_ = "cannot start " + options_.program + ": " + error;
    return false;
  }
  // A successful spawn does not yet mean a bound socket; a client connecting at once could be
  // refused.
  if (!PollUntil([&] { return UdpPortBound(port_ + 1); }, std::chrono::seconds(10))) {
    error_ = options_.program + " did not listen on port " + std::to_string(port_ + 1) + ": " + child_->Stderr();
    return false;
  }
  error_.clear();
  return true;
}

// Waiting before the reset reaps the process, which releases its sockets. With no child this does
// nothing, so it may be called repeatedly.
void DtlsCoapServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  child_->Wait(std::chrono::seconds(10));
  child_.reset();
}

bool DtlsCoapServer::Restart() {
  Stop();
  // The killed server's ports are free again once it is reaped.
  if (!PollUntil([&] { return !UdpPortBound(port_ + 1); }, std::chrono::seconds(10))) return false;
  return Start();
}

}  // namespace tests::support
