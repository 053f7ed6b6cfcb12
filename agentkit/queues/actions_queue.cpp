/*
 * Keeps actions in a deque, where adding or taking at either end needs constant time. Actions are
 * moved in and out; Append with Shift gives first in, first out, while Unshift puts an action
 * ahead of those waiting.
 */
#include "agentkit/queues/actions_queue.h"

#include <iterator>
#include <utility>

namespace agentkit::queues {

ActionsQueue::~ActionsQueue() = default;

DequeActionsQueue& DequeActionsQueue::Append(gateway::Action action) {
  actions_.push_back(std::move(action));
  return *this;
}

DequeActionsQueue& DequeActionsQueue::Unshift(gateway::Action action) {
  actions_.push_front(std::move(action));
  return *this;
}

std::optional<gateway::Action> DequeActionsQueue::Shift() {
  // Calling front() on an empty deque is undefined, so the check comes first.
  if (actions_.empty()) return std::nullopt;
  gateway::Action action = std::move(actions_.front());
  actions_.pop_front();
  return action;
}

std::optional<gateway::Action> DequeActionsQueue::Pop() {
  if (actions_.empty()) return std::nullopt;
  gateway::Action action = std::move(actions_.back());
  actions_.pop_back();
  return action;
}

std::vector<gateway::Action> DequeActionsQueue::All() {
  std::vector<gateway::Action> all(std::make_move_iterator(actions_.begin()), std::make_move_iterator(actions_.end()));
  // The moved-from actions still occupy the deque; without this, Length would go on counting them.
  actions_.clear();
  return all;
}

std::unique_ptr<ActionsQueue> NewActionsQueue() { return std::make_unique<DequeActionsQueue>(); }

}  // namespace agentkit::queues
