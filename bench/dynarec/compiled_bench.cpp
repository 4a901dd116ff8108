// Guest instructions per second of CPU-bound guest programs built from C
// (sort, CRC32, matrix multiply, bytecode interpreter), run compiled and
// interpreted; prints both rates and their ratio per program at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "dynarec/dynarec.h"

namespace {

constexpr uint32_t kSentinel = 0xDEAD0000u;  // holds a SYSCALL: the end of a run
constexpr uint32_t kStackTop = 0x801FFF00u;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class GuestMachine {
 public:
  explicit GuestMachine(const std::string& exe) {
    regions_[DYNAREC_REGION_RAM] = {0, 0x200000, ram_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_BIOS] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_SCRATCHPAD] = {0x1F800000, 0x400, scratch_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_HW] = {0x1F801000, 0x2000, io_.data(), nullptr, nullptr};
    constexpr uint32_t kSyscall = 0x0000000C;
    std::memcpy(sentinel_, &kSyscall, 4);
    regions_[9] = {kSentinel + 0x60000000u, 8, sentinel_, nullptr, nullptr};
    dynarec_ops ops;
    ops.cop2_operation = [](dynarec_state*, uint32_t) {};
    ops.enable_ram = [](dynarec_state*, bool) {};
    ops.block_boundary = [](dynarec_state*, uint32_t, uint32_t*, void*) { return DYNAREC_BOUNDARY_CONTINUE; };
    st_ = dynarec_init("bench", regions_, DYNAREC_REGION_COUNT, &ops);
    if (!st_) throw std::runtime_error("dynarec_init failed");
    std::ifstream in(exe, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 2048 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0)
      throw std::runtime_error("not a PS-X EXE: " + exe);
    entry_ = le32(bytes, 0x10);
    gp_ = le32(bytes, 0x14);
    const uint32_t addr = le32(bytes, 0x18), size = le32(bytes, 0x1C);
    std::memcpy(ram_.data() + (addr & 0x1FFFFF), bytes.data() + 2048, size);
  }
  ~GuestMachine() { dynarec_destroy(st_); }

  // One whole program run; returns its result (v0).
  uint32_t run(bool compiled) {
    dynarec_registers* r = dynarec_get_registers(st_);
    r->gpr[28] = gp_;
    r->gpr[29] = kStackTop;
    r->gpr[31] = kSentinel;
    uint32_t pc = entry_;
    for (;;) {
      dynarec_reset_cycle_count(st_, 0);
      pc = compiled ? dynarec_execute(st_, pc, 0x7FFFFFFF) : dynarec_run_interpreter(st_, pc, 0x7FFFFFFF);
      const uint32_t flags = dynarec_exit_flags(st_);
      if (flags & DYNAREC_EXIT_SYSCALL) break;
      if (flags) throw std::runtime_error("guest program stopped with exit flags " + std::to_string(flags));
    }
    if (pc != kSentinel) throw std::runtime_error("guest program ended away from the sentinel");
    return r->gpr[2];
  }
  uint64_t instructions() const {
    const dynarec_execution_stats* s = dynarec_get_execution_stats(st_);
    return s->counters[DYNAREC_STAT_EXECUTED_OPS] + s->counters[DYNAREC_STAT_FALLBACK_OPS];
  }

 private:
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x200000), bios_ = std::vector<uint8_t>(0x80000),
                       scratch_ = std::vector<uint8_t>(0x400), io_ = std::vector<uint8_t>(0x2000);
  alignas(8) uint8_t sentinel_[8] = {};
  dynarec_mem_region regions_[DYNAREC_REGION_COUNT];
  dynarec_state* st_ = nullptr;
  uint32_t entry_ = 0, gp_ = 0;
};

struct Rate {
  double per_second = 0;
  uint32_t result = 0;
};
std::map<std::string, std::map<bool, Rate>>& rates() {
  static std::map<std::string, std::map<bool, Rate>> r;
  return r;
}

void BM_Guest(benchmark::State& state, const std::string& name, bool compiled) {
  GuestMachine m(std::string(GUEST_BENCH_DIR) + "/" + name + ".exe");
  uint32_t result = m.run(compiled);  // warm-up: blocks built (and compiled)
  const uint64_t before = m.instructions();
  // The fastest run stands for the path: other load on the host only slows runs down.
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    result = m.run(compiled);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (best == 0 || seconds < best) best = seconds;
  }
  const uint64_t ops = m.instructions() - before;
  state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
  state.counters["result"] = static_cast<double>(result);
  Rate& r = rates()[name][compiled];
  const double per_run = state.iterations() ? static_cast<double>(ops) / static_cast<double>(state.iterations()) : 0;
  if (best > 0 && per_run / best > r.per_second) r.per_second = per_run / best;
  r.result = result;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"bench_sort", "bench_crc32", "bench_matmul", "bench_bytecode"}) {
    for (bool compiled : {false, true}) {
      const std::string label = std::string(name) + (compiled ? "/compiled" : "/interpreted");
      benchmark::RegisterBenchmark(label.c_str(), [name = std::string(name), compiled](benchmark::State& s) {
        BM_Guest(s, name, compiled);
      })->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nguest instructions per second (fastest run of each path)\n");
  std::printf("%-16s %16s %16s %8s\n", "program", "interpreted/s", "compiled/s", "ratio");
  for (const auto& [name, by_path] : rates()) {
    const auto i = by_path.find(false), c = by_path.find(true);
    if (i == by_path.end() || c == by_path.end()) continue;
    if (i->second.result != c->second.result)
      std::printf("%s: results differ (%08x / %08x)\n", name.c_str(), i->second.result, c->second.result);
    std::printf("%-16s %16.0f %16.0f %8.1f\n", name.c_str(), i->second.per_second, c->second.per_second,
                i->second.per_second > 0 ? c->second.per_second / i->second.per_second : 0.0);
  }
  return 0;
}
