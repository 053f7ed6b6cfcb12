// Held-back actions of one thing, in arrival order.
#ifndef AGENTKIT_QUEUES_ACTIONS_QUEUE_H_
#define AGENTKIT_QUEUES_ACTIONS_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "gateway/gateway.pb.h"

namespace agentkit::queues {

// An ordered list of actions, front to back. No lock of its own: one task uses a queue at a
// time.
class ActionsQueue {
 public:
  virtual ~ActionsQueue();
  // Adds at the back.
  virtual ActionsQueue& Append(gateway::Action action) = 0;
  // Adds at the front.
  virtual ActionsQueue& Unshift(gateway::Action action) = 0;
  // Removes and returns the front; empty when there is none.
  virtual std::optional<gateway::Action> Shift() = 0;
  // Removes and returns the back; empty when there is none.
  virtual std::optional<gateway::Action> Pop() = 0;
  // Every action front to back; the queue is left empty.
  virtual std::vector<gateway::Action> All() = 0;
  virtual bool IsEmpty() const = 0;
  virtual size_t Length() const = 0;
};

// The ActionsQueue that NewActionsQueue makes, on a deque.
class DequeActionsQueue : public ActionsQueue {
 public:
  DequeActionsQueue& Append(gateway::Action action) override;
  DequeActionsQueue& Unshift(gateway::Action action) override;
  std::optional<gateway::Action> Shift() override;
  std::optional<gateway::Action> Pop() override;
  std::vector<gateway::Action> All() override;
  bool IsEmpty() const override { return actions_.empty(); }
  size_t Length() const override { return actions_.size(); }

 private:
  std::deque<gateway::Action> actions_;
};

std::unique_ptr<ActionsQueue> NewActionsQueue();

}  // namespace agentkit::queues

#endif  // AGENTKIT_QUEUES_ACTIONS_QUEUE_H_
