// Which primitives the record path depth-tests: the title names draw sites and
// how each is tested; a primitive whose site matches an entry is tested.
#pragma once

#include <cstdint>
#include <vector>

namespace psx::present {

struct DepthTest {
  enum Kind : std::uint8_t { plain = 0, always = 1, model = 2 };
  struct Entry {
    std::uint32_t key = 0;
    std::uint8_t kind = plain;
    float bias = 0.0f;
  };
  std::vector<Entry> entries;

  const Entry* find(std::uint32_t key) const {
    for (const Entry& e : entries) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
};

}  // namespace psx::present
