// The pad device on a machine running a guest program that reads pad 1 through
// the BIOS pad buffers and on the serial port.
#include <gtest/gtest.h>

#include "ostrel/content.h"
#include "tests/support/scoped_settings.h"
#include "tests/runtime/psx/input/input_support.h"
#include "tests/runtime/psx/input/pad_machine.h"

namespace psx::input::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Setting = psx::test::ScopedSetting;

constexpr int kK = 14, kUp = 82, kLeft = 80, kRight = 79, kP = 19;

TEST_F(PadMachineTest, TheGuestReadsThePressedButtonsThroughTheBiosBuffersAndThePort) {
  key(kK, true);
  key(kUp, true);
  EXPECT_TRUE(pad->serviceFrame());
  EXPECT_EQ(pad->mask(), 0xBFEF);
  EXPECT_EQ(bytes("pad_buffer1", 4), (Bytes{0x00, 0x41, 0xEF, 0xBF}));
  EXPECT_EQ(bytes("pad_buffer2", 4), (Bytes{0x00, 0x41, 0xFF, 0xFF}));
  EXPECT_FALSE(title.last.drivesPort2);
  EXPECT_EQ(call("read_pad"), 0xBFEFu);
  const std::uint32_t exchanged[] = {0xFF, 0x41, 0x5A, 0xEF, 0xBF};
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(word("sio_bytes", i), exchanged[i]) << "byte " << i;
  // Each of the four acknowledged bytes latched the port's interrupt and line 7.
  EXPECT_EQ(word("acks"), 4u);
  EXPECT_NE(owner->hle.interruptStatus() & (1u << 7), 0u);

  key(kK, false);
  key(kUp, false);
  pad->serviceFrame();
  EXPECT_EQ(call("read_pad"), 0xFFFFu);
  EXPECT_EQ(bytes("pad_buffer1", 4), (Bytes{0x00, 0x41, 0xFF, 0xFF}));
}

// A title runtime that leaves the pad to the BIOS: the native BIOS fills the
// buffers the guest gave InitPad, as the console's VBlank handler does; port 2
// has no pad, so its status byte reads 0xFF.
TEST_F(PadMachineTest, TheNativeBiosFillsInitPadBuffersWhenTheTitleDoesNot) {
  title.takes = false;
  title.buffers[0] = title.buffers[1] = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    core->mem_w8(symbols.at("pad_buffer1") + i, 0x5A, psx::cpu::ExecutableWriteSource::mapped_store);
    core->mem_w8(symbols.at("pad_buffer2") + i, 0x5A, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  key(kK, true);
  key(kUp, true);
  EXPECT_FALSE(pad->serviceFrame()) << "the title answered that it did not take the bytes";
  EXPECT_EQ(title.deliveries, 1);
  EXPECT_EQ(bytes("pad_buffer1", 4), (Bytes{0x00, 0x41, 0xEF, 0xBF}));
  EXPECT_EQ(bytes("pad_buffer2", 4), (Bytes{0xFF, 0x5A, 0x5A, 0x5A}));
  key(kK, false);
  key(kUp, false);
  call("stop_pad");
  EXPECT_FALSE(pad->serviceFrame());
  EXPECT_EQ(bytes("pad_buffer1", 4), (Bytes{0x00, 0x41, 0xEF, 0xBF}));  // stopped: left as it was
}

TEST_F(PadMachineTest, StoppedBiosPadBuffersAreNotServed) {
  call("stop_pad");
  key(kK, true);
  EXPECT_FALSE(pad->serviceFrame());
  EXPECT_EQ(title.deliveries, 0);
  EXPECT_EQ(call("read_pad"), 0xBFFFu);  // the port still answers
}

TEST_F(PadMachineTest, EdgesFollowTheDeliveredMask) {
  key(kK, true);
  pad->serviceFrame();
  EXPECT_EQ(pad->pressedEdges(), 0x4000);
  EXPECT_EQ(pad->releasedEdges(), 0);
  key(kK, false);
  key(kLeft, true);
  pad->serviceFrame();
  EXPECT_EQ(pad->pressedEdges(), 0x0080);
  EXPECT_EQ(pad->releasedEdges(), 0x4000);
  pad->restoreMask(0xFFF7);
  EXPECT_EQ(pad->mask(), 0xFFF7);
  EXPECT_EQ(pad->pressedEdges(), 0);
}

TEST_F(PadMachineTest, ForcedButtonsPulseEightFramesInThirtyTwo) {
  Setting buttons("VARNELT_FORCE_BUTTONS", "BFFF");
  key(kUp, true);  // the player's input is replaced throughout
  for (std::uint32_t n = 0; n < 72; ++n) {
    pad->serviceFrame();
    const bool pressed = n % 32 < 8;
    EXPECT_EQ(pad->mask(), pressed ? 0xBFFF : 0xFFFF) << "frame " << n;
  }
  EXPECT_EQ(pad->liveMask(), 0xFFEF);
}

TEST_F(PadMachineTest, AForcedHoldStartsAtItsFrameAndStopsAtTheStopFrame) {
  Setting hold("VARNELT_FORCE_HOLD", "FFF7");
  Setting at("VARNELT_FORCE_HOLD_AT", "100");
  Setting stop("VARNELT_FORCE_STOP_AT", "200");
  key(kK, true);
  for (std::uint32_t n = 0; n < 210; ++n) {
    pad->serviceFrame();
    const std::uint16_t expected = n < 100 ? 0xFFFF : n < 200 ? 0xFFF7 : 0xBFFF;
    ASSERT_EQ(pad->mask(), expected) << "frame " << n;
  }
}

TEST_F(PadMachineTest, SuppressedInputIsNeutralAndHotKeysWait) {
  key(kK, true);
  key(kP, true);
  pad->setPlayerInputSuppressed(true);
  EXPECT_TRUE(pad->serviceFrame());
  EXPECT_EQ(pad->mask(), 0xFFFF);
  EXPECT_EQ(bytes("pad_buffer1", 4), (Bytes{0x00, 0x41, 0xFF, 0xFF}));
  EXPECT_EQ(pad->recordReplay().session().segments().at(0).maskAt(0), 0xFFFF);  // recorded as delivered
  EXPECT_TRUE(owner->hotKeys.empty());
  pad->setPlayerInputSuppressed(false);
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xBFFF);
  EXPECT_EQ(owner->hotKeys, std::vector<HotKey>{HotKey::pause});
}

TEST_F(PadMachineTest, ATapRunsOutWhileInputIsSuppressed) {
  host->injection().key(0, "K", InjectedPress::tap, 1);
  pad->setPlayerInputSuppressed(true);
  pad->serviceFrame();
  pad->setPlayerInputSuppressed(false);
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xFFFF);
}

TEST_F(PadMachineTest, APadThatGoesAwayLeavesItsTapsToTheNextPad) {
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::tap, 2, 0), "gamepad a tap for 2 pad frame(s)");
  pad->serviceFrame();  // one of two frames counted
  std::unique_ptr<Pad> ended = std::move(pad);
  boot();  // a new Game polls the same host input
  ended.reset();
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xBFFF);
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xFFFF);
}

TEST_F(PadMachineTest, InjectedButtonsAreRefusedWhereThePlayerHasNoSay) {
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::down, 0, 1),
            "pad: this title reads 1 controller port(s); port 2 was not pressed");
  pad->setPlayerInputSuppressed(true);
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::tap, 1, 0),
            "pad: this Game does not hold the player's input; nothing was pressed");
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::up, 0, 0), "gamepad a up");  // a release always goes
  pad->setPlayerInputSuppressed(false);
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::tap, 2, 0), "gamepad a tap for 2 pad frame(s)");
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xBFFF);
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xBFFF);
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xFFFF);
}

TEST_F(PadMachineTest, APortTwoGamepadIsDeliveredToTheSecondBuffer) {
  title.ports = 2;
  EXPECT_EQ(pad->injectButtons(0x2000, InjectedPress::down, 0, 1), "gamepad port 2 b down");
  pad->serviceFrame();
  EXPECT_EQ(pad->mask(), 0xFFFF);
  EXPECT_EQ(pad->port2Mask(), 0xDFFF);
  EXPECT_TRUE(title.last.drivesPort2);
  EXPECT_EQ(bytes("pad_buffer2", 4), (Bytes{0x00, 0x41, 0xFF, 0xDF}));
  pad->injectButtons(0x2000, InjectedPress::up, 0, 1);
}

}  // namespace

// Scripted presses over 60 fields; the title's phase moves every 15 fields.
class PadRecordReplayGuestTest : public PadMachineTest {
 protected:
  // The per-field digest of the program's state: the field's answer, position and presses.
  std::string digest(std::uint32_t answer) {
    Bytes state;
    for (std::uint32_t v : {answer, word("player_x"), word("player_y"), word("cross_presses")}) {
      for (int i = 0; i < 4; ++i) state.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return ostrel::content::sha256_hex(ostrel::content::sha256(state));
  }
  std::vector<std::string> runFields(bool live, int fields = 60, int fieldsPerPhase = 15) {
    std::vector<std::string> digests;
    for (int f = 0; f < fields; ++f) {
      title.phase = f / fieldsPerPhase;
      if (live) {
        key(kRight, f >= 3 && f < 20);
        key(kUp, f >= 25 && f < 31);
        key(kK, f % 7 == 2 || f % 7 == 3);
        key(kLeft, f >= 44);
      }
      pad->serviceFrame();
      digests.push_back(digest(call("field")));
    }
    return digests;
  }
  TempCwd cwd;
};

TEST_F(PadRecordReplayGuestTest, ARecordedRunReplaysToTheSameFieldDigests) {
  std::vector<std::string> recorded;
  {
    Setting record("VARNELT_PAD_RECORD", "run.pad");
    recorded = runFields(true);
  }
  key(kRight, false);
  key(kUp, false);
  key(kK, false);
  key(kLeft, false);
  const PadRecording onDisk = [] {
    DecodedPadRecording decoded = PadRecording::decode(readAll("run.pad"));
    EXPECT_TRUE(std::holds_alternative<PadRecording>(decoded));
    return std::get<PadRecording>(std::move(decoded));
  }();
  EXPECT_EQ(onDisk.totalFrames(), 60u);
  EXPECT_EQ(onDisk.segments().size(), 4u);  // one per phase
  EXPECT_EQ(onDisk.identity().kind, 1);

  // Hand-worked end state: Right held 17 fields (+34), Left 16 (-32); Up 6 (-12);
  // Cross down on fields 2, 9, ..., 58: 9 presses.
  EXPECT_EQ(word("player_x"), 162u);
  EXPECT_EQ(word("player_y"), 108u);
  EXPECT_EQ(word("cross_presses"), 9u);

  boot();
  Setting replay("VARNELT_PAD_REPLAY", "run.pad");
  Setting noSink("VARNELT_PAD_RECORD", "0");
  const std::vector<std::string> replayed = runFields(false);
  EXPECT_EQ(replayed, recorded);
  EXPECT_EQ(pad->recordReplay().replay()->state(), PhaseReplay::State::complete);
  EXPECT_EQ(pad->injectButtons(0x4000, InjectedPress::down, 0, 0), "gamepad a down");  // the replay has ended
}

TEST_F(PadRecordReplayGuestTest, ASlowerTitleIsReplayedKeyedToItsPhases) {
  {
    Setting record("VARNELT_PAD_RECORD", "run.pad");
    runFields(true);
  }
  for (int k : {kRight, kUp, kK, kLeft}) key(k, false);
  boot();
  Setting replay("VARNELT_PAD_REPLAY", "run.pad");
  Setting noSink("VARNELT_PAD_RECORD", "0");
  runFields(false, 80, 20);  // every phase lasts 20 fields instead of 15
  const PhaseReplay& r = *pad->recordReplay().replay();
  EXPECT_EQ(r.state(), PhaseReplay::State::complete);
  EXPECT_EQ(r.delivered(), 60u);
  EXPECT_EQ(r.waits(), 3u);
  EXPECT_EQ(r.waitedTotal(), 15u);
  // Every recorded frame was delivered in its phase, so the walk ends where it
  // did; the neutral wait between fields 44 and 45 (Cross held on both) adds one
  // press to the nine.
  EXPECT_EQ(word("player_x"), 162u);
  EXPECT_EQ(word("player_y"), 108u);
  EXPECT_EQ(word("cross_presses"), 10u);
}

TEST_F(PadRecordReplayGuestTest, AReplayStallsAfterItsNeutralFramesAndThePlayerTakesOver) {
  {
    Setting record("VARNELT_PAD_RECORD", "run.pad");
    runFields(true, 30, 15);  // phases 0 and 1
  }
  for (int k : {kRight, kUp, kK, kLeft}) key(k, false);
  boot();
  Setting replay("VARNELT_PAD_REPLAY", "run.pad");
  Setting noSink("VARNELT_PAD_RECORD", "0");
  title.phase = 0;
  for (int f = 0; f < 15; ++f) pad->serviceFrame();  // segment 1 delivered
  key(kLeft, true);                                   // the player is held off while the replay waits
  for (int f = 0; f < 3600; ++f) {
    pad->serviceFrame();
    ASSERT_EQ(pad->mask(), 0xFFFF) << "neutral frame " << f;
  }
  EXPECT_TRUE(pad->recordReplay().replayDrives());
  pad->serviceFrame();
  EXPECT_EQ(pad->recordReplay().replay()->state(), PhaseReplay::State::stalled);
  EXPECT_EQ(pad->mask(), 0xFF7F);
}

}  // namespace psx::input::test
