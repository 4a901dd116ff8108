// The outline worker's start and stop under ThreadSanitizer: machines come and go
// with jobs queued, in flight and finished, over the FreeType maker and DejaVu Sans.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/present/outline_text.h"

namespace psx::present {
namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(OutlineWorker, StartsAndStopsWithJobsAtEveryStage) {
  std::vector<std::uint16_t> vram(1024 * 512, 0);
  std::vector<OutlineGlyph> cells;
  for (int i = 0; i < 16; ++i) cells.push_back({std::uint16_t(8 * i), 0, 8, 8, 'A' + i});
  for (int x = 0; x < 32; ++x) {
    for (int y = 0; y < 8; ++y) vram[std::size_t(y) * 1024 + 512 + x] = 0x1111;
  }
  OutlineFont font;
  font.x = 512;
  font.glyphs = cells;
  font.regularFont = "DejaVuSans.ttf";
  const std::vector<std::vector<bool>> marks = {std::vector<bool>(cells.size(), true)};
  const auto locate = [](std::string_view) { return std::string(kDejaVu); };

  // Stopped at once, with nothing asked.
  for (int i = 0; i < 8; ++i) OutlineText text(locate);
  // Stopped with the queue full and a job in flight.
  for (int i = 0; i < 8; ++i) {
    OutlineText text(locate);
    text.drew(std::span(&font, 1), marks, vram, psx::input::GlyphSet{});
  }
  // Stopped after everything landed.
  OutlineText text(locate);
  bool landed = false;
  for (int i = 0; i < 10000 && !landed; ++i) {
    text.drew(std::span(&font, 1), marks, vram, psx::input::GlyphSet{});
    const OutlineAtlas* a = text.atlas();
    landed = a && a->indexPixels[std::size_t(15 * 8) * 8 + 3] == 255;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(landed);
}

}  // namespace
}  // namespace psx::present
