// Internal: the executor's state shared by the execution loop and the
// recompiler callbacks (memory, COP2, block boundary, fallback admission).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dynarec/dynarec.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_time.h"

namespace psx::cpu {

struct DynarecExecutor::Impl {
  static constexpr std::uint32_t kBiosSize = 512 * 1024;
  static constexpr std::uint32_t kIoWindowBase = 0x1F801000;
  static constexpr std::uint32_t kIoWindowSize = 8 * 1024;
  // Device windows in the region table's free positions.
  static constexpr unsigned kRegionExpansion1 = 3;
  static constexpr unsigned kRegionExpansion3 = 5;
  static constexpr unsigned kRegionExpansion2 = 9;
  static constexpr unsigned kRegionCacheControl = 10;

  // One per execution, on the executing thread's stack.
  struct BoundaryContext {
    std::optional<std::uint32_t> stopAddress;
    bool dispatchHostServices = true;
    bool skipOnePendingWorkStop = false;
    std::uint8_t stopKind = 0;  // 0 none, 1 return address, 2 host service, 3 pending work
    std::uint32_t stopPc = 0;
    FallbackPolicy policy;
    std::uint64_t admittedFallbackBlocks = 0;
    std::uint32_t refusedPc = 0;
    std::uint32_t refusedReason = 0;
  };

  static const dynarec_mem_ops kMemoryOps;
  static std::mutex lifecycleMutex_;
  static std::atomic<std::int32_t> liveMachines;

  Impl(Core& core, FallbackPolicyProvider provider);

  bool ensureInitialized();
  void shutdown();
  // Instructions run so far by translated code and the interpreter.
  std::uint64_t instructionTotal() const;
  void copyCoreToDynarec();
  void copyDynarecToCore(std::uint32_t pc);
  void copyStatistics();
  std::optional<ExecutionResult> servicePendingWorkAt(BoundaryContext& context, std::uint64_t cycles);
  ExecutionResult recordBudgetExit(std::uint32_t pc, std::uint64_t cycles, std::string message);
  ExecutionResult fault(std::uint32_t pc, std::uint64_t cycles, std::string message);
  void commitDeviceClock(std::uint32_t address);
  // Brings the switches compiled code reads at each inline access up to date
  // with the per-access hooks and the vertex places.
  void syncHooks();
  // Brings the recompiler's boundary filter up to date with the execution's
  // stop address, the shadow call stack it follows and what must see every
  // block entry.
  void syncFilter();
  // Whether the filter may let entries through, after each block entry the callback saw.
  void syncFilterEnabled();
  // A new epoch for the recompiler's writer notes, and a new generation for the
  // filter's remembered entries, when what they assume changed.
  void syncWriterEpoch();
  // The owner ledger's id of the guest writer running now, from a small cache.
  std::uint32_t currentWriter();

  // Recompiler callbacks. They are noexcept: nothing may unwind through recompiled
  // frames, so an exception escaping one ends the process instead.
  static int blockBoundary(dynarec_state* state, std::uint32_t pc, std::uint32_t* newPc, void* opaque) noexcept;
  static int fallbackAdmission(dynarec_state* state, const dynarec_fallback_event* event, void* opaque) noexcept;
  static void cop2Transfer(dynarec_state* state, std::uint32_t op, std::uint32_t value) noexcept;
  static void cop2Operation(dynarec_state* state, std::uint32_t op) noexcept;
  static void enableRam(dynarec_state* state, bool enable) noexcept;
  static void observeStore(dynarec_state* state, std::uint32_t pc, dynarec_store_observer_phase phase,
                           std::uint32_t cycle, void* opaque) noexcept;
  static void storeByte(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address,
                        std::uint8_t value) noexcept;
  static void storeHalf(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address,
                        std::uint16_t value) noexcept;
  static void storeWord(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address,
                        std::uint32_t value) noexcept;
  static void storeUnalignedWord(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address,
                                 std::uint32_t value) noexcept;
  static std::uint32_t loadByte(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address) noexcept;
  static std::uint32_t loadHalf(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address) noexcept;
  static std::uint32_t loadWord(dynarec_state* state, std::uint32_t op, void* host, std::uint32_t address) noexcept;
  static Impl& of(dynarec_state* state) { return *static_cast<Impl*>(dynarec_get_context(state)); }

  Core& core;
  dynarec_ops ops{};
  std::unique_ptr<std::uint8_t[]> bios;
  std::unique_ptr<std::uint8_t[]> ioWindow;  // never read: every access goes through the callbacks
  dynarec_mem_region regions[DYNAREC_REGION_COUNT]{};
  dynarec_state* state = nullptr;
  volatile std::uint32_t lastBlockPc = 0;
  bool startAttempted = false;
  FallbackPolicyProvider fallbackPolicy;
  BoundaryContext* boundary = nullptr;
  bool running = false;  // inside dynarec_execute
  ExecutorCounters counters;
  SegmentClockLedger segment;
  // Disarms the observer after the block at pc held a watched pc it cannot watch,
  // keeping what was counted; false when the recompiler is busy and cannot be changed.
  bool dropStoreObserver(std::uint32_t pc);
  StoreObserverReport observerReport;
  StoreObserverCallback observerCallback = nullptr;
  void* observerUser = nullptr;
  std::unique_ptr<FunctionReach> functionReach;
  bool stampsOwners = false;  // the ledger keeps a per-word table stamped inline
  dynarec_live_hooks* live = nullptr;        // inside state
  dynarec_boundary_filter* filter = nullptr;  // inside state

  struct WriterCacheEntry {
    std::uint32_t block = 0;
    std::uint32_t function = 0;
    std::uint32_t dispatched = 0;
    std::uint32_t id = 0;  // 0: empty
    std::uint64_t revision = 0;
  };
  std::array<WriterCacheEntry, 512> writerCache{};
  std::uint32_t writerEpochDispatched = 0;
  std::uint64_t writerEpochRevision = 0;
  std::uint64_t filterCodeRevision = 0;  // the code revision the filter's remembered entries hold for
};

}  // namespace psx::cpu
