// Precise screen places of GTE-projected vertices, followed through registers
// and guest RAM words so that drawing can be re-rendered at sub-pixel precision.
#pragma once

#include <cstdint>

namespace psx {
class WriteRollback;
}

namespace psx::cpu {

class VertexPlaces {
 public:
  explicit VertexPlaces(WriteRollback& rollback);
  ~VertexPlaces();
  VertexPlaces(const VertexPlaces&) = delete;
  VertexPlaces& operator=(const VertexPlaces&) = delete;

  // Whether the presence table exists (it is allocated on first use).
  bool hasTable() const;
  // Whether the guest word with that index holds a place.
  bool hasPlace(std::uint32_t wordIndex) const;
  void unplace(std::uint32_t wordIndex);
  void forgetSpan(std::uint32_t address, std::uint32_t length);
  void keepPlaces(std::uint32_t address, std::uint32_t length);
};

}  // namespace psx::cpu
