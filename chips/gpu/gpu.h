// The console GPU as a flat interface: command processing, display timing and the
// software rasteriser over one process-wide chip state (chips/gpu/chip.h).
// The machine parks and restores that state as a byte blob to give each GPU device
// its own GPU; it also supplies the environment hooks declared at the bottom.
#pragma once

#include <cstdint>

// Port addresses seen by GPU_Write and GPU_Read.
inline constexpr std::uint32_t kGpuPortGp0 = 0x1F801810;  // GP0 write, GPUREAD read
inline constexpr std::uint32_t kGpuPortGp1 = 0x1F801814;  // GP1 write, GPUSTAT read

// A memory stream for GPU_StateAction. On save the core allocates `data` with
// std::malloc and the caller frees it with std::free; on load the caller owns it.
struct GpuStateStream {
  std::uint8_t* data = nullptr;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
};

// Output surface and frame description handed over at every frame start. The core
// writes each displayed line as 0x00RRGGBB into `pixels` (row = output line) and
// sets the display rectangle and per-line widths; a null `pixels` turns output off.
struct GpuFrameOutput {
  std::uint32_t* pixels = nullptr;
  std::int32_t pitch = 1024;  // pixels per row
  std::int32_t width = 1024;
  std::int32_t height = 512;
  std::int32_t displayX = 0, displayY = 0, displayWidth = 1024, displayHeight = 512;
  std::int32_t* lineWidths = nullptr;  // `height` entries, or null
};

// Creates the chip. pal: a PAL console, whose display powers on and resets in PAL
// mode (display timing follows the display mode's PAL bit); first and last scanline
// bound the output lines (0 <= first <= last <= 287); only upscale shift 0 (native
// resolution) is offered. False on any other value.
bool GPU_Init(bool pal, int firstScanline, int lastScanline, int upscaleShift);
void GPU_Destroy();
// Power-on state: registers, FIFO, timing and VRAM cleared.
void GPU_Power();
// load false: saves into a fresh stream (data, length; position 0). load true:
// restores from data at position and advances position past the state. Returns
// non-zero on success; a refused load leaves the chip unchanged.
int GPU_StateAction(GpuStateStream* stream, bool load);
// Hands over the output surface of the frame now starting; the chip fills it until
// the next call (null: no output).
void GPU_StartFrame(GpuFrameOutput* frame);
// Restarts the time base at 0 (timestamps given afterwards count from here).
void GPU_ResetTS();
// Runs the chip up to `timestamp` CPU ticks; returns the timestamp of its next event.
std::int32_t GPU_Update(std::int32_t timestamp);
// Port access at kGpuPortGp0 or kGpuPortGp1. The chip acts at its own time: the caller
// brings it up to date with GPU_Update first, and `timestamp` is not used.
void GPU_Write(std::int32_t timestamp, std::uint32_t address, std::uint32_t value);
std::uint32_t GPU_Read(std::int32_t timestamp, std::uint32_t address);
// The 1024 x 512 halfword VRAM, rows of 1024.
std::uint16_t* GPU_get_vram();

// Words in the command FIFO right now (the words of a command not yet complete).
std::uint32_t varnelt_gpu_fifo_depth();
// Gives the chip 0x20000000 GPU cycles of draw time, so no GP0 word waits for time.
void varnelt_gpu_grant_drawtime();

// Event counters; readers never write them. Not part of the saved state.
enum GpuCensus : int {
  kGpuCensusQueued = 0,    // GP0 words taken into the FIFO
  kGpuCensusDropped = 1,   // GP0 words dropped because the FIFO was full
  kGpuCensusCommands = 2,  // commands run (a quad's and a poly-line's later parts each count)
  kGpuCensusPolygons = 3,  // triangles rasterised (a quad counts two)
  kGpuCensusLines = 4,     // line segments
  kGpuCensusSprites = 5,
  kGpuCensusFills = 6,
  kGpuCensusCopies = 7,
  kGpuCensusUploads = 8,    // CPU-to-VRAM transfers started
  kGpuCensusDownloads = 9,  // VRAM-to-CPU transfers started
  kGpuCensusFields = 10,    // display fields ended
  kGpuCensusCount = 11,
};
extern std::uint64_t varnelt_gpu_census[kGpuCensusCount];

// ---- Hooks the chip calls; the machine (or a test) defines them. ----

// The scanout has ended a display field.
void PSX_RequestMLExit();
// Brings the timers up to `timestamp`; returns their next event timestamp.
std::int32_t TIMER_Update(std::int32_t timestamp);
void TIMER_SetVBlank(bool active);
void TIMER_SetHRetrace(bool active);
void TIMER_AddDotClocks(std::uint32_t count);
void TIMER_ClockHRetrace();
// Asks for an event of `type` (kGpuEventType) at `timestamp`.
inline constexpr int kGpuEventType = 1;
void PSX_SetEventNT(int type, std::int32_t timestamp);
// Called at the end of every scanline with the line number within the field.
void IO_GPULineHook(std::int32_t timestamp, std::int32_t line, bool vblank);
// Integer setting by name; at power-on the chip reads "gpu.no_dither" (non-zero turns
// dithering off; 0, the default, keeps the console's behaviour).
std::int64_t CORE_GetSettingI(const char* name);
// Guest memory read (debug aid only; the chip never relies on it).
std::uint32_t ReadMem(std::uint32_t address);
// Precise-vertex channel. The chip reports each GP0 word queued (PREC_WriteFIFO) and
// each command it runs (PREC_WriteCB with the command word); PREC_ReadFIFO and
// PREC_GetVertex let the environment offer precise vertices, which the integer
// rasteriser does not use.
void PREC_WriteFIFO(std::uint32_t word);
void PREC_WriteCB(std::uint32_t commandWord);
std::uint32_t PREC_ReadFIFO();
bool PREC_GetVertex(std::uint32_t word, float* x, float* y);
