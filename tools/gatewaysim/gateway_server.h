// The gateway's side of gateway.Gateway: a gRPC server (plain HTTP/2, or TLS on request) for
// the gateway simulator and for tests.
//
// It records every call (method and metadata), the Acks of each command stream, and the
// content of the unary calls decoded (value updates with their deltas, triggers, action
// responses, command requests). Its user drives the command streams: waits for a stream to
// open, sends commands and awaits their Acks, ends a stream with a status, or has every new
// stream rejected at once. Hooks report each call, Ack and decoded payload as it arrives and
// can refuse calls by their metadata. The server can be stopped (every open call ends) and
// started again on the same port. Every wait takes a time limit. Thread-safe.
#ifndef TOOLS_GATEWAYSIM_GATEWAY_SERVER_H_
#define TOOLS_GATEWAYSIM_GATEWAY_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "tools/gatewaysim/recorded.h"

namespace tools::gatewaysim {

// "host:port", with the host in brackets when it is an IPv6 address.
std::string JoinHostPort(const std::string& host, int port);

// Builds and starts a server for `service` on `host`:`port` with the settings every gateway
// here shares: the agent's keepalive pings are accepted (also on an idle stream and without
// calls), and a port already in use makes the start fail instead of being shared. `*selected`
// gets the port bound. nullptr (or *selected 0) when the server cannot start. `builder`, when
// given, is used as it is (e.g. with a completion queue already added).
std::unique_ptr<grpc::Server> StartGatewayServer(grpc::Service& service, const std::string& host, int port,
                                                 const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                                 int* selected, grpc::ServerBuilder* builder = nullptr);

// How a command stream ended.
struct StreamEnd {
  grpc::Status status;   // the status the server ended the call with
  bool byAgent = false;  // the agent closed or cancelled its side first
};

// Callbacks on the server's traffic. Each runs on the gRPC thread that serves the call, after
// the event has been recorded and with no lock of the server held, so it may call back into
// the server; it delays that call (and, for the stream hooks, that stream) while it runs.
// Hooks of different calls may run at the same time. Any of them may be empty.
struct Hooks {
  // Decides whether a call is served: OK serves it, any other status refuses it with that
  // status at once. A refused command stream counts as a stream that ended at once; the
  // payload of a refused unary call is not recorded.
  std::function<grpc::Status(const RecordedCall& call)> admit;
  // A call refused by `admit` or a stream rejected by RejectStreams.
  std::function<void(const RecordedCall& call, const grpc::Status& status)> refused;
  // Command stream number `stream` (0 is the first) has opened; no Ack has been read yet.
  std::function<void(size_t stream, const RecordedCall& call)> streamOpened;
  // An Ack of `stream`; `answered` is the command it answers, nullptr for the opening Ack
  // (for raw bytes, what they decode to: an empty command when they do not decode). Unlike
  // the other hooks it runs just before the Ack is recorded, so that it precedes whatever a
  // caller waiting for that Ack does next.
  std::function<void(size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered)> ack;
  std::function<void(size_t stream, const StreamEnd& end)> streamEnded;
  // The deltas of one value update, in order.
  std::function<void(const std::vector<RecordedDelta>& deltas)> update;
  std::function<void(const RecordedTrigger& trigger)> trigger;
  std::function<void(const RecordedActionResponse& response)> actionResponse;
};

// Serving over TLS instead of plain HTTP/2.
struct ServerTls {
  std::string certChain;   // PEM certificate chain of the server
  std::string privateKey;  // PEM private key of certChain
  // PEM CA bundle that verifies client certificates; used when clientCerts is not kNone.
  std::string clientRootCerts;
  enum class ClientCerts { kNone, kRequest, kRequire };
  // kRequest verifies a certificate the client sends but accepts a client without one;
  // kRequire refuses the handshake of a client without a valid one.
  ClientCerts clientCerts = ClientCerts::kNone;
};

class GatewayServer {
 public:
  GatewayServer();
  ~GatewayServer();  // stops the server
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port). False when the server cannot start.
  bool Start(int port = 0);
  // Listens on `host`:`port`; `host` is a numeric IPv4 or IPv6 address or a host name.
  bool Start(const std::string& host, int port);
  // Stops the server; every open call ends, the clients see the connection drop. The address
  // is kept for Restart.
  void Stop();
  // Starts again on the same address.
  bool Restart();
  // How the next Start or Restart serves: over TLS, or plain HTTP/2 (the default) with nullopt.
  void SetTls(std::optional<ServerTls> tls);
  bool Running() const;
  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>" ("[host]:<port>" for an IPv6 host)

  // Replaces the hooks; calls that are under way may still use the previous ones.
  void SetHooks(Hooks hooks);

  // ---- Command streams (ReceiveCommand). "The stream" is the latest one opened; the
  // overloads with an index address stream number `stream` (0 is the first).

  size_t StreamCount() const;
  // Waits until at least `count` streams have been opened.
  bool WaitForStreams(size_t count, std::chrono::milliseconds timeout);
  // The latest stream is open (not yet ended by either side).
  bool StreamOpen() const;
  bool StreamOpen(size_t stream) const;
  // Waits until the latest stream has ended.
  bool WaitForStreamEnd(std::chrono::milliseconds timeout);
  // Waits until stream `stream` has ended (true at once for a stream that does not exist).
  bool WaitForStreamEnd(size_t stream, std::chrono::milliseconds timeout);
  // The Acks received on stream `index` (0 is the first stream), opening Ack first.
  std::vector<api::Ack> Acks(size_t index) const;
  // The Acks of the latest stream.
  std::vector<api::Ack> Acks() const;
  // Waits until the latest stream has received at least `count` Acks (the opening one counts).
  bool WaitForAcks(size_t count, std::chrono::milliseconds timeout);
  // Queues `command` on the latest stream; commands go out in order. False when that stream
  // has ended or an end is pending.
  bool Send(const gateway::AgentCommand& command);
  bool Send(size_t stream, const gateway::AgentCommand& command);
  // Sends `command` and waits for the Ack that answers it (commands and Acks pair up in order
  // after the opening Ack). nullopt when it cannot be sent, the stream ends first or the Ack
  // does not come in time.
  std::optional<api::Ack> SendAndWait(const gateway::AgentCommand& command, std::chrono::milliseconds timeout);
  std::optional<api::Ack> SendAndWait(size_t stream, const gateway::AgentCommand& command,
                                      std::chrono::milliseconds timeout);
  // As Send and SendAndWait, with the command's wire bytes given as they are: they need not
  // be a valid command (malformed encodings, invalid UTF-8, deep nesting).
  bool SendRaw(std::string bytes);
  bool SendRaw(size_t stream, std::string bytes);
  std::optional<api::Ack> SendRawAndWait(std::string bytes, std::chrono::milliseconds timeout);
  // Ends the latest stream with `status` (OK ends it normally) once the commands queued
  // before have gone out and been answered. False when there is no open stream.
  bool EndStream(const grpc::Status& status);
  // Every stream opened from now on is ended at once with `status`; nullopt accepts them again.
  void RejectStreams(std::optional<grpc::Status> status);

  // ---- Calls

  // Every call in arrival order, command streams and refused calls included.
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
  // Whether unary calls are kept for Calls, Updates, Deltas and the like (the default). A load
  // run turns this off so that memory stays flat; the hooks still see every call.
  void KeepUnaryRecords(bool keep);
  // The answer to SendSyncCommandRequest: `commands` in order, then `end` after `hold`
  // (a cancelled call ends early).
  void SetSyncAnswer(std::vector<gateway::AgentCommand> commands, grpc::Status end = grpc::Status::OK,
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_GATEWAY_SERVER_H_
