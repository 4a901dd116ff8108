// What judging an interval costs: the verdict collects and hashes the writer
// groups of the newer record (the older one's are reused) and compares them.
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/psx/core/core.h"
#include "runtime/psx/present/ownership_verdict.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace {

using namespace psx::present;

// count sprites drawn by 16 writers in runs of 8, each at its own bucket.
FrameRecord busyRecord(std::uint64_t number, std::uint32_t count, std::int32_t shift, Core& core) {
  FrameRecord record;
  record.reset(number, true);
  for (std::uint32_t i = 0; i < count; ++i) {
    DrawPrimitive p;
    p.kind = PrimitiveKind::sprite;
    p.command = 0x64;
    p.vertexCount = 1;
    p.spriteWidth = 16;
    p.spriteHeight = 16;
    p.vertices[0].x = static_cast<std::int32_t>(i % 300) + shift;
    p.vertices[0].y = static_cast<std::int32_t>(i % 200);
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    const std::uint32_t writer = (i / 8) % 16;
    p.writer = core.ownerLedger.intern({WriterKind::guest, 0x80020000 + writer * 64, 0x80020000 + writer * 64, 0, {}, 0});
    p.slot = OtSlot{0, i};
    record.append(p);
  }
  return record;
}

void verdictJudge(benchmark::State& state) {
  ostrel::enable_channels("");
  psx::game::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  const auto count = static_cast<std::uint32_t>(state.range(0));
  FrameRecord a = busyRecord(1, count, 0, *core);
  FrameRecord b = busyRecord(2, count, 1, *core);
  OwnershipVerdict verdict;
  for (auto _ : state) {
    // Consecutive pairs, as the presenter judges them: a -> b, then b -> (a renumbered).
    benchmark::DoNotOptimize(verdict.judge(a, b, core->ownerLedger));
    a.number = b.number + 1;
    std::swap(a, b);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(verdictJudge)->Arg(256)->Arg(4096);

}  // namespace
