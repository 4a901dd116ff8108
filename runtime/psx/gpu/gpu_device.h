// The emulated GPU of one machine over the GPU chip. The chip's state is one
// process-wide set of globals; each device parks it as a byte blob while another
// device holds the chip and restores it when it binds again, so every machine sees
// its own GPU. After every port access the device probes the chip and hands the
// access to its record tap. Also the port entry points the memory map calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "chips/gpu/gpu.h"
#include "runtime/psx/frame/cpu_ticks.h"
#include "runtime/psx/gpu/device_probe.h"
#include "runtime/psx/gpu/draw_registers.h"
#include "runtime/psx/gpu/gp0_record_tap.h"
#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::gpu {

// The current display geometry.
struct DisplayArea {
  std::int32_t originX = 0, originY = 0;  // display start in VRAM
  std::int32_t width = 0;
  std::int32_t height = 0;         // visible lines
  std::int32_t nominalHeight = 0;  // 240 NTSC, 288 PAL; doubled in 480-line interlace
  std::int32_t firstLine = 0;      // first visible line relative to the standard's start
  bool colour24 = false;
  bool pal = false;
  bool enabled = false;
};

// Packed RGB bytes, 3 per pixel, rows top to bottom.
struct RgbPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

class GpuDevice {
 public:
  // The output surface the chip writes each displayed line into. Nothing reads it
  // back: pictures are always taken from VRAM.
  struct Scanout {
    Scanout();
    std::unique_ptr<std::uint32_t[]> pixels;  // 1024 x 512, pitch 1024
    std::array<std::int32_t, kVramHeight> lineWidths{};
    GpuFrameOutput frame;
  };

  // The chip's dropped-word and command counters before a port access.
  struct CensusMark {
    std::uint64_t dropped = 0;
    std::uint64_t commands = 0;
  };

  GpuDevice();
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  // Ports.
  void gp0(std::uint32_t word, const Gp0Origin& origin);
  void gp1(std::uint32_t word, psx::frame::CpuTicks now);
  std::uint32_t read();  // GPUREAD; does not advance the clock
  std::uint32_t status(psx::frame::CpuTicks now);

  // Record in progress.
  void noteDrawEntry(std::uint64_t displayField);
  // A display-list walk's entry range, stamped with the chip's draw state.
  void beginChain(std::uint32_t link);
  void endChain();
  void enterSlot(std::optional<psx::present::OtSlot> slot, bool descending);
  void sealRecord(psx::present::FrameRecord& out) { tap_.seal(out); }
  bool hasUnsealedWork() const { return tap_.hasPendingWork(); }
  psx::present::RecordDrawState drawState();
  CensusMark censusMark() const;
  DeviceProbe probe(CensusMark mark) const;
  Gp0RecordTap& tap() { return tap_; }

  // Image, picture and display.
  // Uploads pixels (rows of rect.width) through the GP0 path, so the tap records it.
  void loadImage(VramRect rect, std::span<const std::uint16_t> pixels, std::uint32_t writer);
  std::span<const std::uint16_t> vram();
  DisplayArea displayArea();
  std::pair<std::int32_t, std::int32_t> drawAreaOrigin();
  RgbPicture picture(VramRect rect, bool colour24);

  // Save states.
  std::vector<std::uint8_t> saveState();
  std::optional<psx::frame::CpuTicks> clockTicks() const;
  // False when the chip refuses the bytes; nothing changes then.
  bool loadState(std::span<const std::uint8_t> bytes, std::optional<psx::frame::CpuTicks> clock);

  // Runs the chip up to now, in steps of at most kMaxStep ticks. A time before the
  // clock (or the first use) restarts the clock there without running the chip.
  void advanceTo(psx::frame::CpuTicks now);
  // The chip ended a display field: the next clock step starts a new frame.
  void noteFieldEnd() { fieldEndPending_ = true; }

  static constexpr psx::frame::CpuTicks kMaxStep = 2048;
  static GpuDevice* bound() { return sBound; }
  static int live() { return sLive; }

 private:
  void bind();

  std::unique_ptr<Scanout> scanout_;
  std::vector<std::uint8_t> parked_;
  bool powered_ = false;
  bool clockStarted_ = false;
  psx::frame::CpuTicks clock_ = 0;
  bool fieldEndPending_ = false;
  Gp0RecordTap tap_;

  static inline GpuDevice* sBound = nullptr;
  static inline int sLive = 0;
};

}  // namespace psx::gpu
