// A bare HTTP/1.1 client over loopback TCP for the tests of the metrics endpoint: it sends
// bytes as given (well-formed or not) and reads the reply until the server closes.
#ifndef TESTS_SUPPORT_HTTP_CLIENT_H_
#define TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tests::support {

struct HttpReply {
  int status = 0;       // from the status line
  std::string headers;  // the header block as received
  std::string body;
};

// Sends `request` to 127.0.0.1:`port` and reads the reply; absent when the connection fails,
// the reply is not HTTP or nothing comes within `limit`.
std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// GET `path` with "Connection: close".
std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tests::support

#endif  // TESTS_SUPPORT_HTTP_CLIENT_H_
