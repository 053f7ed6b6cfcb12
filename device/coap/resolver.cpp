/*
 * Runs blocking look-ups from a queue on a few worker threads: Lookup queues a job and starts a
 * thread if needed, Work takes jobs and calls back, and the destructor answers what is left.
 */
#include "device/coap/resolver.h"

#include <optional>
#include <utility>

#include "agentkit/runtime/thread.h"

namespace device::coap {

using agentkit::Error;
using agentkit::runtime::MutexLock;

Resolver::~Resolver() {
  std::vector<std::thread> threads;
  std::deque<Job> left;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined after its release, since the workers need mu_ to wake
    // and leave.
    threads.swap(threads_);
    left.swap(jobs_);
  }
  cv_.notify_all();
  for (std::thread& thread : threads) thread.join();
  for (Job& job : left) {
    job.done(Error::Format("lookup {}: the resolver has stopped", job.where.host), sockaddr_storage{}, 0);
  }
}

void Resolver::Lookup(HostPort where, Done done) {
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      jobs_.push_back({std::move(where), std::move(done)});
      if (idle_ == 0 && threads_.size() < kThreads) {
        threads_.emplace_back([this] {
          agentkit::runtime::SetCurrentThreadName("resolver");
          Work();
        });
      }
      cv_.notify_one();
      return;
    }
  }
  // After stopping, the callback runs on the calling thread.
  done(Error::Format("lookup {}: the resolver has stopped", where.host), sockaddr_storage{}, 0);
}

void Resolver::Work() {
  for (;;) {
    std::optional<Job> job;
    {
      MutexLock lock(mu_);
      ++idle_;
      lock.Wait(cv_, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Checked before the queue, so waiting jobs are left to the destructor.
      if (stopping_) return;
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    // The lock is released here, so a slow look-up holds up neither Lookup nor the other worker.
    const Error err = Resolve(job->where, address, length);
    job->done(err, address, length);
  }
}

}  // namespace device::coap
