// GTE command throughput: the perspective and lighting commands a title runs per
// vertex, with the precise-projection hook doing what the machine's does.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "chips/gte/gte.h"

// Shifts the three precise slots like a queue, so the oldest (slot 0) drops out, slots 1 and 2
// move down and the new point lands in slot 2; it relies on run having bound a state before any
// instruction runs.
extern "C" void PREC_pushSXYZ2f(float x, float y, float z) {
  GteState* s = GTE_CurState();
  s->precise[0] = s->precise[1];
  s->precise[1] = s->precise[2];
  s->precise[2] = GtePreciseSlot{x, y, z, 0.0f, 0};
}
// Both NCLIP hooks return zero whatever the three arguments are.
extern "C" int PREC_NCLIP_valid(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
extern "C" float PREC_NCLIP(void) { return 0.0f; }

namespace {

// Packs x into the low 16 bits and y into the high 16, so negatives keep their two's-complement
// form: xy(-0x3A0, -0x6A0) gives 0xF960FC60.
std::uint32_t xy(int x, int y) { return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF); }

void scene(GteState& s) {
  // Binding comes first because GTE_WriteCR and GTE_WriteDR write to whichever state is bound.
  GTE_BindState(&s);
  const std::uint32_t control[][2] = {
      {0, xy(0xEC8, 0x6A0)}, {1, xy(-0x3A0, -0x6A0)}, {2, xy(0xEC8, 0x120)}, {3, xy(0x3A0, -0x120)},
      {4, 0xF00}, {5, 40}, {6, 0xFFFFFFF4}, {7, 0x800}, {8, xy(0x800, 0x400)}, {9, xy(0x200, 0)},
      {10, 0x800}, {12, 0x400}, {16, 0x1000}, {18, 0x1000}, {20, 0x1000}, {13, 0x100}, {14, 0x80},
      {15, 0x40}, {21, 0x800}, {22, 0x800}, {23, 0x800}, {24, 160 << 16}, {25, 120 << 16},
      {26, 0x200}, {27, 0xFFFFFF80}, {28, 0x1400000}, {29, 0x155}, {30, 0x100}};
  for (const auto& c : control) GTE_WriteCR(c[0], c[1]);
  GTE_WriteDR(0, xy(100, -50));
  GTE_WriteDR(1, 30);
  GTE_WriteDR(2, xy(-80, 20));
  GTE_WriteDR(3, 0x100);
  GTE_WriteDR(4, xy(10, 90));
  GTE_WriteDR(5, 0xFFFFFFC0);
  GTE_WriteDR(6, 0x30808080);
  GTE_WriteDR(8, 0x800);
}

// The state lives on this frame, so it is unbound at the end to leave no pointer to it after
// return.
void run(benchmark::State& st, std::uint32_t command) {
  GteState s{};
  scene(s);
  for (auto _ : st) {
    benchmark::DoNotOptimize(GTE_Instruction(command));
    // Forces the instruction's register writes to count as observable, so repeated identical
    // commands are not folded away.
    benchmark::ClobberMemory();
  }
  // Counts one item per command, so RTPT's three vertices count as one.
  st.SetItemsProcessed(st.iterations());
  GTE_BindState(nullptr);
}

void BM_Rtps(benchmark::State& st) { run(st, gte::kRTPS | gte::kSf); }
void BM_Rtpt(benchmark::State& st) { run(st, gte::kRTPT | gte::kSf); }
void BM_Nclip(benchmark::State& st) { run(st, gte::kNCLIP); }
void BM_Avsz3(benchmark::State& st) { run(st, gte::kAVSZ3); }
void BM_Ncdt(benchmark::State& st) { run(st, gte::kNCDT | gte::kSf | gte::kLm); }
void BM_Mvmva(benchmark::State& st) { run(st, gte::mvmva(0, 0, 0) | gte::kSf); }

BENCHMARK(BM_Rtps);
BENCHMARK(BM_Rtpt);
BENCHMARK(BM_Nclip);
BENCHMARK(BM_Avsz3);
BENCHMARK(BM_Ncdt);
BENCHMARK(BM_Mvmva);

}  // namespace
