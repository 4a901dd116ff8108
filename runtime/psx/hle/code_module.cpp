/*
 * Turns guest RAM that a CD read or transfer has filled into a code image of the core's image
 * catalogue, named and keyed by the SHA-256 of its bytes. Each range is first reduced to a
 * physical address by masking with 0x1FFFFFFF. Its bytes are then copied out of RAM and hashed,
 * and the catalogue's activate is called. publishLanding registers the whole window once a landing
 * falls inside it. publishStockReadLanding registers the landed range itself, faults the run when
 * that range leaves the first 0x200000 bytes, and reuses an image with the identical range and
 * key.
 */
#include "runtime/psx/hle/code_module.h"

#include <vector>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/psx/core/core.h"

namespace psx::code_module {
namespace {

// Copies end minus begin bytes starting at begin; an empty range gives an empty vector.
std::vector<std::uint8_t> ramBytes(Core& core, GuestAddressRange range) {
  std::vector<std::uint8_t> bytes(range.end - range.begin);
  core.readBytes(range.begin, bytes);
  return bytes;
}

// Keeps the length while dropping the top three address bits, e.g. 0x80010000..0x80012000 becomes
// 0x00010000..0x00012000; empty ranges come back unchanged.
GuestAddressRange physical(GuestAddressRange r) {
  if (r.empty()) return r;
  const std::uint32_t begin = r.begin & 0x1FFFFFFF;
  return {begin, begin + (r.end - r.begin)};
}

// Both ends are inclusive bounds, so a range equal to outer counts as contained.
bool contains(GuestAddressRange outer, GuestAddressRange inner) {
  return inner.begin >= outer.begin && inner.end <= outer.end;
}

}  // namespace

Digest digest(std::span<const std::uint8_t> bytes) {
  const ostrel::content::Sha256Digest sha = ostrel::content::sha256(bytes);
  Digest d;
  d.hex = ostrel::content::sha256_hex(sha);
  // Folds the first 8 digest bytes big-endian: sha[0] ends up in the top byte of key.
  for (int i = 0; i < 8; ++i) d.key = d.key << 8 | sha[static_cast<std::size_t>(i)];
  return d;
}

psx::cpu::ImageIdentity activate(Core& core, std::string_view label, GuestAddressRange range, const Digest& digest) {
  return core.imageCatalog().activate(fmt::format("{} SHA-256 {}", label, digest.hex), range, digest.key);
}

void publishLanding(Core& core, GuestAddressRange landedAt, GuestAddressRange windowAt) {
  const GuestAddressRange landed = physical(landedAt), window = physical(windowAt);
  // Nothing is published unless both ranges are non-empty after masking and the landing lies
  // wholly inside the window.
  if (landed.empty() || window.empty() || !contains(window, landed)) return;
  // Any image already resolving the window's first address stops the window from being hashed and
  // activated again.
  if (core.imageCatalog().resolve(window.begin)) return;
  // The digest covers the whole window, not just the bytes that landed.
  const Digest d = digest(ramBytes(core, window));
  const psx::cpu::ImageIdentity id = activate(core, "guest-code-module", window, d);
  ostrel::info("code-module",
               "activated guest code module 0x{:08X}..0x{:08X} (image {} generation {}) after a CD transfer landed at "
               "0x{:08X}",
               window.begin | 0x80000000u, window.end | 0x80000000u, id.id, id.generation, landed.begin | 0x80000000u);
}

std::optional<Digest> publishStockReadLanding(Core& core, const psx::cd::StockReadLanding& landing,
                                              GuestAddressRange window) {
  const std::uint32_t start = landing.address & 0x1FFFFFFF;
  // Example: 0x801FF000 masks to 0x1FF000, and a length of 0x2000 would end at 0x201000, past
  // 0x200000, so it is refused; the 64-bit sum keeps a huge length from wrapping.
  if (start > 0x1FFFFF || landing.length == 0 || std::uint64_t{start} + landing.length > 0x200000) {
    const std::string reason = "the landed range is empty or does not fit guest main RAM";
    psx::cpu::ExecutionResult fault;
    fault.reason = psx::cpu::ExecutionExitReason::fault;
    fault.pc = core.regs[psx::cpu::kPc];
    fault.message = "stock CdRead landing refused: " + reason;
    // Ends the slice with a fault at the current pc instead of running on over an unpublished
    // read.
    psx::cpu::requestExecutionExit(core, std::move(fault));
    ostrel::error("cd", "stock CdRead landing of {} byte(s) at 0x{:08X} from LBA {} was NOT published as an image: {}",
                  landing.length, landing.address, landing.lba, reason);
    return std::nullopt;
  }
  const GuestAddressRange landed{start, start + landing.length};
  // An empty window accepts any landing inside RAM; a non-empty one that does not hold it
  // publishes nothing and returns no digest.
  if (!window.empty() && !contains(physical(window), landed)) return std::nullopt;
  const Digest d = digest(ramBytes(core, landed));
  // Reuse needs the same content key and exactly one range equal to the landing; an overlap or
  // changed bytes registers a new image.
  if (const auto held = core.imageCatalog().resolve(landed)) {
    const auto description = core.imageCatalog().describe(*held);
    if (description && description->contentKey == d.key && description->ranges.size() == 1 &&
        description->ranges.front() == landed) {
      ostrel::debug("cd", "stock CdRead of {} sector(s) from LBA {} reuses image {} generation {}: same content at "
                    "0x{:08X}..0x{:08X}",
                    landing.sectors, landing.lba, held->id, held->generation, landed.begin, landed.end);
      return d;
    }
  }
  const psx::cpu::ImageIdentity id = activate(core, "CD read", landed, d);
  ostrel::debug("cd", "stock CdRead of {} sector(s) from LBA {} published as image {} generation {}: 0x{:08X}..0x{:08X}, "
                "SHA-256 {}",
                landing.sectors, landing.lba, id.id, id.generation, landed.begin, landed.end, d.hex);
  return d;
}

}  // namespace psx::code_module
