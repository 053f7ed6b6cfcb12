// A gateway for tests and tools: a gRPC server on 127.0.0.1 implementing gateway.Gateway.
//
// It records every call (method and metadata), the Acks of each command stream, and the
// content of the unary calls decoded (value updates with their deltas, triggers, action
// responses, command requests). A test drives the command stream: it waits for a stream to
// open, sends commands and awaits their Acks, ends the stream with a status, or has every new
// stream rejected at once. The server can be stopped (every open call ends) and started again
// on the same port. Every wait takes a time limit. Thread-safe.
#ifndef TESTS_SUPPORT_FAKE_GATEWAY_H_
#define TESTS_SUPPORT_FAKE_GATEWAY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace testsupport {

// The full method paths.
inline constexpr const char* kReceiveCommand = "/gateway.Gateway/ReceiveCommand";
inline constexpr const char* kSendValueUpdate = "/gateway.Gateway/SendValueUpdate";
inline constexpr const char* kSendActionResponse = "/gateway.Gateway/SendActionResponse";
inline constexpr const char* kSendEventTrigger = "/gateway.Gateway/SendEventTrigger";
inline constexpr const char* kSendSyncCommandRequest = "/gateway.Gateway/SendSyncCommandRequest";
inline constexpr const char* kSendAsyncCommandRequest = "/gateway.Gateway/SendAsyncCommandRequest";

struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;  // as received, gRPC's own entries included

  // The first value under `key`, or nullopt.
  std::optional<std::string> Get(const std::string& key) const;
  size_t Count(const std::string& key) const { return metadata.count(key); }
};

// One delta of a received update, its value decoded.
struct RecordedDelta {
  uint64_t thingId = 0;
  std::string name;
  gateway::Delta::DeltaType type = gateway::Delta::UNCHANGED;
  bool decoded = false;     // the value bytes parsed as an api::ValueUpdated
  api::ValueUpdated value;  // timestamp and value
};

struct RecordedTrigger {
  uint64_t thingId = 0;
  std::string name;  // the event
  bool decoded = false;
  api::ValueUpdated value;
};

struct RecordedActionResponse {
  uint64_t thingId = 0;
  std::string name;  // the action
  bool decoded = false;
  api::ActionExecuted executed;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();  // stops the server
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port). False when the server cannot start.
  bool Start(int port = 0);
  // Stops the server; every open call ends, the clients see the connection drop. The port is
  // kept for Restart.
  void Stop();
  // Starts again on the same port.
  bool Restart();
  bool Running() const;
  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  // ---- Command streams (ReceiveCommand). "The stream" is the latest one opened.

  size_t StreamCount() const;
  // Waits until at least `count` streams have been opened.
  bool WaitForStreams(size_t count, std::chrono::milliseconds timeout);
  // The latest stream is open (not yet ended by either side).
  bool StreamOpen() const;
  // Waits until the latest stream has ended.
  bool WaitForStreamEnd(std::chrono::milliseconds timeout);
  // The Acks received on stream `index` (0 is the first stream), opening Ack first.
  std::vector<api::Ack> Acks(size_t index) const;
  // The Acks of the latest stream.
  std::vector<api::Ack> Acks() const;
  // Waits until the latest stream has received at least `count` Acks (the opening one counts).
  bool WaitForAcks(size_t count, std::chrono::milliseconds timeout);
  // Queues `command` on the latest stream; commands go out in order. False when that stream
  // has ended or an end is pending.
  bool Send(const gateway::AgentCommand& command);
  // Sends `command` and waits for the Ack that answers it (commands and Acks pair up in order
  // after the opening Ack). nullopt when it cannot be sent or the Ack does not come in time.
  std::optional<api::Ack> SendAndWait(const gateway::AgentCommand& command, std::chrono::milliseconds timeout);
  // Ends the latest stream with `status` (OK ends it normally) once the commands queued
  // before have gone out and been answered. False when there is no open stream.
  bool EndStream(const grpc::Status& status);
  // Every stream opened from now on is ended at once with `status`; nullopt accepts them again.
  void RejectStreams(std::optional<grpc::Status> status);

  // ---- Calls

  // Every call in arrival order, command streams included.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  size_t CallCount(const std::string& method) const;
  // Waits until at least `count` calls of `method` have arrived.
  bool WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout);

  std::vector<gateway::Update> Updates() const;
  std::vector<RecordedDelta> Deltas() const;  // the deltas of every update, in order
  std::vector<RecordedTrigger> Triggers() const;
  std::vector<RecordedActionResponse> ActionResponses() const;
  std::vector<gateway::CommandRequest> SyncCommandRequests() const;
  std::vector<gateway::CommandRequest> AsyncCommandRequests() const;

  // How unary calls are answered: with `reply` (an Ack SUCCESS when not given) when `status`
  // is OK, otherwise with `status`. The default is an Ack SUCCESS.
  void SetUnaryAnswer(const grpc::Status& status, std::optional<api::Ack> reply = std::nullopt);
  // Unary answers are held this long first (a cancelled call ends early).
  void SetUnaryDelay(std::chrono::milliseconds delay);
  // The answer to SendSyncCommandRequest: `commands` in order, then `end` after `hold`
  // (a cancelled call ends early).
  void SetSyncAnswer(std::vector<gateway::AgentCommand> commands, grpc::Status end = grpc::Status::OK,
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FAKE_GATEWAY_H_
