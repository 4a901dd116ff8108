// The per-frame cost outline text puts on the emulation thread once every field has
// landed (reading and comparing the drawn glyphs), and the worker's cost per field.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/present/outline_text.h"

namespace {

using namespace psx::present;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A 4-bit font of 96 cells of 8x12 texels, 16 to a row, each with some ink.
struct Font {
  std::vector<OutlineGlyph> cells;
  OutlineFont font;
  std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);
  Font() {
    for (int i = 0; i < 96; ++i) {
      cells.push_back({std::uint16_t(8 * (i % 16)), std::uint16_t(12 * (i / 16)), 8, 12, 0x21 + i});
    }
    for (int y = 0; y < 72; ++y) {
      for (int x = 0; x < 32; ++x) vram[std::size_t(y) * 1024 + 512 + x] = (y % 12 > 1 && y % 12 < 10) ? 0x0110 : 0;
    }
    font.x = 512;
    font.glyphs = cells;
    font.regularFont = "DejaVuSans.ttf";
  }
};

void SteadyFrame(benchmark::State& state) {
  Font f;
  psx::input::GlyphSet glyphs;
  OutlineText text([](std::string_view) { return std::string(kDejaVu); });
  const std::vector<std::vector<bool>> marks = {std::vector<bool>(f.cells.size(), true)};
  const std::span<const OutlineFont> fonts(&f.font, 1);
  // Let every field land first.
  std::uint64_t revision = 0;
  for (int quiet = 0; quiet < 200;) {
    text.drew(fonts, marks, f.vram, glyphs);
    const std::uint64_t now = text.atlas() ? text.atlas()->revision : 0;
    quiet = now == revision ? quiet + 1 : 0;
    revision = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : state) text.drew(fonts, marks, f.vram, glyphs);
}
BENCHMARK(SteadyFrame)->Unit(benchmark::kMicrosecond);

void OneField(benchmark::State& state) {
  FreeTypeFieldMaker maker;
  FieldJob job;
  job.cellW = 8;
  job.cellH = 12;
  job.key.ink = {1, 2, 7, 10};
  job.key.codepoint = 'g';
  job.fontPath = kDejaVu;
  for (auto _ : state) benchmark::DoNotOptimize(maker.make(job));
}
BENCHMARK(OneField)->Unit(benchmark::kMicrosecond);

}  // namespace
