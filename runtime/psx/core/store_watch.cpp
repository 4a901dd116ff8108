/*
 * Matches each guest store against one armed physical range and logs it with the hit number, the
 * owner's picture count and the pc, ra and sp registers, and optionally all 32 registers and a
 * host backtrace. configure() reads the settings and calls arm(), which resets the count.
 * observe() counts every store in range but logs only up to the limit.
 */
#include "runtime/psx/core/store_watch.h"

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/platform/host_backtrace.h"

namespace psx::debug {

namespace {

constexpr std::uint32_t kPhysical = 0x1FFFFFFFu;

}  // namespace

std::uint32_t StoreWatch::displayForm(std::uint32_t address) {
  const std::uint32_t p = address & kPhysical;
  // Both RAM mirror forms map to KSEG0: 0xA0001234 masks to 0x00001234, which has none of the
  // 0x1F800000 bits, so it shows as 0x80001234; 0x1F801810 keeps those bits and is shown as is.
  return (p & 0x1F800000u) == 0 ? 0x80000000u | (p & 0x1FFFFFu) : p;
}

void StoreWatch::configure() {
  const psx::config::StoreWatchSettings settings = psx::config::store_watch();
  limit_ = settings.hit_limit > 0 ? static_cast<std::uint32_t>(settings.hit_limit) : 0;
  registers_ = settings.registers;
  backtrace_ = settings.backtrace;
  if (settings.range_text.empty()) return;
  if (!settings.range) {
    ostrel::error("cw", "VARNELT_CW='{}' is not a 'lo,hi' pair; no watch is armed", settings.range_text);
    return;
  }
  arm(GuestAddressRange{settings.range->first, settings.range->second});
}

void StoreWatch::arm(GuestAddressRange range) {
  first_ = range.begin & kPhysical;
  end_ = range.end & kPhysical;
  hits_ = 0;
  // The end is exclusive: shown as one past its last byte, so a range that ends at the
  // top of RAM does not wrap to the RAM's start.
  const std::uint32_t end = end_ > first_ ? displayForm(end_ - 1) + 1 : displayForm(end_);
  ostrel::info("cw", "watch [{:08X},{:08X})", displayForm(first_), end);
}

void StoreWatch::observe(Core& core, GuestStore store) {
  const std::uint32_t p = store.address & kPhysical;
  // A half-open test on the physical form, so a disarmed watch with first and end both 0 matches
  // nothing.
  if (p < first_ || p >= end_) return;
  ++hits_;
  // Stores past the limit are still counted, so hits() gives the total even after logging stops.
  if (limit_ != 0 && hits_ > limit_) return;
  // The picture count is 0 when the Core has no owner.
  const std::int32_t pictures = core.owner() != nullptr ? core.owner()->picturesBuilt() : 0;
  ostrel::info("cw", "#{} f{} store w{} [{:08X}]={:08X} pc={:08X} ra={:08X} sp={:08X}", hits_, pictures,
               store.width, displayForm(store.address), store.value, core.regs[psx::cpu::kPc],
               core.regs[psx::cpu::kRa], core.regs[psx::cpu::kSp]);
  if (registers_) {
    std::string line = "  gprs:";
    for (std::size_t r = 0; r < 32; ++r) {
      line += fmt::format(" {}={:08X}", psx::cpu::kGprNames[r], core.regs[r]);
    }
    ostrel::info("cw", "{}", line);
  }
  if (backtrace_) varnelt::host::logBacktrace(32);
}

}  // namespace psx::debug
