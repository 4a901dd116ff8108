// Pictures out of the emulated GPU for people to look at: a VRAM rectangle as an
// image, raw VRAM words, all VRAM as raw halfwords, and the writer of downloaded
// window pictures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/present/present_plan.h"

namespace psx::render {

struct VramPoint {
  std::int32_t x = 0, y = 0;
};

// One VRAM rectangle (clipped to VRAM) as a 15-bit picture.
bool vramRegion(psx::gpu::GpuDevice& gpu, const psx::platform::Destination& to, psx::gpu::VramRect rect);
// out.size() halfwords of row y mod 512 from column x mod 1024, wrapping at column 1024.
void vramWords(psx::gpu::GpuDevice& gpu, VramPoint point, std::span<std::uint16_t> out);
// 1024 x 512 halfwords in host order.
bool vramRaw(psx::gpu::GpuDevice& gpu, const psx::platform::Destination& to);
// RGBA (or BGRA) pixels written as RGB, with the share of non-black pixels logged on the tag.
bool writePresentShot(const char* tag, const psx::platform::Destination& to, const std::uint8_t* pixels,
                      present::PixelSize size, bool bgra);

}  // namespace psx::render
