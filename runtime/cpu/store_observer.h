// The selected-store observer: a diagnostic that watches up to eight guest store
// instructions by pc and reports how often each ran and where it last wrote.
#pragma once

#include <array>
#include <cstdint>
#include <span>

class Core;

namespace psx::cpu {

inline constexpr std::uint32_t kMaxObservedStoreTargets = 8;

struct StoreObservation {
  std::uint32_t pc = 0;
  bool phaseAfter = false;
  std::uint32_t cycle = 0;
  std::uint32_t instruction = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t baseRegister = 0;
  std::uint32_t sourceRegister = 0;
  std::int32_t displacement = 0;
  bool valid = true;
  std::span<const std::uint32_t> gpr;
  std::span<const std::uint32_t> cop0;
  std::span<const std::uint32_t> gteData;
  std::span<const std::uint32_t> gteControl;
};

using StoreObserverCallback = void (*)(const StoreObservation& observation, void* user) noexcept;

struct StoreWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t baseRegister = 0;
  std::uint32_t sourceRegister = 0;
  std::int32_t displacement = 0;
  bool valid = false;
};

struct StoreObserverReport {
  struct Target {
    std::uint32_t pc = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    StoreWrite last;
    StoreWrite first;
    std::uint64_t addressChanges = 0;
  };
  std::array<Target, kMaxObservedStoreTargets> targets{};
  std::uint64_t targetCount = 0;
  bool armed = false;
  std::uint64_t translatedInstructions = 0;
  std::uint64_t interpreterInstructions = 0;
  std::uint64_t observations = 0;
  std::uint64_t unmatchedObservations = 0;
};

// Status of DynarecExecutor::configureStoreObserver.
enum class StoreObserverStatus : std::uint8_t { ok = 0, invalid = 1, busy = 2, unavailable = 3, refused = 4 };

// Arms or disarms the machine's observer from VARNELT_STORE_OBSERVE.
void configureStoreObserver(Core& core);
void reportStoreObserver(const StoreObserverReport& report);

}  // namespace psx::cpu
