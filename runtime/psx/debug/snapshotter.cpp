/*
 * Takes raw RAM dumps on a schedule and on SIGUSR1. The signal handler only sets an atomic flag.
 * Each tick re-reads the schedule if its text changed, serves a pending signal first, then checks
 * the period and the sorted step list. Every dump passes capture's cap and the held-file check
 * before writeRam writes RAM, then the scratchpad.
 */
#include "runtime/psx/debug/snapshotter.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/platform/fs.h"

namespace psx::debug {
namespace {

// Written by the signal handler, taken by the first Snapshotter to tick after it.
std::atomic<bool> snapRequest{false};
// The flag is stored from inside a signal handler, which needs a lock-free atomic; the build stops
// if it is not one.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onSnapSignal(int) { snapRequest.store(true, std::memory_order_relaxed); }

}  // namespace

bool Snapshotter::requested() { return snapRequest.load(std::memory_order_relaxed); }

std::string Snapshotter::snapPath(std::uint64_t step) { return "scratch/raw/snap_" + std::to_string(step) + ".bin"; }

void Snapshotter::installSignalHandler() {
  struct sigaction action {};
  action.sa_handler = onSnapSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that the signal interrupts resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);
}

void Snapshotter::takeSchedule() {
  std::string text = psx::config::snapshot_settings_text();
  // The schedule is rebuilt only when the settings text changed, so the step list is not re-sorted
  // on every step.
  if (configured_ && text == scheduleText_) return;
  scheduleText_ = std::move(text);
  const psx::config::SnapshotSchedule schedule = psx::config::snapshot_schedule();
  steps_ = schedule.frames;
  std::sort(steps_.begin(), steps_.end());
  every_ = schedule.period;
  maximum_ = schedule.maximum;
}

void Snapshotter::configure() {
  configured_ = false;
  takeSchedule();
  configured_ = true;
  installSignalHandler();
  ostrel::debug("snap", "scheduled {} frame(s), every={}, max={} (kill -USR1 {})", steps_.size(), every_, maximum_,
                static_cast<long>(::getpid()));
}

void Snapshotter::tick(Core& core, std::uint64_t step) {
  // The settings can change at run time ("cvar VARNELT_SNAP_EVERY 1").
  if (!configured_) {
    configure();
  } else {
    takeSchedule();
  }
  // exchange takes the request and clears it in one step. A signal dump stands in for any
  // scheduled dump of this step.
  if (snapRequest.exchange(false, std::memory_order_relaxed)) {
    capture(core, step, "SIGUSR1");
    return;
  }
  // A period of 0 or less turns periodic dumps off. With a period of 60, steps 60, 120 and so on
  // dump.
  const bool periodic = every_ > 0 && step % static_cast<std::uint64_t>(every_) == 0;
  // Listed steps are 32-bit, so a step past UINT32_MAX is never looked up; this keeps it from
  // being cut down to match a small entry.
  const bool listed = step <= UINT32_MAX && std::binary_search(steps_.begin(), steps_.end(), static_cast<std::uint32_t>(step));
  if (periodic || listed) capture(core, step, "scheduled");
}

bool Snapshotter::capture(Core& core, std::uint64_t step, std::string_view reason) {
  // Only successful dumps are counted, so a failed write leaves the maximum unused. A maximum of 0
  // writes nothing.
  if (written_ >= maximum_) {
    ostrel::warn("snap", "VARNELT_SNAP_MAX={} reached; frame {} ({}) not written", maximum_, step, reason);
    return false;
  }
  if (!writeRam(core, snapPath(step), "snapshot", held_ ? held_() : std::vector<psx::platform::HeldFile>{}))
    return false;
  ++written_;
  return true;
}

bool Snapshotter::writeRam(Core& core, const psx::platform::Destination& to, std::string_view who,
                           const std::vector<psx::platform::HeldFile>& held) {
  std::optional<std::string> refusal = psx::platform::Fs::refuseHeld(who, to, held);
  // The scratchpad name is checked too, so neither file is replaced when either one is held.
  if (!refusal) refusal = psx::platform::Fs::refuseHeld(who, to.withSuffix(".spad"), held);
  if (refusal) {
    ostrel::error("snap", "{}", *refusal);
    return false;
  }
  return writeRam(core, to);
}

bool Snapshotter::writeRam(Core& core, const psx::platform::Destination& to) {
  std::string error;
  const bool ok = psx::platform::Fs::writeFile(to, core.ram(), Core::kRamSize, error) &&
                  psx::platform::Fs::writeFile(to.withSuffix(".spad"), core.scratchpad(), Core::kScratchpadSize, error);
  if (!ok) {
    ostrel::error("snap", "{}", error);
    return false;
  }
  ostrel::info("snap", "guest RAM -> {} (+ .spad)", to.shown());
  return true;
}

}  // namespace psx::debug
