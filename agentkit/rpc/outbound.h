// Outbound: the small executor that makes the asynchronous gateway calls.
//
// One thread ("outbound") owns a completion queue and does all the gRPC work of the calls:
// it starts each posted call and runs its completion. Callers only hand calls over under a
// lock, so they never wait on the network, and every access the calls make to their own
// state is ordered by that lock or happens on the one thread. Any number of calls may be in
// flight at once.
#ifndef AGENTKIT_RPC_OUTBOUND_H_
#define AGENTKIT_RPC_OUTBOUND_H_

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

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
  // Cancels the calls in flight, waits for their completions and joins the thread.
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Hands `call` to the outbound thread. False when the executor is stopping; the call is
  // then not started.
  bool Post(std::shared_ptr<Call> call);

 private:
  void Loop();
  void WakeLocked();

  grpc::CompletionQueue cq_;
  std::mutex mu_;
  grpc::Alarm wake_;                          // guarded by mu_ while it is being set
  bool wakePending_ = false;                  // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  std::deque<std::shared_ptr<Call>> posted_;  // guarded by mu_
  std::map<void*, std::shared_ptr<Call>> live_;  // outbound thread only
  std::thread thread_;
};

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_OUTBOUND_H_
