// The polling subscription: a thread that reads all of a device's values at a fixed rate
// and queues every reading for one reader.
#ifndef POLLING_POLLING_H_
#define POLLING_POLLING_H_

#include <chrono>
#include <memory>

#include "polling/fetcher.h"
#include "polling/subscription.h"

namespace polling {

// Starts polling `fetcher` on a new thread named "polling" and returns at once.
// - The first fetch starts at once; each later one `rate` after the previous fetch has
//   returned (a slow fetch stretches the cycle; a rate of zero or less polls back to back).
// - Every fetch, failed or not, queues one Update on Updates(). Fetching never waits for the
//   reader: unread results wait without limit and come out oldest first.
// - Close() stops the thread and returns once it has: at once when the thread is waiting
//   for the next fetch, after the running fetch has returned otherwise (its result is then
//   dropped unless a reader took it first). Results still unread are dropped and a reader of
//   Updates() sees the end of the queue. Close may be called from any thread, including the
//   reader's while it handles a result; a second call does nothing. Destroying the
//   subscription closes it.
// `fetcher` must stay valid until Close has returned (or the subscription is destroyed).
// A caller of Close that holds a lock which ReadAll also takes must make sure that the
// running fetch cannot wait for that lock for ever, or Close never returns.
std::shared_ptr<Subscription> NewPollingSubscription(std::chrono::nanoseconds rate, Fetcher& fetcher);

}  // namespace polling

#endif  // POLLING_POLLING_H_
