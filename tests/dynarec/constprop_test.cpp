// Constant propagation: the documented facts, a soundness check of every rule
// against the interpreter on random values, and the access classification.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "tests/dynarec/opcode_list.h"

namespace dyntest {
namespace {

using namespace enc;
using rec = dynarec_constprop_data;

// The table just before opcode index, walking from the block start.
std::vector<rec> tableBefore(TestBlock& b, unsigned index, const std::vector<std::pair<unsigned, rec>>& start = {}) {
  // One record per register the propagation tracks, so the table also has room for the entries
  // above the 32 general registers.
  std::vector<rec> v(DYNAREC_CONSTPROP_REGS);
  // Reset comes first so that the caller's start facts below are not wiped by it.
  dynarec_reset_constprop(v.data());
  for (const auto& [r, x] : start) v[r] = x;
  // A call with index i folds in what op i-1 did: the random-rule test calls it with 1 alone to
  // apply op 0. Walking from 0 up to index lets branch, delay-slot and entry-point rules see every
  // earlier op in order, as a real walk of the block would.
  for (unsigned i = 0; i <= index; ++i) dynarec_consts_propagate(b.get(), i, v.data());
  return v;
}

TEST(ConstProp, FactsOfTheDocumentedCases) {
  {
    TestBlock b(kCode, std::vector<uint32_t>{slti(t0, t1, 5), nop()});
    // Only bit 31 of t1 is known, and it is set, so t1 is negative whatever its other bits are.
    // That is enough to make slti against 5 a fully known 1.
    const auto v = tableBefore(b, 1, {{t1, {0x80000000u, 0x80000000u, 0}}});
    EXPECT_EQ(v[t0].known, 0xFFFFFFFFu);
    EXPECT_EQ(v[t0].value, 1u) << "a negative t1 is below 5";
  }
  {
    // lb sign-extends from bit 7, so 25 top bits copy bit 31 (mask 0xFFFFFF80). The arithmetic
    // shift by 4 adds four more copies (0xFFFFFFF8).
    TestBlock b(kCode, std::vector<uint32_t>{lb(t0, 0, a0), sra(t1, t0, 4), nop()});
    const auto v = tableBefore(b, 2);
    EXPECT_EQ(v[t0].sign, 0xFFFFFF80u);
    EXPECT_EQ(v[t1].sign, 0xFFFFFFF8u);
  }
  {
    // Op 1 is the delay slot and op 2 is the fall-through, so the two reads of t1 are taken on
    // either side of the branch outcome.
    TestBlock b(kCode, std::vector<uint32_t>{bne(zero, t1, 4), addiu(t2, t2, 1), addu(t3, t1, t1), nop()});
    EXPECT_EQ(tableBefore(b, 1)[t1].known, 0u) << "the delay slot runs on both paths";
    const auto v = tableBefore(b, 2);
    EXPECT_TRUE(dynarec_is_known_value(v.data(), t1, 0)) << "not taken: t1 is zero";
  }
  {
    TestBlock b(kCode, std::vector<uint32_t>{bltz(t1, 4), nop(), nop()});
    // Falling through bltz proves t1 is not negative, so bit 31 becomes known, and known to be
    // zero.
    EXPECT_EQ(tableBefore(b, 2)[t1].known & 0x80000000u, 0x80000000u);
    EXPECT_EQ(tableBefore(b, 2)[t1].value & 0x80000000u, 0u);
  }
  {
    // The link is written on both paths.
    TestBlock b(kCode, std::vector<uint32_t>{bgezal(a0, 4), nop(), nop()});
    // ra starts fully known as 0x1234 so the test can tell that the link replaced it, not that it
    // was merely kept.
    const auto v = tableBefore(b, 1, {{ra, {0x1234u, 0xFFFFFFFFu, 0}}});
    EXPECT_TRUE(dynarec_is_known_value(v.data(), ra, kCode + 8));
    EXPECT_TRUE(dynarec_is_known_value(tableBefore(b, 2).data(), ra, kCode + 8));
  }
  {
    // Op 2 carries DYNAREC_OP_SYNC, so it can be entered from elsewhere. The facts set by lui and
    // ori must not survive to it.
    TestBlock b(kCode, std::vector<Op>{{lui(a0, 0x1F80)}, {ori(a1, zero, 5)}, {nop(), DYNAREC_OP_SYNC}, {nop()}});
    const auto v = tableBefore(b, 2);
    for (unsigned r = 1; r < 32; ++r) EXPECT_EQ(v[r].known | v[r].sign, 0u) << "an entry point forgets r" << r;
    // Register 0 stays known as zero even across the entry point.
    EXPECT_TRUE(dynarec_is_known_value(v.data(), 0, 0));
  }
  {
    TestBlock b(kCode, std::vector<uint32_t>{jal(0x80020000u), nop(), nop()});
    // jal's link is already visible in its delay slot, op 1.
    EXPECT_TRUE(dynarec_is_known_value(tableBefore(b, 1).data(), ra, kCode + 8));
  }
  {
    TestBlock b(kCode, std::vector<uint32_t>{lhu(t0, 0, a0), addiu(t1, t0, -1), subu(t2, t0, t0), nop()});
    const auto v = tableBefore(b, 3);
    // lhu zero-extends, so the top 16 bits are known zeros.
    EXPECT_EQ(v[t0].known, 0xFFFF0000u);
    // The sum ranges from -1 to 65534, a 17-bit signed range, so the 15 bits above bit 16 copy bit
    // 31.
    EXPECT_EQ(v[t1].sign & 0xFFFE0000u, 0xFFFE0000u) << "a 16-bit value minus one fits 17 bits";
    // x - x is zero even though t0 itself is only partly known.
    EXPECT_TRUE(dynarec_is_known_value(v.data(), t2, 0));
  }
}

// Random knowledge consistent with a concrete value.
rec knowledgeOf(uint32_t x, std::mt19937& rng) {
  // Masks that cover whole halves, bytes, the sign bit alone and everything but the sign bit. Each
  // one keeps the record consistent with x, because only bits of x are marked known.
  static constexpr uint32_t kMasks[] = {0xFFFFFFFFu, 0, 0xFFFF0000u, 0x0000FFFFu, 0xFF000000u,
                                        0x000000FFu, 0x80000000u, 0xE0000000u, 0x7FFFFFFFu};
  uint32_t known = kMasks[rng() % std::size(kMasks)];
  // One time in four the mask is fully random instead.
  if (rng() % 4 == 0) known = static_cast<uint32_t>(rng());
  rec r{x & known, known, 0};
  // Sign bits: some of the high bits that copy bit 31.
  const uint32_t top = (x & 0x80000000u) ? 0xFFFFFFFFu : 0;
  // `same` has a 1 wherever x equals its own bit 31.
  const uint32_t same = ~(x ^ top);
  // Counts the leading ones of `same`, the run of top bits that copy bit 31. Example: x =
  // 0xFFFFFF80 gives x^top = 0x7F, ~same = 0x7F, so clz gives 25.
  const unsigned run = same == 0xFFFFFFFFu ? 32 : static_cast<unsigned>(__builtin_clz(~same));
  // Bit 31 always matches itself, so run is at least 1. Only a longer run can claim extra sign
  // bits, and it does so half the time.
  if (run > 1 && rng() % 2) {
    const unsigned width = 1 + rng() % run;
    // A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined. Width 4,
    // for example, gives 0xF0000000.
    r.sign = width >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> width);
  }
  return r;
}

uint32_t interestingValue(std::mt19937& rng) {
  // Edge-heavy operands: small values, small negatives, single bits, sign-extended halfwords and
  // values just past 0x80000000, plus uniform noise.
  switch (rng() % 6) {
    case 0: return rng() % 16;
    case 1: return static_cast<uint32_t>(-static_cast<int32_t>(rng() % 16));
    case 2: return 1u << (rng() % 32);
    case 3: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rng())));
    case 4: return 0x80000000u + rng() % 4;
    default: return static_cast<uint32_t>(rng());
  }
}

// A GTE register read into t2.
uint32_t pick_gte(std::mt19937& rng) {
  const uint32_t reg = rng() % 32;
  // The random-rule test fills every GTE data and control register before each run, so either read
  // gives the interpreter a concrete value to check against.
  return rng() % 2 ? mfc2(t2, reg) : cfc2(t2, reg);
}

uint32_t randomOp(std::mt19937& rng) {
  // imm is cut to the 16 bits an immediate field holds; sa covers every shift amount 0 to 31.
  const uint32_t imm = static_cast<uint32_t>(interestingValue(rng)) & 0xFFFF, sa = rng() % 32;
  // ALU cases read t0 and t1 and write t2. Load cases use t0 as base and write t1, which the test
  // then reads as the destination.
  switch (rng() % 34) {
    case 0: return sll(t2, t1, sa);
    case 1: return srl(t2, t1, sa);
    case 2: return sra(t2, t1, sa);
    case 3: return sllv(t2, t1, t0);
    case 4: return srlv(t2, t1, t0);
    case 5: return srav(t2, t1, t0);
    case 6: return addu(t2, t0, t1);
    case 7: return subu(t2, t0, t1);
    case 8: return and_(t2, t0, t1);
    case 9: return or_(t2, t0, t1);
    case 10: return xor_(t2, t0, t1);
    case 11: return nor(t2, t0, t1);
    case 12: return slt(t2, t0, t1);
    case 13: return sltu(t2, t0, t1);
    case 14: return addiu(t2, t0, static_cast<int16_t>(imm));
    case 15: return slti(t2, t0, static_cast<int16_t>(imm));
    case 16: return sltiu(t2, t0, static_cast<int16_t>(imm));
    case 17: return andi(t2, t0, imm);
    case 18: return ori(t2, t0, imm);
    case 19: return xori(t2, t0, imm);
    case 20: return lui(t2, imm);
    case 21: return mov(t2, t0);
    case 22: return extc(t2, t0);
    case 23: return exts(t2, t0);
    case 24: return com(t2, t0);
    case 25: return lb(t1, static_cast<int32_t>(rng() % 64), t0);
    // Halfword loads get even offsets so that an even base stays aligned.
    case 26: return lh(t1, static_cast<int32_t>(rng() % 32) * 2, t0);
    case 27: return lbu(t1, static_cast<int32_t>(rng() % 64), t0);
    case 28: return lhu(t1, static_cast<int32_t>(rng() % 32) * 2, t0);
    // lwl and lwr take any byte offset; they merge into the old t1, whose knowledge is ry.
    case 29: return lwl(t1, static_cast<int32_t>(rng() % 64), t0);
    case 30: return lwr(t1, static_cast<int32_t>(rng() % 64), t0);
    case 31: return add(t2, t0, t0);
    case 32: return pick_gte(rng);
    default: return subu(t2, t1, t0);
  }
}

// Every record the rules produce must hold for the value the interpreter computes.
TEST(ConstProp, EveryRuleHoldsForTheValuesTheInterpreterComputes) {
  Machine m;
  std::mt19937 rng(20261214);
  // Fills 256 KiB from 0x80100000 with random words, the range every load address below falls in.
  for (uint32_t k = 0; k < 0x40000; k += 4) m.write32(0x80100000u + k, static_cast<uint32_t>(rng()));
  for (int iteration = 0; iteration < 30000; ++iteration) {
    const uint32_t w = randomOp(rng);
    const bool memory = opcode_is_load(w);
    // A load base is a word address in the first 0x400 bytes of the filled range; offsets add at
    // most 63. Only lwl and lwr get a byte misalignment of 0 to 3, through the bool multiplying
    // it.
    const uint32_t x = memory ? 0x80100000u + (rng() % 0x100) * 4 + (rng() % 4) * (op_primary(w) == OP_LWL || op_primary(w) == OP_LWR)
                              : interestingValue(rng);
    const uint32_t y = interestingValue(rng);
    const rec rx = knowledgeOf(x, rng), ry = knowledgeOf(y, rng);

    // A trailing nop gives the block an index 1, so the call at 170 applies op 0 alone.
    TestBlock step(kCode, std::vector<uint32_t>{w, nop()});
    std::vector<rec> v(DYNAREC_CONSTPROP_REGS);
    dynarec_reset_constprop(v.data());
    v[t0] = rx;
    v[t1] = ry;
    dynarec_consts_propagate(step.get(), 1, v.data());

    // The interpreter runs a block of just the op under test, starting from the same concrete x
    // and y.
    TestBlock run(kCode, std::vector<uint32_t>{w});
    m.gpr(t0) = x;
    m.gpr(t1) = y;
    for (unsigned r = 0; r < 32; ++r) {
      m.regs().cp2d[r] = interestingValue(rng);
      m.regs().cp2c[r] = interestingValue(rng);
    }
    dynarec_emulate_block(m.state(), run.get(), kCode);
    const unsigned dest = memory ? t1 : t2;
    const uint32_t result = m.gpr(dest);
    const rec& out = v[dest];
    const uint32_t copies = (result & 0x80000000u) ? 0xFFFFFFFFu : 0;
    // Every bit the record claims as known must match the computed result.
    ASSERT_EQ((result ^ out.value) & out.known, 0u)
        << fmt::format("op {:08x} x {:08x} ({:08x}/{:08x}/{:08x}) y {:08x} ({:08x}/{:08x}/{:08x}) -> {:08x}, "
                       "record {:08x}/{:08x}/{:08x}",
                       w, x, rx.value, rx.known, rx.sign, y, ry.value, ry.known, ry.sign, result, out.value,
                       out.known, out.sign);
    // Every bit in the sign mask must equal bit 31 of the result.
    ASSERT_EQ((result ^ copies) & out.sign, 0u)
        << fmt::format("op {:08x} x {:08x} y {:08x} -> {:08x}, sign {:08x}", w, x, y, result, out.sign);
  }
}

// A settled region must hold every address the knowledge allows.
TEST(ConstProp, SettledRegionsHoldTheAddress) {
  Machine m;
  std::mt19937 rng(77);
  // Bases sit near region edges: RAM and its mirrors, KSEG1, the scratchpad, the I/O window, the
  // BIOS and the top of KUSEG. The ±0x2000 jitter below lets the range straddle the edges.
  static constexpr uint32_t kPlaces[] = {0x80000000u, 0x001F0000u, 0xA0100000u, 0x80200000u, 0x1F800000u,
                                         0x1F801000u, 0xBFC00000u, 0x9FC7FFF0u, 0x00000000u, 0x7FFFFF00u};
  unsigned settled = 0;
  for (int iteration = 0; iteration < 50000; ++iteration) {
    const uint32_t x = kPlaces[rng() % std::size(kPlaces)] + (rng() % 0x4000) - 0x2000;
    const auto offset = static_cast<int16_t>(rng());
    std::vector<rec> v(DYNAREC_CONSTPROP_REGS);
    dynarec_reset_constprop(v.data());
    v[a0] = knowledgeOf(x, rng);
    // Classifies base a0 plus the signed offset from knowledge alone. The concrete x is not used
    // here.
    const uint32_t region = dynarec_get_constprop_map(m.state(), v.data(), a0, offset);
    if (region == DYNAREC_REGION_UNSETTLED) continue;
    ++settled;
    // A settled answer must match where the one concrete address consistent with that knowledge
    // really maps.
    const dynarec_map_hit hit = dynarec_get_map(m.state(), dynarec_normalize(x + static_cast<uint32_t>(offset)));
    ASSERT_EQ(hit.index, static_cast<int>(region))
        << fmt::format("{:08x}+{} known {:08x} sign {:08x}", x, offset, v[a0].known, v[a0].sign);
  }
  // Guards against a classifier that settles almost nothing and so passes trivially.
  EXPECT_GT(settled, 5000u);
}

struct AccessCase {
  const char* name;
  std::vector<uint32_t> code;
  unsigned index;     // the access
  uint32_t flags;     // mode, no-mask, no-invalidate, self-modifying
  bool typed = false;  // RAM, scratchpad and I/O with memory operations
  // Whether the block as a whole must be flagged DYNAREC_BLOCK_NEVER_COMPILE.
  bool never_compile = false;
};

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, IsClassifiedByItsRegion) {
  const AccessCase& c = GetParam();
  // Machine(true) installs the typed memory operations, which change how stack, RAM and BIOS
  // stores are classified.
  Machine m(c.typed);
  TestBlock b(kCode, c.code);
  EXPECT_EQ(dynarec_flag_io(m.state(), b.get()), 0);
  // Only these bits are compared, so other op flags may change without breaking the cases.
  constexpr uint32_t kClassFlags = DYNAREC_OP_IO_MODE_MASK | DYNAREC_OP_NO_MASK | DYNAREC_OP_NO_INVALIDATE | DYNAREC_OP_SMC;
  EXPECT_EQ(b.ops()[c.index].flags & kClassFlags, c.flags) << fmt::format("{:x}", b.ops()[c.index].flags);
  EXPECT_EQ((b.get()->flags & DYNAREC_BLOCK_NEVER_COMPILE) != 0, c.never_compile);
}

// Shifts a mode number into its field in the op flags.
constexpr uint32_t mode(uint32_t m) { return m << DYNAREC_OP_IO_MODE_SHIFT; }

// The two self-modifying cases differ only in the store offset. The five-word block spans 0x14
// bytes, so offset 8 from a0 = 0x80010000 lands inside it and 0x14 lands just past it.
INSTANTIATE_TEST_SUITE_P(
    FlagIo, Access,
    ::testing::Values(
        AccessCase{"ram_in_kseg0_is_masked", {lui(a0, 0x8001), lw(t0, 0x10, a0), jr(ra), nop()}, 1, mode(3)},
        AccessCase{"ram_in_kuseg_needs_no_mask", {lui(a0, 0x0001), lw(t0, 0x10, a0), jr(ra), nop()}, 1,
                   mode(3) | DYNAREC_OP_NO_MASK},
        AccessCase{"hardware_register", {lui(a0, 0x1F80), lw(t0, 0x1000, a0), jr(ra), nop()}, 1, mode(2)},
        AccessCase{"scratchpad", {lui(a0, 0x1F80), lw(t0, 0x10, a0), jr(ra), nop()}, 1,
                   mode(5) | DYNAREC_OP_NO_MASK},
        AccessCase{"scratchpad_store_needs_no_invalidation", {lui(a0, 0x1F80), sw(t0, 0x10, a0), jr(ra), nop()}, 1,
                   mode(5) | DYNAREC_OP_NO_MASK | DYNAREC_OP_NO_INVALIDATE},
        AccessCase{"bios", {lui(a0, 0xBFC0), lw(t0, 0x10, a0), jr(ra), nop()}, 1, mode(4)},
        AccessCase{"base_from_memory_is_unsettled", {lw(a0, 0, a1), lw(t0, 0, a0), jr(ra), nop()}, 1, mode(0)},
        AccessCase{"sign_extended_base_is_unsettled", {lh(a0, 0, a1), lw(t0, 0, a0), jr(ra), nop()}, 1, mode(0)},
        AccessCase{"stack_without_ram_operations", {sw(t0, 0, sp), jr(ra), nop()}, 0,
                   mode(1) | DYNAREC_OP_NO_INVALIDATE},
        AccessCase{"stack_with_ram_operations", {sw(t0, 0, sp), jr(ra), nop()}, 0, mode(0), true},
        AccessCase{"ram_store_with_operations_calls_them", {lui(a0, 0x8002), sw(t0, 0, a0), jr(ra), nop()}, 1,
                   mode(0), true},
        AccessCase{"bios_store", {lui(a0, 0xBFC0), sw(t0, 0, a0), jr(ra), nop()}, 1, mode(4), true},
        AccessCase{"hardware_store", {lui(a0, 0x1F80), sh(t0, 0x1100, a0), jr(ra), nop()}, 1, mode(2), true},
        AccessCase{"store_into_its_own_block",
                   {lui(a0, 0x8001), sw(t0, 8, a0), addiu(t1, t1, 1), jr(ra), nop()}, 1,
                   mode(3) | DYNAREC_OP_SMC, false, true},
        AccessCase{"store_just_past_its_block",
                   {lui(a0, 0x8001), sw(t0, 0x14, a0), addiu(t1, t1, 1), jr(ra), nop()}, 1, mode(3)},
        AccessCase{"unsettled_top_bits", {andi(a0, a1, 0xFFF0), lui(t1, 0x8000), or_(a0, a0, t2), lw(t0, 0, a0),
                                          jr(ra), nop()}, 3, mode(0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConstProp, RegionNeedsBothBoundsInOneRegion) {
  Machine m;
  std::vector<rec> v(DYNAREC_CONSTPROP_REGS);
  dynarec_reset_constprop(v.data());
  v[a0] = {0x80100000u, 0xFFFF0000u, 0};  // low half unknown: 0x80100000 to 0x8010FFFF
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v.data(), a0, 0), DYNAREC_REGION_RAM);
  v[a0] = {0x801F0000u, 0xFFFF0000u, 0};  // runs past the 2 MiB of RAM into the first mirror
  // The lowest address, 0x801F0000 + 0x7FFF = 0x801F7FFF, is in RAM. The highest, 0x801FFFFF +
  // 0x7FFF = 0x80207FFE, is past 0x80200000, so the two bounds fall in different regions.
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v.data(), a0, 0x7FFF), DYNAREC_REGION_UNSETTLED);
  v[a0] = {0x00100000u, 0x7FFF0000u, 0};  // bit 31 open: KUSEG or KSEG0, the same RAM
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v.data(), a0, 0), DYNAREC_REGION_RAM);
  v[a0] = {0x20100000u, 0x7FFF0000u, 0};  // bit 31 open above 0x20000000: two different places
  EXPECT_EQ(dynarec_get_constprop_map(m.state(), v.data(), a0, 0), DYNAREC_REGION_UNSETTLED);
}

}  // namespace
}  // namespace dyntest
