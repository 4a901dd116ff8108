// The executor that runs one machine's guest code through the recompiler in
// metered executions: it copies registers in and out around every run, stops at
// every block entry it must see (return address, host services, pending work),
// accounts guest time to the devices and turns every end into a result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/executor_counters.h"
#include "runtime/cpu/store_observer.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::cpu {

class FunctionReach;

using FallbackPolicyProvider = FallbackPolicy (*)();

// Recompiler machines that may be live in one process.
inline constexpr std::int32_t kMaxLiveRecompilers = 8;

class DynarecExecutor {
 public:
  DynarecExecutor(Core& core, FallbackPolicyProvider fallbackPolicy);
  ~DynarecExecutor();
  DynarecExecutor(const DynarecExecutor&) = delete;
  DynarecExecutor& operator=(const DynarecExecutor&) = delete;

  // Runs from pc until the guest enters a block at the return address, or another end.
  ExecutionResult executeFunction(std::uint32_t pc, std::uint32_t returnAddress, ExecutionBudget budget);
  ExecutionResult executeUntilExit(std::uint32_t pc, ExecutionBudget budget);
  // Ends the run in progress at the recompiler's next flag check.
  void requestStop();

  void invalidate(GuestAddressRange range, ExecutableWriteSource source);
  void invalidateAll(ExecutableWriteSource source);

  StoreObserverStatus configureStoreObserver(std::span<const std::uint32_t> pcs, StoreObserverCallback callback,
                                             void* user);
  StoreObserverReport storeObserverReport() const;

  const ExecutorCounters& counters() const;
  // False only after a start attempt failed or was refused.
  bool available() const;
  // Takes the recorder over, replacing any earlier one.
  void attachFunctionReach(std::unique_ptr<FunctionReach> reach);

  struct Impl;

 private:
  ExecutionResult executeWithBoundary(std::uint32_t pc, std::optional<std::uint32_t> stopAddress,
                                      bool dispatchHostServices, ExecutionBudget budget);

  std::unique_ptr<Impl> impl_;
};

// Recompiler machines live in this process now.
std::int32_t liveRecompilerMachines();

}  // namespace psx::cpu
