// Native overrides and host services reached from guest code, and guest calls
// made from native code.
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/native_dispatch.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

// Fixture that loads the executor_calls guest program before each test and publishes itself
// through a static pointer, so native routines that receive only a Core can count their calls and
// look up guest symbols.
class DispatchTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    program = load("executor_calls");
    // Set only after the program is loaded; nativeScale and scaleThroughOriginal dereference it,
    // so they may run only while a test is active.
    active = this;
  }
  void TearDown() override {
    // Cleared before the base teardown, so no native routine can reach a destroyed fixture.
    active = nullptr;
    MachineFixture::TearDown();
  }

 public:
  GuestProgram program;
  static DispatchTest* active;
  int overrideCalls = 0;
};

DispatchTest* DispatchTest::active = nullptr;

// scale(x) = x * 3 + 1 in the guest; the override answers x * 1000.
void nativeScale(Core& core) {
  ++DispatchTest::active->overrideCalls;
  // use_scale(4) calls scale with 4 and then 5, so this override makes it return 4000 + 5000.
  core.regs[kV0] = core.regs[kA0] * 1000;
}

TEST_F(DispatchTest, OverrideServesGuestCallsOfItsFunction) {
  const std::uint32_t scale = program.at("scale");
  const std::optional<NativeKey> key = tryInstallNativeOverride(*core, scale, "nativeScale", &nativeScale);
  ASSERT_TRUE(key);
  // The key ties the override to the image that owns the address, not just to the address.
  EXPECT_EQ(key->image, image);
  const ExecutionResult r = call(program.at("use_scale"), {4});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 4000u + 5000u);
  EXPECT_EQ(overrideCalls, 2);
  // Both guest calls of scale leave recompiled code for the host, and installing the override
  // counts once as a native write to executable memory.
  EXPECT_EQ(counters().hostDispatches, 2u);
  EXPECT_EQ(counters().invalidationsBySource[static_cast<int>(ExecutableWriteSource::native)], 1u);
  // No native entry stays recorded once the dispatch has returned.
  EXPECT_EQ(core->nativeEntry, 0u);

  // Removed, the guest body answers again.
  EXPECT_TRUE(removeNativeOverride(*core, scale));
  ASSERT_TRUE(call(program.at("use_scale"), {4}).returned());
  EXPECT_EQ(guestReturnValue(*core), 13u + 16u);
  // The second removal finds no owner, fails and logs instead of succeeding silently.
  EXPECT_FALSE(removeNativeOverride(*core, scale));
  EXPECT_TRUE(logged("has no native owner there"));
}

// An override that runs its guest original: the original's entry is plain
// guest code only while the override is suppressed, so later calls, which the
// recompiler otherwise follows without the host, still reach the override.
void scaleThroughOriginal(Core& core) {
  ++DispatchTest::active->overrideCalls;
  // a0 still holds the guest's argument, so the original computes 3x + 1 under a budget of
  // 1,000,000 and 100, and only a returned result gets the extra 1000.
  const ExecutionResult r = callOriginal(core, DispatchTest::active->program.at("scale"), {1'000'000, 100});
  if (r.returned()) core.regs[kV0] += 1000;
}

TEST_F(DispatchTest, AnOverrideThatRunsItsOriginalIsReachedAtEveryCall) {
  ASSERT_TRUE(tryInstallNativeOverride(*core, program.at("scale"), "scaleThroughOriginal", &scaleThroughOriginal));
  for (int round = 1; round <= 3; ++round) {
    const ExecutionResult r = call(program.at("use_scale"), {4});
    ASSERT_TRUE(r.returned()) << r.message;
    EXPECT_EQ(guestReturnValue(*core), 13u + 1000 + 16u + 1000);  // scale(x) = 3x + 1, for 4 and 5
    // The counter is not reset between rounds, so it reads 2, 4 and 6, which proves each round
    // still reaches the host.
    EXPECT_EQ(overrideCalls, 2 * round);
  }
}

TEST_F(DispatchTest, RefusedInstallations) {
  const std::uint32_t scale = program.at("scale");
  ASSERT_TRUE(tryInstallNativeOverride(*core, scale, "first", &nativeScale));
  // The duplicate is refused and 'first' keeps ownership; the log names both registrations.
  EXPECT_FALSE(tryInstallNativeOverride(*core, scale, "second", &nativeScale));
  EXPECT_TRUE(logged(fmt::format("refused duplicate override 'second' at image {}:{} address 0x{:08X}; owned by 'first'",
                                 image.id, image.generation, scale)));
  // This address lies in no active image, so there is no image to key the override to.
  EXPECT_FALSE(tryInstallNativeOverride(*core, 0x80180000, "nowhere", &nativeScale));
  EXPECT_TRUE(logged("cannot install 'nowhere' at 0x80180000: no active image owns that address"));
  EXPECT_FALSE(tryInstallNativeOverride(*core, scale, "empty", nullptr));
  // A key whose image is {0, 0} is refused at the dispatcher itself as an incomplete registration.
  EXPECT_FALSE(core->nativeDispatcher().install({{{0, 0}, scale}, "zero", &nativeScale}));
  EXPECT_TRUE(logged("refused incomplete native override registration"));
}

TEST_F(DispatchTest, HostDispatchLimitStopsAtTheService) {
  ASSERT_TRUE(tryInstallNativeOverride(*core, program.at("scale"), "nativeScale", &nativeScale));
  // A host-dispatch allowance of 0 stops the run at scale's entry before the override runs, so the
  // reported pc is scale and no call is counted.
  const ExecutionResult r = call(program.at("use_scale"), {4}, {1'000'000, 0});
  EXPECT_EQ(r.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(r.message, "host dispatch budget exhausted");
  EXPECT_EQ(r.pc, program.at("scale"));
  EXPECT_EQ(overrideCalls, 0);
}

TEST_F(DispatchTest, OverrideOfAnOldImageNoLongerFiresAfterAReload) {
  const std::uint32_t scale = program.at("scale");
  ASSERT_TRUE(tryInstallNativeOverride(*core, scale, "nativeScale", &nativeScale));
  ASSERT_TRUE(call(program.at("use_scale"), {1}).returned());
  EXPECT_EQ(overrideCalls, 2);
  // A new image at the same place: the override belongs to the old one.
  core->imageCatalog().deactivate(image);
  // The new image spans from 0x10000 to the program's end with the top three segment bits masked
  // off, and it carries generation 2. The old key no longer matches, so the guest body answers:
  // scale(1) + scale(2) = 4 + 7.
  core->imageCatalog().activate("again", {0x10000, program.end & 0x1FFFFFFF}, 2);
  ASSERT_TRUE(call(program.at("use_scale"), {1}).returned());
  EXPECT_EQ(overrideCalls, 2);
  EXPECT_EQ(guestReturnValue(*core), 4u + 7u);
}

TEST_F(DispatchTest, CallOriginalRunsTheGuestBodyAndItsRecursion) {
  // Static so that the capture-free lambda can reach it; it is reset here because statics outlive
  // each test.
  static int triCalls;
  triCalls = 0;
  const std::uint32_t tri = program.at("tri");
  ASSERT_TRUE(tryInstallNativeOverride(*core, tri, "nativeTri", [](Core& c) {
    ++triCalls;
    c.regs[kV0] = 1000;
  }));
  ASSERT_TRUE(call(tri, {4}).returned());
  EXPECT_EQ(guestReturnValue(*core), 1000u);
  EXPECT_EQ(triCalls, 1);

  // callOriginal takes its argument from a0, and returning to the sentinel ends the run.
  core->regs[kA0] = 4;
  core->regs[kRa] = kSentinel;
  const ExecutionResult r = callOriginal(*core, tri, {1'000'000, 100});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 10u);  // 4 + 3 + 2 + 1, every level the guest body
  EXPECT_EQ(triCalls, 1);
  // Suppression is tracked per image and address and is gone once callOriginal has returned.
  EXPECT_FALSE(core->nativeDispatcher().suppressed({image, tri}));
  // Suppression ended with the call: the override answers again.
  ASSERT_TRUE(call(tri, {4}).returned());
  EXPECT_EQ(triCalls, 2);

  // No image owns this address, so callOriginal cannot build a key and refuses.
  EXPECT_EQ(callOriginal(*core, 0x80180000, {100, 1}).message, "ambiguous code-image identity");
}

TEST_F(DispatchTest, BiosVectorsRunNatively) {
  ExecutionResult r = call(program.at("call_bios"), {21});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 43u);
  // The owner records each BIOS service it serves as table and function number.
  EXPECT_EQ(owner->biosCalls, (std::vector<std::string>{"A0:0x44"}));

  r = call(program.at("bios_a0_3f"));
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "unimplemented BIOS service");
  EXPECT_TRUE(logged("unimplemented BIOS A0:0x3F"));

  // A guest call straight to a vector runs the BIOS without the recompiler; no image owns it.
  core->regs[kT1] = 0x44;
  const std::uint64_t calls = counters().calls;
  r = call(0xA0, {5});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 10u);
  // The call counter does not move, because the vector is served without entering recompiled code.
  EXPECT_EQ(counters().calls, calls);
  EXPECT_TRUE(logged("dispatchGuest was handed 0x000000A0, which is in no loaded code image"));

  // Without an owning machine a vector is no host service.
  core->setOwner(nullptr);
  // Vectors are host services only while a machine owns the core; the 0x800000B0 form is
  // recognised as well.
  EXPECT_EQ(core->nativeDispatcher().classifyUncached(0xA0), PcClass::unowned);
  core->setOwner(owner.get());
  EXPECT_EQ(core->nativeDispatcher().classifyUncached(0x800000B0), PcClass::host_service);
}

TEST_F(DispatchTest, StockRoutineExitRequestReturnsToItsCaller) {
  static std::uint32_t seenPc;
  const std::uint32_t add3 = program.at("add3");
  owner->stock[add3] = [](Core& c) {
    seenPc = c.regs[kPc];
    requestExecutionExit(c, ExecutionExitReason::frame_boundary);
  };
  core->codeRevision++;
  const ExecutionResult frame = call(add3, {1, 2, 3});
  EXPECT_EQ(frame.reason, ExecutionExitReason::frame_boundary);
  // The exit request ends the run at the caller's return address, the sentinel, while the routine
  // itself saw add3 as its pc.
  EXPECT_EQ(frame.pc, kSentinel);
  EXPECT_EQ(core->regs[kPc], kSentinel);
  EXPECT_EQ(seenPc, add3);
}

TEST_F(DispatchTest, GuestCallFromANativeRoutineKeepsItsPc) {
  static std::uint32_t result;
  static std::uint32_t pcAfter;
  static DispatchTest* self;
  self = this;
  const std::uint32_t scale = program.at("scale");
  ASSERT_TRUE(tryInstallNativeOverride(*core, scale, "callsAdd3", [](Core& c) {
    // The real return address is saved and the sentinel set, so the nested call returns to this
    // routine; ra is then restored so use_scale resumes normally.
    const std::uint32_t ra = c.regs[kRa];
    c.regs[kRa] = kSentinel;
    const std::uint32_t args[] = {c.regs[kA0], 10, 100};
    const ExecutionResult r =
        dispatchGuestWithArguments(c, self->program.at("add3"), args, ExecutionBudget::currentTurn(c));
    result = r.returned() ? guestReturnValue(c) : 0;
    pcAfter = c.regs[kPc];
    c.regs[kRa] = ra;
    c.regs[kV0] = result;
  }));
  ASSERT_TRUE(call(program.at("use_scale"), {1}).returned());
  // The second scale call passes 2, giving 2 + 10 + 100 = 112; the first gave 111.
  EXPECT_EQ(result, 112u);
  // After the nested call, pc is back at the override's own entry instead of being left at add3.
  EXPECT_EQ(pcAfter, scale);
  EXPECT_EQ(guestReturnValue(*core), 111u + 112u);
}

TEST_F(DispatchTest, FiveArgumentsAreRefusedUntouched) {
  core->regs[kA0] = 0xA0A0;
  const std::uint32_t args[] = {1, 2, 3, 4, 5};
  const ExecutionResult r = dispatchGuestWithArguments(*core, program.at("add3"), args, {100, 1});
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "too many guest arguments");
  // The refusal comes before any register is written, so a0 keeps its value.
  EXPECT_EQ(reg(kA0), 0xA0A0u);
  EXPECT_TRUE(logged("refused 5 guest arguments; R3000 call ABI supports at most four"));
}

TEST_F(DispatchTest, CensusReport) {
  GuestCallCensus census;
  census.log("t");
  // One call finishing in 1 turn needed no resume; the second took 3 turns and 900 cycles, so the
  // last report counts 1 resumed call of 2.
  census.recordCompleted(0x80010000, 0x80020000, 1, 100);
  census.log("t");
  census.recordCompleted(0x80010000, 0x80020000, 3, 900);
  census.log("t");
  EXPECT_TRUE(logged("run-end (t): NO resumable guest call completed"));
  EXPECT_TRUE(logged("run-end (t): 1 resumable guest call(s) completed, 0 needed a resume"));
  EXPECT_TRUE(logged("outlived one host turn: 3 turn(s), 900 guest cycles. Denominator so far: 1 of 2"));
  EXPECT_TRUE(logged("run-end (t): 2 resumable guest call(s) completed, 1 needed a resume (deepest 3 host turn(s), 900 "
                     "guest cycles over those calls); the other 1 finished inside one field"));
}

}  // namespace
}  // namespace psx::cpu::test
