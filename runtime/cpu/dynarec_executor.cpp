/*
 * Runs guest R3000 code for a Core through the dynarec_* recompiler library. Impl owns the
 * recompiler state, the memory-region table and the callback table, and it keeps the counters.
 * executeWithBoundary loops: it copies the Core's registers in, calls dynarec_execute with a cycle
 * target, copies the registers back, accounts the instructions run and then acts on the exit
 * flags. During each run blockBoundary and fallbackAdmission reach the current BoundaryContext
 * through Impl::boundary, which is set only for the length of the dynarec_execute call. Unknown
 * instructions and bus errors become R3000 exceptions, which enter a guest handler when one is
 * installed.
 */
#include "runtime/cpu/dynarec_executor.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/executor_impl.h"
#include "runtime/cpu/function_reach.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/machine_access.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::cpu {

using Impl = DynarecExecutor::Impl;

// Held by ensureInitialized and shutdown so that dynarec_init/dynarec_destroy and the live-machine
// count change together across every machine in the process.
std::mutex Impl::lifecycleMutex_;
// Process-wide count of machines holding a recompiler state; a successful ensureInitialized raises
// it, and a refused or failed start or a shutdown lowers it.
std::atomic<std::int32_t> Impl::liveMachines{0};

std::int32_t liveRecompilerMachines() { return Impl::liveMachines.load(); }

namespace {

// Both callbacks call this when no BoundaryContext is set, which happens only outside a
// dynarec_execute call made by executeWithBoundary; fatalStop does not return.
[[noreturn]] void outsideExecution() {
  psx::fatalStop("executor", "Dynarec callback reached outside dynarec_execute");
}

// ExcCode values that takeException writes into Cause bits 2..6.
constexpr std::uint32_t kExcInstructionBusError = 6;
constexpr std::uint32_t kExcDataBusError = 7;
constexpr std::uint32_t kExcReservedInstruction = 10;
constexpr std::uint32_t kExcCoprocessorUnusable = 11;

// What the R3000 does with an instruction the recompiler does not run: a
// coprocessor access to an unusable coprocessor (CU bit clear) raises
// coprocessor unusable with its number in CE. Kernel mode makes coprocessor 0's
// own instructions usable, but not LWC0 and SWC0: they check CU0 alone. One to a
// usable coprocessor that has no data path for it (coprocessors 1 and 3, and
// LWC0/SWC0 to coprocessor 0) does nothing: no bus access, no register changes.
// Any other word is a reserved instruction.
struct UnknownOpOutcome {
  // A default-built outcome (raise false) means the instruction is skipped as a no-op.
  bool raise = false;
  std::uint32_t code = kExcReservedInstruction;
  std::uint32_t coprocessor = 0;
};

// Example: word 0x48000000 has primary 0x12 (COP2), so z is 2; with SR bit 30 clear it answers
// raise, code 11 and coprocessor 2, and with that bit set it answers the default no-op.
UnknownOpOutcome classifyUnknownOp(std::uint32_t word, std::uint32_t sr) {
  const std::uint32_t primary = word >> 26;
  // Primary opcodes 0x10..0x13.
  const bool cop = (primary & 0x3C) == 0x10;                               // COP0 to COP3
  // Primary opcodes 0x30..0x33 (LWC0-3) and 0x38..0x3B (SWC0-3).
  const bool loadStore = (primary & 0x3C) == 0x30 || (primary & 0x3C) == 0x38;  // LWCz, SWCz
  if (!cop && !loadStore) return {true, kExcReservedInstruction, 0};
  const std::uint32_t z = primary & 3;
  // SR bit 1 is the current KU bit; a clear bit means kernel mode.
  const bool kernel = (sr & 2) == 0;
  // The CU bits are SR bits 28..31, one per coprocessor; the kernel exception covers only the COPz
  // form, so LWC0/SWC0 rely on CU0.
  const bool usable = (sr & (1u << (28 + z))) != 0 || (z == 0 && kernel && cop);
  if (!usable) return {true, kExcCoprocessorUnusable, z};
  return {};
}

// Takes the exception as the R3000 does: EPC (the branch when the instruction
// sits in its delay slot, with Cause.BD), Cause's code and CE field with the
// pending interrupt bits kept, the KU/IE stack pushed. Answers the vector.
std::uint32_t takeException(Core& core, std::uint32_t pc, bool delaySlot, const UnknownOpOutcome& outcome) {
  // References, so the writes below land in the Core's COP0 registers.
  std::uint32_t& sr = core.cop0[kCop0Sr];
  std::uint32_t& cause = core.cop0[kCop0Cause];
  // For a delay slot pc is the slot and pc - 4 is the branch.
  core.cop0[kCop0Epc] = delaySlot ? pc - 4 : pc;
  // Bits 8..15 are kept, ExcCode goes to bits 2..6, the coprocessor number to bits 28..29 and BD
  // to bit 31.
  cause = (cause & 0x0000FF00u) | (outcome.code << 2) | (outcome.coprocessor << 28) | (delaySlot ? 0x80000000u : 0);
  // The old bits 0..3 move to 2..5; the previous bits 4..5 are lost and bits 0..1 become zero
  // (kernel mode, interrupts off).
  sr = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
  // SR bit 22 (BEV) selects the boot-ROM vector over the RAM vector.
  return (sr & (1u << 22)) != 0 ? 0xBFC00180u : 0x80000080u;
}

// Continues at the exception vector when the guest put a handler there (the
// native BIOS keeps none at 0x80000080); false when there is none.
bool enterGuestHandler(Core& core, std::uint32_t vector) {
  // Only the RAM vector is tested: two zero words there count as no handler, and the boot-ROM
  // vector is always entered.
  if (vector == 0x80000080u && core.mem_r32(vector) == 0 && core.mem_r32(vector + 4) == 0) return false;
  // The vector's words become guest code once a guest handler sits there.
  ImageCatalog& catalog = core.imageCatalog();
  // The segment bits are stripped, and 0x80 bytes from the vector are activated as a code image
  // unless the catalog already resolves the vector.
  const std::uint32_t physical = vector & 0x1FFFFFFF;
  if (!catalog.resolve(vector)) catalog.activate("exception vector", {physical, physical + 0x80}, 0);
  core.regs[kPc] = vector;
  return true;
}

// Where the jump or branch at pc goes once its delay slot did nothing: its target
// when taken, else the instruction after the slot. Its link register is written
// as the branch writes it (the same value, whether or not the run did already).
std::uint32_t pastDelaySlot(Core& core, std::uint32_t pc) {
  // The branch word is read back from guest memory, so it must still hold the branch that owned
  // the slot.
  const std::uint32_t w = core.mem_r32(pc);
  auto& r = core.regs;
  const std::uint32_t rs = r[(w >> 21) & 31], rt = r[(w >> 16) & 31];
  // Example: pc 0x80010000 with offset 0xFFFF (-1) gives 0x80010000 + 4 - 4 = 0x80010000.
  const std::uint32_t branch = pc + 4 + (static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF)) << 2);
  const std::uint32_t jump = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
  // Register 0 is never written, so a JALR with rd 0 links nothing.
  const auto link = [&](std::uint32_t reg) {
    if (reg != 0) r[reg] = pc + 8;
  };
  bool taken = true;
  std::uint32_t target = branch;
  switch (w >> 26) {
    // Every SPECIAL word goes to rs; only funct 9 (JALR) writes rd.
    case 0:  // JR, JALR
      target = rs;
      if ((w & 0x3F) == 9) link((w >> 11) & 31);
      break;
    case 1: {  // BLTZ, BGEZ, BLTZAL, BGEZAL
      const std::uint32_t kind = (w >> 16) & 31;
      // Bit 0 of the rt field separates BGEZ (greater or equal to zero) from BLTZ (less than
      // zero).
      taken = (kind & 1) ? static_cast<std::int32_t>(rs) >= 0 : static_cast<std::int32_t>(rs) < 0;
      // The linking forms write r31 whether or not the branch is taken.
      if (kind == 0x10 || kind == 0x11) link(31);
      break;
    }
    case 2: target = jump; break;
    case 3:
      target = jump;
      link(31);
      break;
    // BEQ, BNE and BLEZ; every other primary opcode is handled as BGTZ.
    case 4: taken = rs == rt; break;
    case 5: taken = rs != rt; break;
    case 6: taken = static_cast<std::int32_t>(rs) <= 0; break;
    default: taken = static_cast<std::int32_t>(rs) > 0; break;  // BGTZ
  }
  // A branch that is not taken continues past its slot at pc + 8.
  return taken ? target : pc + 8;
}

// The address a load or store instruction accessed, from its base register.
std::uint32_t accessAddress(const Core& core, std::uint32_t word) {
  // Base register plus the sign-extended 16-bit offset, read from registers already copied back,
  // so it shows the base as it is after the exit.
  return core.regs[(word >> 21) & 31] + static_cast<std::uint32_t>(static_cast<std::int16_t>(word & 0xFFFF));
}

}  // namespace

// Each region entry holds base, size, host memory, access ops and a mirror target; callbacks reach
// this Impl through the opaque pointers set below.
Impl::Impl(Core& machine, FallbackPolicyProvider provider)
    : core(machine),
      bios(std::make_unique<std::uint8_t[]>(kBiosSize)),
      ioWindow(std::make_unique<std::uint8_t[]>(kIoWindowSize)),
      fallbackPolicy(provider) {
  // Main RAM at physical 0 is backed by the Core's own buffer, so compiled code and the Core see
  // the same bytes.
  regions[DYNAREC_REGION_RAM] = {0x00000000, Core::kRamSize, core.ram(), &kMemoryOps, nullptr};
  // The BIOS ROM reads its (empty) image and takes no store: stores reach the Core, which drops them.
  regions[DYNAREC_REGION_BIOS] = {0x1FC00000, kBiosSize, bios.get(), &kMemoryOps, nullptr};
  regions[DYNAREC_REGION_SCRATCHPAD] = {Core::kScratchpadBase, Core::kScratchpadSize, core.scratchpad(), &kMemoryOps,
                                        nullptr};
  regions[DYNAREC_REGION_HW] = {kIoWindowBase, kIoWindowSize, ioWindow.get(), &kMemoryOps, nullptr};
  // Three mirrors follow RAM at one, two and three times its size; each has no memory of its own
  // and points at the RAM entry.
  for (unsigned m = 0; m < 3; ++m) {
    regions[DYNAREC_REGION_MIRROR0 + m] = {Core::kRamSize * (m + 1), Core::kRamSize, nullptr, nullptr,
                                           &regions[DYNAREC_REGION_RAM]};
  }
  // The rest of what the console decodes is device space the Core serves: the
  // expansion regions (open bus) and the cache-control register, KSEG2 0xFFFE0000
  // as the recompiler folds it.
  regions[kRegionExpansion1] = {0x1F000000, 0x00800000, nullptr, &kMemoryOps, nullptr};
  // Expansion 2 starts right after the I/O window and ends at 0x1F804000, so its size follows from
  // the window constants.
  regions[kRegionExpansion2] = {kIoWindowBase + kIoWindowSize, 0x1F804000 - (kIoWindowBase + kIoWindowSize), nullptr,
                                &kMemoryOps, nullptr};
  regions[kRegionExpansion3] = {0x1FA00000, 0x00200000, nullptr, &kMemoryOps, nullptr};
  regions[kRegionCacheControl] = {0x5FFE0000, 0x200, nullptr, &kMemoryOps, nullptr};
  // The same Impl is handed back as the opaque pointer of both the boundary callback and the
  // fallback callback.
  ops.cop2_transfer = &Impl::cop2Transfer;
  ops.cop2_operation = &Impl::cop2Operation;
  ops.enable_ram = &Impl::enableRam;
  ops.block_boundary = &Impl::blockBoundary;
  ops.block_boundary_opaque = this;
  ops.fallback_admission = &Impl::fallbackAdmission;
  ops.fallback_opaque = this;
  ops.context = this;
}

// Idempotent and tried once: later calls answer true while a state exists and false after a failed
// attempt, which available() then reports.
bool Impl::ensureInitialized() {
  std::lock_guard lock(lifecycleMutex_);
  if (state != nullptr) return true;
  if (startAttempted) return false;
  startAttempted = true;
  // The count is raised before the limit test, so two concurrent starts each count themselves;
  // every refusal path undoes its own increment.
  const std::int32_t n = liveMachines.fetch_add(1);
  if (n >= kMaxLiveRecompilers) {
    liveMachines.fetch_sub(1);
    ostrel::error("executor", "refusing to initialize a {}. Dynarec machine in one process ({} already live)", n + 1,
                  n);
    return false;
  }
  state = dynarec_init("varnelt", regions, DYNAREC_REGION_COUNT, &ops);
  if (state == nullptr) {
    liveMachines.fetch_sub(1);
    ostrel::error("executor", "Dynarec initialization failed");
    return false;
  }
  // RAM and scratchpad stay behind the callbacks, which compiled code takes
  // only while a per-access hook is live.
  dynarec_inline_memory memory;
  memory.ram = core.ram();
  memory.scratchpad = core.scratchpad();
  memory.owners = core.ownerLedger.ownerWords();
  stampsOwners = memory.owners != nullptr;
  dynarec_set_inline_memory(state, &memory);
  live = dynarec_get_live_hooks(state);
  filter = dynarec_get_boundary_filter(state);
  // The watchdog reads the last block pc and the recompiler's register file; shutdown removes it
  // before destroying the state.
  psx::platform::Watchdog::watchGuest(&lastBlockPc, dynarec_get_registers(state)->gpr);
  return true;
}

// Decrements the live count only when a state was created, matching the increment of a successful
// start.
void Impl::shutdown() {
  if (state == nullptr) return;
  std::lock_guard lock(lifecycleMutex_);
  psx::platform::Watchdog::forgetGuest(&lastBlockPc);
  dynarec_destroy(state);
  state = nullptr;
  liveMachines.fetch_sub(1);
}

// Counts translated plus interpreted (fallback) instructions, as copyStatistics does.
std::uint64_t Impl::instructionTotal() const {
  const dynarec_execution_stats* stats = dynarec_get_execution_stats(state);
  return stats->counters[DYNAREC_STAT_EXECUTED_OPS] + stats->counters[DYNAREC_STAT_FALLBACK_OPS];
}

// Must run before every dynarec_execute: GPRs, LO/HI, COP0 and the GTE block, whose first 32 words
// are data registers and next 32 control registers.
void Impl::copyCoreToDynarec() {
  dynarec_registers& r = *dynarec_get_registers(state);
  std::copy_n(core.regs.begin(), 32, r.gpr);
  r.gpr[DYNAREC_REG_LO] = core.regs[kLo];
  r.gpr[DYNAREC_REG_HI] = core.regs[kHi];
  std::copy_n(core.cop0.begin(), kCop0Words, r.cp0);
  core.gte.bind();
  std::array<std::uint32_t, Gte::kRegisterWords> block{};
  core.gte.storeRegisters(block);
  std::copy_n(block.begin(), 32, r.cp2d);
  std::copy_n(block.begin() + 32, 32, r.cp2c);
}

// The reverse copy; r0 is forced to zero and pc is taken from dynarec_execute's return rather than
// from the register file.
void Impl::copyDynarecToCore(std::uint32_t pc) {
  const dynarec_registers& r = *dynarec_get_registers(state);
  std::copy_n(r.gpr, 32, core.regs.begin());
  core.regs[kZero] = 0;
  core.regs[kLo] = r.gpr[DYNAREC_REG_LO];
  core.regs[kHi] = r.gpr[DYNAREC_REG_HI];
  core.regs[kPc] = pc;
  std::copy_n(r.cp0, kCop0Words, core.cop0.begin());
  core.gte.bind();
  std::array<std::uint32_t, Gte::kRegisterWords> block{};
  std::copy_n(r.cp2d, 32, block.begin());
  std::copy_n(r.cp2c, 32, block.begin() + 32);
  core.gte.loadRegisters(block);
}

// The recompiler's counters are cumulative, so each call overwrites these fields instead of adding
// to them.
void Impl::copyStatistics() {
  const std::uint64_t* s = dynarec_get_execution_stats(state)->counters;
  ExecutorCounters& c = counters;
  c.translatedBlocks = s[DYNAREC_STAT_TRANSLATED_BLOCKS];
  c.executedBlocks = s[DYNAREC_STAT_EXECUTED_BLOCKS];
  c.executedInstructions = s[DYNAREC_STAT_EXECUTED_OPS] + s[DYNAREC_STAT_FALLBACK_OPS];
  c.cacheHits = s[DYNAREC_STAT_LUT_HITS];
  c.cacheMisses = s[DYNAREC_STAT_LUT_MISSES];
  c.dynarecCalls = s[DYNAREC_STAT_INVALIDATE_CALLS];
  c.wordsExamined = s[DYNAREC_STAT_INVALIDATE_WORDS];
  c.guardedCalls = s[DYNAREC_STAT_INVALIDATE_GUARDED];
  c.blockScans = s[DYNAREC_STAT_INVALIDATE_SCANS];
  c.revokedBlocks = s[DYNAREC_STAT_INVALIDATE_REVOKED];
  c.fallbackCalls = s[DYNAREC_STAT_FALLBACK_CALLS];
  c.fallbackInstructions = s[DYNAREC_STAT_FALLBACK_OPS];
  c.refusedCalls = s[DYNAREC_STAT_REFUSED_CALLS];
  const auto by = [&](unsigned reason) { return s[DYNAREC_STAT_FALLBACK_BY_REASON + reason]; };
  const auto refused = [&](unsigned reason) { return s[DYNAREC_STAT_REFUSED_BY_REASON + reason]; };
  c.compilationFailed = by(DYNAREC_FALLBACK_JIT_COMPILE_FAILURE);
  c.selfModifyingCode = by(DYNAREC_FALLBACK_SELF_MODIFYING_CODE);
  c.unsupportedBlock = by(DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW);
  c.loadDelayHazard = by(DYNAREC_FALLBACK_LOAD_DELAY_HAZARD);
  c.unsafeInstructionFetch = by(DYNAREC_FALLBACK_UNSAFE_FETCH);
  c.refusedCompilationFailed = refused(DYNAREC_FALLBACK_JIT_COMPILE_FAILURE);
  c.refusedSelfModifyingCode = refused(DYNAREC_FALLBACK_SELF_MODIFYING_CODE);
  c.refusedUnsupportedBlock = refused(DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW);
  c.refusedLoadDelayHazard = refused(DYNAREC_FALLBACK_LOAD_DELAY_HAZARD);
  c.refusedUnsafeInstructionFetch = refused(DYNAREC_FALLBACK_UNSAFE_FETCH);
}

ExecutionResult Impl::fault(std::uint32_t pc, std::uint64_t cycles, std::string message) {
  ++counters.faults;
  return {ExecutionExitReason::fault, pc, cycles, std::move(message)};
}

// Each budget exit is sorted by whether its resume pc lies in a loaded code image; a pc outside
// every image is logged along with the running tally.
ExecutionResult Impl::recordBudgetExit(std::uint32_t pc, std::uint64_t cycles, std::string message) {
  ++counters.exits;
  if (core.imageCatalog().resolve(pc)) {
    ++counters.pcInCodeImage;
  } else {
    ++counters.pcOutsideCodeImage;
    ostrel::error("dynarec",
                  "budget exit reported resume pc 0x{:08X}, which is NOT in any loaded code image; guest execution "
                  "will resume there. {} of {} budget exit(s) so far reported a pc outside every code image",
                  pc, counters.pcOutsideCodeImage, counters.exits);
  }
  return {ExecutionExitReason::budget_exhausted, pc, cycles, std::move(message)};
}

// After servicing, a pending execution-control request ends the run; if work still pends, the skip
// flag stops the next boundary from stopping again at once for the same work.
std::optional<ExecutionResult> Impl::servicePendingWorkAt(BoundaryContext& context, std::uint64_t cycles) {
  servicePendingWork(core);
  if (auto request = core.executionControl().consume(core.regs[kPc], cycles)) return request;
  if (core.pendingWork != 0) context.skipOnePendingWorkStop = true;
  return std::nullopt;
}

// Called before each translated block is entered. It records the pc and the writer latch, then
// picks a stop kind: 1 for the stop address, 3 for pending work, 2 for a host service; 0 continues
// the block.
int Impl::blockBoundary(dynarec_state* st, std::uint32_t pc, std::uint32_t*, void* opaque) noexcept {
  Impl& self = *static_cast<Impl*>(opaque);
  Core& core = self.core;
  self.lastBlockPc = pc;
  const dynarec_registers& r = *dynarec_get_registers(st);
  const std::uint32_t ra = r.gpr[31];
  std::uint32_t word = 0;
  // The word at ra - 8 is read only when the latch asks for it and ra - 8 lies in the low 8 MB of
  // its segment (bits 23..28 clear).
  if (core.writerLatch.needsCallWord(ra) && ((ra - 8) & 0x1F800000u) == 0) word = core.mem_r32(ra - 8);
  core.writerLatch.enterBlock(pc, ra, std::span<const std::uint32_t, 32>(r.gpr, 32), word);
  if (self.stampsOwners) self.live->writer_id = self.currentWriter();
  BoundaryContext* context = self.boundary;
  if (context == nullptr) outsideExecution();

  std::uint8_t kind = 0;
  if (context->stopAddress && pc == *context->stopAddress) {
    kind = 1;
  } else if (context->skipOnePendingWorkStop) {
    context->skipOnePendingWorkStop = false;
  } else if (core.pendingWork != 0 && core.nativeEntry == 0 && detail::machineClock(core) != nullptr) {
    kind = 3;
  }
  // Host services are tested only when no other stop was chosen.
  if (kind == 0 && context->dispatchHostServices) {
    // A pc nothing on the bus answers is no service: its fetch raises a bus error.
    const PcClass cls = core.nativeDispatcher().classify(pc);
    // An unowned pc counts as a service only when the recompiler maps it; otherwise the fetch is
    // left to raise the bus error.
    if (cls == PcClass::host_service || (cls == PcClass::unowned && dynarec_address_mapped(st, pc))) kind = 2;
  }
  if (kind == 0) {
    // Only blocks that are entered: a stop or a host service runs no guest block here.
    if (self.functionReach) self.functionReach->observe(pc);
    // Quiet marks let the recompiler skip this callback for pcs whose class holds.
    if (core.nativeDispatcher().classHolds(pc)) dynarec_boundary_mark_quiet(st, pc);
    self.syncFilterEnabled();
    return DYNAREC_BOUNDARY_CONTINUE;
  }
  // executeWithBoundary reads these after dynarec_execute returns with the block-boundary flag.
  context->stopKind = kind;
  context->stopPc = pc;
  return DYNAREC_BOUNDARY_STOP;
}

// Publishes the current stop pc, pc mask, pending-work pointer and revision pointer to the
// recompiler's boundary filter; any change to them bumps the generation so that entries cached
// under the old values are dropped.
void Impl::syncFilter() {
  dynarec_boundary_filter& f = *filter;
  const BoundaryContext* context = boundary;
  // Without a stop address the stop pc is 1, an odd value that no word-aligned block pc equals.
  const std::uint32_t stop = context != nullptr && context->stopAddress ? *context->stopAddress : 1;
  const std::uint32_t mask = functionReach != nullptr ? 0x7FE00003u : 0;
  if (stop != f.stop_pc || mask != f.pc_mask) ++f.generation;
  f.stop_pc = stop;
  f.pending = &core.pendingWork;
  // Classes count only while host services are dispatched; pcs found to be
  // guest code are marked as the callback sees them.
  const std::uint64_t* revision = context != nullptr && context->dispatchHostServices ? &core.codeRevision : nullptr;
  if (revision != f.revision) ++f.generation;
  f.revision = revision;
  // The function reach sees every entry outside main RAM (its mirrors too);
  // quiet marks hold only pcs it has recorded.
  f.pc_mask = mask;
  f.stack = core.writerLatch.storage();
  f.seen_pc = const_cast<std::uint32_t*>(&lastBlockPc);  // the stack keeps its own
  syncWriterEpoch();
  syncFilterEnabled();
}

// Two epochs: filter entries are tied to the code revision, and writer ids to the top of the
// dispatch stack together with the catalog revision.
void Impl::syncWriterEpoch() {
  // Entries remembered by the filter hold for one code revision.
  if (core.codeRevision != filterCodeRevision) {
    filterCodeRevision = core.codeRevision;
    ++filter->generation;
  }
  // Writer ids noted by block pc hold while the native dispatch and the
  // catalogue stay; the function is part of each note.
  const std::uint32_t dispatched = core.dispatchStack.top();
  const std::uint64_t revision = core.imageCatalog().revision();
  if (dispatched == writerEpochDispatched && revision == writerEpochRevision) return;
  writerEpochDispatched = dispatched;
  writerEpochRevision = revision;
  ++filter->writer_epoch;
  ++filter->generation;
}

// The filter is off outside an execution, while a skip flag waits, or when a function reach is
// attached but classes are not tested.
void Impl::syncFilterEnabled() {
  // A pending-work stop to skip must be seen by the callback; a function reach
  // relies on the quiet marks, which exist only while classes are tested.
  filter->enabled = boundary != nullptr && !boundary->skipOnePendingWorkStop &&
                    (functionReach == nullptr || filter->revision != nullptr);
}

// Load-delay-hazard fallbacks are always admitted and not counted; other fallbacks are admitted up
// to policy.blocks per execution. Example: with blocks 2 the first two are admitted and the third
// is refused with pc and reason recorded, which dynarec_execute reports as
// DYNAREC_EXIT_FALLBACK_REFUSED.
int Impl::fallbackAdmission(dynarec_state*, const dynarec_fallback_event* event, void* opaque) noexcept {
  Impl& self = *static_cast<Impl*>(opaque);
  BoundaryContext* context = self.boundary;
  if (context == nullptr) outsideExecution();
  if (event->reason == DYNAREC_FALLBACK_LOAD_DELAY_HAZARD) return 0;
  if (context->admittedFallbackBlocks < context->policy.blocks) {
    ++context->admittedFallbackBlocks;
    return 0;
  }
  context->refusedPc = event->pc;
  context->refusedReason = event->reason;
  return 1;
}

// Ignores the call; RAM access goes through the regions and inline memory set up at
// initialization.
void Impl::enableRam(dynarec_state*, bool) noexcept {}

// --- The executor ---

DynarecExecutor::DynarecExecutor(Core& core, FallbackPolicyProvider fallbackPolicy)
    : impl_(std::make_unique<Impl>(core, fallbackPolicy)) {}

// The ledger is logged at warn level when any fallback ran or was refused; the recompiler state is
// destroyed before the function reach is released.
DynarecExecutor::~DynarecExecutor() {
  Impl& m = *impl_;
  const bool fellBack = m.counters.fallbackCalls != 0 || m.counters.refusedCalls != 0;
  logLedger(m.counters, "shutdown", fellBack ? ostrel::Level::warn : ostrel::Level::info);
  reportStoreObserver(m.observerReport);
  m.shutdown();
  m.functionReach.reset();
}

const ExecutorCounters& DynarecExecutor::counters() const { return impl_->counters; }

// True until an initialization attempt has failed.
bool DynarecExecutor::available() const { return !(impl_->startAttempted && impl_->state == nullptr); }

// The old quiet marks are cleared so that the new reach observes every block pc from now on.
void DynarecExecutor::attachFunctionReach(std::unique_ptr<FunctionReach> reach) {
  impl_->functionReach = std::move(reach);
  // Entries marked quiet so far were never recorded by this one.
  if (impl_->state != nullptr) dynarec_boundary_forget_quiet(impl_->state);
}

// The running execution sees DYNAREC_EXIT_CHECK_INTERRUPT and returns to the loop, which then
// services work and control requests.
void DynarecExecutor::requestStop() {
  if (impl_->state != nullptr) dynarec_set_exit_flags(impl_->state, DYNAREC_EXIT_CHECK_INTERRUPT);
}

// Both invalidate calls are counted even without a state; the range end is exclusive, and an empty
// or inverted range invalidates nothing.
void DynarecExecutor::invalidate(GuestAddressRange range, ExecutableWriteSource source) {
  ++impl_->counters.invalidations;
  ++impl_->counters.invalidationsBySource[static_cast<std::size_t>(source)];
  if (impl_->state != nullptr && range.begin < range.end) {
    dynarec_invalidate(impl_->state, range.begin, range.end - range.begin);
  }
}

void DynarecExecutor::invalidateAll(ExecutableWriteSource source) {
  ++impl_->counters.invalidations;
  ++impl_->counters.invalidationsBySource[static_cast<std::size_t>(source)];
  if (impl_->state != nullptr) dynarec_invalidate_all(impl_->state);
}

// The return address becomes the stop address, so reaching it ends the run as guest_return.
ExecutionResult DynarecExecutor::executeFunction(std::uint32_t pc, std::uint32_t returnAddress,
                                                 ExecutionBudget budget) {
  return executeWithBoundary(pc, returnAddress, true, budget);
}

ExecutionResult DynarecExecutor::executeUntilExit(std::uint32_t pc, ExecutionBudget budget) {
  return executeWithBoundary(pc, std::nullopt, true, budget);
}

// Each pass of the loop runs one dynarec_execute and then handles the exit flags in a fixed order:
// refused fallback, rejected observer, execution-control request, unknown instruction, bus error,
// other faults, delay slot, syscall, break, boundary stop, interrupt check, then the cycle budget
// and pending work.
ExecutionResult DynarecExecutor::executeWithBoundary(std::uint32_t pc, std::optional<std::uint32_t> stopAddress,
                                                     bool dispatchHostServices, ExecutionBudget budget) {
  Impl& m = *impl_;
  Core& core = m.core;
  // The recompiler runs one execution at a time: a callback of a running one
  // (a device access, a COP2 command, a store observer) must not start another.
  if (m.running) {
    psx::fatalStop("executor", fmt::format("guest code at 0x{:08X} entered from inside a callback of the running "
                                           "execution (block 0x{:08X}); re-entering the recompiler is unsupported",
                                           pc, m.lastBlockPc));
  }
  ++m.counters.calls;
  if (!m.ensureInitialized()) return m.fault(pc, 0, "Dynarec initialization failed");

  // With no provider the default policy is used; an invalid policy faults before anything runs.
  const FallbackPolicy policy = m.fallbackPolicy != nullptr ? m.fallbackPolicy() : FallbackPolicy{};
  m.counters.maxBlocksPerExecution = policy.raw;
  if (!policy.valid) {
    ++m.counters.faults;
    logLedger(m.counters, "invalid-policy", ostrel::Level::error);
    return {ExecutionExitReason::fault, pc, 0,
            fmt::format("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT={} is invalid; expected a non-negative integer",
                        policy.raw)};
  }

  // The context lives on this stack frame; Impl::boundary points at it only during
  // dynarec_execute.
  Impl::BoundaryContext context;
  context.stopAddress = stopAddress;
  context.dispatchHostServices = dispatchHostServices;
  context.policy = policy;
  const std::uint64_t T = budget.ticks;
  const std::uint64_t H = budget.hostDispatches;
  std::uint64_t h = 0;
  std::uint64_t C = 0;
  // A zero tick budget returns at once with zero cycles; later passes check C against T before
  // running.
  if (T == 0) return {ExecutionExitReason::budget_exhausted, pc, 0, "cycle budget exhausted"};

  for (bool first = true;; first = false) {
    if (!first && C >= T) return {ExecutionExitReason::budget_exhausted, pc, C, "cycle budget exhausted"};
    context.stopKind = 0;
    context.stopPc = 0;
    const std::uint32_t runStart = pc;

    m.copyCoreToDynarec();
    dynarec_reset_cycle_count(m.state, 0);
    const std::uint64_t* stats = dynarec_get_execution_stats(m.state)->counters;
    const std::uint64_t translatedBefore = stats[DYNAREC_STAT_EXECUTED_OPS];
    const std::uint64_t interpretedBefore = stats[DYNAREC_STAT_FALLBACK_OPS];
    const std::uint64_t s0 = translatedBefore + interpretedBefore;
    m.segment.beginSegment(s0);

    // The slice is the remaining budget, trimmed to the next host turn and to the next device
    // event whenever those are non-zero and sooner.
    std::uint64_t R = T - C;
    psx::frame::Timing* clock = detail::machineClock(core);
    if (clock != nullptr) {
      const std::uint64_t turn = core.hostTurnClock.ticksUntilDue(core);
      if (turn != 0 && turn < R) R = turn;
      if (const auto device = clock->ticksUntilDeviceEvent(); device && *device != 0 && *device < R) R = *device;
    }
    // The slice is capped at 0x7FFFFFFF and doubled; example: R = 1000 gives target 2000, and any
    // larger R above the cap gives 0xFFFFFFFE.
    const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(R, 0x7FFFFFFF) * 2);

    std::uint32_t next = 0;
    {
      // The destructor restores the previous boundary and clears running even if dynarec_execute
      // unwinds with an exception.
      struct Nest {
        Impl& m;
        Impl::BoundaryContext* saved;
        ~Nest() {
          m.boundary = saved;
          m.running = false;
        }
      } nest{m, m.boundary};
      m.boundary = &context;
      m.running = true;
      SideEffectJournal::TranslatedExecutionScope translated(core);
      m.syncHooks();
      m.syncFilter();
      next = dynarec_execute(m.state, pc, target);
    }
    // The registers are copied back before any flag is read, so every handler below works on the
    // Core's registers.
    m.copyDynarecToCore(next);
    if (core.journal != nullptr) core.journal->stopDeferredDiscardedRun();

    m.copyStatistics();
    // Per-pass counts come from the cumulative stats taken before the run.
    const std::uint64_t translatedRun = stats[DYNAREC_STAT_EXECUTED_OPS] - translatedBefore;
    const std::uint64_t interpretedRun = stats[DYNAREC_STAT_FALLBACK_OPS] - interpretedBefore;
    if (m.observerReport.armed) {
      m.observerReport.translatedInstructions += translatedRun;
      m.observerReport.interpreterInstructions += interpretedRun;
    }
    const std::uint64_t ran = translatedRun + interpretedRun;
    if (clock != nullptr) {
      // Only the part the segment has not yet committed is accounted, in pieces of at most
      // 0xFFFFFFFF for the 32-bit accounting call.
      for (std::uint64_t rest = m.segment.uncommitted(ran); rest > 0;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, 0xFFFFFFFFu));
        accountGuestInstructions(core, piece);
        rest -= piece;
      }
      core.owner()->showIfDue();
    }
    C += ran;
    pc = next;

    const std::uint32_t flags = dynarec_exit_flags(m.state);
    if ((flags & DYNAREC_EXIT_FALLBACK_REFUSED) != 0) {
      ++m.counters.faults;
      logLedger(m.counters, "threshold-exceeded", ostrel::Level::error);
      return {ExecutionExitReason::fault, context.refusedPc, C,
              fmt::format("Dynarec fallback refused before interpreter execution: reason={}, admitted_blocks={}, "
                          "limit={}",
                          dynarec_fallback_reason_name(context.refusedReason), context.admittedFallbackBlocks,
                          context.policy.blocks)};
    }
    if ((flags & DYNAREC_EXIT_OBSERVER_REJECTED) != 0) {
      // A watched pc the recompiler cannot watch (a store in a delay slot, or code
      // loaded over it since the setting was checked): the diagnostic stops, the run goes on.
      if (!m.dropStoreObserver(pc)) {
        return m.fault(pc, C, "Dynarec selected-store observer rejected unsupported translated PC");
      }
      core.regs[kPc] = pc;
      continue;
    }
    if (auto request = core.executionControl().consume(core.regs[kPc], C)) return std::move(*request);
    // An unknown instruction is handled only when no segfault or out-of-memory flag comes with it.
    if ((flags & (DYNAREC_EXIT_SEGFAULT | DYNAREC_EXIT_NOMEM | DYNAREC_EXIT_UNKNOWN_OP)) == DYNAREC_EXIT_UNKNOWN_OP) {
      const bool delaySlot = (flags & DYNAREC_EXIT_DELAY_SLOT) != 0;
      const std::uint32_t word = core.mem_r32(pc);
      const UnknownOpOutcome outcome = classifyUnknownOp(word, core.cop0[kCop0Sr]);
      if (!outcome.raise) {
        // A usable coprocessor with nothing to do: the instruction passes.
        pc = delaySlot ? pastDelaySlot(core, pc - 4) : pc + 4;
        core.regs[kPc] = pc;
        continue;
      }
      if (outcome.raise) {
        // EPC, Cause and SR are changed even when no handler exists and the call faults.
        const std::uint32_t vector = takeException(core, pc, delaySlot, outcome);
        if (!enterGuestHandler(core, vector)) {
          return m.fault(pc, C,
                         fmt::format("{} exception (instruction 0x{:08X}) with no guest exception handler installed",
                                     outcome.code == kExcCoprocessorUnusable
                                         ? fmt::format("coprocessor {} unusable", outcome.coprocessor)
                                         : std::string("reserved instruction"),
                                     word));
        }
        ostrel::debug("executor", "exception {} at 0x{:08X} (instruction 0x{:08X}{}) -> 0x{:08X}", outcome.code, pc,
                      word, delaySlot ? ", delay slot" : "", vector);
        pc = vector;
        continue;
      }
    }
    // An access or fetch nothing on the bus answers: a bus error (BadVaddr stays).
    if ((flags & (DYNAREC_EXIT_DATA_BUS_ERROR | DYNAREC_EXIT_FETCH_BUS_ERROR)) != 0 &&
        (flags & (DYNAREC_EXIT_SEGFAULT | DYNAREC_EXIT_NOMEM | DYNAREC_EXIT_UNKNOWN_OP)) == 0) {
      const bool fetch = (flags & DYNAREC_EXIT_FETCH_BUS_ERROR) != 0;
      // A fetch bus error is never treated as a delay slot.
      const bool delaySlot = !fetch && (flags & DYNAREC_EXIT_DELAY_SLOT) != 0;
      const std::uint32_t code = fetch ? kExcInstructionBusError : kExcDataBusError;
      std::string what = fmt::format("instruction fetch at 0x{:08X}", pc);
      if (!fetch) {
        const std::uint32_t word = core.mem_r32(pc);
        what = fmt::format("data access at 0x{:08X} by instruction 0x{:08X}", accessAddress(core, word), word);
      }
      const std::uint32_t vector = takeException(core, pc, delaySlot, {true, code, 0});
      if (!enterGuestHandler(core, vector)) {
        return m.fault(pc, C, fmt::format("bus error exception ({}) with no guest exception handler installed", what));
      }
      ostrel::debug("executor", "bus error {} at 0x{:08X} ({}{}) -> 0x{:08X}", code, pc, what,
                    delaySlot ? ", delay slot" : "", vector);
      pc = vector;
      continue;
    }
    if ((flags & (DYNAREC_EXIT_SEGFAULT | DYNAREC_EXIT_NOMEM | DYNAREC_EXIT_UNKNOWN_OP)) != 0) {
      return m.fault(pc, C, "Dynarec execution fault");
    }
    // A delay-slot flag that reached this point with no other handled cause cannot be continued.
    if ((flags & DYNAREC_EXIT_DELAY_SLOT) != 0) {
      return m.fault(pc, C, "delay-slot exception continuation is unsupported");
    }
    if ((flags & DYNAREC_EXIT_SYSCALL) != 0) {
      // Status 0 continues after the syscall, 1 is an unsupported selector, and any other value
      // means no game context.
      const int status = handleSyscall(core, pc);
      if (status == 1) return m.fault(pc, C, "unsupported syscall selector");
      if (status != 0) return m.fault(pc, C, "syscall without game context");
      pc += 4;
      core.regs[kPc] = pc;
      continue;
    }
    if ((flags & DYNAREC_EXIT_BREAK) != 0) {
      // The break code is instruction bits 6..25; the run returns with pc already past the break.
      handleBreak(core, (core.mem_r32(pc) >> 6) & 0xFFFFF);
      pc += 4;
      core.regs[kPc] = pc;
      return {ExecutionExitReason::host_service, pc, C, "break"};
    }
    // stopKind is reset before each pass, so a boundary flag with kind 0 falls to the default case
    // and faults.
    if ((flags & DYNAREC_EXIT_BLOCK_BOUNDARY) != 0 && context.stopKind <= 3) {
      const std::uint32_t stopPc = context.stopPc;
      switch (context.stopKind) {
        case 1:
          return {ExecutionExitReason::guest_return, stopPc, C, {}};
        case 2: {
          // h counts the host dispatches of this execution; once it reaches H the run ends as a
          // budget exit at the service pc.
          if (h >= H) return m.recordBudgetExit(stopPc, C, "host dispatch budget exhausted");
          ++m.counters.hostDispatches;
          ExecutionResult result = dispatchGuestHostService(core, stopPc);
          result.cycles += C;
          // A dispatch that does not return ends the execution with its own result; its cycles
          // include the guest instructions run so far.
          if (!result.returned()) {
            if (result.reason == ExecutionExitReason::fault) {
              ostrel::error("executor",
                            "host dispatch to 0x{:08X} FAILED ({}); the block that produced this target began at "
                            "0x{:08X}",
                            stopPc, result.message, runStart);
            }
            return result;
          }
          ++h;
          pc = result.pc;
          continue;
        }
        case 3:
          // Execution resumes from the Core's pc, which servicing may have changed.
          if (auto result = m.servicePendingWorkAt(context, C)) return std::move(*result);
          pc = core.regs[kPc];
          continue;
        default:
          return m.fault(pc, C, "unclassified Dynarec boundary stop");
      }
    }
    // Pending work is serviced only with a machine clock, but a control request is consumed either
    // way.
    if ((flags & DYNAREC_EXIT_CHECK_INTERRUPT) != 0) {
      if (clock != nullptr) servicePendingWork(core);
      if (auto request = core.executionControl().consume(core.regs[kPc], C)) return std::move(*request);
      pc = core.regs[kPc];
      continue;
    }
    if (C >= T) return m.recordBudgetExit(pc, C, "cycle budget exhausted");
    // When nothing pends, pc stays at the value dynarec_execute returned.
    if (clock != nullptr && core.nativeEntry == 0 && core.pendingWork != 0) {
      if (auto result = m.servicePendingWorkAt(context, C)) return std::move(*result);
      pc = core.regs[kPc];
    }
  }
}

}  // namespace psx::cpu
