// The title's overlay loads: the native CdRead-with-callback leaf, the owed libcd
// completion callback, and the code-image catalogue kept in step with the overlay
// images in guest RAM (retired when overwritten, published once authenticated).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/guest_types.h"

class Core;

namespace tvl {

class TitleState;

namespace native {
inline constexpr std::uint32_t kLibcdReadCallbackWord = 0x8008AD10;
inline constexpr std::uint32_t kOverlayLoaderCallback = 0x80032110;
inline constexpr std::uint8_t kOverlayReadMode = 0x80;
}  // namespace native

inline constexpr std::string_view kArchiveName = "HOARDPK.DAT";
inline constexpr std::uint32_t kArchiveBytes = 0x101D6000;

struct CompletedDiscRead {
  std::uint32_t startSector = 0;
  std::uint32_t sectors = 0;
  std::uint32_t destination = 0;
  std::uint32_t mode = 0;
};

struct OverlayDescriptor {
  std::string_view name;
  std::uint32_t entryIndex = 0;
  std::uint32_t sectorOffset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t loadAddress = 0;
  std::uint64_t identity = 0;
};

// 64-bit FNV-1a from the title's starting value. An integrity check that the bytes
// are the image the table names, not a defence against a crafted image.
inline constexpr std::uint64_t kContentHashStart = 0xCBF29CE484222325ull;
// A descriptor identity not pinned from the title's disc yet.
inline constexpr std::uint64_t kIdentityNotPinned = 0;
std::uint64_t contentHash(std::span<const std::uint8_t> bytes, std::uint64_t state = kContentHashStart);

class OverlayImageOwner {
 public:
  friend class TitleState;  // the title's section of a save state
  struct Slot {
    psx::cpu::ImageIdentity identity;
    GuestAddressRange range;
    bool active = false;
  };

  OverlayImageOwner(std::span<const OverlayDescriptor> descriptors, std::optional<std::uint32_t> archiveStart);
  std::optional<std::uint32_t> locateArchive(Core& core);
  void retireOverwritten(Core& core, GuestAddressRange written);
  bool observeCompletedRead(Core& core, const CompletedDiscRead& read, bool loaderCallback);
  std::optional<std::size_t> takePending();
  void publishAfterCallback(Core& core, std::optional<std::size_t> index);
  std::size_t activeCount() const;
  const Slot& slot(std::size_t index) const { return slots_[index]; }
  std::optional<std::size_t> pending() const { return pending_; }

 private:
  std::span<const OverlayDescriptor> descriptors_;
  std::optional<std::uint32_t> archiveStart_;
  std::vector<Slot> slots_;
  // The identity first computed for each image whose identity is not pinned.
  std::vector<std::optional<std::uint64_t>> computed_;
  std::optional<std::size_t> pending_;
};

class DiscReadOwner {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit DiscReadOwner(std::span<const OverlayDescriptor> descriptors,
                         std::optional<std::uint32_t> archiveStart = std::nullopt)
      : overlays_(descriptors, archiveStart) {}
  void noteTransferComplete(Core& core, const std::optional<CompletedDiscRead>& read);
  void deliverIfDue(Core& core);
  void deliverPending(Core& core);
  OverlayImageOwner& overlays() { return overlays_; }
  bool owed() const { return owed_; }
  std::uint32_t delivered() const { return delivered_; }
  std::uint32_t polled() const { return polled_; }

 private:
  OverlayImageOwner overlays_;
  bool owed_ = false;
  std::uint32_t owedSp_ = 0;
  std::uint32_t delivered_ = 0;
  std::uint32_t polled_ = 0;
  // A publication owed when a polled completion took the completion: kept for the next one.
  std::optional<std::size_t> heldPublication_;
};

// Platform leaf: the title's CdRead with a completion callback.
void readWithCompletionCallback(Core& core);

}  // namespace tvl
