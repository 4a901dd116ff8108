// The host-side first-fit heap behind InitHeap, malloc, free, calloc and realloc.
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

constexpr std::uint32_t kBase = 0x80100000;

class HeapTest : public HleFixture {
 protected:
  void init(std::uint32_t size) { EXPECT_EQ(call('A', 0x39, kBase, size), 0u); }
  // Sizes are rounded up to a multiple of 8 before first-fit allocation.
  std::uint32_t malloc(std::uint32_t size) { return call('A', 0x33, size); }
  void free(std::uint32_t address) { call('A', 0x34, address); }
};

TEST_F(HeapTest, FirstFitSplitsAndRoundsToEight) {
  init(64);
  EXPECT_EQ(malloc(1), kBase);
  // malloc(1) took 8 bytes, so the next block starts at +8; 8 + 56 fills the 64-byte heap exactly.
  EXPECT_EQ(malloc(56), kBase + 8);
  EXPECT_EQ(malloc(1), 0u);
  EXPECT_EQ(hle().heapRefusals(), 1u);
  // The refusal log reports the rounded size, 8, and the block count.
  EXPECT_TRUE(logged("malloc(8) REFUSED — heap base=0x80100000 size=0x40 (2 block(s)); refusal #1."));
}

TEST_F(HeapTest, ZeroSizesAndMissingInitHeapAreNotRefusals) {
  // Before InitHeap there is no heap, and this failure is not counted as a refusal.
  EXPECT_EQ(malloc(16), 0u);
  init(64);
  EXPECT_EQ(malloc(0), 0u);
  EXPECT_EQ(hle().heapRefusals(), 0u);
}

TEST_F(HeapTest, FreeingNeighboursMergesThem) {
  init(0x100);
  const std::uint32_t a = malloc(16), b = malloc(16), c = malloc(16);
  free(b);
  free(a);
  // Freeing b and then a merges them into one 32-byte free block; c stays in use, followed by the
  // 0xD0 bytes of the rest.
  ASSERT_EQ(hle().heapBlockCount(), 3u);  // [a+b free][c used][rest free]
  EXPECT_EQ(hle().heapBlock(0).size, 32u);
  EXPECT_EQ(hle().heapBlock(0).used, 0u);
  free(c);
  ASSERT_EQ(hle().heapBlockCount(), 1u);
  EXPECT_EQ(hle().heapBlock(0).size, 0x100u);
  // A repeated free or an address that does not start a block leaves the table as it is.
  free(c);         // a double free changes nothing
  free(kBase + 4);  // neither does a foreign pointer
  EXPECT_EQ(hle().heapBlockCount(), 1u);
}

TEST_F(HeapTest, RefusalsAreReportedOnPowersOfTwo) {
  init(8);
  for (int i = 0; i < 8; ++i) malloc(64);
  EXPECT_EQ(hle().heapRefusals(), 8u);
  // Of 8 refusals only #1, #2, #4 and #8 are logged, which gives 4 lines.
  EXPECT_EQ(countLogged("REFUSED"), 4u);
  EXPECT_TRUE(logged("refusal #4."));
  EXPECT_FALSE(logged("refusal #3."));
}

TEST_F(HeapTest, SizesThatOverflowAreRefusedLikeAnExhaustedHeap) {
  init(0x1000);
  // Rounding 0xFFFFFFFC up to a multiple of 8 would pass 2^32.
  EXPECT_EQ(malloc(0xFFFFFFFC), 0u);
  EXPECT_EQ(call('A', 0x37, 0x10000, 0x10001), 0u);  // count * size overflows 32 bits
  // A realloc of 0 acts as an allocation, and 0xFFFFFFF9 overflows when rounded up.
  EXPECT_EQ(call('A', 0x38, 0, 0xFFFFFFF9), 0u);
  EXPECT_EQ(hle().heapRefusals(), 3u);
  EXPECT_EQ(hle().heapBlockCount(), 1u);
}

TEST_F(HeapTest, CallocZeroesTheBlock) {
  init(0x100);
  for (std::uint32_t i = 0; i < 0x100; i += 4) poke32(kBase + i, 0xFFFFFFFF);
  const std::uint32_t p = call('A', 0x37, 3, 5);
  EXPECT_EQ(p, kBase);
  for (std::uint32_t i = 0; i < 15; ++i) EXPECT_EQ(core->mem_r8(p + i), 0) << i;
  // Only count * size = 15 bytes are zeroed; the 16th byte of the rounded block keeps 0xFF.
  EXPECT_EQ(core->mem_r8(p + 15), 0xFF);
}

TEST_F(HeapTest, ReallocMovesTheDataToANewBlock) {
  init(0x100);
  const std::uint32_t p = malloc(8);
  putString(p, "abcdefg");
  const std::uint32_t q = call('A', 0x38, p, 32);
  EXPECT_NE(q, p);  // the new block is allocated before the old one is freed
  EXPECT_EQ(getString(q), "abcdefg");
  EXPECT_EQ(hle().heapBlockSize(p), 0u);
  EXPECT_EQ(hle().heapBlockSize(q), 32u);
  // A realloc to size 0 frees the block and answers 0.
  EXPECT_EQ(call('A', 0x38, q, 0), 0u);
  EXPECT_EQ(hle().heapBlockSize(q), 0u);
  // A realloc of a null pointer acts like malloc, and first fit hands back the freed block at p.
  EXPECT_EQ(call('A', 0x38, 0, 8), p);
  // A realloc that cannot be served leaves the old block in place.
  EXPECT_EQ(call('A', 0x38, p, 0x1000), 0u);
  EXPECT_EQ(hle().heapBlockSize(p), 8u);
}

TEST_F(HeapTest, AFullBlockTableHandsOutWholeBlocks) {
  init(Hle::kHeapBlocks * 8 + 64);
  std::uint32_t last = 0;
  // kHeapBlocks - 1 blocks are used plus one free remainder, which fills the table.
  for (std::size_t i = 0; i < Hle::kHeapBlocks - 1; ++i) last = malloc(8);
  EXPECT_EQ(hle().heapBlockCount(), Hle::kHeapBlocks);
  const std::uint32_t whole = malloc(8);
  EXPECT_EQ(whole, last + 8);
  // With no table slot left to split, the remainder, kHeapBlocks*8 + 64 - (kHeapBlocks - 1)*8 = 72
  // bytes, is handed out whole.
  EXPECT_EQ(hle().heapBlockSize(whole), 72u);
}

}  // namespace
}  // namespace psx::hle::test
