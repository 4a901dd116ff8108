// What one in-between position costs outside the title's own draw code: opening a
// guest redraw, writing a track of blended records into it and rolling them back,
// capturing the chain the draw built, and blending one rotation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/psx/core/core.h"
#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/motion.h"
#include "runtime/psx/present/packet_chain.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace {

using namespace psx::present;

void poke(Core& core, std::uint32_t address, std::uint32_t value) {
  std::memcpy(core.host_ptr({address, 4}), &value, 4);
}

// range(0) records of 32 bytes with a key and eight moving words each, all paired.
void sandboxedMotionWrite(benchmark::State& state) {
  ostrel::enable_channels("");
  psx::game::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  const auto count = static_cast<std::uint32_t>(state.range(0));
  MotionTrack track;
  track.name = "bench";
  track.address = 0x80040000;
  track.stride = 36;
  track.count = count;
  track.keys = {{0, 0xFFFFFFFF}};
  for (std::uint32_t f = 0; f < 8; ++f) track.fields.push_back({4 + 4 * f, f < 4 ? Motion::Linear : Motion::Angles});
  const std::vector<MotionTrack> tracks{track};
  MotionSet set(tracks, {});
  for (int snapshot = 0; snapshot < 2; ++snapshot) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t rec = track.address + i * track.stride;
      poke(*core, rec, i + 1);
      for (std::uint32_t f = 0; f < 8; ++f) poke(*core, rec + 4 + 4 * f, i * 16 + f * 100 + snapshot * 37);
    }
    set.sample(*core);
  }
  for (auto _ : state) {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.5f);
    set.settle(false);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(sandboxedMotionWrite)->Arg(128)->Arg(1024);

// A chain of range(0) nodes of four words each.
void chainCapture(benchmark::State& state) {
  ostrel::enable_channels("");
  psx::game::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t base = 0x80080000;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t node = base + i * 20;
    poke(*core, node, 4u << 24 | (i + 1 == count ? 0xFFFFFF : (node + 20) & 0xFFFFFF));
    for (std::uint32_t w = 0; w < 4; ++w) poke(*core, node + 4 + 4 * w, 0x2C000000 + w);
  }
  std::vector<psx::gpu::CapturedPacket> packets;
  std::vector<std::uint32_t> words;
  std::vector<std::optional<GtePlace>> places;
  for (auto _ : state) {
    packets.clear();
    words.clear();
    places.clear();
    PacketChainWalker walker{EmitMemory(*core)};
    benchmark::DoNotOptimize(walker.capture(base, packets, words, places));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(chainCapture)->Arg(1024)->Arg(8192);

void rotationBlend(benchmark::State& state) {
  const PackedMatrix identity{0x00001000, 0, 0x00001000, 0, 0x00001000};
  const PackedMatrix quarter{0xF0000000, 0x10000000, 0, 0, 0x00001000};
  float t = 0.25f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rotationBetween(identity, quarter, t));
    t = t == 0.25f ? 0.5f : 0.25f;
  }
}
BENCHMARK(rotationBlend);

}  // namespace
