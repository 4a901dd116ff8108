/*
 * Tests CodePool, the pool that executable code is allocated from. create checks the capacity
 * against fixed limits, allocate hands out 16-byte aligned chunks rounded up to 16-byte granules,
 * and free and shrink give space back, merging it with free neighbours. After changes, stats() is
 * checked so that used plus free equals capacity and the counts of chunks and free blocks match.
 * PoolChunk is tested as an owner that frees its chunk once and follows moves. The mapping tests
 * emit a small function with Emitter and run it under each MappingMode, comparing the executable
 * and writable views.
 */
#include "jit/code_pool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/emitter.h"

namespace jit {
namespace {

constexpr size_t kSmall = CodePool::kMinCapacity;  // 64 KiB

// EXPECT rather than ASSERT: a refused create is recorded with its message, but the null pointer
// still reaches the caller.
std::unique_ptr<CodePool> make_pool(size_t capacity, MappingMode mode = MappingMode::automatic) {
  std::string error;
  auto pool = CodePool::create(capacity, mode, error);
  EXPECT_NE(pool, nullptr) << error;
  return pool;
}

// Free blocks and live chunks must tile the pool exactly.
void expect_consistent(const CodePool& pool) {
  const PoolStats s = pool.stats();
  EXPECT_EQ(s.used + s.free, s.capacity);
  EXPECT_LE(s.largest_free, s.free);
}

TEST(CodePool, CapacityOutsideTheLimitsIsRefusedWithTheValue) {
  std::string error;
  EXPECT_EQ(CodePool::create(1000, MappingMode::automatic, error), nullptr);
  // The message gives the refused value and both limits, 64 KiB and 1 GiB.
  EXPECT_EQ(error, "code pool capacity 1000 is outside 65536..1073741824");
  EXPECT_EQ(CodePool::create(CodePool::kMaxCapacity + 1, MappingMode::automatic, error), nullptr);
  EXPECT_EQ(error, "code pool capacity 1073741825 is outside 65536..1073741824");
}

TEST(CodePool, AllocationsAreAlignedRoundedAndDisjoint) {
  auto pool = make_pool(kSmall);
  struct Case {
    size_t request, size;
  };
  // Each request rounds up to a multiple of 16, with one granule at least: 0 gives 16, 17 gives
  // 32, and 4097 gives 257 * 16 = 4112.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 112}, {4096, 4096}, {4097, 4112}};
  std::vector<std::pair<std::byte*, size_t>> got;
  for (const Case& c : cases) {
    std::byte* p = pool->allocate(c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(pool->chunk_size(p), c.size) << c.request;
    EXPECT_TRUE(pool->contains(p));
    got.emplace_back(p, c.size);
  }
  std::sort(got.begin(), got.end());
  // Sorted by address, each chunk must end at or before the next one starts.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].first + got[i - 1].second, got[i].first);
  const PoolStats s = pool->stats();
  EXPECT_EQ(s.chunks, std::size(cases));
  EXPECT_EQ(s.used, 16u + 16 + 16 + 16 + 32 + 112 + 4096 + 4112);
  expect_consistent(*pool);
}

TEST(CodePool, TheWholePoolCanBeTakenAndGivenBack) {
  auto pool = make_pool(kSmall);
  std::byte* all = pool->allocate(kSmall);
  ASSERT_NE(all, nullptr);
  // A request for the full capacity leaves no free block, so even one byte is refused.
  EXPECT_EQ(pool->allocate(1), nullptr);
  EXPECT_EQ(pool->allocate(kSmall + 1), nullptr);
  EXPECT_EQ(pool->stats().free, 0u);
  EXPECT_TRUE(pool->free(all));
  const PoolStats s = pool->stats();
  EXPECT_EQ(s.free, kSmall);
  EXPECT_EQ(s.free_blocks, 1u);
  EXPECT_EQ(s.chunks, 0u);
}

TEST(CodePool, FreedNeighboursMergeWhateverTheOrder) {
  // Four chunks and the free tail; every order of freeing ends in one block.
  std::vector<int> order = {0, 1, 2, 3};
  // Starting from the sorted order, next_permutation visits all 24 orders; the fourth chunk
  // borders the free tail, so a single block must result in each order.
  do {
    auto pool = make_pool(kSmall);
    std::byte* c[4];
    for (auto& p : c) p = pool->allocate(1024);
    for (int i : order) {
      ASSERT_TRUE(pool->free(c[i]));
      expect_consistent(*pool);
    }
    const PoolStats s = pool->stats();
    EXPECT_EQ(s.free_blocks, 1u) << fmt::format("order {}", fmt::join(order, ","));
    EXPECT_EQ(s.largest_free, kSmall);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(CodePool, AHoleOfTwoMergedChunksTakesTheirCombinedSize) {
  auto pool = make_pool(kSmall);
  std::byte* a = pool->allocate(1024);
  std::byte* b = pool->allocate(1024);
  std::byte* c = pool->allocate(1024);
  std::byte* d = pool->allocate(1024);
  ASSERT_TRUE(pool->free(b));
  ASSERT_TRUE(pool->free(c));
  EXPECT_EQ(pool->stats().free_blocks, 2u);  // the hole and the tail
  // The two freed 1024-byte neighbours form one 2048-byte hole, and returning b shows the request
  // was placed there rather than in the larger tail.
  EXPECT_EQ(pool->allocate(2048), b);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(d, nullptr);
}

TEST(CodePool, ShrinkKeepsTheChunkInPlaceAndFreesItsTail) {
  struct Case {
    size_t from, to, size;
    bool ok;
  };
  const Case cases[] = {
      {4096, 4096, 4096, true},  // same size
      {4096, 1000, 1008, true},  // rounded to the granule
      {4096, 0, 16, true},       // never below one granule
      {4096, 4097, 4096, false}, // shrink never grows
      {64, 17, 32, true},
  };
  for (const Case& c : cases) {
    for (bool follower_free : {false, true}) {
      auto pool = make_pool(kSmall);
      std::byte* p = pool->allocate(c.from);
      std::byte* next = pool->allocate(256);
      // Taking largest_free uses up the tail, so afterwards the only free space is what free and
      // shrink produce.
      ASSERT_NE(pool->allocate(pool->stats().largest_free), nullptr);  // nothing else stays free
      if (follower_free) pool->free(next);
      const size_t blocks_before = pool->stats().free_blocks;
      // For 4096 to 1000: 1000 rounds up to 1008 (63 granules), and the remaining 3088 bytes
      // become free.
      EXPECT_EQ(pool->shrink(p, c.to), c.ok) << c.from << " -> " << c.to;
      EXPECT_EQ(pool->chunk_size(p), c.size) << c.from << " -> " << c.to;
      expect_consistent(*pool);
      if (c.ok && c.size < c.from) {
        // The tail is free at once, merged with a free follower rather than beside it.
        EXPECT_EQ(pool->stats().free_blocks, blocks_before + (follower_free ? 0 : 1));
        // With a free follower the hole is the shrunk tail plus its 256 bytes, e.g. 3088 + 256 =
        // 3344, and it must start exactly at p + 1008.
        const size_t tail = c.from - c.size + (follower_free ? 256 : 0);
        EXPECT_EQ(pool->allocate(tail), p + c.size);
      }
    }
  }
}

TEST(CodePool, FreeAndShrinkRefuseAnythingButALiveChunkStart) {
  auto pool = make_pool(kSmall);
  std::byte* p = pool->allocate(256);
  int outside = 0;
  EXPECT_FALSE(pool->free(p + 16));  // inside a chunk
  EXPECT_FALSE(pool->free(&outside));
  EXPECT_FALSE(pool->shrink(p + 16, 16));
  EXPECT_FALSE(pool->shrink(&outside, 16));
  // free(nullptr) counts as success, but a second free of the same chunk does not.
  EXPECT_TRUE(pool->free(nullptr));
  EXPECT_TRUE(pool->free(p));
  EXPECT_FALSE(pool->free(p));  // twice
  EXPECT_FALSE(pool->shrink(p, 16));
  // A start that is no longer a live chunk reports size 0.
  EXPECT_EQ(pool->chunk_size(p), 0u);
  EXPECT_EQ(pool->stats().free_blocks, 1u);
}

TEST(CodePool, FragmentationBlocksLargeRequestsUntilHolesMergeAndHolesAreReused) {
  auto pool = make_pool(kSmall);
  std::vector<std::byte*> chunks;
  while (std::byte* p = pool->allocate(1024)) chunks.push_back(p);
  ASSERT_EQ(chunks.size(), kSmall / 1024);
  // Freeing every other chunk leaves 32 holes of 1024 bytes, each separated from the next by a
  // live chunk.
  for (size_t i = 0; i < chunks.size(); i += 2) ASSERT_TRUE(pool->free(chunks[i]));
  PoolStats s = pool->stats();
  EXPECT_EQ(s.free, kSmall / 2);
  EXPECT_EQ(s.largest_free, 1024u);
  EXPECT_EQ(s.free_blocks, chunks.size() / 2);
  EXPECT_EQ(pool->allocate(1025), nullptr);  // half the pool is free, in pieces
  // A small request reuses one of the holes.
  std::byte* reused = pool->allocate(512);
  ASSERT_NE(reused, nullptr);
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), reused), chunks.end());
  ASSERT_TRUE(pool->free(reused));
  // Each odd chunk now lies between free neighbours, so freeing them all merges the pool back into
  // one block.
  for (size_t i = 1; i < chunks.size(); i += 2) ASSERT_TRUE(pool->free(chunks[i]));
  s = pool->stats();
  EXPECT_EQ(s.free_blocks, 1u);
  EXPECT_NE(pool->allocate(kSmall), nullptr);
}

TEST(CodePool, RandomTrafficKeepsChunksDisjointAndAccountsEveryByte) {
  auto pool = make_pool(1 << 20);
  std::mt19937 rng(1234);
  std::map<std::byte*, size_t> live;  // start -> size
  size_t refused = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5 || live.empty()) {
      // Most requests are 1..3000 bytes; about one in eight draws up to 40000, so the 1 MiB pool
      // does fill up.
      const size_t want = 1 + rng() % (rng() % 8 == 0 ? 40000 : 3000);
      std::byte* p = pool->allocate(want);
      if (p == nullptr) {
        // A refusal means no free block is large enough.
        EXPECT_LT(pool->stats().largest_free, (want + 15) / 16 * 16);
        ++refused;
        continue;
      }
      const size_t size = pool->chunk_size(p);
      ASSERT_GE(size, want);
      // lower_bound finds the first live chunk at or after p; the new chunk is checked against
      // that one and against the chunk before it.
      auto it = live.lower_bound(p);
      if (it != live.end()) {
        ASSERT_LE(p + size, it->first);
      }
      if (it != live.begin()) {
        --it;
        ASSERT_LE(it->first + it->second, p);
      }
      live[p] = size;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // Ops 5 to 7 free a random live chunk; ops 8 and 9 shrink one.
      if (op < 8) {
        ASSERT_TRUE(pool->free(it->first));
        live.erase(it);
      } else {
        // Picking to in 1..size keeps the shrink valid, and the expected size is to rounded up to
        // a granule.
        const size_t to = 1 + rng() % it->second;
        ASSERT_TRUE(pool->shrink(it->first, to));
        it->second = (to + 15) / 16 * 16;
        ASSERT_EQ(pool->chunk_size(it->first), it->second);
      }
    }
    // Every 1000 steps, the pool's totals are checked against the sizes recorded in the map.
    if (step % 1000 == 0) {
      const PoolStats s = pool->stats();
      size_t used = 0;
      for (auto& [p, size] : live) used += size;
      ASSERT_EQ(s.used, used);
      ASSERT_EQ(s.chunks, live.size());
      ASSERT_EQ(s.used + s.free, s.capacity);
    }
  }
  EXPECT_GT(refused, 0u);  // the traffic did reach a full pool
  // Freeing every chunk that is still live must leave the pool as a single free block.
  for (auto& [p, size] : live) ASSERT_TRUE(pool->free(p));
  EXPECT_EQ(pool->stats().free_blocks, 1u);
}

TEST(CodePool, PoolChunkGivesItsChunkBackOnceAndFollowsMoves) {
  auto pool = make_pool(kSmall);
  {
    PoolChunk a(*pool, pool->allocate(100));
    ASSERT_TRUE(a);
    PoolChunk b = std::move(a);
    // The moved-from wrapper tests false, and the pool still counts one chunk.
    EXPECT_FALSE(a);
    EXPECT_EQ(pool->stats().chunks, 1u);
    PoolChunk c(*pool, pool->allocate(100));
    // Move assignment frees the chunk c held before, so the count stays at 1.
    c = std::move(b);  // c's own chunk is freed now
    EXPECT_EQ(pool->stats().chunks, 1u);
    PoolChunk kept(*pool, pool->allocate(16));
    // release hands the chunk back without freeing it, so the later free succeeds and no
    // destructor frees it twice.
    std::byte* raw = kept.release();
    EXPECT_TRUE(pool->free(raw));
  }
  // Leaving the scope frees only the chunk c holds; the moved-from and released wrappers free
  // nothing.
  EXPECT_EQ(pool->stats().chunks, 0u);
  EXPECT_EQ(pool->stats().free_blocks, 1u);
}

// ---- the mapping ------------------------------------------------------------

TEST(CodePool, EveryMappingModeRunsWhatWasWritten) {
  for (MappingMode mode : {MappingMode::automatic, MappingMode::dual_view, MappingMode::single_rwx}) {
    std::string error;
    auto pool = CodePool::create(kSmall, mode, error);
    // Only the dual-view mode may be refused by the host; the other modes must succeed.
    if (pool == nullptr && mode == MappingMode::dual_view) {
      GTEST_SKIP() << "the host refuses dual views: " << error;
    }
    ASSERT_NE(pool, nullptr) << mapping_mode_name(mode) << ": " << error;
    if (mode != MappingMode::automatic) {
      EXPECT_EQ(pool->mode(), mode);
    }
    // Builds a function that multiplies its single argument by 3, so 14 must give 42.
    Emitter e;
    e.prolog();
    e.get_args({V1});
    e.mul(V1, V1, int64_t{3});
    e.ret(V1);
    auto fn = reinterpret_cast<uint64_t (*)(uint64_t)>(e.emit(*pool));
    ASSERT_NE(fn, nullptr) << e.last_error();
    EXPECT_EQ(fn(14), 42u) << mapping_mode_name(mode);
    // span gives the same code's address in both views; they coincide only for single_rwx.
    const CodeSpan span = pool->span(reinterpret_cast<void*>(fn));
    EXPECT_EQ(std::memcmp(span.exec, span.write, e.size()), 0);
    EXPECT_EQ(span.exec == span.write, pool->mode() == MappingMode::single_rwx);
  }
}

TEST(CodePoolDeathTest, TheExecutableViewOfADualMappingIsNeverWritable) {
  // With the threadsafe style, each death test runs in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string error;
  auto pool = CodePool::create(kSmall, MappingMode::dual_view, error);
  if (pool == nullptr) {
    GTEST_SKIP() << "the host refuses dual views: " << error;
  }
  std::byte* p = pool->allocate(16);
  *pool->writable(p) = std::byte{0xC3};
  EXPECT_EQ(*p, std::byte{0xC3});  // the write shows through the executable view
  // A store through the executable view must kill the process; the empty pattern accepts any
  // output.
  EXPECT_DEATH(*reinterpret_cast<volatile std::byte*>(p) = std::byte{0x90}, "");
}

}  // namespace
}  // namespace jit
