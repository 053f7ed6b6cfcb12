/*
 * Keeps items in a hash map split into shards, each behind its own lock, so that work on different
 * shards does not contend. The permitted key and item types sit behind a separate lock, which Save
 * releases before it takes a shard's; no method holds two locks at once. Operations over the whole
 * cache visit the shards in turn and therefore do not see or change them at a single moment.
 */
#include "agentkit/basecache/cache.h"

#include <mutex>

#include <fmt/format.h>

#include "agentkit/errors/errors.h"

namespace agentkit::basecache {

using runtime::ReaderLock;
using runtime::WriterLock;

using agentkit::ErrCacheAlreadyInitialized;
using agentkit::ErrNotFound;

InMemoryCache::InMemoryCache(std::optional<CacheKey> keysModel, std::optional<CacheItem> itemsModel) {
  if (keysModel) keysType_ = keysModel->Type();
  if (itemsModel) itemsType_ = itemsModel->ObjectType();
}

std::shared_ptr<AgentCache> NewInMemoryCache(std::optional<CacheKey> keysModel,
                                             std::optional<CacheItem> itemsModel) {
  return std::make_shared<InMemoryCache>(std::move(keysModel), std::move(itemsModel));
}

// A type that was fixed alone is discarded and taken anew from the models. A successful Save
// leaves both types fixed, so this call is refused from then on.
Error InMemoryCache::InitCache(std::optional<CacheKey> keysModel, std::optional<CacheItem> itemsModel) {
  WriterLock lock(types_mu_);
  if (keysType_ && itemsType_) return ErrCacheAlreadyInitialized;
  keysType_.reset();
  itemsType_.reset();
  if (keysModel) keysType_ = keysModel->Type();
  if (itemsModel) itemsType_ = itemsModel->ObjectType();
  return {};
}

Error InMemoryCache::Save(const CacheKey& key, const CacheItem& item) {
  {
    // Exclusive even for a mere check, because the check and the fixing of a type must be one
    // step: otherwise two first saves with different types could both pass.
    WriterLock lock(types_mu_);
    if (!keysType_) {
      keysType_ = key.Type();
    } else if (!(key.Type() == *keysType_)) {
      return Error::Format("Key type {} is invalid; only type {} is allowed", key.Type().name, keysType_->name);
    }
    if (!itemsType_) {
      itemsType_ = item.ObjectType();
    } else if (!(item.ObjectType() == *itemsType_)) {
      return Error::Format("Item type {} is invalid; only type {} is allowed", item.TypeName(), itemsType_->name);
    }
  }
  // The key's hash selects the shard: a hash of 35 lands in shard 35 % 16 = 3.
  Shard& shard = ShardOf(key);
  WriterLock lock(shard.mu);
  shard.items.insert_or_assign(key, item);
  return {};
}

bool InMemoryCache::Contains(const CacheKey& key) const {
  const Shard& shard = ShardOf(key);
  ReaderLock lock(shard.mu);
  return shard.items.contains(key);
}

Result<CacheItem> InMemoryCache::Get(const CacheKey& key) const {
  const Shard& shard = ShardOf(key);
  ReaderLock lock(shard.mu);
  auto it = shard.items.find(key);
  if (it == shard.items.end()) return ErrNotFound;
  // Copies the shared reference while the lock is held, so the object outlives a later Delete.
  return it->second;
}

Error InMemoryCache::Delete(const CacheKey& key) {
  // Declared ahead of the lock because locals are destroyed in reverse order; dropping the last
  // reference runs the object's destructor, which must not happen with the shard locked.
  CacheItem removed;  // released after the shard lock
  Shard& shard = ShardOf(key);
  WriterLock lock(shard.mu);
  auto it = shard.items.find(key);
  if (it == shard.items.end()) return ErrNotFound;
  removed = std::move(it->second);
  shard.items.erase(it);
  return {};
}

std::vector<CacheItem> InMemoryCache::All() const {
  std::vector<CacheItem> items;
  for (const Shard& shard : shards_) {
    ReaderLock lock(shard.mu);
    for (const auto& [key, item] : shard.items) items.push_back(item);
  }
  return items;
}

Error InMemoryCache::Clean() {
  for (Shard& shard : shards_) {
    std::unordered_map<CacheKey, CacheItem, CacheKeyHash> removed;  // released after the lock
    WriterLock lock(shard.mu);
    // Swapping is quick however many entries there are. An item saved into a shard already emptied
    // survives the call.
    removed.swap(shard.items);
  }
  return {};
}

}  // namespace agentkit::basecache
