/*
 * Keeps one observation per observed property in step with the plan and turns what it yields into
 * readings for the outlet. Sync posts Reconcile to the loop, which starts and ends entries through
 * Begin and End. Responses, timers and the notifications an observation does not ignore then lead
 * to Drive, which submits requests, arms the timer and passes deliveries to Offer, where the
 * newest reading waits for its turn. Entries change on the loop thread, and late callbacks check
 * `ended` and `stopped_` before they act.
 */
#include "device/observer.h"

#include <atomic>
#include <optional>
#include <utility>

#include "device/metrics.h"
#include "device/errors.h"

namespace device {
namespace {

using device::ObserveState;
using coap::Observation;

// An ended observation belongs to no gauge, so CountState takes its entry out of the figures.
std::optional<ObserveState> MetricState(Observation::State state) {
  switch (state) {
    case Observation::State::kRegistering:
      return ObserveState::kRegistering;
    case Observation::State::kRegistered:
      return ObserveState::kRegistered;
    case Observation::State::kPolling:
      return ObserveState::kPolling;
    case Observation::State::kReregistering:
      return ObserveState::kReregistering;
    case Observation::State::kEnded:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Request and timer callbacks share ownership, so an entry can outlive its place in `entries_`;
// `ended` tells them to leave it alone.
struct Observer::Entry {
  // `read` must stay declared before `observation`, which takes its path from the member because
  // `planned` has been moved from by then.
  Entry(PlannedRead planned, coap::Clock::duration rate, coap::Clock::duration margin,
        std::shared_ptr<Outlet::Source> source)
      : read(std::move(planned)),
        observation(read.path, coap::RandomToken(), rate, margin),
        source(std::move(source)) {}

  const PlannedRead read;
  Observation observation;
  const std::shared_ptr<Outlet::Source> source;
  coap::EventLoop::TimerId timer = 0;
  coap::TimePoint armedAt{};  // when `timer` fires
  std::optional<ObserveState> counted;  // the state this entry adds to the metrics
  uint64_t reregistrationsCounted = 0;
  bool handedBack = false;  // polled by the device's poller
  std::optional<Reading> waiting;  // for the property's turn
  // True from the call of Turn until its callback runs, so at most one turn is asked for at a
  // time.
  bool turnAsked = false;
  bool ended = false;
};

// `loop_` is taken from `connection_`, which must therefore be non-null and declared first.
Observer::Observer(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
                   std::chrono::milliseconds margin, std::shared_ptr<const PlanHolder> plan,
                   std::shared_ptr<const Outlet> outlet, HandBack handBack, agentkit::logger::Logger logger)
    : connection_(std::move(connection)),
      loop_(connection_->Loop()),
      rate_(rate),
      margin_(margin),
      plan_(std::move(plan)),
      outlet_(std::move(outlet)),
      handBack_(std::move(handBack)),
      logger_(std::move(logger)) {}

Observer::~Observer() NO_THREAD_SAFETY_ANALYSIS {
  // No task of this observer runs any more; its entries still count in the metrics.
  for (auto& [name, entry] : entries_) {
    // Finds entries only if Stop never ran; Stop empties the map and End takes back each count.
    if (entry->counted) device::Metrics().observed[device::Index(*entry->counted)].Add(-1);
  }
}

void Observer::Start() { Sync(); }

void Observer::Sync() {
  if (stopped_) return;
  // The task holds the observer until Reconcile has run. shared_from_this needs a shared_ptr
  // owner, so Start and Sync cannot be called from the constructor.
  loop_.Post([self = shared_from_this()] {
    self->loop_.AssertOnThread();
    self->Reconcile();
  });
}

void Observer::Reconcile() {
  if (stopped_) return;
  // The pointers lead into the plan, which the local `plan` keeps alive until the last Begin has
  // copied its read. Without a plan nothing is wanted and every entry ends.
  std::map<std::string, const PlannedRead*> wanted;
  const std::shared_ptr<const PollPlan> plan = plan_->Get();
  if (plan) {
    for (const PlannedRead& read : *plan) {
      if (read.observe && !read.error) wanted[read.name] = &read;
    }
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto found = wanted.find(it->first);
    // An entry with the same name and path keeps its registration and token. If b moves from /y to
    // /z, the old entry ends here and a new one begins below, after all the ends.
    if (found != wanted.end() && found->second->path == it->second->read.path) {
      wanted.erase(found);
      ++it;
      continue;
    }
    EntryPtr entry = it->second;
    it = entries_.erase(it);
    End(entry, nullptr);
  }
  for (const auto& [name, read] : wanted) Begin(*read);
}

void Observer::Begin(const PlannedRead& read) {
  auto entry = std::make_shared<Entry>(read, std::chrono::duration_cast<coap::Clock::duration>(rate_), margin_,
                                       outlet_->NewSource());
  entries_[read.name] = entry;
  std::weak_ptr<Observer> weak = weak_from_this();
  std::weak_ptr<Entry> weakEntry = entry;
  // Listening starts before Drive submits the registration, so an early notification finds its
  // listener. The weak pointers keep the listener from owning the observer, which itself owns the
  // connection.
  connection_->Listen(entry->observation.Token(), [weak, weakEntry](const coap::Message& message) {
    auto self = weak.lock();
    auto held = weakEntry.lock();
    if (!self || !held) return;
    self->loop_.AssertOnThread();
    self->OnNotification(held, message);
  });
  entry->observation.Start(loop_.Now());
  Drive(entry);
}

void Observer::End(const EntryPtr& entry, std::function<void()> ended) {
  // Set first, so that callbacks still under way do nothing more with this entry.
  entry->ended = true;
  entry->waiting.reset();
  entry->source->AssertOnLoop();
  entry->source->Stop();
  // Takes the property back from the poller after a plan change; while stopping, the poller is not
  // told.
  if (entry->handedBack && handBack_ && !stopped_) handBack_(entry->read.name, false);
  if (entry->timer) loop_.CancelTimer(entry->timer);
  entry->timer = 0;
  if (entry->counted) device::Metrics().observed[device::Index(*entry->counted)].Add(-1);
  entry->counted.reset();
  const coap::MessageToken token = entry->observation.Token();
  std::optional<coap::Request> deregistration = entry->observation.Deregister();
  if (!deregistration) {
    connection_->Forget(token);
    if (ended) ended();
    return;
  }
  // The token is forgotten only once the device has answered (or the request gave up): what it
  // notifies meanwhile is acknowledged rather than reset.
  connection_->Submit(std::move(*deregistration),
                      [connection = connection_, token, ended = std::move(ended)](coap::RequestResult) {
                        // Holds the connection rather than the observer, so the token is forgotten
                        // even if the observer is gone by then.
                        connection->Loop().AssertOnThread();
                        connection->Forget(token);
                        if (ended) ended();
                      });
}

void Observer::Stop(std::function<void()> deregistered) {
  loop_.AssertOnThread();
  stopped_ = true;
  std::map<std::string, EntryPtr> entries;
  // With `entries_` emptied first, nothing that End calls can disturb the map walked below.
  entries.swap(entries_);
  // Set to the full number before the first End, because End may call back at once. With three
  // entries of which two need no request, it goes from 3 to 1 and reaches 0 with the last answer.
  auto remaining = std::make_shared<size_t>(entries.size());
  auto done = std::make_shared<std::function<void()>>(std::move(deregistered));
  // No End will run to count down, so the callback is called here, before Stop returns.
  if (entries.empty()) {
    if (*done) (*done)();
    return;
  }
  for (auto& [name, entry] : entries) {
    End(entry, [remaining, done] {
      if (--*remaining == 0 && *done) (*done)();
    });
  }
}

void Observer::Drive(const EntryPtr& entry) {
  if (entry->ended || stopped_) return;
  Observation& observation = entry->observation;
  // The result leads back to Drive, which then takes the next request, if there is one.
  if (std::optional<coap::Request> request = observation.TakeRequest()) {
    std::weak_ptr<Observer> weak = weak_from_this();
    connection_->Submit(std::move(*request), [weak, entry](coap::RequestResult result) {
      auto self = weak.lock();
      if (!self) return;
      self->loop_.AssertOnThread();
      if (entry->ended || self->stopped_) return;
      entry->observation.OnResult(std::move(result), self->loop_.Now());
      self->Drive(entry);
    });
  }
  // A timer that fires before the deadline is kept: the observation ignores it and it is armed
  // again then. Freshness moves with every notification, and this spares a timer each.
  const std::optional<coap::TimePoint> due = observation.Deadline();
  // Armed for 10 s with the deadline now at 15 s, the timer stays; with the deadline at 7 s, it is
  // cancelled and armed anew.
  if (entry->timer && (!due || entry->armedAt > *due)) {
    loop_.CancelTimer(entry->timer);
    entry->timer = 0;
  }
  if (due && !entry->timer) {
    std::weak_ptr<Observer> weak = weak_from_this();
    entry->armedAt = *due;
    entry->timer = loop_.At(*due, [weak, entry] {
      auto self = weak.lock();
      if (!self) return;
      self->loop_.AssertOnThread();
      // Cleared before Drive, which would otherwise take the spent timer for a pending one and arm
      // none.
      entry->timer = 0;
      if (entry->ended || self->stopped_) return;
      entry->observation.OnTimer(self->loop_.Now());
      self->Drive(entry);
    });
  }
  // Must come before `handedBack` is set below, since CountState logs the change to polling only
  // while it is false.
  CountState(*entry);
  const bool ended = observation.DeliveryEndsObservation();
  if (std::optional<coap::RequestResult> delivery = observation.TakeDelivery(); delivery && ended) {
    // Said as it is: the device ended the observation; it is registered again at the rate.
    Metrics().ReadFailed(ReadFailure::kResponse);
    Offer(entry, {ValueMap{}, delivery->error()});
  } else if (delivery) {
    agentkit::Result<agentkit::protoutils::NativeValue> value = TakeRead(entry->read, *delivery);
    if (!value.ok()) {
      // A gone device gives no value map at all; any other failure gives an empty one beside the
      // error.
      Offer(entry, {DeviceGone(value.error()) ? std::nullopt : std::optional<ValueMap>(ValueMap{}), value.error()});
    } else {
      ValueMap values;
      values.emplace(entry->read.name, std::move(value).value());
      Offer(entry, {std::move(values), {}});
    }
  }
  if (observation.GetState() == Observation::State::kPolling && !entry->handedBack) {
    // The device does not offer observation of it: read with the device's other properties,
    // on the poller's grid and through the same window.
    entry->handedBack = true;
    if (handBack_) handBack_(entry->read.name, true);
  }
}

void Observer::CountState(Entry& entry) {
  DeviceMetrics& metrics = Metrics();
  const std::optional<ObserveState> state = MetricState(entry.observation.GetState());
  // From registering to registered, one gauge loses 1 and the other gains 1; an unchanged state
  // touches neither.
  if (state != entry.counted) {
    if (entry.counted) metrics.observed[device::Index(*entry.counted)].Add(-1);
    if (state) metrics.observed[device::Index(*state)].Add(1);
    entry.counted = state;
  }
  const uint64_t reregistrations = entry.observation.Reregistrations();
  if (reregistrations != entry.reregistrationsCounted) {
    // The observation keeps a running total, so only the growth is added: a total of 3 with 1
    // already counted adds 2.
    metrics.reregistrations.Add(reregistrations - entry.reregistrationsCounted);
    entry.reregistrationsCounted = reregistrations;
  }
  if (state == ObserveState::kPolling && !entry.handedBack) {
    logger_.Info("The device does not offer observation of this resource; it is polled instead",
                 agentkit::logger::String("property", entry.read.name),
                 agentkit::logger::String("path", entry.read.path));
  }
}

void Observer::OnNotification(const EntryPtr& entry, const coap::Message& message) {
  if (entry->ended || stopped_) return;
  // Counted before the observation judges the message, so ignored notifications are in the figure
  // too.
  device::Metrics().notifications.Add();
  if (entry->observation.OnNotification(message, loop_.Now()) == Observation::Verdict::kIgnored) return;
  Drive(entry);
}

// If 20, 21 and 22 arrive before the turn comes, only 22 is handed on and two replacements are
// counted. A failure takes the slot just as a value does.
void Observer::Offer(const EntryPtr& entry, Reading reading) {
  if (entry->waiting) device::Metrics().notificationsReplaced.Add();
  entry->waiting = std::move(reading);
  if (entry->turnAsked) return;
  entry->turnAsked = true;
  entry->source->AssertOnLoop();
  entry->source->Turn([weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
    auto self = weak.lock();
    auto held = weakEntry.lock();
    if (!self || !held) return;
    self->loop_.AssertOnThread();
    // Cleared before the checks and the hand-over, so that the next Offer asks for a new turn.
    held->turnAsked = false;
    if (held->ended || self->stopped_ || !held->waiting) return;
    // Moved out first, so the slot is already free for a newer reading when Hand runs.
    Reading next = std::move(*held->waiting);
    held->waiting.reset();
    held->source->AssertOnLoop();
    held->source->Hand(std::move(next));
  });
}

}  // namespace device
