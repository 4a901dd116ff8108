// Emit throughput: how fast a block-sized piece is built and placed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jit/emitter.h"

namespace {

// Target of the host calls that every sixth op of a built block emits.
uint64_t host_callback(uint64_t a, uint64_t b) { return a + b; }

// About what one guest block of `ops` register and memory operations needs.
void build_block(jit::Emitter& e, int ops, const void* exit_entry) {
  using namespace jit;
  e.add_mem(Width::i64, role::kState, 8, 1);
  for (int i = 0; i < ops; ++i) {
    // Cycles through six op kinds: with ops = 8, i = 0..7 gives kinds 0-5, then 0 and 1; state
    // offsets 4 * (i % 32) stay within 0..124.
    switch (i % 6) {
      case 0: e.load(Width::i32, V1, role::kState, 4 * (i % 32)); break;
      case 1: e.add(V2, V1, int64_t{i}); break;
      case 2: e.sext32(V2, V2); break;
      case 3: e.store(Width::u32, role::kState, 4 * (i % 32), V2); break;
      case 4: e.shl32(R1, V2, V1); break;
      case 5: e.call(host_callback, {role::kState, i}); break;
    }
  }
  // Charges two cycles per op: 32 ops subtract 64.
  e.sub(role::kCycles, role::kCycles, int64_t{2 * ops});
  // The branch is taken when the counter is zero or below; patch_abs later points it at
  // exit_entry, and the fall-through also ends there after setting the next PC.
  const Jump j = e.branch(Cond::le, role::kCycles, int64_t{0});
  e.mov(role::kNextPc, int64_t{0x80010000});
  e.jmp_abs(exit_entry);
  e.patch_abs(j, exit_entry);
}

void BM_EmitBlock(benchmark::State& state) {
  std::string error;
  // Reserves 64 MiB; when that fails the benchmark is skipped with the pool's message.
  auto pool = jit::CodePool::create(64 << 20, jit::MappingMode::automatic, error);
  if (!pool) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::byte* exit_entry = pool->allocate(16);
  jit::Emitter e;
  const int ops = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    // Clears the previous block so each iteration builds from empty.
    e.reset();
    build_block(e, ops, exit_entry);
    std::byte* code = e.emit(*pool);
    benchmark::DoNotOptimize(code);
    bytes += e.size();
    // Returning each block keeps the pool from filling over many iterations.
    pool->free(code);
  }
  state.SetItemsProcessed(state.iterations() * ops);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EmitBlock)->Arg(8)->Arg(32)->Arg(128);

void BM_PoolChurn(benchmark::State& state) {
  std::string error;
  auto pool = jit::CodePool::create(64 << 20, jit::MappingMode::automatic, error);
  if (!pool) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::byte*> live(1024, nullptr);
  uint32_t x = 12345;
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    // A linear congruential step drives both choices: bits above 8 pick one of the 1024 slots, and
    // bits above 20 give sizes from 64 to 2111 bytes.
    const size_t slot = (x >> 8) % live.size();
    // The old block is freed before its slot is overwritten, so live blocks never exceed 1024.
    if (live[slot] != nullptr) pool->free(live[slot]);
    live[slot] = pool->allocate(64 + (x >> 20) % 2048);
    // Odd x values also shrink the fresh block to 48 bytes, mixing shrinks in with allocations and
    // frees.
    if (live[slot] != nullptr && (x & 1)) pool->shrink(live[slot], 48);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolChurn);

}  // namespace
