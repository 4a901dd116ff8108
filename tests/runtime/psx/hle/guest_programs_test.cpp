// Guest programs calling the BIOS through its vectors, run by the executor.
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/cd/disc.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/iso_builder.h"
#include "runtime/psx/hle/load_exec.h"
#include "tests/runtime/psx/hle/guest_machine.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

class GuestProgramsTest : public GuestFixture {};

TEST_F(GuestProgramsTest, StringsMemoryHeapAndPrintf) {
  const GuestProgram p = load("bios_libc");
  const ExecutionResult r = run(p.load.entry);
  // v0 is 0 on success; otherwise it identifies the first check the program found failing.
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(reg(kV0), 0u) << "first failed check";
  EXPECT_TRUE(logged("[guest] fmt -1 hi A  beef|7  |00C0FFEE"));
  EXPECT_TRUE(logged("[guest] args 1 2 3 4 5 6"));
  // Refused specifications are text and take no argument, so %s takes the first (1).
  EXPECT_TRUE(logged("[guest] hostile %n %*d %ld %p %.99s "));
  EXPECT_TRUE(logged("[guest] puts line"));
  // printf("table\t%d\nnext\n\n"): a log entry for each of its lines, the tab kept.
  std::vector<std::string> last;
  for (const auto& entry : log->entries()) {
    // Skips the first 27 characters of each entry before matching, and keeps only the guest's
    // printf output.
    if (entry.text.substr(27).starts_with("[guest] ")) last.push_back(entry.text.substr(27));
  }
  ASSERT_GE(last.size(), 3u);
  // The last three guest lines come from one printf call: the tab is kept inside its line, and the
  // final empty line still logs "[guest] ".
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{"[guest] table\t7", "[guest] next", "[guest] "}));
  EXPECT_TRUE(logged("InitHeap(base=0x"));
  const char* lines[] = {
      "t0 [-1] [42]",
      "t1 [4294967295] [10]",
      "t2 [deadbeef] [DEADBEEF]",
      "t3 [0000001f] [12    ]",
      "t4 [+5] [ 5]",
      "t5 [010] [0xff]",
      "t6 [ok]",
      "t7 [    w]",
      "t8 [2.000] [1.000000e+02]",
      // A conversion runs to the next conversion character, '%' included.
      "t9 [%n] [%d]",
      "t10 [%*d] [3]",
      "t11 [%lld] [%hd]",
      "t12 [%65d] [0000000000000000000000000000000000000000000000000000000000000007]",
      "t13 [%p] [%q] [%",
      "t14 [7 ] [-3 ]",
      "t15 [ab      ] [  +5]",
  };
  // Each table line must end a captured line, so text that follows it fails the match.
  for (const char* line : lines) EXPECT_TRUE(loggedLine(std::string("[guest] ") + line)) << line;
}

// A0:00h to 04h are the B0 file calls; fd 1 is the console device.
TEST_F(GuestProgramsTest, A0FileCallsServeTheConsoleDevice) {
  const GuestProgram p = load("bios_libc");
  // A memory card is attached for the duration of the run and detached afterwards, so the Hle does
  // not keep a pointer to the stack object.
  Memcard card(*core, hle());
  hle().setMemcard(&card);
  const ExecutionResult r = run(p.at("console_file_calls"));
  hle().setMemcard(nullptr);
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_TRUE(logged("a0 write line"));
  EXPECT_EQ(core->mem_r32(p.at("file_results")), 14u);     // write: the length written
  EXPECT_EQ(core->mem_r32(p.at("file_results") + 4), 0u);  // lseek on the console: 0
  EXPECT_EQ(core->mem_r32(p.at("file_results") + 8), 1u);  // close: the fd
}

TEST_F(GuestProgramsTest, AnUnservedBiosCallFaultsTheSlice) {
  const GuestProgram p = load("bios_libc");
  const ExecutionResult r = run(p.at("call_unserved"));
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "unimplemented BIOS service");
  // The log names the unserved table and number, and the result carries only the general message.
  EXPECT_TRUE(logged("unimplemented BIOS C0:0x05"));
}

class InterruptTest : public GuestFixture {
 protected:
  void SetUp() override {
    GuestFixture::SetUp();
    program = load("bios_irq");
    // Runs the program's entry once so its data is set up before each test calls individual
    // routines.
    ASSERT_TRUE(run(program.load.entry).returned());
  }
  std::uint32_t word(const char* symbol) { return core->mem_r32(program.at(symbol)); }
  ExecutionResult call(const char* symbol) { return run(program.at(symbol)); }
  // A register file that the interrupted code would notice losing.
  void scribble() {
    // Register 0 is skipped; every other register, plus hi, lo and pc, gets a distinct value so
    // any clobbered or leaked register changes the comparison.
    for (std::uint32_t i = 1; i < 32; ++i) core->regs[i] = 0xA5000000 + i;
    core->regs[kHi] = 0x1234;
    core->regs[kLo] = 0x5678;
    core->regs[kPc] = 0x80012340;
  }
  void poll() {
    scribble();
    // The snapshot is taken after scribbling and before the poll, so equality afterwards proves
    // the handler restored everything.
    before = core->regs;
    hle().irqPoll(core.get());
  }

  GuestProgram program;
  std::array<std::uint32_t, kRegisterFileWords> before{};
};

TEST_F(InterruptTest, TheChainRunsTheFirstVerifiedHandlerAndRestoresRegisters) {
  ASSERT_TRUE(call("setup_chain").returned());
  ASSERT_EQ(hle().chainCount(), 2u);
  EXPECT_EQ(hle().chainElement(0), program.at("element_a"));
  // Unmasking only VBlank (mask 1) lets the raised interrupt reach the chain.
  hle().interruptMask() = 1;
  core->raiseInterrupt(IrqBit::VBlank);
  poll();
  EXPECT_EQ(word("handled_count"), 1u);
  EXPECT_EQ(word("handled_arg"), 5u);  // the verifier's answer
  EXPECT_EQ(core->regs, before);
  EXPECT_FALSE(hle().inInterrupt());
  // The poll never acknowledges I_STAT, so the gate stays armed.
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  hle().interruptStatus() = 0;
  // With the status cleared, a poll runs no handler and drops the pending-work flag.
  poll();
  EXPECT_EQ(word("handled_count"), 1u);
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, 0u);
}

TEST_F(InterruptTest, CriticalSectionsHoldDeliveryBack) {
  ASSERT_TRUE(call("setup_chain").returned());
  ASSERT_TRUE(call("critical_twice").returned());
  EXPECT_EQ(reg(kV0), 0x10u);  // enter answered 1, then 0
  hle().interruptMask() = 1;
  core->raiseInterrupt(IrqBit::VBlank);
  poll();
  // Inside the critical section the poll delivers nothing, yet it keeps the interrupt work flag
  // set for later.
  EXPECT_EQ(word("handled_count"), 0u);
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  // Leaving the critical section lets the executor's pending-work service deliver it.
  ASSERT_TRUE(call("leave_critical").returned());
  EXPECT_EQ(word("handled_count"), 1u);
}

TEST_F(InterruptTest, TheCustomExitRunsUntilReturnFromException) {
  ASSERT_TRUE(call("hook_exit").returned());
  EXPECT_EQ(hle().customExit(), program.at("exit_buf"));
  hle().interruptMask() = 4;
  core->raiseInterrupt(IrqBit::Cd);
  poll();
  EXPECT_EQ(word("exit_count"), 1u);
  EXPECT_EQ(word("exit_v0"), 1u);
  // The custom exit runs on a stack derived from the hooked buffer, not on the scribbled sp.
  EXPECT_EQ(word("exit_sp"), program.at("exit_buf") + 48 + 256);
  EXPECT_EQ(core->regs, before);
  EXPECT_FALSE(hle().inCustomExit());
  EXPECT_FALSE(core->executionControl().pending());  // the exit request was the custom exit's own
  hle().interruptStatus() = 0;  // acknowledged, as the guest's handler would
  ASSERT_TRUE(call("unhook_exit").returned());
  EXPECT_EQ(hle().customExit(), 0u);
  core->raiseInterrupt(IrqBit::Cd);
  poll();
  // With the exit unhooked, a new Cd interrupt no longer reaches it, so the count stays 1.
  EXPECT_EQ(word("exit_count"), 1u);
}

TEST_F(InterruptTest, OwedDmaCallbacksRunOnceAsInterruptCode) {
  owner->dmaRegistry.exchange(psx::dma::DmaChannel::Gpu, program.at("dma_callback"));
  core->dma.owedCallbacks = 1u << 2;
  core->dma.dicr = 1u << 26;
  poll();
  EXPECT_EQ(word("dma_count"), 1u);
  EXPECT_EQ(core->dma.owedCallbacks, 0u);
  EXPECT_EQ(core->dma.dicr, 0u);
  EXPECT_EQ(core->regs, before);
  // Nothing is owed any more, so a second poll runs no callback.
  poll();
  EXPECT_EQ(word("dma_count"), 1u);
}

TEST_F(InterruptTest, ACallbackThatMustStopTheSliceEndsThePollAndTheRestStayOwed) {
  owner->dmaRegistry.exchange(psx::dma::DmaChannel::Gpu, program.at("spin_forever"));
  owner->dmaRegistry.exchange(psx::dma::DmaChannel::Spu, program.at("dma_callback"));
  core->dma.owedCallbacks = (1u << 2) | (1u << 4);
  {
    // A small unsuspendable budget makes the spinning GPU callback exhaust the slice inside the
    // poll.
    ExecutionControl::Unsuspendable small(core->executionControl(), ExecutionBudget{2000, 10});
    poll();
  }
  // The GPU bit is cleared even though its callback never finished, while the SPU bit (1 << 4)
  // stays owed.
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 4);
  EXPECT_EQ(word("dma_count"), 0u);
  EXPECT_EQ(core->regs, before);
  EXPECT_FALSE(hle().inInterrupt());
  ASSERT_TRUE(core->executionControl().pending());
  EXPECT_EQ(core->executionControl().pending()->reason, ExecutionExitReason::budget_exhausted);
  // Consuming the pending exit lets the next poll go on and serve the SPU callback that is still
  // owed.
  core->executionControl().consume(0, 0);
  poll();
  EXPECT_EQ(word("dma_count"), 1u);
  EXPECT_EQ(core->dma.owedCallbacks, 0u);
}

TEST_F(InterruptTest, EventHandlersRunAndNestedDeliveryOnlyMarksReady) {
  ASSERT_TRUE(call("setup_events").returned());
  EXPECT_EQ(word("event_count"), 1u);  // the outer handler ran, the inner one did not
  EXPECT_TRUE(logged("nested delivery of class=0xF2000002 spec=0x00000001 dropped"));
  ASSERT_TRUE(call("inner_was_marked").returned());
  EXPECT_EQ(reg(kV0), 1u);
  hle().deliverEvent(0xF2000002, 1);  // from native code, not nested
  // The count going from 1 to 101 shows the inner handler runs when delivery comes from native
  // code rather than from within a handler.
  EXPECT_EQ(word("event_count"), 101u);
}

TEST_F(GuestProgramsTest, LoadExecRefusesAMissingFileThenRunsTheSecondProgram) {
  const std::vector<std::uint8_t> second = readBinary(std::string(GUEST_DIR) + "/bios_second.exe");
  std::vector<std::string> asked;
  // The reader records every path it is asked for and serves only the second program, so the
  // missing file must be refused first.
  hle().setFileReader([&](std::string_view path, std::vector<std::uint8_t>& out) {
    asked.emplace_back(path);
    if (path != "\\SECOND.EXE;1") return false;
    out = second;
    return true;
  });
  const GuestProgram first = load("bios_loadexec");
  const ExecutionResult r = run(first.load.entry);
  EXPECT_EQ(asked, (std::vector<std::string>{"\\MISSING.EXE;1", "\\SECOND.EXE;1"}));
  EXPECT_TRUE(logged("LoadExec refused: 'cdrom:\\MISSING.EXE;1' is not readable from the disc as \\MISSING.EXE;1"));
  EXPECT_TRUE(logged("LoadExec 'cdrom:/SECOND.EXE;1': loaded at 0x80010000, entry 0x80010000, gp 0x"));
  EXPECT_TRUE(logged(", sp 0x801F8000"));
  // The slice went on in the second program, which returned to the loader's sentinel.
  ASSERT_TRUE(r.returned()) << r.message;
  // The second program's return lands on the sentinel that loadPsxExe put in ra.
  EXPECT_EQ(r.pc, kReturnSentinel);
  EXPECT_EQ(reg(kV0), 0x5EC0u);
  EXPECT_EQ(reg(kSp), 0x801F8000u);
  EXPECT_EQ(reg(kFp), 0x801F8000u);
  // LoadExec goes through the installed loader, so the second program's text is published as an
  // image.
  EXPECT_NE(core->imageCatalog().resolve(0x80010000), std::nullopt);
}

TEST_F(GuestProgramsTest, LoadExecReadsTheProgramFromTheDiscImage) {
  chdtest::TempDir dir;
  const std::vector<std::uint8_t> second = readBinary(std::string(GUEST_DIR) + "/bios_second.exe");
  // Builds a one-file ISO track, describes it with a MODE2/2352 cue sheet and converts it to CHD,
  // so LoadExec reads through the real disc path.
  chdtest::writeFile(dir.file("data.bin"), disctest::buildIsoTrack({{"SECOND.EXE;1", second}}, 64));
  chdtest::writeCue(dir.file("disc.cue"), {{"data.bin", "MODE2/2352", 0}});
  ASSERT_EQ(chdtest::createCd(dir.file("disc.cue"), dir.file("disc.chd"), "cdzl"), "");
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(dir.file("disc.chd")));
  hle().setFileReader(discFileReader(disc));
  const GuestProgram first = load("bios_loadexec");
  const ExecutionResult r = run(first.load.entry);
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(reg(kV0), 0x5EC0u);
  EXPECT_TRUE(logged("LoadExec refused: 'cdrom:\\MISSING.EXE;1' is not readable from the disc"));
}

TEST_F(GuestProgramsTest, LoadExecChecksItsArguments) {
  load("bios_second");
  // Clearing the file reader produces the "no CD device" refusal in the first case.
  hle().setFileReader({});
  const struct {
    std::uint32_t a1, a2;
    const char* name;
    const char* reason;
  } cases[] = {
      {0, 0, "cdrom:\\X.EXE;1", "no CD device is bound to this Core, so 'cdrom:\\X.EXE;1' cannot be read"},
      {0x801F0000, 0xFFFFFFFF, "X", "its stack (base 0x801F0000, offset 0xFFFFFFFF) is not guest memory"},
      {0x1F000000, 0, "X", "its stack (base 0x1F000000, offset 0x0) is not guest memory"},
      {0, 0, "", "the filename pointer 0x80100000 is empty or unreadable"},
  };
  for (const auto& c : cases) {
    putString(0x80100000, c.name);
    EXPECT_EQ(call('A', 0x51, 0x80100000, c.a1, c.a2), 0xFFFFFFFFu) << c.reason;
    EXPECT_TRUE(logged(std::string("LoadExec refused: ") + c.reason)) << c.reason;
  }
  // A 300-byte name exceeds the 255-byte limit and is refused.
  putString(0x80100000, std::string(300, 'n'));
  EXPECT_EQ(call('A', 0x51, 0x80100000), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("the filename at 0x80100000 exceeds 255 bytes"));
  // Every refusal answers -1 without faulting the slice.
  EXPECT_FALSE(core->executionControl().pending());
}

}  // namespace
}  // namespace psx::hle::test
