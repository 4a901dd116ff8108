// Emitter: builds one piece of x86-64 machine code (a function, a trampoline
// or a block body) from a small register-machine interface, then places it
// in executable memory. Code is built in a private buffer and is position
// independent until placement, so its size is known before a pool chunk is
// taken: size_estimate(), allocate, emit_to(), shrink. One Emitter is reused
// piece after piece through reset().
//
// Misuse while building (a foreign handle, a register named twice, too many
// arguments) does not throw: the first such error sticks, emission then
// fails with it in last_error(), and reset() clears it. Flags are not part
// of the interface; every operation may change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "jit/code_pool.h"

namespace jit {

// Eight registers the generated code works with. R0 and V0..V4 keep their
// value across calls to host functions; R1 and R2 do not. Scratch host
// registers behind the emitter are never exposed.
enum class Reg : uint8_t { R0, R1, R2, V0, V1, V2, V3, V4, none };
inline constexpr int kRegCount = 8;
inline constexpr Reg R0 = Reg::R0, R1 = Reg::R1, R2 = Reg::R2;
inline constexpr Reg V0 = Reg::V0, V1 = Reg::V1, V2 = Reg::V2, V3 = Reg::V3, V4 = Reg::V4;
inline constexpr Reg kNoReg = Reg::none;

const char* reg_name(Reg r);
constexpr bool survives_calls(Reg r) { return r != Reg::R1 && r != Reg::R2 && r != Reg::none; }

// Fixed roles shared by a dispatcher and the code it enters.
namespace role {
inline constexpr Reg kState = V4;      // pointer to the caller's state record, for a whole piece
inline constexpr Reg kCycles = R0;     // remaining cycles, signed 64-bit, counted down
inline constexpr Reg kNextPc = V0;     // where to continue when a piece is left
inline constexpr Reg kEntryArg = V1;   // extra argument handed to a dispatcher entry
// Registers a register cache may hand out, callee-saved first.
inline constexpr Reg kCache[] = {V0, V1, V2, V3, R1, R2};
}  // namespace role

// A set of registers, for prolog().
class RegSet {
 public:
  constexpr RegSet() = default;
  constexpr RegSet(std::initializer_list<Reg> regs) {
    for (Reg r : regs) bits_ |= bit(r);
  }
  constexpr bool has(Reg r) const { return (bits_ & bit(r)) != 0; }
  constexpr RegSet operator|(RegSet o) const { RegSet s; s.bits_ = bits_ | o.bits_; return s; }

 private:
  static constexpr uint16_t bit(Reg r) { return static_cast<uint16_t>(1u << static_cast<unsigned>(r)); }
  uint16_t bits_ = 0;
};
inline constexpr RegSet kSavedByCallee{R0, V0, V1, V2, V3, V4};

// Memory access widths. Loads extend to 64 bits as named; a store writes the
// low bits (signed and unsigned forms store alike). Any address may be
// unaligned.
enum class Width : uint8_t { i8, u8, i16, u16, i32, u32, i64 };

enum class Cond : uint8_t { eq, ne, lt, le, gt, ge, ltu, leu, gtu, geu };
Cond negate(Cond c);

// Handles into one Emitter's current piece; reset() invalidates them.
struct Label {
  uint32_t id = UINT32_MAX;
};
struct Jump {
  uint32_t id = UINT32_MAX;
};

// An argument of a host call: a register or a constant.
struct Arg {
  Arg(Reg r) : reg(r), is_reg(true) {}
  template <class T>
    requires std::is_integral_v<T>
  Arg(T v) : imm(static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v))) {}
  Arg(const void* p) : imm(reinterpret_cast<uintptr_t>(p)) {}
  Reg reg = Reg::none;
  uint64_t imm = 0;
  bool is_reg = false;
};

class Emitter {
 public:
  Emitter();
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Starts a new piece: forgets code, labels, jumps and the frame.
  void reset();

  // ---- frame -------------------------------------------------------------
  // Function entry: saves `saved` and reserves `local_bytes` of 16-byte
  // aligned locals; calls made inside see an aligned stack. A function called
  // from host code must save every R0/V register it writes (the default
  // does); a helper called from generated code may save fewer, or R1 and R2,
  // to hand registers back changed. Code entered by a jump from inside such a
  // frame (a trampoline) uses the frame and its locals as they are and needs
  // no prolog.
  void prolog(uint32_t local_bytes = 0, RegSet saved = kSavedByCallee);
  // Moves the incoming arguments (in order) into registers, as one parallel
  // move; kNoReg skips an argument. Call it first thing after prolog(): shifts,
  // divisions and calls use the argument registers as scratch.
  void get_args(std::initializer_list<Reg> dsts);
  // Leaves the function of the last prolog(); optionally with a return value.
  void ret();
  void ret(Reg value);
  void ret(int64_t value);
  void load_local(Width w, Reg d, int32_t offset);
  void store_local(Width w, int32_t offset, Reg s);
  void local_address(Reg d, int32_t offset);

  // ---- moves and extensions ---------------------------------------------
  void mov(Reg d, Reg s);
  void mov(Reg d, int64_t imm);
  void mov_ptr(Reg d, const void* p) { mov(d, static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))); }
  void mov_label(Reg d, Label l);  // the placed address of a label
  void sext8(Reg d, Reg s);
  void zext8(Reg d, Reg s);
  void sext16(Reg d, Reg s);
  void zext16(Reg d, Reg s);
  void sext32(Reg d, Reg s);
  void zext32(Reg d, Reg s);

  // ---- arithmetic and logic, 64-bit ------------------------------------
  void add(Reg d, Reg a, Reg b);
  void add(Reg d, Reg a, int64_t imm);
  void sub(Reg d, Reg a, Reg b);
  void sub(Reg d, Reg a, int64_t imm);
  void mul(Reg d, Reg a, Reg b);  // low 64 bits of the product
  void mul(Reg d, Reg a, int64_t imm);
  void and_(Reg d, Reg a, Reg b);
  void and_(Reg d, Reg a, int64_t imm);
  void or_(Reg d, Reg a, Reg b);
  void or_(Reg d, Reg a, int64_t imm);
  void xor_(Reg d, Reg a, Reg b);
  void xor_(Reg d, Reg a, int64_t imm);
  void neg(Reg d, Reg a);
  void com(Reg d, Reg a);  // bitwise complement
  // Shifts take the amount modulo 64.
  void shl(Reg d, Reg a, Reg amount);
  void shl(Reg d, Reg a, unsigned amount);
  void shr(Reg d, Reg a, Reg amount);  // logical
  void shr(Reg d, Reg a, unsigned amount);
  void sar(Reg d, Reg a, Reg amount);  // arithmetic
  void sar(Reg d, Reg a, unsigned amount);

  // ---- arithmetic and logic, 32-bit ------------------------------------
  // Work on the low 32 bits; the result's upper half is zero.
  void add32(Reg d, Reg a, Reg b);
  void add32(Reg d, Reg a, int32_t imm);
  void sub32(Reg d, Reg a, Reg b);
  void sub32(Reg d, Reg a, int32_t imm);
  void mul32(Reg d, Reg a, Reg b);
  void and32(Reg d, Reg a, Reg b);
  void and32(Reg d, Reg a, uint32_t imm);
  void or32(Reg d, Reg a, Reg b);
  void or32(Reg d, Reg a, uint32_t imm);
  void xor32(Reg d, Reg a, Reg b);
  void xor32(Reg d, Reg a, uint32_t imm);
  void neg32(Reg d, Reg a);
  void com32(Reg d, Reg a);
  // Shifts take the amount modulo 32, so a shift by 32 leaves the value as it is.
  void shl32(Reg d, Reg a, Reg amount);
  void shl32(Reg d, Reg a, unsigned amount);
  void shr32(Reg d, Reg a, Reg amount);
  void shr32(Reg d, Reg a, unsigned amount);
  void sar32(Reg d, Reg a, Reg amount);
  void sar32(Reg d, Reg a, unsigned amount);

  // ---- multiply and divide that never trap ------------------------------
  // Full 64-bit product of two 32-bit values split into halves; each half is
  // written zero-extended. Either destination may be kNoReg.
  void mul32_wide(Reg lo, Reg hi, Reg a, Reg b);    // signed
  void mul32u_wide(Reg lo, Reg hi, Reg a, Reg b);   // unsigned
  // Quotient and remainder at once; either destination may be kNoReg, but
  // not both the same register. Division by zero gives quotient -1 (signed,
  // for a dividend >= 0), +1 (signed, negative dividend) or all ones
  // (unsigned) and remainder = dividend; the most negative value divided by
  // -1 gives itself and remainder 0. 32-bit forms zero-extend their results.
  void div(Reg q, Reg r, Reg a, Reg b);
  void divu(Reg q, Reg r, Reg a, Reg b);
  void div32(Reg q, Reg r, Reg a, Reg b);
  void divu32(Reg q, Reg r, Reg a, Reg b);

  // ---- comparisons -------------------------------------------------------
  // d = (a cond b) ? 1 : 0. The 32-bit forms compare the low words only.
  void set(Cond c, Reg d, Reg a, Reg b);
  void set(Cond c, Reg d, Reg a, int64_t imm);
  void set32(Cond c, Reg d, Reg a, Reg b);
  void set32(Cond c, Reg d, Reg a, int32_t imm);

  // ---- memory --------------------------------------------------------------
  void load(Width w, Reg d, Reg base, int32_t disp);
  // base + index * scale + disp, scale 1, 2, 4 or 8.
  void load(Width w, Reg d, Reg base, Reg index, unsigned scale = 1, int32_t disp = 0);
  void load(Width w, Reg d, const void* address);
  void store(Width w, Reg base, int32_t disp, Reg s);
  void store(Width w, Reg base, Reg index, Reg s, unsigned scale = 1, int32_t disp = 0);
  void store(Width w, const void* address, Reg s);
  void store_imm(Width w, Reg base, int32_t disp, int32_t imm);  // i64 stores imm sign-extended
  void store_imm(Width w, Reg base, Reg index, unsigned scale, int32_t disp, int32_t imm);
  // [base + disp] += imm at the given width (a counter bump in one instruction).
  void add_mem(Width w, Reg base, int32_t disp, int32_t imm);

  // ---- labels and jumps ---------------------------------------------------
  Label new_label();
  void bind(Label l);  // the label stands here
  Label here() { Label l = new_label(); bind(l); return l; }
  // Jumps whose target is given later through patch(), patch_at() or
  // patch_abs(). branch32 compares the low words only.
  Jump jmp();
  Jump branch(Cond c, Reg a, Reg b);
  Jump branch(Cond c, Reg a, int64_t imm);
  Jump branch32(Cond c, Reg a, Reg b);
  Jump branch32(Cond c, Reg a, int32_t imm);
  Jump branch_any(Reg a, uint32_t mask);   // taken when a & mask != 0
  Jump branch_none(Reg a, uint32_t mask);  // taken when a & mask == 0
  Jump branch_any(Reg base, int32_t disp, uint32_t mask);  // taken when the 32-bit word & mask != 0
  Jump branch_bit(Reg a, Reg bit);  // taken when bit (bit modulo 64) of a is set
  void patch(Jump j);                  // to the current position
  void patch_at(Jump j, Label l);
  // To an absolute address, which must lie within 2 GiB of the placed jump
  // (always true inside one CodePool).
  void patch_abs(Jump j, const void* target);
  void jmp(Label l) { patch_at(jmp(), l); }
  void jmp(Reg target);
  // Jump to any address: a direct jump when it is in reach once placed, else
  // through a register. Sized for the long form so it can always be placed.
  void jmp_abs(const void* target);
  void align(uint32_t bytes);  // pads with no-operations

  // ---- calls to host functions -----------------------------------------
  // Up to six integer or pointer arguments, moved in parallel so any
  // register may feed any argument. R1 and R2 are lost across the call. The
  // callee must not be variadic. A call to a fixed address is direct when
  // the target is in reach once placed, else through a register.
  void call(const void* fn, std::initializer_list<Arg> args = {});
  template <class R, class... A>
  void call(R (*fn)(A...), std::initializer_list<Arg> args = {}) {
    call(reinterpret_cast<const void*>(fn), args);
  }
  void call(Reg fn, std::initializer_list<Arg> args = {});
  void retval(Reg d);  // the result of the last call

  // ---- placement ---------------------------------------------------------
  size_t size() const;
  // Bytes a destination must have for emit_to(); placement never grows code.
  size_t size_estimate() const { return size(); }
  // Writes the piece into `dst`, resolves every jump and label address there
  // and returns the bytes used, or 0 with last_error() set (an unbound label,
  // an unpatched jump, a target out of reach, a destination too small, or a
  // misuse while building). The bytes are then ready to run at dst.exec.
  size_t emit_to(const CodeSpan& dst);
  // Estimate, allocate from `pool`, emit, shrink to the bytes used. Returns
  // the executable address or nullptr (pool full or an error, see last_error()).
  std::byte* emit(CodePool& pool);
  const std::string& last_error() const { return error_; }

  // Position of a bound label from the piece's start; the placed address once emitted.
  uint32_t label_offset(Label l) const;
  std::byte* label_address(Label l) const;
  std::span<const uint8_t> bytes() const;

 private:
  enum class FixKind : uint8_t { rel32, abs_jmp, abs_call };
  struct JumpRec {
    uint32_t field = 0;   // offset of the rel32 field, or of the long form
    FixKind kind = FixKind::rel32;
    bool patched = false;
    uint32_t label = UINT32_MAX;
    const void* target = nullptr;
  };

  void fail(std::string message);
  bool valid(Reg r, const char* op);
  bool valid(Label l, const char* op);
  bool valid(Jump j, const char* op);
  bool valid_scale(unsigned scale, const char* op);
  void store_imm_at(Width w, int base, int index, unsigned scale, int32_t disp, int32_t imm);
  Jump add_jump(uint32_t field);
  Jump emit_branch(Cond c);
  bool call_args(std::initializer_list<Arg> args);
  void do_div(Reg q, Reg r, Reg a, Reg b, bool is_signed, bool wide);
  void do_mul_wide(Reg lo, Reg hi, Reg a, Reg b, bool is_signed);
  void do_binop(int op, Reg d, Reg a, Reg b, bool wide);
  void do_binop(int op, Reg d, Reg a, int64_t imm, bool wide);
  void do_shift(int kind, Reg d, Reg a, Reg amount, bool wide);
  void do_shift(int kind, Reg d, Reg a, unsigned amount, bool wide);
  void do_set(Cond c, Reg d, bool wide);
  void do_cmp(Reg a, Reg b, bool wide);
  void do_cmp(Reg a, int64_t imm, bool wide);
  void abs_transfer(const void* target, FixKind kind);
  void epilog();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<int64_t> labels_;  // offset, or -1 while unbound
  std::vector<JumpRec> jumps_;
  uint32_t frame_bytes_ = 0;  // sub rsp amount of the last prolog
  RegSet frame_saved_;
  bool in_frame_ = false;
  std::string error_;
  std::byte* placed_ = nullptr;
};

}  // namespace jit
