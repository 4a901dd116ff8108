// Guest code modules: code that lands in RAM after boot (LoadExec, CD DMA
// overlays, native CD reads) becomes a code image of the catalogue, named and
// keyed by the SHA-256 of its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/cd/stock_read_landing.h"
#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::code_module {

struct Digest {
  std::string hex;          // 64 lower-case hex characters
  std::uint64_t key = 0;    // the first 8 digest bytes, big-endian
};

Digest digest(std::span<const std::uint8_t> bytes);

// Activates label + " SHA-256 " + hex over the range with the digest's key.
psx::cpu::ImageIdentity activate(Core& core, std::string_view label, GuestAddressRange range, const Digest& digest);

// After a CD DMA transfer: publishes the title's code-module window as an image
// when the landed range lies inside it and no image holds the window yet.
void publishLanding(Core& core, GuestAddressRange landed, GuestAddressRange window);

// Publishes a native CD read as an image "CD read" when the window is empty or
// holds it; a landing outside main RAM faults the slice. The catalogue never
// shrinks, so an active image over exactly the landed range with the same content
// key is reused instead of registered again.
std::optional<Digest> publishStockReadLanding(Core& core, const psx::cd::StockReadLanding& landing,
                                              GuestAddressRange window);

}  // namespace psx::code_module
