/*
 * Tracks the title's native CdReads. Each completed read is checked against the overlay
 * descriptors, its owed libcd completion callback is run later as a guest call, and the code-image
 * catalogue is updated to match RAM. readWithCompletionCallback serves the read and hands it to
 * DiscReadOwner::noteTransferComplete, which has OverlayImageOwner retire the images the read
 * overwrote and mark a matching overlay pending. deliverIfDue or deliverPending then runs the
 * guest callback, and only after that publishes the pending image under its content hash. Only one
 * completion may be owed and one overlay pending at a time; a second of either is fatal.
 */
#include "game/disc_owners.h"

#include <fmt/format.h>

#include "game/guest_turns.h"
#include "game/title_runtime.h"
#include "ostrel/log.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

using namespace psx::cpu;  // register names

// Each byte is XORed in and the state then multiplied by the FNV prime modulo 2^64; an empty span
// returns state unchanged.
std::uint64_t contentHash(std::span<const std::uint8_t> bytes, std::uint64_t state) {
  for (const std::uint8_t b : bytes) {
    state ^= b;
    state *= 0x100000001B3ull;
  }
  return state;
}

namespace {
// Half-open ranges overlap when each starts before the other ends, so [0,4) and [4,8) do not
// overlap.
bool intersects(GuestAddressRange a, GuestAddressRange b) { return a.begin < b.end && b.begin < a.end; }

// Null when mappedMainRamRange refuses the span; otherwise the hash of exactly bytes bytes from
// the mapped offset.
std::optional<std::uint64_t> hashAt(Core& core, std::uint32_t address, std::uint32_t bytes) {
  const auto range = core.mappedMainRamRange(address, bytes);
  if (!range) return std::nullopt;
  return contentHash({core.ram() + range->begin, bytes});
}
}  // namespace

// Slots and computed hashes are indexed in step with descriptors. The span is held, not copied, so
// the descriptor table must outlive the owner.
OverlayImageOwner::OverlayImageOwner(std::span<const OverlayDescriptor> descriptors,
                                     std::optional<std::uint32_t> archiveStart)
    : descriptors_(descriptors),
      archiveStart_(archiveStart),
      slots_(descriptors.size()),
      computed_(descriptors.size()) {}

// A start that was given or found earlier is returned without a disc lookup. A lookup succeeds
// only when the file's size equals kArchiveBytes, and its LBA is then cached. Failures are not
// cached, so the next read tries again.
std::optional<std::uint32_t> OverlayImageOwner::locateArchive(Core& core) {
  if (archiveStart_) return archiveStart_;
  Game* game = boundGameOrNull(core);
  if (game == nullptr) {
    ostrel::error("tvl-overlay", "HOARDPK lookup has no bound Game disc");
    return std::nullopt;
  }
  const auto extent = game->disc.findFile(kArchiveName);
  if (extent && extent->size == kArchiveBytes) {
    archiveStart_ = extent->lba;
    ostrel::info("tvl-overlay", "HOARDPK.DAT located at LBA {} ({} bytes)", extent->lba, extent->size);
    return archiveStart_;
  }
  ostrel::error("tvl-overlay", "HOARDPK.DAT is absent or has the wrong byte size (found {})",
                extent ? extent->size : 0u);
  return std::nullopt;
}

void OverlayImageOwner::retireOverwritten(Core& core, GuestAddressRange written) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    // An empty written range retires every active slot; otherwise only the slots the write
    // overlaps are retired.
    if (!s.active || !(written.empty() || intersects(s.range, written))) continue;
    // The catalogue must still hold an active slot's identity; finding it gone is fatal.
    if (!core.imageCatalog().deactivate(s.identity)) {
      psx::fatalStop("tvl-overlay", fmt::format("active {} generation was already missing", descriptors_[i].name));
    }
    ostrel::info("tvl-overlay", "retired {} generation {} after disc write", descriptors_[i].name,
                 s.identity.generation);
    s.active = false;
  }
}

bool OverlayImageOwner::observeCompletedRead(Core& core, const CompletedDiscRead& read, bool loaderCallback) {
  // Stays default when the length passes 32 bits or the destination cannot be mapped.
  GuestAddressRange written;
  // Sectors are 2048 bytes, so 3 sectors write 6144 bytes. The 64-bit product cannot wrap before
  // the 32-bit check.
  const std::uint64_t length = std::uint64_t{read.sectors} * 2048;
  if (length <= 0xFFFFFFFFu) {
    if (auto r = core.mappedMainRamRange(read.destination, static_cast<std::uint32_t>(length))) written = *r;
  }
  ostrel::debug("tvl-overlay", "read LBA {} x{} sectors -> 0x{:08X} mode 0x{:02X}", read.startSector, read.sectors,
                read.destination, read.mode);
  // A zero-sector read retires nothing.
  if (read.sectors != 0) retireOverwritten(core, written);
  const auto start = locateArchive(core);
  // Without the archive's start no descriptor can be matched, and the read is rejected.
  if (!start) return false;
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    const OverlayDescriptor& d = descriptors_[i];
    // A descriptor matches on start sector and on its byte count rounded up to whole sectors: 5000
    // bytes need (5000+2047)/2048 = 3 sectors.
    if (*start + d.sectorOffset != read.startSector || (d.bytes + 2047) / 2048 != read.sectors) continue;
    // Once matched, the read must target the descriptor's load address in kOverlayReadMode, with
    // the overlay loader registered as the callback.
    if (!loaderCallback || read.destination != d.loadAddress || read.mode != native::kOverlayReadMode) {
      ostrel::error("tvl-overlay", "{} read used unexpected destination, mode, or callback", d.name);
      return false;
    }
    const auto hash = hashAt(core, d.loadAddress, d.bytes);
    if (!hash) {
      ostrel::error("tvl-overlay", "{} read does not fit mapped main RAM", d.name);
      return false;
    }
    // A pinned identity must equal the hash of the loaded bytes. An unpinned one is accepted, and
    // its hash is remembered so that a change can be reported.
    const bool pinned = d.identity != kIdentityNotPinned;
    if (pinned && *hash != d.identity) {
      ostrel::error("tvl-overlay", "{} read content identity {:016X} differs from authenticated {:016X}", d.name,
                    *hash, d.identity);
      return false;
    }
    // Only one image may wait for its callback; a second matching completion before delivery is
    // refused.
    if (pending_) {
      ostrel::error("tvl-overlay", "{} completed before earlier image callback was delivered", d.name);
      return false;
    }
    // The image stays pending until DiscReadOwner delivers the callback, and it is published only
    // then.
    pending_ = i;
    if (pinned) {
      ostrel::info("tvl-overlay", "authenticated {} read at LBA {} -> 0x{:08X} ({} exact bytes)", d.name,
                   read.startSector, d.loadAddress, d.bytes);
    } else if (computed_[i] != *hash) {
      // Said when the image is first met and whenever its bytes change.
      ostrel::warn("tvl-overlay",
                   "{} read at LBA {} -> 0x{:08X} ({} exact bytes) is accepted unchecked: its content identity is "
                   "not pinned; computed {:016X}{}",
                   d.name, read.startSector, d.loadAddress, d.bytes, *hash,
                   computed_[i] ? fmt::format(" (earlier {:016X})", *computed_[i]) : std::string());
      computed_[i] = *hash;
    } else {
      ostrel::info("tvl-overlay", "accepted {} read at LBA {} -> 0x{:08X} ({} exact bytes), identity {:016X}", d.name,
                   read.startSector, d.loadAddress, d.bytes, *hash);
    }
    return true;
  }
  // A read that matches no descriptor is accepted, having done no more than the retirement above.
  return true;
}

// Hands over the pending index and clears it, so each pending image is taken once.
std::optional<std::size_t> OverlayImageOwner::takePending() {
  const auto p = pending_;
  pending_.reset();
  return p;
}

// The image is hashed again after the callback has run, so the published identity covers the bytes
// as they stand then. An earlier generation of the slot is deactivated first, and its loss from
// the catalogue is fatal.
void OverlayImageOwner::publishAfterCallback(Core& core, std::optional<std::size_t> index) {
  if (!index) return;
  const OverlayDescriptor& d = descriptors_[*index];
  const auto range = core.mappedMainRamRange(d.loadAddress, d.bytes);
  if (!range) psx::fatalStop("tvl-overlay", fmt::format("{} completed callback with no mapped image bytes", d.name));
  const std::uint64_t hash = contentHash({core.ram() + range->begin, d.bytes});
  Slot& s = slots_[*index];
  if (s.active && !core.imageCatalog().deactivate(s.identity)) {
    psx::fatalStop("tvl-overlay", fmt::format("{} old generation was already missing at publication", d.name));
  }
  s.identity = core.imageCatalog().activate(std::string(d.name), *range, hash);
  s.range = *range;
  s.active = true;
  ostrel::info("tvl-overlay", "published {} generation {} as [{:08X},{:08X})", d.name, s.identity.generation,
               range->begin, range->end);
}

// Counts the slots whose image is currently published.
std::size_t OverlayImageOwner::activeCount() const {
  std::size_t n = 0;
  for (const Slot& s : slots_) n += s.active ? 1 : 0;
  return n;
}

void DiscReadOwner::noteTransferComplete(Core& core, const std::optional<CompletedDiscRead>& read) {
  if (owed_) psx::fatalStop("tvl-disc", "a second native CdRead completed with the previous completion still owed");
  // The callback word is read at completion. When it is non-zero the callback becomes owed and sp
  // is noted; when it is zero the caller is taken to poll.
  const std::uint32_t callback = core.mem_r32(native::kLibcdReadCallbackWord);
  // Any image-contract failure in a completed read is fatal.
  if (read && !overlays_.observeCompletedRead(core, *read, callback == native::kOverlayLoaderCallback)) {
    psx::fatalStop("tvl-disc", "completed CdRead did not satisfy the title image contract");
  }
  if (callback != 0) {
    owed_ = true;
    owedSp_ = core.regs[kSp];
    return;
  }
  ++polled_;
  ostrel::info("tvl-disc", "native CdRead {} completed with no registered libcd callback; its caller polls CdReadSync",
               polled_);
}

void DiscReadOwner::deliverIfDue(Core& core) {
  // The owed callback runs once sp is above the value noted at completion: noted 0x801FFE00, it
  // runs at 0x801FFE10 and waits at 0x801FFE00.
  if (owed_ && core.regs[kSp] > owedSp_) deliverPending(core);
}

void DiscReadOwner::deliverPending(Core& core) {
  if (!owed_) return;
  owed_ = false;
  const std::optional<std::size_t> pending = overlays_.takePending();
  // The word is read again because it can change between completion and delivery.
  const std::uint32_t callback = core.mem_r32(native::kLibcdReadCallbackWord);
  // With the callback withdrawn, the completion counts as polled, and a pending image is held
  // rather than published.
  if (callback == 0) {
    ++polled_;
    if (pending) {
      // Dropping it would leave the image unpublished for good: keep it for the next completion.
      ostrel::warn("tvl-disc", "libcd callback withdrawn before delivery; the overlay publication waits for the next "
                               "completion");
      heldPublication_ = pending;
    }
    return;
  }
  // The callback receives a0=2 and a1=0. All registers are restored afterwards, so the interrupted
  // guest code sees nothing of this call.
  const auto saved = core.regs;
  core.regs[kA0] = 2;
  core.regs[kA1] = 0;
  guest::callToReturn(core, callback, "TVL libcd completion callback");
  // A held publication is published first, unless it has the same index as the new pending one,
  // which is published right after. Both happen only after the callback has run.
  if (heldPublication_ && heldPublication_ != pending) overlays_.publishAfterCallback(core, heldPublication_);
  heldPublication_.reset();
  overlays_.publishAfterCallback(core, pending);
  core.regs = saved;
  ++delivered_;
  ostrel::info("tvl-disc", "delivered libcd read-completion callback {} -> 0x{:08X}", delivered_, callback);
}

void readWithCompletionCallback(Core& core) {
  DiscReadOwner& owner = session(core).discRead;
  // Any owed callback is delivered before this read starts, so the owed flag is clear when this
  // read completes.
  owner.deliverPending(core);
  const psx::cd::LibcdHost* host = core.libcd();
  // Without a libcd host the start sector is recorded as -1 cast to unsigned, 0xFFFFFFFF. The
  // record is captured before serveRead runs, with a0 as the sector count, a1 as the destination
  // and a2 as the mode.
  const std::int32_t position = host != nullptr ? host->state.stockPosition : -1;
  const CompletedDiscRead read{static_cast<std::uint32_t>(position), core.regs[kA0], core.regs[kA1], core.regs[kA2]};
  psx::cd::StockLibcd::serveRead(core);
  // A v0 of zero from serveRead is treated as a failed read.
  if (core.regs[kV0] == 0) {
    // A damaged sector ends the run at the end of this step, with the player told why.
    const psx::cd::Disc* disc = host != nullptr ? host->controller.disc() : nullptr;
    if (const auto damage = disc != nullptr ? disc->damage() : std::nullopt) {
      ostrel::error("tvl-disc", "native CdRead met the damaged sector at {}; the completion callback is not delivered",
                    psx::cd::Disc::describePosition(damage->lba));
      return;
    }
    // A failure with no damaged sector is fatal.
    psx::fatalStop("tvl-disc", "native CdRead failed; the retail completion callback cannot be delivered");
  }
  owner.noteTransferComplete(core, read);
}

}  // namespace tvl
