// Outbound: the small executor that makes the asynchronous gateway calls.
//
// One thread ("outbound") owns a completion queue and does all the gRPC work of the calls:
// it starts each posted call and runs its completion. Callers only hand calls over under a
// lock, so they never wait on the network, and every access the calls make to their own
// state is ordered by that lock or happens on the one thread. At most a thousand calls are in
// flight at once; later ones are started, in order, as earlier ones complete.
#ifndef AGENTKIT_RPC_OUTBOUND_H_
#define AGENTKIT_RPC_OUTBOUND_H_

#include <memory>
#include <thread>

namespace grpc {
class CompletionQueue;
}

namespace agentkit::rpc {

class Outbound {
 public:
  // One asynchronous call. Start and Complete run on the outbound thread; Cancel on any.
  class Call {
   public:
    virtual ~Call();
    // Starts the call on `cq`; its completion is to come back with `tag`.
    virtual void Start(grpc::CompletionQueue* cq, void* tag) = 0;
    // The call has completed (its tag came back).
    virtual void Complete() = 0;
    // Asks gRPC to end the call early; it still completes.
    virtual void Cancel() = 0;
  };

  Outbound();
  // Cancels the calls in flight and joins the thread once their completions have run. When
  // the last owner lets go on the outbound thread itself (a completion released it), the
  // thread finishes on its own and the reaper joins it.
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Hands `call` to the outbound thread. False when the executor is stopping; the call is
  // then not started.
  bool Post(std::shared_ptr<Call> call);

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;  // shared with the thread, which may outlive this
  std::thread thread_;
};

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_OUTBOUND_H_
