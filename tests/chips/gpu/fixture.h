// A powered GPU chip with draw time granted and a full-VRAM drawing area, plus
// helpers to send words and read small VRAM pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "chips/gpu/chip.h"
#include "chips/gpu/gpu.h"

namespace gpu_test {

class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GPU_Init(false, 0, 239, 0));
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
  }
  void TearDown() override { GPU_Destroy(); }

  static void gp0(std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
      varnelt_gpu_grant_drawtime();
      GPU_Write(0, kGpuPortGp0, w);
    }
  }
  static void gp0(const std::vector<std::uint32_t>& words) {
    for (std::uint32_t w : words) {
      varnelt_gpu_grant_drawtime();
      GPU_Write(0, kGpuPortGp0, w);
    }
  }
  static void gp1(std::uint32_t w) { GPU_Write(0, kGpuPortGp1, w); }
  static std::uint32_t status() { return GPU_Read(0, kGpuPortGp1); }
  static std::uint32_t gpuRead() { return GPU_Read(0, kGpuPortGp0); }
  static std::uint16_t& px(int x, int y) { return GPU_get_vram()[y * 1024 + x]; }
  static chips::gpu::GpuChip& chip() { return chips::gpu::chip(); }

  // Rows of a VRAM rectangle: '#' where the pixel equals `on`, '.' where it is 0,
  // '?' for anything else.
  static std::vector<std::string> picture(int x, int y, int w, int h, std::uint16_t on = 0x7FFF) {
    std::vector<std::string> rows;
    for (int r = 0; r < h; ++r) {
      std::string s;
      for (int c = 0; c < w; ++c) {
        const std::uint16_t p = px(x + c, y + r);
        s += p == on ? '#' : (p == 0 ? '.' : '?');
      }
      rows.push_back(s);
    }
    return rows;
  }

  // Packs a vertex position word.
  static std::uint32_t xy(int x, int y) {
    return (static_cast<std::uint32_t>(x) & 0xFFFF) | ((static_cast<std::uint32_t>(y) & 0xFFFF) << 16);
  }
  // Writes pixels to VRAM through a CPU-to-VRAM transfer.
  static void upload(int x, int y, int w, int h, const std::vector<std::uint16_t>& pixels) {
    std::vector<std::uint32_t> words = {0xA0000000, xy(x, y), xy(w, h)};
    for (std::size_t i = 0; i < pixels.size(); i += 2) {
      const std::uint32_t hi = i + 1 < pixels.size() ? pixels[i + 1] : 0;
      words.push_back(pixels[i] | (hi << 16));
    }
    gp0(words);
  }
};

}  // namespace gpu_test
