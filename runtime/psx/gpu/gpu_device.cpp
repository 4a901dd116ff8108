// The GPU device: binding and parking the chip's state, the clock, ports, probes,
// pictures and save states; and the environment hooks the chip calls.
#include "runtime/psx/gpu/gpu_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "chips/gpu/chip.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::gpu {
namespace {

// Channel name for this device's fatal stops.
constexpr std::string_view kDeviceChannel = "gpu-device";

// Frees a blob the chip allocated for a save.
struct ChipBlob {
  GpuStateStream stream;
  // Frees the chip-allocated save buffer when the blob leaves scope, after its bytes have been
  // copied.
  ~ChipBlob() { std::free(stream.data); }
};

ProbeMode probeMode(std::uint8_t chipMode) {
  switch (chipMode) {
    case chips::gpu::kModePolyLine: return ProbeMode::polyLine;
    case chips::gpu::kModeQuad: return ProbeMode::quad;
    case chips::gpu::kModeCpuToVram: return ProbeMode::cpuToVram;
    case chips::gpu::kModeVramToCpu: return ProbeMode::vramToCpu;
    // Any other chip mode is treated as no multi-word mode.
    default: return ProbeMode::none;
  }
}

// Fills the same fields as Gp0DrawState, with the same depth clamp and the same skip rule as
// updateSkipParity, so checkDrawState's comparison is like for like.
Gp0DrawRegisters readRegisters(const chips::gpu::GpuChip& c) {
  Gp0DrawRegisters r;
  psx::present::RecordDrawState& s = r.state;
  s.areaLeft = c.areaLeft;
  s.areaTop = c.areaTop;
  s.areaRight = c.areaRight;
  s.areaBottom = c.areaBottom;
  s.offsetX = c.offsetX;
  s.offsetY = c.offsetY;
  s.pageX = static_cast<std::int32_t>(c.texPageX);
  s.pageY = static_cast<std::int32_t>(c.texPageY);
  s.mode = static_cast<std::int32_t>(std::min<std::uint32_t>(c.texDepth, 2));
  s.blend = static_cast<std::int32_t>(c.blendMode);
  s.windowMaskX = static_cast<std::int32_t>(c.windowMaskX);
  s.windowMaskY = static_cast<std::int32_t>(c.windowMaskY);
  s.windowOffsetX = static_cast<std::int32_t>(c.windowOffsetX);
  s.windowOffsetY = static_cast<std::int32_t>(c.windowOffsetY);
  s.maskSet = c.maskSet != 0 ? 1 : 0;
  s.maskCheck = c.maskCheck != 0 ? 1 : 0;
  r.texDisable = c.texDisable;
  r.texDisableAllowed = c.texDisableAllowed;
  r.flipX = (c.spriteFlip & 0x1000) != 0;
  r.flipY = (c.spriteFlip & 0x2000) != 0;
  r.dfe = c.drawToDisplay;
  r.displaySkip = c.displaySkip();
  s.skip = r.dfe ? -1 : r.displaySkip;
  return r;
}

// Widens 5 bits to 8 by repeating the top bits in the low ones. Example: 16 gives 128 | 4 = 132;
// 31 gives 255; 0 gives 0.
std::uint8_t expand5(std::uint32_t v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); }

}  // namespace

// The pixel buffer is zeroed and sized to the whole VRAM, and the frame describes all of it as
// displayed.
GpuDevice::Scanout::Scanout() : pixels(new (std::nothrow) std::uint32_t[kVramHalfwords]()) {
  if (!pixels) psx::fatalStop(kDeviceChannel, "scanout surface allocation failed");
  frame.pixels = pixels.get();
  frame.pitch = kVramWidth;
  frame.width = kVramWidth;
  frame.height = kVramHeight;
  frame.displayX = 0;
  frame.displayY = 0;
  frame.displayWidth = kVramWidth;
  frame.displayHeight = kVramHeight;
  frame.lineWidths = lineWidths.data();
}

GpuDevice::GpuDevice() : scanout_(std::make_unique<Scanout>()) {
  // The chip is one shared instance, initialised by the first live device and destroyed with the
  // last.
  if (sLive == 0 && !GPU_Init(false, 0, 239, 0)) psx::fatalStop(kDeviceChannel, "Chip GPU_Init failed");
  ++sLive;
}

GpuDevice::~GpuDevice() {
  if (sBound == this) {
    // The chip keeps pointing at this scanout until the next bind replaces it.
    GPU_StartFrame(nullptr);
    sBound = nullptr;
  }
  if (--sLive == 0) GPU_Destroy();
}

// Only one device's state is in the chip at a time. Binding another device first saves the bound
// one's chip state into its parked_, then restores this device's parked state, or powers the chip
// on first use.
void GpuDevice::bind() {
  if (sBound == this) return;
  if (sBound != nullptr) {
    ChipBlob blob;
    if (GPU_StateAction(&blob.stream, false) == 0 || blob.stream.data == nullptr || blob.stream.length == 0) {
      psx::fatalStop(kDeviceChannel, "Chip GPU_StateAction refused to save");
    }
    sBound->parked_.assign(blob.stream.data, blob.stream.data + blob.stream.length);
  }
  if (powered_) {
    GpuStateStream stream{parked_.data(), 0, parked_.size()};
    if (GPU_StateAction(&stream, true) == 0) {
      psx::fatalStop(kDeviceChannel, "Chip GPU_StateAction could not restore a parked device");
    }
  } else {
    GPU_Power();
    powered_ = true;
  }
  // Swapping with an empty vector releases the parked buffer's memory.
  std::vector<std::uint8_t>().swap(parked_);
  GPU_StartFrame(&scanout_->frame);
  fieldEndPending_ = false;
  sBound = this;
}

void GpuDevice::advanceTo(psx::frame::CpuTicks now) {
  bind();
  // Time is run in chunks of at most kMaxStep, restarting the frame after each chunk that ended a
  // field. A start time in the past, or a first call, only sets the clock.
  if (clockStarted_ && now >= clock_) {
    while (clock_ < now) {
      const psx::frame::CpuTicks step = std::min(now - clock_, kMaxStep);
      GPU_ResetTS();
      GPU_Update(static_cast<std::int32_t>(step));
      clock_ += step;
      if (fieldEndPending_) {
        GPU_StartFrame(&scanout_->frame);
        fieldEndPending_ = false;
      }
    }
  } else {
    clock_ = now;
    clockStarted_ = true;
  }
  varnelt_gpu_grant_drawtime();
}

// Taken before a port access, so probe can report the commands run and drops since.
GpuDevice::CensusMark GpuDevice::censusMark() const {
  return {varnelt_gpu_census[kGpuCensusDropped], varnelt_gpu_census[kGpuCensusCommands]};
}

DeviceProbe GpuDevice::probe(CensusMark mark) const {
  const chips::gpu::GpuChip& c = chips::gpu::chip();
  DeviceProbe p;
  p.mode = probeMode(c.mode);
  p.fifoDepth = varnelt_gpu_fifo_depth();
  p.commandsRun = static_cast<std::uint32_t>(varnelt_gpu_census[kGpuCensusCommands] - mark.commands);
  p.dropped = varnelt_gpu_census[kGpuCensusDropped] != mark.dropped;
  p.registers = readRegisters(c);
  p.cachedClut = c.clutKey;
  p.clutCache = std::span<const std::uint16_t>(c.clutCache);
  p.vram = std::span<const std::uint16_t>(c.vram);
  return p;
}

void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
  bind();
  varnelt_gpu_grant_drawtime();
  const CensusMark mark = censusMark();
  GPU_Write(0, kGpuPortGp0, word);
  // The tap sees the chip's state after the chip has handled the word.
  tap_.onGp0(word, origin, probe(mark));
}

void GpuDevice::gp1(std::uint32_t word, psx::frame::CpuTicks now) {
  bind();
  // The mark comes before advanceTo, so commands run while catching up the clock count in the
  // probe.
  const CensusMark mark = censusMark();
  advanceTo(now);
  GPU_Write(0, kGpuPortGp1, word);
  // A top byte of 0 is GP1 00h: soft reset followed by command reset. 01h is only a command reset,
  // and every other GP1 word is a device step.
  if (word <= 0x00FFFFFF) {
    tap_.onSoftReset(probe(mark));
    tap_.onCommandReset(probe(mark));
  } else if ((word >> 24) == 0x01) {
    tap_.onCommandReset(probe(mark));
  } else {
    tap_.onDeviceStep(probe(mark));
  }
}

std::uint32_t GpuDevice::read() {
  bind();
  const CensusMark mark = censusMark();
  const std::uint32_t word = GPU_Read(0, kGpuPortGp0);
  tap_.onDeviceStep(probe(mark));
  return word;
}

std::uint32_t GpuDevice::status(psx::frame::CpuTicks now) {
  bind();
  const CensusMark mark = censusMark();
  advanceTo(now);
  const std::uint32_t word = GPU_Read(0, kGpuPortGp1);
  tap_.onDeviceStep(probe(mark));
  return word;
}

void GpuDevice::noteDrawEntry(std::uint64_t displayField) { tap_.noteDrawEntry(displayField); }

void GpuDevice::beginChain(std::uint32_t link) { tap_.beginChain(link, drawState()); }

void GpuDevice::endChain() { tap_.endChain(); }

void GpuDevice::enterSlot(std::optional<psx::present::OtSlot> slot, bool descending) {
  tap_.enterSlot(slot, descending, drawState());
}

psx::present::RecordDrawState GpuDevice::drawState() {
  bind();
  return readRegisters(chips::gpu::chip()).state;
}

// Pixels reach the chip as a GP0 A0h upload, so the tap records them like a guest upload.
void GpuDevice::loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer) {
  if (rect.width <= 0 || rect.height <= 0) return;
  if (rect.width > kVramWidth || rect.height > kVramHeight) {
    psx::fatalStop(kDeviceChannel, fmt::format("loadImage {}x{} exceeds the {}x{} VRAM", rect.width, rect.height,
                                         kVramWidth, kVramHeight));
  }
  const std::size_t count = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height);
  if (pixels.size() < count) {
    psx::fatalStop(kDeviceChannel, fmt::format("loadImage {}x{} given {} pixels", rect.width, rect.height, pixels.size()));
  }
  const Gp0Origin origin{0, 0, writer, {}};
  gp0(0xA0000000, origin);
  gp0((static_cast<std::uint32_t>(rect.x) & 0x3FF) | ((static_cast<std::uint32_t>(rect.y) & 0x1FF) << 16), origin);
  // Width and height go in unmasked; the tap's masks turn 1024 and 512 into 0, which it reads back
  // as full size.
  gp0((static_cast<std::uint32_t>(rect.height) << 16) | static_cast<std::uint32_t>(rect.width), origin);
  for (std::size_t i = 0; i < count; i += 2) {
    // Two pixels per word, low half first; an odd count pads the last high half with 0.
    const std::uint32_t high = i + 1 < count ? pixels[i + 1] : 0;
    gp0(pixels[i] | (high << 16), origin);
  }
}

std::span<const std::uint16_t> GpuDevice::vram() {
  bind();
  return {GPU_get_vram(), kVramHalfwords};
}

DisplayArea GpuDevice::displayArea() {
  bind();
  const chips::gpu::GpuChip& c = chips::gpu::chip();
  static constexpr std::int32_t kWidths[4] = {256, 320, 512, 640};
  const bool pal = (c.displayMode & 0x08) != 0;
  // Scale is 2 only when both bits 0x04 and 0x20 are set.
  const std::int32_t scale = (c.displayMode & 0x24) == 0x24 ? 2 : 1;
  DisplayArea a;
  a.originX = static_cast<std::int32_t>(c.displayStartX);
  a.originY = static_cast<std::int32_t>(c.displayStartY);
  a.width = (c.displayMode & 0x40) ? 368 : kWidths[c.displayMode & 3];
  // Example: vertStart 16 and vertEnd 256 at scale 1 give height 240 and, without PAL, firstLine
  // 0. An end before the start clamps the height to 0.
  a.height = std::max(0, static_cast<std::int32_t>(c.vertEnd) - static_cast<std::int32_t>(c.vertStart)) * scale;
  a.nominalHeight = (pal ? 288 : 240) * scale;
  a.firstLine = (static_cast<std::int32_t>(c.vertStart) - (pal ? 20 : 16)) * scale;
  a.colour24 = (c.displayMode & 0x10) != 0;
  a.pal = pal;
  a.enabled = !c.displayOff;
  return a;
}

std::pair<std::int32_t, std::int32_t> GpuDevice::drawAreaOrigin() {
  bind();
  const chips::gpu::GpuChip& c = chips::gpu::chip();
  return {c.areaLeft, c.areaTop};
}

RgbPicture GpuDevice::picture(VramRect rect, bool colour24) {
  RgbPicture out;
  if (rect.width <= 0 || rect.height <= 0) return out;
  bind();
  const std::uint16_t* vram = GPU_get_vram();
  out.width = rect.width;
  out.height = rect.height;
  out.rgb.resize(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 3);
  std::uint8_t* dst = out.rgb.data();
  const auto x0 = static_cast<std::uint32_t>(rect.x);
  for (std::int32_t row = 0; row < rect.height; ++row) {
    const std::uint16_t* line =
        vram + ((static_cast<std::uint32_t>(rect.y + row)) & (kVramHeight - 1)) * std::size_t{kVramWidth};
    if (colour24) {
      for (std::int32_t j = 0; j < rect.width; ++j) {
        for (std::uint32_t k = 0; k < 3; ++k) {
          // Each 24-bit pixel is three bytes packed across halfwords, low byte first. Example:
          // pixel 1 uses bytes 3 to 5: the high byte of halfword 1, then the low and high bytes of
          // halfword 2.
          const std::uint32_t byte = static_cast<std::uint32_t>(j) * 3 + k;
          const std::uint16_t hw = line[(x0 + byte / 2) & (kVramWidth - 1)];
          *dst++ = static_cast<std::uint8_t>((byte & 1) ? hw >> 8 : hw & 0xFF);
        }
      }
    } else {
      for (std::int32_t j = 0; j < rect.width; ++j) {
        // The three 5-bit fields at bits 0, 5 and 10 are written in that order.
        const std::uint16_t p = line[(x0 + static_cast<std::uint32_t>(j)) & (kVramWidth - 1)];
        *dst++ = expand5(p & 31u);
        *dst++ = expand5((p >> 5) & 31u);
        *dst++ = expand5((p >> 10) & 31u);
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> GpuDevice::saveState() {
  bind();
  ChipBlob blob;
  if (GPU_StateAction(&blob.stream, false) == 0 || blob.stream.data == nullptr || blob.stream.length == 0) {
    psx::fatalStop(kDeviceChannel, "Chip GPU_StateAction refused to save");
  }
  return {blob.stream.data, blob.stream.data + blob.stream.length};
}

std::optional<psx::frame::CpuTicks> GpuDevice::clockTicks() const {
  if (!clockStarted_) return std::nullopt;
  return clock_;
}

// A refused load returns false and leaves the clock and the tap untouched.
bool GpuDevice::loadState(std::span<const std::uint8_t> bytes, std::optional<psx::frame::CpuTicks> clock) {
  bind();
  // The chip only reads from a load stream.
  GpuStateStream stream{const_cast<std::uint8_t*>(bytes.data()), 0, bytes.size()};
  if (GPU_StateAction(&stream, true) == 0) return false;
  GPU_StartFrame(&scanout_->frame);
  fieldEndPending_ = false;
  // A state saved before the clock started restarts it at its first use, as a fresh device does.
  clockStarted_ = clock.has_value();
  clock_ = clock.value_or(0);
  // A fresh census mark means the tap sees no commands run, and it resyncs from the loaded
  // registers.
  tap_.onStateReplaced(probe(censusMark()));
  return true;
}

}  // namespace psx::gpu

// ---- Hooks the GPU chip calls. No timers, events or precise vertices are served
// through them; the machine's own clock drives everything else. ----

void PSX_RequestMLExit() {
  // The chip calls this at a field end; the frame restart waits for the loop in advanceTo.
  if (psx::gpu::GpuDevice* device = psx::gpu::GpuDevice::bound()) device->noteFieldEnd();
}
// Returns the largest 32-bit value, and the hooks below do nothing or return 0 or false.
std::int32_t TIMER_Update(std::int32_t) { return 0x7FFFFFFF; }
void TIMER_SetVBlank(bool) {}
void TIMER_SetHRetrace(bool) {}
void TIMER_AddDotClocks(std::uint32_t) {}
void TIMER_ClockHRetrace() {}
void PSX_SetEventNT(int, std::int32_t) {}
void IO_GPULineHook(std::int32_t, std::int32_t, bool) {}
std::int64_t CORE_GetSettingI(const char*) { return 0; }
std::uint32_t ReadMem(std::uint32_t) { return 0; }
void PREC_WriteFIFO(std::uint32_t) {}
void PREC_WriteCB(std::uint32_t) {}
std::uint32_t PREC_ReadFIFO() { return 0; }
bool PREC_GetVertex(std::uint32_t, float*, float*) { return false; }
