// The console's geometry coprocessor (GTE): every command with its saturation and
// FLAG rules, the screen, depth and colour FIFOs and the register transfer rules,
// behind flat functions that work on the currently bound per-machine state.
#pragma once

#include <cstdint>

// One slot of the precise projection FIFO: the screen place and depth of a projected
// vertex before the integer registers round them.
struct GtePreciseSlot {
  float x = 0.0f;
  float y = 0.0f;
  float depth = 0.0f;
  float w = 0.0f;
  std::uint32_t tag = 0;
};

// One machine's GTE. The register file holds data registers 0..31 then control
// registers 0..31; the transfer functions keep the 16-bit registers normalised
// (sign- or zero-extended the way the guest reads them back), and the commands read
// only the meaningful bits, so a raw copy of another file (GTE_SwitchRegisters)
// is always safe to run on.
struct GteState {
  std::uint32_t regs[64] = {};
  // The function code (bits 0..5) and the cycle count (bits 8..15) of the last
  // command run on this state; 0 before any.
  std::uint32_t lastCommand = 0;
  // Oldest first; shifted by the system's PREC_pushSXYZ2f.
  GtePreciseSlot precise[3] = {};
};

extern "C" {

// Process-wide set-up; touches no state and is safe to call more than once.
void GTE_Init(void);
// Clears the bound state's registers (the precise FIFO too).
void GTE_Power(void);

// Runs one COP2 command word (function code in bits 0..5, lm bit 10, cv bits
// 13..14, v bits 15..16, mx bits 17..18, sf bit 19) on the bound state. Answers the
// command's cycle count; an unknown function code changes nothing and answers 0.
std::int32_t GTE_Instruction(std::uint32_t instr);

// Register transfers as MFC2/MTC2 (data) and CFC2/CTC2 (control) see them; the
// index is taken modulo 32.
std::uint32_t GTE_ReadDR(std::uint32_t index);
void GTE_WriteDR(std::uint32_t index, std::uint32_t value);
std::uint32_t GTE_ReadCR(std::uint32_t index);
void GTE_WriteCR(std::uint32_t index, std::uint32_t value);

// Makes `state` current for every following call; null selects the core's built-in
// default state. Answers the state now current.
GteState* GTE_BindState(GteState* state);
// The current state (the default one when none was bound).
GteState* GTE_CurState(void);
// Runs one command on `state` and rebinds the previously current state afterwards.
// Answers the command's cycle count, or -1 for a null state.
std::int32_t GTE_ExecuteIsolated(GteState* state, std::uint32_t instr);
// How many GTE_ExecuteIsolated calls are running now (0 outside them).
std::int32_t GTE_IsolationDepth(void);
// flag != 0: copies the current state's 64 register words into `buffer`;
// flag == 0: copies `buffer` into the current state's register file, raw.
void GTE_SwitchRegisters(int flag, std::uint32_t* buffer);

// Hooks the system supplies; the core calls them.
// PREC_pushSXYZ2f: a projected vertex entered the screen FIFO (RTPS, RTPT), with its
// unrounded screen place and depth.
void PREC_pushSXYZ2f(float x, float y, float z);
// PREC_NCLIP_valid: whether NCLIP should take its result from PREC_NCLIP (a signed
// doubled triangle area in screen units) for these three SXY words instead of
// computing it from the integer coordinates.
int PREC_NCLIP_valid(std::uint32_t sxy0, std::uint32_t sxy1, std::uint32_t sxy2);
float PREC_NCLIP(void);

}  // extern "C"

namespace gte {

// Data register numbers.
enum Data : std::uint32_t {
  kVXY0 = 0, kVZ0 = 1, kVXY1 = 2, kVZ1 = 3, kVXY2 = 4, kVZ2 = 5, kRGBC = 6, kOTZ = 7,
  kIR0 = 8, kIR1 = 9, kIR2 = 10, kIR3 = 11, kSXY0 = 12, kSXY1 = 13, kSXY2 = 14, kSXYP = 15,
  kSZ0 = 16, kSZ1 = 17, kSZ2 = 18, kSZ3 = 19, kRGB0 = 20, kRGB1 = 21, kRGB2 = 22, kRES1 = 23,
  kMAC0 = 24, kMAC1 = 25, kMAC2 = 26, kMAC3 = 27, kIRGB = 28, kORGB = 29, kLZCS = 30, kLZCR = 31,
};

// Control register numbers.
enum Control : std::uint32_t {
  kRT11RT12 = 0, kRT13RT21 = 1, kRT22RT23 = 2, kRT31RT32 = 3, kRT33 = 4,
  kTRX = 5, kTRY = 6, kTRZ = 7,
  kL11L12 = 8, kL13L21 = 9, kL22L23 = 10, kL31L32 = 11, kL33 = 12,
  kRBK = 13, kGBK = 14, kBBK = 15,
  kLR1LR2 = 16, kLR3LG1 = 17, kLG2LG3 = 18, kLB1LB2 = 19, kLB3 = 20,
  kRFC = 21, kGFC = 22, kBFC = 23, kOFX = 24, kOFY = 25, kH = 26, kDQA = 27, kDQB = 28,
  kZSF3 = 29, kZSF4 = 30, kFLAG = 31,
};

// Command function codes (bits 0..5 of the command word).
enum Command : std::uint32_t {
  kRTPS = 0x01, kNCLIP = 0x06, kOP = 0x0C, kDPCS = 0x10, kINTPL = 0x11, kMVMVA = 0x12,
  kNCDS = 0x13, kCDP = 0x14, kNCDT = 0x16, kNCCS = 0x1B, kCC = 0x1C, kNCS = 0x1E,
  kNCT = 0x20, kSQR = 0x28, kDCPL = 0x29, kDPCT = 0x2A, kAVSZ3 = 0x2D, kAVSZ4 = 0x2E,
  kRTPT = 0x30, kGPF = 0x3D, kGPL = 0x3E, kNCCT = 0x3F,
};

// Command word bits.
inline constexpr std::uint32_t kSf = 1u << 19;  // results shifted right by 12
inline constexpr std::uint32_t kLm = 1u << 10;  // IR1..3 saturate at 0 instead of -0x8000

// MVMVA selections: matrix (mx), vector (v) and translation (cv).
constexpr std::uint32_t mvmva(std::uint32_t mx, std::uint32_t v, std::uint32_t cv) {
  return kMVMVA | (mx & 3) << 17 | (v & 3) << 15 | (cv & 3) << 13;
}

// FLAG bits; bit 31 summarises the bits in kFlagErrorMask.
enum Flag : std::uint32_t {
  kFlagIR0 = 1u << 12, kFlagSY2 = 1u << 13, kFlagSX2 = 1u << 14,
  kFlagMAC0Neg = 1u << 15, kFlagMAC0Pos = 1u << 16, kFlagDivide = 1u << 17, kFlagSZ3OTZ = 1u << 18,
  kFlagB = 1u << 19, kFlagG = 1u << 20, kFlagR = 1u << 21,
  kFlagIR3 = 1u << 22, kFlagIR2 = 1u << 23, kFlagIR1 = 1u << 24,
  kFlagMAC3Neg = 1u << 25, kFlagMAC2Neg = 1u << 26, kFlagMAC1Neg = 1u << 27,
  kFlagMAC3Pos = 1u << 28, kFlagMAC2Pos = 1u << 29, kFlagMAC1Pos = 1u << 30,
  kFlagError = 1u << 31,
};
inline constexpr std::uint32_t kFlagErrorMask = 0x7F87E000;

// The unsigned Newton-Raphson division the projection uses: about h * 0x10000 / sz
// rounded, limited to 0x1FFFF. Valid for h < 2 * sz; the caller handles the rest.
std::uint32_t divide(std::uint32_t h, std::uint32_t sz);

}  // namespace gte
