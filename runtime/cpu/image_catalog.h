// The active guest code images of one machine (boot executable, modules,
// overlays) and the attribution of guest addresses to them, so that native
// overrides bind to one image and never fire for another at the same place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/image_identity.h"

namespace psx::cpu {

struct ImageDescription {
  std::string name;
  std::uint64_t contentKey = 0;
  std::vector<GuestAddressRange> ranges;  // physical addresses
  friend bool operator==(const ImageDescription&, const ImageDescription&) = default;
};

class ImageCatalog {
 public:
  struct Entry {
    std::string name;
    std::vector<GuestAddressRange> ranges;
    std::uint64_t contentKey = 0;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    bool active = false;
  };

  // `codeRevision` is the machine's code revision counter, bumped on every change.
  explicit ImageCatalog(std::uint64_t& codeRevision);
  ~ImageCatalog();
  ImageCatalog(const ImageCatalog&) = delete;
  ImageCatalog& operator=(const ImageCatalog&) = delete;

  ImageIdentity activate(std::string name, GuestAddressRange range, std::uint64_t contentKey);
  bool deactivate(ImageIdentity identity);
  // Removes a physical range from an active image; the ranges left (0: none or unknown).
  // An invalid range throws std::invalid_argument.
  std::size_t subtractRange(ImageIdentity identity, GuestAddressRange range);
  // The newest active image owning pc & 0x1FFFFFFF.
  std::optional<ImageIdentity> resolve(std::uint32_t pc) const;
  // The newest active image whose first overlapping range wholly holds the range.
  std::optional<ImageIdentity> resolve(GuestAddressRange range) const;
  std::size_t activeCount() const;
  std::vector<ImageDescription> activeResidencies() const;
  // The identities of the active images, in the order of activeResidencies.
  std::vector<ImageIdentity> activeIdentities() const;
  // Keeps the matching prefix of active images, replaces the rest with the list.
  void adopt(const std::vector<ImageDescription>& images);
  std::optional<ImageDescription> describe(ImageIdentity identity) const;
  std::uint64_t revision() const { return revision_; }

 private:
  void changed();
  Entry* findActive(ImageIdentity identity);

  std::uint64_t& codeRevision_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextGeneration_ = 1;
  std::uint64_t revision_ = 0;
};

}  // namespace psx::cpu
