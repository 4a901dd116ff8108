// Native dispatch: native overrides keyed by code image and guest address, the
// classification of guest addresses as host services (overrides, stock
// routines, BIOS vectors, the pad work area), and the native call that runs a
// host routine in place of guest code and returns to the guest's ra.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"

class Core;

namespace psx::cpu {

class OverrideDifferential;

using NativeFunction = void (*)(Core&);

struct NativeKey {
  ImageIdentity image;
  std::uint32_t address = 0;  // as installed, segment bits included
  friend bool operator==(const NativeKey&, const NativeKey&) = default;
};

// How an override returns; Void leaves no result in v0/v1.
enum class NativeReturn : std::uint8_t { Value = 0, Void = 1 };

struct NativeRegistration {
  NativeKey key;
  std::string_view name;
  NativeFunction function = nullptr;
  NativeReturn returns = NativeReturn::Value;
  // Why the override differential may not rerun the guest body beside this override
  // (it keeps host state the machine's snapshots do not hold); empty: it may.
  std::string_view differentialRefusal;
};

// Classes of a guest pc.
enum class PcClass : std::uint8_t { guest_code = 0, host_service = 1, unowned = 2 };

// What a pc stands for, first match wins.
struct ResolvedHostDispatch {
  PcClass cls = PcClass::guest_code;
  NativeKey key{};                          // an override's key; zero otherwise
  NativeFunction routine = nullptr;         // a stock routine
  std::uint16_t padAction = 0;              // low byte the action, 0x100 when there is one
  char biosTable = 0;                       // 'A', 'B', 'C' or 0
};

// The state a native routine call saves: pc, native entry and ra at the call.
struct NativeExecutionScope {
  Core& core;
  std::uint32_t pc;
  std::uint32_t nativeEntry;
  std::uint32_t ra;
};

class NativeDispatcher {
 public:
  static constexpr std::uint32_t kCacheEntries = 16384;

  struct NativeKeyHash {
    std::size_t operator()(const NativeKey& k) const {
      const std::uint64_t id = k.image.id, gen = k.image.generation;
      return static_cast<std::size_t>((id >> 32) ^ id ^ (std::uint64_t{k.address} * 4) ^ ((gen ^ (gen >> 32)) * 2));
    }
  };
  struct Override {
    std::string owner;
    NativeFunction function = nullptr;
    NativeReturn returns = NativeReturn::Value;
    std::string differentialRefusal;
  };

  explicit NativeDispatcher(Core& core);
  ~NativeDispatcher();
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  // Takes the differential over, replacing any earlier one.
  void attachDifferential(std::unique_ptr<OverrideDifferential> differential);
  OverrideDifferential* differential() const { return differential_.get(); }

  bool install(const NativeRegistration& registration);
  bool remove(const NativeKey& key);
  bool isInstalled(const NativeKey& key) const { return overrides_.count(key) != 0; }
  bool suppressed(const NativeKey& key) const;
  bool intercepts(const NativeKey& key) const { return isInstalled(key) && !suppressed(key); }
  void pushSuppression(const NativeKey& key);
  void popSuppression();

  // The class of a pc through the cache; a miss classifies afresh.
  PcClass classify(std::uint32_t pc) {
    const CacheEntry& e = cache_[(pc >> 2) & (kCacheEntries - 1)];
    if (e.revision == codeRevision_ && e.pc == pc && (e.word & 0x100) == 0) return static_cast<PcClass>(e.word & 0xFF);
    return classifyUncached(pc);
  }
  PcClass classifyUncached(std::uint32_t pc);
  // Whether pc's class holds until the code revision moves: not while an
  // override there is suppressed, whose class returns when the suppression ends.
  bool classHolds(std::uint32_t pc) const {
    for (const NativeKey& k : suppression_)
      if (((k.address ^ pc) & 0x1FFFFFFFu) == 0) return false;
    return true;
  }
  ResolvedHostDispatch resolveHostDispatch(std::uint32_t pc) const;
  // Runs an installed, unsuppressed override; none otherwise.
  std::optional<ExecutionResult> invoke(const NativeKey& key);
  const Override* find(const NativeKey& key) const;

 private:
  struct CacheEntry {
    std::uint64_t revision = 0;
    std::uint32_t pc = 0;
    std::uint16_t word = 0;
  };
  void clearCacheEntry(std::uint32_t pc) { cache_[(pc >> 2) & (kCacheEntries - 1)].revision = 0; }

  Core& core_;
  std::uint64_t& codeRevision_;
  std::unordered_map<NativeKey, Override, NativeKeyHash> overrides_;
  std::vector<NativeKey> suppression_;
  std::unique_ptr<CacheEntry[]> cache_;  // kCacheEntries, zeroed: revision 0 is never current
  std::unique_ptr<OverrideDifferential> differential_;
};

// Runs the host service that a guest pc stands for and returns to the guest's ra.
ExecutionResult dispatchGuestHostService(Core& core, std::uint32_t pc);
// Runs a native function as the host routine at pc.
ExecutionResult invokeNativeFunction(Core& core, std::uint32_t pc, NativeFunction function);
// Completes a native routine as JR RA would, or with the exit it requested.
ExecutionResult completeHostLeaf(Core& core, const NativeExecutionScope& scope);
std::optional<NativeKey> tryInstallNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                                  NativeFunction function, NativeReturn returns = NativeReturn::Value,
                                                  std::string_view differentialRefusal = {});
// The same; aborts the process when the override cannot be installed.
NativeKey installNativeOverride(Core& core, std::uint32_t address, std::string_view name, NativeFunction function,
                                NativeReturn returns = NativeReturn::Value);
bool removeNativeOverride(Core& core, std::uint32_t address);

}  // namespace psx::cpu
