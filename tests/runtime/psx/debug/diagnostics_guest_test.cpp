// Guest programs run by the executor, with the machine's diagnostics watching their
// stores: the owner ledger names the function that stored each word, the
// attribution names the writer of each ordering-table slot and packet, and the
// field digest tells two runs apart only when a store differs.
#include <gtest/gtest.h>

#include <string>

#include "runtime/cpu/guest_call.h"
#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/game/game_runtime.h"
#include "tests/runtime/psx/game/null_runtime.h"
#include "runtime/psx/core/packet_pool.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

// The program's area (ordering table, then packets) is the title's packet pool.
class AreaPoolRuntime : public psx::game::test::NullRuntime {
 public:
  std::optional<psx::gpu::GuestPacketPoolWindows> packetPool(Core&) const override {
    return psx::gpu::GuestPacketPoolWindows{psx::gpu::GuestPacketPoolWindows::fixedRange, base, 0, base + 0x50, 0,
                                            0, 0, 0};
  }
  std::uint32_t base = 0;
};

class DiagnosticsGuestTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    owner.reset();
    core = std::make_unique<Core>(poolRuntime);
    owner = std::make_unique<TestOwner>(*core);
    program = load("diagnostics_writers");
    poolRuntime.base = program.at("area");
  }
  void run(const char* function, std::vector<std::uint32_t> arguments = {}) {
    const ExecutionResult r = call(program.at(function), std::move(arguments));
    ASSERT_EQ(r.reason, ExecutionExitReason::guest_return) << function << ": " << r.message;
  }

  AreaPoolRuntime poolRuntime;
  GuestProgram program;
};

TEST_F(DiagnosticsGuestTest, LedgerNamesTheInnermostFunctionAndTheDispatch) {
  run("write_cells", {5});
  const std::uint32_t cells = program.at("cells");
  EXPECT_EQ(core->mem_r32(cells), 5u);
  struct Case {
    std::uint32_t word;
    const char* function;  // null: only the loader stored there
  };
  const Case cases[] = {{0, "leaf_low"}, {1, "leaf_low"}, {6, "leaf_high"}, {4, "write_cells"}, {2, nullptr}};
  for (const Case& c : cases) {
    const psx::present::GuestWriter* w = core->ownerLedger.writer(core->ownerLedger.ownerOf(cells + 4 * c.word));
    ASSERT_NE(w, nullptr) << c.word;
    if (c.function == nullptr) {
      EXPECT_EQ(w->function, 0u);
      EXPECT_EQ(w->dispatched, 0u);
      continue;
    }
    EXPECT_EQ(w->kind, psx::present::WriterKind::guest);
    EXPECT_EQ(w->function, program.at(c.function)) << c.word;
    EXPECT_EQ(w->dispatched, program.at("write_cells")) << c.word;
    EXPECT_EQ(w->image, image) << c.word;
    EXPECT_GE(w->block, program.at(c.function)) << c.word;
    EXPECT_LT(w->block, program.end) << c.word;
  }
  // The two leaf writers and the caller are three writers.
  EXPECT_NE(core->ownerLedger.ownerOf(cells), core->ownerLedger.ownerOf(cells + 24));
  EXPECT_NE(core->ownerLedger.ownerOf(cells), core->ownerLedger.ownerOf(cells + 16));
}

TEST_F(DiagnosticsGuestTest, EachOrderingTableSlotIsAttributedToItsWriter) {
  core->otAttr.resetIfNewFrame(1);
  core->otAttr.poolStale = true;
  run("build_a");
  run("build_b");
  const std::uint32_t area = program.at("area");
  const std::uint32_t a = program.at("build_a");
  const std::uint32_t b = program.at("build_b");
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    const std::uint32_t expected = slot < 2 ? a : b;
    const std::uint32_t ot = area + 4 * slot;
    const std::uint32_t packet = area + 0x10 + 0x10 * slot;
    // The slot points at its packet, whose header ends the chain.
    EXPECT_EQ(core->mem_r32(ot) & 0x00FFFFFF, packet & 0x00FFFFFF) << slot;
    OtAttr::Span span;
    ASSERT_TRUE(core->otAttr.lookupStore(ot, &span)) << slot;
    EXPECT_EQ(span.fn, expected) << slot;
    EXPECT_EQ(span.caller, 0u) << slot;
    for (std::uint32_t word = 0; word < 4; ++word) {
      ASSERT_TRUE(core->otAttr.lookupStore(packet + 4 * word, &span)) << slot << " " << word;
      EXPECT_EQ(span.fn, expected) << slot << " " << word;
    }
    // The ledger agrees.
    EXPECT_EQ(core->ownerLedger.writer(core->ownerLedger.ownerOf(ot))->function, expected) << slot;
  }
  EXPECT_FALSE(core->otAttr.lookupStore(area + 0x50, nullptr));
  EXPECT_EQ(core->otAttr.spanOverflow, 0);
  const OtAttr::FnStat* stat = core->otAttr.fnStatFind(a);
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->stores, 10u);  // two packets of four words and two slots
}

class FieldDigestGuestTest : public MachineFixture {
 protected:
  // The digest line of the fixture's machine after fill(seed).
  std::string fillAndDigest(std::uint32_t seed, std::uint32_t poke = 0) {
    TearDown();
    SetUp();
    const GuestProgram program = load("diagnostics_writers");
    const ExecutionResult r = call(program.at("fill"), {seed});
    EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
    if (poke != 0) {
      const std::uint32_t at = program.at("fill_area") + 4 * poke;
      core->mem_w32(at, core->mem_r32(at) ^ 1, ExecutableWriteSource::debugger);
    }
    psx::diag::FieldDigest digest;
    digest.recordField(*core, 0xFFFF);
    for (const auto& e : log->entries()) {
      if (const auto at = e.text.find("field=0 "); at != std::string::npos) return e.text.substr(at);
    }
    ADD_FAILURE() << "no digest line";
    return {};
  }
};

TEST_F(FieldDigestGuestTest, EqualRunsDigestEquallyAndOneStoreChangesIt) {
  const std::string first = fillAndDigest(7);
  EXPECT_EQ(fillAndDigest(7), first);
  EXPECT_NE(fillAndDigest(8), first);
  const std::string poked = fillAndDigest(7, 9);
  EXPECT_NE(poked, first);
  // Only the RAM digest differs: same clock, interrupts and pad.
  EXPECT_EQ(poked.substr(0, poked.find(" ram=")), first.substr(0, first.find(" ram=")));
  EXPECT_EQ(poked.substr(poked.find(" i_stat=")), first.substr(first.find(" i_stat=")));
}

}  // namespace
}  // namespace psx::cpu::test
