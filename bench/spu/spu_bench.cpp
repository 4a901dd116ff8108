// One second of output (44,100 samples) with all 24 voices playing and reverb on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chips/spu/spu.h"

// Functions with C linkage that the SPU code calls. Interrupts are dropped, and each CD audio read
// returns the fixed pair 1000 and -1000, so no CD controller is needed.
extern "C" void IRQ_Assert(int, int) {}
extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]) {
  out[0] = 1000;
  out[1] = -1000;
}

namespace {

void busyMachine() {
  SPU_Power();
  SPU_Write(0x1AA, 0xC085);
  SPU_Write(0x180, 0x3FFF);
  SPU_Write(0x182, 0x3FFF);
  SPU_Write(0x184, 0x2000);
  SPU_Write(0x186, 0x2000);
  // The register writes and the table below are fixed inputs that make the chip busy; the
  // benchmark only needs them to be the same on every run.
  SPU_Write(0x1A2, 0x60000 / 8);
  const std::uint16_t reverb[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                                    0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                                    0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                                    0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) SPU_Write(0x1C0 + i * 2, reverb[i]);
  SPU_Write(0x1A6, 0x1000 / 8);
  // Sixty-four blocks of four words each: a header word and three data words. The first and last
  // blocks get different values in bits 8 and up (0x04 and 0x03).
  for (int b = 0; b < 64; ++b) {
    SPU_WriteDMA(static_cast<std::uint32_t>(0x12 | ((b == 63 ? 0x03 : (b == 0 ? 0x04 : 0)) << 8)) |
                 (0x9C3Eu << 16));
    // Multiplying by b + i + 1 wraps modulo 2^32, so the data words differ from block to block.
    for (int i = 0; i < 3; ++i) SPU_WriteDMA(0x1F2E3D4Cu * static_cast<std::uint32_t>(b + i + 1));
  }
  // Each voice has 16 bytes of registers, written at offsets 0 to 10. The offset-4 value varies by
  // voice: 0x0800 for voice 0, 0x1F00 for voice 23.
  for (int v = 0; v < 24; ++v) {
    const std::uint32_t r = static_cast<std::uint32_t>(v) * 16;
    SPU_Write(r + 0, 0x1000);
    SPU_Write(r + 2, 0x1000);
    SPU_Write(r + 4, static_cast<std::uint16_t>(0x0800 + v * 0x100));
    SPU_Write(r + 6, 0x1000 / 8);
    SPU_Write(r + 8, 0x0A0F);
    SPU_Write(r + 10, 0x5FC0);
  }
  SPU_Write(0x198, 0xFFFF);
  SPU_Write(0x19A, 0x00FF);
  SPU_Write(0x188, 0xFFFF);
  SPU_Write(0x18A, 0x00FF);
}

void BM_OneSecond24Voices(benchmark::State& state) {
  SpuState* s = SPU_NewState();
  // The SPU_ calls take no state argument, so the state is bound before busyMachine and unbound
  // before it is freed.
  SPU_BindState(s);
  busyMachine();
  // Room for 1024 pairs of samples, which matches the count passed to SPU_Render.
  std::vector<std::int16_t> out(2 * 1024);
  for (auto _ : state) {
    for (int field = 0; field < 60; ++field) {
      SPU_UpdateFromCDC(566203);
      benchmark::DoNotOptimize(SPU_Render(out.data(), 1024));
    }
  }
  // Each iteration counts as 44,100 items, whatever SPU_Render returns over its 60 calls.
  state.SetItemsProcessed(state.iterations() * 44100);
  SPU_BindState(nullptr);
  SPU_FreeState(s);
}
BENCHMARK(BM_OneSecond24Voices)->Unit(benchmark::kMillisecond);

}  // namespace
