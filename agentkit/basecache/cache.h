// The thing cache: a typed, thread-safe key/item store. The agent keeps its devices in one,
// keyed by thing id.
#ifndef AGENTKIT_BASECACHE_CACHE_H_
#define AGENTKIT_BASECACHE_CACHE_H_

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentkit/basecache/cache_value.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::basecache {

class AgentCache {
 public:
  virtual ~AgentCache() = default;
  // Every stored item, in no defined order; a snapshot.
  virtual std::vector<CacheItem> All() const = 0;
  // Removes every entry; the fixed types stay fixed.
  virtual Error Clean() = 0;
  virtual bool Contains(const CacheKey& key) const = 0;
  // ErrNotFound when there was no entry.
  virtual Error Delete(const CacheKey& key) = 0;
  // ErrNotFound when nothing is stored under the key.
  virtual Result<CacheItem> Get(const CacheKey& key) const = 0;
  // Fixes both types from the models; ErrCacheAlreadyInitialized when both are fixed already.
  virtual Error InitCache(std::optional<CacheKey> keysModel, std::optional<CacheItem> itemsModel) = 0;
  // Stores `item` under `key`, replacing an item under an equal key. Refuses a key or item of
  // another type than the fixed one ("Key type %T is invalid; only type %s is allowed",
  // "Item type %T is invalid; only type %s is allowed"); an unfixed type is fixed by it.
  virtual Error Save(const CacheKey& key, const CacheItem& item) = 0;
};

// Every operation may be called from any number of threads. Lookups (Get, Contains) take
// only shared locks of one shard of the map and never block one another.
class InMemoryCache final : public AgentCache {
 public:
  InMemoryCache(std::optional<CacheKey> keysModel, std::optional<CacheItem> itemsModel);

  std::vector<CacheItem> All() const override;
  Error Clean() override;
  bool Contains(const CacheKey& key) const override;
  Error Delete(const CacheKey& key) override;
  Result<CacheItem> Get(const CacheKey& key) const override;
  Error InitCache(std::optional<CacheKey> keysModel, std::optional<CacheItem> itemsModel) override;
  Error Save(const CacheKey& key, const CacheItem& item) override;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable runtime::SharedMutex mu;
    std::unordered_map<CacheKey, CacheItem, CacheKeyHash> items GUARDED_BY(mu);
  };
  Shard& ShardOf(const CacheKey& key) const { return shards_[key.Hash() % kShards]; }

  // Guarded by types_mu_.
  mutable runtime::SharedMutex types_mu_;
  std::optional<TypeTag> keysType_ GUARDED_BY(types_mu_);
  std::optional<TypeTag> itemsType_ GUARDED_BY(types_mu_);  // the object type items refer to

  // Each guarded by its own mu.
  mutable std::array<Shard, kShards> shards_;
};

// An empty cache whose key and item types are those of the models (an absent model leaves
// that type unfixed). The models themselves are not stored.
std::shared_ptr<AgentCache> NewInMemoryCache(std::optional<CacheKey> keysModel,
                                             std::optional<CacheItem> itemsModel);

}  // namespace agentkit::basecache

#endif  // AGENTKIT_BASECACHE_CACHE_H_
