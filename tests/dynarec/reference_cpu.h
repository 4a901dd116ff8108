// A plain R3000 model for the random programs: one instruction at a time from
// the guest words, with the branch delay slot and the load delay as a pending
// register write, written apart from the recompiler (own decoding, no opcode
// lists, no passes) so that it can judge both of the recompiler's paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/dynarec/random_program.h"

namespace dyntest::random_program {

class ReferenceCpu {
 public:
  // Runs from kCode until the SYSCALL at kExit, the first pc outside the
  // program (a branch past its end: no exit flag), or `limit` instructions.
  static Outcome run(const std::vector<uint32_t>& code, const Start& start, uint32_t limit = 100000) {
    ReferenceCpu cpu(code, start);
    cpu.execute(limit);
    Outcome out;
    for (unsigned r = 0; r < 32; ++r) out.gpr[r] = cpu.r_[r];
    out.gpr[32] = cpu.lo_;
    out.gpr[33] = cpu.hi_;
    out.data = cpu.data_;
    out.scratch = cpu.scratch_;
    out.pc = cpu.pc_;
    out.ops = cpu.ops_;
    out.exit_flags = cpu.exit_;
    return out;
  }

 private:
  struct Pending {
    unsigned reg = 0;
    uint32_t value = 0;
  };

  ReferenceCpu(const std::vector<uint32_t>& code, const Start& start)
      : code_(code), data_(start.data), scratch_(start.scratch), lo_(start.lo), hi_(start.hi) {
    for (unsigned r = 0; r < 32; ++r) r_[r] = start.gpr[r];
    r_[0] = 0;
  }

  static unsigned rs(uint32_t w) { return (w >> 21) & 31; }
  static unsigned rt(uint32_t w) { return (w >> 16) & 31; }
  static unsigned rd(uint32_t w) { return (w >> 11) & 31; }
  static unsigned sa(uint32_t w) { return (w >> 6) & 31; }
  static uint32_t simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w))); }

  // Host byte of a guest address: the data window of RAM (any segment or
  // mirror) or the scratchpad; the generator reaches nothing else.
  uint8_t* byte(uint32_t address) {
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys < 0x800000u) {
      const uint32_t offset = (phys & 0x1FFFFFu) - (kData & 0x1FFFFFu);
      return offset < data_.size() ? &data_[offset] : nullptr;
    }
    if (phys >= 0x1F800000u && phys < 0x1F800400u) return &scratch_[phys - 0x1F800000u];
    return nullptr;
  }
  uint32_t read(uint32_t address, unsigned bytes) {
    uint32_t v = 0;
    for (unsigned k = 0; k < bytes; ++k) {
      const uint8_t* p = byte(address + k);
      if (!p) {
        exit_ = DYNAREC_EXIT_SEGFAULT;
        return 0;
      }
      v |= uint32_t{*p} << (8 * k);
    }
    return v;
  }
  void write(uint32_t address, uint32_t value, unsigned bytes) {
    for (unsigned k = 0; k < bytes; ++k) {
      uint8_t* p = byte(address + k);
      if (!p) {
        exit_ = DYNAREC_EXIT_SEGFAULT;
        return;
      }
      *p = static_cast<uint8_t>(value >> (8 * k));
    }
  }

  void execute(uint32_t limit) {
    uint32_t next = kCode + 4;
    for (; ops_ < limit && exit_ == 0;) {
      if (pc_ == kExit) {  // the SYSCALL there counts, and the run stops on it
        ++ops_;
        exit_ = DYNAREC_EXIT_SYSCALL;
        land();
        return;
      }
      const uint32_t index = (pc_ - kCode) / 4;
      if (pc_ < kCode || index >= code_.size()) {
        land();
        return;
      }
      uint32_t after = next + 4;
      step(code_[index], next, after);
      ++ops_;
      pc_ = next;
      next = after;
    }
  }

  // A load still on its way when the run stops.
  void land() {
    if (pending_.reg) r_[pending_.reg] = pending_.value;
    pending_ = {};
  }

  // One instruction at pc_; `next` is its successor (the delay slot after a
  // jump), `after` the one that follows, which a taken jump replaces.
  void step(uint32_t w, uint32_t next, uint32_t& after) {
    const Pending landing = pending_;
    pending_ = {};
    unsigned written = 0;  // the register this instruction writes now
    uint32_t value = 0;
    auto set = [&](unsigned reg, uint32_t v) {
      written = reg;
      value = v;
    };
    const uint32_t s = r_[rs(w)], t = r_[rt(w)];
    const uint32_t address = s + simm(w);
    const uint32_t branch_target = next + (simm(w) << 2);
    switch (w >> 26) {
      case 0x00:
        switch (w & 0x3F) {
          case 0x00: set(rd(w), t << sa(w)); break;
          case 0x02: set(rd(w), t >> sa(w)); break;
          case 0x03: set(rd(w), static_cast<uint32_t>(static_cast<int32_t>(t) >> sa(w))); break;
          case 0x04: set(rd(w), t << (s & 31)); break;
          case 0x06: set(rd(w), t >> (s & 31)); break;
          case 0x07: set(rd(w), static_cast<uint32_t>(static_cast<int32_t>(t) >> (s & 31))); break;
          case 0x08: after = s; break;
          case 0x09:
            after = s;
            set(rd(w), pc_ + 8);
            break;
          case 0x0C: exit_ = DYNAREC_EXIT_SYSCALL; break;
          case 0x10: set(rd(w), hi_); break;
          case 0x11: hi_ = s; break;
          case 0x12: set(rd(w), lo_); break;
          case 0x13: lo_ = s; break;
          case 0x18: {
            const int64_t p = int64_t{static_cast<int32_t>(s)} * static_cast<int32_t>(t);
            lo_ = static_cast<uint32_t>(p);
            hi_ = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            break;
          }
          case 0x19: {
            const uint64_t p = uint64_t{s} * t;
            lo_ = static_cast<uint32_t>(p);
            hi_ = static_cast<uint32_t>(p >> 32);
            break;
          }
          case 0x1A: {
            const auto n = static_cast<int32_t>(s), d = static_cast<int32_t>(t);
            if (d == 0) {
              lo_ = n < 0 ? 1 : 0xFFFFFFFFu;
              hi_ = s;
            } else if (s == 0x80000000u && d == -1) {
              lo_ = 0x80000000u;
              hi_ = 0;
            } else {
              lo_ = static_cast<uint32_t>(n / d);
              hi_ = static_cast<uint32_t>(n % d);
            }
            break;
          }
          case 0x1B:
            lo_ = t ? s / t : 0xFFFFFFFFu;
            hi_ = t ? s % t : s;
            break;
          case 0x20:
          case 0x21: set(rd(w), s + t); break;  // no overflow trap, as the machine runs it
          case 0x22:
          case 0x23: set(rd(w), s - t); break;
          case 0x24: set(rd(w), s & t); break;
          case 0x25: set(rd(w), s | t); break;
          case 0x26: set(rd(w), s ^ t); break;
          case 0x27: set(rd(w), ~(s | t)); break;
          case 0x2A: set(rd(w), static_cast<int32_t>(s) < static_cast<int32_t>(t)); break;
          case 0x2B: set(rd(w), s < t); break;
          default: exit_ = DYNAREC_EXIT_UNKNOWN_OP; break;
        }
        break;
      case 0x01: {  // BLTZ, BGEZ and their linking forms: the link is written even when not taken
        const bool taken = (rt(w) & 1) ? static_cast<int32_t>(s) >= 0 : static_cast<int32_t>(s) < 0;
        if (taken) after = branch_target;
        if ((rt(w) & 0x1E) == 0x10) set(31, pc_ + 8);
        break;
      }
      case 0x02: after = (next & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2); break;
      case 0x03:
        after = (next & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        set(31, pc_ + 8);
        break;
      case 0x04: if (s == t) after = branch_target; break;
      case 0x05: if (s != t) after = branch_target; break;
      case 0x06: if (static_cast<int32_t>(s) <= 0) after = branch_target; break;
      case 0x07: if (static_cast<int32_t>(s) > 0) after = branch_target; break;
      case 0x08:
      case 0x09: set(rt(w), s + simm(w)); break;
      case 0x0A: set(rt(w), static_cast<int32_t>(s) < static_cast<int32_t>(simm(w))); break;
      case 0x0B: set(rt(w), s < simm(w)); break;
      case 0x0C: set(rt(w), s & (w & 0xFFFF)); break;
      case 0x0D: set(rt(w), s | (w & 0xFFFF)); break;
      case 0x0E: set(rt(w), s ^ (w & 0xFFFF)); break;
      case 0x0F: set(rt(w), (w & 0xFFFF) << 16); break;
      // Loads: the value waits one instruction. LWL and LWR merge into the
      // value still on its way to their register, if there is one.
      case 0x20: pending_ = {rt(w), static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(read(address, 1))))}; break;
      case 0x21: pending_ = {rt(w), static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(read(address, 2))))}; break;
      case 0x23: pending_ = {rt(w), read(address, 4)}; break;
      case 0x24: pending_ = {rt(w), read(address, 1)}; break;
      case 0x25: pending_ = {rt(w), read(address, 2)}; break;
      case 0x22:
      case 0x26: {
        const uint32_t old = landing.reg == rt(w) && rt(w) != 0 ? landing.value : t;
        const uint32_t word = read(address & ~3u, 4);
        const unsigned k = address & 3;
        uint32_t v;
        if ((w >> 26) == 0x22)  // LWL: the word's low bytes into the register's high end
          v = k == 3 ? word : (old & (0x00FFFFFFu >> (8 * k))) | (word << (24 - 8 * k));
        else  // LWR: the word's high bytes into the register's low end
          v = k == 0 ? word : (old & ~(0xFFFFFFFFu >> (8 * k))) | (word >> (8 * k));
        pending_ = {rt(w), v};
        if (landing.reg == rt(w)) landing_consumed_ = true;
        break;
      }
      case 0x28: write(address, t, 1); break;
      case 0x29: write(address, t, 2); break;
      case 0x2B: write(address, t, 4); break;
      case 0x2A:
      case 0x2E: {
        const uint32_t word = read(address & ~3u, 4);
        const unsigned k = address & 3;
        uint32_t v;
        if ((w >> 26) == 0x2A)  // SWL: the register's high bytes into the word's low end
          v = k == 3 ? t : (word & ~(0xFFFFFFFFu >> (24 - 8 * k))) | (t >> (24 - 8 * k));
        else  // SWR: the register's low bytes into the word's high end
          v = k == 0 ? t : (word & (0xFFFFFFFFu >> (32 - 8 * k))) | (t << (8 * k));
        write(address & ~3u, v, 4);
        break;
      }
      default: exit_ = DYNAREC_EXIT_UNKNOWN_OP; break;
    }
    if (written) r_[written] = value;
    // The previous load lands now, unless this instruction wrote its register.
    if (landing.reg && landing.reg != written && !landing_consumed_) r_[landing.reg] = landing.value;
    landing_consumed_ = false;
    if (pending_.reg == 0) pending_ = {};
  }

  const std::vector<uint32_t>& code_;
  std::vector<uint8_t> data_, scratch_;
  uint32_t r_[32]{};
  uint32_t lo_ = 0, hi_ = 0;
  uint32_t pc_ = kCode;
  uint64_t ops_ = 0;
  uint32_t exit_ = 0;
  Pending pending_;
  bool landing_consumed_ = false;
};

// Where a run differs from the model's: registers, memory, pc, instruction
// count and how it stopped (the model keeps no cycle count).
inline std::string differencesFromReference(Outcome run, const Outcome& reference) {
  run.cycle = reference.cycle;
  return differences(run, reference);
}

}  // namespace dyntest::random_program
