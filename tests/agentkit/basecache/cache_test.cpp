/*
 * Exercises the in-memory cache through its interface: lookup and removal, refusal of keys and
 * items whose type differs from the fixed one, and use from several threads. Types get fixed by
 * the samples given to NewInMemoryCache, by InitCache or by the first Save. An Error tests true
 * when something went wrong, so EXPECT_FALSE around a call means it succeeded and EXPECT_TRUE
 * means it was refused.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/basecache/cache.h"
#include "agentkit/errors/errors.h"

namespace agentkit::basecache {
namespace {

using agentkit::ErrCacheAlreadyInitialized;
using agentkit::ErrNotFound;

struct Gadget {
  static constexpr std::string_view kCacheTypeName = "device.coapDevice";
  int n = 0;
};
struct Widget {
  static constexpr std::string_view kCacheTypeName = "device.otherDevice";
};

CacheKey Id(uint64_t id) { return CacheKey::Of<uint64_t>(id); }
CacheItem Dev(int n = 0) { return CacheItem::Of(std::make_shared<Gadget>(Gadget{n})); }

// The key and item passed here act as type samples: they fix uint64 and Gadget without being
// stored, so the All() counts below include just what the tests save.
std::shared_ptr<AgentCache> DeviceCache() {
  return NewInMemoryCache(Id(0), CacheItem::Of(std::make_shared<Gadget>()));
}

TEST(CacheTest, SaveGetDelete) {
  auto cache = DeviceCache();
  EXPECT_EQ(cache->Get(Id(7)).error(), ErrNotFound);
  EXPECT_EQ(cache->Delete(Id(7)), ErrNotFound);
  auto device = std::make_shared<Gadget>(Gadget{3});
  ASSERT_FALSE(cache->Save(Id(7), CacheItem::Of(device)));
  EXPECT_TRUE(cache->Contains(Id(7)));
  auto got = cache->Get(Id(7));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->As<Gadget>(), device);  // the reference, not a copy
  EXPECT_FALSE(cache->Delete(Id(7)));
  EXPECT_EQ(cache->Get(Id(7)).error(), ErrNotFound);
  EXPECT_EQ(device->n, 3);  // removing does not destroy what others hold
}

TEST(CacheTest, KeysOfAnotherTypeAreRefusedAndNeverFound) {
  auto cache = DeviceCache();
  ASSERT_FALSE(cache->Save(Id(1), Dev()));
  EXPECT_EQ(cache->Save(CacheKey::Of<int64_t>(1), Dev()).Text(), "Key type int64 is invalid; only type uint64 is allowed");
  EXPECT_EQ(cache->Save(CacheKey::Of(std::string("1")), Dev()).Text(),
            "Key type string is invalid; only type uint64 is allowed");
  EXPECT_FALSE(cache->Contains(CacheKey::Of<int64_t>(1)));
  EXPECT_EQ(cache->Get(CacheKey::Of<int64_t>(1)).error(), ErrNotFound);
  // One entry remains, the uint64 key 1: the refused saves left nothing behind.
  EXPECT_EQ(cache->All().size(), 1u);
}

TEST(CacheTest, ItemsOfAnotherTypeAreRefusedByObjectName) {
  auto cache = DeviceCache();
  EXPECT_EQ(cache->Save(Id(1), CacheItem::Of(std::make_shared<Widget>())).Text(),
            "Item type *device.otherDevice is invalid; only type device.coapDevice is allowed");
  EXPECT_FALSE(cache->Contains(Id(1)));
}

TEST(CacheTest, SavingTwiceKeepsTheSecond) {
  auto cache = DeviceCache();
  ASSERT_FALSE(cache->Save(Id(1), Dev(1)));
  ASSERT_FALSE(cache->Save(Id(1), Dev(2)));
  auto all = cache->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].As<Gadget>()->n, 2);
}

TEST(CacheTest, InitCacheAndUnfixedTypes) {
  auto cache = DeviceCache();
  EXPECT_EQ(cache->InitCache(Id(0), Dev()), ErrCacheAlreadyInitialized);

  auto partial = NewInMemoryCache(Id(0), std::nullopt);
  // With no item type given, the cache still accepts InitCache, which overrides the key type set
  // at construction.
  EXPECT_FALSE(partial->InitCache(CacheKey::Of(std::string()), Dev()));
  EXPECT_TRUE(partial->Save(Id(1), Dev()));  // the key type was replaced by string
  EXPECT_FALSE(partial->Save(CacheKey::Of(std::string("a")), Dev()));

  // Types come from the first Save; a key type fixed by a Save whose item was refused stays.
  auto open = NewInMemoryCache(std::nullopt, std::nullopt);
  ASSERT_FALSE(open->Save(CacheKey::Of<int64_t>(5), CacheItem::Of(std::make_shared<Widget>())));
  EXPECT_TRUE(open->Save(Id(5), CacheItem::Of(std::make_shared<Widget>())));
  // The key type matches here, so the refusal comes from the item: the first Save fixed Widget.
  EXPECT_TRUE(open->Save(CacheKey::Of<int64_t>(6), Dev()));
}

TEST(CacheTest, CleanEmptiesButKeepsTypes) {
  auto cache = DeviceCache();
  for (uint64_t i = 0; i < 50; ++i) ASSERT_FALSE(cache->Save(Id(i), Dev()));
  EXPECT_FALSE(cache->Clean());
  EXPECT_TRUE(cache->All().empty());
  // An int64 key is still refused, although the cache is now empty.
  EXPECT_TRUE(cache->Save(CacheKey::Of<int64_t>(1), Dev()));
}

TEST(CacheTest, ConcurrentUse) {
  auto cache = DeviceCache();
  std::atomic<bool> stop{false};
  // Declared after cache and stop, which the threads use by reference, so the joining destructors
  // run before those two go away.
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Writer w stays within its own 64 keys: w = 0 uses 0 to 63, w = 1 uses 64 to 127. The
      // factor 7 makes the deletes visit that range in another order than the saves.
      for (uint64_t i = 0; i < 2000; ++i) {
        (void)cache->Save(Id(i % 64 + 64 * w), Dev());
        (void)cache->Delete(Id((i * 7) % 64 + 64 * w));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        for (uint64_t i = 0; i < 128; ++i) (void)cache->Get(Id(i));
        (void)cache->All();
      }
    });
  }
  // Threads 0 and 1 are the writers. The readers loop until stop is set, so joining them before
  // that would hang.
  threads[0].join();
  threads[1].join();
  stop = true;
}

}  // namespace
}  // namespace agentkit::basecache
