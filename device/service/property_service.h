// Reading and writing one property of one device over CoAP.
#ifndef DEVICE_SERVICE_PROPERTY_SERVICE_H_
#define DEVICE_SERVICE_PROPERTY_SERVICE_H_

#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "agentkit/constants/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "device/encoding/converter.h"

namespace device::service {

struct ReadResult {
  // The value read; the null value with most errors, absent when no connection could be
  // opened (and from a FailingService).
  std::optional<google::protobuf::Value> value;
  agentkit::Error error;
};

// A service is made for one call by one caller and dropped after it; it keeps no state
// between calls and needs no lock. Its methods block for as long as the CoAP request takes
// (bounded by the client's settings, and ended early when the service's scope ends).
class PropertyService {
 public:
  virtual ~PropertyService() = default;
  virtual agentkit::Error Delete() = 0;
  virtual ReadResult Read() = 0;
  // `value` may be absent (nullptr).
  virtual agentkit::Error WriteValue(const google::protobuf::Value* value) = 0;
};

// A property served over CoAP: each Read and WriteValue opens its own connection with
// `dialer`, makes one request within the connection's scope and closes it.
//
// Read errors: the open error unchanged (value absent); a failed GET:
// "error during GET request on <path>: <error>", carrying the code Unavailable when the
// client's text says the connection was refused or closed (RegConnectionClosed) and no code
// otherwise; "error unmarshalling body: <decoder error>"; "path '<path>' not found" for 4.04;
// "unknown response code '<name>' on path '<path>'" for every code but 2.05.
// Write errors: the open error; ErrValueNil; "could not marshal value: <encoder error>";
// "error during PUT request on <path>: <error>" (never carrying a code); 4.04 and codes other
// than 2.04 as for reads. Every error text is valid UTF-8.
class GenericPropertyService final : public PropertyService {
 public:
  GenericPropertyService(agentkit::logger::Logger logger, agentkit::runtime::ScopePtr ctx, coap::DialerFunc dialer,
                         std::string address, std::string path, uint16_t contentType,
                         encoding::FromBytesFunc unmarshal, encoding::ToBytesFunc marshal);

  // Does nothing: deleting a property sends nothing to the device.
  agentkit::Error Delete() override;
  ReadResult Read() override;
  agentkit::Error WriteValue(const google::protobuf::Value* value) override;

  const agentkit::logger::Logger& logger() const { return logger_; }
  const std::string& address() const { return address_; }
  const std::string& path() const { return path_; }
  uint16_t contentType() const { return contentType_; }

 private:
  const agentkit::logger::Logger logger_;
  const agentkit::runtime::ScopePtr ctx_;  // the device's scope: every connection lives within it
  const coap::DialerFunc dialer_;
  const std::string address_;
  const std::string path_;
  const uint16_t contentType_;
  const encoding::FromBytesFunc unmarshal_;
  const encoding::ToBytesFunc marshal_;
};

// What the result of a GET of `path` means for a property: the rules of
// GenericPropertyService::Read once its connection is open.
ReadResult InterpretRead(const std::string& path, coap::RequestResult got, const encoding::FromBytesFunc& unmarshal);

// The service of a property whose attributes cannot be used: every operation returns `Error`
// (Read with an absent value).
class FailingService final : public PropertyService {
 public:
  explicit FailingService(agentkit::Error error) : Error(std::move(error)) {}

  agentkit::Error Delete() override { return Error; }
  ReadResult Read() override { return {std::nullopt, Error}; }
  agentkit::Error WriteValue(const google::protobuf::Value*) override { return Error; }

  const agentkit::Error Error;
};

}  // namespace device::service

#endif  // DEVICE_SERVICE_PROPERTY_SERVICE_H_
