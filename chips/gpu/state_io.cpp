// The chip's state as a byte blob: "GPUC", a layout number, every register and the
// VRAM, little-endian. A blob is checked whole before it replaces the chip's state.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "chips/gpu/chip.h"
#include "chips/gpu/gpu.h"

namespace chips::gpu {
namespace {

// Load rejects any blob whose first four bytes at the stream position differ from these.
constexpr std::uint8_t kMagic[4] = {'G', 'P', 'U', 'C'};
// Layout 2 added the CLUT entry count; layout 1 blobs still load.
constexpr std::uint32_t kLayout = 2;

// Visits every saved field of `layout` in blob order.
template <class F>
void visitFields(GpuChip& c, F&& f, std::uint32_t layout = kLayout) {
  // The order of these calls is the blob layout. Counter, Writer and Reader all walk this same
  // list, so adding, removing or reordering a field changes every blob and needs a new layout
  // number with a guarded call like the clutEntries one at the end.
  f(c.areaLeft), f(c.areaTop), f(c.areaRight), f(c.areaBottom), f(c.offsetX), f(c.offsetY);
  f(c.texPageX), f(c.texPageY), f(c.blendMode), f(c.texDepth);
  f(c.dither), f(c.drawToDisplay), f(c.texDisable), f(c.texDisableAllowed), f(c.spriteFlip);
  f(c.windowMaskX), f(c.windowMaskY), f(c.windowOffsetX), f(c.windowOffsetY), f(c.maskSet), f(c.maskCheck);
  f(c.displayOff), f(c.dmaDirection), f(c.displayStartX), f(c.displayStartY), f(c.horizStart), f(c.horizEnd);
  f(c.vertStart), f(c.vertEnd), f(c.displayMode), f(c.irqPending), f(c.gpuRead);
  f(c.mode);
  // Every FIFO slot is saved, whatever fifoCount says, so the field count and blob size stay
  // fixed.
  for (auto& w : c.fifo) f(w);
  f(c.fifoHead), f(c.fifoCount), f(c.pendingCommand);
  for (auto& w : c.quadWords) f(w);
  f(c.lineColour), f(c.linePosition);
  f(c.transfer.x), f(c.transfer.y), f(c.transfer.width), f(c.transfer.height), f(c.transfer.column);
  f(c.transfer.row), f(c.transfer.remaining);
  f(c.drawTime), f(c.clutKey);
  for (auto& w : c.clutCache) f(w);
  f(c.lastTimestamp), f(c.videoRemainder), f(c.drawRemainder), f(c.dotRemainder), f(c.lineClock);
  f(c.scanline), f(c.field), f(c.inVBlank), f(c.noDither);
  // Layout 1 blobs stop before this field; after reading such a blob the caller derives
  // clutEntries from clutKey with entriesForKey.
  if (layout >= 2) f(c.clutEntries);
}

// A layout 1 blob loaded what its key's depth needs.
std::uint16_t entriesForKey(std::uint32_t key) {
  // An all-ones key means no palette is cached, so nothing was loaded. Otherwise a zero upper half
  // gives 16 entries and any other upper half gives 256; for example, key 0x00010040 yields 256.
  if (key == 0xFFFFFFFF) return 0;
  return (key >> 16) == 0 ? 16 : 256;
}

template <class T>
constexpr std::size_t sizeOf() {
  // A bool always takes one byte in the blob, whatever sizeof(bool) is on the host, so blob sizes
  // do not depend on the platform.
  return std::is_same_v<T, bool> ? 1 : sizeof(T);
}

// Counts the bytes of the fields, then writes them.
struct Counter {
  // Only sums sizes. It sizes both the saved blob and the backup buffer used during a load.
  std::size_t bytes = 0;
  template <class T>
  void operator()(const T&) {
    bytes += sizeOf<T>();
  }
};

// Writes each value least significant byte first and advances out. The caller must supply room for
// what Counter counted; nothing here checks bounds.
struct Writer {
  std::uint8_t* out;
  template <class T>
  void operator()(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      *out++ = v ? 1 : 0;
    } else {
      // The value goes through its unsigned type so the right shifts are well defined; an int16_t
      // of -2 is written as FE FF.
      auto u = static_cast<std::make_unsigned_t<T>>(v);
      for (std::size_t i = 0; i < sizeof(T); ++i) *out++ = static_cast<std::uint8_t>(u >> (8 * i));
    }
  }
};

// VRAM is saved as 16-bit words, low byte first. On a little-endian host the memory already has
// that order, so a single memcpy produces the same bytes as the loop.
void writeVram(std::uint8_t* out, const GpuChip& c) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, c.vram.data(), c.vram.size() * 2);
  } else {
    for (std::size_t i = 0; i < c.vram.size(); ++i) {
      out[2 * i] = static_cast<std::uint8_t>(c.vram[i]);
      out[2 * i + 1] = static_cast<std::uint8_t>(c.vram[i] >> 8);
    }
  }
}

// The caller must make sure that in holds vram.size() * 2 bytes; this function does no bounds
// check.
void readVram(GpuChip& c, const std::uint8_t* in) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(c.vram.data(), in, c.vram.size() * 2);
  } else {
    for (std::size_t i = 0; i < c.vram.size(); ++i) {
      c.vram[i] = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    }
  }
}

// Reads fields at pos within data[0, length). Once ok is false, every later call does nothing, so
// a whole visitFields pass can run and be checked a single time at the end.
struct Reader {
  const std::uint8_t* data;
  std::uint64_t length;
  std::uint64_t pos;
  bool ok = true;
  template <class T>
  void operator()(T& v) {
    // length - pos is unsigned, so it relies on pos never exceeding length; the caller checks this
    // before building the Reader.
    if (!ok || length - pos < sizeOf<T>()) {
      ok = false;
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      const std::uint8_t b = data[pos++];
      // A bool byte other than 0 or 1 marks the blob bad, but a value is still stored; the caller
      // puts back the old registers in that case.
      if (b > 1) ok = false;
      v = b != 0;
    } else {
      std::make_unsigned_t<T> u = 0;
      // Assembles the value least significant byte first, mirroring Writer.
      for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(data[pos + i]) << (8 * i);
      pos += sizeof(T);
      v = static_cast<T>(u);
    }
  }
};

// The invariants the rasteriser and the command processor rely on.
bool plausible(const GpuChip& c) {
  const auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  // Draw-area edges must lie in 0..1023 and offsets in -1024..1023, the ranges the rasteriser
  // indexes VRAM with.
  if (!in(c.areaLeft, 0, 1023) || !in(c.areaTop, 0, 1023) || !in(c.areaRight, 0, 1023) || !in(c.areaBottom, 0, 1023))
    return false;
  if (!in(c.offsetX, -1024, 1023) || !in(c.offsetY, -1024, 1023)) return false;
  // The texture page X must be a multiple of 64 no greater than 960, and the page Y must be 0 or
  // 256.
  if (c.texPageX > 960 || c.texPageX % 64 != 0 || (c.texPageY != 0 && c.texPageY != 256)) return false;
  if (c.blendMode > 3 || c.texDepth > 3 || (c.spriteFlip & ~0x3000u) != 0) return false;
  if (c.windowMaskX > 31 || c.windowMaskY > 31 || c.windowOffsetX > 31 || c.windowOffsetY > 31) return false;
  if ((c.maskSet != 0 && c.maskSet != 0x8000) || (c.maskCheck != 0 && c.maskCheck != 0x8000)) return false;
  if (c.dmaDirection > 3 || c.displayStartX > 1023 || c.displayStartY > 511 || c.displayMode > 0xFF) return false;
  if (c.mode != kModeNone && c.mode != kModePolyLine && c.mode != kModeQuad && c.mode != kModeCpuToVram &&
      c.mode != kModeVramToCpu)
    return false;
  if (c.fifoHead >= kFifoCapacity || c.fifoCount > kFifoCapacity) return false;
  const Transfer& t = c.transfer;
  // Using max(width, 1) lets a zero-width transfer keep column 0. remaining may not exceed width *
  // height; for 1024 x 512 that is 524288.
  if (t.width > 1024 || t.height > 512 || t.column >= std::max<std::uint16_t>(t.width, 1) ||
      t.remaining > std::uint32_t{t.width} * t.height)
    return false;
  // Caps the field, the scanline below 314 and the line clock, so loaded timing state cannot
  // exceed the ranges the video update steps through.
  if (c.field > 1 || c.scanline >= 314 || c.lineClock > 3413) return false;
  // A remainder of a whole CPU second or more would make the next update walk
  // billions of video cycles.
  if (c.videoRemainder >= 33'868'800) return false;
  // These rules match entriesForKey: no palette means zero entries, 256 entries are allowed for
  // any valid key, and 16 entries only when the upper half is 0.
  if (c.clutKey == 0xFFFFFFFF) return c.clutEntries == 0;
  if ((c.clutKey >> 16) > 1 || (c.clutKey & 0xFFFF) > 0x7FFF) return false;
  return c.clutEntries == 256 || (c.clutEntries == 16 && (c.clutKey >> 16) == 0);
}

}  // namespace
}  // namespace chips::gpu

// Returns 1 on success and 0 on failure. A save hands a malloc'd blob to the stream with position
// 0. A load consumes one blob from stream->position and advances the position past it.
int GPU_StateAction(GpuStateStream* stream, bool load) {
  using namespace chips::gpu;
  if (stream == nullptr || !chipLive()) return 0;
  GpuChip& c = chip();
  if (!load) {
    Counter count;
    visitFields(c, count);
    // The blob size is the magic (4) plus the layout word (4), the register bytes and two bytes
    // per VRAM word.
    const std::size_t length = sizeof(kMagic) + sizeof(kLayout) + count.bytes + c.vram.size() * 2;
    auto* data = static_cast<std::uint8_t*>(std::malloc(length));
    if (data == nullptr) return 0;
    std::memcpy(data, kMagic, sizeof(kMagic));
    Writer w{data + sizeof(kMagic)};
    // The layout number is a uint32_t, so it takes four bytes right after the magic.
    w(kLayout);
    visitFields(c, w);
    // w.out now points just past the last register byte, where the VRAM starts.
    writeVram(w.out, c);
    stream->data = data;
    stream->position = 0;
    stream->length = length;
    return 1;
  }
  // Rejecting a position past the end keeps every later length - pos subtraction from wrapping.
  if (stream->data == nullptr || stream->position > stream->length) return 0;
  Reader r{stream->data, stream->length, stream->position};
  if (r.length - r.pos < 4 || std::memcmp(r.data + r.pos, kMagic, 4) != 0) return 0;
  r.pos += 4;
  std::uint32_t layout = 0;
  r(layout);
  // Only layouts 1 through kLayout are accepted. A blob that ends inside the layout word also
  // fails here through r.ok.
  if (!r.ok || layout < 1 || layout > kLayout) return 0;
  // Registers are read straight into the chip, with a copy to put back if the blob
  // turns out bad; the VRAM is taken only from a blob that passed.
  Counter count;
  // The backup is written in the current layout, so the restore Reader, which walks with the
  // default layout, reads back exactly what was saved.
  visitFields(c, count);
  std::vector<std::uint8_t> backup(count.bytes);
  Writer keep{backup.data()};
  visitFields(c, keep);
  // Reads with the blob's own layout, so a layout 1 blob does not consume a clutEntries field.
  visitFields(c, r, layout);
  if (layout < 2) c.clutEntries = entriesForKey(c.clutKey);
  const std::uint64_t vramBytes = c.vram.size() * 2;
  // Any failure puts back every register from the backup. The VRAM has not been touched yet, so
  // the chip ends exactly as it was before the load.
  if (!r.ok || r.length - r.pos < vramBytes || !plausible(c)) {
    Reader restore{backup.data(), backup.size(), 0};
    visitFields(c, restore);
    return 0;
  }
  // VRAM is copied only after the size and plausibility checks pass. The position then moves past
  // the blob so data that follows in the stream can be read next.
  readVram(c, r.data + r.pos);
  r.pos += vramBytes;
  stream->position = r.pos;
  return 1;
}
