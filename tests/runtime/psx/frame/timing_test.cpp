#include "runtime/psx/frame/timing.h"

#include "runtime/psx/cd/cd_controller.h"

#include <gtest/gtest.h>

#include "runtime/psx/platform/blob_codec.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine.h"

namespace psx::frame {
namespace {

using psx::test::FakeOwner;
using psx::test::NullRuntime;
using psx::test::seams;

constexpr std::uint32_t kNtscMilliHz = 59'817;
constexpr std::uint32_t kPalMilliHz = 49'746;

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx::test::resetSeams();
    owner.reset();  // a fixture set up again lets go of its machine first
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<FakeOwner>(*core);
    owner->bindClock(&timing);
    timing.restoreClockSnapshot(Timing::ClockSnapshot{});
  }

  NullRuntime runtime;
  std::unique_ptr<Core> core;
  std::unique_ptr<FakeOwner> owner;
  Timing timing;
};

// Raised VBlanks are counted through the irq debug channel.
class CountingTest : public TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    ostrel::enable_channels("irq");
    log = std::make_unique<psx::test::LogCapture>();
  }
  void TearDown() override {
    log.reset();
    ostrel::enable_channels("");
  }
  std::size_t raised() const {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.text.find("IRQ0 raised") != std::string::npos ? 1 : 0;
    return n;
  }
  std::unique_ptr<psx::test::LogCapture> log;
};

TEST_F(CountingTest, RefusesEmptyCadenceAndChangesNothing) {
  timing.advanceGuestInstructionTicks(1000);
  for (const auto& [cadence, rate] : {std::pair{FieldCadence{1, 1}, 0u}, std::pair{FieldCadence{0, 1}, kNtscMilliHz},
                                      std::pair{FieldCadence{1, 0}, kNtscMilliHz}, std::pair{FieldCadence{-1, 1}, kNtscMilliHz}}) {
    EXPECT_FALSE(timing.advanceDisplayFields(cadence, rate));
  }
  EXPECT_EQ(timing.emulatedCpuTicks(), 1000u);
  EXPECT_EQ(timing.displayBoundaryTicks(), 0u);
  EXPECT_EQ(raised(), 0u);
  EXPECT_EQ(owner->recordedFields, 0);
  EXPECT_EQ(owner->hostTurnFields, 0);
}

TEST_F(CountingTest, CadenceEdgeTable) {
  struct Case {
    FieldCadence cadence;
    std::vector<std::size_t> perCall;  // VBlanks raised by each successive call
  };
  const Case cases[] = {
      {{1, 1}, {1, 1, 1}},
      {{2, 1}, {2, 2}},
      {{1, 2}, {0, 1, 0, 1}},
      {{3, 2}, {1, 2, 1, 2}},
      {{1, 3}, {0, 0, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    TearDown();  // a fresh machine and log for each cadence
    SetUp();
    for (std::size_t i = 0; i < c.perCall.size(); ++i) {
      const std::size_t before = raised();
      ASSERT_TRUE(timing.advanceDisplayFields(c.cadence, kNtscMilliHz));
      EXPECT_EQ(raised() - before, c.perCall[i]) << c.cadence.fields << "/" << c.cadence.parts << " call " << i;
    }
    EXPECT_EQ(owner->recordedFields, static_cast<int>(c.perCall.size()));
    EXPECT_EQ(owner->hostTurnFields, static_cast<int>(c.perCall.size()));
  }
}

TEST_F(TimingTest, BackToBackVBlanksArePolledOneByOne) {
  owner->imask = 1;
  ASSERT_TRUE(timing.advanceDisplayFields({2, 1}, kNtscMilliHz));
  // The second VBlank finds the first pending and enabled, so the chain runs first.
  EXPECT_EQ(owner->polls, 1);
  EXPECT_EQ(owner->istat & 1u, 1u);
}

TEST_F(TimingTest, CdDeadlinesInsideTheSpanRunAtTheirOwnTimes) {
  owner->cdDeadlines = {1000, 5000, 600'000};  // the last lies past the first field's end
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));
  EXPECT_EQ(owner->cdServicedAt, (std::vector<std::uint64_t>{1000, 5000}));
  // Served before the VBlank was raised, and latched into I_STAT bit 2.
  EXPECT_EQ(owner->cdServicedIstat, (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(owner->istat, 0x5u);
  EXPECT_EQ(timing.emulatedCpuTicks(), 566'206u);
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), std::optional<std::uint64_t>(600'000 - 566'206));
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));
  EXPECT_EQ(owner->cdServicedAt.back(), 600'000u);
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), std::nullopt);
  owner->cdDeadlines = {10};
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), std::optional<std::uint64_t>(0));
}

TEST_F(TimingTest, GuestInstructionTicksServiceThePadAndTheCd) {
  owner->cdDeadlines = {300};
  timing.advanceGuestInstructionTicks(200);
  EXPECT_TRUE(owner->cdServicedAt.empty());
  timing.advanceGuestInstructionTicks(200);
  EXPECT_EQ(owner->cdServicedAt, (std::vector<std::uint64_t>{400}));
  EXPECT_EQ(owner->istat, 0x4u);
  EXPECT_EQ(owner->sioServices >= 2, true);
  EXPECT_EQ(timing.instructionTicks(), 400u);
}

TEST_F(TimingTest, FieldRateFollowsTheGpu) {
  EXPECT_EQ(timing.displayFieldRate(), kNtscFieldRate);
  EXPECT_EQ(kNtscFieldRate.millihertz(), kNtscMilliHz);
  EXPECT_EQ(kPalFieldRate.millihertz(), kPalMilliHz);
  EXPECT_EQ(kNtscFieldRate.packed(), 53'693'175u | (std::uint64_t{897'619} << 32));
  seams().pal = true;
  EXPECT_EQ(timing.displayFieldRate(), kPalFieldRate);
  EXPECT_EQ(timing.linesPerField(), 314u);
  seams().pal = false;
  EXPECT_EQ(timing.linesPerField(), 263u);
  Timing unowned;
  seams().pal = true;
  EXPECT_EQ(unowned.displayFieldRate(), kNtscFieldRate);
}

TEST_F(TimingTest, HorizontalSyncCounter) {
  // One line at NTSC is about 2,152.9 ticks.
  timing.hSyncCounterWrite(0);
  EXPECT_EQ(timing.hSyncCounter(), 0u);
  timing.advanceGuestInstructionTicks(2152);
  EXPECT_EQ(timing.hSyncCounter(), 0u);
  timing.advanceGuestInstructionTicks(1);
  EXPECT_EQ(timing.hSyncCounter(), 1u);
  timing.hSyncCounterWrite(0x1234);
  EXPECT_EQ(timing.hSyncCounter(), 0x1234u);
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));
  EXPECT_EQ(timing.displayField().field, 1u);
  EXPECT_EQ(timing.displayField().line, 0u);
  EXPECT_EQ(timing.hSyncCounter(), 0x1234u + 263 - 1);
  timing.advanceGuestInstructionTicks(2153 * 10);
  EXPECT_EQ(timing.hSyncsSinceDisplayBoundary(), 10u);
}

TEST_F(TimingTest, RootCounter2Table) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t target;
    std::uint16_t value;
    std::uint32_t ticks;
    std::uint32_t expected;
    std::uint32_t flags;  // reached bits seen by the first mode read
  };
  const Case cases[] = {
      {0x000, 0, 0, 1000, 1000, 0},                   // starting on the target is not reaching it
      {0x200, 0, 0, 800, 100, 0},                     // system clock / 8
      {0x208, 100, 0, 8 * 150, 150 % 101, 1u << 11},  // / 8, reset after the target
      {0x008, 3, 0, 3, 3, 1u << 11},                  // counts up to and including the target
      {0x008, 3, 0, 4, 0, 1u << 11},
      {0x008, 3, 0, 2, 2, 0},
      {0x008, 3, 0, 0x10000, 0, 1u << 11},          // cycling below 0xFFFF never reaches it
      {0x001, 0, 5, 5000, 5, 0},                      // sync mode 0: stopped
      {0x007, 0, 5, 5000, 5, 0},                      // sync mode 3: stopped
      {0x003, 0, 5, 10, 15, 0},                       // sync mode 1: counts
      {0x000, 0x8000, 0, 0x10000, 0, (1u << 11) | (1u << 12)},  // wraps to 0 after 0xFFFF
  };
  for (const Case& c : cases) {
    SetUp();
    timing.rootCounter2WriteMode(c.mode);
    timing.rootCounter2WriteTarget(c.target);
    if (c.value != 0) timing.rootCounter2WriteValue(c.value);
    timing.advanceGuestInstructionTicks(c.ticks);
    EXPECT_EQ(timing.rootCounter2(), c.expected) << std::hex << c.mode << " " << std::dec << c.ticks;
    // Bit 10 reads 1: no interrupt requested.
    EXPECT_EQ(timing.rootCounter2ModeRead(), (c.mode & 0x3FF) | 0x400 | c.flags) << std::hex << c.mode;
    EXPECT_EQ(timing.rootCounter2ModeRead(), (c.mode & 0x3FF) | 0x400);  // reading clears the flags
    EXPECT_EQ(timing.rootCounter2Target(), c.target);
  }
  // Writing the mode clears the count and keeps only the low 10 bits.
  timing.rootCounter2WriteMode(0xFFFF);
  EXPECT_EQ(timing.rootCounter2Mode(), 0x3FFu);
  timing.advanceGuestInstructionTicks(100);
  EXPECT_EQ(timing.rootCounter2(), 0u);  // sync mode 3 stops it
}

// Counters 0 and 1 by clock source and blank sync mode. NTSC: a line is
// 33,868,800,000 / (59,817 x 263) = 2,152.878 ticks, its horizontal blank the
// last 853 of its 3,413 video clocks (from 1,614.816 ticks in); the vertical
// blank is the first 23 lines of a field. Where a count depends on where inside
// a tick a blank edge falls, one clock either way is allowed.
TEST_F(TimingTest, RootCounterSourcesAndSyncModes) {
  struct Case {
    std::uint32_t counter, mode, ticks, value, slack;
  };
  const Case cases[] = {
      {0, 0x000, 1000, 1000, 0},     // system clock
      {0, 0x100, 560, 110, 0},       // dots at 320 wide: 560 x 11 / (7 x 8)
      {1, 0x000, 1000, 1000, 0},     // system clock
      {1, 0x100, 6459, 3, 0},        // horizontal blanks: three lines end at 6,458.6
      {2, 0x200, 8 * 77 + 7, 77, 0}, // system clock / 8
      {0, 0x001, 21529, 16148, 1},   // paused in each hblank: 10 x 1,614.8 + 0.1
      {0, 0x003, 21529, 539, 1},     // reset at the last hblank start (20,990.7)
      {0, 0x005, 21529, 538, 1},     // reset there, counting only inside it: 538.06
      {0, 0x007, 1000, 0, 0},        // waiting for the first hblank
      {0, 0x007, 21529, 19915, 1},   // then free from 1,614.8
      {1, 0x001, 1000, 0, 0},        // paused: the field starts in its vertical blank
      {1, 0x103, 6459, 3, 0},        // horizontal blanks, reset at the vertical blank: none since
  };
  core->io_write(0x1F801814, 0x08000001, 4);  // GP1(08h): 320 dots a line
  for (const Case& c : cases) {
    SetUp();
    core->io_write(0x1F801814, 0x08000001, 4);
    timing.counterWrite(c.counter, 1, c.mode);
    timing.advanceGuestInstructionTicks(c.ticks);
    const auto v = static_cast<std::int64_t>(timing.counterRead(c.counter, 0));
    EXPECT_NEAR(v, c.value, c.slack) << "counter " << c.counter << " mode " << std::hex << c.mode;
  }
}

TEST_F(TimingTest, VerticalBlankResetOfCounterOne) {
  timing.counterWrite(1, 1, 0x003);  // system clock, reset at each vertical blank start
  timing.advanceGuestInstructionTicks(1000);
  EXPECT_EQ(timing.counterRead(1, 0), 1000u);
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));  // to 566,206.93
  timing.advanceGuestInstructionTicks(500);
  EXPECT_EQ(timing.counterRead(1, 0), 500u);  // 566,706 - 566,206
}

// Interrupts on reaching the target (reset after it, so the next comes 101 ticks
// later) and on reaching 0xFFFF, as pulses or toggles, repeated or once.
TEST_F(TimingTest, RootCounterInterrupts) {
  auto stat = [&] { return (owner->interruptStatus() >> 6) & 1; };
  auto step = [&](std::uint32_t ticks) {
    owner->interruptStatus() = 0;
    timing.advanceGuestInstructionTicks(ticks);
    return stat();
  };
  timing.counterWrite(2, 2, 100);
  timing.counterWrite(2, 1, 0x58);  // target, repeat, pulse
  EXPECT_EQ(step(99), 0u);
  EXPECT_EQ(step(1), 1u);  // the count reaches 100 at tick 100
  EXPECT_EQ(step(100), 0u);
  EXPECT_EQ(step(1), 1u);  // 0 at 101, 100 again at 201
  EXPECT_EQ(timing.counterRead(2, 1), 0x0C58u);

  timing.counterWrite(2, 1, 0xD8);  // toggle: the line rises when bit 10 goes to 0
  EXPECT_EQ(step(100), 1u);
  EXPECT_EQ(timing.counterRead(2, 1), 0x08D8u);
  EXPECT_EQ(step(101), 0u);
  EXPECT_EQ(timing.counterRead(2, 1), 0x0CD8u);
  EXPECT_EQ(step(101), 1u);

  timing.counterWrite(2, 1, 0x18);  // once
  EXPECT_EQ(step(100), 1u);
  EXPECT_EQ(step(101), 0u);
  EXPECT_EQ(step(1000), 0u);

  timing.counterWrite(0, 1, 0x60);  // counter 0: 0xFFFF, repeat
  auto stat0 = [&] { return (owner->interruptStatus() >> 4) & 1; };
  owner->interruptStatus() = 0;
  timing.advanceGuestInstructionTicks(0xFFFE);
  EXPECT_EQ(stat0(), 0u);
  timing.advanceGuestInstructionTicks(1);
  EXPECT_EQ(stat0(), 1u);
  EXPECT_EQ(timing.counterRead(0, 1), 0x1460u);
  // The clock stops guest runs at the next counter interrupt.
  EXPECT_EQ(timing.ticksUntilDeviceEvent(), std::optional<std::uint64_t>{0x10000});
}

// A clock section written before all three counters were kept ends after the
// horizontal-sync base: counter 2 and counter 1's line count come back from it.
TEST_F(TimingTest, AnOlderClockSectionRestoresCountersOneAndTwo) {
  ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));  // at the start of line 263
  timing.counterWrite(2, 2, 0x4000);
  timing.counterWrite(2, 1, 0x208);  // clock / 8, reset after the target
  timing.hSyncCounterWrite(77);
  timing.advanceGuestInstructionTicks(800);
  psx::platform::BlobWriter out;
  writeClockSnapshot(out, timing.clockSnapshot());
  std::vector<std::uint8_t> bytes = out.take();
  bytes.resize(bytes.size() - 3 * 41);  // the three counters appended at the end
  psx::platform::BlobReader in(bytes);
  Timing::ClockSnapshot read;
  std::string error;
  ASSERT_TRUE(readClockSnapshot(in, read, error)) << error;
  EXPECT_FALSE(read.countersSaved);

  auto otherCore = std::make_unique<Core>(runtime);
  FakeOwner otherOwner(*otherCore);
  Timing restored;
  otherOwner.bindClock(&restored);
  restored.restoreClockSnapshot(read);
  EXPECT_EQ(restored.rootCounter2(), 100u);
  EXPECT_EQ(restored.rootCounter2Mode(), 0x208u);
  EXPECT_EQ(restored.rootCounter2Target(), 0x4000u);
  restored.advanceGuestInstructionTicks(5659);  // to 6,459 ticks past the line start: three lines
  // The divider by 8 runs freely from power-on: the mode was written at tick 566,206.9.
  EXPECT_EQ(restored.rootCounter2(), 572665u / 8 - 566206u / 8);
  EXPECT_EQ(restored.hSyncCounter(), 80u);

  // A counter that starts after the clock's own time is refused, naming the counter.
  Timing::ClockSnapshot bad = timing.clockSnapshot();
  bad.counters[0].baseQ32 = bad.time.now + 1;
  psx::platform::BlobWriter badOut;
  writeClockSnapshot(badOut, bad);
  psx::platform::BlobReader badIn(badOut.data());
  EXPECT_FALSE(readClockSnapshot(badIn, read, error));
  EXPECT_EQ(error, "the clock section's root counter 0 has mode 0x400 or a base past the clock's time");
}

TEST_F(TimingTest, VSyncWaits) {
  EXPECT_EQ(timing.vsyncFields(1), 1u);
  EXPECT_EQ(timing.noteVSyncWait(2), 2u);
  EXPECT_EQ(timing.takeStepFields(), 2u);
  EXPECT_EQ(timing.takeStepFields(), 1u);  // nothing noted: at least one field
  EXPECT_EQ(timing.noteVSyncWait(3), 2u);  // one field already taken
  timing.takeStepFields();
  // Guest code that ran past two field lengths waits for at least the fields since the boundary.
  timing.advanceGuestInstructionTicks(566'207 * 2);
  EXPECT_EQ(timing.vsyncFields(1), 3u);
  EXPECT_EQ(timing.noteVSyncWait(1), 3u);
}

TEST_F(TimingTest, LongDriftOver59817Fields) {
  for (std::uint32_t i = 0; i < kNtscMilliHz; ++i) ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));
  EXPECT_EQ(timing.emulatedCpuTicks(), kCpuTicksPerSecond * 1000);
  EXPECT_EQ(timing.displayBoundaryTicks(), kCpuTicksPerSecond * 1000);
  EXPECT_EQ(timing.hSyncTotal(), std::uint64_t{kNtscMilliHz} * 263);
  EXPECT_EQ(timing.displayField().field, kNtscMilliHz);
  EXPECT_EQ(timing.displayField().line, 0u);
  EXPECT_EQ(owner->recordedFields, static_cast<int>(kNtscMilliHz));
  EXPECT_EQ(owner->hostTurnFields, static_cast<int>(kNtscMilliHz));
  const auto snapshot = timing.clockSnapshot();
  EXPECT_EQ(snapshot.owedNumerator, 0u);
  EXPECT_EQ(snapshot.owedDenominator, 1u);
}

TEST_F(TimingTest, SnapshotKeepsTheWholeClockPast2To32Ticks) {
  // 8,000 fields are about 4.5e9 ticks, past the 2^32 a 64-bit Q32 value can hold.
  for (int i = 0; i < 8000; ++i) ASSERT_TRUE(timing.advanceDisplayFields({1, 1}, kNtscMilliHz));
  ASSERT_TRUE(timing.advanceDisplayFields({1, 2}, kNtscMilliHz));  // half-way through a frame in parts
  timing.rootCounter2WriteMode(0x208);
  timing.rootCounter2WriteTarget(0x4000);
  timing.hSyncCounterWrite(77);
  timing.noteVSyncWait(4);
  timing.frameTick();
  timing.setLogicFrame(9);
  timing.advanceGuestInstructionTicks(12345);
  ASSERT_GT(timing.emulatedCpuTicks(), std::uint64_t{1} << 32);

  psx::platform::BlobWriter out;
  writeClockSnapshot(out, timing.clockSnapshot());
  psx::platform::BlobReader in(out.data());
  Timing::ClockSnapshot read;
  std::string error;
  ASSERT_TRUE(readClockSnapshot(in, read, error)) << error;

  auto otherCore = std::make_unique<Core>(runtime);
  FakeOwner otherOwner(*otherCore);
  Timing restored;
  otherOwner.bindClock(&restored);
  restored.restoreClockSnapshot(read);
  for (Timing* t : {&timing, &restored}) {
    ASSERT_TRUE(t->advanceDisplayFields({1, 2}, kNtscMilliHz));
    t->advanceGuestInstructionTicks(1000);
  }
  EXPECT_EQ(restored.emulatedCpuTicks(), timing.emulatedCpuTicks());
  EXPECT_EQ(restored.displayBoundaryTicks(), timing.displayBoundaryTicks());
  EXPECT_EQ(restored.time().nowQ32(), timing.time().nowQ32());
  EXPECT_EQ(restored.rootCounter2(), timing.rootCounter2());
  EXPECT_EQ(restored.hSyncCounter(), timing.hSyncCounter());
  EXPECT_EQ(restored.frameCount(), 1u);
  EXPECT_EQ(restored.logicFrame(), 9u);
  EXPECT_EQ(restored.instructionTicks(), timing.instructionTicks());
  EXPECT_EQ(restored.takeStepFields(), timing.takeStepFields());

  // A frame in parts whose done count is not below its parts count is refused.
  Timing::ClockSnapshot bad = timing.clockSnapshot();
  bad.time.anchorParts = 2;
  bad.time.partsDone = 2;
  psx::platform::BlobWriter badOut;
  writeClockSnapshot(badOut, bad);
  psx::platform::BlobReader badIn(badOut.data());
  EXPECT_FALSE(readClockSnapshot(badIn, read, error));
  EXPECT_NE(error.find("2 parts of its frame done, at or over the frame's 2 parts"), std::string::npos) << error;

  // A short section does not decode and names itself.
  const std::vector<std::uint8_t> shortSection(out.data().begin(), out.data().begin() + 40);
  psx::platform::BlobReader cut(shortSection);
  EXPECT_FALSE(readClockSnapshot(cut, read, error));
  EXPECT_NE(error.find("the clock section is 40 bytes and did not decode"), std::string::npos) << error;
}

TEST_F(TimingTest, BindsTheCdControllersTickSource) {
  psx::cd::CdController controller;
  timing.bindCdcClock(controller);
  timing.advanceGuestInstructionTicks(4242);
  ASSERT_TRUE(controller.hasTickSource());
  EXPECT_EQ(controller.now(), 4242u);
}

TEST(TimingDeathTest, OwnerlessClockStopsNamingTheAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Timing timing;
  EXPECT_DEATH(timing.advanceGuestInstructionTicks(1),
               "\\[clock:error\\] advancing guest instruction time needs the owning machine");
  EXPECT_DEATH(timing.advanceDisplayFields({1, 1}, kNtscMilliHz), "advancing display fields needs the owning machine");
}

}  // namespace
}  // namespace psx::frame
