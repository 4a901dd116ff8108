// The identity of one code image in a machine's image catalogue: a catalogue id
// and the generation of its bytes. The catalogue (runtime/cpu/image_catalog.h)
// hands them out; the Core's tables keep them.
#pragma once

#include <cstdint>

namespace psx::cpu {

struct ImageIdentity {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

}  // namespace psx::cpu
