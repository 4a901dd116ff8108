// The override differential: its configuration, sampling, the override contract's
// judgement, verdicts of sampled calls in guest programs and its JSON report.
#include "runtime/cpu/override_differential.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/machine_snapshot.h"
#include "runtime/psx/config/settings.h"
#include "tests/runtime/cpu/machine.h"
#include "tests/runtime/cpu/report_files.h"

namespace psx::cpu::test {
namespace {

// --- Configuration ---

TEST(DifferentialConfig, SelectorsAndCounts) {
  // Selectors split on commas, blanks and tabs, and the empty piece between ",," is dropped. A
  // piece starting with 0x or 0X becomes an address but keeps its written text. first=3 with
  // every=0 is accepted.
  const OverrideDifferentialConfig c =
      overrideDifferentialConfigFrom("sum3, 0x80010000\t0X8001abcd,,Name", 3, 0, 4096, "out/r.json");
  EXPECT_EQ(c.error, "");
  ASSERT_EQ(c.selectors.size(), 4u);
  EXPECT_FALSE(c.selectors[0].isAddress);
  EXPECT_EQ(c.selectors[0].text, "sum3");
  EXPECT_TRUE(c.selectors[1].isAddress);
  EXPECT_EQ(c.selectors[1].address, 0x80010000u);
  EXPECT_TRUE(c.selectors[2].isAddress);
  EXPECT_EQ(c.selectors[2].address, 0x8001ABCDu);
  EXPECT_EQ(c.selectors[2].text, "0X8001abcd");
  EXPECT_EQ(c.selectors[3].text, "Name");
  EXPECT_EQ(c.first, 3u);
  EXPECT_EQ(c.every, 0u);
  EXPECT_EQ(c.deadStackBytes, 4096u);
  EXPECT_EQ(c.reportPath, "out/r.json");
}

// A name with blanks is given in double quotes; the quotes are not part of it.
TEST(DifferentialConfig, QuotedNamesKeepTheirBlanks) {
  // A closing quote ends the name even when a comma and an address follow without a blank.
  const OverrideDifferentialConfig c = overrideDifferentialConfigFrom(
      "\"boot resource wait owner\",0x8002DD24 \"frame timing owner\"\tsum3", 16, 64, 8192, "r.json");
  EXPECT_EQ(c.error, "");
  ASSERT_EQ(c.selectors.size(), 4u);
  EXPECT_EQ(c.selectors[0].text, "boot resource wait owner");
  EXPECT_FALSE(c.selectors[0].isAddress);
  EXPECT_TRUE(c.selectors[1].isAddress);
  EXPECT_EQ(c.selectors[2].text, "frame timing owner");
  EXPECT_EQ(c.selectors[3].text, "sum3");
}

TEST(DifferentialConfig, RefusedConfigurations) {
  struct Case {
    const char* selectors;
    std::int64_t first, every, dead;
    const char* path;
    const char* error;
  };
  // One row per refusal: a bare "0x", a non-hex digit, more than 32 bits, a negative count, a
  // count of 2^32 or more, zero sampling, an empty path and an unterminated quote. The "0x" row
  // with first and every both 0 shows the selector error winning; the empty-path row shows the
  // path error replacing the zero-sampling one.
  const Case cases[] = {
      {"0x", 16, 64, 8192, "r.json", "selector '0x' starts with 0x but is not a 32-bit hex address"},
      {"a 0xZ1", 16, 64, 8192, "r.json", "selector '0xZ1' starts with 0x but is not a 32-bit hex address"},
      {"0x100000000", 16, 64, 8192, "r.json", "selector '0x100000000' starts with 0x but is not a 32-bit hex address"},
      {"a", -1, 64, 8192, "r.json",
       "sampling counts must be non-negative 32-bit values; got first=-1 every=64 dead-stack=8192"},
      {"a", 16, 4294967296, 8192, "r.json",
       "sampling counts must be non-negative 32-bit values; got first=16 every=4294967296 dead-stack=8192"},
      {"a", 0, 0, 8192, "r.json",
       "first=0 and every=0 samples nothing, so every requested override would report zero samples"},
      // The zero-sampling error never hides another; a later one replaces it.
      {"0x", 0, 0, 8192, "r.json", "selector '0x' starts with 0x but is not a 32-bit hex address"},
      {"a", 0, 0, 8192, "", "the report path is empty"},
      {"a \"frame timing", 16, 64, 8192, "r.json", "selector text 'a \"frame timing' has an unterminated quote"},
  };
  for (const Case& c : cases) {
    const OverrideDifferentialConfig config =
        overrideDifferentialConfigFrom(c.selectors, c.first, c.every, c.dead, c.path);
    EXPECT_EQ(config.error, c.error) << c.selectors;
  }
  // Refusal keeps all three defaults (16, 64, 8192), even for the every=5 and dead=10 given
  // alongside the bad first.
  const OverrideDifferentialConfig negative = overrideDifferentialConfigFrom("a", -1, 5, 10, "r.json");
  EXPECT_EQ(negative.first, 16u);  // refused counts keep their defaults
  EXPECT_EQ(negative.every, 64u);
  EXPECT_EQ(negative.deadStackBytes, 8192u);
}

// --- The contract ---

class ContractTest : public ::testing::Test {
 protected:
  // Both snapshots get 2 MiB of zeroed RAM, 1 KiB of zeroed scratchpad and the same pc, so only
  // what a test sets can differ.
  void SetUp() override {
    for (MachineSnapshot* s : {&a, &b}) {
      s->ram.assign(0x200000, 0);
      s->scratchpad.assign(1024, 0);
    }
    a.registers[kPc] = b.registers[kPc] = 0x80010000;
  }
  // a is the original run and b the native one; by default the dead stack is the 8 KiB below sp
  // 0x801FFF00 and the override returns a value.
  DifferentialOutcome judge(DeadStack deadStack = {0x801FFF00, 8192}, NativeReturn returns = NativeReturn::Value) {
    return judgeCompletedCall({a, ra, ea}, {b, rb, eb}, deadStack, returns);
  }
  MachineSnapshot a, b;
  // Both runs return to 0x80010100, so the continuation pc matches unless a test changes it.
  ExecutionResult ra{ExecutionExitReason::guest_return, 0x80010100, 0, {}};
  ExecutionResult rb{ExecutionExitReason::guest_return, 0x80010100, 0, {}};
  std::vector<SideEffect> ea, eb;
};

// t0 is caller-saved and not compared. The window is [0x1FFF00 - 0x2000, 0x1FFF00) = [0x1FDF00,
// 0x1FFF00), so the two bytes at 0x1FFE00 are ignored and counted as such.
TEST_F(ContractTest, CallerSavedRegistersAndDeadStackDoNotCount) {
  a.registers[kT0] = 1;
  b.ram[0x1FFE00] = 0x55;  // inside the 8 KiB below sp 0x801FFF00
  b.ram[0x1FFE01] = 0x66;
  const DifferentialOutcome o = judge();
  EXPECT_EQ(o.verdict, DifferentialVerdict::match);
  EXPECT_EQ(o.deadStackBytesIgnored, 2u);
  EXPECT_EQ(outcomeDetail(o), "0 side effect(s) replayed, 2 dead-stack byte(s) ignored");
}

// sp is reduced to its physical RAM offset (0x801FFF00, 0x001FFF00 and mirror 0xA05FFF00 all give
// 0x1FFF00), and the window is the 8192 bytes below it, clipped at 0 (0x1000 gives [0, 0x1000)) or
// at the scratchpad start. An sp exactly at the end of RAM or of the 1 KiB scratchpad is allowed;
// one past it, or a BIOS address, gives an empty window.
TEST_F(ContractTest, DeadStackWindows) {
  struct Case {
    std::uint32_t sp;
    GuestAddressRange window;
  };
  const Case cases[] = {
      {0x801FFF00, {0x1FDF00, 0x1FFF00}},
      {0x001FFF00, {0x1FDF00, 0x1FFF00}},
      {0xA05FFF00, {0x1FDF00, 0x1FFF00}},  // a RAM mirror
      {0x80200000, {0x1FE000, 0x200000}},  // the very top of RAM
      {0x80001000, {0x0, 0x1000}},
      {0x1F800100, {0x1F800000, 0x1F800100}},
      {0x1F800400, {0x1F800000, 0x1F800400}},
      {0x1F800401, {0, 0}},
      {0xBFC00000, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(deadStackWindow({c.sp, 8192}), c.window) << std::hex << c.sp;
}

TEST_F(ContractTest, RangesAreClippedByTheWindow) {
  // Window [0x1FDF00, 0x1FFF00); one run straddles each end, one covers all of it.
  for (std::uint32_t i = 0x1FDEF0; i < 0x1FDF10; ++i) b.ram[i] = 1;
  // 0x1FFEF8 to 0x1FFF04 is 12 bytes: 8 inside the window are ignored and 4 above it differ.
  for (std::uint32_t i = 0x1FFEF8; i < 0x1FFF04; ++i) b.ram[i] = 1;
  DifferentialOutcome o = judge();
  EXPECT_EQ(o.memoryRangesDiffering, 2u);
  EXPECT_EQ(o.memoryBytesDiffering, 0x10u + 4u);
  EXPECT_EQ(o.deadStackBytesIgnored, 0x10u + 8u);
  ASSERT_TRUE(o.firstDifference);
  // Ranges are printed as half-open physical addresses, with the bytes in hex.
  EXPECT_EQ(o.firstDifference->what, "ram [0x001FDEF0,0x001FDF00)");
  EXPECT_EQ(o.firstDifference->original, "00000000000000000000000000000000");
  EXPECT_EQ(o.firstDifference->native, "01010101010101010101010101010101");
  ASSERT_EQ(o.furtherDifferences.size(), 1u);
  EXPECT_EQ(o.furtherDifferences[0].what, "ram [0x001FFF00,0x001FFF04)");

  b.ram.assign(0x200000, 0);
  // 0x1FDE00 to 0x200000 is 0x2200 bytes; the 8192 inside the window are ignored, leaving a
  // 256-byte range on each side, and the dump stops after 16 bytes.
  for (std::uint32_t i = 0x1FDE00; i < 0x200000; ++i) b.ram[i] = 2;
  o = judge();
  EXPECT_EQ(o.memoryRangesDiffering, 2u);
  EXPECT_EQ(o.deadStackBytesIgnored, 8192u);
  EXPECT_EQ(o.firstDifference->native, "02020202020202020202020202020202... (16 of 256 bytes shown)");

  // Outside RAM and the scratchpad nothing is dead stack.
  o = judge({0xBFC00000, 8192});
  EXPECT_EQ(o.memoryBytesDiffering, 0x200000u - 0x1FDE00u);
  EXPECT_EQ(o.deadStackBytesIgnored, 0u);
}

TEST_F(ContractTest, RegistersGteAndVoidReturns) {
  a.registers[kV0] = 1;
  // A void return leaves v0 out of the comparison, and sp 0 gives an empty dead-stack window.
  EXPECT_EQ(judge({0, 0}, NativeReturn::Void).verdict, DifferentialVerdict::match);
  // IR1 is compared sign-extended from 16 bits and SZ1 zero-extended, so neither pair counts as a
  // difference.
  a.gte.regs[9] = 0x0000FFFF;  // IR1, sign-extended
  b.gte.regs[9] = 0xFFFFFFFF;
  a.gte.regs[17] = 0x00010005;  // SZ1, zero-extended
  b.gte.regs[17] = 0x00000005;
  EXPECT_EQ(judge({0, 0}, NativeReturn::Void).verdict, DifferentialVerdict::match);
  b.gte.regs[32 + 3] = 7;
  rb.pc = 0x80010200;
  // With a value return, v0 counts again: with the pc and control register 3 that makes three
  // differences, and the pc is reported first.
  const DifferentialOutcome o = judge({0, 0});
  EXPECT_EQ(o.registersDiffering, 3u);
  EXPECT_EQ(o.firstDifference->what, "continuation pc");
  EXPECT_EQ(o.furtherDifferences[0], (DifferentialDifference{"register v0", "0x00000001", "0x00000000"}));
  EXPECT_EQ(o.furtherDifferences[1], (DifferentialDifference{"gte control register 3", "0x00000000", "0x00000007"}));
}

TEST_F(ContractTest, TwelveRegistersKeepEightFurtherDifferences) {
  // Every preserved-or-result register differs, which is 14; v0 comes first and the further list
  // stops at 8, ending at s6.
  for (std::uint8_t r : kO32PreservedOrResultRegisters) a.registers[r] = 0x100 + r;
  const DifferentialOutcome o = judge({0, 0});
  EXPECT_EQ(o.registersDiffering, 14u);
  EXPECT_EQ(o.firstDifference->what, "register v0");
  EXPECT_EQ(o.furtherDifferences.size(), 8u);
  EXPECT_EQ(o.furtherDifferences.back().what, "register s6");
  // fp and sp set back to b's zero leave 12 differing.
  a.registers[kFp] = 0;
  a.registers[kSp] = 0;
  EXPECT_EQ(judge({0, 0}).registersDiffering, 12u);
}

TEST_F(ContractTest, SideEffectLogs) {
  const SideEffect w{SideEffectKind::device_write, 0x1F801C00, 2, 5};
  ea = {w, w};
  eb = {w, w, {SideEffectKind::device_write, 0x1F801C02, 2, 6}};
  // Logs are compared entry by entry from index 0; the native log has a third entry (#2) where the
  // original log has ended.
  DifferentialOutcome o = judge();
  EXPECT_EQ(o.firstDifference,
            (DifferentialDifference{"side effect #2 (logs of 2 and 3 effects)", "(none: log ended)",
                                    "device-write 16-bit @0x1F801C02 = 0x00000006"}));
  // A side-effect difference adds nothing to the register or memory counts.
  EXPECT_EQ(o.registersDiffering + o.memoryRangesDiffering, 0u);
  // Same length but a different value at index 1: the difference is named without the lengths, and
  // both logs count 2 effects.
  eb = {w, {SideEffectKind::device_write, 0x1F801C00, 2, 9}};
  o = judge();
  EXPECT_EQ(o.firstDifference->what, "side effect #1");
  EXPECT_EQ(o.effectsReplayed, 2u);
  EXPECT_EQ(o.nativeEffects, 2u);
}

// --- Sampling ---

TEST(DifferentialSampling, FirstAndEveryKth) {
  NullRuntime runtime;
  psx::test::LogCapture log;
  const std::filesystem::path dir = freshTestDirectory();
  Core core(runtime);
  struct Case {
    std::uint32_t first, every;
    std::vector<std::uint64_t> sampled;  // among calls 1 to 200
  };
  // Calls 1 to first are sampled, then call numbers that are multiples of every; every=0 adds
  // none. The second row's multiples of 5 are appended below.
  const Case cases[] = {
      {3, 0, {1, 2, 3}},
      {0, 5, {}},
      {16, 64, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 64, 128, 192}},
  };
  for (const Case& c : cases) {
    OverrideDifferentialConfig config = overrideDifferentialConfigFrom("x", c.first, c.every, 8192,
                                                                       (dir / "r.json").string());
    OverrideDifferential differential(core, config);
    std::vector<std::uint64_t> got;
    DifferentialKeyStats stats;
    // Only the call counter in stats is set, and samples() decides from it.
    for (stats.calls = 1; stats.calls <= 200; ++stats.calls) {
      if (differential.samples(stats)) got.push_back(stats.calls);
    }
    std::vector<std::uint64_t> expected = c.sampled;
    if (c.first == 0) {
      for (std::uint64_t k = 5; k <= 200; k += 5) expected.push_back(k);
    }
    EXPECT_EQ(got, expected) << c.first << " " << c.every;
  }
  std::filesystem::remove_all(dir);
}

// --- Sampled calls in a guest program ---

class DifferentialRunTest : public MachineFixture {
 protected:
  // The settings are set before MachineFixture::SetUp so the core built there arms the
  // differential with them, and cleared right after so later cores do not. active lets the
  // override functions below, which get only a Core, reach the fixture.
  void SetUp() override {
    dir = freshTestDirectory();
    reportPath = (dir / "diff" / "report.json").string();
    psx::config::set_runtime("VARNELT_OVERRIDE_DIFF", selectors);
    psx::config::set_runtime("VARNELT_OVERRIDE_DIFF_REPORT", reportPath);
    MachineFixture::SetUp();
    psx::config::clear_runtime("VARNELT_OVERRIDE_DIFF");
    psx::config::clear_runtime("VARNELT_OVERRIDE_DIFF_REPORT");
    program = load("diff_funcs");
    active = this;
    // frame_end ends execution at a frame boundary, which is how frame_wait's original run stops
    // short of a return.
    owner->stock[program.at("frame_end")] = [](Core& c) {
      requestExecutionExit(c, ExecutionExitReason::frame_boundary);
    };
  }
  void TearDown() override {
    active = nullptr;
    MachineFixture::TearDown();
    std::filesystem::remove_all(dir);
  }
  OverrideDifferential& differential() { return *core->nativeDispatcher().differential(); }
  // A name with no key throws, which fails the test instead of returning a stale reference.
  const DifferentialKeyStats& stats(std::string_view name) {
    for (const DifferentialKeyStats& k : differential().keys()) {
      if (k.name == name) return k;
    }
    throw std::runtime_error("no key " + std::string(name));
  }
  void install(const char* function, const char* name, NativeFunction native,
               NativeReturn returns = NativeReturn::Value) {
    ASSERT_TRUE(tryInstallNativeOverride(*core, program.at(function), name, native, returns));
  }
  // Addresses for the expected report files; the table is given as its physical address.
  std::map<std::string, std::uint32_t> placeholders() const {
    return {{"twice", program.at("twice")}, {"fill", program.at("fill")}, {"spu_poke", program.at("spu_poke")},
            {"bios_twice", program.at("bios_twice")}, {"table", program.at("table") & 0x1FFFFFFF}};
  }

 public:
  static DifferentialRunTest* active;
  // Nine selectors in all, the summary counts of the teardown test among them; 0x80000000 is an
  // address selector.
  std::string selectors = "sum3_ok twice_bad fill_short spu_ok stack_ok frame_native bios_native flood 0x80000000";
  std::filesystem::path dir;
  std::string reportPath;
  GuestProgram program;
  int floodCalls = 0;
  int floodFrom = 1;  // the call from which the flood override overruns the journal bound
};

DifferentialRunTest* DifferentialRunTest::active = nullptr;

void sum3Ok(Core& c) { c.regs[kV0] = c.regs[kA0] + c.regs[kA1] + c.regs[kA2]; }
// Gives 2n + 1 where the guest's twice gives 2n: for 5, v0 is 0x0B against the original's 0x0A.
void twiceBad(Core& c) { c.regs[kV0] = c.regs[kA0] * 2 + 1; }
void fillShort(Core& c) {
  const std::uint32_t table = DifferentialRunTest::active->program.at("table");
  // Writes three table slots where the guest writes a fourth; with a0 = 7 the fourth slot's low
  // byte is 7 + 3 = 0x0A in the original and 00 here.
  for (std::uint32_t i = 0; i < 3; ++i) c.mem_w32(table + 4 * i, c.regs[kA0] + i, ExecutableWriteSource::native);
}
void spuOk(Core& c) {
  c.mem_w16(0x1F801C00, static_cast<std::uint16_t>(c.regs[kA0]), ExecutableWriteSource::native);
  c.mem_w16(0x1F801C02, static_cast<std::uint16_t>(c.regs[kA0] + 1), ExecutableWriteSource::native);
}
// The guest body leaves its loop counter (16) in v1, which the contract compares.
void stackOk(Core& c) {
  c.regs[kV0] = c.regs[kA0] * 16 + 120;
  c.regs[kV1] = 16;
}
void frameNative(Core& c) { c.regs[kV0] = c.regs[kA0] + 1; }
void biosNative(Core& c) { c.regs[kV0] = c.regs[kA0] * 2 + 1; }
void flood(Core& c) {
  if (++DifferentialRunTest::active->floodCalls < DifferentialRunTest::active->floodFrom) return;
  // kMaxSideEffectsPerCall + 1 writes, one more than the journal bound allows; calls before
  // floodFrom return at once and write nothing.
  for (std::uint32_t i = 0; i <= kMaxSideEffectsPerCall; ++i) c.mem_w16(0x1F801C04, 1, ExecutableWriteSource::native);
}

TEST_F(DifferentialRunTest, MatchingOverridesAndTheMachineContinuesFromTheOriginal) {
  install("sum3", "sum3_ok", &sum3Ok);
  install("spu_poke", "spu_ok", &spuOk, NativeReturn::Void);
  install("stack_sum", "stack_ok", &stackOk);
  // Both calls are sampled because first defaults to 16.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call(program.at("use_sum3"), {1, 2, 3}).returned());
    EXPECT_EQ(guestReturnValue(*core), 7u);
  }
  ASSERT_TRUE(call(program.at("use_spu_poke"), {0x40}).returned());
  // The original performed the device writes once; the native run only replayed them.
  EXPECT_EQ(owner->spuWrites, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0x1C00, 0x40}, {0x1C02, 0x41}}));
  ASSERT_TRUE(call(program.at("use_stack_sum"), {2}).returned());
  EXPECT_EQ(guestReturnValue(*core), 2u * 16 + 120 + 1);

  const DifferentialKeyStats& sum = stats("sum3_ok");
  EXPECT_EQ(sum.calls, 2u);
  EXPECT_EQ(sum.sampled, 2u);
  EXPECT_EQ(sum.match, 2u);
  EXPECT_EQ(sum.key.image, image);
  const DifferentialKeyStats& spu = stats("spu_ok");
  EXPECT_EQ(spu.match, 1u);
  EXPECT_EQ(spu.largestSampledCallEffects, 2u);
  EXPECT_EQ(spu.largestSampledCallNumber, 1u);
  const DifferentialKeyStats& stack = stats("stack_ok");
  EXPECT_EQ(stack.match, 1u);
  // Each of the 16 words the guest left on the dead stack differs only in its low byte.
  EXPECT_EQ(stack.deadStackBytesIgnored, 16u);  // the low byte of each of 16 words
  EXPECT_GT(stack.restoredRanges, 0u);

  // Two matches: one verdict change at info level, a debug line for each call.
  const auto entries = log->entries();
  // Counts log entries that contain the text anywhere.
  const auto count = [&](std::string_view text) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.text.find(text) != std::string::npos; });
  };
  // A verdict change logs the old and new verdict with the outcome's detail; a repeated match logs
  // only the shorter per-call line.
  EXPECT_EQ(count(fmt::format("sum3_ok @0x{:08X} call 1 (sample 1): verdict none -> match — 0 side effect(s) "
                              "replayed, 0 dead-stack byte(s) ignored",
                              program.at("sum3"))),
            1);
  EXPECT_EQ(count("verdict match -> match"), 0);
  EXPECT_EQ(count(fmt::format("sum3_ok @0x{:08X} call 2: match", program.at("sum3"))), 1);
}

TEST_F(DifferentialRunTest, MismatchesKeepTheOriginalResult) {
  install("twice", "twice_bad", &twiceBad);
  install("fill", "fill_short", &fillShort, NativeReturn::Void);
  ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  // On a mismatch the machine carries on from the original: twice(5) = 10, plus 1 in use_twice,
  // gives 11.
  EXPECT_EQ(guestReturnValue(*core), 11u);  // the guest's answer, not the override's
  ASSERT_TRUE(call(program.at("use_fill"), {7}).returned());
  EXPECT_EQ(guestReturnValue(*core), 10u);

  const DifferentialKeyStats& twice = stats("twice_bad");
  EXPECT_EQ(twice.mismatch, 1u);
  ASSERT_TRUE(twice.firstMismatch && twice.firstMismatch->firstDifference);
  EXPECT_EQ(*twice.firstMismatch->firstDifference,
            (DifferentialDifference{"register v0", "0x0000000A", "0x0000000B"}));
  EXPECT_EQ(twice.firstMismatchCall, 1u);
  const DifferentialKeyStats& fill = stats("fill_short");
  ASSERT_TRUE(fill.firstMismatch && fill.firstMismatch->firstDifference);
  // Only the low byte of the fourth slot differs, so the range is one byte long at table + 12.
  const std::uint32_t slot3 = (program.at("table") & 0x1FFFFFFF) + 12;
  EXPECT_EQ(fill.firstMismatch->firstDifference->what, fmt::format("ram [0x{:08X},0x{:08X})", slot3, slot3 + 1));
  EXPECT_EQ(fill.firstMismatch->firstDifference->original, "0A");
  EXPECT_EQ(fill.firstMismatch->firstDifference->native, "00");
}

TEST_F(DifferentialRunTest, IncomparableOriginals) {
  install("frame_wait", "frame_native", &frameNative);
  install("bios_twice", "bios_native", &biosNative);
  ASSERT_TRUE(call(program.at("use_bios_twice"), {4}).returned());
  EXPECT_EQ(guestReturnValue(*core), 10u);
  // The BIOS call happened once, on the original path, which makes the call incomparable.
  EXPECT_EQ(owner->biosCalls, std::vector<std::string>{"A0:0x44"});  // performed once, by the original

  // The original ends at the frame boundary; the machine is left there.
  const ExecutionResult r = call(program.at("use_frame_wait"), {4});
  EXPECT_EQ(r.reason, ExecutionExitReason::frame_boundary);
  const DifferentialKeyStats& frame = stats("frame_native");
  EXPECT_EQ(frame.incomparable, 1u);
  ASSERT_EQ(frame.incomparableByReason.size(), 1u);
  // rfind(text, 0) == 0 is a prefix test, since the reason ends with an address.
  EXPECT_EQ(frame.incomparableByReason.begin()->first.rfind("original did not return: frame-boundary at 0x", 0), 0u);
  const DifferentialKeyStats& bios = stats("bios_native");
  EXPECT_EQ(bios.incomparableByReason,
            (std::map<std::string, std::uint64_t>{{"original path performed bios-call @0x000000A0 function 0x44", 1}}));
  // A selector whose sampled calls were all incomparable is a failure of the run.
  const std::vector<std::string> failures = differential().failures();
  EXPECT_NE(std::find(failures.begin(), failures.end(),
                      "selector 'bios_native' sampled 1 call(s) and every one was incomparable"),
            failures.end());
}

TEST_F(DifferentialRunTest, JournalBoundFaultIsAMismatchAndTheRunGoesOn) {
  install("spu_poke", "flood", &flood, NativeReturn::Void);
  ASSERT_TRUE(call(program.at("use_spu_poke"), {3}).returned());
  // Only the original's two writes reach the device.
  EXPECT_EQ(owner->spuWrites.size(), 2u);
  const DifferentialKeyStats& k = stats("flood");
  EXPECT_EQ(k.mismatch, 1u);
  EXPECT_EQ(k.journalBoundFaults, 1u);
  ASSERT_TRUE(k.firstJournalBound);
  EXPECT_EQ(k.firstJournalBound->mode, SideEffectMode::native);
  EXPECT_EQ(k.firstJournalBound->journaled, kMaxSideEffectsPerCall);
  EXPECT_TRUE(k.firstJournalBound->stopped);
  EXPECT_EQ(k.firstJournalBoundCall, 1u);
  // A journal-bound fault counts as a mismatch without a first difference.
  EXPECT_FALSE(k.firstMismatch->firstDifference);
  // The native entry is cleared after the fault, and the run goes on.
  EXPECT_EQ(core->nativeEntry, 0u);
}

// A run with mismatches, a key whose second call overran the journal bound after
// its first mismatched, an incomparable-only key and selectors that matched nothing.
TEST_F(DifferentialRunTest, ReportOfARunWithFailures) {
  install("twice", "twice_bad", &twiceBad);
  install("bios_twice", "bios_native", &biosNative);
  install("fill", "fill_short", &fillShort, NativeReturn::Void);
  ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  ASSERT_TRUE(call(program.at("use_bios_twice"), {4}).returned());
  ASSERT_TRUE(call(program.at("use_fill"), {7}).returned());
  // floodCalls is still 0, so the first flood call writes nothing and mismatches against the
  // original's two writes; the second overruns the bound.
  floodFrom = 2;
  install("spu_poke", "flood", &flood, NativeReturn::Void);
  ASSERT_TRUE(call(program.at("use_spu_poke"), {3}).returned());
  ASSERT_TRUE(call(program.at("use_spu_poke"), {3}).returned());
  EXPECT_EQ(stats("flood").firstMismatchCall, 1u);
  EXPECT_EQ(stats("flood").firstJournalBoundCall, 2u);
  const std::string text = differential().reportJson(false);
  // The file on disk equals the current report because each verdict change rewrites it.
  EXPECT_EQ(text, readText(reportPath));  // rewritten on every verdict change
  EXPECT_EQ(text, expectedReport("differential_failures.json", placeholders())) << text;
}

TEST_F(DifferentialRunTest, ReportAtConstructionAndTeardown) {
  // Armed with no override installed: every selector sampled nothing.
  const std::map<std::string, std::uint32_t> none;
  EXPECT_EQ(readText(reportPath), expectedReport("differential_construction.json", none));
  // Releasing owner and then core writes the teardown report and logs one failure for each
  // selector that sampled nothing.
  owner.reset();
  core.reset();
  EXPECT_EQ(readText(reportPath), expectedReport("differential_teardown.json", none));
  EXPECT_TRUE(logged("[override-diff:error] FAILED: selector 'flood' sampled 0 calls (0 installed override(s) "
                     "matched it and were called)"));
  EXPECT_TRUE(logged("summary: 9 selector(s), 0 override key(s) called, 9 failure(s); report " + reportPath));
}

class DifferentialPassTest : public DifferentialRunTest {
 protected:
  // The constructor runs before SetUp, so only this one selector is armed.
  DifferentialPassTest() { selectors = "sum3_ok"; }
};

TEST_F(DifferentialPassTest, OnlyACompleteReportWithoutFailuresPasses) {
  // A report passes only if it is marked complete, which first happens at teardown, and lists no
  // failures; an empty text fails too.
  EXPECT_FALSE(overrideDifferentialReportPasses(readText(reportPath)));  // nothing sampled yet
  install("sum3", "sum3_ok", &sum3Ok);
  ASSERT_TRUE(call(program.at("use_sum3"), {1, 2, 3}).returned());
  const std::string intermediate = readText(reportPath);
  EXPECT_NE(intermediate.find("\"failures\": []"), std::string::npos);
  EXPECT_FALSE(overrideDifferentialReportPasses(intermediate));  // the run has not ended
  owner.reset();
  core.reset();
  EXPECT_TRUE(overrideDifferentialReportPasses(readText(reportPath))) << readText(reportPath);
  EXPECT_FALSE(overrideDifferentialReportPasses(""));
}

TEST_F(DifferentialRunTest, AnAddressSelectorCountsEachImageApart) {
  const std::uint32_t twice = program.at("twice");
  // A lowercase-hex address selector matches the address whatever its case; later differential()
  // calls return this differential.
  core->nativeDispatcher().attachDifferential(std::make_unique<OverrideDifferential>(
      *core, overrideDifferentialConfigFrom(fmt::format("0x{:08x}", twice), 16, 64, 8192, reportPath)));
  install("twice", "twice_bad", &twiceBad);
  ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  // With the image swapped, the same address gives a new key with its own name; the selector sums
  // its keys: 1 + 2 = 3.
  core->imageCatalog().deactivate(image);
  const ImageIdentity again = core->imageCatalog().activate("again", {0x10000, program.end & 0x1FFFFFFF}, 2);
  ASSERT_TRUE(tryInstallNativeOverride(*core, twice, "twice_other", &twiceBad));
  ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  const OverrideDifferential& d = differential();
  ASSERT_EQ(d.keys().size(), 2u);
  EXPECT_EQ(d.keys()[0].key.image, image);
  EXPECT_EQ(d.keys()[0].sampled, 1u);
  EXPECT_EQ(d.keys()[1].key.image, again);
  EXPECT_EQ(d.keys()[1].name, "twice_other");
  EXPECT_EQ(d.keys()[1].sampled, 2u);
  EXPECT_EQ(d.sampledFor(d.config().selectors[0]), 3u);
  const std::string selector = fmt::format("\"address\": \"0x{:08X}\", \"keys_matched\": 2, \"sampled\": 3", twice);
  EXPECT_NE(d.reportJson(false).find(selector), std::string::npos);
}

// An override installed with a reason it may not be rerun is refused once when a
// selector names it: its calls run natively and unsampled, the report keeps the reason,
// and the refusal is no failure of the run.
TEST_F(DifferentialRunTest, AnOverrideThatMayNotBeRerunIsRefusedOnce) {
  const std::uint32_t twice = program.at("twice");
  core->nativeDispatcher().attachDifferential(std::make_unique<OverrideDifferential>(
      *core, overrideDifferentialConfigFrom("\"twice bad\"", 16, 64, 8192, reportPath)));
  // Installing, removing and reinstalling with a refusal reason still logs REFUSED only once.
  ASSERT_TRUE(tryInstallNativeOverride(*core, twice, "twice bad", &twiceBad, NativeReturn::Value, "it keeps host state"));
  ASSERT_TRUE(removeNativeOverride(*core, twice));
  ASSERT_TRUE(tryInstallNativeOverride(*core, twice, "twice bad", &twiceBad, NativeReturn::Value, "it keeps host state"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(program.at("use_twice"), {5}).returned());
  // Unsampled, the override's answer stands: 2 * 5 + 1 = 11, then use_twice adds 1.
  EXPECT_EQ(guestReturnValue(*core), 12u) << "the override's answer (2n + 1, then + 1), not the guest's 11";
  const OverrideDifferential& d = differential();
  ASSERT_EQ(d.keys().size(), 1u);
  EXPECT_EQ(d.keys()[0].refusal, "it keeps host state");
  EXPECT_EQ(d.keys()[0].calls, 3u);
  EXPECT_EQ(d.keys()[0].sampled, 0u);
  EXPECT_EQ(log->count("REFUSED twice bad @0x"), 1) << "refused once, not at every installation";
  EXPECT_TRUE(logged(fmt::format("[override-diff:error] REFUSED twice bad @0x{:08X}: it keeps host state; its calls "
                                 "run natively and none is sampled",
                                 twice)));
  EXPECT_TRUE(d.failures().empty());
  EXPECT_NE(d.reportJson(false).find("\"refused\": \"it keeps host state\""), std::string::npos);
  owner.reset();
  core.reset();
  EXPECT_TRUE(logged("summary: 1 selector(s), 1 override key(s) called, 0 failure(s); report " + reportPath));
}

// A refused override that the guest never reaches has a key from its refusal on, but
// the summary does not count it as called.
TEST_F(DifferentialRunTest, ARefusedOverrideNeverCalledIsNotCountedAsCalled) {
  const std::uint32_t twice = program.at("twice");
  core->nativeDispatcher().attachDifferential(std::make_unique<OverrideDifferential>(
      *core, overrideDifferentialConfigFrom("\"twice bad\"", 16, 64, 8192, reportPath)));
  // The key exists from the refusal on with 0 calls, so the summary reports no key called.
  ASSERT_TRUE(tryInstallNativeOverride(*core, twice, "twice bad", &twiceBad, NativeReturn::Value, "it keeps host state"));
  ASSERT_EQ(differential().keys().size(), 1u);
  EXPECT_EQ(differential().keys()[0].calls, 0u);
  owner.reset();
  core.reset();
  EXPECT_TRUE(logged(fmt::format("summary twice bad @0x{:08X}: refused (it keeps host state); 0 call(s) seen, none "
                                 "sampled",
                                 twice)));
  EXPECT_TRUE(logged("summary: 1 selector(s), 0 override key(s) called, 0 failure(s); report " + reportPath));
}

TEST(DifferentialArming, ArmingAndRefusalRemoveAnEarlierReport) {
  NullRuntime runtime;
  psx::test::LogCapture log;
  const std::filesystem::path dir = freshTestDirectory();
  const std::string path = (dir / "report.json").string();
  // "-1" is a refused count, so arming fails and the earlier report is deleted; "1" arms and
  // writes a fresh report marked incomplete.
  for (const char* first : {"-1", "1"}) {
    {
      // The inner braces close the stream, so the file is complete before the core reads the
      // settings.
      std::ofstream(path) << "{\"complete\": true, \"failures\": []}\n";  // a pass left by an earlier run
    }
    psx::config::set_runtime("VARNELT_OVERRIDE_DIFF", "twice");
    psx::config::set_runtime("VARNELT_OVERRIDE_DIFF_FIRST", first);
    psx::config::set_runtime("VARNELT_OVERRIDE_DIFF_REPORT", path);
    auto core = std::make_unique<Core>(runtime);
    const std::string report = readText(path);
    if (std::string_view(first) == "-1") {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_NE(report.find("\"complete\": false"), std::string::npos) << report;
    }
  }
  for (const char* name : {"VARNELT_OVERRIDE_DIFF", "VARNELT_OVERRIDE_DIFF_FIRST", "VARNELT_OVERRIDE_DIFF_REPORT"}) {
    psx::config::clear_runtime(name);
  }
  std::filesystem::remove_all(dir);
}

TEST(DifferentialArming, UnwritableReportIsLoggedAndSkipped) {
  NullRuntime runtime;
  psx::test::LogCapture log;
  const std::filesystem::path dir = freshTestDirectory();
  { std::ofstream(dir / "file") << "x"; }
  {
    Core core(runtime);
    OverrideDifferential differential(
        core, overrideDifferentialConfigFrom("a", 1, 1, 1, (dir / "file" / "r.json").string()));
    // writeReport returns false and the failure goes to the log as an error.
    EXPECT_FALSE(differential.writeReport(false));
  }
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.text.find("[override-diff:error] could not write the report: ") != std::string::npos;
  }));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace psx::cpu::test
