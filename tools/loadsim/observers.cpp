/*
 * Keeps a table of observers and sends them periodic and flood notifications in batches. Register
 * and Deregister change an entry and its generation; Notify gathers entry indexes from due_ and
 * floods_ into pending_, which SendPending encodes and hands to SendAll. Entries are not removed
 * from entries_, so the indexes held in index_, due_ and resources_ stay valid. Notify returns how
 * long the caller may wait before calling again.
 */
#include "tools/loadsim/observers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace tools::loadsim {

namespace {

// Notifications gathered and sent per call of Notify, so that a flood that fell behind cannot
// hold the loop.
constexpr size_t kChunk = 4096;

}  // namespace

uint64_t SendAll(int fd, mmsghdr* messages, unsigned count, Counts& counts) {
  unsigned done = 0;
  uint64_t sent = 0;
  while (done < count) {
    const int n = sendmmsg(fd, messages + done, count - done, 0);
    // An error means that the first datagram of this call failed, which is messages[done]. If the
    // third of five fails, the calls return 2, -1 and 2: four sent, one failure.
    if (n < 0) {
      if (errno == EINTR) continue;
      ++counts.sendFailures;
      ++done;
      continue;
    }
    done += static_cast<unsigned>(n);
    sent += static_cast<uint64_t>(n);
  }
  return sent;
}

// The parts before the token have a fixed size, so different observers cannot share a key.
std::string Observers::Key(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength) {
  const auto index = static_cast<uint32_t>(port);
  std::string key(reinterpret_cast<const char*>(&index), sizeof index);
  key.append(reinterpret_cast<const char*>(&peer.sin_addr), sizeof(peer.sin_addr));
  key.append(reinterpret_cast<const char*>(&peer.sin_port), sizeof(peer.sin_port));
  key.append(reinterpret_cast<const char*>(token), tokenLength);
  return key;
}

std::string Observers::ResourceKey(size_t port, std::string_view path) {
  const auto index = static_cast<uint32_t>(port);
  std::string key(reinterpret_cast<const char*>(&index), sizeof index);
  key.append(path);
  return key;
}

// Rounds up to match the division in Notify, which rounds down: at 3 a second, round 1 is due
// after 333334 microseconds, when 333334 * 3 / 1'000'000 first reaches 1.
int64_t Observers::FloodRun::RoundAt(uint64_t n) const {
  return start + static_cast<int64_t>((n * 1'000'000 + perSecond - 1) / perSecond);
}

void Observers::Register(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength,
                         std::string_view path, int64_t now) {
  auto [it, added] = index_.try_emplace(Key(port, peer, token, tokenLength), entries_.size());
  if (added) entries_.push_back({});
  Entry& entry = entries_[it->second];
  std::string resource = ResourceKey(port, path);
  if (added || entry.resource != resource) {
    // Without this, floods of the old resource would still reach an observer that moved to another
    // path.
    if (!added) std::erase(resources_[entry.resource], it->second);
    resources_[resource].push_back(it->second);
    entry.resource = std::move(resource);
    entry.path = std::string(path);
  }
  entry.port = static_cast<uint32_t>(port);
  entry.peer = peer;
  std::memcpy(entry.token.data(), token, tokenLength);
  entry.tokenLength = tokenLength;
  entry.alive = true;
  // Makes the Due of an earlier registration stale, so registering again does not double the
  // notifications.
  ++entry.generation;
  ++sequence_;
  due_.push_back({now + period_, it->second, entry.generation});
}

void Observers::Deregister(size_t port, const sockaddr_in& peer, const uint8_t* token, size_t tokenLength) {
  const auto it = index_.find(Key(port, peer, token, tokenLength));
  if (it == index_.end()) return;
  entries_[it->second].alive = false;
  // The entry's Due stays queued until Notify meets it and drops it for its old generation.
  ++entries_[it->second].generation;
}

void Observers::Flood(size_t port, std::string_view path, uint32_t perSecond, double seconds, int64_t now) {
  if (perSecond == 0) return;
  // At least one round: 10 a second for 0.01 seconds rounds to 0 and becomes 1.
  FloodRun run{ResourceKey(port, path), perSecond, now,
               std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(perSecond * seconds))), 0};
  const auto same = std::find_if(floods_.begin(), floods_.end(),
                                 [&](const FloodRun& flood) { return flood.resource == run.resource; });
  if (same != floods_.end()) {
    *same = std::move(run);
  } else {
    floods_.push_back(std::move(run));
  }
}

int Observers::Notify(const std::vector<int>& sockets, int64_t now, int64_t stampMicros, const Treat* treat,
                      Counts& counts) {
  pending_.clear();
  bool more = false;
  while (!due_.empty() && due_.front().at <= now) {
    if (pending_.size() >= kChunk) {
      more = true;
      break;
    }
    const Due due = due_.front();
    due_.pop_front();
    const Entry& entry = entries_[due.index];
    if (!entry.alive || entry.generation != due.generation) continue;
    pending_.push_back(due.index);
    // Counted from the due time, not from now, so lateness does not add up. An entry several
    // periods behind comes up again in this loop, once per missed period.
    due_.push_back({due.at + period_, due.index, due.generation});
  }
  for (auto flood = floods_.begin(); flood != floods_.end();) {
    const uint64_t elapsed = now > flood->start ? static_cast<uint64_t>(now - flood->start) : 0;
    const uint64_t owed = std::min(flood->total, elapsed * flood->perSecond / 1'000'000);
    const auto found = resources_.find(flood->resource);
    size_t observers = 0;
    if (found != resources_.end()) {
      for (const size_t index : found->second) observers += entries_[index].alive ? 1 : 0;
    }
    // Observers that come later get no backlog. It also keeps the loop below from running, and so
    // from using found, when the resource has no list.
    if (observers == 0) flood->rounds = std::max(flood->rounds, owed);  // nobody to tell
    while (flood->rounds < owed) {
      // A round is sent whole or left for the next call: with 4000 pending, 100 observers must
      // wait. A round larger than kChunk goes out when pending_ is empty, or it would never fit.
      if (!pending_.empty() && pending_.size() + observers > kChunk) {
        more = true;
        break;
      }
      for (const size_t index : found->second) {
        if (entries_[index].alive) pending_.push_back(index);
      }
      ++flood->rounds;
    }
    if (flood->rounds >= flood->total) {
      flood = floods_.erase(flood);
    } else {
      ++flood;
    }
  }
  SendPending(sockets, stampMicros, treat, counts);
  if (more) return 0;
  int64_t next = std::numeric_limits<int64_t>::max();
  if (!due_.empty()) next = due_.front().at;
  for (const FloodRun& flood : floods_) next = std::min(next, flood.RoundAt(flood.rounds + 1));
  if (next == std::numeric_limits<int64_t>::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that a wait of 1 microsecond gives 1 and not 0, which would have the caller
  // call again too early.
  return static_cast<int>(std::min<int64_t>((next - now + 999) / 1000, INT_MAX));
}

void Observers::SendPending(const std::vector<int>& sockets, int64_t stampMicros, const Treat* treat,
                            Counts& counts) {
  static std::array<std::array<uint8_t, kMaxReplySize>, kBatch> out;
  static std::array<iovec, kBatch> vecs;
  static std::array<mmsghdr, kBatch> messages;
  // One system call sends to one port's socket: the notifications of a port go together, each
  // observer's still in the order of their sequence numbers.
  const auto byPort = [&](size_t a, size_t b) { return entries_[a].port < entries_[b].port; };
  if (!std::is_sorted(pending_.begin(), pending_.end(), byPort)) {
    std::stable_sort(pending_.begin(), pending_.end(), byPort);
  }
  unsigned batched = 0;
  uint32_t port = 0;
  const auto flush = [&] {
    if (batched > 0) counts.notifications += SendAll(sockets[port], messages.data(), batched, counts);
    batched = 0;
  };
  for (const size_t index : pending_) {
    Entry& entry = entries_[index];
    const Treatment how = treat != nullptr ? (*treat)(entry.port, entry.path) : Treatment{};
    // Skipped before mid_ and sequence_ advance, so silence uses up no numbers. The schedule has
    // already moved on, so these notifications are not made up later.
    if (how.silent) continue;
    // The batch must leave on its own port's socket before port changes: entries on ports 0, 0 and
    // 1 make two sends, of 2 and 1.
    if (batched > 0 && entry.port != port) flush();
    port = entry.port;
    const size_t size = EncodeNotification(entry.token.data(), entry.tokenLength, mid_++, sequence_++, stampMicros,
                                           out[batched].data(), out[batched].size(), how.garbage);
    vecs[batched] = {out[batched].data(), size};
    messages[batched] = {};
    messages[batched].msg_hdr.msg_iov = &vecs[batched];
    messages[batched].msg_hdr.msg_iovlen = 1;
    messages[batched].msg_hdr.msg_name = &entry.peer;
    messages[batched].msg_hdr.msg_namelen = sizeof(entry.peer);
    if (++batched == kBatch) flush();
  }
  flush();
  pending_.clear();
}

}  // namespace tools::loadsim
