// A sandbox that re-runs guest code (the title's draw section) as if nothing
// happened: registers, coprocessor and GTE state are put back when it closes,
// every guest store is rolled back except in ranges the caller keeps, device
// accesses and host services are never performed (the first one stops the run),
// and host packets added inside are dropped. Every guest call runs under a fixed
// budget and cannot be suspended across host turns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/core/guest_writer_latch.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/record/frame_record.h"

class Core;

namespace psx::present {

class GuestRedraw {
 public:
  // One emulated second at the CPU clock; a redraw that needs more is refused.
  static constexpr std::uint64_t kCallBudget = 33'868'800;

  enum class Call : std::uint8_t {
    body = 0,      // the guest body of a function, its native override suppressed
    dispatch = 1,  // the host service when there is one, else the guest code
    resume = 2,    // guest code from a pc until a given return address
  };

  // One stop of dispatchTo: the run stops at `at`, runs the callback if any and
  // goes on at `resume` (0: the address in ra); the code in between never runs.
  struct Skip {
    std::uint32_t at = 0;
    std::uint32_t resume = 0;
    std::function<void()> callback;
  };

  explicit GuestRedraw(Core& core);
  ~GuestRedraw();
  GuestRedraw(const GuestRedraw&) = delete;
  GuestRedraw& operator=(const GuestRedraw&) = delete;

  Core& core() { return *core_; }

  // Guest stores (mapped_store); rolled back like any other.
  void writeWord(std::uint32_t address, std::uint32_t value);
  void writeHalf(std::uint32_t address, std::uint16_t value);
  void writeByte(std::uint32_t address, std::uint8_t value);
  // The vertex's screen word, with its precise place noted for that word.
  void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);
  // The three parameter words of a VRAM copy packet after its command word at address.
  void writeCopy(std::uint32_t address, const VramCopy& copy);

  // Stores to this span (and its vertex places) survive the close.
  void keep(std::uint32_t address, std::uint32_t length);
  // Every store of this sandbox is rolled back, whatever keep said.
  void keepNothing();
  // Host services the redraw may reach that are skipped instead of performed;
  // an address that is guest code is fatal.
  void applied(std::span<const std::uint32_t> callees);

  // Guest calls; false (logged, and a refused-replay finding) when the run did
  // not return or reached a device or host service.
  bool run(std::uint32_t entry, std::span<const std::uint32_t> arguments = {});
  bool dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments = {});
  // From entry until returnTo, stepping over the skips in order; sp and ra are
  // put back afterwards.
  bool dispatchTo(std::uint32_t entry, std::uint32_t returnTo, std::span<const std::uint32_t> arguments,
                  std::span<const Skip> skips = {});
  // One resume call from `resume` (0: from entry) until returnTo, sp and ra kept.
  bool resumeTo(std::uint32_t entry, std::uint32_t resume, std::uint32_t returnTo);

  const psx::cpu::SideEffectJournal& journal() const { return journal_; }

 private:
  bool call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind, std::uint32_t returnTo,
            std::uint32_t resume);
  void refused(std::uint32_t entry, std::uint32_t samplePacket);

  Core* core_;
  GteGuard gteGuard_;
  std::array<std::uint32_t, psx::cpu::kRegisterFileWords> registers_{};
  std::array<std::uint32_t, psx::cpu::kCop0Words> systemControl_{};
  std::optional<std::uint32_t> interruptFlag_;  // none when the machine has no native BIOS flag
  psx::cpu::GuestWriterLatch callStack_;
  psx::cpu::SideEffectJournal journal_;
  psx::gpu::HostPackets::Scope packetScope_;
  std::optional<psx::cpu::SideEffectJournal::Scope> journalScope_;
};

}  // namespace psx::present
