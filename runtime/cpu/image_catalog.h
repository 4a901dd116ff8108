// The active guest code images of one machine and the attribution of guest
// addresses to them.
#pragma once

#include <cstdint>

namespace psx::cpu {

class ImageCatalog {
 public:
  // `revision` is the machine's code revision counter, bumped on every change.
  explicit ImageCatalog(std::uint64_t& revision);
  ~ImageCatalog();
  ImageCatalog(const ImageCatalog&) = delete;
  ImageCatalog& operator=(const ImageCatalog&) = delete;
};

}  // namespace psx::cpu
