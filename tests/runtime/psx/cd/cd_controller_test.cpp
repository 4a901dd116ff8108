/*
 * Drives CdController through the Rig helper: a command is written to the ports, the clock is
 * advanced tick by tick with at, and the interrupt type and response bytes are checked before each
 * acknowledge. Timing is asserted to the exact tick, using the controller's delay constants and
 * derived sums such as 12,315 + 1,815 per parameter + 8,500. Later groups cover sector reading
 * through the byte port and DMA, the queue of owed completions of native reads with its hold, and
 * a full read from a CHD image built on disk. Each test builds its own Rig, and a response usually
 * has to be acknowledged before the next one becomes visible.
 */
#include <gtest/gtest.h>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/cdrom_test_support.h"
#include "tests/runtime/psx/cd/iso_builder.h"

namespace {

using cdtest::Bytes;
using cdtest::Rig;
using psx::cd::CdController;
using psx::cd::CdcResponse;
using psx::cd::CdcState;
using psx::cd::ReadTiming;

constexpr std::uint64_t kNoParamDelay = CdController::kCommandDelay + CdController::kExecuteDelay;  // 20,815
// The time of one sector at single speed; the double-speed time is kSectorTicksDouble.
constexpr std::uint64_t kSector = CdController::kSectorTicksSingle;

// Setloc to `lba` and acknowledge it; answers the time after.
std::uint64_t setloc(Rig& r, std::uint64_t t, std::uint32_t lba) {
  // Setloc takes the absolute time, LBA plus 150, as BCD minutes, seconds and frames at 75 frames
  // per second: LBA 16 gives 166, which is 00:02:16, sent as 0x00, 0x02, 0x16.
  const std::uint32_t a = lba + 150;
  r.clock.now = t;
  r.command(0x02, {cdtest::bcd(a / 4500), cdtest::bcd(a / 75 % 60), cdtest::bcd(a % 75)});
  // Each of the three parameters adds one parameter delay on top of the command and execute
  // delays.
  t += CdController::kCommandDelay + 3 * CdController::kParameterDelay + CdController::kExecuteDelay;
  r.at(t);
  r.ack();
  return t;
}

// Issues a command with no parameters at `t`, runs it and acknowledges its INT3; answers
// the tick at which it executed.
std::uint64_t run(Rig& r, std::uint64_t t, std::uint8_t cmd) {
  r.clock.now = t;
  r.command(cmd);
  r.at(t + kNoParamDelay);
  EXPECT_EQ(r.irqType(), 3) << "cmd " << int(cmd);
  r.ack();
  return t + kNoParamDelay;
}

void addDataSectors(Rig& r, std::uint32_t first, std::uint32_t count) {
  // The Rig's disc is keyed by LBA, so only the sectors added here can be read.
  for (std::uint32_t l = first; l < first + count; ++l) r.disc.sectors[l] = cdtest::dataSector(l);
}

// Register 0's bit 0x80 is the busy flag; takeInterruptEdge consumes the edge, so a second call in
// a row answers false.
TEST(CdcCommands, GetstatAnswersAfterTheCommandAndExecuteDelays) {
  Rig r;
  r.clock.now = 1000;
  r.command(0x01);
  EXPECT_EQ(r.cdc.read(0) & 0x80, 0x80) << "busy while pending";
  EXPECT_FALSE(r.at(1000 + kNoParamDelay - 1));
  EXPECT_TRUE(r.cdc.queueEmpty());
  EXPECT_FALSE(r.cdc.interruptEdge());
  EXPECT_TRUE(r.at(1000 + kNoParamDelay));
  EXPECT_TRUE(r.cdc.takeInterruptEdge());
  EXPECT_FALSE(r.cdc.takeInterruptEdge()) << "one edge per response";
  EXPECT_EQ(r.cdc.read(0) & 0x80, 0);
  r.cdc.write(0, 1);
  // With index 1 selected, the low three bits of register 3 carry the pending type: 3 before the
  // acknowledge, 0 after it.
  EXPECT_EQ(r.cdc.read(3), 0xE3);
  EXPECT_EQ(r.response(), Bytes{0x02});
  EXPECT_EQ(r.cdc.read(1), 0) << "nothing left to read";
  r.ack();
  EXPECT_TRUE(r.cdc.queueEmpty());
  r.cdc.write(0, 1);
  EXPECT_EQ(r.cdc.read(3), 0xE0);
  r.cdc.write(0, 0);
  EXPECT_EQ(r.cdc.read(3), 0xFF);
}

TEST(CdcCommands, SetlocTakesBcdAndEachParameterAddsItsDelay) {
  struct Case {
    std::uint8_t mm, ss, ff;
    std::uint32_t target;
  };
  for (const Case& c : {Case{0x00, 0x02, 0x00, 0}, Case{0x00, 0x00, 0x00, 0xFFFFFF6Au},
                        Case{0x79, 0x59, 0x74, 359'849}, Case{0x01, 0x00, 0x16, 4'366}}) {
    Rig r;
    r.clock.now = 500;
    r.command(0x02, {c.mm, c.ss, c.ff});
    const std::uint64_t exec = 500 + 12'315 + 3 * 1'815 + 8'500;
    EXPECT_FALSE(r.at(exec - 1));
    EXPECT_TRUE(r.at(exec));
    EXPECT_EQ(r.irqType(), 3);
    EXPECT_EQ(r.cdc.target(), c.target) << std::hex << int(c.mm) << ":" << int(c.ss) << ":" << int(c.ff);
  }
}

TEST(CdcCommands, InvalidCommandsAndParameterCountsAnswerInt5) {
  struct Case {
    std::uint8_t cmd;
    std::vector<std::uint8_t> params;
  };
  // Unknown commands and known ones with the wrong number of parameters: Getstat with one, Setloc
  // with two, Setmode with none, 0x0D with one, 0x03 with two.
  for (const Case& c : {Case{0x00, {}}, Case{0x1F, {}}, Case{0x17, {}}, Case{0x18, {}}, Case{0x01, {0x11}},
                        Case{0x02, {1, 2}}, Case{0x0E, {}}, Case{0x0D, {1}}, Case{0x03, {1, 2}}}) {
    Rig r;
    r.cdc.write(0, 0);
    for (std::uint8_t p : c.params) r.cdc.write(2, p);
    r.cdc.write(1, c.cmd);
    // Even a refused command waits one parameter delay for each byte written before it.
    const std::uint64_t exec = kNoParamDelay + c.params.size() * CdController::kParameterDelay;
    EXPECT_FALSE(r.at(exec - 1));
    EXPECT_TRUE(r.at(exec)) << "cmd " << int(c.cmd);
    EXPECT_EQ(r.irqType(), 5) << "cmd " << int(c.cmd);
    // The refusal carries the status with bit 0x01 set, followed by 0x20.
    EXPECT_EQ(r.response(), (Bytes{0x03, 0x20}));
    EXPECT_EQ(r.cdc.status(), 0x02) << "the error bit is only in the response";
  }
}

// Second responses: the command, its delay after execution and the bytes it carries.
TEST(CdcCommands, SecondResponsesComeAtTheirExactTick) {
  struct Case {
    const char* name;
    std::uint8_t cmd;
    std::uint8_t statusBefore;
    std::uint64_t delay;
    Bytes second;
  };
  const Case cases[] = {
      {"Stop, motor on", 0x08, 0x02, 33'868, {0x00}},
      {"Stop, motor off", 0x08, 0x00, 5'000, {0x00}},
      {"MotorOn", 0x07, 0x00, 3'386'880, {0x02}},
      {"Pause, not reading", 0x09, 0x02, 5'000, {0x02}},
      {"Init", 0x0A, 0x02, 4'100'000, {0x02}},
      {"SetSession", 0x12, 0x02, 33'868, {0x02}},
      // Head at 0 with the motor on and no read: 20,000 + 2,475,904, plus 30,000,000.
      {"ReadTOC", 0x1E, 0x02, 32'495'904, {0x02}},
      {"GetID", 0x1A, 0x02, 33'868, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The state is restored before the command, so the INT3 echoes statusBefore and the second
    // response's delay depends on whether the motor was on.
    CdcState s = r.cdc.state();
    s.status = c.statusBefore;
    s.mode = 0x20;
    s.position = 77;
    r.cdc.restoreState(s);
    r.cdc.write(0, 0);
    // SetSession takes one parameter, which is why its execute tick includes one parameter delay.
    if (c.cmd == 0x12) r.cdc.write(2, 1);
    r.cdc.write(1, c.cmd);
    const std::uint64_t exec = kNoParamDelay + (c.cmd == 0x12 ? CdController::kParameterDelay : 0);
    r.at(exec);
    ASSERT_EQ(r.irqType(), 3);
    EXPECT_EQ(r.response(), Bytes{c.statusBefore});
    r.ack();
    EXPECT_FALSE(r.at(exec + c.delay - 1));
    EXPECT_TRUE(r.at(exec + c.delay));
    EXPECT_EQ(r.irqType(), 2);
    EXPECT_EQ(r.response(), c.second);
    if (c.cmd == 0x0A) {
      // Init resets the mode and the head position to 0.
      EXPECT_EQ(r.cdc.mode(), 0);
      EXPECT_EQ(r.cdc.position(), 0u);
    }
  }
}

TEST(CdcCommands, PauseWhileReadingIsTimedWithWideArithmetic) {
  struct Case {
    std::uint8_t mode;
    // Worked: 200,000 × 42,596 = 8,519,200,000, beyond 32 bits; divided by 4,500 it gives
    // 1,893,155, plus 1,124,584 is 3,017,739 at double speed and 6,035,478 at single.
    std::uint64_t delay;  // (200,000 × 42,596 / 4,500 + 1,124,584), doubled at single speed
  };
  for (const Case& c : {Case{0x00, 6'035'478}, Case{0x80, 3'017'739}}) {
    Rig r;
    CdcState s = r.cdc.state();
    s.position = 200'000;
    s.reading = 1;
    s.status = 0x22;
    s.mode = c.mode;
    r.cdc.restoreState(s);
    r.command(0x09);
    r.at(kNoParamDelay);
    // The INT3 still shows the reading bit 0x20; it is cleared right after, while the INT2 waits.
    EXPECT_EQ(r.response(), Bytes{0x22});
    r.ack();
    EXPECT_EQ(r.cdc.status(), 0x02);
    EXPECT_FALSE(r.at(kNoParamDelay + c.delay - 1));
    EXPECT_TRUE(r.at(kNoParamDelay + c.delay));
    EXPECT_EQ(r.response(), Bytes{0x02});
  }
}

TEST(CdcCommands, SeekModelCoversMotorSpeedReadingAndDistance) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::uint32_t reading;
    std::uint8_t mode;
    std::uint32_t position;
    std::uint32_t lba;
    std::uint64_t ticks;
  };
  // The distance is the gap between position and lba: 100 and 0 idle cost 2,475,904 at single
  // speed and half that at double; gaps of 5 and 11 while reading cost 903,168 at double and
  // 1,806,336 at single; a gap of 12 while reading costs only the 20,000 base; 3,000 sectors take
  // the long model; with the motor off the seek is timed from 0, not from 5,000.
  const Case cases[] = {
      {"short, idle, single", 0x02, 0, 0x00, 0, 100, 20'000 + 2'475'904},
      {"short, idle, double", 0x02, 0, 0x80, 100, 0, 20'000 + 1'237'952},
      {"3 to 11 while reading, double", 0x22, 1, 0x80, 10, 15, 20'000 + 903'168},
      {"3 to 11 while reading, single", 0x22, 1, 0x00, 15, 4, 20'000 + 1'806'336},
      {"12 while reading", 0x22, 1, 0x00, 0, 12, 20'000},
      {"long", 0x02, 0, 0x00, 0, 3'000, 313'600 + 10'160'640},
      {"motor off measures from 0", 0x00, 0, 0x00, 5'000, 1'000, 104'533 + 33'868'800},
      // Setloc 00:00:00 leaves target 2^32 − 150; its distance needs 57 bits times the clock.
      {"wrapped target", 0x02, 0, 0x00, 0, 0xFFFFFF6Au, 448'977'392'968},
  };
  for (const Case& c : cases) {
    Rig r;
    CdcState s = r.cdc.state();
    s.status = c.status;
    s.reading = c.reading;
    s.mode = c.mode;
    s.position = c.position;
    r.cdc.restoreState(s);
    EXPECT_EQ(r.cdc.seekTime(c.lba), c.ticks) << c.name;
  }
}

TEST(CdcCommands, SeekSecondResponseWaitsForTheAcknowledge) {
  Rig r;
  const std::uint64_t t = setloc(r, 0, 16);
  r.clock.now = t;
  r.command(0x15);
  const std::uint64_t exec = t + kNoParamDelay;
  r.at(exec);
  ASSERT_EQ(r.irqType(), 3);
  // From 0 to 16, idle with the motor on: 20,000 + 2,475,904 = 2,495,904 after execution.
  const std::uint64_t due = exec + 2'495'904;
  std::uint64_t next = 0;
  EXPECT_FALSE(r.cdc.nextDeadlineTicks(next)) << "a second response held behind INT3 is no deadline";
  EXPECT_FALSE(r.at(due + 10));
  EXPECT_EQ(r.cdc.queuedResponses(), 1) << "INT2 held behind the unacknowledged INT3";
  r.ack();
  // After the acknowledge the held INT2 reports its original due tick, not a tick counted from the
  // acknowledge.
  ASSERT_TRUE(r.cdc.nextDeadlineTicks(next));
  EXPECT_EQ(next, due);
  EXPECT_TRUE(r.at(due + 10));
  EXPECT_EQ(r.irqType(), 2);
  EXPECT_EQ(r.cdc.position(), 16u);
}

TEST(CdcCommands, ANewCommandDropsTheSecondResponseOfTheOld) {
  Rig r;
  const std::uint64_t exec = run(r, 0, 0x15);  // SeekL: INT2 due 2,495,904 later
  r.clock.now = exec + 1000;
  // Demute is used because it only answers INT3 and so shows whether the seek's INT2 survives.
  r.command(0x0C);  // Demute (a Getstat would only poll the seek)
  r.at(exec + 1000 + kNoParamDelay);
  EXPECT_EQ(r.irqType(), 3);
  r.ack();
  // 100,000,000 ticks is far past the seek's due time, yet no INT2 arrives and no deadline
  // remains.
  r.at(exec + 100'000'000);
  EXPECT_TRUE(r.cdc.queueEmpty());
  std::uint64_t next = 0;
  EXPECT_FALSE(r.cdc.nextDeadlineTicks(next));
}

TEST(CdcCommands, NativeIssueRetiresThePendingCommandFirst) {
  Rig r;
  r.command(0x0E, {0x80});  // Setmode written, not yet executed
  // The native issue executes the written Setmode at once and queues its INT3, so two commands
  // overlap without either being lost.
  r.cdc.issueCommand(0x01);
  EXPECT_EQ(r.cdc.mode(), 0x80) << "Setmode executed at once";
  EXPECT_EQ(r.cdc.queuedResponses(), 1);
  r.ack();
  r.at(kNoParamDelay);
  EXPECT_EQ(r.irqType(), 3) << "then Getstat runs on its own timeline";
}

TEST(CdcResponses, TheQueueKeepsSevenAndDropsTheRest) {
  Rig r;
  // raise queues a complete response with the one byte i; the eighth is dropped because the queue
  // holds seven.
  for (std::uint8_t i = 0; i < 8; ++i) r.cdc.raise(CdcResponse::complete, &i, 1);
  EXPECT_EQ(r.cdc.queuedResponses(), 7);
  for (std::uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r.response(), Bytes{i});
    r.ack();
  }
  EXPECT_TRUE(r.cdc.queueEmpty());
  // Reading register 1 gives 0 once the acknowledged entry's bytes are used up.
  EXPECT_EQ(r.cdc.read(1), 0) << "the acknowledged entry was read to its end";
}

TEST(CdcResponses, EnablingAMaskedResponseRaisesTheEdgeOnce) {
  Rig r;
  r.cdc.write(0, 1);
  // With index 1 selected, register 2 is the interrupt enable, so 0 masks every response while it
  // is still queued.
  r.cdc.write(2, 0x00);
  r.command(0x01);
  r.at(kNoParamDelay);
  EXPECT_FALSE(r.cdc.takeInterruptEdge());
  EXPECT_FALSE(r.cdc.irqLine());
  r.cdc.write(0, 1);
  r.cdc.write(2, 0x00);
  EXPECT_FALSE(r.cdc.takeInterruptEdge());
  // Enabling 0x1F with a response already pending raises one edge; writing the same value again
  // raises none, while the line stays high.
  r.cdc.write(2, 0x1F);
  EXPECT_TRUE(r.cdc.takeInterruptEdge());
  r.cdc.write(2, 0x1F);
  EXPECT_FALSE(r.cdc.takeInterruptEdge());
  EXPECT_TRUE(r.cdc.irqLine());
}

TEST(CdcResponses, GetlocAndTestAnswers) {
  Rig r;
  addDataSectors(r, 100, 2);
  r.clock.now = 0;
  r.command(0x10);
  r.at(kNoParamDelay);
  // GetlocL before any sector has been read is refused with INT5 0x03, 0x80.
  EXPECT_EQ(r.irqType(), 5);
  EXPECT_EQ(r.response(), (Bytes{0x03, 0x80}));
  r.ack();
  r.command(0x11);
  r.at(2 * kNoParamDelay);
  EXPECT_EQ(r.response(), (Bytes{0x03, 0x80})) << "no Q reader installed";
  r.ack();
  r.command(0x19, {0x20});
  // Test takes one parameter, so its tick adds one parameter delay to the third command's slot.
  r.at(3 * kNoParamDelay + CdController::kParameterDelay);
  EXPECT_EQ(r.response(), (Bytes{0x94, 0x09, 0x19, 0xC0}));
  r.ack();

  std::uint64_t t = setloc(r, 4 * kNoParamDelay, 100);
  t = run(r, t, 0x06);
  r.at(t + kSector);
  r.ack();
  r.clock.now = t + kSector;
  r.command(0x10);
  r.at(t + kSector + kNoParamDelay);
  const Bytes& raw = r.disc.sectors[100];
  // After sector 100 is read, GetlocL answers bytes 12 to 19 of the raw sector, which are its
  // header and subheader.
  EXPECT_EQ(r.response(), Bytes(raw.begin() + 12, raw.begin() + 20));
}

// The seek bit (0x40) shows while SeekL runs and a Getstat polled meanwhile leaves
// the seek running; then GetlocL answers the header of the sector it arrived at.
TEST(CdcCommands, SeekLShowsTheSeekBitAndLatchesTheHeaderItArrivesAt) {
  Rig r;
  addDataSectors(r, 200, 1);
  std::uint64_t t = setloc(r, 0, 200);
  t = run(r, t, 0x15);
  r.clock.now = t + 1000;
  r.command(0x01);
  ASSERT_EQ(r.irqType(), 3) << "a status poll during the seek answers at once";
  EXPECT_EQ(r.response(), Bytes{0x42}) << "motor on and seeking";
  r.ack();
  // 100,000,000 ticks is far beyond the seek from 0 to 200, so the INT2 is due by then.
  ASSERT_TRUE(r.at(t + 100'000'000));
  ASSERT_EQ(r.irqType(), 2) << "the seek still completes";
  EXPECT_EQ(r.response(), Bytes{0x02});
  r.ack();
  // The head is at the seek target once the seek has finished.
  EXPECT_EQ(r.cdc.position(), 200u);
  t += 100'000'000;
  t = run(r, t, 0x01);  // the INT3 was checked; read its byte again below
  r.clock.now = t;
  r.command(0x10);
  r.at(t + kNoParamDelay);
  ASSERT_EQ(r.irqType(), 3) << "GetlocL after SeekL is answered, not refused";
  // The header: minute, second, frame of LBA 200 + 150 = 350 = 00:04:50 in BCD, mode 2,
  // then the subheader file 0, channel 0, submode 0x08, coding 0.
  EXPECT_EQ(r.response(), (Bytes{0x00, 0x04, 0x50, 0x02, 0x00, 0x00, 0x08, 0x00}));
}

TEST(CdcCommands, GetstatShowsTheReadBitWhileReading) {
  Rig r;
  addDataSectors(r, 50, 4);
  std::uint64_t t = setloc(r, 0, 50);
  t = run(r, t, 0x06);
  r.clock.now = t;
  r.command(0x01);
  r.at(t + kNoParamDelay);
  ASSERT_EQ(r.irqType(), 3);
  // 0x02 is the motor bit, and 0x20 is added while the read is running.
  EXPECT_EQ(r.response(), Bytes{0x22}) << "motor on and reading";
}

// GetlocP answers the eight Q bytes: track, index, relative and absolute positions.
TEST(CdcCommands, GetlocPAnswersAllEightBytes) {
  Rig r;
  // The second reader stands in for the Q channel of a single track that starts at LBA 0: track 1,
  // index 1, the relative time from the LBA and the absolute time from LBA plus 150, all in BCD.
  r.cdc.setSectorReaders([&](std::uint32_t lba, std::uint8_t* out, std::size_t n) { return r.disc.read(lba, out, n); },
                         [](std::uint32_t lba, std::uint8_t* out) {
                           const std::uint32_t a = lba + 150;  // one track from LBA 0
                           const std::uint8_t q[8] = {0x01, 0x01, cdtest::bcd(lba / 4500), cdtest::bcd(lba / 75 % 60),
                                                      cdtest::bcd(lba % 75), cdtest::bcd(a / 4500),
                                                      cdtest::bcd(a / 75 % 60), cdtest::bcd(a % 75)};
                           std::memcpy(out, q, 8);
                           return true;
                         });
  // LBA 4,578 is relative 01:01:03; plus 150 it is 4,728, absolute 01:03:03, which matches the
  // expected bytes.
  std::uint64_t t = setloc(r, 0, 4500 + 75 + 3);  // 01:01:03 into the track
  t = run(r, t, 0x15);
  ASSERT_TRUE(r.at(t + 100'000'000));
  r.ack();
  t += 100'000'000;
  r.clock.now = t;
  r.command(0x11);
  r.at(t + kNoParamDelay);
  ASSERT_EQ(r.irqType(), 3);
  EXPECT_EQ(r.response(), (Bytes{0x01, 0x01, 0x01, 0x01, 0x03, 0x01, 0x03, 0x03}));
}

// Init twice, each waited for: each answers INT3, then INT2 once its time is up.
TEST(CdcCommands, EveryInitDeliversItsSecondResponse) {
  Rig r;
  std::uint64_t t = 0;
  // Each round waits 10 ticks past the last INT2 before issuing the next Init, so no earlier
  // response is still queued.
  for (int round = 0; round < 3; ++round) {
    t = run(r, t, 0x0A);
    ASSERT_TRUE(r.at(t + 4'100'000)) << "round " << round;
    ASSERT_EQ(r.irqType(), 2) << "round " << round;
    EXPECT_EQ(r.response(), Bytes{0x02});
    r.ack();
    t += 4'100'000 + 10;
  }
  // Init again while the last one's INT3 is still unacknowledged: its INT2 follows the
  // acknowledge.
  r.clock.now = t;
  r.command(0x0A);
  r.at(t + kNoParamDelay);
  ASSERT_EQ(r.irqType(), 3);
  // The INT2 is already due here, but it cannot be delivered past the unacknowledged INT3, so the
  // at call after the acknowledge is what delivers it.
  r.at(t + kNoParamDelay + 4'100'000);
  r.ack();
  ASSERT_TRUE(r.at(t + kNoParamDelay + 4'100'001));
  EXPECT_EQ(r.irqType(), 2);
}

// ---- Reading ----

TEST(CdcReading, ReadNAnnouncesEachSectorOneSectorTimeAfterTheLastDeadline) {
  Rig r;
  addDataSectors(r, 100, 4);
  std::uint64_t t = setloc(r, 7, 100);
  r.clock.now = t;
  r.command(0x06);
  const std::uint64_t exec = t + kNoParamDelay;
  r.at(exec);
  EXPECT_EQ(r.response(), Bytes{0x02});
  r.ack();
  // Once the INT3 is acknowledged, the status shows the reading bit.
  EXPECT_EQ(r.cdc.status(), 0x22);

  const std::uint64_t d1 = exec + kSector;
  EXPECT_FALSE(r.at(d1 - 1));
  EXPECT_TRUE(r.at(d1));
  EXPECT_EQ(r.irqType(), 1);
  EXPECT_EQ(r.response(), Bytes{0x22});
  r.ack();
  // 512 words are 2,048 bytes of user data, taken from raw offset 24 when the mode is 0.
  EXPECT_EQ(r.take(512), cdtest::wordsOf(r.disc.sectors[100], 24, 512));
  // Register 0's bit 0x40 is the FIFO flag, and it clears once the sector is drained.
  EXPECT_EQ(r.cdc.read(0) & 0x40, 0) << "FIFO drained";

  // Served late, the next sector still keeps the cadence of the deadlines.
  const std::uint64_t d2 = d1 + kSector;
  // It is served 5,000 ticks late, but the next deadline is still d2 plus one sector, not a sector
  // counted from the late service.
  EXPECT_TRUE(r.at(d2 + 5'000));
  r.ack();
  EXPECT_EQ(r.take(512), cdtest::wordsOf(r.disc.sectors[101], 24, 512));
  EXPECT_EQ(r.cdc.position(), 101u);
  EXPECT_FALSE(r.at(d2 + kSector - 1));
  EXPECT_TRUE(r.at(d2 + kSector));
  EXPECT_EQ(r.irqType(), 1);
}

TEST(CdcReading, AnUntakenSectorHoldsTheHeadOnlyWhenAsked) {
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "hold" : "read past");
    Rig r;
    // With hold on, an announced sector that has not been taken stops the head, so the third
    // deadline brings nothing and no deadline is pending.
    r.cdc.setHoldWhileUntaken(hold);
    addDataSectors(r, 100, 6);
    const std::uint64_t exec = run(r, setloc(r, 0, 100), 0x06);
    const std::uint64_t d1 = exec + kSector;
    r.at(d1);
    r.ack();
    r.take(512);
    r.at(d1 + kSector);  // announces 101
    r.ack();
    EXPECT_EQ(r.at(d1 + 2 * kSector), !hold);
    if (hold) {
      EXPECT_TRUE(r.cdc.queueEmpty());
      EXPECT_EQ(r.cdc.position(), 100u);
      std::uint64_t next = 0;
      EXPECT_FALSE(r.cdc.nextDeadlineTicks(next));
      r.at(d1 + 20 * kSector);
      EXPECT_TRUE(r.cdc.queueEmpty());
      // Taking it moves the head on and starts the clock again from now.
      const std::uint64_t t = d1 + 20 * kSector;
      // Taking the held sector moves the position on to 101 and arms the next deadline one sector
      // from the time it was taken.
      EXPECT_EQ(r.take(512), cdtest::wordsOf(r.disc.sectors[101], 24, 512));
      EXPECT_EQ(r.cdc.position(), 101u);
      EXPECT_FALSE(r.at(t + kSector - 1));
      EXPECT_TRUE(r.at(t + kSector));
    } else {
      EXPECT_EQ(r.irqType(), 1);
      // Without hold, 102 is announced at the third deadline, so the next take gets 102 and sector
      // 101 is skipped.
      EXPECT_EQ(r.cdc.position(), 101u);
      r.ack();
      EXPECT_EQ(r.take(512), cdtest::wordsOf(r.disc.sectors[102], 24, 512));
      EXPECT_EQ(r.cdc.position(), 102u);
    }
  }
}

TEST(CdcReading, DmaDeliversWholeWordsOfTheFifoAndZeroesTheRest) {
  Rig r;
  addDataSectors(r, 100, 2);
  // Setmode 0x20 is whole-sector mode, so the data starts at raw offset 12.
  r.command(0x0E, {0x20});
  r.at(kNoParamDelay + CdController::kParameterDelay);
  r.ack();
  const std::uint64_t exec = run(r, setloc(r, 100'000, 100), 0x06);
  r.at(exec + kSector);
  r.ack();
  std::uint32_t delivered = 0;
  const auto words = r.take(600, &delivered);
  // 585 words are 2,340 bytes, the 2,352-byte sector minus its first 12; the other 15 of the 600
  // words requested are zeros.
  EXPECT_EQ(delivered, 585u);
  EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.begin() + 585),
            cdtest::wordsOf(r.disc.sectors[100], 12, 585));
  for (std::size_t i = 585; i < 600; ++i) EXPECT_EQ(words[i], 0u);
  std::vector<std::uint32_t> more(4, 0xAAAAAAAA);
  // With the request cleared by draining, dmaRead delivers 0 words and zeroes the caller's buffer.
  EXPECT_EQ(r.cdc.dmaRead(more.data(), 4), 0u) << "the drained FIFO cleared the request";
  EXPECT_EQ(more, std::vector<std::uint32_t>(4, 0));
}

TEST(CdcReading, RequestRegisterKeepsOrDropsUnreadBytes) {
  Rig r;
  addDataSectors(r, 100, 1);
  const std::uint64_t exec = run(r, setloc(r, 0, 100), 0x06);
  r.at(exec + kSector);
  r.ack();
  const Bytes& raw = r.disc.sectors[100];
  r.cdc.write(0, 0);
  // Writing 0x80 to register 3 at index 0 sets the request bit, and then register 2 gives the data
  // one byte at a time.
  r.cdc.write(3, 0x80);
  for (int i = 0; i < 10; ++i) r.cdc.read(2);
  // 0x40 clears the request but keeps the unread bytes; 0x00 clears it and drops them.
  r.cdc.write(3, 0x40);
  EXPECT_EQ(r.cdc.read(2), 0) << "no data without the request bit";
  r.cdc.write(3, 0x80);
  EXPECT_EQ(r.cdc.read(2), raw[24 + 10]) << "0x40 kept the unread bytes";
  r.cdc.write(3, 0x00);
  r.cdc.write(3, 0x80);
  EXPECT_EQ(r.cdc.read(2), raw[24]) << "0x00 dropped them; the next request reads the sector again";
}

// The request that takes an announced sector needs the current one read to its user data:
// 2,048 bytes, or 2,060 (header, subheader and data) in whole-sector mode.
TEST(CdcReading, TakingTheNextSectorNeedsTheUserDataRead) {
  struct Case {
    std::uint8_t mode;
    int bytesRead;
    bool loads;
  };
  for (const Case& c : {Case{0x00, 2048, true}, Case{0x00, 2047, false}, Case{0x20, 2060, true},
                        Case{0x20, 2048, false}, Case{0x30, 2060, true}, Case{0x10, 2048, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " read " << c.bytesRead);
    Rig r;
    addDataSectors(r, 100, 3);
    r.command(0x0E, {c.mode});
    r.at(kNoParamDelay + CdController::kParameterDelay);
    r.ack();
    const std::uint64_t exec = run(r, setloc(r, 100'000, 100), 0x06);
    r.at(exec + kSector);
    r.ack();
    r.cdc.write(0, 0);
    r.cdc.write(3, 0x80);
    for (int i = 0; i < c.bytesRead; ++i) r.cdc.read(2);
    // The next sector is announced either way; only the later request decides whether it is loaded
    // or whether sector 100's unread bytes stay.
    r.at(exec + 2 * kSector);
    r.ack();
    r.cdc.write(3, 0x80);
    const int offset = c.mode & 0x10 ? 24 : (c.mode & 0x20 ? 12 : 24);
    EXPECT_EQ(r.cdc.position(), c.loads ? 101u : 100u);
    const std::uint8_t expected = c.loads ? r.disc.sectors[101][std::size_t(offset)]
                                          : r.disc.sectors[100][std::size_t(offset + c.bytesRead)];
    EXPECT_EQ(r.cdc.read(2), expected);
  }
}

TEST(CdcReading, AnUnreadableSectorEndsTheReadWithAnInt1) {
  Rig r;
  addDataSectors(r, 100, 1);
  const std::uint64_t exec = run(r, setloc(r, 0, 100), 0x06);
  r.at(exec + kSector);
  r.ack();
  r.take(512);
  r.at(exec + 2 * kSector);  // 101 announced, not read yet
  r.ack();
  // Taking the missing sector 101 is what raises the INT1 with the bare status: the read stops and
  // no sector deadline remains.
  r.take(512);  // 101 is missing
  EXPECT_EQ(r.irqType(), 1);
  EXPECT_EQ(r.response(), Bytes{0x02});
  EXPECT_EQ(r.cdc.status(), 0x02);
  std::uint64_t next = 0;
  EXPECT_FALSE(r.cdc.nextDeadlineTicks(next));

  Rig first;
  // With no sectors on the disc, the first deadline itself ends the read with that INT1.
  const std::uint64_t e2 = run(first, setloc(first, 0, 500), 0x06);
  first.at(e2 + kSector);
  EXPECT_EQ(first.irqType(), 1);
  EXPECT_EQ(first.response(), Bytes{0x02});
}

TEST(CdcReading, SetmodeReArmsTheSectorEventFromNowAtTheNewSpeed) {
  Rig r;
  addDataSectors(r, 100, 2);
  const std::uint64_t exec = run(r, setloc(r, 0, 100), 0x06);
  EXPECT_EQ(r.cdc.state().sectorDeadline, exec + kSector);
  r.clock.now = exec + 100'000;
  r.cdc.setMode(0x80);
  // Switching to double speed at exec + 100,000 discards the old deadline and counts the
  // double-speed sector time from that tick.
  EXPECT_EQ(r.cdc.state().sectorDeadline, exec + 100'000 + CdController::kSectorTicksDouble);
}

TEST(CdcReading, StopAndPauseEndTheRead) {
  // Stop, Pause and Init are each run one tick after the first sector was acknowledged.
  for (std::uint8_t cmd : {std::uint8_t(0x08), std::uint8_t(0x09), std::uint8_t(0x0A)}) {
    Rig r;
    addDataSectors(r, 100, 5);
    const std::uint64_t exec = run(r, setloc(r, 0, 100), 0x06);
    r.at(exec + kSector);
    r.ack();
    run(r, exec + kSector + 1, cmd);
    EXPECT_EQ(r.cdc.status() & 0x20, 0);
    EXPECT_FALSE(r.cdc.state().sectorEventArmed);
    // Two sector times later no INT1 has been raised, because the sector event is disarmed.
    r.at(exec + 3 * kSector);
    EXPECT_NE(r.irqType(), 1) << "cmd " << int(cmd);
  }
}

// ---- Owed completions of native reads ----

TEST(CdcOwed, PacedCompletionsFallDueOneAfterAnother) {
  Rig r;
  r.clock.now = 1'000;
  // From 0 to 16 with the motor on and no read: 2,495,904, plus two double-speed sectors.
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(16, 2, 0x80, ReadTiming::paced));
  EXPECT_EQ(r.cdc.position(), 18u);
  // From 18 to 18: 2,495,904 plus one single-speed sector, after the previous deadline.
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(18, 1, 0x00, ReadTiming::paced));
  // Immediate completions add no time of their own and are queued after the paced ones.
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(19, 1, 0x00, ReadTiming::immediate));
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(20, 1, 0x00, ReadTiming::immediate));
  EXPECT_FALSE(r.cdc.postDataReadyAfterRead(21, 1, 0x00, ReadTiming::paced)) << "four owed at most";
  // A count of 0 is refused as well.
  EXPECT_FALSE(r.cdc.postDataReadyAfterRead(21, 0, 0x00, ReadTiming::paced));

  const std::uint64_t first = 1'000 + 2'495'904 + 2 * CdController::kSectorTicksDouble;
  const std::uint64_t second = first + 2'495'904 + kSector;
  std::uint64_t next = 0;
  ASSERT_TRUE(r.cdc.nextDeadlineTicks(next));
  EXPECT_EQ(next, first);
  EXPECT_FALSE(r.at(first - 1));
  EXPECT_TRUE(r.at(first));
  EXPECT_EQ(r.irqType(), 1);
  EXPECT_EQ(r.response(), Bytes{0x02});
  // Owed completions come one at a time: the second, although due, waits until the first INT1 is
  // acknowledged.
  EXPECT_FALSE(r.at(second)) << "not while INT1 waits";
  r.ack();
  EXPECT_TRUE(r.at(second));
  r.ack();
  EXPECT_TRUE(r.at(second)) << "the at-once ones share the last deadline";
  r.ack();
  EXPECT_TRUE(r.at(second));
  r.ack();
  EXPECT_FALSE(r.at(second + 1'000'000));
  // Once all four have been delivered, the queue accepts a new completion.
  EXPECT_TRUE(r.cdc.postDataReadyAfterRead(21, 1, 0x00, ReadTiming::paced)) << "room again";
}

TEST(CdcOwed, ACompletionDueBehindAnInt3IsAnnouncedAfterTheAcknowledge) {
  Rig r;
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(0, 1, 0x80, ReadTiming::immediate));
  r.command(0x01);
  // Holding the owed completions while Getstat executes lets its INT3 take the queue first,
  // although the completion is already due.
  r.cdc.setOwedHeld(true);
  r.at(kNoParamDelay);
  r.cdc.setOwedHeld(false);
  EXPECT_EQ(r.irqType(), 3);
  EXPECT_FALSE(r.at(kNoParamDelay + 10));
  r.ack();
  EXPECT_TRUE(r.at(kNoParamDelay + 10));
  EXPECT_EQ(r.irqType(), 1);
}

TEST(CdcOwed, TheHoldDefersAnnouncementsUntilItEnds) {
  Rig r;
  ASSERT_TRUE(r.cdc.postDataReadyAfterRead(0, 1, 0x80, ReadTiming::immediate));
  int services = 0;
  {
    // The outer hold sets the hold and, when its scope ends, clears it and runs its callback,
    // which services the controller and so delivers the completion.
    psx::cd::OwedCompletionHold hold(r.cdc, [&] {
      ++services;
      r.cdc.service();
    });
    {
      // The inner hold finds the hold already set, so it neither clears it nor runs its callback,
      // which leaves services at 1.
      psx::cd::OwedCompletionHold inner(r.cdc, [&] { ++services; });
    }
    EXPECT_TRUE(r.cdc.owedHeld()) << "the inner scope did not set it, so it does not clear it";
    EXPECT_FALSE(r.at(5));
  }
  EXPECT_EQ(services, 1);
  EXPECT_EQ(r.irqType(), 1);
}

TEST(CdcOwed, WithoutATickSourceTheCompletionIsQueuedAtOnce) {
  CdController cdc;
  // A controller built without the Rig's tick source queues the completion as dataReady at once
  // and owes nothing.
  EXPECT_TRUE(cdc.postDataReadyAfterRead(5, 1, 0, ReadTiming::paced));
  EXPECT_EQ(cdc.currentIrqType(), CdcResponse::dataReady);
  EXPECT_EQ(cdc.state().owedCount, 0);
}

// ---- A real image ----

TEST(CdcDisc, ReadsAFileFromAChdmanImage) {
  chdtest::TempDir dir;
  // 3 × 2,048 + 100 bytes spans four sectors, the last one partly filled, so the file's tail is
  // checked as well.
  Bytes content(3 * 2048 + 100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 31 + (i >> 11));
  const Bytes track = disctest::buildIsoTrack({{"SYSTEM.CNF;1", Bytes(40, 'x')}, {"MOVIE.STR;1", content}}, 64);
  chdtest::writeFile(dir.file("disc.bin"), track);
  chdtest::writeCue(dir.file("disc.cue"), {{"disc.bin", "MODE2/2352", 0}});
  // createCd answers an empty string on success.
  ASSERT_EQ(chdtest::createCd(dir.file("disc.cue"), dir.file("disc.chd"), "cdzl"), "");

  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(dir.file("disc.chd")));
  const auto file = disc.findFile("\\MOVIE.STR;1");
  ASSERT_TRUE(file.has_value());

  Rig r;
  r.cdc.bindDisc(&disc);
  r.command(0x13);
  r.at(kNoParamDelay);
  // GetTN answers the status followed by the first and last track, both 1 for this single-track
  // image.
  EXPECT_EQ(r.response(), (Bytes{0x02, 0x01, 0x01})) << "GetTN";
  r.ack();

  std::uint64_t t = setloc(r, kNoParamDelay, file->lba);
  t = run(r, t, 0x15);  // SeekL
  // Adding seekTime for the file's LBA after the execute tick gives the exact tick of the SeekL
  // INT2.
  t += r.cdc.seekTime(file->lba);
  r.at(t);
  EXPECT_EQ(r.irqType(), 2);
  r.ack();
  r.clock.now = t;
  r.command(0x11);  // GetlocP
  r.at(t + kNoParamDelay);
  const std::uint32_t abs = file->lba + 150;
  // The image's Q data gives the relative time as the LBA itself and the absolute time as LBA plus
  // 150, both in BCD.
  EXPECT_EQ(r.response(), (Bytes{0x01, 0x01, cdtest::bcd(file->lba / 4500), cdtest::bcd(file->lba / 75 % 60),
                                 cdtest::bcd(file->lba % 75), cdtest::bcd(abs / 4500), cdtest::bcd(abs / 75 % 60),
                                 cdtest::bcd(abs % 75)}));
  r.ack();

  const std::uint64_t exec = run(r, t + kNoParamDelay, 0x06);
  Bytes got;
  for (int s = 0; s < 4; ++s) {
    // The s-th sector is announced at exec plus s + 1 sector times, as in the ReadN test.
    r.at(exec + std::uint64_t(s + 1) * kSector);
    ASSERT_EQ(r.irqType(), 1) << "sector " << s;
    r.ack();
    const auto words = r.take(512);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
    got.insert(got.end(), bytes, bytes + 2048);
  }
  // Four sectors give 8,192 bytes; trimming to the file's length drops the padding after its last
  // byte.
  got.resize(content.size());
  EXPECT_EQ(got, content);
}

}  // namespace
