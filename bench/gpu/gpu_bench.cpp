// Rasteriser throughput: triangles of each shading kind, sprites and lines drawn
// through GP0 as a title would send them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chips/gpu/gpu.h"

namespace {

// x is masked to 16 bits, so a negative x cannot spill into y in the high half.
std::uint32_t xy(int x, int y) { return (static_cast<std::uint32_t>(x) & 0xFFFF) | (static_cast<std::uint32_t>(y) << 16); }

// Calls varnelt_gpu_grant_drawtime before every word, exactly as the chip is fed word by word.
void send(const std::vector<std::uint32_t>& words) {
  for (std::uint32_t w : words) {
    varnelt_gpu_grant_drawtime();
    GPU_Write(0, kGpuPortGp0, w);
  }
}

// A 4-bit texture of noise and a palette, drawing area 320 x 240.
void setUp(std::uint32_t e1) {
  GPU_Init(false, 0, 239, 0);
  // Sets the drawing area from (0, 0) to (319, 239), then the e1 word, then starts an upload of 64
  // × 256 halfwords at x 256, y 0. That is 8192 words, which the loop below supplies.
  std::vector<std::uint32_t> words = {0xE3000000, 0xE4000000 | 319u | (239u << 10), e1, 0xA0000000, xy(256, 0),
                                      xy(64, 256)};
  std::uint32_t seed = 1;
  for (int i = 0; i < 64 * 256 / 2; ++i) {
    seed = seed * 1103515245u + 12345u;
    words.push_back(seed);
  }
  // A second upload of 16 × 1 halfwords at (0, 480), the same place kClut points to, which the 8
  // words below fill.
  words.insert(words.end(), {0xA0000000, xy(0, 480), xy(16, 1)});
  for (int i = 0; i < 8; ++i) words.push_back(0x7FFF0421u + static_cast<std::uint32_t>(i) * 0x00210042u);
  send(words);
}

// One 100 x 100 pixel quad (two triangles) per iteration in the given form.
void quads(benchmark::State& state, std::uint32_t e1, std::vector<std::uint32_t> quad) {
  setUp(e1);
  std::int64_t pixels = 0;
  for (auto _ : state) {
    send(quad);
    // Counts a nominal 100 × 100 pixels per quad, whatever the rasteriser actually covers.
    pixels += 100 * 100;
  }
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
  // Tears the chip down so that the next benchmark's setUp starts from a fresh GPU_Init.
  GPU_Destroy();
}

const std::uint32_t kPage4 = 4;  // x 256, 4-bit
// y 480 shifted into place, with x 0, as the palette field of a texture word.
const std::uint32_t kClut = 480u << 6;

void BM_FlatQuad(benchmark::State& s) {
  quads(s, 0xE1000000, {0x28404080, xy(10, 10), xy(110, 10), xy(10, 110), xy(110, 110)});
}
void BM_GouraudQuadDithered(benchmark::State& s) {
  quads(s, 0xE1000200, {0x38FF0000, xy(10, 10), 0x00FF00, xy(110, 10), 0x0000FF, xy(10, 110), 0xFFFFFF, xy(110, 110)});
}
void BM_Textured4BitModulatedQuad(benchmark::State& s) {
  quads(s, 0xE1000000, {0x2C808080, xy(10, 10), 0 | (kClut << 16), xy(110, 10), 100 | (kPage4 << 16), xy(10, 110),
                        100u << 8, xy(110, 110), 100 | (100u << 8)});
}
void BM_TexturedGouraudSemiQuad(benchmark::State& s) {
  quads(s, 0xE1000200, {0x3E808080, xy(10, 10), 0 | (kClut << 16), 0x406080, xy(110, 10),
                        100 | ((kPage4 | (1u << 5)) << 16), 0x804060, xy(10, 110), 100u << 8, 0x608040, xy(110, 110),
                        100 | (100u << 8)});
}
void BM_SemiFlatQuad(benchmark::State& s) {
  quads(s, 0xE1000020, {0x2A404080, xy(10, 10), xy(110, 10), xy(10, 110), xy(110, 110)});
}
void BM_TexturedSprite(benchmark::State& s) {
  // The sprite's last word is its width and height, 100 × 100.
  quads(s, 0xE1000000 | kPage4, {0x64808080, xy(10, 10), kClut << 16, xy(100, 100)});
}

// One switch between machines: the leaving state saved, the arriving one loaded.
void BM_StateSwitch(benchmark::State& state) {
  setUp(0xE1000000);
  // Snapshot taken once and loaded back in every iteration.
  GpuStateStream parked;
  GPU_StateAction(&parked, false);
  for (auto _ : state) {
    GpuStateStream out;
    GPU_StateAction(&out, false);
    // in is a copy of the struct and shares parked's buffer, so only out.data is freed in the loop
    // and parked.data once at the end. position is rewound because loading reads from it.
    GpuStateStream in = parked;
    in.position = 0;
    benchmark::DoNotOptimize(GPU_StateAction(&in, true));
    std::free(out.data);
  }
  std::free(parked.data);
  GPU_Destroy();
}

}  // namespace

BENCHMARK(BM_StateSwitch);
BENCHMARK(BM_FlatQuad);
BENCHMARK(BM_GouraudQuadDithered);
BENCHMARK(BM_Textured4BitModulatedQuad);
BENCHMARK(BM_TexturedGouraudSemiQuad);
BENCHMARK(BM_SemiFlatQuad);
BENCHMARK(BM_TexturedSprite);
