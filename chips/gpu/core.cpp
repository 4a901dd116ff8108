// GP0 command processing with the command FIFO, GP1 display control, GPUSTAT,
// GPUREAD and display timing.
#include <algorithm>
#include <memory>

#include "chips/gpu/chip.h"
#include "chips/gpu/commands.h"
#include "chips/gpu/gpu.h"
#include "chips/gpu/raster.h"

// Per-category event counters, indexed by the kGpuCensus constants; this file only ever increments
// them, as words are queued or dropped, commands run and fields end.
std::uint64_t varnelt_gpu_census[kGpuCensusCount] = {};

namespace chips::gpu {
namespace {

// The single chip, created by GPU_Init and released by GPU_Destroy; every entry point below
// dereferences it directly, so GPU_Init must come first.
std::unique_ptr<GpuChip> gChip;
// gPalConsole is fixed at GPU_Init so soft reset can restore PAL timing; gFrame is the surface
// outputLine writes to; the two line bounds (0-287) choose which visible lines reach it, doubled
// in 480-line interlace.
bool gPalConsole = false;
GpuFrameOutput* gFrame = nullptr;
int gFirstLine = 0, gLastLine = 239;

constexpr std::uint32_t kCpuClock = 33'868'800;
// Ceiling that GPU_Update lets accrued draw time reach, and the value varnelt_gpu_grant_drawtime
// sets outright.
constexpr std::int32_t kDrawTimeGrant = 0x20000000;

// Draw-time costs in GPU cycles; only matter when nobody grants draw time.
constexpr std::int32_t kCostTriangle = 64, kCostSprite = 16, kCostLine = 16, kCostCommand = 2;

// Display mode bit 3 selects PAL timing and with it the video clock, line length and lines per
// field; bits 2 and 5 together mean 480-line interlace.
bool palTiming(const GpuChip& c) { return (c.displayMode & 0x08) != 0; }
std::uint32_t videoClock(const GpuChip& c) { return palTiming(c) ? 53'203'425u : 53'693'175u; }
std::uint32_t lineLength(const GpuChip& c) { return palTiming(c) ? 3406u : 3413u; }
std::uint32_t linesPerField(const GpuChip& c) { return palTiming(c) ? 314u : 263u; }
bool interlaced480(const GpuChip& c) { return (c.displayMode & 0x24) == 0x24; }

// Bit 6 forces 368 pixels, otherwise bits 0-1 pick from the table; mode 0x01 gives 320.
std::int32_t displayWidth(const GpuChip& c) {
  if (c.displayMode & 0x40) return 368;
  static constexpr std::int32_t kWidths[4] = {256, 320, 512, 640};
  return kWidths[c.displayMode & 3];
}

// Video clocks per dot for each width: the 320-wide mode divides by 8, so an NTSC line of 3413
// clocks yields about 426 dots.
std::uint32_t dotDivider(const GpuChip& c) {
  if (c.displayMode & 0x40) return 7;
  static constexpr std::uint32_t kDividers[4] = {10, 8, 5, 4};
  return kDividers[c.displayMode & 3];
}

void resetDrawing(GpuChip& c) {
  c.areaLeft = c.areaTop = c.areaRight = c.areaBottom = 0;
  c.offsetX = c.offsetY = 0;
  c.texPageX = c.texPageY = c.blendMode = c.texDepth = 0;
  c.dither = c.drawToDisplay = c.texDisable = c.texDisableAllowed = false;
  c.spriteFlip = 0;
  c.windowMaskX = c.windowMaskY = c.windowOffsetX = c.windowOffsetY = 0;
  c.maskSet = c.maskCheck = 0;
}

// Empties the FIFO and abandons any half-finished quad, poly-line or transfer; GP1 01h uses it
// alone, soft reset with the rest.
void resetCommands(GpuChip& c) {
  c.mode = kModeNone;
  c.fifoHead = c.fifoCount = 0;
  c.pendingCommand = 0;
  c.quadWords.fill(0);
  c.lineColour = c.linePosition = 0;
  c.transfer = Transfer{};
}

// All-ones key with zero entries marks the cache empty, so the next paletted draw reloads from
// VRAM.
void forgetClut(GpuChip& c) {
  c.clutKey = 0xFFFFFFFF;
  c.clutEntries = 0;
}

// GP1 00h: everything but VRAM and the timing position; the CLUT cache is forgotten.
void softReset(GpuChip& c) {
  resetDrawing(c);
  resetCommands(c);
  c.displayOff = true;
  c.dmaDirection = 0;
  c.displayStartX = c.displayStartY = 0;
  c.horizStart = 0x200;
  c.horizEnd = 0xC00;
  c.vertStart = 0x10;
  c.vertEnd = 0x100;
  // Setting bit 3 keeps a PAL console on PAL timing after reset.
  c.displayMode = gPalConsole ? 0x08 : 0;
  c.irqPending = false;
  forgetClut(c);
}

// The FIFO is a ring of kFifoCapacity words; pop takes the oldest at fifoHead and relies on
// callers having checked fifoCount.
std::uint32_t pop(GpuChip& c) {
  const std::uint32_t w = c.fifo[c.fifoHead];
  c.fifoHead = (c.fifoHead + 1) % kFifoCapacity;
  --c.fifoCount;
  return w;
}

std::uint32_t peek(const GpuChip& c) { return c.fifo[c.fifoHead]; }

// Keeps the top five bits of each channel of 0xBBGGRR: 0xFF8040 gives red 8, green 16, blue 31,
// packed as 8 | 16<<5 | 31<<10.
std::uint16_t to15(std::uint32_t rgb) {
  return static_cast<std::uint16_t>(((rgb >> 3) & 0x1F) | (((rgb >> 11) & 0x1F) << 5) | (((rgb >> 19) & 0x1F) << 10));
}

// Stores up to two pixels, low halfword first, advancing column then row with VRAM coordinates
// wrapped; a masked destination is skipped but still counted. When the count runs out, the high
// half of a final odd word is ignored and upload mode ends.
void uploadWord(GpuChip& c, std::uint32_t word) {
  Transfer& t = c.transfer;
  for (int half = 0; half < 2 && t.remaining > 0; ++half) {
    const auto pixel = static_cast<std::uint16_t>(word >> (16 * half));
    std::uint16_t& dst = c.vram[((t.y + t.row) & (kVramHeight - 1)) * kVramWidth + ((t.x + t.column) & (kVramWidth - 1))];
    if (!(dst & c.maskCheck)) dst = pixel | c.maskSet;
    if (++t.column == t.width) {
      t.column = 0;
      ++t.row;
    }
    --t.remaining;
  }
  if (t.remaining == 0) c.mode = kModeNone;
}

// Mirror of uploadWord: gathers the next two pixels, low halfword first, and leaves read mode
// after the last one; a final odd pixel leaves the high half zero.
std::uint32_t downloadWord(GpuChip& c) {
  Transfer& t = c.transfer;
  std::uint32_t word = 0;
  for (int half = 0; half < 2 && t.remaining > 0; ++half) {
    const std::uint16_t pixel =
        c.vram[((t.y + t.row) & (kVramHeight - 1)) * kVramWidth + ((t.x + t.column) & (kVramWidth - 1))];
    word |= static_cast<std::uint32_t>(pixel) << (16 * half);
    if (++t.column == t.width) {
      t.column = 0;
      ++t.row;
    }
    --t.remaining;
  }
  if (t.remaining == 0) c.mode = kModeNone;
  return word;
}

// A size field of 0 wraps to the maximum through the minus-one, mask, plus-one step: width 0 gives
// 1024, height 0 gives 512, width 1 stays 1.
Transfer transferRect(std::uint32_t position, std::uint32_t size) {
  Transfer t;
  t.x = static_cast<std::uint16_t>(position & 0x3FF);
  t.y = static_cast<std::uint16_t>((position >> 16) & 0x1FF);
  t.width = static_cast<std::uint16_t>((((size & 0x3FF) - 1) & 0x3FF) + 1);
  t.height = static_cast<std::uint16_t>(((((size >> 16) & 0x1FF) - 1) & 0x1FF) + 1);
  t.remaining = std::uint32_t{t.width} * t.height;
  return t;
}

// Bits 0-3 pick the page X in 64-halfword steps (5 gives 320), bit 4 the lower half, bits 5-6 the
// blend mode, bits 7-8 the depth.
void applyTexPage(GpuChip& c, std::uint32_t attr) {
  c.texPageX = (attr & 0xF) * 64;
  c.texPageY = (attr & 0x10) ? 256 : 0;
  c.blendMode = (attr >> 5) & 3;
  c.texDepth = (attr >> 7) & 3;
  // Without the allow switch the bit is written as 0, not left alone.
  c.texDisable = c.texDisableAllowed && (attr & 0x800) != 0;
}

// An 8-bit load covers a later 4-bit draw with the same CLUT word; a 4-bit load
// does not cover an 8-bit draw. The key follows the draw either way.
void loadClut(GpuChip& c, std::uint32_t clutWord) {
  // 15-bit textures use no palette, so the cache is left untouched.
  if (c.texDepth >= 2) return;
  const std::uint32_t word = clutWord & 0x7FFF;
  const std::uint16_t n = c.texDepth == 0 ? 16 : 256;
  // Reloads when the cache is empty, holds another CLUT word, or holds only 16 entries for an
  // 8-bit draw. X comes from bits 0-5 in 16-halfword steps and Y from bits 6-14, so word 0x0042
  // reads from x 32 on row 1.
  if (c.clutKey == 0xFFFFFFFF || (c.clutKey & 0xFFFF) != word || c.clutEntries < n) {
    const std::uint32_t x = (word & 0x3F) * 16, y = (word >> 6) & 0x1FF;
    const std::uint16_t* row = c.vram.data() + y * kVramWidth;
    for (std::uint32_t i = 0; i < n; ++i) c.clutCache[i] = row[(x + i) & (kVramWidth - 1)];
    c.clutEntries = n;
  }
  c.clutKey = (c.texDepth << 16) | word;
}

// Positions are signed 11-bit per axis plus the drawing offset; the colour gives r, g, b from its
// low three bytes and uv its low two bytes.
TriVertex vertex(const GpuChip& c, std::uint32_t colour, std::uint32_t position, std::uint32_t uv) {
  TriVertex v;
  v.x = signExtend11(position) + c.offsetX;
  v.y = signExtend11(position >> 16) + c.offsetY;
  v.r = static_cast<std::int32_t>(colour & 0xFF);
  v.g = static_cast<std::int32_t>((colour >> 8) & 0xFF);
  v.b = static_cast<std::int32_t>((colour >> 16) & 0xFF);
  v.u = static_cast<std::int32_t>(uv & 0xFF);
  v.v = static_cast<std::int32_t>((uv >> 8) & 0xFF);
  return v;
}

// Bit 26 marks textured, 28 Gouraud, 25 semi-transparent; bit 24 set means raw texture, so only
// textured polygons without it modulate.
PrimFlags polyFlags(std::uint32_t cmd) {
  PrimFlags f;
  f.textured = (cmd & 0x04000000) != 0;
  f.gouraud = (cmd & 0x10000000) != 0;
  f.modulate = f.textured && !(cmd & 0x01000000);
  f.semi = (cmd & 0x02000000) != 0;
  return f;
}

void spend(GpuChip& c, std::int32_t cycles) { c.drawTime -= cycles; }

// Textured or semi-transparent triangles are charged twice their drawn pixels on top of the fixed
// cost.
void triangle(GpuChip& c, const std::array<TriVertex, 3>& v, PrimFlags f) {
  ++varnelt_gpu_census[kGpuCensusPolygons];
  const std::uint32_t px = drawTriangle(c, v, f);
  spend(c, kCostTriangle + static_cast<std::int32_t>(px << ((f.textured || f.semi) ? 1 : 0)));
}

// The first colour is the command word itself, later colours exist only when Gouraud, and a uv
// word follows each position when textured, so a textured Gouraud quad packs 9 words. The page
// comes from the second uv's high half, the CLUT from the first's.
void polygon(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t cmd = w[0];
  const PrimFlags f = polyFlags(cmd);
  std::uint32_t colour[3], position[3], uv[3] = {0, 0, 0};
  std::uint32_t i = 1;
  for (int k = 0; k < 3; ++k) {
    colour[k] = (f.gouraud && k > 0) ? w[i++] : cmd;
    position[k] = w[i++];
    if (f.textured) uv[k] = w[i++];
  }
  if (f.textured) {
    applyTexPage(c, uv[1] >> 16);
    loadClut(c, uv[0] >> 16);
  }
  triangle(c, {vertex(c, colour[0], position[0], uv[0]), vertex(c, colour[1], position[1], uv[1]),
               vertex(c, colour[2], position[2], uv[2])},
           f);
  // Bit 27 makes a quad: vertices 2 and 3 and the CLUT word are kept so the fourth vertex, once
  // its words arrive, completes the second triangle.
  if (cmd & 0x08000000) {
    c.mode = kModeQuad;
    c.pendingCommand = cmd;
    c.quadWords = {colour[1], position[1], uv[1], colour[2], position[2], uv[2], uv[0] >> 16};
  }
}

// Receives only the fourth vertex's words; the texture page set by the first triangle still
// stands.
void quadFourth(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t cmd = c.pendingCommand;
  const PrimFlags f = polyFlags(cmd);
  std::uint32_t i = 0;
  const std::uint32_t colour = f.gouraud ? w[i++] : cmd;
  const std::uint32_t position = w[i++];
  const std::uint32_t uv = f.textured ? w[i] : 0;
  const auto& q = c.quadWords;
  if (f.textured) loadClut(c, q[6]);
  c.mode = kModeNone;
  triangle(c, {vertex(c, q[0], q[1], q[2]), vertex(c, q[3], q[4], q[5]), vertex(c, colour, position, uv)}, f);
}

// Lines take Gouraud and semi-transparency but never texture, so uv is passed as 0.
void segment(GpuChip& c, std::uint32_t cmd, std::uint32_t colourA, std::uint32_t posA, std::uint32_t colourB,
             std::uint32_t posB) {
  PrimFlags f;
  f.gouraud = (cmd & 0x10000000) != 0;
  f.semi = (cmd & 0x02000000) != 0;
  ++varnelt_gpu_census[kGpuCensusLines];
  const std::uint32_t px = drawLine(c, vertex(c, colourA, posA, 0), vertex(c, colourB, posB, 0), f);
  spend(c, kCostLine + static_cast<std::int32_t>(px));
}

// Flat lines reuse the command colour for both ends; Gouraud lines carry the second colour before
// the second position. Bit 27 starts a poly-line whose last end begins the next segment.
void line(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t cmd = w[0];
  const bool gouraud = (cmd & 0x10000000) != 0;
  const std::uint32_t colourB = gouraud ? w[2] : cmd;
  const std::uint32_t posB = gouraud ? w[3] : w[2];
  segment(c, cmd, cmd, w[1], colourB, posB);
  if (cmd & 0x08000000) {
    c.mode = kModePolyLine;
    c.pendingCommand = cmd;
    c.lineColour = colourB;
    c.linePosition = posB;
  }
}

// Each point draws from the stored previous point and then replaces it, so segments chain until
// processFifo meets the terminator.
void polyLinePoint(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t cmd = c.pendingCommand;
  const bool gouraud = (cmd & 0x10000000) != 0;
  const std::uint32_t colour = gouraud ? w[0] : cmd;
  const std::uint32_t position = gouraud ? w[1] : w[0];
  segment(c, cmd, c.lineColour, c.linePosition, colour, position);
  c.lineColour = colour;
  c.linePosition = position;
}

// Bits 27-28 give the size: 0 reads a size word after the optional uv word; 1, 2 and 3 fix squares
// of 1, 8 and 16. The position goes through signExtend11 again after the offset is added.
void sprite(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t cmd = w[0];
  PrimFlags f;
  f.textured = (cmd & 0x04000000) != 0;
  f.modulate = f.textured && !(cmd & 0x01000000);
  f.semi = (cmd & 0x02000000) != 0;
  std::uint32_t i = 2;
  const std::uint32_t uv = f.textured ? w[i++] : 0;
  std::int32_t width, height;
  switch ((cmd >> 27) & 3) {
    case 0:
      width = static_cast<std::int32_t>(w[i] & 0x3FF);
      height = static_cast<std::int32_t>((w[i] >> 16) & 0x1FF);
      break;
    case 1: width = height = 1; break;
    case 2: width = height = 8; break;
    default: width = height = 16; break;
  }
  if (f.textured) loadClut(c, uv >> 16);
  const std::int32_t x = signExtend11(static_cast<std::uint32_t>(signExtend11(w[1]) + c.offsetX));
  const std::int32_t y = signExtend11(static_cast<std::uint32_t>(signExtend11(w[1] >> 16) + c.offsetY));
  ++varnelt_gpu_census[kGpuCensusSprites];
  const std::uint32_t px = drawSprite(c, x, y, width, height, uv & 0xFF, (uv >> 8) & 0xFF, cmd & 0xFFFFFF, f);
  spend(c, kCostSprite + static_cast<std::int32_t>(px));
}

// Fill uses neither the drawing offset nor the area nor the mask bits; x drops to a multiple of 16
// and width rounds up to one, so width 17 fills 32. Rows of the skipped field parity are left
// alone.
void fill(GpuChip& c, const std::uint32_t* w) {
  const std::uint16_t colour = to15(w[0]);
  const std::uint32_t x = w[1] & 0x3F0, y = (w[1] >> 16) & 0x1FF;
  const std::uint32_t width = ((w[2] & 0x3FF) + 15) & ~15u, height = (w[2] >> 16) & 0x1FF;
  const int skip = c.skipParity();
  ++varnelt_gpu_census[kGpuCensusFills];
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint32_t vy = (y + row) & (kVramHeight - 1);
    if (static_cast<int>(vy & 1) == skip) continue;
    std::uint16_t* dst = c.vram.data() + vy * kVramWidth;
    // Rows that run past column 1023 wrap column by column; the rest take the contiguous fill.
    if (x + width <= kVramWidth) {
      std::fill(dst + x, dst + x + width, colour);
    } else {
      for (std::uint32_t col = 0; col < width; ++col) dst[(x + col) & (kVramWidth - 1)] = colour;
    }
  }
  // The cached palette stays, even where the fill overwrote its VRAM row.
  spend(c, 46 + static_cast<std::int32_t>((width >> 3) * height));
}

// Both rectangles share one size word. Each source row is staged before writing, so a source and
// destination overlapping within a row still read the original pixels; mask rules match uploads.
void copy(GpuChip& c, const std::uint32_t* w) {
  const Transfer src = transferRect(w[1], w[3]);
  const Transfer dst = transferRect(w[2], w[3]);
  std::uint16_t row[kVramWidth];
  ++varnelt_gpu_census[kGpuCensusCopies];
  for (std::uint32_t r = 0; r < src.height; ++r) {
    const std::uint16_t* from = c.vram.data() + ((src.y + r) & (kVramHeight - 1)) * kVramWidth;
    for (std::uint32_t col = 0; col < src.width; ++col) row[col] = from[(src.x + col) & (kVramWidth - 1)];
    std::uint16_t* to = c.vram.data() + ((dst.y + r) & (kVramHeight - 1)) * kVramWidth;
    for (std::uint32_t col = 0; col < src.width; ++col) {
      std::uint16_t& d = to[(dst.x + col) & (kVramWidth - 1)];
      if (!(d & c.maskCheck)) d = row[col] | c.maskSet;
    }
  }
  // VRAM has changed, so any cached palette may be stale.
  forgetClut(c);
  spend(c, static_cast<std::int32_t>(src.width * src.height * 2));
}

// E1h also sets dither, draw-to-display and sprite-flip; E3h and E4h corners are 10 bits per axis;
// E5h holds two signed 11-bit offsets.
void environment(GpuChip& c, std::uint32_t w) {
  switch (w >> 24) {
    case 0xE1:
      applyTexPage(c, w);
      c.dither = (w & 0x200) != 0;
      c.drawToDisplay = (w & 0x400) != 0;
      c.spriteFlip = w & 0x3000;
      break;
    case 0xE2:
      c.windowMaskX = w & 0x1F;
      c.windowMaskY = (w >> 5) & 0x1F;
      c.windowOffsetX = (w >> 10) & 0x1F;
      c.windowOffsetY = (w >> 15) & 0x1F;
      break;
    case 0xE3:
      c.areaLeft = static_cast<std::int32_t>(w & 0x3FF);
      c.areaTop = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      break;
    case 0xE4:
      c.areaRight = static_cast<std::int32_t>(w & 0x3FF);
      c.areaBottom = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      break;
    case 0xE5:
      c.offsetX = signExtend11(w);
      c.offsetY = signExtend11(w >> 11);
      break;
    case 0xE6:
      c.maskSet = (w & 1) ? 0x8000 : 0;
      c.maskCheck = (w & 2) ? 0x8000 : 0;
      break;
    default: break;
  }
}

// The opcode range picks the family; opcodes matching no branch, E0h and E7h-FFh among them, are
// only charged kCostCommand.
void execute(GpuChip& c, const std::uint32_t* w) {
  const std::uint32_t op = w[0] >> 24;
  if (op >= 0x20 && op < 0x40) {
    polygon(c, w);
  } else if (op >= 0x40 && op < 0x60) {
    line(c, w);
  } else if (op >= 0x60 && op < 0x80) {
    sprite(c, w);
  } else if (op >= 0x80 && op < 0xA0) {
    copy(c, w);
  } else if (op >= 0xA0 && op < 0xC0) {
    // Forgets the CLUT because the upload is about to overwrite VRAM.
    c.transfer = transferRect(w[1], w[2]);
    c.mode = kModeCpuToVram;
    forgetClut(c);
    ++varnelt_gpu_census[kGpuCensusUploads];
  } else if (op >= 0xC0 && op < 0xE0) {
    c.transfer = transferRect(w[1], w[2]);
    c.mode = kModeVramToCpu;
    ++varnelt_gpu_census[kGpuCensusDownloads];
  } else if (op >= 0xE1 && op <= 0xE6) {
    environment(c, w[0]);
  } else if (op == 0x01) {
    forgetClut(c);
  } else if (op == 0x02) {
    fill(c, w);
  } else if (op == 0x1F) {
    c.irqPending = true;
  }
  spend(c, kCostCommand);
}

// Drains the FIFO while whole commands are present. Upload words pass even with draw time
// negative; any other command waits until drawTime is not negative, and a partial command waits
// for more words.
void processFifo(GpuChip& c) {
  std::uint32_t words[kFifoCapacity];
  while (c.fifoCount > 0) {
    if (c.mode == kModeCpuToVram) {
      uploadWord(c, pop(c));
      continue;
    }
    if (c.drawTime < 0) break;
    const std::uint32_t first = peek(c);
    std::uint32_t need;
    if (c.mode == kModePolyLine) {
      if ((first & 0xF000F000) == 0x50005000) {
        pop(c);
        c.mode = kModeNone;
        continue;
      }
      // A Gouraud poly-line point brings a colour and a position, a flat one only a position.
      need = (c.pendingCommand & 0x10000000) ? 2 : 1;
    } else if (c.mode == kModeQuad) {
      // Fourth quad vertex: a position, plus a colour when Gouraud (bit 28) and a uv word when
      // textured (bit 26).
      need = 1 + ((c.pendingCommand >> 26) & 1) + ((c.pendingCommand >> 28) & 1);
    } else {
      need = commandLength(first);
    }
    if (c.fifoCount < need) break;
    for (std::uint32_t i = 0; i < need; ++i) words[i] = pop(c);
    // The mode is captured before dispatch because handlers change it; the recorder gets words[0]
    // for a new command and the stored command for a quad or poly-line continuation.
    const std::uint8_t mode = c.mode;
    if (mode == kModePolyLine) {
      polyLinePoint(c, words);
    } else if (mode == kModeQuad) {
      quadFourth(c, words);
    } else {
      c.mode = kModeNone;  // a new command ends a VRAM-to-CPU read
      execute(c, words);
    }
    ++varnelt_gpu_census[kGpuCensusCommands];
    PREC_WriteCB(mode == kModeNone || mode == kModeVramToCpu ? words[0] : c.pendingCommand);
  }
}

// While uploading with an empty FIFO, pixel words bypass the queue. A word reaching a full FIFO is
// counted and lost; otherwise it goes in at head plus count and the FIFO is drained at once.
void writeGp0(GpuChip& c, std::uint32_t word) {
  if (c.mode == kModeCpuToVram && c.fifoCount == 0) {
    uploadWord(c, word);
    return;
  }
  if (c.fifoCount >= kFifoCapacity) {
    ++varnelt_gpu_census[kGpuCensusDropped];
    return;
  }
  c.fifo[(c.fifoHead + c.fifoCount) % kFifoCapacity] = word;
  ++c.fifoCount;
  ++varnelt_gpu_census[kGpuCensusQueued];
  PREC_WriteFIFO(word);
  processFifo(c);
}

void writeGp1(GpuChip& c, std::uint32_t word) {
  // Only the low six bits of the top byte select the command.
  const std::uint32_t op = (word >> 24) & 0x3F;
  switch (op) {
    case 0x00: softReset(c); break;
    case 0x01: resetCommands(c); break;
    case 0x02: c.irqPending = false; break;
    case 0x03: c.displayOff = (word & 1) != 0; break;
    case 0x04: c.dmaDirection = word & 3; break;
    case 0x05:
      c.displayStartX = word & 0x3FF;
      c.displayStartY = (word >> 10) & 0x1FF;
      break;
    case 0x06:
      c.horizStart = word & 0xFFF;
      c.horizEnd = (word >> 12) & 0xFFF;
      break;
    case 0x07:
      c.vertStart = word & 0x3FF;
      c.vertEnd = (word >> 10) & 0x3FF;
      break;
    case 0x08: c.displayMode = word & 0xFF; break;
    case 0x09: c.texDisableAllowed = (word & 1) != 0; break;
    default:
      // Info queries 10h-1Fh copy a drawing register into the GPUREAD latch, chosen by the low
      // four bits; other selectors leave the latch as it was.
      if (op >= 0x10 && op <= 0x1F) {
        switch (word & 0xF) {
          case 2:
            c.gpuRead = c.windowMaskX | (c.windowMaskY << 5) | (c.windowOffsetX << 10) | (c.windowOffsetY << 15);
            break;
          case 3: c.gpuRead = static_cast<std::uint32_t>(c.areaLeft | (c.areaTop << 10)); break;
          case 4: c.gpuRead = static_cast<std::uint32_t>(c.areaRight | (c.areaBottom << 10)); break;
          case 5:
            c.gpuRead = (static_cast<std::uint32_t>(c.offsetX) & 0x7FF) | ((static_cast<std::uint32_t>(c.offsetY) & 0x7FF) << 11);
            break;
          case 7: c.gpuRead = 2; break;
          default: break;
        }
      }
      break;
  }
}

std::uint32_t status(const GpuChip& c) {
  // Bits 0-12 mirror the drawing registers; bit 13 is the field, or 1 when display mode bit 5 is
  // clear; mode bit 7 lands in bit 14, bit 6 in bit 16, bits 0-5 in 17-22.
  std::uint32_t s = (c.texPageX / 64) | (c.texPageY ? 0x10u : 0u) | (c.blendMode << 5) | (c.texDepth << 7);
  s |= (c.dither ? 1u : 0u) << 9;
  s |= (c.drawToDisplay ? 1u : 0u) << 10;
  s |= (c.maskSet ? 1u : 0u) << 11;
  s |= (c.maskCheck ? 1u : 0u) << 12;
  s |= ((c.displayMode & 0x20) ? c.field : 1u) << 13;
  s |= (c.displayMode & 0x80) << 7;
  s |= (c.texDisable ? 1u : 0u) << 15;
  s |= (c.displayMode & 0x40) << 10;
  s |= (c.displayMode & 0x3F) << 17;
  s |= (c.displayOff ? 1u : 0u) << 23;
  s |= (c.irqPending ? 1u : 0u) << 24;
  // Still drawing while the draw time is spent; the FIFO takes words meanwhile.
  const bool busy = c.drawTime < 0;
  const bool readyCmd = c.fifoCount == 0 && c.mode != kModeCpuToVram && !busy;
  const bool readyRead = c.mode == kModeVramToCpu;
  const bool readyDma = c.fifoCount < kFifoCapacity;
  bool request = false;
  // The request bit follows the DMA direction: FIFO space for 1 and 2, readable data for 3,
  // nothing for 0.
  switch (c.dmaDirection) {
    case 1: request = c.fifoCount < kFifoCapacity; break;
    case 2: request = readyDma; break;
    case 3: request = readyRead; break;
    default: break;
  }
  s |= (request ? 1u : 0u) << 25;
  s |= (readyCmd ? 1u : 0u) << 26;
  s |= (readyRead ? 1u : 0u) << 27;
  s |= (readyDma ? 1u : 0u) << 28;
  s |= c.dmaDirection << 29;
  // Bit 31 is the field in 480-line interlace, the scanline parity otherwise, and 0 during
  // vertical blank.
  std::uint32_t odd = 0;
  if (!c.inVBlank) odd = interlaced480(c) ? c.field : (c.scanline & 1);
  s |= odd << 31;
  return s;
}

// Converts one displayed line into the output surface.
void outputLine(const GpuChip& c, std::uint32_t visibleLine) {
  GpuFrameOutput* f = gFrame;
  if (f == nullptr || f->pixels == nullptr) return;
  const bool il = interlaced480(c);
  const std::uint32_t outRow = il ? visibleLine * 2 + c.field : visibleLine;
  if (static_cast<std::int32_t>(outRow) < (il ? gFirstLine * 2 : gFirstLine)) return;
  const std::int32_t row = static_cast<std::int32_t>(outRow) - (il ? gFirstLine * 2 : gFirstLine);
  if (row >= f->height || static_cast<std::int32_t>(outRow) > (il ? gLastLine * 2 + 1 : gLastLine)) return;
  const std::int32_t width = std::min(displayWidth(c), f->width);
  std::uint32_t* out = f->pixels + static_cast<std::ptrdiff_t>(row) * f->pitch;
  // The width is reported whenever the surface asks for it, even when the display is off.
  if (f->lineWidths) f->lineWidths[row] = width;
  if (c.displayOff) {
    std::fill(out, out + width, 0u);
    return;
  }
  // The VRAM row follows outRow, not the visible line, so interlaced output reads consecutive VRAM
  // rows.
  const std::uint32_t vy = (c.displayStartY + outRow) & (kVramHeight - 1);
  const std::uint16_t* src = c.vram.data() + vy * kVramWidth;
  // 24-bit mode (bit 4) reads three bytes per pixel, odd bytes from a high half; pixel 1 takes
  // bytes 3, 4 and 5, the first landing in bits 16-23.
  if (c.displayMode & 0x10) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint32_t rgb = 0;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t byte = static_cast<std::uint32_t>(x) * 3 + static_cast<std::uint32_t>(k);
        const std::uint16_t hw = src[(c.displayStartX + byte / 2) & (kVramWidth - 1)];
        rgb |= ((byte & 1) ? (hw >> 8) : (hw & 0xFF)) << (16 - 8 * k);
      }
      out[x] = rgb;
    }
  } else {
    // Each 5-bit channel becomes 8 bits by repeating its top bits, so 31 gives 255 and 0 stays 0.
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint16_t p = src[(c.displayStartX + static_cast<std::uint32_t>(x)) & (kVramWidth - 1)];
      const std::uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
      out[x] = (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
    }
  }
}

void setVBlank(GpuChip& c) {
  // The timer hears only changes of the vertical-blank state.
  const bool vblank = c.scanline < c.vertStart || c.scanline >= c.vertEnd;
  if (vblank != c.inVBlank) {
    c.inVBlank = vblank;
    TIMER_SetVBlank(vblank);
  }
}

void endLine(GpuChip& c, std::int32_t timestamp) {
  c.lineClock = 0;
  if (!c.inVBlank) outputLine(c, c.scanline - c.vertStart);
  TIMER_SetHRetrace(true);
  TIMER_ClockHRetrace();
  TIMER_SetHRetrace(false);
  IO_GPULineHook(timestamp, static_cast<std::int32_t>(c.scanline), c.inVBlank);
  if (++c.scanline >= linesPerField(c)) {
    c.scanline = 0;
    c.field = (c.displayMode & 0x20) ? static_cast<std::uint8_t>(c.field ^ 1) : 0;
    ++varnelt_gpu_census[kGpuCensusFields];
    PSX_RequestMLExit();
  }
  setVBlank(c);
}

}  // namespace

// Both rely on GPU_Init having run; chipLive tells whether it has.
GpuChip& chip() { return *gChip; }
bool chipLive() { return gChip != nullptr; }

// A textured Gouraud quad (3Ch) needs 1 + 3*2 + 2 = 9 words; lines need 3, or 4 when Gouraud; a
// variable textured sprite (64h) needs 2 + 1 + 1 = 4, the 8x8 textured 74h needs 3.
std::uint32_t commandLength(std::uint32_t word) {
  const std::uint32_t op = word >> 24;
  if (op >= 0x20 && op < 0x40) {
    const std::uint32_t textured = (op >> 2) & 1, gouraud = (op >> 4) & 1;
    return 1 + 3 * (1 + textured) + 2 * gouraud;
  }
  if (op >= 0x40 && op < 0x60) return (op & 0x10) ? 4 : 3;
  if (op >= 0x60 && op < 0x80) return 2 + ((op >> 2) & 1) + (((op >> 3) & 3) == 0 ? 1 : 0);
  if (op == 0x02) return 3;
  if (op >= 0x80 && op < 0xA0) return 4;
  if (op >= 0xA0 && op < 0xE0) return 3;
  return 1;
}

}  // namespace chips::gpu

using chips::gpu::GpuChip;

bool GPU_Init(bool pal, int firstScanline, int lastScanline, int upscaleShift) {
  // Only unscaled output with a line range inside 0-287 is accepted; on success the chip is
  // created and powered on.
  if (upscaleShift != 0 || firstScanline < 0 || lastScanline < firstScanline || lastScanline > 287) return false;
  chips::gpu::gPalConsole = pal;
  chips::gpu::gFirstLine = firstScanline;
  chips::gpu::gLastLine = lastScanline;
  chips::gpu::gChip = std::make_unique<GpuChip>();
  GPU_Power();
  return true;
}

void GPU_Destroy() {
  chips::gpu::gChip.reset();
  chips::gpu::gFrame = nullptr;
}

// Restores defaults by copying from a heap-built chip rather than a 1 MiB temporary on the stack;
// soft reset then applies console timing and the dither setting is read.
void GPU_Power() {
  GpuChip& c = *chips::gpu::gChip;
  {
    const auto fresh = std::make_unique<GpuChip>();
    c = *fresh;
  }
  chips::gpu::softReset(c);
  c.noDither = CORE_GetSettingI("gpu.no_dither") != 0;
}

void GPU_StartFrame(GpuFrameOutput* frame) {
  // Output goes to this surface until the next call, and null stops it. Display height is the
  // vertical range, doubled in 480-line interlace and clipped to the surface; 0 when the end is
  // not past the start.
  chips::gpu::gFrame = frame;
  if (frame == nullptr) return;
  const GpuChip& c = *chips::gpu::gChip;
  const bool il = chips::gpu::interlaced480(c);
  frame->displayX = 0;
  frame->displayY = 0;
  frame->displayWidth = chips::gpu::displayWidth(c);
  const std::int32_t lines = c.vertEnd > c.vertStart ? static_cast<std::int32_t>(c.vertEnd - c.vertStart) : 0;
  frame->displayHeight = std::min(il ? lines * 2 : lines, frame->height);
}

// The next GPU_Update then measures time from 0.
void GPU_ResetTS() { chips::gpu::gChip->lastTimestamp = 0; }

std::int32_t GPU_Update(std::int32_t timestamp) {
  using namespace chips::gpu;
  GpuChip& c = *gChip;
  // A timestamp earlier than the last one counts as no elapsed time.
  const std::int32_t delta = std::max(0, timestamp - c.lastTimestamp);
  c.lastTimestamp = timestamp;
  TIMER_Update(timestamp);

  // The GPU runs at 11/7 of the CPU clock.
  const std::uint64_t drawClocks = static_cast<std::uint64_t>(delta) * 11u + c.drawRemainder;
  // Remainders carry across calls so no fraction is lost: 10 CPU ticks give 110/7 = 15 GPU cycles
  // with 5 kept. Draw time grows only up to kDrawTimeGrant but is never lowered if a grant already
  // put it higher.
  const auto add = static_cast<std::int64_t>(drawClocks / 7);
  c.drawRemainder = static_cast<std::uint32_t>(drawClocks % 7);
  c.drawTime = static_cast<std::int32_t>(std::min<std::int64_t>(c.drawTime + add, std::max(c.drawTime, kDrawTimeGrant)));
  processFifo(c);

  // Video clocks owed are CPU ticks times the video clock over the CPU clock, with the leftover
  // kept in videoRemainder.
  c.videoRemainder += static_cast<std::uint64_t>(delta) * videoClock(c);
  std::uint64_t cycles = c.videoRemainder / kCpuClock;
  c.videoRemainder %= kCpuClock;
  // Each chunk stops at the end of the current line, so endLine runs once per line boundary; dot
  // fractions carry into the next chunk.
  while (cycles > 0) {
    const std::uint32_t len = lineLength(c);
    const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, len - std::min(c.lineClock, len)));
    c.lineClock += chunk;
    cycles -= chunk;
    c.dotRemainder += chunk;
    TIMER_AddDotClocks(c.dotRemainder / dotDivider(c));
    c.dotRemainder %= dotDivider(c);
    if (c.lineClock >= len) endLine(c, timestamp);
  }
  // Schedules the next event at the CPU tick where the current line ends, rounding up, and at
  // least one tick ahead.
  const std::uint64_t left = lineLength(c) - c.lineClock;
  const std::uint64_t need = left * kCpuClock - std::min<std::uint64_t>(c.videoRemainder, left * kCpuClock);
  const auto ticks = static_cast<std::int32_t>((need + videoClock(c) - 1) / videoClock(c));
  const std::int32_t next = timestamp + std::max(1, ticks);
  PSX_SetEventNT(kGpuEventType, next);
  return next;
}

void GPU_Write(std::int32_t, std::uint32_t address, std::uint32_t value) {
  GpuChip& c = *chips::gpu::gChip;
  // Address bit 2 picks the port: clear for GP0, set for GP1.
  if ((address & 4) == 0) {
    chips::gpu::writeGp0(c, value);
  } else {
    chips::gpu::writeGp1(c, value);
  }
}

std::uint32_t GPU_Read(std::int32_t, std::uint32_t address) {
  GpuChip& c = *chips::gpu::gChip;
  // GPUREAD advances the download by one word while a VRAM-to-CPU transfer is open; otherwise it
  // repeats the latch.
  if ((address & 4) != 0) return chips::gpu::status(c);
  if (c.mode == chips::gpu::kModeVramToCpu) c.gpuRead = chips::gpu::downloadWord(c);
  return c.gpuRead;
}

std::uint16_t* GPU_get_vram() { return chips::gpu::gChip->vram.data(); }

std::uint32_t varnelt_gpu_fifo_depth() { return chips::gpu::gChip->fifoCount; }

// Lets queued commands run until the costs they charge push drawTime negative again; they run at
// the next GP0 write or update.
void varnelt_gpu_grant_drawtime() { chips::gpu::gChip->drawTime = chips::gpu::kDrawTimeGrant; }
