// The writer of every guest RAM word, for attributing what was drawn.
#pragma once

#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::present {

// Kinds of device-port writers; kind 2 is the CPU's GP0 port.
enum class WriterKind : std::uint8_t { cpuGp0 = 2 };

class OwnerLedger {
 public:
  explicit OwnerLedger(Core& core);
  ~OwnerLedger();
  OwnerLedger(const OwnerLedger&) = delete;
  OwnerLedger& operator=(const OwnerLedger&) = delete;

  // Stamps the current guest writer on every RAM word of the span.
  void noteStore(GuestSpan span);
  // The writer id of a device-port write of that kind.
  std::uint32_t port(WriterKind kind);
};

}  // namespace psx::present
