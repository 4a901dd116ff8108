// Block construction and the block cache: block lengths, lookups, revocation
// by writes (exact to the word, through mirrors, never the BIOS), overlap,
// revalidation by hash, and invalidation of blocks that were never compiled.
#include <gtest/gtest.h>

#include "dynarec/internal.h"
#include "tests/dynarec/machine.h"

namespace dyntest {
namespace {

using namespace enc;

// Reads the code lookup table slot for pc. The tests compare it with nullptr, which means the
// block there was revoked, or with get_next_block_entry, which means a block is registered but has
// no compiled code.
const void* entry(Machine& m, uint32_t pc) { return m.state()->code_lut[dynarec_lut_index(pc)]; }

// One block-length case: the words to place, the pc to build from, and the number of ops the built
// block must hold.
struct LengthCase {
  const char* name;
  std::vector<uint32_t> code;
  uint32_t pc;
  uint16_t length;
};

// Builds n zero words, each a MIPS nop, followed by the tail words. The limit cases use it to pad
// straight code up to a given length.
std::vector<uint32_t> nops(size_t n, std::vector<uint32_t> tail = {}) {
  std::vector<uint32_t> v(n, 0);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// The expected lengths count the ending word and its delay slot. A syscall ends the block at
// itself. A write to coprocessor 0 register 12 or 13 ends it after that word. beq of a register
// with itself always branches, so it ends the block like a jump. In the limit case the bne would
// sit at word 4096 with its slot past the limit, so the block stops before it at 4095. At
// 0x801FFFF8 two words reach the end of RAM.
TEST(BlockLength, EndsAtJumpsBlockEndingWordsAndLimits) {
  const LengthCase cases[] = {
      {"syscall first", {syscall(), nop()}, kCode, 1},
      {"status write fourth", {nop(), nop(), nop(), mtc0(t0, 12), nop()}, kCode, 4},
      {"cause write", {nop(), mtc0(t0, 13), nop()}, kCode, 2},
      {"jump and its delay slot", {nop(), j(kCode), nop(), nop()}, kCode, 3},
      {"jr", {jr(ra), nop(), nop()}, kCode, 2},
      {"beq with equal registers", {beq(t0, t0, 4), nop(), nop()}, kCode, 2},
      {"conditional branches do not end it", {bne(t0, t1, 4), nop(), jr(ra), nop(), nop()}, kCode, 4},
      {"break does not end it", {brk(), jr(ra), nop(), nop()}, kCode, 3},
      {"straight code stops at 4096 words", nops(5000), kCode, 4096},
      {"a branch never loses its delay slot to the limit", nops(4095, {bne(t0, t1, 4), nop(), nop()}), kCode, 4095},
      {"the scan stops at the region end", nops(2), 0x801FFFF8u, 2},
  };
  // Each case gets a fresh Machine so blocks built by one case are never found by the next.
  for (const LengthCase& c : cases) {
    Machine m;
    m.writeCode(c.pc, c.code);
    dynarec_block* b = dynarec_get_block(m.state(), c.pc);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->nb_ops, c.length) << c.name;
    // Building a block registers it without compiling: the table slot points at the get-next-block
    // entry rather than staying null.
    EXPECT_EQ(entry(m, c.pc), m.state()->get_next_block_entry) << c.name;
    EXPECT_EQ(dynarec_find_block(m.state()->block_cache, c.pc), b) << c.name;
  }
}

// Lookups use the physical address. The cached, uncached and unmapped views of kCode (physical
// 0x00010000) find the same block. kCode + 4 is not a block start, so the cache lookup misses it.
// The lookup through the block's table entry still resolves kCode + 4 to that block.
TEST(BlockCache, FindsBlocksInEverySegmentByPhysicalAddress) {
  Machine m;
  m.writeCode(kCode, {jr(ra), nop()});
  dynarec_block* b = dynarec_get_block(m.state(), kCode);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, 0x00010000u), b);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, 0xA0010000u), b);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, kCode + 4), nullptr);
  // Asking through the uncached mirror returns the existing block instead of building a second
  // one.
  EXPECT_EQ(dynarec_get_block(m.state(), 0xA0010000u), b);
  EXPECT_EQ(dynarec_find_block_from_lut(m.state()->block_cache->buckets, dynarec_get_lut_entry(b), kCode + 4), b);
}

// The block covers kCode to kCode + 15. A write at kCode + 16 only touches the guard and counts as
// guarded. One byte at kCode + 5 falls in word 1 and revokes the block. Both calls count.
TEST(Invalidation, IsExactToTheWord) {
  Machine m;
  m.writeCode(kCode, {nop(), nop(), jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
  dynarec_invalidate(m.state(), kCode + 16, 4);
  EXPECT_NE(entry(m, kCode), nullptr) << "a write just past the last word";
  EXPECT_EQ(counter(m, DYNAREC_STAT_INVALIDATE_GUARDED), 1u);
  dynarec_invalidate(m.state(), kCode + 5, 1);
  EXPECT_EQ(entry(m, kCode), nullptr) << "one byte in the middle";
  EXPECT_EQ(counter(m, DYNAREC_STAT_INVALIDATE_REVOKED), 1u);
  EXPECT_EQ(counter(m, DYNAREC_STAT_INVALIDATE_CALLS), 2u);
}

// The range starts two bytes before the block, and its last two bytes (kCode + 4 and + 5) reach
// the block's first word.
TEST(Invalidation, UnalignedRangeKeepsItsLastWord) {
  Machine m;
  m.writeCode(kCode + 4, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), kCode + 4), nullptr);
  dynarec_invalidate(m.state(), kCode + 2, 4);  // bytes 2..5 reach the block's first word
  EXPECT_EQ(entry(m, kCode + 4), nullptr);
}

// 0x80610004 masks to RAM offset 0x10004 (0x600000 is three 2 MiB copies up), which lies inside
// the block at 0x10000. Writes to the BIOS region leave its blocks in place.
TEST(Invalidation, ThroughMirrorsButNeverTheBios) {
  Machine m;
  m.writeCode(kCode, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
  dynarec_invalidate(m.state(), 0x80610004u, 4);  // third RAM mirror
  EXPECT_EQ(entry(m, kCode), nullptr);

  ASSERT_NE(dynarec_get_block(m.state(), 0xBFC00000u), nullptr);
  dynarec_invalidate(m.state(), 0xBFC00000u, 4);
  EXPECT_NE(entry(m, 0xBFC00000u), nullptr);
}

// 0x400000 bytes are clipped to the 0x200000 bytes of RAM, which is 0x80000 words counted.
TEST(Invalidation, ClipsLengthsToTwoMebibytes) {
  Machine m;
  dynarec_invalidate(m.state(), 0x80000000u, 0x400000);
  EXPECT_EQ(counter(m, DYNAREC_STAT_INVALIDATE_WORDS), 0x80000u);
}

// The outer block spans six words from kCode, and the inner one starts at kCode + 8 inside it.
// Freeing the outer block by hand drops coverage at kCode only. A write at kCode + 12 must still
// find and revoke the inner block.
TEST(Invalidation, OverlappingBlocksKeepTheirCoverage) {
  Machine m;
  m.writeCode(kCode, {nop(), nop(), nop(), nop(), jr(ra), nop()});
  dynarec_block* outer = dynarec_get_block(m.state(), kCode);
  dynarec_block* inner = dynarec_get_block(m.state(), kCode + 8);
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  dynarec_block_cache* cache = m.state()->block_cache;
  remove_from_code_lut(cache, outer);
  dynarec_unregister_block(cache, outer);
  dynarec_free_block(m.state(), outer);
  EXPECT_FALSE(dynarec_block_covers(cache, dynarec_lut_index(kCode)));
  EXPECT_TRUE(dynarec_block_covers(cache, dynarec_lut_index(kCode + 8)));
  dynarec_invalidate(m.state(), kCode + 12, 4);
  EXPECT_EQ(entry(m, kCode + 8), nullptr) << "the remaining block is still revoked";
}

// A revoked block is kept with a hash of its words. If the words are unchanged, getting it again
// returns the same block and restores its table slot. A changed word makes the next get build a
// block holding the new opcode.
TEST(Invalidation, UnchangedWordsRestoreTheBlockChangedOnesRebuildIt) {
  Machine m;
  m.writeCode(kCode, {addiu(v0, zero, 1), jr(ra), nop()});
  dynarec_block* b = dynarec_get_block(m.state(), kCode);
  dynarec_invalidate(m.state(), kCode, 4);
  ASSERT_EQ(entry(m, kCode), nullptr);
  EXPECT_EQ(dynarec_get_block(m.state(), kCode), b);
  EXPECT_EQ(entry(m, kCode), m.state()->get_next_block_entry);

  m.write32(kCode, addiu(v0, zero, 2));
  dynarec_invalidate(m.state(), kCode, 4);
  dynarec_block* rebuilt = dynarec_get_block(m.state(), kCode);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->ops()[0].opcode, addiu(v0, zero, 2));
}

// A guest store rewrites code of a block that already ran (and so exists
// without compiled code); the next entry must run the new words.
TEST(Invalidation, GuestStoresRevokeBlocksThatWereNeverCompiled) {
  // Runs once with plain memory and once with typed stores, the two modes named in the failure
  // message.
  for (bool typed : {false, true}) {
    Machine m(typed);
    constexpr uint32_t kTarget = 0x80020000u;
    m.writeCode(kTarget, {addiu(v0, zero, 1), jr(ra), nop()});
    // Setting ra to the sentinel makes jr ra return to the harness, and run() reports that as
    // returned.
    m.gpr(ra) = kSentinel;
    ASSERT_TRUE(m.run(kTarget).returned);
    ASSERT_EQ(m.gpr(v0), 1u);

    const uint32_t patched = addiu(v0, zero, 2);
    // Loads t0 with 0x80020000 (kTarget) and t1 with the patched word through lui and ori. The sw
    // then replaces kTarget's first word while that block exists uncompiled.
    m.writeCode(kCode, {lui(t0, 0x8002), lui(t1, patched >> 16), ori(t1, t1, patched & 0xFFFF), sw(t1, 0, t0),
                        jr(ra), nop()});
    m.gpr(ra) = kSentinel;
    ASSERT_TRUE(m.run(kCode).returned);
    m.gpr(ra) = kSentinel;
    ASSERT_TRUE(m.run(kTarget).returned);
    EXPECT_EQ(m.gpr(v0), 2u) << (typed ? "typed stores" : "plain memory");
  }
}

// A store flagged as writing into its own block revokes the stored word (here
// the start of another block) and leaves the block, so the rewritten word runs.
TEST(Invalidation, SelfModifyingStoreRevokesTheStoredAddress) {
  Machine m;
  // Flag 1 stops plain stores from revoking blocks, as a later test shows, so only the SMC mark
  // below can revoke.
  dynarec_set_unsafe_opt_flags(m.state(), 1);  // plain stores alone would not revoke
  const uint32_t patched = addiu(t3, zero, 7);
  // sw t1, 12(t0) with t0 = kCode stores at kCode + 12, the addiu t3 word where the second block
  // is built.
  m.writeCode(kCode, {sw(t1, 12, t0), addiu(t2, zero, 1), nop(), addiu(t3, zero, 1), jr(ra), nop()});
  dynarec_block* block = dynarec_get_block(m.state(), kCode);
  ASSERT_NE(dynarec_get_block(m.state(), kCode + 12), nullptr);
  block->ops()[0].flags |= DYNAREC_OP_SMC;
  m.gpr(t0) = kCode;
  m.gpr(t1) = patched;
  m.gpr(ra) = kSentinel;
  // Emulating the marked store leaves the block at kCode + 4. Running from there executes the rest
  // of the words, including the rewritten one, so t3 ends at 7 and t2 at 1.
  const uint32_t next = dynarec_emulate_block(m.state(), block, kCode);
  EXPECT_EQ(next, kCode + 4) << "the block is left after the store";
  EXPECT_EQ(entry(m, kCode + 12), nullptr) << "the block at the stored word is revoked";
  ASSERT_TRUE(m.run(next).returned);
  EXPECT_EQ(m.gpr(t3), 7u);
  EXPECT_EQ(m.gpr(t2), 1u);
}

// Each flag change clears the table, so the block is fetched again after every change. The default
// store writes host RAM at offset 0x10000, guest 0x10000, the physical address of kCode. It
// revokes the block only when the flag is 0.
TEST(Invalidation, UnsafeFlagStopsDefaultStoresFromInvalidating) {
  Machine m;
  m.writeCode(kCode, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
  dynarec_set_unsafe_opt_flags(m.state(), 1);
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);  // the flag change cleared the table
  const uint32_t word = nop();
  dynarec_default_ops.sw(m.state(), sw(zero, 0, zero), m.ram() + 0x10000, 0x10000, word);
  EXPECT_NE(entry(m, kCode), nullptr);
  dynarec_set_unsafe_opt_flags(m.state(), 0);
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
  dynarec_default_ops.sw(m.state(), sw(zero, 0, zero), m.ram() + 0x10000, 0x10000, word);
  EXPECT_EQ(entry(m, kCode), nullptr);
}

// Memory usage must return to the starting figure once the Machine ends. 100 nops plus jr and its
// slot make 102 words, counted as 4 bytes each, 408, under the MIPS category.
TEST(Accounting, BlocksAreReturnedWhenTheStateEnds) {
  const uint32_t before = dynarec_get_total_mem_usage();
  {
    Machine m;
    m.writeCode(kCode, nops(100, {jr(ra), nop()}));
    ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
    EXPECT_EQ(dynarec_get_mem_usage(DYNAREC_MEM_MIPS), 4u * 102);
    EXPECT_GT(dynarec_get_total_mem_usage(), before);
  }
  EXPECT_EQ(dynarec_get_total_mem_usage(), before);
  EXPECT_EQ(dynarec_get_mem_usage(DYNAREC_MEM_MIPS), 0u);
}

}  // namespace
}  // namespace dyntest

namespace dyntest {
namespace {

using namespace enc;

// The block builder's passes: the load-delay swap and the zeroing-loop recognition.
TEST(BlockPasses, ReaderAfterALoadMovesAheadOfIt) {
  // swapped says whether the reader's word was moved into the load's record.
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    bool swapped;
  };
  const Case cases[] = {
      {"reader", {lw(t0, 0, a0), addu(t1, t0, t2), jr(ra), nop()}, true},
      {"reader writes the base", {lw(t0, 0, a0), addu(a0, t0, t2), jr(ra), nop()}, false},
      {"not a reader", {lw(t0, 0, a0), addu(t1, t3, t2), jr(ra), nop()}, false},
      {"branch reader", {lw(t0, 0, a0), beq(t0, zero, 2), nop(), jr(ra), nop()}, false},
      {"load into r0", {lw(zero, 0, a0), addu(t1, zero, t2), jr(ra), nop()}, false},
      {"load in a delay slot", {bne(t3, zero, 4), lw(t0, 0, a0), addu(t1, t0, t2), jr(ra), nop()}, false},
  };
  for (const Case& c : cases) {
    Machine m;
    m.writeCode(0x80010000u, c.code);
    dynarec_block* b = dynarec_get_block(m.state(), 0x80010000u);
    ASSERT_NE(b, nullptr);
    // The delay-slot case puts the load at index 1, and every other case has it at index 0.
    const unsigned load = c.code[0] == bne(t3, zero, 4) ? 1 : 0;
    // A swap shows as the load's position holding the word that followed the load.
    EXPECT_EQ(b->ops()[load].opcode == c.code[load + 1], c.swapped) << c.name;
    if (c.swapped) {
      // Swapped records keep their original pcs, so the reader still reports 0x80010004.
      EXPECT_EQ(b->ops()[load].pc, 0x80010004u) << "records keep their pcs";
      EXPECT_EQ(b->ops()[load + 1].pc, 0x80010000u);
    }
  }
}

// The builder marks the block both as a memset block and as never to be compiled. Its table slot
// points at the memset entry, not at the get-next-block entry.
TEST(BlockPasses, ZeroingLoopBecomesAMemsetBlock) {
  Machine m;
  m.writeCode(0x80010000u, {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF, 0x1443FFFD, 0x24840004,
                            0x03E00008, 0x00000000});
  dynarec_block* b = dynarec_get_block(m.state(), 0x80010000u);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags & (DYNAREC_BLOCK_IS_MEMSET | DYNAREC_BLOCK_NEVER_COMPILE),
            DYNAREC_BLOCK_IS_MEMSET | DYNAREC_BLOCK_NEVER_COMPILE);
  EXPECT_EQ(m.state()->code_lut[dynarec_lut_index(0x80010000u)], m.state()->memset_entry);
}

}  // namespace
}  // namespace dyntest

namespace dyntest {
namespace {

using namespace enc;

// The first block is built at cycle 0 and the rest after the count jumps to 0x9000000, so only the
// first counts as old. Of the two revoked blocks, 0x80020000 keeps its words and is kept with its
// slot restored. 0x80030000 had a word changed and is freed.
TEST(BlockCache, CleaningKeepsYoungValidBlocksAndFreesOldOrStaleOnes) {
  Machine m;
  dynarec_state* st = m.state();
  m.writeCode(0x80010000u, {jr(ra), nop()});
  m.writeCode(0x80010100u, {jr(ra), nop()});
  dynarec_reset_cycle_count(st, 0);
  ASSERT_NE(dynarec_get_block(st, 0x80010000u), nullptr);  // will be old
  dynarec_reset_cycle_count(st, 0x9000000u);
  ASSERT_NE(dynarec_get_block(st, 0x80010100u), nullptr);
  m.writeCode(0x80020000u, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(st, 0x80020000u), nullptr);
  m.writeCode(0x80030000u, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(st, 0x80030000u), nullptr);
  // Revoked but unchanged: kept and restored. Revoked and changed: freed.
  dynarec_invalidate(st, 0x80020000u, 4);
  m.write32(0x80030000u, nop());
  dynarec_invalidate(st, 0x80030000u, 4);
  dynarec_remove_outdated_blocks(st->block_cache, nullptr);
  dynarec_block_cache* cache = st->block_cache;
  EXPECT_EQ(dynarec_find_block(cache, 0x80010000u), nullptr) << "old";
  EXPECT_NE(dynarec_find_block(cache, 0x80010100u), nullptr) << "young";
  EXPECT_NE(dynarec_find_block(cache, 0x80020000u), nullptr) << "unchanged words";
  EXPECT_NE(st->code_lut[dynarec_lut_index(0x80020000u)], nullptr);
  EXPECT_EQ(dynarec_find_block(cache, 0x80030000u), nullptr) << "changed words";
}

}  // namespace
}  // namespace dyntest

namespace dyntest {
namespace {

using namespace enc;

// Mask with the bit for register r set. 1ull makes the shift 64-bit.
constexpr dynarec_reg_mask bit(unsigned r) { return 1ull << r; }

// beq of a register with itself reads nothing. lwl also reads its target, because it merges into
// it. lwc2 and mtc2 touch only the named GPR side: lwc2 reads its base, mtc2 reads t0. The GTE
// command word touches no GPR. mult writes LO and HI, and mfhi reads HI.
TEST(OpcodePredicates, RegisterMasks) {
  struct Case {
    const char* name;
    uint32_t word;
    dynarec_reg_mask reads, writes;
  };
  const Case cases[] = {
      {"addu", addu(t0, t1, t2), bit(t1) | bit(t2), bit(t0)},
      {"sll", r(0x00, 0, t1, t0, 4), bit(t1), bit(t0)},
      {"jr", jr(ra), bit(ra), 0},
      {"jalr", r(0x09, t0, 0, ra), bit(t0), bit(ra)},
      {"mult", r(0x18, t0, t1, 0), bit(t0) | bit(t1), DYNAREC_MASK_LO | DYNAREC_MASK_HI},
      {"mfhi", r(0x10, 0, 0, t0), DYNAREC_MASK_HI, bit(t0)},
      {"mtlo", r(0x13, t0, 0, 0), bit(t0), DYNAREC_MASK_LO},
      {"syscall", syscall(), 0, 0},
      {"beq same register", beq(t0, t0, 1), 0, 0},
      {"bne", bne(t0, t1, 1), bit(t0) | bit(t1), 0},
      {"bltzal", i(0x01, t0, 0x10, 1), bit(t0), bit(ra)},
      {"jal", jal(0x80010000u), 0, bit(ra)},
      {"lw", lw(t0, 0, a0), bit(a0), bit(t0)},
      {"lwl", i(0x22, a0, t0, 0), bit(a0) | bit(t0), bit(t0)},
      {"sw", sw(t0, 0, a0), bit(a0) | bit(t0), 0},
      {"lui", lui(t0, 1), 0, bit(t0)},
      {"mfc0", mfc0(t0, 12), 0, bit(t0)},
      {"mtc2", mtc2(t0, 3), bit(t0), 0},
      {"gte command", 0x4A000001u, 0, 0},
      {"lwc2", i(0x32, a0, 3, 0), bit(a0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opcode_read_mask(c.word), c.reads) << c.name;
    EXPECT_EQ(opcode_write_mask(c.word), c.writes) << c.name;
  }
  // Load delay applies only when a GPR other than r0 receives the value. bgezal on r0 always
  // branches, so it counts as unconditional. is_syscall is true for a write to coprocessor 0
  // register 13, a word that ends a block above, and false for register 14.
  EXPECT_TRUE(opcode_has_load_delay(mfc0(t0, 12)));
  EXPECT_FALSE(opcode_has_load_delay(i(0x32, a0, 3, 0)));
  EXPECT_FALSE(opcode_has_load_delay(lw(zero, 0, a0)));
  EXPECT_TRUE(is_unconditional_jump(i(0x01, 0, 0x11, 4)));  // bgezal r0
  EXPECT_FALSE(is_unconditional_jump(i(0x01, t0, 0x11, 4)));
  EXPECT_TRUE(is_syscall(mtc0(t0, 13)));
  EXPECT_FALSE(is_syscall(mtc0(t0, 14)));
}

}  // namespace
}  // namespace dyntest
