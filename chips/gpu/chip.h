// The GPU chip's whole state, one process-wide instance behind the flat interface of
// chips/gpu/gpu.h. The GPU device reads the drawing, display and CLUT-cache fields
// directly after every port access; only the chip writes them.
#pragma once

#include <array>
#include <cstdint>

namespace chips::gpu {

inline constexpr int kVramWidth = 1024;
inline constexpr int kVramHeight = 512;
inline constexpr int kFifoCapacity = 16;

// What the chip is in the middle of (the codes the device maps to its probe modes).
enum Mode : std::uint8_t {
  kModeNone = 0,
  kModePolyLine = 1,   // a poly-line waits for further points or the terminator
  kModeQuad = 2,       // a quad's first triangle is drawn; the fourth vertex is due
  kModeCpuToVram = 4,  // GP0 words are pixel data
  kModeVramToCpu = 8,  // GPUREAD returns pixel data
};

// A transfer rectangle walked pixel by pixel (CPU-to-VRAM or VRAM-to-CPU).
struct Transfer {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;  // width 1-1024, height 1-512
  std::uint16_t column = 0, row = 0;                  // next pixel within the rectangle
  std::uint32_t remaining = 0;                        // pixels still to move
};

struct GpuChip {
  // ---- Drawing registers (GP0 E1h-E6h and GP1 09h) ----
  std::int32_t areaLeft = 0, areaTop = 0, areaRight = 0, areaBottom = 0;  // E3h/E4h, inclusive
  std::int32_t offsetX = 0, offsetY = 0;                                  // E5h, signed 11-bit
  std::uint32_t texPageX = 0;     // halfwords, multiple of 64
  std::uint32_t texPageY = 0;     // 0 or 256
  std::uint32_t blendMode = 0;    // semi-transparency 0-3
  std::uint32_t texDepth = 0;     // 0 4-bit, 1 8-bit, 2 15-bit, 3 (reserved, drawn as 15-bit)
  bool dither = false;            // E1h bit 9
  bool drawToDisplay = false;     // E1h bit 10 (dfe)
  bool texDisable = false;        // E1h bit 11, settable only while allowed
  bool texDisableAllowed = false; // GP1 09h bit 0
  std::uint32_t spriteFlip = 0;   // E1h bits 12-13 kept in place (0x1000 x, 0x2000 y)
  std::uint32_t windowMaskX = 0, windowMaskY = 0, windowOffsetX = 0, windowOffsetY = 0;  // E2h, 5 bits
  std::uint16_t maskSet = 0;      // 0x8000 when drawing sets the mask bit (E6h bit 0)
  std::uint16_t maskCheck = 0;    // 0x8000 when pixels with the mask bit are kept (E6h bit 1)

  // ---- Display registers (GP1) ----
  bool displayOff = true;             // GP1 03h
  std::uint32_t dmaDirection = 0;     // GP1 04h, 0-3
  std::uint32_t displayStartX = 0;    // GP1 05h, 0-1023
  std::uint32_t displayStartY = 0;    // 0-511
  std::uint32_t horizStart = 0x200, horizEnd = 0xC00;  // GP1 06h, video clocks
  std::uint32_t vertStart = 0x10, vertEnd = 0x100;     // GP1 07h, lines
  std::uint32_t displayMode = 0;      // GP1 08h bits 0-7 (bit 6 is the 368 flag)
  bool irqPending = false;            // GP0 1Fh, cleared by GP1 02h
  std::uint32_t gpuRead = 0;          // GPUREAD latch

  // ---- Command processing ----
  std::uint8_t mode = kModeNone;
  std::array<std::uint32_t, kFifoCapacity> fifo{};
  std::uint32_t fifoHead = 0, fifoCount = 0;
  std::uint32_t pendingCommand = 0;       // quad or poly-line command word
  // A quad's second and third vertices (colour, position, uv each) and its CLUT
  // word, kept for the second triangle.
  std::array<std::uint32_t, 7> quadWords{};
  std::uint32_t lineColour = 0;           // previous poly-line point: colour (bits 0-23)
  std::uint32_t linePosition = 0;         // and raw position word
  Transfer transfer{};
  std::int32_t drawTime = 0;              // GPU cycles available; the FIFO waits while negative

  // ---- CLUT cache ----
  // (depth << 16) | CLUT word of the last draw that used the cache; all ones when empty.
  std::uint32_t clutKey = 0xFFFFFFFF;
  // Entries loaded for that CLUT word: 16 (a 4-bit load) or 256 (an 8-bit load, which
  // also serves 4-bit draws); 0 when empty.
  std::uint16_t clutEntries = 0;
  std::array<std::uint16_t, 256> clutCache{};

  // ---- Display timing ----
  std::int32_t lastTimestamp = 0;      // CPU ticks of the last update
  std::uint64_t videoRemainder = 0;    // CPU ticks x video clock, not yet a whole cycle
  std::uint32_t drawRemainder = 0;     // CPU ticks x 11, not yet a whole GPU cycle
  std::uint32_t dotRemainder = 0;      // video clocks not yet a whole dot
  std::uint32_t lineClock = 0;         // video clocks into the current line
  std::uint32_t scanline = 0;          // line within the field
  std::uint8_t field = 0;              // field being read out in interlaced mode
  bool inVBlank = true;
  bool noDither = false;

  std::array<std::uint16_t, kVramWidth * kVramHeight> vram{};

  // Row parity that drawing skips (the displayed field in 480-line interlace while
  // drawing to it is off), or -1 when every row is drawn.
  std::int32_t displaySkip() const {
    if ((displayMode & 0x24) != 0x24) return -1;
    return static_cast<std::int32_t>((displayStartY + field) & 1);
  }
  std::int32_t skipParity() const { return drawToDisplay ? -1 : displaySkip(); }
};

// The process-wide chip; valid between GPU_Init and GPU_Destroy.
GpuChip& chip();
bool chipLive();

}  // namespace chips::gpu
