/*
 * Runs CoAP exchanges over UDP on epoll threads. An IoShard turns its loop in a fixed order, ready
 * sockets, then due timers, then posted tasks, and a Channel keeps its socket, queue and current
 * exchange on that one thread, so they need no lock. A request goes from Submit to Enqueue and
 * Pump, which starts one exchange at a time; datagrams, socket errors and the timer lead to
 * Settle, which sends, re-arms the timer or calls Finish, and Finish reports the result and pumps
 * again. Other threads reach the shard through Post, or Run to wait.
 */
#include "device/coap/io_shard.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <random>
#include <system_error>

#include "agentkit/runtime/thread.h"

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;
using agentkit::runtime::MutexLock;

// The longest epoll wait without a timer due: a safety net only.
constexpr std::chrono::milliseconds kMaxWait{1000};
// Events taken per epoll_wait.
constexpr int kMaxEvents = 256;
// Due timers run per turn of the loop. Most timers send a request; between batches the loop
// reads the answers that came in meanwhile, so a burst of due polls does not hold back the
// readings already waiting.
constexpr int kTimersPerTurn = 32;
// The largest UDP payload: a single datagram of this size is read whole.
constexpr size_t kMaxDatagram = 65535;

std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

Token NewToken() {
  const uint64_t value = Random()();
  Token token;
  // The copy takes token.size() bytes out of an 8-byte value, so Token must not be longer than 8
  // bytes.
  std::memcpy(token.data(), &value, token.size());
  return token;
}

std::string ErrnoText(int error_number) { return std::error_code(error_number, std::system_category()).message(); }

}  // namespace

// An error that tests false counts as no reason given and yields "connection was closed: closed".
Error ConnectionClosed(const Error& reason) {
  return Error::WithCode(Code::kUnavailable,
                         "connection was closed: " + (reason ? reason.Text() : std::string("closed")));
}

// ---- IoShard ----

const TimeSource& SteadyTime() {
  struct Steady final : TimeSource {
    TimePoint Now() const override { return Clock::now(); }
  };
  // Never destroyed: the default engine's thread may still read it during static destruction.
  static const Steady* steady = new Steady;
  return *steady;
}

IoShard::IoShard(std::string thread_name, const TimeSource& time) : name_(std::move(thread_name)), time_(time) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "coap i/o shard");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ = std::thread([this, &started] {
    agentkit::runtime::SetCurrentThreadName(name_);
    thread_id_.store(std::this_thread::get_id());
    started.set_value();
    Loop();
  });
  running.wait();
}

IoShard::~IoShard() {
  Stop();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void IoShard::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_.load()) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  // Tasks are destroyed outside the lock: one may hold the last reference to a Channel, whose
  // destructor calls Post and would lock mu_ again.
  std::vector<Task> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(posted_);
  }
  stopped_ = true;
}

void IoShard::Post(Task task) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    // A non-empty queue already has a wake-up written for it, and RunPosted takes the whole queue
    // at once, so one write covers them all.
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

bool IoShard::Run(const Task& task) {
  if (OnThread()) {
    task();
    return true;
  }
  struct Waiter {
    agentkit::runtime::Mutex mu;
    std::condition_variable cv;
    bool ran GUARDED_BY(mu) = false;
  };
  // Shared because the caller may see ran and return while the shard thread is still unlocking the
  // mutex. The task can be held by reference, as Run returns only once it has run or can no longer
  // run.
  auto waiter = std::make_shared<Waiter>();
  Post([&task, waiter] {
    task();
    MutexLock lock(waiter->mu);
    waiter->ran = true;
    waiter->cv.notify_all();
  });
  // The shard never blocks, so the task runs within microseconds; the slices only notice a
  // shard that stopped before running it (its pending tasks are dropped).
  MutexLock lock(waiter->mu);
  while (!lock.WaitFor(waiter->cv, std::chrono::milliseconds(100),
                       [&]() REQUIRES(waiter->mu) { return waiter->ran; })) {
    if (stopped_.load()) return waiter->ran;
  }
  return true;
}

// Ids start at 1, which leaves 0 free to mean "no timer" in Channel. Of two timers with the same
// `when`, the one made first runs first.
IoShard::TimerId IoShard::At(TimePoint when, Task task) {
  const TimerId id = next_timer_++;
  timers_.emplace(id, std::move(task));
  timer_heap_.push({when, id});
  return id;
}

// A priority_queue cannot remove from its middle, so the heap entry stays until it reaches the
// top; only the task is released now.
void IoShard::CancelTimer(TimerId id) { timers_.erase(id); }

void IoShard::Watch(int fd, Task readable) {
  watched_[fd] = std::make_shared<Task>(std::move(readable));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
}

// Call this before closing fd: the kernel may hand the number out again right after close, and a
// late Unwatch would then remove the new owner's callback.
void IoShard::Unwatch(int fd) {
  if (watched_.erase(fd) == 0) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void IoShard::Loop() {
  epoll_event events[kMaxEvents];
  while (true) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    // Drop cancelled timers at the top of the heap so the wait is computed from a live one.
    while (!timer_heap_.empty() && !timers_.contains(timer_heap_.top().id)) timer_heap_.pop();
    // A timer left due by the last batch makes this wait zero.
    auto wait = kMaxWait;
    if (!timer_heap_.empty()) {
      const auto until = timer_heap_.top().when - Now();
      // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the timer is due. A
      // timer 5 ms overdue gives -5, raised to 0, and one 2500 ms away is capped at 1000.
      wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(until), std::chrono::milliseconds(0)));
    }
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, static_cast<int>(wait.count()));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t drained;
        // Drained before RunPosted takes the queue. The other way round, a Post landing between
        // the two would have its wake-up swallowed and its task would wait for the next timeout.
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &drained, sizeof(drained));
        continue;
      }
      auto it = watched_.find(fd);
      if (it == watched_.end()) continue;
      const std::shared_ptr<Task> callback = it->second;  // it may unwatch itself
      (*callback)();
    }
    // Timers come after the sockets, so an answer that has already arrived can settle its exchange
    // before the timeout of that exchange fires.
    RunDueTimers();
    RunPosted();
  }
}

void IoShard::RunDueTimers() {
  const TimePoint now = Now();
  for (int ran = 0; ran < kTimersPerTurn && !timer_heap_.empty() && timer_heap_.top().when <= now;) {
    const TimerId id = timer_heap_.top().id;
    timer_heap_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    // Moved out and erased first, so the running task can add or cancel timers without destroying
    // itself.
    Task task = std::move(it->second);
    timers_.erase(it);
    task();
    ++ran;
  }
}

void IoShard::RunPosted() {
  std::vector<Task> batch;
  {
    MutexLock lock(mu_);
    // Tasks run without the lock and may call Post; what they add goes to the emptied queue and
    // runs next turn.
    batch.swap(posted_);
  }
  for (Task& task : batch) task();
}

// ---- Engine ----

Engine::Engine(size_t shards) {
  if (shards == 0) shards = 1;
  for (size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<IoShard>(shards == 1 ? "coap-io" : "coap-io-" + std::to_string(i)));
  }
}

void Engine::Stop() {
  for (auto& shard : shards_) shard->Stop();
}

Engine& DefaultEngine() {
  static Engine* engine = new Engine(1);
  return *engine;
}

void StopDefaultEngine() { DefaultEngine().Stop(); }

// ---- Channel ----

Channel::Channel(IoShard& shard, Settings settings, const sockaddr_storage& remote, socklen_t length,
                 std::string address)
    : shard_(shard),
      settings_(std::move(settings)),
      remote_(remote),
      remote_length_(length),
      address_(std::move(address)) {}

Channel::~Channel() {
  if (fd_ < 0) return;
  const int fd = fd_;
  if (shard_.OnThread()) {
    shard_.Unwatch(fd);
    ::close(fd);
  } else {
    // The last reference can go on any thread, but watched_ belongs to the shard. The task
    // captures no `this`, which is gone by then.
    IoShard& shard = shard_;
    shard.Post([&shard, fd] {
      shard.Unwatch(fd);
      ::close(fd);
    });
  }
}

agentkit::Result<std::shared_ptr<Channel>> Channel::Open(IoShard& shard, const Settings& settings,
                                                        const sockaddr_storage& remote, socklen_t length,
                                                        const std::string& address) {
  // OpenSocket calls weak_from_this, so the channel must be owned by a shared_ptr first.
  std::shared_ptr<Channel> channel(new Channel(shard, settings, remote, length, address));
  Error err;
  if (!shard.Run([&] { err = channel->OpenSocket(); })) err = Error::New("the CoAP engine has stopped");
  if (err) return Error::Format("could not open connection to '{}': {}", address, err);
  return channel;
}

Error Channel::OpenSocket() {
  const int fd = ::socket(remote_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(ErrnoText(errno));
  // connect on a UDP socket sends nothing: it fixes the peer, so send and recv need no address and
  // the kernel reports ICMP errors on this socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote_), remote_length_) != 0) {
    const int error_number = errno;
    ::close(fd);
    return Error::New(ErrnoText(error_number));
  }
  fd_ = fd;
  endpoint_ = Endpoint{};
  endpoint_.next_mid = static_cast<uint16_t>(Random()());
  // A strong reference here would keep the channel alive for as long as its socket is watched, so
  // its destructor could not be what unwatches it.
  std::weak_ptr<Channel> weak = weak_from_this();
  shard_.Watch(fd_, [weak] {
    if (auto self = weak.lock()) self->OnReadable();
  });
  return {};
}

void Channel::CloseSocket() {
  if (fd_ < 0) return;
  shard_.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
}

Channel::RequestId Channel::Submit(Request request, Done done) {
  const RequestId id = next_id_.fetch_add(1);
  Pending pending{id, std::move(request), std::move(done)};
  if (shard_.OnThread()) {
    Enqueue(std::move(pending));
  } else {
    // Tasks run in the order posted, so a later Cancel from the same thread finds the request
    // already enqueued.
    shard_.Post([self = shared_from_this(), pending = std::move(pending)]() mutable { self->Enqueue(std::move(pending)); });
  }
  return id;
}

void Channel::Cancel(RequestId id, Error reason) {
  if (shard_.OnThread()) {
    CancelOnShard(id, reason);
    return;
  }
  shard_.Post([self = shared_from_this(), id, reason = std::move(reason)] { self->CancelOnShard(id, reason); });
}

void Channel::CloseSoon(const Error& reason) {
  shard_.Post([self = shared_from_this(), reason] { self->CloseOnShard(reason); });
}

void Channel::Close(const Error& reason) {
  auto self = shared_from_this();
  if (!shard_.Run([&] { CloseOnShard(reason); })) {
    // The engine has stopped: nothing runs on the shard any more.
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

void Channel::Enqueue(Pending pending) {
  if (closed_) {
    pending.done(ConnectionClosed(close_reason_));
    return;
  }
  queue_.push_back(std::move(pending));
  Pump();
}

void Channel::Pump() {
  // A completion callback may submit again, and Finish calls Pump itself. Within a running Pump
  // those nested calls return here and the outer loop takes the next request, so the stack does
  // not grow with the queue.
  if (pumping_) return;
  pumping_ = true;
  while (!closed_ && !exchange_ && !queue_.empty()) StartNext();
  pumping_ = false;
}

void Channel::StartNext() {
  Pending next = std::move(queue_.front());
  queue_.pop_front();
  // The socket is swapped only between exchanges, so none loses its answer to it. fd_ is -1 after
  // a failed reopen, and the next request then tries again.
  if (endpoint_.messages_sent >= settings_.rotate_after_messages || fd_ < 0) {
    CloseSocket();
    if (Error err = OpenSocket()) {
      next.done(Error::Format("could not open a socket to {}: {}", address_, err));
      return;
    }
  }
  current_id_ = next.id;
  current_done_ = std::move(next.done);
  exchange_ = std::make_unique<Exchange>(settings_, std::move(next.request), NewToken(), endpoint_);
  exchange_->Start(shard_.Now());
  Flush();
  Settle();
}

void Channel::Flush() {
  if (!exchange_) return;
  for (const Datagram& datagram : exchange_->TakeOutgoing()) {
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
      exchange_->OnSocketError(errno, shard_.Now());
      break;
    }
  }
}

void Channel::Settle() {
  if (!exchange_) return;
  // Whatever the last event asked to send goes out first (an ACK of a separate response).
  Flush();
  if (exchange_->Done()) {
    Finish(exchange_->TakeResult());
    return;
  }
  if (timer_) shard_.CancelTimer(timer_);
  timer_ = 0;
  if (const std::optional<TimePoint> deadline = exchange_->Deadline()) {
    std::weak_ptr<Channel> weak = weak_from_this();
    const RequestId id = current_id_;
    timer_ = shard_.At(*deadline, [weak, id] {
      auto self = weak.lock();
      // The id check stops a timer of a finished exchange from acting on the one that followed it.
      if (!self || self->current_id_ != id || !self->exchange_) return;
      self->timer_ = 0;
      self->exchange_->OnTimer(self->shard_.Now());
      self->Settle();
    });
  }
}

void Channel::Finish(RequestResult result) {
  if (timer_) shard_.CancelTimer(timer_);
  timer_ = 0;
  exchange_.reset();
  current_id_ = 0;
  // Moved out before it runs, since the callback may submit a request that starts a new exchange
  // and fills current_done_ again.
  Done done = std::move(current_done_);
  current_done_ = nullptr;
  if (done) done(std::move(result));
  Pump();
}

// One datagram per readiness report. The socket is registered level-triggered, so whatever is
// left is reported again on the next turn of the loop; an answer then costs one recv rather
// than a second one that finds the socket empty, and a chatty device cannot hold the loop.
void Channel::OnReadable() {
  // Shared by the channels of a thread: the next read overwrites it, so anything kept from a
  // datagram must be copied.
  static thread_local std::vector<uint8_t> buffer(kMaxDatagram + 1);
  if (fd_ < 0) return;
  ssize_t n = 0;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // An ICMP error for this socket (a refused port): it belongs to the exchange in flight.
    const int error_number = errno;
    if (exchange_) {
      exchange_->OnSocketError(error_number, shard_.Now());
      Settle();
    }
    return;
  }
  const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(n));
  if (exchange_ && exchange_->OnDatagram(datagram, shard_.Now())) {
    Settle();
    return;
  }
  // Nothing in flight claimed the datagram, for instance a late answer to a cancelled request. The
  // reply, if any, is sent once without checking the result.
  if (std::optional<Datagram> reply = AnswerStray(datagram, endpoint_)) {
    [[maybe_unused]] ssize_t sent = ::send(fd_, reply->data(), reply->size(), 0);
  }
}

void Channel::CancelOnShard(RequestId id, const Error& reason) {
  if (id == current_id_ && exchange_) {
    Finish(reason);
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    Done done = std::move(it->done);
    // Erased before the callback runs, as done may change the queue and invalidate the iterator.
    queue_.erase(it);
    done(reason);
    return;
  }
}

void Channel::CloseOnShard(const Error& reason) {
  // The first close wins. closed_ is set before the callbacks run, so a request they submit fails
  // at once instead of entering the queue.
  if (closed_.exchange(true)) return;
  close_reason_ = reason;
  CloseSocket();
  if (timer_) shard_.CancelTimer(timer_);
  timer_ = 0;
  const Error closed = ConnectionClosed(reason);
  exchange_.reset();
  Done current = std::move(current_done_);
  current_done_ = nullptr;
  current_id_ = 0;
  std::deque<Pending> queued;
  // Taken out whole, so callbacks cannot disturb the loop over the queued requests.
  queued.swap(queue_);
  if (current) current(closed);
  for (Pending& pending : queued) pending.done(closed);
}

}  // namespace device::coap
