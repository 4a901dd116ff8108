// The console's motion decoder (MDEC): command and parameter words in, run-level
// decoding, dequantisation, inverse DCT and colour conversion to 4, 8, 15 or 24-bit
// pixels out, behind flat functions that work on the currently bound per-machine state.
//
// Timing is not modelled: every word is decoded as soon as it arrives, and the only
// thing that holds the decoder back is output not yet read. A finished macroblock
// (or mono block) moves to the output FIFO only when the FIFO is empty; until then
// the decoder stops before the next halfword and input collects in the 32-word input
// FIFO. MDEC_Run therefore only resumes work that a read made possible.
#pragma once

#include <array>
#include <cstdint>

#include "chips/chip_state_stream.h"

// One machine's MDEC state; opaque to callers.
struct MdecState;


extern "C" {

// Resets the bound state to power-on: FIFOs, command, tables and DMA enables cleared.
void MDEC_Power(void);
// Resumes decoding; `clocks` is accepted for the interface and not counted.
void MDEC_Run(std::int32_t clocks);

// Whether DMA channel 0 may write a word now: its request is enabled (control bit
// 30) and the input FIFO has room.
bool MDEC_DMACanWrite(void);
// The number of words DMA channel 1 may read now: 0 while its request is disabled
// (control bit 29), otherwise the words waiting in the output FIFO. That many
// MDEC_DMARead calls in a row return decoded data, with no MDEC_Run between them;
// a read beyond them answers 0 and changes nothing. A macroblock is 192 words at
// 24 bits, 128 at 15 bits; a mono block 16 words at 8 bits, 8 at 4 bits.
std::uint32_t MDEC_DMACanRead(void);
// One word into the input FIFO; a word offered while the FIFO is full is dropped.
void MDEC_DMAWrite(std::uint32_t word);
// The next output word, in the order the data port gives it. `offs` receives the
// word's placement relative to the DMA cursor, in words (two's complement): 0 for
// mono output, and for a colour macroblock whatever lays it out in 16 x 16 rows, as
// DMA channel 1 writes it on the console.
std::uint32_t MDEC_DMARead(std::uint32_t* offs);

// Port access: 0x1F801820 writes a command or parameter word and reads the next
// output word; 0x1F801824 writes the control word (bit 31 reset, bit 30 DMA-in
// request enable, bit 29 DMA-out request enable) and reads the status word.
// The data port gives a colour macroblock as the console does: its four 8 x 8 luma
// blocks one after another (Y1 top left, Y2 top right, Y3 bottom left, Y4 bottom
// right), each 8 rows of 8 pixels; a program reading it reorders them itself. While
// output waits, status bits 16-18 show the block being read (0..3 for Y1..Y4, 4 mono).
std::uint32_t MDEC_Read(std::uint32_t address);
void MDEC_Write(std::uint32_t address, std::uint32_t value);

// Saves (load == 0) or loads (load != 0) the bound state; non-zero on success. A
// refused load leaves the bound state untouched. data_only is accepted and unused.
int MDEC_StateAction(ChipStateStream* sm, int load, int data_only);

// Per-machine state objects. NewState answers a zero-filled state, which behaves as
// a powered-on one with empty tables; freeing the bound state binds the default.
MdecState* MDEC_NewState(void);
void MDEC_FreeState(MdecState* state);
// Null selects the core's built-in default state.
void MDEC_BindState(MdecState* state);

}  // extern "C"

namespace mdec {

inline constexpr std::uint32_t kPortData = 0x1F801820;
inline constexpr std::uint32_t kPortControl = 0x1F801824;

// Status word bits.
enum Status : std::uint32_t {
  kStatusOutEmpty = 1u << 31,
  kStatusInFull = 1u << 30,
  kStatusBusy = 1u << 29,       // a command is taking parameters or its output waits
  kStatusInRequest = 1u << 28,  // DMA-in enabled and the input FIFO has room
  kStatusOutRequest = 1u << 27, // DMA-out enabled and output waiting
};
inline constexpr std::uint32_t kStatusReset = 0x80040000;

// Command words (bits 29..31) and the decode command's fields.
inline constexpr std::uint32_t kCmdDecode = 1u << 29;
inline constexpr std::uint32_t kCmdQuant = 2u << 29;
inline constexpr std::uint32_t kCmdIdct = 3u << 29;
enum Depth : std::uint32_t { kDepth4 = 0, kDepth8 = 1, kDepth24 = 2, kDepth15 = 3 };
constexpr std::uint32_t decodeCommand(Depth depth, bool isSigned, bool bit15, std::uint32_t words) {
  return kCmdDecode | std::uint32_t{depth} << 27 | (isSigned ? 1u << 26 : 0u) | (bit15 ? 1u << 25 : 0u) |
         (words & 0xFFFF);
}

inline constexpr std::uint32_t kInFifoWords = 32;
inline constexpr std::uint32_t kMacroblockWords24 = 192;
inline constexpr std::uint32_t kMacroblockWords15 = 128;

// Raster position of the k-th coefficient in zig-zag scan order.
inline constexpr std::array<std::uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace mdec
