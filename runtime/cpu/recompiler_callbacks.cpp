// The recompiler's memory and COP2 callbacks: guest loads and stores that are not
// proven plain memory reach the Core's typed accessors after the device clock
// has caught up with the access; COP2 runs on the Core's GTE; vertex places
// follow projected vertices through registers and memory.
#include <optional>

#include "runtime/cpu/executor_impl.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/machine_access.h"
#include "runtime/cpu/side_effect_journal.h"

namespace psx::cpu {

using Impl = DynarecExecutor::Impl;

namespace {

// LW and SW can move a vertex place between a register and memory; SWC2 stores a GTE data register
// straight to memory.
constexpr std::uint32_t kOpLw = 35;
constexpr std::uint32_t kOpSw = 0x2B;
constexpr std::uint32_t kOpSwc2 = 0x3A;

unsigned rtOf(std::uint32_t op) { return (op >> 16) & 31; }

// Resets the precise place of each SXY slot whose word the recompiler changed.
void syncScreenFifo(Core& core, const dynarec_registers& r) {
  // The block holds 32 data words, then 32 control words. loadRegisters takes all of them, so
  // every GTE register is overwritten from the recompiler's copy.
  std::array<std::uint32_t, Gte::kRegisterWords> block{};
  std::copy_n(r.cp2d, 32, block.begin());
  std::copy_n(r.cp2c, 32, block.begin() + 32);
  core.gte.loadRegisters(block);
}

// Runs on the value just read. Only LW can give rt a place; the other loads listed below end any
// place rt carried.
void loadedPlaceRule(Core& core, std::uint32_t op, std::uint32_t address, std::uint32_t value) {
  VertexPlaces& places = core.vertexPlaces;
  if (!places.tracking()) return;
  const std::uint32_t opcode = op >> 26;
  if (opcode >= 39) return;
  const unsigned rt = rtOf(op);
  if (opcode == kOpLw) {
    // A filtered LW reports the loaded word to the face being assembled before the r0 check, so
    // this happens even when rt is r0.
    if (places.faceSortFiltered(op)) places.faceLoaded({core.writerLatch.currentFunction(), op, value});
    if (rt == 0) return;
    // A register that already carries a place is always re-resolved. Otherwise the load counts
    // only if the word at the address has a recorded place; wordIndex yields nothing for addresses
    // it does not cover.
    if (!places.carries(rt)) {
      const std::optional<std::uint32_t> index = VertexPlaces::wordIndex(address);
      if (!index || !places.hasPlace(*index)) return;
    }
    places.loadedPlaced(rt, places.at(address, value), value);
    return;
  }
  switch (opcode) {
    case 32: case 33: case 34: case 36: case 37: case 38: case 27:
      if (places.carries(rt)) places.drop(rt);
      break;
    default:
      break;
  }
}

// A place is noted for the stored address only while the stored word still equals the tracked
// screen value.
void storedPlaceRule(Core& core, std::uint32_t op, std::uint32_t address, std::uint32_t value) {
  VertexPlaces& places = core.vertexPlaces;
  if (!places.tracking()) return;
  const std::uint32_t opcode = op >> 26;
  const unsigned rt = rtOf(op);
  if (opcode == kOpSwc2 && rt >= 12 && rt <= 15) {
    // min(rt, 14u) - 12 maps data registers 12, 13 and 14 to projected slots 0, 1 and 2, and maps
    // 15 to slot 2 as well.
    const psx::gte::ProjectedVertex v = core.gte.projected(std::min(rt, 14u) - 12);
    if (v.sxy == value) {
      NotedPlace place{};
      place.place = v.place;
      place.site = core.writerLatch.currentFunction();
      places.note(address, value, place);
    }
    return;
  }
  if (opcode == kOpSw && places.carries(rt) && places.carried(rt).value == value) {
    const NotedPlace& place = places.carried(rt).place;
    const std::uint32_t face = places.face().function;
    // If rt was filled by a load and the current face belongs to the function that noted the
    // place, the place is rewritten through inFace. A face function of 0 never matches.
    if (places.loaded(rt) && face != 0 && face == place.site) {
      places.note(address, value, places.inFace(place));
    } else {
      places.note(address, value, place);
    }
  }
}

}  // namespace

// Every memory callback calls this before its access, so a device register sees guest time up to
// this instruction. Each call is counted. Only I/O-window addresses commit time, and a journal
// that withholds guest time blocks the commit.
void Impl::commitDeviceClock(std::uint32_t address) {
  ++counters.memoryCallbacks;
  if (address < kIoWindowBase || address >= kIoWindowBase + kIoWindowSize) return;
  psx::frame::Timing* clock = detail::machineClock(core);
  if (clock == nullptr || (core.journal != nullptr && core.journal->withholdsGuestTime())) return;
  // commitThrough returns the instructions not yet committed. For example, if time was committed
  // through 1000 and the total is now 1040, it returns 40, and a second call at 1040 returns 0.
  const std::uint32_t fresh = segment.commitThrough(instructionTotal());
  if (fresh == 0) return;
  ++counters.deviceClockCommits;
  counters.deviceClockCommitInstructions += fresh;
  clock->advanceGuestInstructionTicks(fresh);
}

namespace {
const ostrel::Channel kOtAttrChannel{"otattr"};
}  // namespace

// Runs after each callback because the call may have armed rollback, a store watch, a journal or
// OT watches, or changed place state. Recompiled code reads live to choose which hooks it calls
// next.
void Impl::syncHooks() {
  dynarec_live_hooks& live = *this->live;
  const VertexPlaces& places = core.vertexPlaces;
  const bool storeHooks = core.rollback.armed() || core.storeWatch.armed() || core.journal != nullptr ||
                          core.otAttr.hasWatches() || kOtAttrChannel.on();
  const std::uint64_t* words = places.presenceWords();
  const bool tracking = places.tracking();
  // Presence words alone turn on place hooks for stores. Loaded words, carried registers and the
  // face filter are published only while tracking.
  live.hooks = (storeHooks ? DYNAREC_HOOK_STORES : 0u) | (words != nullptr || tracking ? DYNAREC_HOOK_PLACES : 0u);
  live.place_words = words;
  live.place_words_loaded = tracking ? words : nullptr;
  live.place_carry = tracking ? places.carriedMask() : 0;
  live.place_faces = tracking ? places.faceFilter() : 0;
  // A callback may have moved the code revision: remembered block entries go.
  syncWriterEpoch();
  if (stampsOwners) live.writer_id = currentWriter();
}

std::uint32_t Impl::currentWriter() {
  const std::uint32_t block = core.writerLatch.lastBlockPc();
  const std::uint32_t function = core.writerLatch.currentFunction();
  const std::uint32_t dispatched = core.dispatchStack.top();
  const std::uint64_t revision = core.imageCatalog().revision();
  // The slot is (block >> 2) ^ (function >> 4) ^ dispatched, modulo the cache size. For example,
  // block 0x100, function 0x200 and dispatched 0 give 0x40 ^ 0x20 = 0x60. Keys that collide evict
  // each other.
  WriterCacheEntry& e = writerCache[((block >> 2) ^ (function >> 4) ^ dispatched) % writerCache.size()];
  // A slot is reused only when all key fields and the catalog revision match, so a new code
  // revision always takes a fresh port from the owner ledger.
  if (e.id == 0 || e.block != block || e.function != function || e.dispatched != dispatched ||
      e.revision != revision) {
    e = WriterCacheEntry{block, function, dispatched, core.ownerLedger.port(psx::present::WriterKind::guest),
                         revision};
  }
  // Filtered entries of this block take it from the recompiler's notes.
  dynarec_boundary_note_writer(state, block, function, e.id);
  return e.id;
}

void Impl::storeByte(dynarec_state* st, std::uint32_t, void*, std::uint32_t address, std::uint8_t value) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  self.core.mem_w8(address, value, ExecutableWriteSource::cpu);
  self.syncHooks();
}

void Impl::storeHalf(dynarec_state* st, std::uint32_t, void*, std::uint32_t address, std::uint16_t value) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  self.core.mem_w16(address, value, ExecutableWriteSource::cpu);
  self.syncHooks();
}

// Only the word store applies the place rule, and it does so after the write, so a noted place
// matches what memory now holds.
void Impl::storeWord(dynarec_state* st, std::uint32_t op, void*, std::uint32_t address, std::uint32_t value) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  self.core.mem_w32(address, value, ExecutableWriteSource::cpu);
  storedPlaceRule(self.core, op, address, value);
  self.syncHooks();
}

void Impl::storeUnalignedWord(dynarec_state* st, std::uint32_t, void*, std::uint32_t address, std::uint32_t value) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  self.core.mem_w32(address, value, ExecutableWriteSource::cpu);
  self.syncHooks();
}

std::uint32_t Impl::loadByte(dynarec_state* st, std::uint32_t op, void*, std::uint32_t address) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  const std::uint32_t value = self.core.mem_r8(address);
  loadedPlaceRule(self.core, op, address, value);
  self.syncHooks();
  return value;
}

std::uint32_t Impl::loadHalf(dynarec_state* st, std::uint32_t op, void*, std::uint32_t address) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  const std::uint32_t value = self.core.mem_r16(address);
  loadedPlaceRule(self.core, op, address, value);
  self.syncHooks();
  return value;
}

std::uint32_t Impl::loadWord(dynarec_state* st, std::uint32_t op, void*, std::uint32_t address) noexcept {
  Impl& self = of(st);
  self.commitDeviceClock(address);
  const std::uint32_t value = self.core.mem_r32(address);
  loadedPlaceRule(self.core, op, address, value);
  self.syncHooks();
  return value;
}

// Aggregate initialisation is positional: each function must sit in the slot dynarec_mem_ops
// declares for it. loadWord fills two slots.
const dynarec_mem_ops Impl::kMemoryOps = {
    &Impl::storeByte, &Impl::storeHalf, &Impl::storeWord, &Impl::loadByte,
    &Impl::loadHalf,  &Impl::loadWord,  &Impl::loadWord,  &Impl::storeUnalignedWord,
};

// The recompiler's register copy is pushed into the Core's GTE, the command runs, and all 64 words
// are copied back, so the next recompiled instruction sees the results.
void Impl::cop2Operation(dynarec_state* st, std::uint32_t op) noexcept {
  Impl& self = of(st);
  Core& core = self.core;
  dynarec_registers& r = *dynarec_get_registers(st);
  core.gte.bind();
  syncScreenFifo(core, r);
  core.gte.execute(op);
  std::array<std::uint32_t, Gte::kRegisterWords> block{};
  core.gte.storeRegisters(block);
  std::copy_n(block.begin(), 32, r.cp2d);
  std::copy_n(block.begin() + 32, 32, r.cp2c);
  self.syncHooks();
}

namespace {

void transferPlaces(Core& core, std::uint32_t op, std::uint32_t value) {
  VertexPlaces& places = core.vertexPlaces;
  const std::uint32_t rs = (op >> 21) & 31;
  const unsigned rt = rtOf(op);
  const std::uint32_t rd = (op >> 11) & 31;
  constexpr std::uint32_t kMf = 0, kCf = 2, kCt = 6;
  // A move into control register 7 is handled even without tracking. The carried place becomes the
  // depth override only if rt carries one whose value equals the word written; otherwise the
  // override is cleared. The face always ends here.
  if (rs == kCt && rd == 7) {
    if (places.tracking() && places.carries(rt) && places.carried(rt).value == value) {
      core.gte.adoptDepthOverride(places.carried(rt).place);
    } else {
      core.gte.clearDepthOverride();
    }
    places.endFace();
    return;
  }
  if (!places.tracking()) return;
  if (rs == kMf && rd >= 12 && rd <= 15) {
    const psx::gte::ProjectedVertex v = core.gte.projected(std::min(rd, 14u) - 12);
    if (v.sxy == value) {
      NotedPlace place{};
      place.place = v.place;
      place.site = core.writerLatch.currentFunction();
      places.carry(rt, value, place);
    } else if (places.carries(rt)) {
      places.drop(rt);
    }
    return;
  }
  // Any other move into rt replaces its contents, so its place is dropped. Moves into GTE
  // registers leave places unchanged.
  if (rs == kCf || rs == kMf) {
    if (places.carries(rt)) places.drop(rt);
  }
}

}  // namespace

void Impl::cop2Transfer(dynarec_state* st, std::uint32_t op, std::uint32_t value) noexcept {
  // Only the coprocessor-2 major opcode 0x12 with bit 25 clear, a register move, reaches the place
  // logic.
  if ((op >> 26) != 0x12 || (op & (1u << 25)) != 0) return;
  Impl& self = of(st);
  transferPlaces(self.core, op, value);
  self.syncHooks();
}

}  // namespace psx::cpu
