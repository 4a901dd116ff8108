// Guest programs on the real executor and BIOS calling the title's libcd routines,
// served natively: a file found and read with its completion delivered to the ready
// callback through the CD interrupt, and a ReadN stream paced by display fields.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/hle/stock_libcd.h"
#include "tests/runtime/psx/cd/libcd_machine.h"

namespace cdtest {
namespace {

using namespace psx::cpu;
using psx::hle::test::GuestProgram;

class LibcdGuestTest : public LibcdFixture {
 protected:
  // Points the native libcd at each routine's address in the loaded program, then binds it; tests
  // that change a field afterwards bind again.
  void bindRoutines(psx::cd::StockLibcd& libcd, const GuestProgram& p) {
    libcd.read = p.at("CdRead");
    libcd.readSync = p.at("CdReadSync");
    libcd.control = p.at("CdControl");
    libcd.controlFire = p.at("CdControlF");
    libcd.searchFile = p.at("CdSearchFile");
    libcd.getSector = p.at("CdGetSector");
    libcd.readySlot = p.at("cd_ready_slot");
    libcd.bind(*core);
  }
  std::vector<std::uint8_t> bytesAt(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    core->readBytes(address, out);
    return out;
  }
  // Advances one display field at a time and fails the test if any advance is refused.
  void advanceFields(std::uint32_t fields) {
    psx::frame::Timing& clock = owner->timing;
    for (std::uint32_t i = 0; i < fields; ++i) {
      ASSERT_TRUE(clock.advanceDisplayFields({1, 1}, clock.displayFieldRate().millihertz()));
    }
  }
};

TEST_F(LibcdGuestTest, CdSearchFileAndCdReadWithTheReadyCallbackOnTheCdInterrupt) {
  const GuestProgram p = load("cd_read");
  psx::cd::GuestInterruptLibcd libcd;
  // The test later expects ready_intr to read 1, the value passed here.
  libcd.readyArgument = 1;
  libcd.deliverLandedReads = true;
  libcd.landedReadTiming = psx::cd::ReadTiming::paced;
  bindRoutines(libcd, p);
  EXPECT_FALSE(cdc().holdWhileUntaken()) << "the interrupt path reads past untaken sectors";
  // Arming succeeds once, and a second arm is refused.
  EXPECT_TRUE(psx::cd::armCdInterrupt(*core));
  EXPECT_FALSE(psx::cd::armCdInterrupt(*core));

  const std::uint64_t started = owner->timing.emulatedCpuTicks();
  const ExecutionResult r = run(p.at("find_and_read"));
  ASSERT_TRUE(r.returned()) << r.message;
  ASSERT_EQ(reg(kV0), 0u);
  const std::uint32_t buffer = p.at("read_buffer");
  for (std::uint32_t i = 0; i < LibcdDisc::kFileBytes; ++i) {
    ASSERT_EQ(core->mem_r8(buffer + i), LibcdDisc::fileByte(1, i)) << "byte " << i;
  }
  EXPECT_TRUE(logged("stock CdRead of 3 sector(s) owes its data-ready completion after the drive time"));
  EXPECT_EQ(core->mem_r32(p.at("ready_calls")), 0u) << "the completion waits for the drive";

  // Run the clock; the machine's interrupt poll delivers the completion when it falls due.
  std::uint64_t deliveredAt = 0;
  // Polls in 10,000-tick steps, up to 4,000,000 ticks, and stops as soon as the callback has run.
  for (int step = 0; step < 400 && deliveredAt == 0; ++step) {
    owner->timing.advanceGuestInstructionTicks(10'000);
    // irqPoll runs only when a pending interrupt is also unmasked, as the machine would take it.
    if ((hle().interruptStatus() & hle().interruptMask()) != 0) owner->irqPoll();
    if (core->mem_r32(p.at("ready_calls")) != 0) deliveredAt = owner->timing.emulatedCpuTicks();
  }
  ASSERT_NE(deliveredAt, 0u) << "the ready callback never ran";
  // A 3-sector read must not complete earlier than three sectors of double-speed drive time.
  EXPECT_GE(deliveredAt - started, 3 * psx::cd::CdController::kSectorTicksDouble);
  EXPECT_EQ(core->mem_r32(p.at("ready_calls")), 1u);
  EXPECT_EQ(core->mem_r32(p.at("ready_intr")), 1u);
  EXPECT_EQ(state().readyDelivered, 1u);
  EXPECT_TRUE(cdc().queueEmpty()) << "the data-ready response was acknowledged";
  EXPECT_EQ(hle().interruptStatus() & 4u, 0u);
  EXPECT_FALSE(hle().inInterrupt());
  EXPECT_TRUE(logged("CD data-ready -> callback 0x"));

  // Nothing more is owed: further polls deliver nothing.
  for (int step = 0; step < 20; ++step) {
    owner->timing.advanceGuestInstructionTicks(100'000);
    owner->irqPoll();
  }
  EXPECT_EQ(core->mem_r32(p.at("ready_calls")), 1u);

  ASSERT_TRUE(run(p.at("find_missing")).returned());
  EXPECT_EQ(reg(kV0), 0u);
  EXPECT_TRUE(logged("CdSearchFile: '/NOPE.BIN;1' not found on the disc image"));
}

TEST_F(LibcdGuestTest, AnOwedCompletionWithNoCallbackInstalledIsCountedUndelivered) {
  const GuestProgram p = load("cd_read");
  psx::cd::GuestInterruptLibcd libcd;
  libcd.deliverLandedReads = true;
  libcd.landedReadTiming = psx::cd::ReadTiming::immediate;
  bindRoutines(libcd, p);
  // The slot is replaced after bindRoutines, so the libcd is bound again.
  libcd.readySlot = 0x80100300;  // a slot that holds no callback
  libcd.bind(*core);
  psx::cd::armCdInterrupt(*core);
  ASSERT_TRUE(run(p.at("find_and_read")).returned());
  // With immediate timing, a short advance is enough for the completion to be owed.
  owner->timing.advanceGuestInstructionTicks(1'000);
  ASSERT_TRUE(psx::cd::readyCompletionOwed(*core));
  const std::uint32_t before = state().readyUndelivered;
  EXPECT_EQ(psx::cd::deliverReadyCompletion(*core, libcd.readySlot, 1), psx::cd::kReadyNotDelivered);
  EXPECT_EQ(state().readyUndelivered, before + 1);
  EXPECT_EQ(state().readyDelivered, 0u);
  EXPECT_TRUE(logged("CD data-ready owed, nothing installed"));
  {
    // While a guest interrupt handler runs, the completion waits.
    Hle::InterruptScope handler(hle(), *core);
    // Even with the program's real slot, delivery is refused while the handler scope is open.
    EXPECT_EQ(psx::cd::deliverReadyCompletion(*core, p.at("cd_ready_slot"), 1), psx::cd::kReadyNotDelivered);
    EXPECT_TRUE(logged("CD data-ready owed, deferred (a guest interrupt handler is running)"));
  }
  EXPECT_EQ(cdc().currentIrqType(), psx::cd::CdcResponse::dataReady) << "the response stays current";
  // The 0xEE fill shows which status bytes the acknowledge writes.
  std::uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(psx::cd::acknowledgeCurrentCdResponse(*core, status), psx::cd::CdcResponse::dataReady);
  EXPECT_EQ(status[0], cdc().status());
  EXPECT_EQ(status[1], 0);
  // A second acknowledge finds no current response, and the completion is no longer owed.
  EXPECT_EQ(psx::cd::acknowledgeCurrentCdResponse(*core, status), psx::cd::CdcResponse::none);
  EXPECT_FALSE(psx::cd::readyCompletionOwed(*core));
}

TEST_F(LibcdGuestTest, AFieldPacedStreamFeedsTheReadyCallbackUntilTheGuestPauses) {
  const GuestProgram p = load("cd_stream");
  psx::cd::StockLibcd libcd;
  bindRoutines(libcd, p);
  EXPECT_TRUE(cdc().holdWhileUntaken()) << "a natively called callback takes every sector";
  const std::uint32_t lba = lbaOf("DATA/STREAM.BIN;1");

  ASSERT_TRUE(run(p.at("start_stream")).returned());
  ASSERT_EQ(reg(kV0), 0u);
  ASSERT_TRUE(state().streaming);
  const std::uint32_t counter = p.at("stream_sectors");

  libcd.pumpStream(*core, 1);  // a stream starts with one sector
  EXPECT_EQ(core->mem_r32(counter), 1u);
  advanceFields(5);
  libcd.pumpStream(*core, 5);  // six sectors due after five fields, at most three per pump
  // One sector from the start, plus at most three from this pump, gives 4.
  EXPECT_EQ(core->mem_r32(counter), 4u);
  advanceFields(1);
  libcd.pumpStream(*core, 1);
  EXPECT_EQ(core->mem_r32(counter), 5u);
  advanceFields(1);
  libcd.pumpStream(*core, 1);
  EXPECT_EQ(core->mem_r32(counter), 6u);
  EXPECT_FALSE(state().streaming) << "the callback paused the drive";
  advanceFields(3);
  libcd.pumpStream(*core, 3);
  EXPECT_EQ(core->mem_r32(counter), 6u);

  // Each callback took one whole sector: header, subheader and the file's data.
  const std::uint32_t buffer = p.at("stream_buffer");
  for (std::uint32_t k = 0; k < 6; ++k) {
    // Each callback stored 2,340 bytes, a 2,352-byte raw sector without its 12 sync bytes, so the
    // header starts the chunk and the data starts at offset 12.
    const std::uint32_t chunk = buffer + k * 2340;
    // Adds the 150-sector lead-in (two seconds at 75 sectors per second) to get the absolute
    // address.
    const std::uint32_t absolute = lba + k + 150;
    // Header byte 2 is the frame in BCD; absolute 170 gives frame 20, stored as 0x20.
    EXPECT_EQ(core->mem_r8(chunk + 2), ((absolute % 75) / 10) << 4 | (absolute % 75) % 10) << k;
    for (std::uint32_t i = 0; i < 2048; i += 97) {
      ASSERT_EQ(core->mem_r8(chunk + 12 + i), LibcdDisc::fileByte(2, k * 2048 + i)) << "sector " << k << " byte " << i;
    }
  }
  // After six sectors the position has moved six past the file's start.
  EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(lba + 6));
}

TEST_F(LibcdGuestTest, WithoutANativeCdReadTheReadyCallbackDrivesTheReadUntilItPauses) {
  const struct {
    std::uint32_t wanted, calls;
    const char* log;
  } cases[] = {
      {6, 6, "stock read complete: 6 ready-callback invocation(s)"},
      // A callback that never pauses is abandoned at the loop limit.
      {0, 0, "stock read did not terminate after 65536 sectors; the guest never issued Pause/Stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    const GuestProgram p = load("cd_stream");
    state() = {};
    psx::cd::StockLibcd libcd;
    bindRoutines(libcd, p);
    // With read set to 0, the title's CdRead runs, and the ReadN loop calls the ready callback.
    libcd.read = 0;  // the title's own CdRead stays; ReadN drives the callback loop
    libcd.bind(*core);
    // stream_wanted 6 makes the callback pause after six sectors; 0 makes a callback that never
    // pauses, which runs into the loop limit.
    core->mem_w32(p.at("stream_wanted"), c.wanted, ExecutableWriteSource::cpu);
    core->mem_w32(p.at("stream_sectors"), 0, ExecutableWriteSource::cpu);  // .bss is not reloaded
    const ExecutionResult r = run(p.at("start_stream"));
    ASSERT_TRUE(r.returned()) << r.message;
    EXPECT_EQ(reg(kV0), 0u);
    EXPECT_EQ(core->mem_r32(p.at("stream_sectors")), c.calls);
    EXPECT_TRUE(logged(c.log));
    // Both cases must leave the ready loop inactive, whether it ended on a pause or on the limit.
    EXPECT_FALSE(state().readyLoopActive);
  }
}

}  // namespace
}  // namespace cdtest
