// Resumable guest calls across host turns, and their saved record.
#include "runtime/cpu/resumable_guest_call.h"

#include "runtime/psx/platform/blob_codec.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

using Status = GuestCallTurnStatus;

// Loads diff_funcs and installs frame_end as a stock routine that requests a frame-boundary exit.
// Guest code that calls it therefore ends its turn there.
class ResumableCallTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    program = load("diff_funcs");
    owner->stock[program.at("frame_end")] = [](Core& c) {
      requestExecutionExit(c, ExecutionExitReason::frame_boundary);
    };
    core->regs[kSp] = kStackTop;
  }
  // The value spin(n) is expected to return, n(n-1)/2, computed in 64 bits before narrowing; for
  // example, n = 4 gives 6.
  static std::uint32_t spinResult(std::uint32_t n) {
    return static_cast<std::uint32_t>(std::uint64_t{n} * (n - 1) / 2);
  }

  GuestProgram program;
};

// A call that returns within its first turn completes with sum3's result, 1 + 2 + 3 = 6, and
// leaves the call inactive. It zeroes the saved registers and counts one completed call with no
// resumes. A further advance fails with a message.
TEST_F(ResumableCallTest, ReturnsWithinItsFirstTurn) {
  ResumableGuestCall call;
  core->regs[kA0] = 1;
  core->regs[kA1] = 2;
  core->regs[kA2] = 3;
  // begin writes the given return address into ra; the final argument, 8, is the turn cap.
  call.begin(*core, "test", {program.at("sum3"), kSentinel}, 8);
  EXPECT_EQ(core->regs[kRa], kSentinel);
  const GuestCallTurn turn = call.advance();
  EXPECT_EQ(turn.status, Status::Completed);
  EXPECT_EQ(turn.result, 6u);
  EXPECT_EQ(turn.turns, 1u);
  EXPECT_FALSE(call.active());
  EXPECT_EQ(call.savedRegisters(), (std::array<std::uint32_t, kRegisterFileWords>{}));
  EXPECT_EQ(core->guestCallCensus.completed, 1u);
  EXPECT_EQ(core->guestCallCensus.resumed, 0u);
  EXPECT_EQ(call.advance().message, "resumed a guest call that is not pending");
}

// With a cap of 3 and a tiny budget, each of three turns suspends on budget exhaustion. The fourth
// advance is refused without running guest code, so cycles are unchanged and the call stays
// active.
TEST_F(ResumableCallTest, SuspendsResumesAndStopsAtItsCap) {
  const std::uint32_t n = 200'000;
  ResumableGuestCall call;
  core->regs[kA0] = n;
  call.begin(*core, "test", {program.at("spin"), kSentinel}, 3);
  for (std::uint32_t t = 1; t <= 3; ++t) {
    // Each turn gets 1,000 ticks, far too few for spin(200000) to finish.
    const GuestCallTurn turn = call.advance(std::nullopt, ExecutionBudget{1'000, 100});
    ASSERT_EQ(turn.status, Status::Suspended) << turn.message;
    EXPECT_EQ(turn.exit, ExecutionExitReason::budget_exhausted);
    EXPECT_EQ(turn.turns, t);
    EXPECT_EQ(call.resumePc(), turn.pc);
    // Whatever native code does between turns, the call resumes from its own image.
    core->regs.fill(0x5A5A5A5A);
  }
  // Cycles so far, to show the refused turn ran no guest code.
  const std::uint64_t cycles = call.cycles();
  GuestCallTurn refused = call.advance(std::nullopt, ExecutionBudget{1'000, 100});
  EXPECT_EQ(refused.status, Status::Failed);
  EXPECT_EQ(refused.message, "the call reached its turn cap");
  EXPECT_EQ(refused.exit, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(refused.pc, call.resumePc());
  EXPECT_EQ(call.cycles(), cycles);  // no guest code ran
  EXPECT_TRUE(call.active());
}

// A resume loads the saved register image, not the live registers. After suspension ra reads back
// as the sentinel, and a register set with setSuspendedRegister appears in savedRegisters. Zeroing
// the live registers does not change the result.
TEST_F(ResumableCallTest, ResumingRestoresTheWholeRegisterImage) {
  const std::uint32_t n = 20'000;
  ResumableGuestCall call;
  core->regs[kA0] = n;
  call.begin(*core, "test", {program.at("spin"), kSentinel}, 0);  // no cap
  GuestCallTurn turn = call.advance(std::nullopt, ExecutionBudget{500, 100});
  ASSERT_EQ(turn.status, Status::Suspended);
  EXPECT_EQ(call.suspendedRegister(kRa), kSentinel);
  call.setSuspendedRegister(25u, 0x1234);
  EXPECT_EQ(call.savedRegisters()[25u], 0x1234u);
  core->regs.fill(0);
  int turns = 1;
  // Advances until the call stops suspending; turns counts the first advance plus each one here.
  do {
    turn = call.advance(std::nullopt, ExecutionBudget{50'000, 100});
    ++turns;
  } while (turn.status == Status::Suspended);
  ASSERT_EQ(turn.status, Status::Completed) << turn.message;
  EXPECT_EQ(turn.result, spinResult(n));
  EXPECT_EQ(turn.turns, static_cast<std::uint32_t>(turns));
  // resumed is 1 for this single call even though it was resumed over several turns, while
  // deepestTurns equals the number of turns taken.
  EXPECT_EQ(core->guestCallCensus.resumed, 1u);
  EXPECT_EQ(core->guestCallCensus.deepestTurns, static_cast<std::uint32_t>(turns));
}

// A zero budget makes a turn that runs no cycles. That turn fails, but the call stays active.
TEST_F(ResumableCallTest, ATurnThatRunsNoCycleFails) {
  ResumableGuestCall call;
  core->regs[kA0] = 1000;
  call.begin(*core, "test", {program.at("spin"), kSentinel}, 8);
  const GuestCallTurn turn = call.advance(std::nullopt, ExecutionBudget{0, 0});
  EXPECT_EQ(turn.status, Status::Failed);
  EXPECT_EQ(turn.message, "the guest call exhausted a host turn having consumed no guest cycles");
  EXPECT_EQ(turn.exit, ExecutionExitReason::budget_exhausted);
  EXPECT_TRUE(call.active());
}

// The cases here fit frame_wait hitting one frame boundary and returning its argument plus one: 41
// gives 42 and 9 gives 10.
TEST_F(ResumableCallTest, FrameBoundarySuspends) {
  ResumableGuestCall call;
  core->regs[kA0] = 41;
  call.begin(*core, "test", {program.at("frame_wait"), kSentinel}, 8);
  GuestCallTurn turn = call.advance();
  EXPECT_EQ(turn.status, Status::Suspended);
  EXPECT_EQ(turn.exit, ExecutionExitReason::frame_boundary);
  turn = call.advance();
  EXPECT_EQ(turn.status, Status::Completed);
  EXPECT_EQ(turn.result, 42u);

  // To return: resumes at once. To exit: stops at the boundary.
  core->regs[kA0] = 9;
  // callGuestToReturnResuming resumes past the boundary by itself and yields the return value 10.
  EXPECT_EQ(callGuestToReturnResuming(*core, "test", program.at("frame_wait"), kSentinel, std::nullopt, 8), 10u);
  ASSERT_TRUE(tryInstallNativeOverride(*core, program.at("frame_wait"), "frame_native",
                                       [](Core& c) { c.regs[kV0] = 0; }));
  core->regs[kA0] = 9;
  core->regs[kRa] = kSentinel;
  // Even with a native override at frame_wait, callOriginalResumingToExit runs the original body,
  // named by image and address, and stops at the frame boundary.
  const ExecutionResult r = callOriginalResumingToExit(*core, "test", {image, program.at("frame_wait")});
  EXPECT_EQ(r.reason, ExecutionExitReason::frame_boundary);
  EXPECT_GT(r.cycles, 0u);
  core->regs[kA0] = 9;
  // callOriginalResumingToReturn runs the same original body through the boundary to its return.
  EXPECT_EQ(callOriginalResumingToReturn(*core, "test", program.at("frame_wait"), kSentinel, 8), 10u);
}

TEST_F(ResumableCallTest, OriginalBodyIsResumedAcrossBudgetTurns) {
  ASSERT_TRUE(tryInstallNativeOverride(*core, program.at("spin"), "spin_native", [](Core& c) { c.regs[kV0] = 0; }));
  core->regs[kA0] = 3'000'000;  // longer than one display field
  core->regs[kRa] = kSentinel;
  // The overridden spin's original body runs to completion across budget turns. v0 holds spin's
  // real result, not the override's 0, and the call is resumed at least once.
  const ExecutionResult r = callOriginalResumingToExit(*core, "test", {image, program.at("spin")});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(core->regs[kV0], spinResult(3'000'000));
  EXPECT_EQ(r.pc, kSentinel);
  EXPECT_GE(core->guestCallCensus.resumed, 1u);
}

// --- The saved record ---

TEST_F(ResumableCallTest, SavedRecordRoundTrips) {
  // A suspended call is saved and then loaded into a fresh object. The loaded call keeps owner,
  // entry, resume pc, cap, turns, cycles and registers, and runs on to the correct result.
  ResumableGuestCall call;
  core->regs[kA0] = 100'000;
  call.begin(*core, "x", {program.at("spin"), kSentinel}, 5);
  ASSERT_EQ(call.advance(std::nullopt, ExecutionBudget{700, 10}).status, Status::Suspended);
  psx::platform::BlobWriter writer;
  call.save(writer);
  // The record for owner "x" is expected to be 178 bytes; the damaged cases in the next test patch
  // offsets within a record of this kind.
  EXPECT_EQ(writer.size(), 178u);

  ResumableGuestCall loaded;
  psx::platform::BlobReader reader(writer.data());
  std::string error;
  ASSERT_TRUE(loaded.load(*core, reader, error)) << error;
  EXPECT_EQ(loaded.owner(), "x");
  EXPECT_EQ(loaded.entry(), call.entry());
  EXPECT_EQ(loaded.resumePc(), call.resumePc());
  EXPECT_EQ(loaded.turnCap(), 5u);
  EXPECT_EQ(loaded.turns(), 1u);
  EXPECT_EQ(loaded.cycles(), call.cycles());
  EXPECT_EQ(loaded.savedRegisters(), call.savedRegisters());
  EXPECT_TRUE(loaded.active());
  // Zeroing the live registers makes the completion depend on the loaded image alone.
  core->regs.fill(0);
  GuestCallTurn turn;
  do turn = loaded.advance(); while (turn.status == Status::Suspended);
  ASSERT_EQ(turn.status, Status::Completed);
  EXPECT_EQ(turn.result, spinResult(100'000));
}

// Each damaged record fails to load with an error that begins with the section's byte count. The
// target is left as a fresh object: inactive, empty owner and turn cap 8.
TEST_F(ResumableCallTest, DamagedRecordsAreRefusedAndChangeNothing) {
  ResumableGuestCall call;
  call.begin(*core, "x", {program.at("spin"), kSentinel}, 5);
  psx::platform::BlobWriter writer;
  call.save(writer);
  const std::vector<std::uint8_t> good = writer.data();
  // Copies the good record and writes value as a little-endian 32-bit word at offset at.
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::vector<std::uint8_t> bytes = good;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Offset of the register image size field, 4 + 1 + 5 * 4 + 8 = 33.
  const std::size_t imageSizeAt = 4 + 1 + 5 * 4 + 8;
  // The word at offset 0 is the owner length. 0xFFFFFFF0 runs past the end, and 178, the record's
  // own size, leaves too few bytes after it. Register image sizes of 141 and 0 are both refused.
  const Case cases[] = {
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"owner length past the end", patched(0, 0xFFFFFFF0u)},
      {"owner length one too long", patched(0, 178)},
      {"register image 141 bytes", patched(imageSizeAt, 141)},
      {"register image 0 bytes", patched(imageSizeAt, 0)},
  };
  for (const Case& c : cases) {
    ResumableGuestCall target;
    psx::platform::BlobReader reader(c.bytes);
    std::string error;
    EXPECT_FALSE(target.load(*core, reader, error)) << c.what;
    EXPECT_EQ(error.rfind(fmt::format("the guest call section is {} bytes and did not decode", c.bytes.size()), 0),
              0u)
        << c.what << ": " << error;
    EXPECT_FALSE(target.active()) << c.what;
    EXPECT_EQ(target.owner(), "") << c.what;
    EXPECT_EQ(target.turnCap(), 8u) << c.what;
  }
}

using ResumableCallDeathTest = ResumableCallTest;

// Misuse aborts the process: a second begin on an active call, an entry in no loaded code image,
// and reading a suspended register before any turn has suspended.
TEST_F(ResumableCallDeathTest, MisuseIsFatal) {
  // The threadsafe death-test style re-executes the test binary in the child rather than forking
  // the live process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.reset();  // the fatal line goes to standard error
  EXPECT_DEATH(
      {
        ResumableGuestCall call;
        call.begin(*core, "owner", {program.at("spin"), kSentinel}, 8);
        call.begin(*core, "owner", {program.at("sum3"), kSentinel}, 8);
      },
      "began a second call at");
  EXPECT_DEATH(
      {
        ResumableGuestCall call;
        call.begin(*core, "owner", {0x80180000, kSentinel}, 8);
      },
      "guest entry 0x80180000 is in NO loaded code image");
  EXPECT_DEATH(
      {
        ResumableGuestCall call;
        call.begin(*core, "owner", {program.at("spin"), kSentinel}, 8);
        call.suspendedRegister(kV0);
      },
      "owner: no suspended turn holds register 2");
}

}  // namespace
}  // namespace psx::cpu::test
