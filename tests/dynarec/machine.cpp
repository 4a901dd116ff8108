/*
 * Builds a small guest machine around the recompiler. Host buffers back RAM, BIOS, scratchpad and
 * I/O, and a region table adds three RAM mirrors. Callbacks reach the Machine through the context
 * and opaque pointers set to this, so they count operations, transfers, RAM switches, stores and
 * loads. The constructor creates the state and the destructor frees it. The mirror entries and
 * those pointers point into this object, which is why copying is disabled. runLoop repeats
 * dynarec_execute or dynarec_run_interpreter, resuming after interrupt checks, until the sentinel
 * is reached or another exit flag appears.
 */
#include "tests/dynarec/machine.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace dyntest {

namespace {

// Recovers the Machine from the context pointer the constructor passes as cb.context; only
// meaningful for states a Machine created.
Machine* self(dynarec_state* st) { return static_cast<Machine*>(dynarec_get_context(st)); }

template <typename T>
void typedStore(dynarec_state* st, void* host, uint32_t addr, T v) {
  std::memcpy(host, &v, sizeof v);
  ++self(st)->typed_stores;
  dynarec_invalidate(st, addr, sizeof v);  // as the machine's stores do for cpu writes
}
template <typename T>
uint32_t typedLoad(dynarec_state* st, const void* host) {
  T v;
  std::memcpy(&v, host, sizeof v);
  ++self(st)->typed_loads;
  return v;
}

// Initialised by position, so the order must match dynarec_mem_ops: stores of 8, 16 and 32 bits,
// four loads whose last two both read 32 bits, and a final 32-bit store.
const dynarec_mem_ops kTypedOps = {
    [](dynarec_state* st, uint32_t, void* h, uint32_t a, uint8_t v) { typedStore(st, h, a, v); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t a, uint16_t v) { typedStore(st, h, a, v); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t a, uint32_t v) { typedStore(st, h, a, v); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t) { return typedLoad<uint8_t>(st, h); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t) { return typedLoad<uint16_t>(st, h); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t) { return typedLoad<uint32_t>(st, h); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t) { return typedLoad<uint32_t>(st, h); },
    [](dynarec_state* st, uint32_t, void* h, uint32_t a, uint32_t v) { typedStore(st, h, a, v); },
};

// Reads four bytes at the given offset in host byte order; loadExe has already checked the file is
// at least 2048 bytes, which covers offsets 0x10 to 0x1F.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

// RAM is 2 MiB at 0, BIOS 512 KiB at 0x1FC00000, scratchpad 1 KiB at 0x1F800000 and I/O 8 KiB at
// 0x1F801000. BIOS never gets the counting ops, and without typed_ram no region has any.
Machine::Machine(bool typed_ram, bool with_boundary)
    : ram_(0x200000), bios_(0x80000), scratch_(0x400), io_(0x2000) {
  const dynarec_mem_ops* ops = typed_ram ? &kTypedOps : nullptr;
  regions_[DYNAREC_REGION_RAM] = {0x00000000, 0x200000, ram_.data(), ops, nullptr};
  regions_[DYNAREC_REGION_BIOS] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
  regions_[DYNAREC_REGION_SCRATCHPAD] = {0x1F800000, 0x400, scratch_.data(), ops, nullptr};
  regions_[DYNAREC_REGION_HW] = {0x1F801000, 0x2000, io_.data(), ops, nullptr};
  // Mirrors m = 0, 1, 2 start at 0x200000, 0x400000 and 0x600000, each 2 MiB with no buffer of
  // their own and a pointer to the RAM entry.
  for (unsigned m = 0; m < 3; ++m)
    regions_[DYNAREC_REGION_MIRROR0 + m] = {0x00200000u * (m + 1), 0x200000, nullptr, nullptr,
                                            &regions_[DYNAREC_REGION_RAM]};
  dynarec_ops cb;
  cb.cop2_operation = [](dynarec_state* st, uint32_t op) {
    ++self(st)->cop2_ops;
    if (self(st)->on_cop2_operation) self(st)->on_cop2_operation(op);
  };
  cb.cop2_transfer = [](dynarec_state* st, uint32_t, uint32_t v) { self(st)->cop2_transfers.push_back(v); };
  cb.enable_ram = [](dynarec_state* st, bool on) { self(st)->enable_ram_calls.push_back(on); };
  // Without with_boundary no boundary callback is set, though its opaque pointer still is.
  if (with_boundary) cb.block_boundary = boundary;
  cb.block_boundary_opaque = this;
  cb.fallback_admission = admission;
  cb.fallback_opaque = this;
  cb.context = this;
  // Throws on failure, so a constructed Machine always holds a state.
  state_ = dynarec_init("test", regions_, DYNAREC_REGION_COUNT, &cb);
  if (!state_) throw std::runtime_error("dynarec_init failed");
}

Machine::~Machine() { dynarec_destroy(state_); }

void Machine::enableInline(uint32_t* owners) {
  dynarec_inline_memory memory;
  memory.ram = ram_.data();
  memory.scratchpad = scratch_.data();
  memory.owners = owners;
  // A nonzero answer from dynarec_set_inline_memory becomes an exception rather than a silent
  // fallback.
  if (dynarec_set_inline_memory(state_, &memory) != 0) throw std::runtime_error("inline memory refused");
}

// Counts every call. The test hook answers first and any answer other than CONTINUE is passed on
// unchanged; otherwise only the sentinel pc stops the run.
int Machine::boundary(dynarec_state*, uint32_t pc, uint32_t* new_pc, void* opaque) {
  auto* m = static_cast<Machine*>(opaque);
  ++m->boundary_calls;
  if (m->on_boundary) {
    const int answer = m->on_boundary(pc, new_pc);
    if (answer != DYNAREC_BOUNDARY_CONTINUE) return answer;
  }
  return pc == kSentinel ? DYNAREC_BOUNDARY_STOP : DYNAREC_BOUNDARY_CONTINUE;
}

// With no on_fallback the answer is 0, which lets fallbacks run; the refusal test returns 1 to
// refuse one.
int Machine::admission(dynarec_state*, const dynarec_fallback_event* ev, void* opaque) {
  auto* m = static_cast<Machine*>(opaque);
  return m->on_fallback ? m->on_fallback(*ev) : 0;
}

// The 0x1FFFFC mask keeps the 2 MiB offset and clears the low two bits, so segment and mirror
// addresses land in RAM: 0x80040013 reads offset 0x40010.
uint32_t Machine::read32(uint32_t addr) const {
  uint32_t v;
  std::memcpy(&v, ram_.data() + (addr & 0x1FFFFC), 4);
  return v;
}

void Machine::write32(uint32_t addr, uint32_t value) { std::memcpy(ram_.data() + (addr & 0x1FFFFC), &value, 4); }

// Writes consecutive words at addr, addr + 4 and so on through write32, so nothing is invalidated
// here.
void Machine::writeCode(uint32_t addr, const std::vector<uint32_t>& words) {
  for (size_t k = 0; k < words.size(); ++k) write32(addr + 4 * static_cast<uint32_t>(k), words[k]);
}

uint32_t Machine::loadExe(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> exe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (exe.size() < 2048 || std::memcmp(exe.data(), "PS-X EXE", 8) != 0)
    throw std::runtime_error("not a PS-X EXE: " + path);
  const uint32_t pc = le32(exe, 0x10), gp_value = le32(exe, 0x14);
  const uint32_t t_addr = le32(exe, 0x18), t_size = le32(exe, 0x1C);
  // The text must fit both in the file after the 2048-byte header and in RAM after masking; the
  // uint64_t sum keeps a huge size from wrapping. For example, t_addr 0x80010000 copies to offset
  // 0x10000.
  if (t_size > exe.size() - 2048 || (t_addr & 0x1FFFFF) + uint64_t{t_size} > ram_.size())
    throw std::runtime_error("PS-X EXE text does not fit: " + path);
  std::memcpy(ram_.data() + (t_addr & 0x1FFFFF), exe.data() + 2048, t_size);
  gpr(gp) = gp_value;
  gpr(sp) = kStackTop;
  gpr(ra) = kSentinel;
  return pc;
}

uint32_t Machine::execute(uint32_t pc, uint32_t target) { return dynarec_execute(state_, pc, target); }

RunResult Machine::run(uint32_t pc, uint32_t max_runs) {
  return runLoop(pc, max_runs, false);
}

RunResult Machine::interpret(uint32_t pc, uint32_t max_runs) {
  return runLoop(pc, max_runs, true);
}

// Each run starts from cycle count 0 with a 0x7FFFFFFF target. The sentinel counts as a return
// only from the interpreter or with the boundary flag. A lone interrupt-check flag is counted and
// resumed at the returned pc, any other nonzero flag ends the loop, and zero flags just run again.
// After max_runs the last result comes back with returned false.
RunResult Machine::runLoop(uint32_t pc, uint32_t max_runs, bool interpreted) {
  RunResult result;
  for (uint32_t n = 0; n < max_runs; ++n) {
    dynarec_reset_cycle_count(state_, 0);
    if (interpreted) {
      // The interpreter's stderr output is captured and discarded.
      testing::internal::CaptureStderr();  // the fault report at the sentinel
      pc = dynarec_run_interpreter(state_, pc, 0x7FFFFFFF);
      testing::internal::GetCapturedStderr();
    } else {
      pc = dynarec_execute(state_, pc, 0x7FFFFFFF);
    }
    result.pc = pc;
    result.flags = dynarec_exit_flags(state_);
    if (pc == kSentinel && (interpreted || (result.flags & DYNAREC_EXIT_BLOCK_BOUNDARY))) {
      result.returned = true;
      return result;
    }
    if (result.flags == DYNAREC_EXIT_CHECK_INTERRUPT) {
      ++result.interrupt_stops;
      continue;
    }
    if (result.flags) return result;
  }
  return result;
}

}  // namespace dyntest
