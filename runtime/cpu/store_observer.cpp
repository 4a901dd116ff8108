/*
 * Arms, feeds and reports a diagnostic that watches chosen guest word-store instructions by pc.
 * The free configureStoreObserver checks the configured pcs against guest memory and passes them
 * to DynarecExecutor::configureStoreObserver, which hands them to the recompiler and resets the
 * shared StoreObserverReport. The recompiler then calls Impl::observeStore around each watched
 * store. That call decodes the store, updates the matching target and forwards a StoreObservation
 * to the user callback. reportStoreObserver logs the report later, and dropStoreObserver disarms
 * while keeping what was gathered.
 */
#include "runtime/cpu/store_observer.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/executor_impl.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"

namespace psx::cpu {

using Impl = DynarecExecutor::Impl;

StoreObserverStatus DynarecExecutor::configureStoreObserver(std::span<const std::uint32_t> pcs,
                                                            StoreObserverCallback callback, void* user) {
  Impl& m = *impl_;
  // An empty pc list means disarm, so a callback or user pointer paired with one is answered
  // invalid before the recompiler is touched.
  if (pcs.empty() && (callback != nullptr || user != nullptr)) return StoreObserverStatus::invalid;
  if (!m.ensureInitialized()) return StoreObserverStatus::unavailable;
  // The recompiler is given Impl::observeStore with this Impl as its opaque pointer only when a
  // callback is given. The user callback itself is always called from observeStore.
  const int answer = dynarec_set_store_observer(m.state, pcs.data(), static_cast<std::uint32_t>(pcs.size()),
                                                callback != nullptr ? &Impl::observeStore : nullptr,
                                                callback != nullptr ? &m : nullptr);
  if (answer == -22) return StoreObserverStatus::invalid;
  if (answer == -16) return StoreObserverStatus::busy;
  if (answer != 0) return StoreObserverStatus::refused;
  // Disarming keeps the previous targets and counts, so reportStoreObserver can still show them.
  if (pcs.empty()) {
    m.observerReport.armed = false;
    m.observerCallback = nullptr;
    m.observerUser = nullptr;
    return StoreObserverStatus::ok;
  }
  // Arming starts from an empty report. targetCount keeps the full list size, while at most
  // kMaxObservedStoreTargets pcs get a slot, and every loop over targets applies both bounds.
  m.observerReport = StoreObserverReport{};
  m.observerReport.targetCount = pcs.size();
  for (std::size_t i = 0; i < pcs.size() && i < kMaxObservedStoreTargets; ++i) m.observerReport.targets[i].pc = pcs[i];
  m.observerReport.armed = true;
  m.observerCallback = callback;
  m.observerUser = user;
  return StoreObserverStatus::ok;
}

StoreObserverReport DynarecExecutor::storeObserverReport() const { return impl_->observerReport; }

// Clears the recompiler's watch list. If the recompiler refuses, nothing changes and false is
// answered. On success the counts stay but the report is no longer armed.
bool Impl::dropStoreObserver(std::uint32_t pc) {
  if (dynarec_set_store_observer(state, nullptr, 0, nullptr, nullptr) != 0) return false;
  ostrel::warn("store-observe",
               "stopped watching VARNELT_STORE_OBSERVE: the code at 0x{:08X} holds a watched pc that is not a plain "
               "word store (one in a delay slot, or code loaded over it); what was seen so far is kept",
               pc);
  observerReport.armed = false;
  observerCallback = nullptr;
  observerUser = nullptr;
  return true;
}

void Impl::observeStore(dynarec_state* st, std::uint32_t pc, dynarec_store_observer_phase phase, std::uint32_t cycle,
                        void* opaque) noexcept {
  // opaque is the Impl passed when arming. A linear scan finds the slot, and a pc with no slot
  // only adds to unmatchedObservations.
  Impl& self = *static_cast<Impl*>(opaque);
  StoreObserverReport& report = self.observerReport;
  StoreObserverReport::Target* target = nullptr;
  for (std::uint64_t i = 0; i < report.targetCount && i < kMaxObservedStoreTargets; ++i) {
    if (report.targets[i].pc == pc) {
      target = &report.targets[i];
      break;
    }
  }
  if (target == nullptr) {
    ++report.unmatchedObservations;
    return;
  }
  const dynarec_registers& r = *dynarec_get_registers(st);
  // The store is decoded from the word now in guest memory at pc: base register in bits 25..21,
  // source in bits 20..16, and a sign-extended 16-bit displacement. For example, a low half of
  // 0xFFFC gives -4, and the unsigned add wraps to the base value minus 4.
  const std::uint32_t word = self.core.mem_r32(pc);
  StoreWrite write;
  write.baseRegister = (word >> 21) & 31;
  write.sourceRegister = (word >> 16) & 31;
  write.displacement = static_cast<std::int16_t>(word & 0xFFFF);
  write.address = r.gpr[write.baseRegister] + static_cast<std::uint32_t>(write.displacement);
  write.value = r.gpr[write.sourceRegister];
  write.valid = true;
  // Only the before phase records writes. The first one fills first, each one replaces last, and a
  // change of address from the previous one adds to addressChanges. The after phase only counts.
  const bool after = phase == DYNAREC_STORE_AFTER;
  if (after) {
    ++target->after;
  } else {
    ++target->before;
    if (target->last.valid && target->last.address != write.address) ++target->addressChanges;
    if (!target->last.valid) target->first = write;
    target->last = write;
  }
  ++report.observations;
  if (self.observerCallback != nullptr) {
    StoreObservation o;
    o.pc = pc;
    o.phaseAfter = after;
    o.cycle = cycle;
    o.instruction = word;
    o.address = write.address;
    o.value = write.value;
    o.baseRegister = write.baseRegister;
    o.sourceRegister = write.sourceRegister;
    o.displacement = write.displacement;
    o.gpr = std::span<const std::uint32_t>(r.gpr, 32);
    o.cop0 = r.cp0;
    o.gteData = r.cp2d;
    o.gteControl = r.cp2c;
    self.observerCallback(o, self.observerUser);
  }
}

namespace {

void logObservation(const StoreObservation& o, void*) noexcept {
  ostrel::debug("store-observe", "guest_pc=0x{:08X} phase={} cycle={} a0=0x{:08X} t0=0x{:08X} t1=0x{:08X} sp=0x{:08X} "
                "ra=0x{:08X}",
                o.pc, o.phaseAfter ? "after" : "before", o.cycle, o.gpr[4], o.gpr[8], o.gpr[9], o.gpr[29], o.gpr[31]);
}

constexpr std::uint32_t kOpSw = 0x2B;

// Why the store observer cannot watch pc, or nothing when it holds a word store.
std::optional<std::string> unobservable(Core& core, std::uint32_t pc) {
  // Checks run in this order, so memory is read only for an aligned pc that host_ptr maps. The
  // opcode is the word's top six bits.
  if ((pc & 3) != 0) return "is not word-aligned";
  if (core.host_ptr({pc, 4}) == nullptr) return "is not in guest RAM or the scratchpad";
  const std::uint32_t word = core.mem_r32(pc);
  if ((word >> 26) != kOpSw) return fmt::format("holds 0x{:08X}, not a word store (sw)", word);
  return std::nullopt;
}

void disarm(Core& core) { core.dynarecExecutor().configureStoreObserver({}, nullptr, nullptr); }

}  // namespace

void configureStoreObserver(Core& core) {
  // Every refusal below disarms, so an observer armed by an earlier setting never stays active
  // after a rejected one.
  const std::optional<std::vector<std::uint32_t>> pcs = psx::config::store_observe_pcs();
  if (!pcs) {
    ostrel::error("store-observe", "refusing VARNELT_STORE_OBSERVE: not a list of hex store PCs");
    disarm(core);
    return;
  }
  if (pcs->empty()) {
    disarm(core);
    return;
  }
  if (pcs->size() > kMaxObservedStoreTargets) {
    ostrel::error("store-observe", "refusing VARNELT_STORE_OBSERVE: more than {} store PCs", kMaxObservedStoreTargets);
    disarm(core);
    return;
  }
  // The recompiler observes word stores only, and would stop watching everything once it
  // meets a watched pc that holds anything else; such a pc refuses the setting up front.
  for (const std::uint32_t pc : *pcs) {
    if (const std::optional<std::string> why = unobservable(core, pc)) {
      ostrel::warn("store-observe", "refusing VARNELT_STORE_OBSERVE: store PC 0x{:08X} {}; nothing is observed", pc,
                   *why);
      disarm(core);
      return;
    }
  }
  const StoreObserverStatus status = core.dynarecExecutor().configureStoreObserver(*pcs, &logObservation, nullptr);
  if (status != StoreObserverStatus::ok) {
    ostrel::error("store-observe", "could not arm the store observer (status {})", static_cast<unsigned>(status));
    disarm(core);
    return;
  }
  ostrel::info("store-observe", "watching {} store-instruction PC(s)", pcs->size());
  for (std::size_t i = 0; i < pcs->size(); ++i) ostrel::info("store-observe", "  [{}] store PC 0x{:08X}", i, (*pcs)[i]);
}

void reportStoreObserver(const StoreObserverReport& report) {
  // Nothing is logged for an observer never armed. A dropped or disarmed one still reports,
  // because its targetCount survives.
  if (!report.armed && report.targetCount == 0) return;
  ostrel::info("store-observe", "report: armed={} store_pcs={} jit_instructions={} fallback_instructions={} "
               "observations={}",
               report.armed ? "yes" : "no", report.targetCount, report.translatedInstructions,
               report.interpreterInstructions, report.observations);
  for (std::uint64_t i = 0; i < report.targetCount && i < kMaxObservedStoreTargets; ++i) {
    const StoreObserverReport::Target& t = report.targets[i];
    // A target counts as run if either phase was seen, but the count printed below is the before
    // phase alone.
    if (t.before + t.after == 0) {
      ostrel::info("store-observe", "  [{}] store PC 0x{:08X} never executed in {} JIT instruction(s)", i, t.pc,
                   report.translatedInstructions);
      continue;
    }
    ostrel::info("store-observe", "  [{}] store PC 0x{:08X} executed {} time(s)", i, t.pc, t.before);
    if (t.last.valid) {
      ostrel::info("store-observe", "      last write: address=0x{:08X} value=0x{:08X} (base $r{}, disp {:+d}, from $r{}){}",
                   t.last.address, t.last.value, t.last.baseRegister, t.last.displacement, t.last.sourceRegister,
                   t.addressChanges != 0 ? fmt::format("; {} further address change(s)", t.addressChanges) : "");
    }
    if (t.first.valid && t.first.address != t.last.address) {
      ostrel::info("store-observe", "      first write: address=0x{:08X} value=0x{:08X} (the store moved)",
                   t.first.address, t.first.value);
    }
  }
}

}  // namespace psx::cpu
