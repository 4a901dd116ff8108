/*
 * Emulates a fixed-point geometry coprocessor whose data words and control words (starting at
 * offset 32) live in a GteState, chosen through a global binding that every command and register
 * access goes through. GTE_Instruction takes the low six bits as an index into a command table,
 * builds a Ctx over the bound registers with the shift and IR lower limit from the instruction
 * bits, runs the command, then writes the collected flags to FLAG and records the opcode and cycle
 * count. Commands are built from Ctx helpers: stepwise overflow-checked matrix-vector sums, MAC/IR
 * stores with saturation, colour and screen FIFOs, depth-cue interpolation and the perspective
 * divide. Register reads and writes apply sign or zero extension and the side effects of FIFO
 * pushes and derived registers. Isolated execution rebinds the state for a single command and then
 * restores the previous binding.
 */
#include "chips/gte/gte.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Core-wide binding: the current state and the built-in default one.
GteState g_default{};
// Never null: GTE_BindState falls back to g_default, and every entry point dereferences this
// without a check.
GteState* g_current = &g_default;
// Nesting depth of GTE_ExecuteIsolated calls; it is only reported by GTE_IsolationDepth.
std::int32_t g_isolation = 0;

// Reciprocal seeds of the divider, indexed by the normalised divisor's top bits.
constexpr std::array<std::uint8_t, 257> kUnrTable = [] {
  std::array<std::uint8_t, 257> t{};
  for (int i = 0; i < 257; ++i) {
    // Entry i is max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101). For i = 0 that is 512 - 257 =
    // 255, and for i = 256 it is 256 - 257 = -1, clamped to 0. With 0x101 added in divide, the
    // seeds therefore run from 0x200 down to 0x101.
    t[i] = static_cast<std::uint8_t>(std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101));
  }
  return t;
}();

// Both halves are sign-extended, so 0xFFFF reads as -1.
constexpr std::int32_t lo16(std::uint32_t w) { return static_cast<std::int16_t>(w); }
constexpr std::int32_t hi16(std::uint32_t w) { return static_cast<std::int16_t>(w >> 16); }
constexpr std::uint32_t sext16(std::uint32_t w) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w)));
}

// Bounds of a signed 44-bit accumulator, ±2^43.
constexpr std::int64_t kMacMax = (std::int64_t{1} << 43) - 1;
constexpr std::int64_t kMacMin = -(std::int64_t{1} << 43);

// One command's working view of the bound state. FLAG collects here and is written
// once at the end.
struct Ctx {
  // d points at the 32 data words and c at the control words of the bound state. Helpers write
  // results straight through these pointers.
  std::uint32_t* d;
  std::uint32_t* c;
  int sh;            // 0 or 12
  std::int32_t lo;   // IR lower limit: 0 with lm, else -0x8000
  std::uint32_t flag = 0;

  // 44-bit accumulator of MAC1..3: flags an overflow of any step and wraps.
  template <int i>
  std::int64_t A(std::int64_t v) {
    // For i = 1..3, positive overflow sets bits 30..28 and negative overflow sets bits 27..25.
    if (v > kMacMax) {
      flag |= 1u << (31 - i);
    } else if (v < kMacMin) {
      flag |= 1u << (28 - i);
    }
    // The value is still returned, wrapped to 44 bits by shifting it up 20 and arithmetically back
    // down, so 2^43 becomes -2^43. mulAdd wraps each partial sum, so an intermediate overflow is
    // flagged even when the final sum fits.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 20) >> 20;
  }
  // MAC0: flags a result outside 32 bits.
  std::int64_t F(std::int64_t v) {
    // Unlike A, this does not wrap: the caller truncates when it stores the value into a 32-bit
    // register.
    if (v > 0x7FFFFFFF) {
      flag |= gte::kFlagMAC0Pos;
    } else if (v < -0x80000000LL) {
      flag |= gte::kFlagMAC0Neg;
    }
    return v;
  }
  template <int i>
  std::int32_t limB(std::int32_t v, std::int32_t low) {
    // Saturates to [low, 0x7FFF] and sets flag bit 25 - i (bits 24..22) when it clips.
    if (v < low) {
      flag |= 1u << (25 - i);
      return low;
    }
    if (v > 0x7FFF) {
      flag |= 1u << (25 - i);
      return 0x7FFF;
    }
    return v;
  }
  template <int i>
  std::uint32_t limC(std::int32_t v) {
    // Saturates to a colour byte 0..255 and sets flag bit 22 - i (bits 21..19) when it clips.
    if (v < 0) {
      flag |= 1u << (22 - i);
      return 0;
    }
    if (v > 0xFF) {
      flag |= 1u << (22 - i);
      return 0xFF;
    }
    return static_cast<std::uint32_t>(v);
  }
  std::uint32_t limD(std::int64_t v) {
    // Saturates to the unsigned 16-bit range used for SZ3 and OTZ.
    if (v < 0) {
      flag |= gte::kFlagSZ3OTZ;
      return 0;
    }
    if (v > 0xFFFF) {
      flag |= gte::kFlagSZ3OTZ;
      return 0xFFFF;
    }
    return static_cast<std::uint32_t>(v);
  }

  // ir(0) is IR0 at d[8], and ir(1..3) are IR1..IR3 at d[9..11]; each is read as the signed low
  // half.
  std::int32_t ir(int i) const { return lo16(d[8 + i]); }
  // Stores MAC_i from a 44-bit sum and IR_i from MAC_i with the command's lm.
  template <int i>
  void setMacIr(std::int64_t sum) {
    // MAC is the sum shifted by sh and truncated to 32 bits; IR is MAC saturated. For example, a
    // sum of 0x5000000 gives IR 0x5000 with sh = 12, but with sh = 0 it gives 0x7FFF and a flag.
    const auto mac = static_cast<std::int32_t>(sum >> sh);
    d[24 + i] = static_cast<std::uint32_t>(mac);
    d[8 + i] = static_cast<std::uint32_t>(limB<i>(mac, lo));
  }
  void setMacIr3(const std::int64_t s[3]) {
    setMacIr<1>(s[0]);
    setMacIr<2>(s[1]);
    setMacIr<3>(s[2]);
  }

  // Matrix element (row r, column k) of the matrix at control word `base`.
  std::int32_t m(std::uint32_t base, int r, int k) const {
    // Nine 16-bit elements are packed two per word across five words; odd indices take the high
    // half. Element (1,1) is index 4, the low half of word base+2; element (2,2) is index 8, the
    // low half of base+4.
    const int idx = r * 3 + k;
    const std::uint32_t w = c[base + (idx >> 1)];
    return (idx & 1) ? hi16(w) : lo16(w);
  }
  // Vector n keeps x and y as the low and high halves of d[2n], and z as the low half of d[2n+1].
  std::int32_t vx(int n) const { return lo16(d[n * 2]); }
  std::int32_t vy(int n) const { return hi16(d[n * 2]); }
  std::int32_t vz(int n) const { return lo16(d[n * 2 + 1]); }

  // (translation << 12) + matrix * vector, each step checked.
  void mulAdd(std::int64_t out[3], std::uint32_t mbase, const std::int64_t t[3], std::int32_t x,
              std::int32_t y, std::int32_t z) {
    // Each row adds the translation first, then the x, y and z columns, passing every partial sum
    // through A.
    out[0] = A<1>(A<1>(A<1>(t[0] + std::int64_t{m(mbase, 0, 0)} * x) + std::int64_t{m(mbase, 0, 1)} * y) +
                  std::int64_t{m(mbase, 0, 2)} * z);
    out[1] = A<2>(A<2>(A<2>(t[1] + std::int64_t{m(mbase, 1, 0)} * x) + std::int64_t{m(mbase, 1, 1)} * y) +
                  std::int64_t{m(mbase, 1, 2)} * z);
    out[2] = A<3>(A<3>(A<3>(t[2] + std::int64_t{m(mbase, 2, 0)} * x) + std::int64_t{m(mbase, 2, 1)} * y) +
                  std::int64_t{m(mbase, 2, 2)} * z);
  }

  void pushColour() {
    // MAC1..3 shifted down 4 are clamped to bytes. The colour FIFO at d[20..22] drops its oldest
    // entry, and the new entry keeps the top byte of RGBC (d[6]).
    const std::uint32_t r = limC<1>(static_cast<std::int32_t>(d[25]) >> 4);
    const std::uint32_t g = limC<2>(static_cast<std::int32_t>(d[26]) >> 4);
    const std::uint32_t b = limC<3>(static_cast<std::int32_t>(d[27]) >> 4);
    d[20] = d[21];
    d[21] = d[22];
    d[22] = (d[6] & 0xFF000000u) | b << 16 | g << 8 | r;
  }

  // Depth cue towards the far colour: from the pre-shift products m, then MAC and IR.
  void interpolate(const std::int64_t m[3]) {
    // Per channel, IR = limit((far << 12 - m) >> sh), then MAC = IR * IR0 + m. With sh = 12, m =
    // 0, far = 0x100 and IR0 = 0x1000, IR is 0x100 and the MAC sum is 0x100000, which stores
    // 0x100, the far colour; IR0 = 0 leaves m. The first limit always uses -0x8000, whatever lm
    // says.
    const std::int32_t ir0 = ir(0);
    const std::int32_t i1 = limB<1>(static_cast<std::int32_t>(A<1>((std::int64_t{static_cast<std::int32_t>(c[21])} << 12) - m[0]) >> sh), -0x8000);
    const std::int32_t i2 = limB<2>(static_cast<std::int32_t>(A<2>((std::int64_t{static_cast<std::int32_t>(c[22])} << 12) - m[1]) >> sh), -0x8000);
    const std::int32_t i3 = limB<3>(static_cast<std::int32_t>(A<3>((std::int64_t{static_cast<std::int32_t>(c[23])} << 12) - m[2]) >> sh), -0x8000);
    setMacIr<1>(A<1>(std::int64_t{i1} * ir0 + m[0]));
    setMacIr<2>(A<2>(std::int64_t{i2} * ir0 + m[1]));
    setMacIr<3>(A<3>(std::int64_t{i3} * ir0 + m[2]));
  }

  // Light matrix times vertex n, then background colour plus colour matrix times IR.
  void lightAndColour(int n) {
    // The light matrix product takes no translation.
    static constexpr std::int64_t kZero[3] = {0, 0, 0};
    std::int64_t s[3];
    mulAdd(s, gte::kL11L12, kZero, vx(n), vy(n), vz(n));
    setMacIr3(s);
    colourMatrix();
  }
  void colourMatrix() {
    // The background colour at c[13..15] acts as the translation, scaled by 4096 like the others.
    const std::int64_t bk[3] = {std::int64_t{static_cast<std::int32_t>(c[13])} << 12,
                                std::int64_t{static_cast<std::int32_t>(c[14])} << 12,
                                std::int64_t{static_cast<std::int32_t>(c[15])} << 12};
    std::int64_t s[3];
    mulAdd(s, gte::kLR1LR2, bk, ir(1), ir(2), ir(3));
    setMacIr3(s);
  }
  // [R, G, B] of RGBC times IR, shifted left 4 (the pre-shift colour products).
  void colourProducts(std::int64_t p[3]) const {
    // Each RGBC byte times IR, shifted up 4, matches the scale of interpolate's far << 12 term.
    p[0] = std::int64_t(d[6] & 0xFF) * ir(1) << 4;
    p[1] = std::int64_t((d[6] >> 8) & 0xFF) * ir(2) << 4;
    p[2] = std::int64_t((d[6] >> 16) & 0xFF) * ir(3) << 4;
  }
  void tailNCC() {
    std::int64_t p[3];
    colourProducts(p);
    // Unlike tailNCD, the products are stored without any pull towards the far colour.
    setMacIr<1>(A<1>(p[0]));
    setMacIr<2>(A<2>(p[1]));
    setMacIr<3>(A<3>(p[2]));
    pushColour();
  }
  void tailNCD() {
    std::int64_t p[3];
    colourProducts(p);
    interpolate(p);
    pushColour();
  }

  // Perspective transformation of vertex n; the last one of a command also sets the
  // depth-cue IR0 and MAC0.
  void rtp(int n, bool last) {
    // The translation at c[5..7] is scaled by 4096 to line up with the matrix products.
    const std::int64_t tr[3] = {std::int64_t{static_cast<std::int32_t>(c[5])} << 12,
                                std::int64_t{static_cast<std::int32_t>(c[6])} << 12,
                                std::int64_t{static_cast<std::int32_t>(c[7])} << 12};
    std::int64_t s[3];
    mulAdd(s, gte::kRT11RT12, tr, vx(n), vy(n), vz(n));
    setMacIr<1>(s[0]);
    setMacIr<2>(s[1]);
    // IR3 saturates on MAC3 but flags on MAC3 >> 12 against the signed range.
    const auto mac3 = static_cast<std::int32_t>(s[2] >> sh);
    d[27] = static_cast<std::uint32_t>(mac3);
    // z is MAC3 >> 12 regardless of sf; it drives both the IR3 flag and the new SZ3.
    const std::int64_t z = s[2] >> 12;
    if (z < -0x8000 || z > 0x7FFF) flag |= gte::kFlagIR3;
    d[11] = static_cast<std::uint32_t>(std::clamp(mac3, lo, 0x7FFF));

    // The depth FIFO d[16..19] shifts, and SZ3 takes the newest value.
    const std::uint32_t sz3 = limD(z);
    d[16] = d[17];
    d[17] = d[18];
    d[18] = d[19];
    d[19] = sz3;

    // H is the unsigned low half of c[26].
    const std::uint32_t h = c[26] & 0xFFFF;
    std::uint32_t q;
    // Division runs only when H < 2 * SZ3, which also excludes SZ3 = 0 since nothing is below 0.
    // Otherwise q saturates to 0x1FFFF and the divide flag is set.
    const bool overflow = !(h < sz3 * 2);
    if (overflow) {
      q = 0x1FFFF;
      flag |= gte::kFlagDivide;
    } else {
      q = gte::divide(h, sz3);
    }
    // Screen coordinate = q * IR + offset (c[24], c[25]), with the result taken from the upper
    // bits by >> 16.
    const std::int64_t px = F(std::int64_t{q} * ir(1) + static_cast<std::int32_t>(c[24]));
    const std::int64_t py = F(std::int64_t{q} * ir(2) + static_cast<std::int32_t>(c[25]));
    std::int64_t sx = px >> 16, sy = py >> 16;
    // Results are clipped to the signed 11-bit range -0x400..0x3FF.
    if (sx < -0x400 || sx > 0x3FF) {
      flag |= gte::kFlagSX2;
      sx = std::clamp<std::int64_t>(sx, -0x400, 0x3FF);
    }
    if (sy < -0x400 || sy > 0x3FF) {
      flag |= gte::kFlagSY2;
      sy = std::clamp<std::int64_t>(sy, -0x400, 0x3FF);
    }
    // The screen FIFO shifts, and d[15] mirrors the newest entry, as it does when written through
    // the registers.
    d[12] = d[13];
    d[13] = d[14];
    d[14] = (static_cast<std::uint32_t>(sy) << 16) | (static_cast<std::uint32_t>(sx) & 0xFFFF);
    d[15] = d[14];
    // MAC0 keeps the raw Y product unless this is the last vertex, where the depth cue overwrites
    // it.
    d[24] = static_cast<std::uint32_t>(py);

    // The same place before rounding, for the precise FIFO.
    {
      // depth is at least 1 whenever overflow is false, because SZ3 >= 1 needs s[2] >= 4096, so h
      // / depth never divides by zero. The unrounded position and depth go to PREC_pushSXYZ2f.
      const double unit = sh ? 4096.0 : 1.0;
      const double ir1 = std::clamp(static_cast<double>(s[0]) / unit, static_cast<double>(lo), 32767.0);
      const double ir2 = std::clamp(static_cast<double>(s[1]) / unit, static_cast<double>(lo), 32767.0);
      const double depth = std::clamp(static_cast<double>(s[2]) / 4096.0, 0.0, 65535.0);
      constexpr double kQMax = 0x1FFFF / 65536.0;
      const double qf = overflow ? kQMax : std::min(kQMax, h / depth);
      const double fx = std::clamp(static_cast<std::int32_t>(c[24]) / 65536.0 + ir1 * qf, -1024.0, 1023.0);
      const double fy = std::clamp(static_cast<std::int32_t>(c[25]) / 65536.0 + ir2 * qf, -1024.0, 1023.0);
      PREC_pushSXYZ2f(static_cast<float>(fx), static_cast<float>(fy), static_cast<float>(depth));
    }

    if (last) {
      // MAC0 = q * DQA (low half of c[27]) + DQB (c[28]); IR0 is MAC0 >> 12 clamped to 0..0x1000.
      const std::int64_t dq = F(std::int64_t{q} * lo16(c[27]) + static_cast<std::int32_t>(c[28]));
      d[24] = static_cast<std::uint32_t>(dq);
      std::int64_t i0 = dq >> 12;
      if (i0 < 0 || i0 > 0x1000) {
        flag |= gte::kFlagIR0;
        i0 = std::clamp<std::int64_t>(i0, 0, 0x1000);
      }
      d[8] = static_cast<std::uint32_t>(i0);
    }
  }
};

// ---- Commands ----

std::int32_t cmdRTPS(Ctx& x, std::uint32_t) {
  x.rtp(0, true);
  // Each command returns its cycle count, which GTE_Instruction records and returns.
  return 15;
}

std::int32_t cmdRTPT(Ctx& x, std::uint32_t) {
  // Only the third vertex updates IR0 and the final MAC0.
  x.rtp(0, false);
  x.rtp(1, false);
  x.rtp(2, true);
  return 23;
}

std::int32_t cmdNCLIP(Ctx& x, std::uint32_t) {
  const std::uint32_t* d = x.d;
  std::int64_t v;
  // When PREC_NCLIP_valid accepts the three screen entries, the precise value is used, clamped to
  // ±1e12 with NaN mapped to 0 so llround gets a finite argument.
  if (PREC_NCLIP_valid(d[12], d[13], d[14])) {
    const double f = std::clamp(static_cast<double>(PREC_NCLIP()), -1e12, 1e12);
    v = std::isnan(f) ? 0 : std::llround(f);
  } else {
    const std::int64_t x0 = lo16(d[12]), y0 = hi16(d[12]);
    const std::int64_t x1 = lo16(d[13]), y1 = hi16(d[13]);
    const std::int64_t x2 = lo16(d[14]), y2 = hi16(d[14]);
    // This is the determinant of the three screen points, twice their signed area.
    v = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
  }
  x.d[24] = static_cast<std::uint32_t>(x.F(v));
  return 8;
}

std::int32_t cmdOP(Ctx& x, std::uint32_t) {
  // c[0], c[2] and c[4] low halves are matrix elements 0, 4 and 8, the diagonal. The result is
  // their cross product with IR1..IR3.
  const std::int64_t d1 = lo16(x.c[0]), d2 = lo16(x.c[2]), d3 = lo16(x.c[4]);
  const std::int64_t i1 = x.ir(1), i2 = x.ir(2), i3 = x.ir(3);
  const std::int64_t s[3] = {x.A<1>(i3 * d2 - i2 * d3), x.A<2>(i1 * d3 - i3 * d1),
                             x.A<3>(i2 * d1 - i1 * d2)};
  x.setMacIr3(s);
  return 6;
}

std::int32_t cmdDPCS(Ctx& x, std::uint32_t) {
  const std::uint32_t rgb = x.d[6];
  // Each colour byte shifted up 16 is on the same scale as colourProducts' byte * IR << 4 with an
  // IR of 0x1000.
  const std::int64_t m[3] = {std::int64_t(rgb & 0xFF) << 16, std::int64_t((rgb >> 8) & 0xFF) << 16,
                             std::int64_t((rgb >> 16) & 0xFF) << 16};
  x.interpolate(m);
  x.pushColour();
  return 8;
}

std::int32_t cmdDPCT(Ctx& x, std::uint32_t) {
  for (int n = 0; n < 3; ++n) {
    // Reads d[20] each time; because pushColour shifts the FIFO, the three passes take the three
    // FIFO entries in turn.
    const std::uint32_t rgb = x.d[20];
    const std::int64_t m[3] = {std::int64_t(rgb & 0xFF) << 16, std::int64_t((rgb >> 8) & 0xFF) << 16,
                               std::int64_t((rgb >> 16) & 0xFF) << 16};
    x.interpolate(m);
    x.pushColour();
  }
  return 17;
}

std::int32_t cmdINTPL(Ctx& x, std::uint32_t) {
  // IR is shifted up 12 so it sits on the same scale as the far-colour term.
  const std::int64_t m[3] = {std::int64_t{x.ir(1)} << 12, std::int64_t{x.ir(2)} << 12,
                             std::int64_t{x.ir(3)} << 12};
  x.interpolate(m);
  x.pushColour();
  return 8;
}

std::int32_t cmdDCPL(Ctx& x, std::uint32_t) {
  std::int64_t p[3];
  x.colourProducts(p);
  x.interpolate(p);
  x.pushColour();
  return 8;
}

std::int32_t cmdMVMVA(Ctx& x, std::uint32_t instr) {
  // The instruction selects the matrix with bits 17-18, the vector with bits 15-16 and the
  // translation with bits 13-14.
  const std::uint32_t mx = (instr >> 17) & 3, v = (instr >> 15) & 3, cv = (instr >> 13) & 3;
  std::int32_t mat[3][3];
  if (mx == 3) {
    // No matrix: the hardware reads a mix of RGBC, IR0 and the rotation matrix.
    const std::int32_t r = static_cast<std::int32_t>(x.d[6] & 0xFF) << 4;
    const std::int32_t rt13 = x.m(gte::kRT11RT12, 0, 2), rt22 = x.m(gte::kRT11RT12, 1, 1);
    const std::int32_t row0[3] = {-r, r, x.ir(0)};
    for (int k = 0; k < 3; ++k) {
      mat[0][k] = row0[k];
      mat[1][k] = rt13;
      mat[2][k] = rt22;
    }
  } else {
    // Matrices 0..2 start at control words 0, 8 and 16.
    const std::uint32_t base = mx * 8;
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) mat[r][k] = x.m(base, r, k);
    }
  }
  std::int64_t vec[3];
  // Vector choice 3 uses IR1..IR3 in place of a stored vertex.
  if (v == 3) {
    vec[0] = x.ir(1);
    vec[1] = x.ir(2);
    vec[2] = x.ir(3);
  } else {
    vec[0] = x.vx(static_cast<int>(v));
    vec[1] = x.vy(static_cast<int>(v));
    vec[2] = x.vz(static_cast<int>(v));
  }
  std::int64_t t[3] = {0, 0, 0};
  if (cv != 3) {
    // Translation choices 0, 1 and 2 read three control words each; choice 3 leaves the
    // translation at zero.
    const std::uint32_t base = cv == 0 ? gte::kTRX : cv == 1 ? gte::kRBK : gte::kRFC;
    for (int r = 0; r < 3; ++r) t[r] = std::int64_t{static_cast<std::int32_t>(x.c[base + r])} << 12;
  }
  std::int64_t s[3];
  if (cv == 2) {
    // The far-colour translation only reaches the flags: its first column step is
    // checked and saturated, then dropped.
    const std::int64_t f1 = x.A<1>(t[0] + mat[0][0] * vec[0]);
    const std::int64_t f2 = x.A<2>(t[1] + mat[1][0] * vec[0]);
    const std::int64_t f3 = x.A<3>(t[2] + mat[2][0] * vec[0]);
    x.limB<1>(static_cast<std::int32_t>(f1 >> x.sh), -0x8000);
    x.limB<2>(static_cast<std::int32_t>(f2 >> x.sh), -0x8000);
    x.limB<3>(static_cast<std::int32_t>(f3 >> x.sh), -0x8000);
    // The stored result leaves out both the translation and the first matrix column.
    s[0] = x.A<1>(x.A<1>(mat[0][1] * vec[1]) + mat[0][2] * vec[2]);
    s[1] = x.A<2>(x.A<2>(mat[1][1] * vec[1]) + mat[1][2] * vec[2]);
    s[2] = x.A<3>(x.A<3>(mat[2][1] * vec[1]) + mat[2][2] * vec[2]);
  } else {
    s[0] = x.A<1>(x.A<1>(x.A<1>(t[0] + mat[0][0] * vec[0]) + mat[0][1] * vec[1]) + mat[0][2] * vec[2]);
    s[1] = x.A<2>(x.A<2>(x.A<2>(t[1] + mat[1][0] * vec[0]) + mat[1][1] * vec[1]) + mat[1][2] * vec[2]);
    s[2] = x.A<3>(x.A<3>(x.A<3>(t[2] + mat[2][0] * vec[0]) + mat[2][1] * vec[1]) + mat[2][2] * vec[2]);
  }
  x.setMacIr3(s);
  return 8;
}

std::int32_t cmdNCDS(Ctx& x, std::uint32_t) {
  x.lightAndColour(0);
  x.tailNCD();
  return 19;
}

std::int32_t cmdNCDT(Ctx& x, std::uint32_t) {
  for (int n = 0; n < 3; ++n) {
    x.lightAndColour(n);
    x.tailNCD();
  }
  return 44;
}

std::int32_t cmdCDP(Ctx& x, std::uint32_t) {
  x.colourMatrix();
  x.tailNCD();
  return 13;
}

std::int32_t cmdNCCS(Ctx& x, std::uint32_t) {
  x.lightAndColour(0);
  x.tailNCC();
  return 17;
}

std::int32_t cmdNCCT(Ctx& x, std::uint32_t) {
  for (int n = 0; n < 3; ++n) {
    x.lightAndColour(n);
    x.tailNCC();
  }
  return 39;
}

std::int32_t cmdCC(Ctx& x, std::uint32_t) {
  x.colourMatrix();
  x.tailNCC();
  return 11;
}

std::int32_t cmdNCS(Ctx& x, std::uint32_t) {
  x.lightAndColour(0);
  x.pushColour();
  return 14;
}

std::int32_t cmdNCT(Ctx& x, std::uint32_t) {
  for (int n = 0; n < 3; ++n) {
    x.lightAndColour(n);
    x.pushColour();
  }
  return 30;
}

std::int32_t cmdSQR(Ctx& x, std::uint32_t) {
  const std::int64_t i1 = x.ir(1), i2 = x.ir(2), i3 = x.ir(3);
  const std::int64_t s[3] = {x.A<1>(i1 * i1), x.A<2>(i2 * i2), x.A<3>(i3 * i3)};
  x.setMacIr3(s);
  return 5;
}

std::int32_t cmdAVSZ3(Ctx& x, std::uint32_t) {
  // SZ1..SZ3 are summed unsigned and scaled by the signed low half of c[29]. OTZ is MAC0 >> 12,
  // saturated to 0..0xFFFF.
  const std::int64_t sum = std::int64_t(x.d[17] & 0xFFFF) + (x.d[18] & 0xFFFF) + (x.d[19] & 0xFFFF);
  const std::int64_t mac0 = x.F(std::int64_t{lo16(x.c[29])} * sum);
  x.d[24] = static_cast<std::uint32_t>(mac0);
  x.d[7] = x.limD(mac0 >> 12);
  return 5;
}

std::int32_t cmdAVSZ4(Ctx& x, std::uint32_t) {
  const std::int64_t sum = std::int64_t(x.d[16] & 0xFFFF) + (x.d[17] & 0xFFFF) + (x.d[18] & 0xFFFF) +
                           (x.d[19] & 0xFFFF);
  // Same as AVSZ3 but over all four depths, scaled by the low half of c[30].
  const std::int64_t mac0 = x.F(std::int64_t{lo16(x.c[30])} * sum);
  x.d[24] = static_cast<std::uint32_t>(mac0);
  x.d[7] = x.limD(mac0 >> 12);
  return 6;
}

std::int32_t cmdGPF(Ctx& x, std::uint32_t) {
  const std::int64_t i0 = x.ir(0);
  const std::int64_t s[3] = {x.A<1>(x.ir(1) * i0), x.A<2>(x.ir(2) * i0), x.A<3>(x.ir(3) * i0)};
  x.setMacIr3(s);
  x.pushColour();
  return 5;
}

std::int32_t cmdGPL(Ctx& x, std::uint32_t) {
  const std::int64_t i0 = x.ir(0);
  std::int64_t s[3];
  for (int k = 0; k < 3; ++k) {
    // The current MAC is shifted back up by sh before IR * IR0 is added, so repeated GPL commands
    // accumulate.
    const std::int64_t mac = std::int64_t{static_cast<std::int32_t>(x.d[25 + k])} << x.sh;
    s[k] = mac + x.ir(k + 1) * i0;
  }
  s[0] = x.A<1>(s[0]);
  s[1] = x.A<2>(s[1]);
  s[2] = x.A<3>(s[2]);
  x.setMacIr3(s);
  x.pushColour();
  return 5;
}

using CommandFn = std::int32_t (*)(Ctx&, std::uint32_t);

constexpr std::array<CommandFn, 64> kCommands = [] {
  // Indexes left unset stay null, so GTE_Instruction returns 0 for them without touching any
  // register or FLAG.
  std::array<CommandFn, 64> t{};
  t[gte::kRTPS] = cmdRTPS;
  t[gte::kNCLIP] = cmdNCLIP;
  t[gte::kOP] = cmdOP;
  t[gte::kDPCS] = cmdDPCS;
  t[gte::kINTPL] = cmdINTPL;
  t[gte::kMVMVA] = cmdMVMVA;
  t[gte::kNCDS] = cmdNCDS;
  t[gte::kCDP] = cmdCDP;
  t[gte::kNCDT] = cmdNCDT;
  t[gte::kNCCS] = cmdNCCS;
  t[gte::kCC] = cmdCC;
  t[gte::kNCS] = cmdNCS;
  t[gte::kNCT] = cmdNCT;
  t[gte::kSQR] = cmdSQR;
  t[gte::kDCPL] = cmdDCPL;
  t[gte::kDPCT] = cmdDPCT;
  t[gte::kAVSZ3] = cmdAVSZ3;
  t[gte::kAVSZ4] = cmdAVSZ4;
  t[gte::kRTPT] = cmdRTPT;
  t[gte::kGPF] = cmdGPF;
  t[gte::kGPL] = cmdGPL;
  t[gte::kNCCT] = cmdNCCT;
  return t;
}();

std::uint32_t orgb(const std::uint32_t* d) {
  std::uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    // Each IR is shifted down 7 and clamped to 0..31, then packed as 5-bit fields; an IR1 of
    // 0x0F80 gives 31.
    const std::int32_t v = std::clamp(lo16(d[9 + i]) >> 7, 0, 31);
    out |= static_cast<std::uint32_t>(v) << (5 * i);
  }
  return out;
}

std::uint32_t leadingSignBits(std::uint32_t v) {
  // Counts leading bits equal to the sign bit: 0 and 0xFFFFFFFF give 32, and 1 gives 31.
  return static_cast<std::uint32_t>(std::countl_zero(static_cast<std::int32_t>(v) < 0 ? ~v : v));
}

// These index lists decide which registers are sign- or zero-extended on both read and write.
bool isSigned16Data(std::uint32_t i) { return i == 1 || i == 3 || i == 5 || (i >= 8 && i <= 11); }
bool isUnsigned16Data(std::uint32_t i) { return i == 7 || (i >= 16 && i <= 19); }
bool isSigned16Control(std::uint32_t i) {
  return i == 4 || i == 12 || i == 20 || i == 26 || i == 27 || i == 29 || i == 30;
}

}  // namespace

namespace gte {

std::uint32_t divide(std::uint32_t h, std::uint32_t sz) {
  // The divisor is shifted until bit 15 is set, which needs a nonzero sz; rtp guarantees this
  // through h < 2 * sz. Normalised dv lies in 0x8000..0xFFFF, so the index (dv - 0x7FC0) >> 7 lies
  // in 0..256.
  const int z = std::countl_zero(static_cast<std::uint16_t>(sz));
  const std::uint64_t n = std::uint64_t{h} << z;
  std::uint32_t dv = sz << z;
  const std::uint32_t u = kUnrTable[(dv - 0x7FC0) >> 7] + 0x101u;
  // Two correction steps refine the reciprocal. For sz = 0x8000 the seed is 0x200, dv becomes
  // 0x10000 and then 0x20000, so h = 0x4000 returns 0x8000, which is h / sz * 0x10000.
  dv = (0x2000080u - dv * u) >> 8;
  dv = (0x0000080u + dv * u) >> 8;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(0x1FFFF, (n * dv + 0x8000) >> 16));
}

}  // namespace gte

extern "C" {

void GTE_Init(void) {}

// Resets only the bound state, not g_default unless it is the one bound.
void GTE_Power(void) { *g_current = GteState{}; }

std::int32_t GTE_Instruction(std::uint32_t instr) {
  const CommandFn fn = kCommands[instr & 0x3F];
  if (fn == nullptr) return 0;
  GteState& s = *g_current;
  // The sf bit selects a shift of 12, and the lm bit raises the IR lower limit from -0x8000 to 0.
  Ctx x{s.regs, s.regs + 32, (instr & gte::kSf) ? 12 : 0, (instr & gte::kLm) ? 0 : -0x8000};
  const std::int32_t cycles = fn(x, instr);
  std::uint32_t flag = x.flag;
  // The summary error bit is set if any flag in kFlagErrorMask was raised.
  if (flag & gte::kFlagErrorMask) flag |= gte::kFlagError;
  s.regs[32 + gte::kFLAG] = flag;
  // lastCommand keeps the opcode in its low six bits and the cycle count from bit 8 upward.
  s.lastCommand = (instr & 0x3F) | static_cast<std::uint32_t>(cycles) << 8;
  return cycles;
}

std::uint32_t GTE_ReadDR(std::uint32_t index) {
  index &= 31;
  const std::uint32_t* d = g_current->regs;
  if (isSigned16Data(index)) return sext16(d[index]);
  if (isUnsigned16Data(index)) return d[index] & 0xFFFF;
  switch (index) {
    // SXYP reads back the newest screen entry.
    case gte::kSXYP: return d[gte::kSXY2];
    case gte::kIRGB:
    // IRGB and ORGB both read IR1..IR3 packed as 5-bit colours.
    case gte::kORGB: return orgb(d);
    case gte::kLZCR: return leadingSignBits(d[gte::kLZCS]);
    default: return d[index];
  }
}

void GTE_WriteDR(std::uint32_t index, std::uint32_t value) {
  index &= 31;
  std::uint32_t* d = g_current->regs;
  if (isSigned16Data(index)) {
    d[index] = sext16(value);
    return;
  }
  if (isUnsigned16Data(index)) {
    d[index] = value & 0xFFFF;
    return;
  }
  switch (index) {
    case gte::kSXYP:
      // A write to SXYP pushes the screen FIFO, discarding the oldest entry.
      d[gte::kSXY0] = d[gte::kSXY1];
      d[gte::kSXY1] = d[gte::kSXY2];
      d[gte::kSXY2] = value;
      d[gte::kSXYP] = value;
      return;
    case gte::kIRGB:
      // Each 5-bit field becomes IR << 7, so 0x7FFF sets every IR to 0xF80. IR0 is left unchanged.
      d[gte::kIR1] = (value & 0x1F) << 7;
      d[gte::kIR2] = ((value >> 5) & 0x1F) << 7;
      d[gte::kIR3] = ((value >> 10) & 0x1F) << 7;
      return;
    case gte::kORGB:
    case gte::kLZCR:
      return;  // read-only
    case gte::kLZCS:
      d[gte::kLZCS] = value;
      // LZCR is stored here as well, though reads recompute it from LZCS.
      d[gte::kLZCR] = leadingSignBits(value);
      return;
    case gte::kSXY2:
      d[gte::kSXY2] = value;
      d[gte::kSXYP] = value;
      return;
    default:
      d[index] = value;
  }
}

std::uint32_t GTE_ReadCR(std::uint32_t index) {
  index &= 31;
  const std::uint32_t v = g_current->regs[32 + index];
  return isSigned16Control(index) ? sext16(v) : v;
}

void GTE_WriteCR(std::uint32_t index, std::uint32_t value) {
  index &= 31;
  std::uint32_t& r = g_current->regs[32 + index];
  if (isSigned16Control(index)) {
    r = sext16(value);
  } else if (index == gte::kFLAG) {
    // Only bits 12..30 are kept; bit 31 is recomputed from the error mask rather than taken from
    // the written value.
    r = (value & 0x7FFFF000u) | ((value & gte::kFlagErrorMask) ? gte::kFlagError : 0u);
  } else {
    r = value;
  }
}

GteState* GTE_BindState(GteState* state) {
  // A null argument rebinds the built-in default state.
  g_current = state ? state : &g_default;
  return g_current;
}

GteState* GTE_CurState(void) { return g_current; }

std::int32_t GTE_ExecuteIsolated(GteState* state, std::uint32_t instr) {
  // -1 marks a null state; an unassigned opcode returns 0 instead.
  if (state == nullptr) return -1;
  GteState* const previous = g_current;
  ++g_isolation;
  g_current = state;
  const std::int32_t cycles = GTE_Instruction(instr);
  // The previous binding is restored, so nested isolated calls unwind in order.
  g_current = previous;
  --g_isolation;
  return cycles;
}

std::int32_t GTE_IsolationDepth(void) { return g_isolation; }

void GTE_SwitchRegisters(int flag, std::uint32_t* buffer) {
  if (flag) {
    // A nonzero flag copies the registers out to buffer, and zero copies buffer in. Either way the
    // buffer must hold sizeof regs bytes.
    std::memcpy(buffer, g_current->regs, sizeof g_current->regs);
  } else {
    std::memcpy(g_current->regs, buffer, sizeof g_current->regs);
  }
}

}  // extern "C"
