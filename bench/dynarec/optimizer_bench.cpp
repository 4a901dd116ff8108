// Cost of the optimizer passes per guest opcode on a typical compiled-C block:
// address constants, loads and stores, arithmetic, a multiply, a sign
// extension and a branch, run through dynarec_optimize as the block builder does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dynarec/internal.h"

namespace {

constexpr uint32_t i(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t r(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}

std::vector<uint32_t> typicalBlock() {
  const std::vector<uint32_t> body = {
      i(0x0F, 0, 2, 0x8010),      // lui v0, 0x8010
      i(0x23, 2, 8, 0x0124),      // lw t0, 0x124(v0)
      i(0x24, 4, 9, 3),           // lbu t1, 3(a0)
      i(0x09, 8, 8, 1),           // addiu t0, t0, 1
      r(0x00, 0, 9, 9, 24),       // sll t1, t1, 24
      r(0x03, 0, 9, 9, 24),       // sra t1, t1, 24
      r(0x21, 8, 9, 10),          // addu t2, t0, t1
      i(0x09, 0, 11, 8),          // addiu t3, zero, 8
      r(0x18, 10, 11, 0),         // mult t2, t3
      r(0x12, 0, 0, 12),          // mflo t4
      i(0x2B, 2, 12, 0x0128),     // sw t4, 0x128(v0)
      i(0x0C, 12, 13, 0xFF),      // andi t5, t4, 0xff
      i(0x05, 13, 0, 4),          // bne t5, zero, +4
      i(0x09, 4, 4, 4),           // addiu a0, a0, 4
  };
  std::vector<uint32_t> code;
  for (int k = 0; k < 6; ++k) code.insert(code.end(), body.begin(), body.end());
  code.push_back(r(0x08, 31, 0, 0));  // jr ra
  code.push_back(0);
  return code;
}

void BM_Optimize(benchmark::State& state) {
  std::vector<uint8_t> ram(0x200000), bios(0x80000), scratch(0x400), io(0x2000);
  dynarec_mem_region regions[DYNAREC_REGION_COUNT];
  regions[0] = {0, 0x200000, ram.data(), nullptr, nullptr};
  regions[1] = {0x1FC00000, 0x80000, bios.data(), nullptr, nullptr};
  regions[2] = {0x1F800000, 0x400, scratch.data(), nullptr, nullptr};
  regions[4] = {0x1F801000, 0x2000, io.data(), nullptr, nullptr};
  dynarec_ops ops;
  ops.cop2_operation = [](dynarec_state*, uint32_t) {};
  ops.enable_ram = [](dynarec_state*, bool) {};
  ops.block_boundary = [](dynarec_state*, uint32_t, uint32_t*, void*) { return DYNAREC_BOUNDARY_CONTINUE; };
  dynarec_state* st = dynarec_init("bench", regions, DYNAREC_REGION_COUNT, &ops);

  const std::vector<uint32_t> code = typicalBlock();
  const size_t bytes = sizeof(dynarec_opcode_list) + code.size() * sizeof(dynarec_opcode);
  auto pristine = std::make_unique<uint64_t[]>(bytes / 8 + 1), work = std::make_unique<uint64_t[]>(bytes / 8 + 1);
  auto* list = reinterpret_cast<dynarec_opcode_list*>(pristine.get());
  list->nb_ops = list->capacity = static_cast<uint16_t>(code.size());
  for (size_t k = 0; k < code.size(); ++k) list->ops()[k] = {code[k], 0, 0x80010000u + 4 * static_cast<uint32_t>(k)};

  dynarec_block block{};
  for (auto _ : state) {
    std::memcpy(work.get(), pristine.get(), bytes);
    block.opcode_list = reinterpret_cast<dynarec_opcode_list*>(work.get());
    block.pc = 0x80010000u;
    block.nb_ops = list->nb_ops;
    block.flags = 0;
    benchmark::DoNotOptimize(dynarec_optimize(st, &block));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.size()));
  dynarec_destroy(st);
}
BENCHMARK(BM_Optimize);

}  // namespace
