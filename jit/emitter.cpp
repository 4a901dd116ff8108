/*
 * Assembles x86-64 machine code for a small virtual register set into a heap buffer through Xbyak,
 * then copies it into executable memory and resolves its branches there. Each virtual register
 * lives in a fixed host register, which leaves rax, rcx, rdx and r11 free as scratch for the
 * emitted sequences. Branch displacements, rip-relative label loads and absolute calls or jumps
 * are emitted with placeholder bytes and recorded in jumps_. Only emit_to writes them, once the
 * final executable address is known. The first failing operation stores its message in error_,
 * after which emit and emit_to refuse to place the piece; reset clears all of this for the next
 * piece.
 */
#include "jit/emitter.h"

#include <cstring>

#include <fmt/format.h>
#include <xbyak/xbyak.h>

namespace jit {

namespace {

// Host registers behind the eight exposed ones. V4 (the state pointer, the
// usual base of memory accesses) sits in rbx, which needs no extra encoding
// byte as a base. All six callee-saved host registers are used, so R0 is
// callee-saved too.
constexpr int kPhys[kRegCount] = {
    15,  // R0 r15
    10,  // R1 r10
    9,   // R2 r9
    5,   // V0 rbp
    12,  // V1 r12
    13,  // V2 r13
    14,  // V3 r14
    3,   // V4 rbx
};
// r9, the sixth argument register, is also R2's host register, which is why argument moves go
// through emit_moves.
constexpr int kArgPhys[6] = {7, 6, 2, 1, 8, 9};  // rdi rsi rdx rcx r8 r9
// Only arguments passed in registers are handled; no stack arguments are built.
constexpr int kMaxArgs = 6;
// Scratch: rax (results, divisions, cycle breaking), rcx (shift counts),
// rdx (divisions), r11 (constants and far targets).
constexpr int kRax = 0, kRcx = 1, kRdx = 2, kR11 = 11;

Xbyak::Reg64 q(int phys) { return Xbyak::Reg64(phys); }
Xbyak::Reg32 d32(int phys) { return Xbyak::Reg32(phys); }
Xbyak::Reg16 w16(int phys) { return Xbyak::Reg16(phys); }
// For host registers 4..7 the flag asks for the REX encoding, which names spl, bpl, sil and dil
// instead of ah, ch, dh and bh.
Xbyak::Reg8 b8(int phys) { return Xbyak::Reg8(phys, phys >= 4 && phys < 8); }

// r must already have passed valid, because the value indexes kPhys directly.
int phys(Reg r) { return kPhys[static_cast<int>(r)]; }

bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Condition code nibble of jcc/setcc.
uint8_t cc(Cond c) {
  // Signed conditions use the l, le, g and ge codes and unsigned ones the b, be, a and ae carry
  // codes. The nibble is or'ed into 0x80 for jcc rel32 and into 0x90 for setcc.
  switch (c) {
    case Cond::eq: return 0x4;
    case Cond::ne: return 0x5;
    case Cond::lt: return 0xC;
    case Cond::le: return 0xE;
    case Cond::gt: return 0xF;
    case Cond::ge: return 0xD;
    case Cond::ltu: return 0x2;
    case Cond::leu: return 0x6;
    case Cond::gtu: return 0x7;
    case Cond::geu: return 0x3;
  }
  // Reached only for a value outside the enum.
  return 0x4;
}

// Operation selectors shared by apply, apply_imm and do_binop.
enum BinOp { kAdd, kSub, kMul, kAnd, kOr, kXor };
enum ShiftKind { kShl, kShr, kSar };

constexpr size_t kLongForm = 13;  // mov r11, imm64 (10) + jmp/call r11 (3)

// Every width fills all 64 bits of the destination. Signed widths sign-extend, and unsigned ones
// write a 32-bit register, which the processor zero-extends. Example: the byte 0x80 loads as -128
// for i8 and as 128 for u8.
void load_at(Xbyak::CodeGenerator& g, Width w, int dp, const Xbyak::RegExp& e) {
  switch (w) {
    case Width::i8: g.movsx(q(dp), g.byte[e]); break;
    case Width::u8: g.movzx(d32(dp), g.byte[e]); break;
    case Width::i16: g.movsx(q(dp), g.word[e]); break;
    case Width::u16: g.movzx(d32(dp), g.word[e]); break;
    case Width::i32: g.movsxd(q(dp), g.dword[e]); break;
    case Width::u32: g.mov(d32(dp), g.dword[e]); break;
    case Width::i64: g.mov(q(dp), g.qword[e]); break;
  }
}

// Writes only the low bytes of the source register for the width, so signed and unsigned widths
// store alike.
void store_at(Xbyak::CodeGenerator& g, Width w, const Xbyak::RegExp& e, int sp) {
  switch (w) {
    case Width::i8: case Width::u8: g.mov(g.byte[e], b8(sp)); break;
    case Width::i16: case Width::u16: g.mov(g.word[e], w16(sp)); break;
    case Width::i32: case Width::u32: g.mov(g.dword[e], d32(sp)); break;
    case Width::i64: g.mov(g.qword[e], q(sp)); break;
  }
}

// Heap memory for the build buffer: never executable.
struct HeapAllocator : Xbyak::Allocator {
  // Keeps Xbyak from changing page protection on the build buffer; emit_to copies the bytes into
  // executable memory.
  bool useProtect() const override { return false; }
};

// Register-to-register moves done as if all at once: a move waits while its
// destination is still to be read; a cycle is broken through rax.
struct Move {
  int dst, src;
};

// Destinations must be distinct, and no source may be rax, because rax holds the saved value when
// a cycle is broken. Example: swapping r15 and r10 offers no move to start with, so r15 is saved
// to rax and the second move now reads rax. Then mov r15, r10 and mov r10, rax finish the swap.
void emit_moves(Xbyak::CodeGenerator& g, Move* moves, int count) {
  while (count > 0) {
    int pick = -1;
    for (int i = 0; i < count && pick < 0; ++i) {
      bool read_later = false;
      for (int j = 0; j < count; ++j) {
        if (j != i && moves[j].src == moves[i].dst) read_later = true;
      }
      if (!read_later) pick = i;
    }
    if (pick < 0) {
      g.mov(g.rax, q(moves[0].dst));
      for (int j = 0; j < count; ++j) {
        // After the redirect nothing reads moves[0].dst any more, so the next pass can pick
        // moves[0].
        if (moves[j].src == moves[0].dst) moves[j].src = kRax;
      }
      continue;
    }
    g.mov(q(moves[pick].dst), q(moves[pick].src));
    // The last move overwrites the emitted one; the order of the moves left does not matter.
    moves[pick] = moves[--count];
  }
}

}  // namespace

struct Emitter::Impl {
  HeapAllocator alloc;
  // With AutoGrow the buffer starts at 4096 bytes and grows as needed, and its address can change
  // as it grows, so the code keeps offsets into it rather than pointers.
  Xbyak::CodeGenerator g{4096, Xbyak::AutoGrow, &alloc};
};

// The entry one past the eight registers reads none, and any larger value reads invalid.
const char* reg_name(Reg r) {
  static constexpr const char* kNames[] = {"R0", "R1", "R2", "V0", "V1", "V2", "V3", "V4", "none"};
  const auto i = static_cast<size_t>(r);
  return i < std::size(kNames) ? kNames[i] : "invalid";
}

// Gives the condition that holds exactly when c does not, for example lt to ge and leu to gtu.
Cond negate(Cond c) {
  switch (c) {
    case Cond::eq: return Cond::ne;
    case Cond::ne: return Cond::eq;
    case Cond::lt: return Cond::ge;
    case Cond::le: return Cond::gt;
    case Cond::gt: return Cond::le;
    case Cond::ge: return Cond::lt;
    case Cond::ltu: return Cond::geu;
    case Cond::leu: return Cond::gtu;
    case Cond::gtu: return Cond::leu;
    case Cond::geu: return Cond::ltu;
  }
  return c;
}

Emitter::Emitter() : impl_(std::make_unique<Impl>()) {}
Emitter::~Emitter() = default;

// Clears the code and every record kept for a piece, including the error and the placed address,
// so a failed piece does not carry over into the next.
void Emitter::reset() {
  impl_->g.reset();
  labels_.clear();
  jumps_.clear();
  frame_bytes_ = 0;
  frame_saved_ = RegSet{};
  in_frame_ = false;
  error_.clear();
  placed_ = nullptr;
}

size_t Emitter::size() const { return impl_->g.getSize(); }

std::span<const uint8_t> Emitter::bytes() const { return {impl_->g.getCode(), impl_->g.getSize()}; }

// Only the first message is kept, so error_ names the first failure rather than the ones that
// follow from it.
void Emitter::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

bool Emitter::valid(Reg r, const char* op) {
  if (static_cast<unsigned>(r) < kRegCount) return true;
  fail(fmt::format("{}: register {} is not one of R0..R2, V0..V4", op, static_cast<unsigned>(r)));
  return false;
}

bool Emitter::valid(Label l, const char* op) {
  if (l.id < labels_.size()) return true;
  fail(fmt::format("{}: label {} is not one of this piece's {} labels", op, l.id, labels_.size()));
  return false;
}

bool Emitter::valid(Jump j, const char* op) {
  // Only rel32 records count as jumps, so an id that lands on a call or absolute-jump record is
  // rejected and patching cannot retarget it.
  if (j.id < jumps_.size() && jumps_[j.id].kind == FixKind::rel32) return true;
  fail(fmt::format("{}: jump {} is not one of this piece's {} jumps", op, j.id, jumps_.size()));
  return false;
}

bool Emitter::valid_scale(unsigned scale, const char* op) {
  // These are the only scales an x86 SIB byte can encode.
  if (scale == 1 || scale == 2 || scale == 4 || scale == 8) return true;
  fail(fmt::format("{}: index scale {} is not 1, 2, 4 or 8", op, scale));
  return false;
}

// ---- frame -------------------------------------------------------------------

void Emitter::prolog(uint32_t local_bytes, RegSet saved) {
  auto& g = impl_->g;
  int pushed = 0;
  // Registers are pushed in index order and epilog pops them in reverse, using frame_saved_.
  for (int i = 0; i < kRegCount; ++i) {
    if (saved.has(static_cast<Reg>(i))) {
      g.push(q(kPhys[i]));
      ++pushed;
    }
  }
  // The call pushed 8 bytes; keep rsp 16-byte aligned for calls made inside.
  uint32_t bytes = (local_bytes + 15u) & ~15u;
  // Example: with two saved registers and 20 local bytes, the locals round to 32 and 8 is added,
  // so 8 + 16 + 40 = 64 bytes lie below the caller's rsp. With three saved registers and no
  // locals, 8 + 24 = 32 and no sub is emitted.
  if (pushed % 2 == 0) bytes += 8;
  if (bytes != 0) g.sub(g.rsp, bytes);
  // load_local and store_local address locals from rsp after this sub, so offsets 0..local_bytes-1
  // fall inside the frame.
  frame_bytes_ = bytes;
  frame_saved_ = saved;
  in_frame_ = true;
}

// Undoes prolog's sub and pushes. It never writes rax, so a return value loaded into rax before
// the call survives.
void Emitter::epilog() {
  auto& g = impl_->g;
  if (!in_frame_) {
    fail("ret: no prolog in this piece");
    return;
  }
  if (frame_bytes_ != 0) g.add(g.rsp, frame_bytes_);
  for (int i = kRegCount - 1; i >= 0; --i) {
    if (frame_saved_.has(static_cast<Reg>(i))) g.pop(q(kPhys[i]));
  }
  g.ret();
}

void Emitter::ret() { epilog(); }

void Emitter::ret(Reg value) {
  if (!valid(value, "ret")) return;
  impl_->g.mov(impl_->g.rax, q(phys(value)));
  epilog();
}

void Emitter::ret(int64_t value) {
  impl_->g.mov(impl_->g.rax, static_cast<uint64_t>(value));
  epilog();
}

// Copies incoming arguments into virtual registers: position i takes the i-th argument register,
// and kNoReg skips a position. Example: {R2, kNoReg, kNoReg, kNoReg, kNoReg, R1} asks for r9 <-
// rdi and r10 <- r9, and emit_moves reads r9 first.
void Emitter::get_args(std::initializer_list<Reg> dsts) {
  if (dsts.size() > kMaxArgs) {
    fail(fmt::format("get_args: {} arguments, at most {}", dsts.size(), kMaxArgs));
    return;
  }
  int dst_phys[kMaxArgs];
  int n = 0;
  for (Reg r : dsts) {
    if (r == kNoReg) {
      dst_phys[n++] = -1;
      continue;
    }
    if (!valid(r, "get_args")) return;
    dst_phys[n++] = phys(r);
  }
  // Duplicate destinations are rejected because emit_moves needs distinct destinations.
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (dst_phys[i] >= 0 && dst_phys[i] == dst_phys[j]) {
        fail(fmt::format("get_args: {} named twice", reg_name(dsts.begin()[i])));
        return;
      }
    }
  }
  Move moves[kMaxArgs];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // A register that already holds its argument needs no move.
    if (dst_phys[i] >= 0 && dst_phys[i] != kArgPhys[i]) moves[count++] = {dst_phys[i], kArgPhys[i]};
  }
  emit_moves(impl_->g, moves, count);
}

void Emitter::load_local(Width w, Reg d, int32_t offset) {
  if (!valid(d, "load_local")) return;
  // A negative offset would address memory below rsp, outside the frame that prolog reserved.
  if (offset < 0) {
    fail(fmt::format("load_local: offset {} is negative", offset));
    return;
  }
  load_at(impl_->g, w, phys(d), impl_->g.rsp + static_cast<size_t>(offset));
}

void Emitter::store_local(Width w, int32_t offset, Reg s) {
  if (!valid(s, "store_local")) return;
  if (offset < 0) {
    fail(fmt::format("store_local: offset {} is negative", offset));
    return;
  }
  store_at(impl_->g, w, impl_->g.rsp + static_cast<size_t>(offset), phys(s));
}

void Emitter::local_address(Reg d, int32_t offset) {
  if (!valid(d, "local_address")) return;
  auto& g = impl_->g;
  // Unlike load_local, this accepts a negative offset.
  g.lea(q(phys(d)), g.ptr[g.rsp + static_cast<size_t>(static_cast<int64_t>(offset))]);
}

// ---- moves and extensions ------------------------------------------------------

namespace {

// Picks a short form. Zero uses xor. A value that fits unsigned in 32 bits uses a 32-bit mov,
// which the processor zero-extends. Anything else uses a 64-bit mov. Example: 0x80000000 takes the
// 32-bit mov and -1 the 64-bit one. The xor form changes the flags, the movs do not.
void load_imm(Xbyak::CodeGenerator& g, int p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (v == 0) {
    g.xor_(d32(p), d32(p));
  } else if (u <= 0xFFFFFFFFull) {
    g.mov(d32(p), static_cast<uint32_t>(u));
  } else {
    g.mov(q(p), u);  // sign-extended imm32 form when it fits, else imm64
  }
}

}  // namespace

void Emitter::mov(Reg d, Reg s) {
  if (!valid(d, "mov") || !valid(s, "mov")) return;
  if (d != s) impl_->g.mov(q(phys(d)), q(phys(s)));
}

void Emitter::mov(Reg d, int64_t imm) {
  if (!valid(d, "mov")) return;
  load_imm(impl_->g, phys(d), imm);
}

// Loads a label's executable address. That address depends on where the piece lands, so emit_to
// fills it in.
void Emitter::mov_label(Reg d, Label l) {
  if (!valid(d, "mov_label") || !valid(l, "mov_label")) return;
  auto& g = impl_->g;
  const int p = phys(d);
  // lea d, [rip + disp32]
  g.db(0x48 | ((p >> 3) << 2));
  g.db(0x8D);
  g.db(((p & 7) << 3) | 5);
  const uint32_t field = static_cast<uint32_t>(g.getSize());
  // The displacement is the lea's last four bytes, so rip points just past the field. The record
  // is marked patched with the label, so emit_to only checks that the label is bound.
  g.dd(0);
  JumpRec rec;
  rec.field = field;
  rec.patched = true;
  rec.label = l.id;
  jumps_.push_back(rec);
}

// Each extension fills all 64 bits of d. The zext forms write a 32-bit register, and zext32 relies
// on that zero extension alone.
void Emitter::sext8(Reg d, Reg s) {
  if (!valid(d, "sext8") || !valid(s, "sext8")) return;
  impl_->g.movsx(q(phys(d)), b8(phys(s)));
}
void Emitter::zext8(Reg d, Reg s) {
  if (!valid(d, "zext8") || !valid(s, "zext8")) return;
  impl_->g.movzx(d32(phys(d)), b8(phys(s)));
}
void Emitter::sext16(Reg d, Reg s) {
  if (!valid(d, "sext16") || !valid(s, "sext16")) return;
  impl_->g.movsx(q(phys(d)), w16(phys(s)));
}
void Emitter::zext16(Reg d, Reg s) {
  if (!valid(d, "zext16") || !valid(s, "zext16")) return;
  impl_->g.movzx(d32(phys(d)), w16(phys(s)));
}
void Emitter::sext32(Reg d, Reg s) {
  if (!valid(d, "sext32") || !valid(s, "sext32")) return;
  impl_->g.movsxd(q(phys(d)), d32(phys(s)));
}
void Emitter::zext32(Reg d, Reg s) {
  if (!valid(d, "zext32") || !valid(s, "zext32")) return;
  impl_->g.mov(d32(phys(d)), d32(phys(s)));
}

// ---- arithmetic and logic ---------------------------------------------------

namespace {

// Two-operand form: d = d op s.
void apply(Xbyak::CodeGenerator& g, int op, const Xbyak::Reg& d, const Xbyak::Reg& s) {
  switch (op) {
    case kAdd: g.add(d, s); break;
    case kSub: g.sub(d, s); break;
    case kMul: g.imul(d, s); break;
    case kAnd: g.and_(d, s); break;
    case kOr: g.or_(d, s); break;
    case kXor: g.xor_(d, s); break;
  }
}

// Immediates reach Xbyak as uint32_t bit patterns, and for 64-bit operands the instruction
// sign-extends them. imul takes an immediate only in its three-operand form.
void apply_imm(Xbyak::CodeGenerator& g, int op, const Xbyak::Reg& d, int32_t imm) {
  const auto u = static_cast<uint32_t>(imm);
  switch (op) {
    case kAdd: g.add(d, u); break;
    case kSub: g.sub(d, u); break;
    case kMul: g.imul(d, d, static_cast<int>(imm)); break;
    case kAnd: g.and_(d, u); break;
    case kOr: g.or_(d, u); break;
    case kXor: g.xor_(d, u); break;
  }
}

}  // namespace

// The 32-bit forms operate on 32-bit registers, so d's upper half ends up zero.
void Emitter::do_binop(int op, Reg d, Reg a, Reg b, bool wide) {
  if (!valid(d, "alu") || !valid(a, "alu") || !valid(b, "alu")) return;
  auto& g = impl_->g;
  auto reg = [wide](int p) -> Xbyak::Reg { return wide ? Xbyak::Reg(q(p)) : Xbyak::Reg(d32(p)); };
  const int dp = phys(d), ap = phys(a), bp = phys(b);
  // Copying a into d first would destroy b. Commutative operations compute d op a instead, and
  // subtraction becomes -d + a. Example: sub(V0, V1, V0) emits neg rbp; add rbp, r12.
  if (d == b && d != a) {
    if (op == kSub) {
      // d = a - d
      g.neg(reg(dp));
      g.add(reg(dp), reg(ap));
    } else {
      apply(g, op, reg(dp), reg(ap));
    }
    return;
  }
  if (d != a) g.mov(reg(dp), reg(ap));
  apply(g, op, reg(dp), reg(bp));
}

void Emitter::do_binop(int op, Reg d, Reg a, int64_t imm, bool wide) {
  if (!valid(d, "alu") || !valid(a, "alu")) return;
  auto& g = impl_->g;
  const int dp = phys(d), ap = phys(a);
  if (!wide) {
    // The 32-bit forms use only imm's low 32 bits.
    const auto imm32 = static_cast<int32_t>(static_cast<uint32_t>(imm));
    if (op == kMul) {
      g.imul(d32(dp), d32(ap), imm32);
      return;
    }
    if (d != a) g.mov(d32(dp), d32(ap));
    // A mask of all ones keeps the value but must still clear the upper half. When d differs from
    // a, the mov above has already done that.
    if (op == kAnd && static_cast<uint32_t>(imm32) == 0xFFFFFFFFu) {
      if (d == a) g.mov(d32(dp), d32(dp));
      return;
    }
    apply_imm(g, op, d32(dp), imm32);
    return;
  }
  if (op == kSub) {
    // Example: subtracting 0x80000000 cannot use an imm32, but adding -0x80000000 can. INT64_MIN
    // is left alone because negating it overflows.
    if (imm != INT64_MIN && fits_i32(-imm)) {
      op = kAdd;
      imm = -imm;
    }
  }
  if (op == kAnd) {
    // Plain zero extensions are cheaper than a mask.
    if (imm == 0xFF) { g.movzx(d32(dp), b8(ap)); return; }
    if (imm == 0xFFFF) { g.movzx(d32(dp), w16(ap)); return; }
    if (imm == 0xFFFFFFFF) { g.mov(d32(dp), d32(ap)); return; }
  }
  if (fits_i32(imm)) {
    const auto imm32 = static_cast<int32_t>(imm);
    // lea adds into a different register without a separate copy and leaves the flags alone.
    if (op == kAdd && d != a) {
      g.lea(q(dp), g.ptr[q(ap) + static_cast<size_t>(imm)]);
      return;
    }
    if (op == kMul) {
      g.imul(q(dp), q(ap), imm32);
      return;
    }
    // The instruction sign-extends the imm32 to 64 bits.
    if (d != a) g.mov(q(dp), q(ap));
    apply_imm(g, op, q(dp), imm32);
    return;
  }
  // Constants beyond imm32 go through r11, which no virtual register uses.
  g.mov(q(kR11), static_cast<uint64_t>(imm));
  if (d != a) g.mov(q(dp), q(ap));
  apply(g, op, q(dp), q(kR11));
}

void Emitter::add(Reg d, Reg a, Reg b) { do_binop(kAdd, d, a, b, true); }
void Emitter::add(Reg d, Reg a, int64_t imm) { do_binop(kAdd, d, a, imm, true); }
void Emitter::sub(Reg d, Reg a, Reg b) { do_binop(kSub, d, a, b, true); }
void Emitter::sub(Reg d, Reg a, int64_t imm) { do_binop(kSub, d, a, imm, true); }
void Emitter::mul(Reg d, Reg a, Reg b) { do_binop(kMul, d, a, b, true); }
void Emitter::mul(Reg d, Reg a, int64_t imm) { do_binop(kMul, d, a, imm, true); }
void Emitter::and_(Reg d, Reg a, Reg b) { do_binop(kAnd, d, a, b, true); }
void Emitter::and_(Reg d, Reg a, int64_t imm) { do_binop(kAnd, d, a, imm, true); }
void Emitter::or_(Reg d, Reg a, Reg b) { do_binop(kOr, d, a, b, true); }
void Emitter::or_(Reg d, Reg a, int64_t imm) { do_binop(kOr, d, a, imm, true); }
void Emitter::xor_(Reg d, Reg a, Reg b) { do_binop(kXor, d, a, b, true); }
void Emitter::xor_(Reg d, Reg a, int64_t imm) { do_binop(kXor, d, a, imm, true); }

void Emitter::add32(Reg d, Reg a, Reg b) { do_binop(kAdd, d, a, b, false); }
void Emitter::add32(Reg d, Reg a, int32_t imm) { do_binop(kAdd, d, a, imm, false); }
void Emitter::sub32(Reg d, Reg a, Reg b) { do_binop(kSub, d, a, b, false); }
void Emitter::sub32(Reg d, Reg a, int32_t imm) { do_binop(kSub, d, a, imm, false); }
void Emitter::mul32(Reg d, Reg a, Reg b) { do_binop(kMul, d, a, b, false); }
void Emitter::and32(Reg d, Reg a, Reg b) { do_binop(kAnd, d, a, b, false); }
void Emitter::and32(Reg d, Reg a, uint32_t imm) { do_binop(kAnd, d, a, static_cast<int32_t>(imm), false); }
void Emitter::or32(Reg d, Reg a, Reg b) { do_binop(kOr, d, a, b, false); }
void Emitter::or32(Reg d, Reg a, uint32_t imm) { do_binop(kOr, d, a, static_cast<int32_t>(imm), false); }
void Emitter::xor32(Reg d, Reg a, Reg b) { do_binop(kXor, d, a, b, false); }
void Emitter::xor32(Reg d, Reg a, uint32_t imm) { do_binop(kXor, d, a, static_cast<int32_t>(imm), false); }

void Emitter::neg(Reg d, Reg a) {
  if (!valid(d, "neg") || !valid(a, "neg")) return;
  mov(d, a);
  impl_->g.neg(q(phys(d)));
}
void Emitter::com(Reg d, Reg a) {
  if (!valid(d, "com") || !valid(a, "com")) return;
  mov(d, a);
  impl_->g.not_(q(phys(d)));
}
// The 32-bit copy is emitted even when d equals a, so d's upper half is cleared.
void Emitter::neg32(Reg d, Reg a) {
  if (!valid(d, "neg32") || !valid(a, "neg32")) return;
  impl_->g.mov(d32(phys(d)), d32(phys(a)));
  impl_->g.neg(d32(phys(d)));
}
void Emitter::com32(Reg d, Reg a) {
  if (!valid(d, "com32") || !valid(a, "com32")) return;
  impl_->g.mov(d32(phys(d)), d32(phys(a)));
  impl_->g.not_(d32(phys(d)));
}

// ---- shifts -----------------------------------------------------------------------

void Emitter::do_shift(int kind, Reg d, Reg a, Reg amount, bool wide) {
  if (!valid(d, "shift") || !valid(a, "shift") || !valid(amount, "shift")) return;
  auto& g = impl_->g;
  // The hardware takes the count in cl, modulo 32 or 64 by operand size.
  g.mov(g.ecx, d32(phys(amount)));
  // The count is copied first because amount and d may name the same register, and the copy of a
  // below would then overwrite it. Example: shl(V0, V1, V0) reads V0's count into ecx before rbp
  // receives r12.
  const Xbyak::Reg dr = wide ? Xbyak::Reg(q(phys(d))) : Xbyak::Reg(d32(phys(d)));
  const Xbyak::Reg ar = wide ? Xbyak::Reg(q(phys(a))) : Xbyak::Reg(d32(phys(a)));
  // The 32-bit forms always copy, which zero-extends d even when the count is 0.
  if (d != a || !wide) g.mov(dr, ar);
  switch (kind) {
    case kShl: g.shl(dr, g.cl); break;
    case kShr: g.shr(dr, g.cl); break;
    case kSar: g.sar(dr, g.cl); break;
  }
}

void Emitter::do_shift(int kind, Reg d, Reg a, unsigned amount, bool wide) {
  if (!valid(d, "shift") || !valid(a, "shift")) return;
  auto& g = impl_->g;
  // The mask matches what the hardware does with a count in cl. Example: shl32 by 33 shifts by 1,
  // and shl by 64 emits only the copy, if one is needed.
  amount &= wide ? 63u : 31u;
  const Xbyak::Reg dr = wide ? Xbyak::Reg(q(phys(d))) : Xbyak::Reg(d32(phys(d)));
  const Xbyak::Reg ar = wide ? Xbyak::Reg(q(phys(a))) : Xbyak::Reg(d32(phys(a)));
  if (d != a || !wide) g.mov(dr, ar);
  if (amount == 0) return;
  switch (kind) {
    case kShl: g.shl(dr, static_cast<int>(amount)); break;
    case kShr: g.shr(dr, static_cast<int>(amount)); break;
    case kSar: g.sar(dr, static_cast<int>(amount)); break;
  }
}

void Emitter::shl(Reg d, Reg a, Reg amount) { do_shift(kShl, d, a, amount, true); }
void Emitter::shl(Reg d, Reg a, unsigned amount) { do_shift(kShl, d, a, amount, true); }
void Emitter::shr(Reg d, Reg a, Reg amount) { do_shift(kShr, d, a, amount, true); }
void Emitter::shr(Reg d, Reg a, unsigned amount) { do_shift(kShr, d, a, amount, true); }
void Emitter::sar(Reg d, Reg a, Reg amount) { do_shift(kSar, d, a, amount, true); }
void Emitter::sar(Reg d, Reg a, unsigned amount) { do_shift(kSar, d, a, amount, true); }
void Emitter::shl32(Reg d, Reg a, Reg amount) { do_shift(kShl, d, a, amount, false); }
void Emitter::shl32(Reg d, Reg a, unsigned amount) { do_shift(kShl, d, a, amount, false); }
void Emitter::shr32(Reg d, Reg a, Reg amount) { do_shift(kShr, d, a, amount, false); }
void Emitter::shr32(Reg d, Reg a, unsigned amount) { do_shift(kShr, d, a, amount, false); }
void Emitter::sar32(Reg d, Reg a, Reg amount) { do_shift(kSar, d, a, amount, false); }
void Emitter::sar32(Reg d, Reg a, unsigned amount) { do_shift(kSar, d, a, amount, false); }

// ---- multiply and divide ------------------------------------------------------

void Emitter::do_mul_wide(Reg lo, Reg hi, Reg a, Reg b, bool is_signed) {
  if (!valid(a, "mul32_wide") || !valid(b, "mul32_wide")) return;
  if (lo != kNoReg && !valid(lo, "mul32_wide")) return;
  if (hi != kNoReg && !valid(hi, "mul32_wide")) return;
  // lo and hi must differ; either may be kNoReg to drop that half.
  if (lo != kNoReg && lo == hi) {
    fail(fmt::format("mul32_wide: {} named for both halves", reg_name(lo)));
    return;
  }
  auto& g = impl_->g;
  // The factors go to rax and r11 first, so lo and hi may alias a or b.
  if (is_signed) {
    g.movsxd(g.rax, d32(phys(a)));
    g.movsxd(g.r11, d32(phys(b)));
  } else {
    g.mov(g.eax, d32(phys(a)));
    g.mov(g.r11d, d32(phys(b)));
  }
  // Both factors fit in 32 bits, so the low 64 bits are the whole product.
  g.imul(g.rax, g.r11);
  if (lo != kNoReg) g.mov(d32(phys(lo)), g.eax);
  if (hi != kNoReg) {
    // Example: signed -2 * 3 = -6 gives lo 0xFFFFFFFA and hi 0xFFFFFFFF, each zero-extended in its
    // 64-bit register.
    g.shr(g.rax, 32);
    g.mov(d32(phys(hi)), g.eax);
  }
}

void Emitter::mul32_wide(Reg lo, Reg hi, Reg a, Reg b) { do_mul_wide(lo, hi, a, b, true); }
void Emitter::mul32u_wide(Reg lo, Reg hi, Reg a, Reg b) { do_mul_wide(lo, hi, a, b, false); }

namespace {

// A short forward jump inside one emitted sequence.
size_t short_jcc(Xbyak::CodeGenerator& g, uint8_t opcode) {
  // Emits a two-byte short jump with a zero placeholder and returns the offset just past it, which
  // is the point the processor measures the displacement from.
  g.db(opcode);
  g.db(0);
  return g.getSize();
}

// Writes the distance from that offset to the current end into the placeholder byte. Only forward
// distances up to 127 bytes fit, as in the division sequence.
void bind_short(Xbyak::CodeGenerator& g, size_t after) {
  const size_t disp = g.getSize() - after;
  const_cast<uint8_t*>(g.getCode())[after - 1] = static_cast<uint8_t>(disp);
}

}  // namespace

// Never traps. A zero divisor gives the dividend as remainder, with quotient all ones when
// unsigned, and -1 or +1 when signed, for a non-negative or a negative dividend. A signed divisor
// of -1 gives the wrapped negation with remainder 0. Otherwise x86 division truncates toward zero:
// -7 / 2 is -3, remainder -1.
void Emitter::do_div(Reg qr, Reg rr, Reg a, Reg b, bool is_signed, bool wide) {
  const char* op = wide ? (is_signed ? "div" : "divu") : (is_signed ? "div32" : "divu32");
  if (!valid(a, op) || !valid(b, op)) return;
  if (qr != kNoReg && !valid(qr, op)) return;
  if (rr != kNoReg && !valid(rr, op)) return;
  if (qr != kNoReg && qr == rr) {
    fail(fmt::format("{}: {} named for both quotient and remainder", op, reg_name(qr)));
    return;
  }
  auto& g = impl_->g;
  const Xbyak::Reg acc = wide ? Xbyak::Reg(g.rax) : Xbyak::Reg(g.eax);
  const Xbyak::Reg rem = wide ? Xbyak::Reg(g.rdx) : Xbyak::Reg(g.edx);
  const Xbyak::Reg div = wide ? Xbyak::Reg(g.r11) : Xbyak::Reg(g.r11d);
  const auto reg = [wide](Reg r) { return wide ? Xbyak::Reg(q(phys(r))) : Xbyak::Reg(d32(phys(r))); };

  // Both operands are copied into scratch registers first, so qr and rr may alias a or b.
  g.mov(div, reg(b));
  g.mov(acc, reg(a));
  g.test(div, div);
  const size_t to_zero = short_jcc(g, 0x74);  // jz
  size_t to_done_1 = 0;
  if (is_signed) {
    // A divisor of -1 is a negation; this keeps the most negative dividend
    // from trapping.
    g.cmp(div, static_cast<uint32_t>(-1));
    const size_t to_normal = short_jcc(g, 0x75);  // jne
    g.neg(acc);
    // xor edx also clears the upper half of rdx, which holds the wide remainder.
    g.xor_(g.edx, g.edx);
    to_done_1 = short_jcc(g, 0xEB);
    bind_short(g, to_normal);
    // cqo and cdq copy the dividend's sign into rdx or edx, the high half that idiv divides.
    if (wide) g.cqo(); else g.cdq();
    g.idiv(div);
  } else {
    g.xor_(g.edx, g.edx);
    g.div(div);
  }
  const size_t to_done_2 = short_jcc(g, 0xEB);
  bind_short(g, to_zero);
  g.mov(rem, acc);
  if (is_signed) {
    // -1 for a dividend >= 0, +1 for a negative one: (a >> top) * -2 - 1.
    g.sar(acc, wide ? 63 : 31);
    g.neg(acc);
    if (wide) g.lea(g.rax, g.ptr[g.rax + g.rax - 1]);
    else g.lea(g.eax, g.ptr[g.rax + g.rax - 1]);
  } else {
    if (wide) g.mov(g.rax, static_cast<uint64_t>(-1));
    else g.mov(g.eax, 0xFFFFFFFFu);
  }
  // to_done_1 stays 0 for unsigned division, and no real jump ends at offset 0.
  if (to_done_1 != 0) bind_short(g, to_done_1);
  bind_short(g, to_done_2);
  // All paths meet here with the quotient in rax or eax and the remainder in rdx or edx.
  if (qr != kNoReg) g.mov(reg(qr), acc);
  if (rr != kNoReg) g.mov(reg(rr), rem);
}

void Emitter::div(Reg q_, Reg r, Reg a, Reg b) { do_div(q_, r, a, b, true, true); }
void Emitter::divu(Reg q_, Reg r, Reg a, Reg b) { do_div(q_, r, a, b, false, true); }
void Emitter::div32(Reg q_, Reg r, Reg a, Reg b) { do_div(q_, r, a, b, true, false); }
void Emitter::divu32(Reg q_, Reg r, Reg a, Reg b) { do_div(q_, r, a, b, false, false); }

// ---- comparisons ------------------------------------------------------------------

void Emitter::do_cmp(Reg a, Reg b, bool wide) {
  auto& g = impl_->g;
  if (wide) g.cmp(q(phys(a)), q(phys(b)));
  else g.cmp(d32(phys(a)), d32(phys(b)));
}

void Emitter::do_cmp(Reg a, int64_t imm, bool wide) {
  auto& g = impl_->g;
  if (!wide) {
    // 32-bit compares use only imm's low 32 bits.
    g.cmp(d32(phys(a)), static_cast<uint32_t>(imm));
  } else if (fits_i32(imm)) {
    // test sets ZF and SF from the value and clears CF and OF, just as cmp with 0 would, so every
    // condition reads the same with a shorter encoding.
    if (imm == 0) g.test(q(phys(a)), q(phys(a)));
    else g.cmp(q(phys(a)), static_cast<uint32_t>(static_cast<int32_t>(imm)));
  } else {
    g.mov(g.r11, static_cast<uint64_t>(imm));
    g.cmp(q(phys(a)), g.r11);
  }
}

// The hand-encoded setcc targets al, and the movzx then gives d 0 or 1 across all 64 bits.
void Emitter::do_set(Cond c, Reg d, bool) {
  auto& g = impl_->g;
  g.db(0x0F);
  g.db(0x90 | cc(c));
  g.db(0xC0);  // setcc al
  g.movzx(d32(phys(d)), g.al);
}

void Emitter::set(Cond c, Reg d, Reg a, Reg b) {
  if (!valid(d, "set") || !valid(a, "set") || !valid(b, "set")) return;
  do_cmp(a, b, true);
  do_set(c, d, true);
}
void Emitter::set(Cond c, Reg d, Reg a, int64_t imm) {
  if (!valid(d, "set") || !valid(a, "set")) return;
  do_cmp(a, imm, true);
  do_set(c, d, true);
}
void Emitter::set32(Cond c, Reg d, Reg a, Reg b) {
  if (!valid(d, "set32") || !valid(a, "set32") || !valid(b, "set32")) return;
  do_cmp(a, b, false);
  do_set(c, d, false);
}
void Emitter::set32(Cond c, Reg d, Reg a, int32_t imm) {
  if (!valid(d, "set32") || !valid(a, "set32")) return;
  do_cmp(a, imm, false);
  do_set(c, d, false);
}

// ---- memory -------------------------------------------------------------------------

namespace {

// The int64_t and size_t casts carry a negative disp into Xbyak as its two's-complement bit
// pattern.
Xbyak::RegExp at(int base, int32_t disp) {
  return q(base) + static_cast<size_t>(static_cast<int64_t>(disp));
}

}  // namespace

void Emitter::load(Width w, Reg d, Reg base, int32_t disp) {
  if (!valid(d, "load") || !valid(base, "load")) return;
  load_at(impl_->g, w, phys(d), at(phys(base), disp));
}

void Emitter::load(Width w, Reg d, Reg base, Reg index, unsigned scale, int32_t disp) {
  if (!valid(d, "load") || !valid(base, "load") || !valid(index, "load")) return;
  if (!valid_scale(scale, "load")) return;
  load_at(impl_->g, w, phys(d), at(phys(base), disp) + q(phys(index)) * static_cast<int>(scale));
}

void Emitter::load(Width w, Reg d, const void* address) {
  if (!valid(d, "load")) return;
  auto& g = impl_->g;
  // The absolute address goes through r11, so any 64-bit address can be read.
  g.mov(g.r11, reinterpret_cast<uint64_t>(address));
  load_at(g, w, phys(d), Xbyak::RegExp(g.r11));
}

void Emitter::store(Width w, Reg base, int32_t disp, Reg s) {
  if (!valid(s, "store") || !valid(base, "store")) return;
  store_at(impl_->g, w, at(phys(base), disp), phys(s));
}

void Emitter::store(Width w, Reg base, Reg index, Reg s, unsigned scale, int32_t disp) {
  if (!valid(s, "store") || !valid(base, "store") || !valid(index, "store")) return;
  if (!valid_scale(scale, "store")) return;
  store_at(impl_->g, w, at(phys(base), disp) + q(phys(index)) * static_cast<int>(scale), phys(s));
}

void Emitter::store(Width w, const void* address, Reg s) {
  if (!valid(s, "store")) return;
  auto& g = impl_->g;
  g.mov(g.r11, reinterpret_cast<uint64_t>(address));
  store_at(g, w, Xbyak::RegExp(g.r11), phys(s));
}

// An index below 0 means no index register. Example: a byte store of 0x1FF becomes int8 -1,
// reaches the encoder as all ones and writes 0xFF.
void Emitter::store_imm_at(Width w, int base, int index, unsigned scale, int32_t disp, int32_t imm) {
  auto& g = impl_->g;
  const auto e = index < 0 ? at(base, disp) : at(base, disp) + q(index) * static_cast<int>(scale);
  // The encoder takes immediates sign-extended from the operand width.
  const auto sx = [](int64_t v) { return static_cast<uint64_t>(v); };
  switch (w) {
    case Width::i8: case Width::u8: g.mov(g.byte[e], sx(static_cast<int8_t>(imm))); break;
    case Width::i16: case Width::u16: g.mov(g.word[e], sx(static_cast<int16_t>(imm))); break;
    case Width::i32: case Width::u32: g.mov(g.dword[e], sx(imm)); break;
    case Width::i64: g.mov(g.qword[e], sx(imm)); break;  // sign-extended to 64 bits
  }
}

void Emitter::store_imm(Width w, Reg base, int32_t disp, int32_t imm) {
  if (!valid(base, "store_imm")) return;
  store_imm_at(w, phys(base), -1, 1, disp, imm);
}

void Emitter::store_imm(Width w, Reg base, Reg index, unsigned scale, int32_t disp, int32_t imm) {
  if (!valid(base, "store_imm") || !valid(index, "store_imm") || !valid_scale(scale, "store_imm")) return;
  store_imm_at(w, phys(base), phys(index), scale, disp, imm);
}

// Adds imm to memory in place at the given width. Narrower widths take imm's low bits, and for i64
// the instruction sign-extends the imm32.
void Emitter::add_mem(Width w, Reg base, int32_t disp, int32_t imm) {
  if (!valid(base, "add_mem")) return;
  auto& g = impl_->g;
  const auto e = at(phys(base), disp);
  const auto sx = [](int32_t v) { return static_cast<uint32_t>(v); };
  switch (w) {
    case Width::i8: case Width::u8: g.add(g.byte[e], sx(static_cast<int8_t>(imm))); break;
    case Width::i16: case Width::u16: g.add(g.word[e], sx(static_cast<int16_t>(imm))); break;
    case Width::i32: case Width::u32: g.add(g.dword[e], sx(imm)); break;
    case Width::i64: g.add(g.qword[e], sx(imm)); break;
  }
}

// ---- labels and jumps ---------------------------------------------------------------

Label Emitter::new_label() {
  // -1 marks an unbound label, and ids index labels_ in the order labels are created.
  labels_.push_back(-1);
  return Label{static_cast<uint32_t>(labels_.size() - 1)};
}

void Emitter::bind(Label l) {
  if (!valid(l, "bind")) return;
  if (labels_[l.id] >= 0) {
    fail(fmt::format("bind: label {} is already bound", l.id));
    return;
  }
  // Labels hold offsets within the piece; emit_to adds the chunk's executable base.
  labels_[l.id] = static_cast<int64_t>(impl_->g.getSize());
}

// field is the offset of the four-byte displacement. emit_to refuses the piece until this jump is
// given a target by patch, patch_at or patch_abs.
Jump Emitter::add_jump(uint32_t field) {
  JumpRec rec;
  rec.field = field;
  jumps_.push_back(rec);
  return Jump{static_cast<uint32_t>(jumps_.size() - 1)};
}

Jump Emitter::jmp() {
  auto& g = impl_->g;
  // Always the 5-byte E9 rel32 form, since the target is not known yet.
  g.db(0xE9);
  const auto field = static_cast<uint32_t>(g.getSize());
  g.dd(0);
  return add_jump(field);
}

Jump Emitter::emit_branch(Cond c) {
  auto& g = impl_->g;
  // Always the 6-byte 0F 8x rel32 form.
  g.db(0x0F);
  g.db(0x80 | cc(c));
  const auto field = static_cast<uint32_t>(g.getSize());
  g.dd(0);
  return add_jump(field);
}

Jump Emitter::branch(Cond c, Reg a, Reg b) {
  // On invalid input an empty Jump comes back, and the recorded error keeps the piece from being
  // placed.
  if (!valid(a, "branch") || !valid(b, "branch")) return {};
  do_cmp(a, b, true);
  return emit_branch(c);
}
Jump Emitter::branch(Cond c, Reg a, int64_t imm) {
  if (!valid(a, "branch")) return {};
  do_cmp(a, imm, true);
  return emit_branch(c);
}
Jump Emitter::branch32(Cond c, Reg a, Reg b) {
  if (!valid(a, "branch32") || !valid(b, "branch32")) return {};
  do_cmp(a, b, false);
  return emit_branch(c);
}
Jump Emitter::branch32(Cond c, Reg a, int32_t imm) {
  if (!valid(a, "branch32")) return {};
  do_cmp(a, imm, false);
  return emit_branch(c);
}
Jump Emitter::branch_any(Reg a, uint32_t mask) {
  if (!valid(a, "branch_any")) return {};
  // Tests the low 32 bits: the branch is taken when any mask bit is set.
  impl_->g.test(d32(phys(a)), mask);
  return emit_branch(Cond::ne);
}
Jump Emitter::branch_none(Reg a, uint32_t mask) {
  if (!valid(a, "branch_none")) return {};
  impl_->g.test(d32(phys(a)), mask);
  return emit_branch(Cond::eq);
}
Jump Emitter::branch_any(Reg base, int32_t disp, uint32_t mask) {
  if (!valid(base, "branch_any")) return {};
  auto& g = impl_->g;
  g.test(g.dword[at(phys(base), disp)], mask);
  return emit_branch(Cond::ne);
}
Jump Emitter::branch_bit(Reg a, Reg bit) {
  if (!valid(a, "branch_bit") || !valid(bit, "branch_bit")) return {};
  // With a register operand, bt takes the bit number modulo 64.
  impl_->g.bt(q(phys(a)), q(phys(bit)));
  return emit_branch(Cond::ltu);  // the bit lands in the carry flag
}

void Emitter::patch(Jump j) {
  if (!valid(j, "patch")) return;
  // Targets the current end of the code through here().
  patch_at(j, here());
}

void Emitter::patch_at(Jump j, Label l) {
  if (!valid(j, "patch_at") || !valid(l, "patch_at")) return;
  JumpRec& rec = jumps_[j.id];
  rec.patched = true;
  rec.label = l.id;
  rec.target = nullptr;
}

void Emitter::patch_abs(Jump j, const void* target) {
  if (!valid(j, "patch_abs")) return;
  JumpRec& rec = jumps_[j.id];
  rec.patched = true;
  // UINT32_MAX tells emit_to to use target instead of a label. Whether a rel32 jump can reach it
  // is only checked once the chunk address is known.
  rec.label = UINT32_MAX;
  rec.target = target;
}

void Emitter::jmp(Reg target) {
  if (!valid(target, "jmp")) return;
  impl_->g.jmp(q(phys(target)));
}

// Reserves kLongForm bytes of int3 starting at field. emit_to overwrites the whole slot with
// either the near form plus filler or mov r11 and an indirect transfer, depending on distance.
void Emitter::abs_transfer(const void* target, FixKind kind) {
  auto& g = impl_->g;
  JumpRec rec;
  rec.field = static_cast<uint32_t>(g.getSize());
  rec.kind = kind;
  rec.patched = true;
  rec.target = target;
  jumps_.push_back(rec);
  for (size_t i = 0; i < kLongForm; ++i) g.db(0xCC);
}

void Emitter::jmp_abs(const void* target) { abs_transfer(target, FixKind::abs_jmp); }

void Emitter::align(uint32_t bytes) {
  // Example: 48 is rejected as not a power of two, and 32 as larger than the granule.
  if (bytes == 0 || (bytes & (bytes - 1)) != 0 || bytes > 4096) {
    fail(fmt::format("align: {} is not a power of two in 1..4096", bytes));
    return;
  }
  // Padding aligns offsets within the piece, and chunk starts are only 16-byte aligned, so a
  // larger alignment would not hold at run time.
  if (bytes > CodePool::kGranule) {
    fail(fmt::format("align: {} exceeds the pool's chunk alignment {}", bytes, CodePool::kGranule));
    return;
  }
  auto& g = impl_->g;
  while (g.getSize() % bytes != 0) g.nop();
}

// ---- calls ----------------------------------------------------------------------------

bool Emitter::call_args(std::initializer_list<Arg> args) {
  // Moves register arguments into the argument registers as one parallel step, then loads the
  // constants. Example: {R2, 0, 0, 0, 0, 7} must read r9 into rdi before 7 is loaded into r9, and
  // this order makes sure it does.
  if (args.size() > kMaxArgs) {
    fail(fmt::format("call: {} arguments, at most {}", args.size(), kMaxArgs));
    return false;
  }
  Move moves[kMaxArgs];
  int count = 0;
  int n = 0;
  for (const Arg& a : args) {
    if (a.is_reg) {
      if (!valid(a.reg, "call")) return false;
      if (phys(a.reg) != kArgPhys[n]) moves[count++] = {kArgPhys[n], phys(a.reg)};
    }
    ++n;
  }
  emit_moves(impl_->g, moves, count);
  // Constants last: every register source has been read by now.
  auto& g = impl_->g;
  n = 0;
  for (const Arg& a : args) {
    if (!a.is_reg) load_imm(g, kArgPhys[n], static_cast<int64_t>(a.imm));
    ++n;
  }
  return true;
}

// The call slot is resolved by emit_to. R1 and R2 live in r10 and r9, which System V lets the
// callee change. rsp must be 16-byte aligned here, which prolog's padding provides.
void Emitter::call(const void* fn, std::initializer_list<Arg> args) {
  if (!call_args(args)) return;
  abs_transfer(fn, FixKind::abs_call);
}

void Emitter::call(Reg fn, std::initializer_list<Arg> args) {
  if (!valid(fn, "call")) return;
  auto& g = impl_->g;
  g.mov(g.r11, q(phys(fn)));  // an argument move may overwrite fn's register
  if (!call_args(args)) return;
  // r11 is not an argument register, so call_args leaves it intact.
  g.call(g.r11);
}

void Emitter::retval(Reg d) {
  if (!valid(d, "retval")) return;
  impl_->g.mov(q(phys(d)), impl_->g.rax);
}

// ---- placement ---------------------------------------------------------------------

size_t Emitter::emit_to(const CodeSpan& dst) {
  // Returns the number of bytes written, or 0 with error_ set. Every check runs before the first
  // write, so a failed call leaves dst untouched.
  placed_ = nullptr;
  if (!error_.empty()) return 0;
  const size_t n = size();
  if (n == 0) {
    fail("emit: the piece is empty");
    return 0;
  }
  if (dst.exec == nullptr || dst.write == nullptr || dst.size < n) {
    fail(fmt::format("emit: the piece needs {} bytes, the destination has {}", n, dst.size));
    return 0;
  }
  // Check every jump before writing anything.
  for (size_t i = 0; i < jumps_.size(); ++i) {
    const JumpRec& rec = jumps_[i];
    if (!rec.patched) {
      fail(fmt::format("emit: jump {} at offset {} was never given a target", i, rec.field));
      return 0;
    }
    if (rec.label != UINT32_MAX && labels_[rec.label] < 0) {
      fail(fmt::format("emit: label {} is used but never bound", rec.label));
      return 0;
    }
  }
  std::memcpy(dst.write, impl_->g.getCode(), n);
  for (const JumpRec& rec : jumps_) {
    // Targets are resolved against dst.exec, the address the code runs at, while the bytes are
    // written through dst.write.
    const uint8_t* target = rec.label != UINT32_MAX
                                ? reinterpret_cast<const uint8_t*>(dst.exec) + labels_[rec.label]
                                : static_cast<const uint8_t*>(rec.target);
    uint8_t* w = reinterpret_cast<uint8_t*>(dst.write) + rec.field;
    const auto* x = reinterpret_cast<const uint8_t*>(dst.exec) + rec.field;
    if (rec.kind == FixKind::rel32) {
      // A rel32 counts from the end of its four-byte field, which is where the instruction ends.
      const int64_t disp = target - (x + 4);
      if (!fits_i32(disp)) {
        fail(fmt::format("emit: target {} is out of reach of the jump at offset {}",
                         static_cast<const void*>(target), rec.field));
        return 0;
      }
      const auto d = static_cast<int32_t>(disp);
      std::memcpy(w, &d, 4);
      continue;
    }
    // For absolute slots, field is the start of the slot and the near form is 5 bytes, so the
    // displacement counts from x + 5.
    const int64_t disp = target - (x + 5);
    const bool is_call = rec.kind == FixKind::abs_call;
    if (fits_i32(disp)) {
      const auto d = static_cast<int32_t>(disp);
      w[0] = is_call ? 0xE8 : 0xE9;
      std::memcpy(w + 1, &d, 4);
      // A call returns into the padding: make it one 8-byte no-operation.
      static constexpr uint8_t kNop8[8] = {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
      static constexpr uint8_t kTrap8[8] = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
      // A jump never comes back, so the tail after it stays int3.
      std::memcpy(w + 5, is_call ? kNop8 : kTrap8, 8);
    } else {
      const auto addr = reinterpret_cast<uint64_t>(target);
      w[0] = 0x49;  // mov r11, imm64
      w[1] = 0xBB;
      std::memcpy(w + 2, &addr, 8);
      w[10] = 0x41;  // call/jmp r11
      w[11] = 0xFF;
      w[12] = is_call ? 0xD3 : 0xE3;
    }
  }
  // Covers exactly the executable addresses just written, so instruction fetch sees the new bytes.
  __builtin___clear_cache(reinterpret_cast<char*>(dst.exec), reinterpret_cast<char*>(dst.exec) + n);
  // placed_ is set only on success, and label_address depends on it.
  placed_ = dst.exec;
  return n;
}

// Allocates at least size_estimate bytes, writes the piece there, then gives back the unused tail.
// The chunk is rounded up to a granule and may exceed the estimate, but emit_to still fails if it
// is smaller than size(), and the chunk is then freed.
std::byte* Emitter::emit(CodePool& pool) {
  placed_ = nullptr;
  if (!error_.empty()) return nullptr;
  const size_t estimate = size_estimate();
  if (estimate == 0) {
    fail("emit: the piece is empty");
    return nullptr;
  }
  std::byte* chunk = pool.allocate(estimate);
  if (chunk == nullptr) {
    fail(fmt::format("emit: the code pool has no free block of {} bytes (largest free {})",
                     estimate, pool.stats().largest_free));
    return nullptr;
  }
  const size_t used = emit_to(pool.span(chunk));
  if (used == 0) {
    pool.free(chunk);
    return nullptr;
  }
  // used never exceeds the chunk, so shrink succeeds and the tail returns to the pool.
  pool.shrink(chunk, used);
  return chunk;
}

uint32_t Emitter::label_offset(Label l) const {
  if (l.id >= labels_.size() || labels_[l.id] < 0) return UINT32_MAX;
  return static_cast<uint32_t>(labels_[l.id]);
}

// Valid only after a successful emit or emit_to, because reset and every new attempt clear
// placed_.
std::byte* Emitter::label_address(Label l) const {
  const uint32_t off = label_offset(l);
  if (placed_ == nullptr || off == UINT32_MAX) return nullptr;
  return placed_ + off;
}

}  // namespace jit
