// Guest instructions per second through the dispatch loop and the
// interpreter: a long-block ALU/memory loop and a dispatch-bound loop of
// short blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dynarec/dynarec.h"

namespace {

constexpr uint32_t i(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t r(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd) {
  return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}

struct Bench {
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000), scratch = std::vector<uint8_t>(0x400),
                       io = std::vector<uint8_t>(0x2000), bios = std::vector<uint8_t>(0x80000);
  dynarec_mem_region regions[DYNAREC_REGION_COUNT];
  dynarec_state* st = nullptr;

  explicit Bench(bool boundary) {
    regions[0] = {0, 0x200000, ram.data(), nullptr, nullptr};
    regions[1] = {0x1FC00000, 0x80000, bios.data(), nullptr, nullptr};
    regions[2] = {0x1F800000, 0x400, scratch.data(), nullptr, nullptr};
    regions[4] = {0x1F801000, 0x2000, io.data(), nullptr, nullptr};
    dynarec_ops ops;
    ops.cop2_operation = [](dynarec_state*, uint32_t) {};
    ops.enable_ram = [](dynarec_state*, bool) {};
    if (boundary)
      ops.block_boundary = [](dynarec_state*, uint32_t, uint32_t*, void*) { return DYNAREC_BOUNDARY_CONTINUE; };
    st = dynarec_init("bench", regions, DYNAREC_REGION_COUNT, &ops);
  }
  ~Bench() { dynarec_destroy(st); }
  void code(uint32_t addr, const std::vector<uint32_t>& words) {
    std::memcpy(ram.data() + (addr & 0x1FFFFF), words.data(), words.size() * 4);
  }
  uint64_t ops() const { return dynarec_get_execution_stats(st)->counters[DYNAREC_STAT_EXECUTED_OPS]; }
};

void run(benchmark::State& state, Bench& b) {
  const uint64_t before = b.ops();
  for (auto _ : state) {
    dynarec_reset_cycle_count(b.st, 0);
    dynarec_execute(b.st, 0x80010000u, 2'000'000);
  }
  state.SetItemsProcessed(static_cast<int64_t>(b.ops() - before));
}

// 16 instructions per iteration in one block: arithmetic, a load and a store.
void BM_LongBlockLoop(benchmark::State& state) {
  Bench b(true);
  b.code(0x80010000u, {
                          i(0x0F, 0, 4, 0x8004),      // lui a0, 0x8004
                          i(0x23, 4, 8, 0),           // lw t0, 0(a0)
                          i(0x09, 9, 9, 3),           // addiu t1, t1, 3
                          r(0x21, 8, 9, 10),          // addu t2, t0, t1
                          r(0x26, 10, 9, 11),         // xor t3, t2, t1
                          i(0x0D, 11, 12, 0x55),      // ori t4, t3, 0x55
                          r(0x24, 12, 10, 13),        // and t5, t4, t2
                          r(0x2A, 13, 9, 14),         // slt t6, t5, t1
                          i(0x2B, 4, 10, 4),          // sw t2, 4(a0)
                          r(0x23, 10, 11, 15),        // subu t7, t2, t3
                          (0u << 21) | (15u << 16) | (15u << 11) | (2u << 6),  // sll t7, t7, 2
                          r(0x25, 15, 14, 24),        // or t8, t7, t6
                          i(0x09, 25, 25, 1),         // addiu t9, t9, 1
                          i(0x02 << 0, 0, 0, 0) | ((0x80010000u >> 2) & 0x03FFFFFF),  // j 0x80010000
                          0,
                      });
  run(state, b);
}
BENCHMARK(BM_LongBlockLoop);

// Two-instruction blocks: the dispatch path dominates.
void BM_ShortBlocks(benchmark::State& state) {
  Bench b(true);
  b.code(0x80010000u, {(0x02u << 26) | ((0x80010008u >> 2) & 0x03FFFFFF), i(0x09, 8, 8, 1),
                       (0x02u << 26) | ((0x80010000u >> 2) & 0x03FFFFFF), i(0x09, 9, 9, 1)});
  run(state, b);
}
BENCHMARK(BM_ShortBlocks);

}  // namespace
