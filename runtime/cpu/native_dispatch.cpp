/*
 * Keeps native overrides keyed by image identity and address, a stack of suppressed keys, and a
 * direct-mapped classification cache validated against the core's code revision.
 * resolveHostDispatch decides what a pc stands for, in order: an unsuppressed override of the
 * owning image, a stock routine, the A0/B0/C0 BIOS vectors, a pad work area action, and otherwise
 * guest code or unowned. dispatchGuestHostService is the entry point: it resolves the pc, consults
 * the side-effect journal when one is active, then runs the chosen routine through runNative,
 * which completes it as a leaf return to ra. install and remove bump the code revision and report
 * a 4-byte executable write so cached classes and translations of that word are dropped.
 */
#include "runtime/cpu/native_dispatch.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::cpu {

namespace {

constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFF;

ExecutionResult fault(std::uint32_t pc, std::string message) {
  return {ExecutionExitReason::fault, pc, 0, std::move(message)};
}

// The native call steps: the routine runs as the host routine at `address`, then
// completes as a leaf; native entry (and, when nested, pc) are restored after.
template <class Routine>
ExecutionResult runNative(Core& core, std::uint32_t address, Routine&& routine) {
  // pc, native entry and ra are captured before they are switched, so the routine's leaf return
  // and the restore both use the values at the call.
  const NativeExecutionScope scope{core, core.regs[kPc], core.nativeEntry, core.regs[kRa]};
  // Runs on exceptions as well. pc is put back only when nested (an outer native entry was set),
  // so the outer routine keeps its own pc; at top level pc stays at the ra that completeHostLeaf
  // set.
  struct Restore {
    const NativeExecutionScope& scope;
    ~Restore() {
      scope.core.nativeEntry = scope.nativeEntry;
      if (scope.nativeEntry != 0) scope.core.regs[kPc] = scope.pc;
    }
  } restore{scope};
  core.nativeEntry = address;
  core.regs[kPc] = address;
  routine();
  return completeHostLeaf(core, scope);
}

}  // namespace

NativeDispatcher::NativeDispatcher(Core& core)
    : core_(core),
      codeRevision_(core.codeRevision),
      cache_(std::make_unique<CacheEntry[]>(kCacheEntries)) {}

NativeDispatcher::~NativeDispatcher() { differential_.reset(); }

void NativeDispatcher::attachDifferential(std::unique_ptr<OverrideDifferential> differential) {
  differential_ = std::move(differential);
}

bool NativeDispatcher::install(const NativeRegistration& r) {
  // Identity {0,0} is refused because the image catalog never issues it, and dispatch relies on a
  // zero key meaning there is no override.
  if ((r.key.image.id == 0 && r.key.image.generation == 0) || r.function == nullptr || r.name.empty()) {
    ostrel::error("native-dispatch", "refused incomplete native override registration");
    return false;
  }
  // try_emplace never overwrites, so a duplicate leaves the first owner in place and names it in
  // the error.
  const auto [it, inserted] = overrides_.try_emplace(
      r.key, Override{std::string(r.name), r.function, r.returns, std::string(r.differentialRefusal)});
  if (!inserted) {
    ostrel::error("native-dispatch", "refused duplicate override '{}' at image {}:{} address 0x{:08X}; owned by '{}'",
                  r.name, r.key.image.id, r.key.image.generation, r.key.address, it->second.owner);
    return false;
  }
  // Bumping the revision makes every cache slot stale; the write notice covers the physical word
  // at the override's address.
  ++codeRevision_;
  const std::uint32_t p = r.key.address & kPhysicalMask;
  notifyExecutableWrite(core_, {p, p + 4}, ExecutableWriteSource::native);
  // The refusal reaches the differential only if one is attached at install time.
  if (differential_ != nullptr && !r.differentialRefusal.empty()) {
    differential_->refuse(r.key, r.name, r.differentialRefusal);
  }
  return true;
}

bool NativeDispatcher::remove(const NativeKey& key) {
  // Removal is by exact key, segment bits included.
  if (overrides_.erase(key) == 0) return false;
  ++codeRevision_;
  const std::uint32_t p = key.address & kPhysicalMask;
  notifyExecutableWrite(core_, {p, p + 4}, ExecutableWriteSource::native);
  return true;
}

const NativeDispatcher::Override* NativeDispatcher::find(const NativeKey& key) const {
  const auto it = overrides_.find(key);
  return it == overrides_.end() ? nullptr : &it->second;
}

bool NativeDispatcher::suppressed(const NativeKey& key) const {
  return std::find(suppression_.begin(), suppression_.end(), key) != suppression_.end();
}

// Only the cache slot for this address is cleared, forcing the next classify there to resolve
// again with the suppression in effect; popSuppression clears the slot of the key it removes.
void NativeDispatcher::pushSuppression(const NativeKey& key) {
  suppression_.push_back(key);
  clearCacheEntry(key.address);
}

void NativeDispatcher::popSuppression() {
  if (suppression_.empty()) return;
  clearCacheEntry(suppression_.back().address);
  suppression_.pop_back();
}

ResolvedHostDispatch NativeDispatcher::resolveHostDispatch(std::uint32_t pc) const {
  ResolvedHostDispatch out;
  const std::uint32_t p = pc & kPhysicalMask;
  // pc 0 is never attributed to an image.
  const std::optional<ImageIdentity> owner = p != 0 ? core_.imageCatalog().resolve(pc) : std::nullopt;
  // The key keeps the unmasked pc, so an override installed at 0x80010000 does not match a pc of
  // 0x00010000.
  if (owner && intercepts({*owner, pc})) {
    out.cls = PcClass::host_service;
    out.key = {*owner, pc};
    return out;
  }
  if (const psx::MachineOwner* machine = core_.owner()) {
    if (NativeFunction routine = machine->stockRoutine(pc)) {
      out.cls = PcClass::host_service;
      out.routine = routine;
      return out;
    }
    if (p == 0xA0 || p == 0xB0 || p == 0xC0) {
      out.cls = PcClass::host_service;
      // (p - 0xA0) / 0x10 gives 0, 1 or 2, hence 'A', 'B' or 'C'.
      out.biosTable = static_cast<char>('A' + (p - 0xA0) / 0x10);
      return out;
    }
    // Bit 0x100 marks that an action exists; the low byte is the action itself.
    if (const std::uint16_t action = machine->padWorkAreaAction(pc); (action & 0x100) != 0) {
      out.cls = PcClass::host_service;
      out.padAction = action;
      return out;
    }
  }
  if (p != 0) {
    // A non-zero pc with no host service is guest code when an image owns it, otherwise unowned.
    out.cls = owner ? PcClass::guest_code : PcClass::unowned;
    return out;
  }
  out.cls = PcClass::host_service;  // pc 0: a host service with nothing to run
  return out;
}

PcClass NativeDispatcher::classifyUncached(std::uint32_t pc) {
  const ResolvedHostDispatch r = resolveHostDispatch(pc);
  // Direct-mapped on the word address: pc 0x80010004 gives (0x20004001 & 0x3FFF) = slot 1, and the
  // stored pc separates colliding addresses.
  CacheEntry& e = cache_[(pc >> 2) & (kCacheEntries - 1)];
  e.revision = codeRevision_;
  e.pc = pc;
  // The class sits in the low byte and the pad flag at 0x100; classify treats flagged slots as
  // misses, so pad work area pcs are resolved afresh every time.
  e.word = static_cast<std::uint16_t>((r.padAction & 0x100) | static_cast<std::uint16_t>(r.cls));
  return r.cls;
}

std::optional<ExecutionResult> NativeDispatcher::invoke(const NativeKey& key) {
  const auto it = overrides_.find(key);
  // No result for a suppressed or absent override; dispatchGuestHostService turns that into a
  // fault.
  if (it == overrides_.end() || suppressed(key)) return std::nullopt;
  const NativeFunction function = it->second.function;
  // The differential may run the call itself and return its own result; when it returns none, the
  // override runs normally.
  if (differential_ != nullptr) {
    if (std::optional<ExecutionResult> sampled =
            differential_->intercept(key, it->second.owner, function, it->second.returns)) {
      return sampled;
    }
  }
  return runNative(core_, key.address, [&] { function(core_); });
}

ExecutionResult completeHostLeaf(Core& core, const NativeExecutionScope& scope) {
  // An exit requested during the routine is consumed against ra and wins over the plain return; pc
  // moves to ra only if the request continues there.
  if (std::optional<ExecutionResult> request = core.executionControl().consume(scope.ra, 0)) {
    if (request->pc == scope.ra) core.regs[kPc] = scope.ra;
    return std::move(*request);
  }
  core.regs[kPc] = scope.ra;
  return {ExecutionExitReason::guest_return, scope.ra, 0, {}};
}

ExecutionResult invokeNativeFunction(Core& core, std::uint32_t pc, NativeFunction function) {
  return runNative(core, pc, [&] { function(core); });
}

ExecutionResult dispatchGuestHostService(Core& core, std::uint32_t pc) {
  NativeDispatcher& dispatcher = core.nativeDispatcher();
  const ResolvedHostDispatch r = dispatcher.resolveHostDispatch(pc);
  if (r.cls == PcClass::unowned) {
    ostrel::error("native-dispatch",
                  "guest address 0x{:08X} resolves to zero or multiple active code images; image identity lookup: {}",
                  pc, core.imageCatalog().resolve(pc) ? "CLAIMED by an active image" : "claimed by none");
    return fault(pc, "ambiguous code-image identity");
  }
  if (r.cls == PcClass::guest_code) return fault(pc, "guest address has no host service");

  psx::MachineOwner* machine = core.owner();
  // The BIOS function number is taken from the low byte of t1.
  const std::uint32_t function = core.regs[kT1] & 0xFF;
  // A non-zero key means an override matched, since install refuses the {0,0} identity.
  const bool isOverride = r.key.image.id != 0 || r.key.image.generation != 0;
  if (core.journal != nullptr) {
    // Services that change state the host keeps never run inside a discarded run,
    // unless declared to touch guest storage only (the libc leaf BIOS calls).
    SideEffectKind kind = SideEffectKind::platform_service;
    std::uint32_t value = 0;
    SideEffectJournal::HostState state = SideEffectJournal::HostState::Kept;
    if (isOverride) {
      kind = SideEffectKind::nested_override;
      const std::uint32_t p = pc & kPhysicalMask;
      // An override placed on a BIOS vector also records the function number.
      if (p == 0xA0 || p == 0xB0 || p == 0xC0) value = function;
    } else if (r.biosTable != 0) {
      kind = SideEffectKind::bios_call;
      value = function;
      // State stays Kept unless the owner reports that this BIOS call does not keep host state.
      if (machine != nullptr && !machine->biosCallKeepsHostState(r.biosTable, function)) {
        state = SideEffectJournal::HostState::None;
      }
    } else if ((r.padAction & 0x100) != 0) {
      kind = SideEffectKind::pad_work_area;
    }
    // A refused service is skipped as if it had returned at once: only pc moves to ra, and no
    // registers or memory change.
    if (!core.journal->admitHostService(kind, pc, value, state)) {
      const std::uint32_t ra = core.regs[kRa];
      core.regs[kPc] = ra;
      return {ExecutionExitReason::guest_return, ra, 0, {}};
    }
  }

  if (isOverride) {
    // The dispatch stack is popped on both the normal and the throwing path, so it stays balanced.
    core.dispatchStack.push(pc);
    std::optional<ExecutionResult> result;
    try {
      result = dispatcher.invoke(r.key);
    } catch (...) {
      core.dispatchStack.pop();
      throw;
    }
    core.dispatchStack.pop();
    // The override was removed or suppressed between resolution and invocation.
    if (!result) return fault(pc, "native override disappeared during dispatch");
    return std::move(*result);
  }
  if (r.routine != nullptr) return runNative(core, pc, [&] { r.routine(core); });
  if ((r.padAction & 0x100) != 0) {
    return runNative(core, pc, [&] { machine->applyPadWorkAreaAction(r.padAction); });
  }
  if (r.biosTable != 0) {
    bool served = false;
    // runNative has already completed the leaf, so pc sits at ra even when the fault is returned
    // for an unserved call.
    ExecutionResult result = runNative(core, pc, [&] { served = machine->dispatchBios(r.biosTable, function); });
    if (!served) {
      ostrel::error("native-dispatch", "unimplemented BIOS {}0:0x{:02X}", r.biosTable, function);
      return fault(pc, "unimplemented BIOS service");
    }
    return result;
  }
  const std::uint32_t ra = core.regs[kRa];  // pc 0: nothing to run
  core.regs[kPc] = ra;
  return {ExecutionExitReason::guest_return, ra, 0, {}};
}

std::optional<NativeKey> tryInstallNativeOverride(Core& core, std::uint32_t address, std::string_view name,
                                                  NativeFunction function, NativeReturn returns,
                                                  std::string_view differentialRefusal) {
  if (function == nullptr) {
    ostrel::error("native-dispatch", "cannot install '{}' at 0x{:08X}: it has no native implementation", name,
                  address);
    return std::nullopt;
  }
  // Attribution uses the masked address, while the key keeps the address as given.
  const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
  if (!image) {
    ostrel::error("native-dispatch",
                  "cannot install '{}' at 0x{:08X}: no active image owns that address, so it cannot be attributed to "
                  "whichever module happens to be resident",
                  name, address);
    return std::nullopt;
  }
  const NativeKey key{*image, address};
  if (!core.nativeDispatcher().install({key, name, function, returns, differentialRefusal})) return std::nullopt;
  return key;
}

NativeKey installNativeOverride(Core& core, std::uint32_t address, std::string_view name, NativeFunction function,
                                NativeReturn returns) {
  const std::optional<NativeKey> key = tryInstallNativeOverride(core, address, name, function, returns);
  if (!key) {
    psx::fatalStop("native-dispatch",
                   ostrel::detail::message("could not install the native override '{}' at 0x{:08X}", name, address));
  }
  return *key;
}

bool removeNativeOverride(Core& core, std::uint32_t address) {
  // The image is looked up as it is now, so an override installed under an image that is no longer
  // active cannot be found by address.
  const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
  if (!image) {
    ostrel::error("native-dispatch",
                  "cannot remove the override at 0x{:08X}: no active image owns that address, so there is no key to "
                  "remove",
                  address);
    return false;
  }
  if (!core.nativeDispatcher().remove({*image, address})) {
    ostrel::error("native-dispatch", "cannot remove the override at 0x{:08X}: image {}:{} has no native owner there",
                  address, image->id, image->generation);
    return false;
  }
  return true;
}

}  // namespace psx::cpu
