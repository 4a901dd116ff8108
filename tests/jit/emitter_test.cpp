/*
 * Tests the Emitter, which builds a piece of machine code through calls such as prolog, get_args,
 * arithmetic, loads, stores, branches and ret, then places it into a CodePool with emit. Each test
 * builds a piece and casts the placed address to a function pointer. It runs that function on
 * chosen operands and compares each result with a plain C++ reference computed in the test. Most
 * tests call reset before building, so one fixture Emitter serves many pieces, and they free each
 * placed chunk back to the pool. Jump handles returned by branch calls are resolved with patch,
 * patch_at or patch_abs, and labels come from here, new_label and bind. A build error surfaces
 * only when emit returns null, with its cause in last_error.
 */
#include "jit/emitter.h"

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace jit {
namespace {

using Fn1 = uint64_t (*)(uint64_t);
using Fn2 = uint64_t (*)(uint64_t, uint64_t);
using Fn3 = uint64_t (*)(uint64_t, uint64_t, uint64_t);

// Gives each test a fresh pool of 4 << 20 bytes (4 MiB) and one Emitter; gtest constructs a new
// fixture per test, so pool statistics start from zero in each test.
class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pool_ = CodePool::create(4 << 20, MappingMode::automatic, error);
    // ASSERT in SetUp stops the test before its body when the pool cannot be created, printing the
    // pool's error text.
    ASSERT_NE(pool_, nullptr) << error;
  }

  // Emits the current piece into the pool and returns its address cast to the function type F. On
  // failure it records a non-fatal failure with the emitter's error and yields null, so callers
  // follow with ASSERT_NE before calling.
  template <class F>
  F place() {
    std::byte* p = e_.emit(*pool_);
    EXPECT_NE(p, nullptr) << e_.last_error();
    return reinterpret_cast<F>(p);
  }

  std::unique_ptr<CodePool> pool_;
  Emitter e_;
};

// Operands that catch sign, carry and width mistakes, plus random ones.
std::vector<uint64_t> operands() {
  // Fixed values cover zero, small numbers and both sides of the 8, 16, 32 and 64-bit sign and
  // carry boundaries; 0xFFFFFFFF80000000 is the 32-bit minimum sign-extended.
  std::vector<uint64_t> v = {0,
                             1,
                             2,
                             3,
                             0x7F,
                             0x80,
                             0xFF,
                             0x7FFF,
                             0x8000,
                             0xFFFF,
                             0x7FFFFFFF,
                             0x80000000,
                             0xFFFFFFFF,
                             0x100000000,
                             0xFFFFFFFF80000000,
                             0xFFFFFFFFFFFFFFFF,
                             0x8000000000000000,
                             0x7FFFFFFFFFFFFFFF,
                             0x123456789ABCDEF0};
  // A fixed seed makes every call return the same 55 values (19 fixed, 24 random, 12 random), so
  // failures repeat and operands() can be called again inside loops.
  std::mt19937_64 rng(0x5EED);
  for (int i = 0; i < 24; ++i) v.push_back(rng());
  // Random 32-bit values sign-extended to 64 bits, e.g. 0x80000001 becomes 0xFFFFFFFF80000001.
  for (int i = 0; i < 12; ++i) v.push_back(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rng()))));
  return v;
}

// z32 keeps the low word zero-extended, s32 reads the low word as signed and s64 reads all 64 bits
// as signed; the references use them to state what 32-bit forms leave in the full register.
uint64_t z32(uint64_t v) { return v & 0xFFFFFFFF; }
int32_t s32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int64_t s64(uint64_t v) { return static_cast<int64_t>(v); }

// Register assignments (d, a, b), aliasing included.
struct Regs3 {
  Reg d, a, b;
};
// Each row gives (d, a, b); repeated registers require the emitter to read both sources before
// writing d over either.
constexpr Regs3 kAssignments[] = {
    {V2, R1, V0},  // all distinct
    {R1, R1, V3},  // d == a
    {V1, R2, V1},  // d == b
    {R0, V4, V4},  // a == b
    {V3, V3, V3},  // all one
};

// One binary operation: emit appends it with d, a, b, and ref gives the expected 64-bit register
// value. The z32 wrappers show that 32-bit forms must zero the upper word.
struct BinCase {
  const char* name;
  void (*emit)(Emitter&, Reg, Reg, Reg);
  uint64_t (*ref)(uint64_t, uint64_t);
};

const BinCase kBinCases[] = {
    {"add", [](Emitter& e, Reg d, Reg a, Reg b) { e.add(d, a, b); }, [](uint64_t a, uint64_t b) { return a + b; }},
    {"sub", [](Emitter& e, Reg d, Reg a, Reg b) { e.sub(d, a, b); }, [](uint64_t a, uint64_t b) { return a - b; }},
    {"mul", [](Emitter& e, Reg d, Reg a, Reg b) { e.mul(d, a, b); }, [](uint64_t a, uint64_t b) { return a * b; }},
    {"and", [](Emitter& e, Reg d, Reg a, Reg b) { e.and_(d, a, b); }, [](uint64_t a, uint64_t b) { return a & b; }},
    {"or", [](Emitter& e, Reg d, Reg a, Reg b) { e.or_(d, a, b); }, [](uint64_t a, uint64_t b) { return a | b; }},
    {"xor", [](Emitter& e, Reg d, Reg a, Reg b) { e.xor_(d, a, b); }, [](uint64_t a, uint64_t b) { return a ^ b; }},
    {"add32", [](Emitter& e, Reg d, Reg a, Reg b) { e.add32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a + b); }},
    {"sub32", [](Emitter& e, Reg d, Reg a, Reg b) { e.sub32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a - b); }},
    {"mul32", [](Emitter& e, Reg d, Reg a, Reg b) { e.mul32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a * b); }},
    {"and32", [](Emitter& e, Reg d, Reg a, Reg b) { e.and32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a & b); }},
    {"or32", [](Emitter& e, Reg d, Reg a, Reg b) { e.or32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a | b); }},
    {"xor32", [](Emitter& e, Reg d, Reg a, Reg b) { e.xor32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a ^ b); }},
    // Shifts by a register: 64-bit takes the amount modulo 64, 32-bit modulo 32.
    {"shl", [](Emitter& e, Reg d, Reg a, Reg b) { e.shl(d, a, b); }, [](uint64_t a, uint64_t b) { return a << (b & 63); }},
    {"shr", [](Emitter& e, Reg d, Reg a, Reg b) { e.shr(d, a, b); }, [](uint64_t a, uint64_t b) { return a >> (b & 63); }},
    {"sar", [](Emitter& e, Reg d, Reg a, Reg b) { e.sar(d, a, b); }, [](uint64_t a, uint64_t b) { return static_cast<uint64_t>(s64(a) >> (b & 63)); }},
    {"shl32", [](Emitter& e, Reg d, Reg a, Reg b) { e.shl32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a << (b & 31)); }},
    {"shr32", [](Emitter& e, Reg d, Reg a, Reg b) { e.shr32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(a) >> (b & 31); }},
    {"sar32", [](Emitter& e, Reg d, Reg a, Reg b) { e.sar32(d, a, b); }, [](uint64_t a, uint64_t b) { return z32(static_cast<uint64_t>(s32(a) >> (b & 31))); }},
};

TEST_F(EmitterTest, RegisterOperationsMatchReferenceForEveryOperandAndAliasing) {
  const auto values = operands();
  std::vector<uint64_t> amounts = values;
  // Amounts 0..129 are added so shift counts of 32, 64 and more are checked against the modulo
  // rule in the references, e.g. shl by 65 must act as shl by 1.
  for (uint64_t s = 0; s < 130; ++s) amounts.push_back(s);  // shifts by 32 and more
  for (const BinCase& c : kBinCases) {
    for (const Regs3& r : kAssignments) {
      // reset clears the previous piece, so the fixture Emitter is reused for every case.
      e_.reset();
      e_.prolog();
      // When a and b are one register only one argument is fetched. The second argument passed to
      // fn is then ignored, and the reference uses a for both operands.
      if (r.a == r.b) e_.get_args({r.a});
      else e_.get_args({r.a, r.b});
      c.emit(e_, r.d, r.a, r.b);
      e_.ret(r.d);
      auto fn = place<Fn2>();
      ASSERT_NE(fn, nullptr);
      // Names beginning with "sh" or "sar" mark the shifts, which draw their second operand from
      // amounts instead of values.
      const bool shift = std::string(c.name).find("sh") == 0 || std::string(c.name).find("sar") == 0;
      for (uint64_t a : values) {
        for (uint64_t b : shift ? amounts : values) {
          // e.g. with {R0, V4, V4} the call fn(a, b) computes a op a, so the expected value uses a
          // twice.
          const uint64_t bb = r.a == r.b ? a : b;
          ASSERT_EQ(fn(a, b), c.ref(a, bb))
              << fmt::format("{} d={} a={} b={} with a={:#x} b={:#x}", c.name, reg_name(r.d),
                             reg_name(r.a), reg_name(r.b), a, bb);
        }
      }
      // Frees each piece after its checks, so the 90 pieces of this test are not all held in the
      // pool at once.
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

// Same shape as BinCase with a 64-bit immediate; the 32-bit cases narrow it when emitting, which
// leaves the low word of the reference unchanged.
struct ImmCase {
  const char* name;
  void (*emit)(Emitter&, Reg, Reg, int64_t);
  uint64_t (*ref)(uint64_t, int64_t);
};

const ImmCase kImmCases[] = {
    {"add", [](Emitter& e, Reg d, Reg a, int64_t i) { e.add(d, a, i); }, [](uint64_t a, int64_t i) { return a + static_cast<uint64_t>(i); }},
    {"sub", [](Emitter& e, Reg d, Reg a, int64_t i) { e.sub(d, a, i); }, [](uint64_t a, int64_t i) { return a - static_cast<uint64_t>(i); }},
    {"mul", [](Emitter& e, Reg d, Reg a, int64_t i) { e.mul(d, a, i); }, [](uint64_t a, int64_t i) { return a * static_cast<uint64_t>(i); }},
    {"and", [](Emitter& e, Reg d, Reg a, int64_t i) { e.and_(d, a, i); }, [](uint64_t a, int64_t i) { return a & static_cast<uint64_t>(i); }},
    {"or", [](Emitter& e, Reg d, Reg a, int64_t i) { e.or_(d, a, i); }, [](uint64_t a, int64_t i) { return a | static_cast<uint64_t>(i); }},
    {"xor", [](Emitter& e, Reg d, Reg a, int64_t i) { e.xor_(d, a, i); }, [](uint64_t a, int64_t i) { return a ^ static_cast<uint64_t>(i); }},
    {"add32", [](Emitter& e, Reg d, Reg a, int64_t i) { e.add32(d, a, static_cast<int32_t>(i)); }, [](uint64_t a, int64_t i) { return z32(a + static_cast<uint64_t>(i)); }},
    {"sub32", [](Emitter& e, Reg d, Reg a, int64_t i) { e.sub32(d, a, static_cast<int32_t>(i)); }, [](uint64_t a, int64_t i) { return z32(a - static_cast<uint64_t>(i)); }},
    {"and32", [](Emitter& e, Reg d, Reg a, int64_t i) { e.and32(d, a, static_cast<uint32_t>(i)); }, [](uint64_t a, int64_t i) { return z32(a & static_cast<uint64_t>(i)); }},
    {"or32", [](Emitter& e, Reg d, Reg a, int64_t i) { e.or32(d, a, static_cast<uint32_t>(i)); }, [](uint64_t a, int64_t i) { return z32(a | static_cast<uint64_t>(i)); }},
    {"xor32", [](Emitter& e, Reg d, Reg a, int64_t i) { e.xor32(d, a, static_cast<uint32_t>(i)); }, [](uint64_t a, int64_t i) { return z32(a ^ static_cast<uint64_t>(i)); }},
    {"set lt", [](Emitter& e, Reg d, Reg a, int64_t i) { e.set(Cond::lt, d, a, i); }, [](uint64_t a, int64_t i) { return uint64_t{s64(a) < i}; }},
    {"set ltu", [](Emitter& e, Reg d, Reg a, int64_t i) { e.set(Cond::ltu, d, a, i); }, [](uint64_t a, int64_t i) { return uint64_t{a < static_cast<uint64_t>(i)}; }},
    {"set32 ge", [](Emitter& e, Reg d, Reg a, int64_t i) { e.set32(Cond::ge, d, a, static_cast<int32_t>(i)); }, [](uint64_t a, int64_t i) { return uint64_t{s32(a) >= static_cast<int32_t>(i)}; }},
};

TEST_F(EmitterTest, ImmediateOperationsMatchReferenceForEveryImmediateForm) {
  const auto values = operands();
  // Immediates that pick each encoding: small, 8/16/32-bit masks, sign
  // boundaries of the 32-bit immediate field and full 64-bit constants.
  const int64_t imms[] = {0, 1, -1, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, INT32_MIN, 0xFFFFFFFF,
                          0x80000000, 0x123456789, INT64_MIN, -0x1234, -0x80000001LL};
  // The pairs are (d, a) and include the in-place form d == a.
  const std::pair<Reg, Reg> regs[] = {{V1, R2}, {R0, R0}, {V0, V4}};
  for (const ImmCase& c : kImmCases) {
    // 0xFFFFFFFF, 0x80000000, 0x123456789, INT64_MIN and -0x80000001 do not fit a sign-extended
    // 32-bit field, so the 64-bit forms must use the whole constant. The 32-bit forms receive only
    // the low word, e.g. add32 with 0x123456789 adds 0x23456789.
    for (int64_t imm : imms) {
      for (auto [d, a] : regs) {
        e_.reset();
        e_.prolog();
        e_.get_args({a});
        c.emit(e_, d, a, imm);
        e_.ret(d);
        auto fn = place<Fn1>();
        ASSERT_NE(fn, nullptr);
        for (uint64_t v : values) {
          ASSERT_EQ(fn(v), c.ref(v, imm))
              << fmt::format("{} {} d={} a={} with a={:#x}", c.name, imm, reg_name(d), reg_name(a), v);
        }
        pool_->free(reinterpret_cast<void*>(fn));
      }
    }
  }
}

TEST_F(EmitterTest, ImmediateShiftsTakeTheirAmountModuloTheWidth) {
  const auto values = operands();
  struct Case {
    const char* name;
    void (*emit)(Emitter&, Reg, Reg, unsigned);
    uint64_t (*ref)(uint64_t, unsigned);
  };
  // Each reference reduces the amount modulo the width, so for shl32 the amounts 32 and 33 act as
  // 0 and 1, and for shl the amounts 64 and 65 do.
  const Case cases[] = {
      {"shl", [](Emitter& e, Reg d, Reg a, unsigned s) { e.shl(d, a, s); }, [](uint64_t a, unsigned s) { return a << (s & 63); }},
      {"shr", [](Emitter& e, Reg d, Reg a, unsigned s) { e.shr(d, a, s); }, [](uint64_t a, unsigned s) { return a >> (s & 63); }},
      {"sar", [](Emitter& e, Reg d, Reg a, unsigned s) { e.sar(d, a, s); }, [](uint64_t a, unsigned s) { return static_cast<uint64_t>(s64(a) >> (s & 63)); }},
      {"shl32", [](Emitter& e, Reg d, Reg a, unsigned s) { e.shl32(d, a, s); }, [](uint64_t a, unsigned s) { return z32(a << (s & 31)); }},
      {"shr32", [](Emitter& e, Reg d, Reg a, unsigned s) { e.shr32(d, a, s); }, [](uint64_t a, unsigned s) { return z32(a) >> (s & 31); }},
      {"sar32", [](Emitter& e, Reg d, Reg a, unsigned s) { e.sar32(d, a, s); }, [](uint64_t a, unsigned s) { return z32(static_cast<uint64_t>(s32(a) >> (s & 31))); }},
  };
  for (const Case& c : cases) {
    for (unsigned s : {0u, 1u, 7u, 16u, 31u, 32u, 33u, 63u, 64u, 65u}) {
      // Checks one distinct destination and the in-place form d == a.
      for (auto [d, a] : {std::pair{V2, R1}, std::pair{R2, R2}}) {
        e_.reset();
        e_.prolog();
        e_.get_args({a});
        c.emit(e_, d, a, s);
        e_.ret(d);
        auto fn = place<Fn1>();
        ASSERT_NE(fn, nullptr);
        for (uint64_t v : values) {
          ASSERT_EQ(fn(v), c.ref(v, s)) << fmt::format("{} by {} of {:#x}", c.name, s, v);
        }
        pool_->free(reinterpret_cast<void*>(fn));
      }
    }
  }
}

TEST_F(EmitterTest, UnaryOperationsAndExtensionsMatchReference) {
  struct Case {
    const char* name;
    void (*emit)(Emitter&, Reg, Reg);
    uint64_t (*ref)(uint64_t);
  };
  // sextN and zextN extend the low N bits to 64. neg and com act on all 64 bits, while neg32 and
  // com32 zero the upper word, e.g. neg32 of 1 gives 0xFFFFFFFF.
  const Case cases[] = {
      {"mov", [](Emitter& e, Reg d, Reg s) { e.mov(d, s); }, [](uint64_t v) { return v; }},
      {"sext8", [](Emitter& e, Reg d, Reg s) { e.sext8(d, s); }, [](uint64_t v) { return static_cast<uint64_t>(static_cast<int8_t>(v)); }},
      {"zext8", [](Emitter& e, Reg d, Reg s) { e.zext8(d, s); }, [](uint64_t v) { return v & 0xFF; }},
      {"sext16", [](Emitter& e, Reg d, Reg s) { e.sext16(d, s); }, [](uint64_t v) { return static_cast<uint64_t>(static_cast<int16_t>(v)); }},
      {"zext16", [](Emitter& e, Reg d, Reg s) { e.zext16(d, s); }, [](uint64_t v) { return v & 0xFFFF; }},
      {"sext32", [](Emitter& e, Reg d, Reg s) { e.sext32(d, s); }, [](uint64_t v) { return static_cast<uint64_t>(static_cast<int64_t>(s32(v))); }},
      {"zext32", [](Emitter& e, Reg d, Reg s) { e.zext32(d, s); }, [](uint64_t v) { return z32(v); }},
      {"neg", [](Emitter& e, Reg d, Reg s) { e.neg(d, s); }, [](uint64_t v) { return 0 - v; }},
      {"com", [](Emitter& e, Reg d, Reg s) { e.com(d, s); }, [](uint64_t v) { return ~v; }},
      {"neg32", [](Emitter& e, Reg d, Reg s) { e.neg32(d, s); }, [](uint64_t v) { return z32(0 - v); }},
      {"com32", [](Emitter& e, Reg d, Reg s) { e.com32(d, s); }, [](uint64_t v) { return z32(~v); }},
  };
  // V0 and V4 sit in host registers whose low byte needs a REX prefix or not.
  const std::pair<Reg, Reg> regs[] = {{R1, V0}, {V4, V4}, {V3, R2}, {V0, V4}};
  for (const Case& c : cases) {
    for (auto [d, s] : regs) {
      e_.reset();
      e_.prolog();
      e_.get_args({s});
      c.emit(e_, d, s);
      e_.ret(d);
      auto fn = place<Fn1>();
      ASSERT_NE(fn, nullptr);
      // operands() is rebuilt each iteration; the fixed seed keeps the list identical.
      for (uint64_t v : operands()) {
        ASSERT_EQ(fn(v), c.ref(v)) << fmt::format("{} d={} s={} of {:#x}", c.name, reg_name(d), reg_name(s), v);
      }
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

TEST_F(EmitterTest, ConstantsOfEveryEncodingLoadExactly) {
  // The values include small constants, the largest sign-extended 32-bit positive, a value that
  // fits only zero-extended from 32 bits, the 32-bit minimum and constants that need all 64 bits.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{0x7FFFFFFF}, int64_t{0xFFFFFFFF},
                    int64_t{INT32_MIN}, int64_t{0x100000000}, INT64_MIN, INT64_MAX}) {
    e_.reset();
    e_.prolog();
    e_.mov(V1, int64_t{0x5555555555555555});  // stale upper bits must not survive
    e_.mov(V1, v);
    e_.ret(V1);
    // The piece takes no arguments and is called once per value.
    auto fn = reinterpret_cast<uint64_t (*)()>(e_.emit(*pool_));
    ASSERT_NE(fn, nullptr) << e_.last_error();
    // e.g. after 0x5555555555555555, loading 0xFFFFFFFF must give 0x00000000FFFFFFFF, with no
    // 0x55555555 left in the upper word.
    EXPECT_EQ(fn(), static_cast<uint64_t>(v));
  }
}

TEST_F(EmitterTest, CompareAndSetAndBranchAgreeWithReferenceForEveryCondition) {
  struct CondRef {
    Cond c;
    bool (*ref64)(uint64_t, uint64_t);
  };
  // References compare 64-bit values; for the 32-bit forms the inputs are reduced first, further
  // down.
  const CondRef conds[] = {
      {Cond::eq, [](uint64_t a, uint64_t b) { return a == b; }},
      {Cond::ne, [](uint64_t a, uint64_t b) { return a != b; }},
      {Cond::lt, [](uint64_t a, uint64_t b) { return s64(a) < s64(b); }},
      {Cond::le, [](uint64_t a, uint64_t b) { return s64(a) <= s64(b); }},
      {Cond::gt, [](uint64_t a, uint64_t b) { return s64(a) > s64(b); }},
      {Cond::ge, [](uint64_t a, uint64_t b) { return s64(a) >= s64(b); }},
      {Cond::ltu, [](uint64_t a, uint64_t b) { return a < b; }},
      {Cond::leu, [](uint64_t a, uint64_t b) { return a <= b; }},
      {Cond::gtu, [](uint64_t a, uint64_t b) { return a > b; }},
      {Cond::geu, [](uint64_t a, uint64_t b) { return a >= b; }},
  };
  const auto values = operands();
  for (const CondRef& c : conds) {
    // Even forms are 64-bit and odd forms 32-bit. Forms 0 and 1 return the condition as 0 or 1
    // from V3, and forms 2 and 3 return 1 on the taken path and 0 on the fall-through.
    for (int form = 0; form < 4; ++form) {  // set64, set32, branch64, branch32
      const bool wide = form % 2 == 0;
      e_.reset();
      e_.prolog();
      e_.get_args({V1, R2});
      if (form < 2) {
        if (wide) e_.set(c.c, V3, V1, R2);
        else e_.set32(c.c, V3, V1, R2);
        e_.ret(V3);
      } else {
        // taken is patched to the code after the first ret, so the fall-through returns 0 and the
        // taken path returns 1.
        const Jump taken = wide ? e_.branch(c.c, V1, R2) : e_.branch32(c.c, V1, R2);
        e_.ret(int64_t{0});
        e_.patch(taken);
        e_.ret(int64_t{1});
      }
      auto fn = place<Fn2>();
      ASSERT_NE(fn, nullptr);
      for (uint64_t a : values) {
        for (uint64_t b : values) {
          // 32-bit forms compare the low words as sign-extended values.
          const uint64_t ra = wide ? a : static_cast<uint64_t>(int64_t{s32(a)});
          const uint64_t rb = wide ? b : static_cast<uint64_t>(int64_t{s32(b)});
          bool expected = c.ref64(ra, rb);
          // Unsigned 32-bit conditions compare the zero-extended low words instead. For example,
          // with a = 0x80000000 and b = 1, ltu is false while lt on the sign-extended words is
          // true. eq and ne agree under either extension.
          if (!wide && (c.c == Cond::ltu || c.c == Cond::leu || c.c == Cond::gtu || c.c == Cond::geu)) {
            expected = c.ref64(z32(a), z32(b));
          }
          ASSERT_EQ(fn(a, b), uint64_t{expected})
              << fmt::format("cond {} form {} a={:#x} b={:#x}", static_cast<int>(c.c), form, a, b);
        }
      }
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

// fn(address of a word, value, bit): 1 unless the word has a bit of 0x80000004,
// 2 unless bit `bit` (modulo 64) of value is set.
TEST_F(EmitterTest, BranchOnMaskBitsOfAWordInMemoryAndOnABitNumber) {
  // The piece ORs 1 into V0 unless branch_any jumps over it, and ORs 2 unless branch_bit does, so
  // the result shows which branches fell through.
  e_.reset();
  e_.prolog();
  e_.get_args({R1, R2, V1});
  e_.mov(V0, int64_t{0});
  // Tests the word at R1 + 4 against the mask and jumps over the OR when any masked bit is set.
  const Jump any = e_.branch_any(R1, 4, 0x80000004);
  e_.or_(V0, V0, int64_t{1});
  e_.patch(any);
  // Jumps when bit V1 of R2 is set, with the bit number taken modulo 64, as the case with 104
  // shows.
  const Jump bit = e_.branch_bit(R2, V1);
  e_.or_(V0, V0, int64_t{2});
  e_.patch(bit);
  e_.ret(V0);
  auto fn = place<Fn3>();
  ASSERT_NE(fn, nullptr);
  struct Case {
    uint32_t word;
    uint64_t value, bit, expected;
  };
  // e.g. {0x7FFFFFFB, 1 << 40, 104}: bits 31 and 2 of the word are clear, so 1 is ORed in. Bit 104
  // mod 64 = 40 is set in value, so 2 is skipped, giving 1.
  const Case cases[] = {
      {0x00000000, 0, 0, 3},
      {0x80000000, 1, 0, 0},            // bit 31 of the word; bit 0 set
      {0x00000004, 1ull << 63, 63, 0},  // bit 2 of the word; the top bit
      {0x7FFFFFFB, 1ull << 40, 104, 1}, // no masked bit; 104 mod 64 = 40
      {0xFFFFFFFF, ~(1ull << 5), 5, 2}, // the one clear bit
  };
  for (const Case& c : cases) {
    // The first word is all ones, so reading at offset 0 instead of 4 would take the first branch
    // in every case.
    const uint32_t words[2] = {0xFFFFFFFF, c.word};  // the test reads the second
    EXPECT_EQ(fn(reinterpret_cast<uintptr_t>(words), c.value, c.bit), c.expected)
        << fmt::format("{:#x} {:#x} {}", c.word, c.value, c.bit);
  }
}

TEST_F(EmitterTest, BranchOnImmediateAndOnMaskBits) {
  e_.reset();
  e_.prolog();
  e_.get_args({R1});
  // Each branch below jumps over one OR, so a bit of the result is set exactly when its branch
  // falls through; the expectation is built from the negated conditions.
  e_.mov(V0, int64_t{0});
  const Jump le0 = e_.branch(Cond::le, R1, int64_t{0});  // the remaining-cycles test
  e_.or_(V0, V0, int64_t{1});
  e_.patch(le0);
  // 0x100000000 does not fit a 32-bit immediate, so this compare needs the full constant.
  const Jump big = e_.branch(Cond::geu, R1, int64_t{0x100000000});
  e_.or_(V0, V0, int64_t{2});
  e_.patch(big);
  const Jump any = e_.branch_any(R1, 0x80000001);
  e_.or_(V0, V0, int64_t{4});
  e_.patch(any);
  const Jump none = e_.branch_none(R1, 0x30);
  e_.or_(V0, V0, int64_t{8});
  e_.patch(none);
  // branch32 compares only the low word, so a value such as 0x100000007 also counts as equal to 7.
  const Jump eq7 = e_.branch32(Cond::eq, R1, 7);
  e_.or_(V0, V0, int64_t{16});
  e_.patch(eq7);
  e_.ret(V0);
  auto fn = place<Fn1>();
  ASSERT_NE(fn, nullptr);
  // e.g. v = 7: it is positive and below 2^32, so 1 and 2 are set. 7 & 0x80000001 = 1 skips 4, 7 &
  // 0x30 = 0 skips 8, and the low word 7 skips 16, giving 3.
  for (uint64_t v : operands()) {
    uint64_t expected = 0;
    if (!(s64(v) <= 0)) expected |= 1;
    if (!(v >= 0x100000000)) expected |= 2;
    if ((v & 0x80000001) == 0) expected |= 4;
    if ((v & 0x30) != 0) expected |= 8;
    if (z32(v) != 7) expected |= 16;
    EXPECT_EQ(fn(v), expected) << fmt::format("{:#x}", v);
  }
}

// Reference results of the divider: division by zero and the one overflowing
// quotient give fixed values instead of trapping.
struct DivResult {
  // Quotient and remainder as the full 64-bit values the registers must hold.
  uint64_t q, r;
};
// Signed division of the low words. Dividing by zero gives quotient 1 for a negative dividend and
// 0xFFFFFFFF otherwise, with the dividend as remainder. INT32_MIN / -1 gives INT32_MIN with
// remainder 0. Other results truncate toward zero and are zero-extended, e.g. -7 / 2 gives
// 0xFFFFFFFD rem 0xFFFFFFFF.
DivResult ref_div32(uint64_t a, uint64_t b) {
  const int32_t x = s32(a), y = s32(b);
  if (y == 0) return {x < 0 ? 1u : 0xFFFFFFFFu, z32(a)};
  if (x == INT32_MIN && y == -1) return {0x80000000u, 0};
  return {z32(static_cast<uint64_t>(x / y)), z32(static_cast<uint64_t>(x % y))};
}
// Unsigned 32-bit: dividing by zero gives an all-ones quotient and the dividend's low word as
// remainder.
DivResult ref_divu32(uint64_t a, uint64_t b) {
  const uint32_t x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
  if (y == 0) return {0xFFFFFFFFu, x};
  return {x / y, x % y};
}
// The 64-bit signed rules mirror the 32-bit ones; for INT64_MIN / -1 the quotient is the
// dividend's own bit pattern.
DivResult ref_div64(uint64_t a, uint64_t b) {
  const int64_t x = s64(a), y = s64(b);
  if (y == 0) return {x < 0 ? 1u : ~uint64_t{0}, a};
  if (x == INT64_MIN && y == -1) return {a, 0};
  return {static_cast<uint64_t>(x / y), static_cast<uint64_t>(x % y)};
}
DivResult ref_divu64(uint64_t a, uint64_t b) {
  if (b == 0) return {~uint64_t{0}, a};
  return {a / b, a % b};
}

TEST_F(EmitterTest, DivisionEdgeCasesGiveFixedResultsAndNeverTrap) {
  struct Edge {
    // Dividend, divisor and expected quotient and remainder as 32-bit patterns, compared with
    // 64-bit stores, so the results must be zero-extended.
    uint32_t a, b, q, r;  // 32-bit signed division
  };
  const Edge edges[] = {
      {7, 0, 0xFFFFFFFF, 7},            // x / 0, x >= 0
      {0, 0, 0xFFFFFFFF, 0},
      {0xFFFFFFF9, 0, 1, 0xFFFFFFF9},   // -7 / 0
      {0x80000000, 0, 1, 0x80000000},
      {0x80000000, 0xFFFFFFFF, 0x80000000, 0},  // INT_MIN / -1
      {0xFFFFFFF9, 2, 0xFFFFFFFD, 0xFFFFFFFF},  // -7 / 2 = -3 rem -1
      {7, 0xFFFFFFFE, 0xFFFFFFFD, 1},           // 7 / -2 = -3 rem 1
  };
  e_.reset();
  e_.prolog();
  // The third argument is the address of a two-word output, with the quotient at offset 0 and the
  // remainder at offset 8.
  e_.get_args({V1, V2, V3});
  // div32 writes V1 / V2 to R1 and V1 % V2 to R2.
  e_.div32(R1, R2, V1, V2);
  e_.store(Width::i64, V3, 0, R1);
  e_.store(Width::i64, V3, 8, R2);
  // ret with no value, since the results leave through memory.
  e_.ret();
  auto fn = place<Fn3>();
  ASSERT_NE(fn, nullptr);
  for (const Edge& c : edges) {
    uint64_t out[2] = {};
    fn(c.a, c.b, reinterpret_cast<uint64_t>(out));
    EXPECT_EQ(out[0], c.q) << fmt::format("{:#x} / {:#x}", c.a, c.b);
    EXPECT_EQ(out[1], c.r) << fmt::format("{:#x} % {:#x}", c.a, c.b);
  }
}

TEST_F(EmitterTest, DivisionFormsMatchReferenceWithEveryDestinationChoice) {
  struct Case {
    const char* name;
    // A member pointer lets one loop drive all four division forms through the shared (q, r, a, b)
    // signature.
    void (Emitter::*emit)(Reg, Reg, Reg, Reg);
    DivResult (*ref)(uint64_t, uint64_t);
  };
  const Case cases[] = {
      {"div32", &Emitter::div32, ref_div32},
      {"divu32", &Emitter::divu32, ref_divu32},
      {"div", &Emitter::div, ref_div64},
      {"divu", &Emitter::divu, ref_divu64},
  };
  // (q, r, a, b): both results, quotient only, remainder only, results over the inputs.
  struct Regs {
    Reg q, r, a, b;
  };
  // kNoReg drops that result. The last row writes the quotient into b's register and the remainder
  // into a's, so both inputs must be read before either result lands.
  const Regs regs[] = {{R1, R2, V1, V2}, {V3, kNoReg, V1, V2}, {kNoReg, V0, V1, V2}, {V2, V1, V1, V2}};
  auto values = operands();
  values.push_back(0x80000000);
  values.push_back(0xFFFFFFFFFFFFFFFF);
  for (const Case& c : cases) {
    for (const Regs& r : regs) {
      e_.reset();
      e_.prolog();
      // V4 carries the output address and is never a result register in these rows.
      e_.get_args({r.a, r.b, V4});
      (e_.*c.emit)(r.q, r.r, r.a, r.b);
      if (r.q != kNoReg) e_.store(Width::i64, V4, 0, r.q);
      if (r.r != kNoReg) e_.store(Width::i64, V4, 8, r.r);
      e_.ret();
      auto fn = place<Fn3>();
      ASSERT_NE(fn, nullptr);
      for (uint64_t a : values) {
        for (uint64_t b : values) {
          // Sentinels catch a store of a result named kNoReg: such slots must keep 0xDEAD or
          // 0xBEEF.
          uint64_t out[2] = {0xDEAD, 0xBEEF};
          fn(a, b, reinterpret_cast<uint64_t>(out));
          const DivResult want = c.ref(a, b);
          if (r.q != kNoReg) ASSERT_EQ(out[0], want.q) << fmt::format("{} q of {:#x}/{:#x}", c.name, a, b);
          else ASSERT_EQ(out[0], 0xDEADu);
          if (r.r != kNoReg) ASSERT_EQ(out[1], want.r) << fmt::format("{} r of {:#x}/{:#x}", c.name, a, b);
          else ASSERT_EQ(out[1], 0xBEEFu);
        }
      }
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

TEST_F(EmitterTest, WideMultiplySplitsTheWholeProduct) {
  for (bool is_signed : {true, false}) {
    e_.reset();
    e_.prolog();
    // The low word goes to R1 and the high word to V2, which is also input b.
    e_.get_args({V1, V2, V4});
    if (is_signed) e_.mul32_wide(R1, V2, V1, V2);  // hi over an input
    else e_.mul32u_wide(R1, V2, V1, V2);
    e_.store(Width::i64, V4, 0, R1);
    e_.store(Width::i64, V4, 8, V2);
    e_.ret();
    auto fn = place<Fn3>();
    ASSERT_NE(fn, nullptr);
    for (uint64_t a : operands()) {
      for (uint64_t b : operands()) {
        uint64_t out[2] = {};
        fn(a, b, reinterpret_cast<uint64_t>(out));
        // The reference is the full 64-bit product of the low words. lo must be its low word and
        // hi its upper 32 bits, both zero-extended since p is unsigned. For example, signed -1 * 2
        // = 0xFFFFFFFFFFFFFFFE gives lo 0xFFFFFFFE and hi 0xFFFFFFFF.
        const uint64_t p = is_signed ? static_cast<uint64_t>(int64_t{s32(a)} * int64_t{s32(b)}) : z32(a) * z32(b);
        ASSERT_EQ(out[0], z32(p)) << fmt::format("lo {:#x}*{:#x}", a, b);
        ASSERT_EQ(out[1], p >> 32) << fmt::format("hi {:#x}*{:#x}", a, b);
      }
    }
  }
}

TEST_F(EmitterTest, LoadsOfEveryWidthExtendAsNamedAtAnyAlignment) {
  alignas(16) uint8_t buf[64];
  // Byte i holds 0x81 + 37 i modulo 256, so neighbouring bytes differ and many have the top bit
  // set, which exercises sign extension.
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(0x81 + i * 37);
  const Width widths[] = {Width::i8, Width::u8, Width::i16, Width::u16, Width::i32, Width::u32, Width::i64};
  // Reads 8 bytes at buf + off and applies w's extension to the low 1, 2, 4 or 8 bytes; off is at
  // most 32, so the read stays inside buf.
  auto ref = [&](Width w, int off) -> uint64_t {
    uint64_t raw = 0;
    std::memcpy(&raw, buf + off, 8);
    switch (w) {
      case Width::i8: return static_cast<uint64_t>(static_cast<int8_t>(raw));
      case Width::u8: return raw & 0xFF;
      case Width::i16: return static_cast<uint64_t>(static_cast<int16_t>(raw));
      case Width::u16: return raw & 0xFFFF;
      case Width::i32: return static_cast<uint64_t>(static_cast<int32_t>(raw));
      case Width::u32: return raw & 0xFFFFFFFF;
      case Width::i64: return raw;
    }
    return 0;
  };
  for (Width w : widths) {
    // Offsets 1, 3 and 17 are unaligned for every width above a byte, and offset 0 makes both the
    // displacement and the index -8.
    for (int off : {0, 1, 3, 17, 32}) {
      // base + displacement (negative too), base + index, absolute address
      e_.reset();
      e_.prolog();
      e_.get_args({V4, R1});
      // V4 is buf + 8, so all three loads address buf + off: by displacement off - 8, by index R1
      // = off - 8 with scale 1, and by the absolute address buf + off built into the code.
      e_.load(w, V0, V4, off - 8);
      e_.load(w, R2, V4, R1, 1);
      e_.load(w, V3, buf + off);
      e_.xor_(R2, R2, V0);
      e_.xor_(V3, V3, V0);
      e_.or_(R2, R2, V3);  // zero when all three agree
      // V0 is also stored to buf[0..7], so the test checks the loaded value itself and not only
      // that the three loads agree.
      e_.store(Width::i64, V4, -8, V0);
      e_.ret(R2);
      auto fn = place<Fn2>();
      ASSERT_NE(fn, nullptr);
      // buf[0..7] is saved and restored because that store overwrites bytes that the loads at
      // offsets 0, 1 and 3 read.
      uint8_t saved[8];
      std::memcpy(saved, buf, 8);
      const uint64_t want = ref(w, off);
      EXPECT_EQ(fn(reinterpret_cast<uint64_t>(buf + 8), static_cast<uint64_t>(off - 8)), 0u)
          << static_cast<int>(w) << " at " << off;
      uint64_t got;
      std::memcpy(&got, buf, 8);
      EXPECT_EQ(got, want) << static_cast<int>(w) << " at " << off;
      std::memcpy(buf, saved, 8);
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

TEST_F(EmitterTest, ScaledIndexesAddressTableSlots) {
  // A table of 8-byte slots behind a header, indexed by a word index, as a
  // code table at the end of a state record is.
  struct Record {
    uint64_t header[3];
    uint64_t table[16];
  } rec{};
  // disp is 24, past three 8-byte header words.
  const int32_t disp = offsetof(Record, table);
  for (unsigned scale : {1u, 2u, 4u, 8u}) {
    e_.reset();
    e_.prolog();
    e_.get_args({V4, V1, V2});
    e_.store(Width::i64, V4, V1, V2, scale, disp);
    e_.store_imm(Width::i64, V4, V1, scale, disp + 8, -2);  // the next slot
    e_.load(Width::i64, R1, V4, V1, scale, disp);
    e_.ret(R1);
    auto fn = place<Fn3>();
    ASSERT_NE(fn, nullptr);
    std::memset(&rec, 0, sizeof rec);
    // The index 8 / scale * 3 times scale is 24 bytes for each scale (indexes 24, 12, 6, 3), so
    // the store reaches slot 3 and store_imm at disp + 8 reaches slot 4.
    EXPECT_EQ(fn(reinterpret_cast<uint64_t>(&rec), 8 / scale * 3, 0xABCDEF), 0xABCDEFu) << scale;
    EXPECT_EQ(rec.table[3], 0xABCDEFu) << scale;
    // -2 written as 64 bits reads back as ~1.
    EXPECT_EQ(rec.table[4], ~uint64_t{1}) << scale;
    // header[2] staying zero shows nothing was written just below the table.
    EXPECT_EQ(rec.header[2], 0u) << scale;
  }
  // The load with scale 3 reports nothing itself; emit then returns null with the message below.
  e_.reset();
  e_.prolog();
  e_.load(Width::i64, R1, V4, V1, 3);
  EXPECT_EQ(e_.emit(*pool_), nullptr);
  EXPECT_EQ(e_.last_error(), "load: index scale 3 is not 1, 2, 4 or 8");
}

TEST_F(EmitterTest, GetArgsSkipsArgumentsNamedNoReg) {
  // As a dispatcher called with (state, pc, unused, cycles) takes its arguments.
  e_.prolog();
  // With (1, 20, 300, 4000), V4 = 1, R2 = 20 and R0 = 4000 while 300 is skipped, giving 4000 - 20
  // - 1 = 3979.
  e_.get_args({V4, R2, kNoReg, R0});
  e_.sub(R0, R0, R2);
  e_.sub(R0, R0, V4);
  e_.ret(R0);
  auto fn = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t)>(e_.emit(*pool_));
  ASSERT_NE(fn, nullptr) << e_.last_error();
  EXPECT_EQ(fn(1, 20, 300, 4000), 4000u - 20 - 1);
}

TEST_F(EmitterTest, StoresOfEveryWidthWriteOnlyTheirBytes) {
  // Each width pairs with its byte count in sizes.
  const Width widths[] = {Width::u8, Width::u16, Width::u32, Width::i64};
  const int sizes[] = {1, 2, 4, 8};
  const uint64_t value = 0x1122334455667788;
  for (int k = 0; k < 4; ++k) {
    // Forms: 0 base plus displacement 5, 1 base plus index R1 = 5, 5 the same with scale 1, 2 the
    // absolute address buf + 5, 3 an immediate store, and 4 a store followed by add_mem of -1.
    for (int form = 0; form < 6; ++form) {
      alignas(16) uint8_t buf[32];
      // 0xEE marks the bytes that must stay untouched.
      std::memset(buf, 0xEE, sizeof buf);
      e_.reset();
      e_.prolog();
      e_.get_args({V4, V0, R1});
      switch (form) {
        case 0: e_.store(widths[k], V4, 5, V0); break;
        case 1: e_.store(widths[k], V4, R1, V0); break;
        case 5: e_.store(widths[k], V4, R1, V0, 1); break;
        // buf's address is built into the code here; the piece runs in the same iteration, while
        // buf is live.
        case 2: e_.store(widths[k], buf + 5, V0); break;
        case 3: e_.store_imm(widths[k], V4, 5, static_cast<int32_t>(0x55667788)); break;
        case 4:
          e_.store(widths[k], V4, 5, V0);
          e_.add_mem(widths[k], V4, 5, -1);
          break;
      }
      e_.ret();
      auto fn = place<Fn3>();
      ASSERT_NE(fn, nullptr);
      fn(reinterpret_cast<uint64_t>(buf), value, 5);
      // 0x55667788 is positive as int32, so the 8-byte immediate store leaves zero upper bytes.
      // Form 4 expects value - 1 cut to the width, e.g. 0x87 for one byte.
      uint64_t want = form == 3 ? 0x55667788 : value;
      if (form == 4) want = value - 1;
      for (int i = 0; i < 32; ++i) {
        const bool inside = i >= 5 && i < 5 + sizes[k];
        // Bytes are in little-endian order: byte 5 + j holds bits 8j to 8j + 7 of want.
        const uint8_t expected = inside ? static_cast<uint8_t>(want >> (8 * (i - 5))) : 0xEE;
        ASSERT_EQ(buf[i], expected) << "width " << sizes[k] << " form " << form << " byte " << i;
      }
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

// ---- labels, jumps, calls ---------------------------------------------------

TEST_F(EmitterTest, BackwardLoopAndForwardJumpsToOneLabel) {
  // sum of 1..n, with n > 1000 clipped through two forward jumps to one label
  e_.prolog();
  // The piece returns 0 for n = 0, the sum 1 + ... + n for n up to 1000, and all ones for larger
  // n.
  e_.get_args({V1});
  e_.mov(V0, int64_t{0});
  const Label done = e_.new_label();
  // patch_at links this jump to done before done is bound, a forward reference.
  const Jump zero = e_.branch(Cond::eq, V1, int64_t{0});
  e_.patch_at(zero, done);
  // n above 1000 falls through to V0 = -1 and jumps to done, so fn(1001) gives ~0.
  const Jump small = e_.branch(Cond::leu, V1, int64_t{1000});
  e_.mov(V0, int64_t{-1});
  e_.jmp(done);
  e_.patch(small);
  // The loop adds n, n - 1, ..., 1 into V0, e.g. 5050 for n = 100.
  const Label loop = e_.here();
  e_.add(V0, V0, V1);
  e_.sub(V1, V1, int64_t{1});
  // patch_at on a label already bound gives a backward jump.
  e_.patch_at(e_.branch(Cond::ne, V1, int64_t{0}), loop);
  e_.bind(done);
  e_.ret(V0);
  auto fn = place<Fn1>();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0), 0u);
  EXPECT_EQ(fn(1), 1u);
  EXPECT_EQ(fn(100), 5050u);
  EXPECT_EQ(fn(1000), 500500u);
  EXPECT_EQ(fn(1001), ~uint64_t{0});
}

TEST_F(EmitterTest, EntryLabelsGiveAddressesForACodeTable) {
  // One piece with three entries, as a block with entry points inside.
  Label entries[3];
  Label self;
  // Each entry has its own prolog and ret, so any entry can be called as a separate function.
  for (int i = 0; i < 3; ++i) {
    entries[i] = e_.here();
    e_.prolog();
    if (i == 2) {
      self = e_.here();
      // mov_label loads the label's placed address at run time; label_address below must give the
      // same address after emit.
      e_.mov_label(R1, self);  // the placed address of a label, loaded at run time
      e_.ret(R1);
    } else {
      e_.ret(int64_t{100 + i});
    }
  }
  std::byte* code = e_.emit(*pool_);
  ASSERT_NE(code, nullptr) << e_.last_error();
  // The first entry sits at the start of the placed code.
  EXPECT_EQ(e_.label_address(entries[0]), code);
  std::vector<void*> table;
  for (const Label& l : entries) table.push_back(e_.label_address(l));
  EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(table[0])(), 100u);
  EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(table[1])(), 101u);
  EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(table[2])(), reinterpret_cast<uint64_t>(e_.label_address(self)));
  // label_offset counts from the start of the placed code.
  EXPECT_EQ(e_.label_address(self), code + e_.label_offset(self));
}

// Returns rsp + 8, the stack pointer in the caller before the call pushed its return address; the
// x86-64 System V convention wants it to be a multiple of 16 there.
extern "C" uint64_t tvl_jit_test_caller_rsp();
asm(R"(
  .text
  .globl tvl_jit_test_caller_rsp
tvl_jit_test_caller_rsp:
  lea 8(%rsp), %rax
  ret
)");

// The distinct weights and the a ^ f term make a value that arrives in the wrong argument change
// the result when the inputs differ.
uint64_t mix6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
  return a + 3 * b + 5 * c + 7 * d + 11 * e + 13 * f + (a ^ f) * 1000003;
}

TEST_F(EmitterTest, HostCallsReceiveSixArgumentsInAnyRegisterOrder) {
  struct Case {
    std::vector<Reg> srcs;  // registers feeding arguments 0..5 (kNoReg: a constant)
  };
  const Case cases[] = {
      {{V0, V1, V2, V3, V4, R0}},
      {{R2, R1, R0, V4, V3, V2}},  // R2 lives in the sixth argument register
      {{R2, R2, kNoReg, R1, kNoReg, R2}},
      {{kNoReg, kNoReg, kNoReg, kNoReg, kNoReg, kNoReg}},
      {{V1, kNoReg, R2, kNoReg, R1, V0}},
  };
  // Indexed by register number; the expectation below reads seed[0] for R0 and seed[3], seed[4],
  // seed[6] and seed[7] for V0, V1, V3 and V4.
  const uint64_t seed[kRegCount] = {0x10, 0x2000000001, 0x300, 0xFFFFFFFF00000004, 0x50, 0x6, 0x77777, 0x8};
  for (const Case& c : cases) {
    e_.reset();
    e_.prolog();
    // Each register first gets its seed, so every source holds a known value.
    for (int i = 0; i < kRegCount; ++i) e_.mov(static_cast<Reg>(i), static_cast<int64_t>(seed[i]));
    std::vector<Arg> args;
    uint64_t expect_args[6];
    for (int i = 0; i < 6; ++i) {
      if (c.srcs[i] == kNoReg) {
        // Constants are 64-bit for even i, e.g. 0x123456789 * 3 for i = 2, and small negatives for
        // odd i, e.g. -6 for i = 1.
        const int64_t imm = i % 2 ? -5 - i : int64_t{0x123456789} * (i + 1);
        args.emplace_back(imm);
        expect_args[i] = static_cast<uint64_t>(imm);
      } else {
        args.emplace_back(c.srcs[i]);
        expect_args[i] = seed[static_cast<int>(c.srcs[i])];
      }
    }
    // call must move each source into its argument register without overwriting one that another
    // argument still reads, including one register that feeds several arguments.
    e_.call(mix6, {args[0], args[1], args[2], args[3], args[4], args[5]});
    // V2 takes the result, so the checks below leave V2 out.
    e_.retval(V2);
    // Callee-saved registers keep their values across the call.
    e_.xor_(V2, V2, V0);
    e_.xor_(V2, V2, V1);
    e_.xor_(V2, V2, V3);
    e_.xor_(V2, V2, V4);
    e_.xor_(V2, V2, R0);
    e_.ret(V2);
    auto fn = reinterpret_cast<uint64_t (*)()>(e_.emit(*pool_));
    ASSERT_NE(fn, nullptr) << e_.last_error();
    // The XORs fold in the seeds of V0, V1, V3, V4 and R0, so a change to any of them across the
    // call changes the result.
    const uint64_t want = mix6(expect_args[0], expect_args[1], expect_args[2], expect_args[3],
                               expect_args[4], expect_args[5]) ^
                          seed[3] ^ seed[4] ^ seed[6] ^ seed[7] ^ seed[0];
    EXPECT_EQ(fn(), want);
  }
}

// Passes only if the call still reaches mix6 after loading the sixth argument overwrites R2.
TEST_F(EmitterTest, CallThroughARegisterThatAnArgumentOverwrites) {
  e_.prolog();
  e_.mov_ptr(R2, reinterpret_cast<const void*>(&mix6));
  e_.call(R2, {1, 2, 3, 4, 5, 6});  // the sixth argument lands where R2 lives
  e_.retval(V0);
  e_.ret(V0);
  auto fn = reinterpret_cast<uint64_t (*)()>(e_.emit(*pool_));
  ASSERT_NE(fn, nullptr) << e_.last_error();
  EXPECT_EQ(fn(), mix6(1, 2, 3, 4, 5, 6));
}

TEST_F(EmitterTest, CallsSeeAnAlignedStackWithAnyFrame) {
  for (uint32_t locals : {0u, 8u, 24u, 256u}) {
    // Frames differ in local size and in the number of saved registers, so the words pushed vary.
    // The test expects a 16-byte-aligned stack at the call in every combination.
    for (RegSet saved : {kSavedByCallee, RegSet{}, RegSet{V4}, RegSet{R1, R2}}) {
      e_.reset();
      e_.prolog(locals, saved);
      e_.call(tvl_jit_test_caller_rsp);
      e_.retval(R1);
      // Keeps the low four bits of the caller's stack pointer, where 0 means aligned.
      e_.and_(R1, R1, int64_t{15});
      e_.ret(R1);
      auto fn = reinterpret_cast<uint64_t (*)()>(e_.emit(*pool_));
      ASSERT_NE(fn, nullptr) << e_.last_error();
      EXPECT_EQ(fn(), 0u) << "locals " << locals;
      pool_->free(reinterpret_cast<void*>(fn));
    }
  }
}

void write_through(uint64_t* p, uint64_t v) { *p = v * 3; }

TEST_F(EmitterTest, LocalsHoldValuesOfEveryWidthAcrossCalls) {
  // Slots 0, 8, 12 and 14 of the 32 bytes of locals take v at widths 8, 4, 2 and 1, and slot 16 is
  // written by the host call.
  e_.prolog(32);
  e_.get_args({V1});
  e_.store_local(Width::i64, 0, V1);
  e_.store_local(Width::u32, 8, V1);
  e_.store_local(Width::u16, 12, V1);
  e_.store_local(Width::u8, 14, V1);
  // R1 gets the address of local 16; write_through stores 3 v there, so the host code writes into
  // the frame.
  e_.local_address(R1, 16);
  e_.call(write_through, {R1, V1});
  e_.load_local(Width::i64, V0, 16);      // 3v
  e_.load_local(Width::i64, R2, 0);       // v
  e_.sub(V0, V0, R2);                      // 2v
  e_.load_local(Width::i32, R2, 8);
  e_.sub(V0, V0, R2);
  e_.load_local(Width::u32, R2, 8);
  e_.add(V0, V0, R2);
  e_.load_local(Width::i16, R2, 12);
  e_.add(V0, V0, R2);
  e_.load_local(Width::u8, R2, 14);
  e_.add(V0, V0, R2);
  e_.load_local(Width::i8, R2, 14);
  e_.add(V0, V0, R2);
  e_.ret(V0);
  auto fn = place<Fn1>();
  ASSERT_NE(fn, nullptr);
  for (uint64_t v : {uint64_t{5}, uint64_t{0xFFFFFFFFFFFFFF80}, uint64_t{0x12345678ABCD}}) {
    // e.g. v = 5: 10 - 5 + 5 + 5 + 5 + 5 = 25. For 0xFFFFFFFFFFFFFF80 the signed loads give
    // negative values and the unsigned ones small positives, so mixing the two up changes the sum.
    const uint64_t want = 2 * v - static_cast<uint64_t>(int64_t{s32(v)}) + z32(v) +
                          static_cast<uint64_t>(int64_t{static_cast<int16_t>(v)}) + (v & 0xFF) +
                          static_cast<uint64_t>(int64_t{static_cast<int8_t>(v)});
    EXPECT_EQ(fn(v), want);
  }
}

// A dispatcher and a block emitted separately: the block runs on the
// dispatcher's frame, counts cycles down in R0 and leaves by jumps patched to
// the dispatcher's absolute entry addresses.
struct MiniState {
  uint64_t entries = 0;
  uint64_t next = 0;
  uint64_t calls = 0;
};

// Adds pc to the state's call total; the block ignores the returned 0.
uint64_t count_call(MiniState* s, uint64_t pc) {
  s->calls += pc;
  return 0;
}

TEST_F(EmitterTest, DispatcherAndBlocksLinkThroughAbsoluteEntryAddresses) {
  // dispatcher(state, block, cycles) -> remaining cycles
  e_.prolog(16);
  // Takes the state, the block address and a cycle budget in the role registers the block also
  // uses.
  e_.get_args({role::kState, role::kEntryArg, role::kCycles});
  // The pc starts at 0, and the block adds 4 on each run.
  e_.mov(role::kNextPc, int64_t{0});
  const Label loop = e_.here();
  // Checks the budget before each entry, so a count of 0 or less never enters the block.
  const Jump out = e_.branch(Cond::le, role::kCycles, int64_t{0});
  // Indirect jump into the block, which returns through the loop or exit addresses.
  e_.jmp(role::kEntryArg);
  const Label exit = e_.here();
  e_.patch(out);
  // Stores the final pc in the state, then returns the remaining cycles.
  e_.store(Width::i64, role::kState, offsetof(MiniState, next), role::kNextPc);
  e_.ret(role::kCycles);
  auto dispatcher = reinterpret_cast<int64_t (*)(MiniState*, const void*, int64_t)>(e_.emit(*pool_));
  ASSERT_NE(dispatcher, nullptr) << e_.last_error();
  // Addresses are taken after emit, once the code is placed, and then built into the block.
  std::byte* loop_entry = e_.label_address(loop);
  std::byte* exit_entry = e_.label_address(exit);

  // The block: count an entry, call a host function, charge 3 cycles, go round.
  Emitter block;
  // The block has no prolog or ret; it leaves only by the two absolute jumps.
  block.add_mem(Width::i64, role::kState, offsetof(MiniState, entries), 1);
  block.add(role::kNextPc, role::kNextPc, int64_t{4});
  // The test relies on kNextPc and kCycles keeping their values across this host call.
  block.call(count_call, {role::kState, role::kNextPc});
  block.sub(role::kCycles, role::kCycles, int64_t{3});
  // At pc 40 or more the block leaves for exit instead of the loop.
  const Jump stop = block.branch(Cond::geu, role::kNextPc, int64_t{40});
  block.jmp_abs(loop_entry);
  block.patch_abs(stop, exit_entry);
  std::byte* code = block.emit(*pool_);
  ASSERT_NE(code, nullptr) << block.last_error();

  MiniState s;
  // With 10 cycles the runs leave 7, 4, 1 and -2 at pc 4, 8, 12 and 16; after the fourth run the
  // loop check exits.
  EXPECT_EQ(dispatcher(&s, code, 10), -2);  // 4 runs of 3 cycles
  EXPECT_EQ(s.entries, 4u);
  EXPECT_EQ(s.next, 16u);
  EXPECT_EQ(s.calls, 4u + 8 + 12 + 16);
  MiniState t;
  // With 1000 cycles, ten runs reach pc 40, the geu branch goes to exit, and 1000 - 30 = 970
  // remain.
  EXPECT_EQ(dispatcher(&t, code, 1000), 1000 - 30);  // stops at pc 40
  EXPECT_EQ(t.next, 40u);
  EXPECT_EQ(t.entries, 10u);
  // With 0 cycles the block is not entered; next is rewritten to 0, but entries stays 10.
  EXPECT_EQ(dispatcher(&t, code, 0), 0);
  EXPECT_EQ(t.entries, 10u);
}

uint64_t tail_target(uint64_t v) { return v * 7 + 1; }

TEST_F(EmitterTest, AbsoluteJumpsReachNearAndFarTargets) {
  // Far: a host function, outside the pool. Near: code inside the pool.
  e_.jmp_abs(reinterpret_cast<const void*>(&tail_target));
  // The piece is a single jump, so calling it passes the argument on to tail_target: 6 * 7 + 1 =
  // 43.
  auto far = place<Fn1>();
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far(6), 43u);

  Emitter near;
  // A target inside the pool; via(2) runs far and then tail_target, giving 2 * 7 + 1 = 15.
  near.jmp_abs(reinterpret_cast<const void*>(far));
  auto via = reinterpret_cast<Fn1>(near.emit(*pool_));
  ASSERT_NE(via, nullptr) << near.last_error();
  // The check below expects 0xE9, the x86 opcode of a jump with a 32-bit relative offset, as the
  // first byte.
  EXPECT_EQ(via(2), 15u);
  // The near form is a direct jump.
  EXPECT_EQ(static_cast<uint8_t>(*reinterpret_cast<std::byte*>(via)), 0xE9);
}

// ---- errors ---------------------------------------------------------------------

TEST_F(EmitterTest, BuildErrorsAreReportedAtEmissionWithTheirCause) {
  struct Case {
    const char* expect;
    void (*build)(Emitter&);
  };
  // Each build leaves a piece with one error. emit must return null, and last_error must contain
  // the listed text, which names labels and jumps by index and gives the offset of an unpatched
  // jump.
  const Case cases[] = {
      {"label 0 is used but never bound", [](Emitter& e) { e.jmp(e.new_label()); }},
      {"jump 0 at offset 1 was never given a target", [](Emitter& e) { e.jmp(); }},
      {"the piece is empty", [](Emitter&) {}},
      {"label 0 is already bound", [](Emitter& e) { Label l = e.here(); e.bind(l); e.ret(); }},
      {"label 7 is not one of this piece's 0 labels", [](Emitter& e) { e.bind(Label{7}); }},
      {"R1 named for both quotient and remainder", [](Emitter& e) { e.div32(R1, R1, V0, V1); }},
      {"get_args: V0 named twice", [](Emitter& e) { e.prolog(); e.get_args({V0, V1, V0}); }},
      {"call: 7 arguments, at most 6", [](Emitter& e) { e.call(&tail_target, {1, 2, 3, 4, 5, 6, 7}); }},
      {"register 8 is not one of R0..R2, V0..V4", [](Emitter& e) { e.mov(kNoReg, V0); }},
      {"ret: no prolog in this piece", [](Emitter& e) { e.ret(); }},
      {"align: 32 exceeds the pool's chunk alignment 16", [](Emitter& e) { e.align(32); }},
  };
  for (const Case& c : cases) {
    // A fresh Emitter per case keeps one case's error out of the next.
    Emitter e;
    c.build(e);
    EXPECT_EQ(e.emit(*pool_), nullptr) << c.expect;
    EXPECT_NE(e.last_error().find(c.expect), std::string::npos) << e.last_error();
  }
  EXPECT_EQ(pool_->stats().chunks, 0u);  // failed emissions hand their chunk back
}

TEST_F(EmitterTest, HandlesFromBeforeResetAreRefused) {
  // After reset the piece has no labels, so the old handle's index 0 is out of range; bind records
  // the error and emit reports it.
  const Label l = e_.new_label();
  e_.reset();
  e_.bind(l);
  e_.ret(int64_t{0});
  EXPECT_EQ(e_.emit(*pool_), nullptr);
  EXPECT_NE(e_.last_error().find("label 0 is not one of this piece's 0 labels"), std::string::npos);
}

TEST_F(EmitterTest, EmitToATooSmallDestinationWritesNothing) {
  e_.prolog();
  e_.ret(int64_t{1});
  // A 16-byte chunk whose span is then cut below size_estimate, so the code cannot fit.
  std::byte* chunk = pool_->allocate(16);
  CodeSpan span = pool_->span(chunk);
  span.size = e_.size_estimate() - 1;
  // Fills the chunk with 0xAB through its writable address, so any write by emit_to would show at
  // the chunk's first byte.
  std::memset(pool_->writable(chunk), 0xAB, 16);
  // emit_to reports 0 bytes; its error gives size() as the bytes needed and span.size as the bytes
  // available.
  EXPECT_EQ(e_.emit_to(span), 0u);
  EXPECT_NE(e_.last_error().find(fmt::format("needs {} bytes, the destination has {}", e_.size(), span.size)),
            std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(*chunk), 0xAB);
}

TEST_F(EmitterTest, EmitShrinksTheChunkToTheCodeAndReportsAFullPool) {
  e_.prolog();
  e_.ret(int64_t{3});
  std::byte* p = e_.emit(*pool_);
  ASSERT_NE(p, nullptr);
  // The chunk is shrunk to the code size rounded up to 16, e.g. 13 bytes of code leave a 16-byte
  // chunk.
  EXPECT_EQ(pool_->chunk_size(p), (e_.size() + 15) / 16 * 16);

  // Fill the pool, then emission reports the size it could not get.
  std::vector<std::byte*> fill;
  while (std::byte* c = pool_->allocate(64 * 1024)) fill.push_back(c);
  while (std::byte* c = pool_->allocate(16)) fill.push_back(c);
  // The loops above take 64 KiB chunks and then 16-byte chunks until allocation fails, so no block
  // is left for this emission.
  Emitter big;
  // The failure message names the free block size the pool could not supply.
  for (int i = 0; i < 100; ++i) big.add(V0, V0, int64_t{0x123456789});
  EXPECT_EQ(big.emit(*pool_), nullptr);
  EXPECT_NE(big.last_error().find("has no free block of"), std::string::npos) << big.last_error();
}

}  // namespace
}  // namespace jit
