// Guest instructions per second of CPU-bound guest programs built from C
// (sort, CRC32, matrix multiply, bytecode interpreter), run interpreted,
// compiled over plain memory, and compiled through the machine's executor
// with its memory map and callbacks; prints the three rates per program and
// the ratio executor/interpreted at the end.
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
#include "runtime/cpu/guest_call.h"
#include "tests/runtime/cpu/machine.h"

namespace {

constexpr uint32_t kSentinel = 0xDEAD0000u;  // holds a SYSCALL: the end of a run
// The stack pointer each run starts from.
constexpr uint32_t kStackTop = 0x801FFF00u;

// Copies four bytes in host byte order. There is no bounds check, and callers read only header
// offsets inside the 2048 bytes that readExe requires.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A PS-X EXE: entry, gp, and its text with the address it loads at.
struct Exe {
  uint32_t entry = 0, gp = 0, address = 0;
  std::vector<uint8_t> text;
};

// Needs the 2048-byte header and its magic text. The header words at 0x10, 0x14, 0x18 and 0x1C
// give the entry, gp, load address and text size, and the text starts right after the header.
Exe readExe(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < 2048 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0)
    throw std::runtime_error("not a PS-X EXE: " + path);
  const uint32_t size = le32(bytes, 0x1C);
  // bytes.size() - 2048 cannot wrap, because the check above guarantees at least 2048 bytes.
  if (size > bytes.size() - 2048) throw std::runtime_error("PS-X EXE text does not fit: " + path);
  return {le32(bytes, 0x10), le32(bytes, 0x14), le32(bytes, 0x18),
          std::vector<uint8_t>(bytes.begin() + 2048, bytes.begin() + 2048 + size)};
}

// Runs a program directly on the dynarec, either interpreted or compiled, over flat memory regions
// with callbacks that do nothing, so the timing leaves out the Core's memory map.
class GuestMachine {
 public:
  explicit GuestMachine(const std::string& exe) {
    regions_[DYNAREC_REGION_RAM] = {0, 0x200000, ram_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_BIOS] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_SCRATCHPAD] = {0x1F800000, 0x400, scratch_.data(), nullptr, nullptr};
    regions_[DYNAREC_REGION_HW] = {0x1F801000, 0x2000, io_.data(), nullptr, nullptr};
    constexpr uint32_t kSyscall = 0x0000000C;
    std::memcpy(sentinel_, &kSyscall, 4);
    // Region 9 holds the SYSCALL word that run() expects each program to end on at kSentinel.
    regions_[9] = {kSentinel + 0x60000000u, 8, sentinel_, nullptr, nullptr};
    dynarec_ops ops;
    ops.cop2_operation = [](dynarec_state*, uint32_t) {};
    ops.enable_ram = [](dynarec_state*, bool) {};
    ops.block_boundary = [](dynarec_state*, uint32_t, uint32_t*, void*) { return DYNAREC_BOUNDARY_CONTINUE; };
    st_ = dynarec_init("bench", regions_, DYNAREC_REGION_COUNT, &ops);
    if (!st_) throw std::runtime_error("dynarec_init failed");
    const Exe e = readExe(exe);
    entry_ = e.entry;
    gp_ = e.gp;
    // The load address is masked to 21 bits, so a program loaded at 0x80010000 lands at RAM offset
    // 0x10000.
    std::memcpy(ram_.data() + (e.address & 0x1FFFFF), e.text.data(), e.text.size());
  }
  ~GuestMachine() { dynarec_destroy(st_); }

  // One whole program run; returns its result (v0).
  uint32_t run(bool compiled) {
    dynarec_registers* r = dynarec_get_registers(st_);
    r->gpr[28] = gp_;
    r->gpr[29] = kStackTop;
    // The entry function's final return goes to the sentinel.
    r->gpr[31] = kSentinel;
    uint32_t pc = entry_;
    // Each call runs until the dynarec returns. A return with no exit flags resumes at the
    // returned pc with the cycle count reset, the SYSCALL flag ends the run, and any other flag
    // throws.
    for (;;) {
      dynarec_reset_cycle_count(st_, 0);
      pc = compiled ? dynarec_execute(st_, pc, 0x7FFFFFFF) : dynarec_run_interpreter(st_, pc, 0x7FFFFFFF);
      const uint32_t flags = dynarec_exit_flags(st_);
      if (flags & DYNAREC_EXIT_SYSCALL) break;
      if (flags) throw std::runtime_error("guest program stopped with exit flags " + std::to_string(flags));
    }
    // A SYSCALL reached anywhere but the sentinel is treated as a failed run.
    if (pc != kSentinel) throw std::runtime_error("guest program ended away from the sentinel");
    return r->gpr[2];
  }
  // Sums the executed and fallback op counters; BM_Guest takes the difference across the timed
  // runs.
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

// A whole machine: the Core with its executor, clock and owner, running the
// program the way the runtime runs guest code.
class ExecutorMachine {
 public:
  // runtime_ is declared before core_ and owner_ after it, and members are built in declaration
  // order, so each one exists before the member that is constructed from it.
  explicit ExecutorMachine(const std::string& exe) : core_(std::make_unique<Core>(runtime_)), owner_(*core_) {
    const Exe e = readExe(exe);
    entry_ = e.entry;
    gp_ = e.gp;
    core_->mem_write(e.address, e.text, psx::cpu::ExecutableWriteSource::module_load);
    const uint32_t end = e.address + static_cast<uint32_t>(e.text.size());
    // Registers the loaded text range as an image, with both ends masked to 29 bits; 0x80010000
    // becomes 0x00010000.
    core_->imageCatalog().activate("bench", {e.address & 0x1FFFFFFF, end & 0x1FFFFFFF}, 1);
  }

  uint32_t run() {
    core_->regs[psx::cpu::kGp] = gp_;
    core_->regs[psx::cpu::kSp] = kStackTop;
    core_->regs[psx::cpu::kRa] = kSentinel;
    const psx::cpu::ExecutionResult r =
        core_->dynarecExecutor().executeFunction(entry_, kSentinel, {~uint64_t{0} >> 1, 1'000'000});
    // Only a return to kSentinel counts as finishing; any other exit reason throws with the
    // executor's message.
    if (r.reason != psx::cpu::ExecutionExitReason::guest_return)
      throw std::runtime_error("guest program stopped: " + r.message);
    return core_->regs[psx::cpu::kV0];
  }
  // The executor's own count of executed instructions, used by BM_Guest the same way as
  // GuestMachine::instructions().
  uint64_t instructions() const { return core_->dynarecExecutor().counters().executedInstructions; }

 private:
  psx::cpu::test::NullRuntime runtime_;
  std::unique_ptr<Core> core_;
  psx::cpu::test::TestOwner owner_;
  uint32_t entry_ = 0, gp_ = 0;
};

enum class Path { interpreted, compiled, executor };

struct Rate {
  double per_second = 0;
  uint32_t result = 0;
};
// Shared by every BM_Guest run and by main's table. It keys the best rate and the last result by
// program name, then by path.
std::map<std::string, std::map<Path, Rate>>& rates() {
  static std::map<std::string, std::map<Path, Rate>> r;
  return r;
}

template <class Machine, class Run>
void BM_Guest(benchmark::State& state, const std::string& name, Path path, Run run_once) {
  Machine m(std::string(GUEST_BENCH_DIR) + "/" + name + ".exe");
  // This run is not timed, and before is read after it, so the instructions it executes are not
  // counted.
  uint32_t result = run_once(m);  // warm-up: blocks built (and compiled)
  const uint64_t before = m.instructions();
  // The fastest run stands for the path: other load on the host only slows runs down.
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    result = run_once(m);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (best == 0 || seconds < best) best = seconds;
  }
  // The instructions of all timed iterations together.
  const uint64_t ops = m.instructions() - before;
  state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
  state.counters["result"] = static_cast<double>(result);
  Rate& r = rates()[name][path];
  // per_run averages the instructions over the iterations, and dividing by the fastest time gives
  // the rate: 5,000,000 instructions per run over a best of 0.1 s records 50,000,000 per second.
  const double per_run = state.iterations() ? static_cast<double>(ops) / static_cast<double>(state.iterations()) : 0;
  // Keeps the highest rate if the same benchmark runs more than once.
  if (best > 0 && per_run / best > r.per_second) r.per_second = per_run / best;
  r.result = result;
}

}  // namespace

// Registers three benchmarks per program before Initialize, so command-line filters apply to them.
// After the runs it prints one row per program from rates().
int main(int argc, char** argv) {
  ostrel::enable_channels("");
  for (const char* name : {"bench_sort", "bench_crc32", "bench_matmul", "bench_bytecode"}) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/interpreted").c_str(), [n](benchmark::State& s) {
      BM_Guest<GuestMachine>(s, n, Path::interpreted, [](GuestMachine& m) { return m.run(false); });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((n + "/compiled").c_str(), [n](benchmark::State& s) {
      BM_Guest<GuestMachine>(s, n, Path::compiled, [](GuestMachine& m) { return m.run(true); });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((n + "/executor").c_str(), [n](benchmark::State& s) {
      BM_Guest<ExecutorMachine>(s, n, Path::executor, [](ExecutorMachine& m) { return m.run(); });
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nguest instructions per second (fastest run of each path)\n");
  std::printf("%-16s %14s %14s %14s %10s\n", "program", "interpreted/s", "compiled/s", "executor/s",
              "exec/interp");
  for (const auto& [name, by_path] : rates()) {
    const auto rate = [&](Path p) {
      const auto it = by_path.find(p);
      return it == by_path.end() ? Rate{} : it->second;
    };
    const Rate i = rate(Path::interpreted), c = rate(Path::compiled), x = rate(Path::executor);
    // The three paths must give the same v0; a difference is printed rather than treated as fatal.
    if (i.result != c.result || i.result != x.result)
      std::printf("%s: results differ (%08x / %08x / %08x)\n", name.c_str(), i.result, c.result, x.result);
    std::printf("%-16s %14.0f %14.0f %14.0f %10.1f\n", name.c_str(), i.per_second, c.per_second, x.per_second,
                i.per_second > 0 ? x.per_second / i.per_second : 0.0);
  }
  return 0;
}
