// A small test machine for the recompiler: 2 MiB RAM, BIOS, scratchpad and
// I/O window buffers, the region table, host callbacks, a PS-X EXE loader and
// a run loop that stops when the guest returns to the sentinel address.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dynarec/dynarec.h"

namespace dyntest {

inline constexpr uint32_t kSentinel = 0xDEAD0000u;
inline constexpr uint32_t kStackTop = 0x801FFF00u;
inline constexpr uint32_t kResults = 0x80100000u;  // where the table programs store their results
inline constexpr uint32_t kCode = 0x80010000u;     // where the hand-written programs go

struct RunResult {
  uint32_t pc = 0;
  uint32_t flags = 0;         // exit flags of the run that ended the loop
  uint32_t interrupt_stops = 0;  // runs ended by flag 0x01 and resumed
  bool returned = false;      // reached the sentinel
};

class Machine {
 public:
  // typed_ram: route RAM, scratchpad and I/O accesses through counting callbacks
  // instead of plain host memory. boundary: install the block-boundary callback.
  explicit Machine(bool typed_ram = false, bool boundary = true);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  dynarec_state* state() const { return state_; }
  // RAM and scratchpad reached inline by compiled code (with typed_ram), the
  // writer stamped into owners when given; the live hooks start clear.
  void enableInline(uint32_t* owners = nullptr);
  dynarec_live_hooks& live() { return *dynarec_get_live_hooks(state_); }
  uint8_t* scratch() { return scratch_.data(); }
  dynarec_registers& regs() { return *dynarec_get_registers(state_); }
  uint32_t& gpr(unsigned r) { return regs().gpr[r]; }

  uint32_t read32(uint32_t addr) const;
  void write32(uint32_t addr, uint32_t value);  // host-side, no invalidation
  void writeCode(uint32_t addr, const std::vector<uint32_t>& words);
  uint8_t* ram() { return ram_.data(); }

  // Loads a PS-X EXE; returns its entry pc and sets gp, sp and ra.
  uint32_t loadExe(const std::string& path);

  // Runs from pc until the guest jumps to the sentinel or a run ends with an
  // exit flag other than the interrupt check (which is resumed).
  RunResult run(uint32_t pc, uint32_t max_runs = 1000);

  // The same through the interpreter alone (which knows no boundary callback:
  // reaching the sentinel ends the run with a fault, reported as returned).
  RunResult interpret(uint32_t pc, uint32_t max_runs = 1000);

  // Raw dynarec_execute with a cycle target (boundary callback still active).
  uint32_t execute(uint32_t pc, uint32_t target);

  std::function<int(uint32_t pc, uint32_t* new_pc)> on_boundary;  // before the sentinel check
  std::function<int(const dynarec_fallback_event&)> on_fallback;
  uint32_t boundary_calls = 0;
  uint32_t typed_stores = 0;  // stores through the counting callbacks
  uint32_t typed_loads = 0;   // loads through the counting callbacks
  uint32_t cop2_ops = 0;
  std::function<void(uint32_t op)> on_cop2_operation;  // runs the command on a GTE
  std::vector<uint32_t> cop2_transfers;
  std::vector<bool> enable_ram_calls;


 private:
  RunResult runLoop(uint32_t pc, uint32_t max_runs, bool interpreted);
  static int boundary(dynarec_state*, uint32_t pc, uint32_t* new_pc, void* opaque);
  static int admission(dynarec_state*, const dynarec_fallback_event* ev, void* opaque);

  std::vector<uint8_t> ram_, bios_, scratch_, io_;
  dynarec_mem_region regions_[DYNAREC_REGION_COUNT];
  dynarec_state* state_ = nullptr;
};

// Instruction encoders for hand-made test code.
namespace enc {
constexpr uint32_t r(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t i(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t nop() { return 0; }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i(0x09, rs, rt, static_cast<uint32_t>(imm)); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i(0x0F, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i(0x0D, rs, rt, imm); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x21, rs, rt, rd); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i(0x23, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i(0x2B, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t base) { return i(0x29, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t base) { return i(0x28, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i(0x04, rs, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i(0x05, rs, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jr(uint32_t rs) { return r(0x08, rs, 0, 0); }
constexpr uint32_t syscall() { return 0x0000000C; }
constexpr uint32_t brk(uint32_t code = 0) { return (code << 6) | 0x0D; }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) { return (0x12u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return (0x12u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) { return (0x12u << 26) | (6u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t cfc2(uint32_t rt, uint32_t rd) { return (0x12u << 26) | (2u << 21) | (rt << 16) | (rd << 11); }
}  // namespace enc

// Guest register numbers.
enum : unsigned { zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10,
                  t3 = 11, s0 = 16, s1 = 17, gp = 28, sp = 29, fp = 30, ra = 31 };

// One of the recompiler's execution counters.
inline uint64_t counter(Machine& m, unsigned k) { return dynarec_get_execution_stats(m.state())->counters[k]; }

}  // namespace dyntest
