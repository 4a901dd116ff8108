// The console's sound processor (SPU): 24 ADPCM voices with envelopes, noise,
// pitch modulation, reverb, CD-audio input, 512 KiB of sound RAM and its transfers,
// behind flat functions that work on the currently bound per-machine state.
#pragma once

#include <cstdint>

#include "chips/chip_state_stream.h"

// One machine's SPU state; opaque to callers.
struct SpuState;


extern "C" {

// Process-wide set-up; safe to call more than once.
void SPU_Init(void);
// Resets the bound state to power-on: registers, voices and sound RAM cleared.
void SPU_Power(void);

// Register access; `offset` is the byte offset from 0x1F801C00 (0..0x3FF).
std::uint16_t SPU_Read(std::uint32_t offset);
void SPU_Write(std::uint32_t offset, std::uint16_t value);

// DMA channel 4: one 32-bit word (two halfwords, low first) at the transfer address.
std::uint32_t SPU_ReadDMA(void);
void SPU_WriteDMA(std::uint32_t value);

// Advances the SPU by `clocks` CPU clocks (768 per output sample) and answers the
// clocks left until the next output sample (1..768).
std::int32_t SPU_UpdateFromCDC(std::int32_t clocks);

// Moves up to `capacity` stereo frames (left, right) produced since the last call
// into `out`; answers the number of frames moved. Frames beyond the capacity stay.
std::int32_t SPU_Render(std::int16_t* out, std::int32_t capacity);

// Saves (load == 0) or loads (load != 0) the bound state; non-zero on success. A
// refused load leaves the bound state untouched.
int SPU_StateAction(ChipStateStream* sm, int load, int data_only);

// Per-machine state objects. NewState answers a powered-on state; BindState with
// null selects the core's built-in default state.
SpuState* SPU_NewState(void);
void SPU_FreeState(SpuState* state);
void SPU_BindState(SpuState* state);

// Copies the 512 KiB sound RAM out of or into the bound state.
void SPU_PeekRAM(std::uint8_t* out);
void SPU_PokeRAM(const std::uint8_t* in);

// Hooks the system supplies. IRQ_Assert: the SPU interrupt (line 9) level changed.
// CDC_GetCDAudioSample: one stereo CD-audio sample per output sample.
void IRQ_Assert(int line, int level);
void CDC_GetCDAudioSample(std::int32_t out[2]);

}  // extern "C"

namespace spu {

inline constexpr std::uint32_t kRamBytes = 512 * 1024;
inline constexpr std::int32_t kClocksPerSample = 768;
inline constexpr int kIrqLine = 9;
// Frames kept for SPU_Render; older ones are dropped when it is not called.
inline constexpr std::uint32_t kOutputFrames = 8192;
inline constexpr std::uint32_t kStateVersion = 1;

}  // namespace spu
