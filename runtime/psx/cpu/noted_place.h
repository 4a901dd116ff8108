// The precise screen place of a GTE-projected vertex, and the place as it is noted
// for a guest word or register: with the guest function that took it and the depth
// override it carries.
#pragma once

#include <cstdint>
#include <type_traits>

// Screen position in GPU pixel units (before the drawing offset), depth, the
// accumulated depth shift and the tag shared by the vertices of one model.
struct GtePlace {
  float x = 0.0f;
  float y = 0.0f;
  float depth = 0.0f;
  float w = 0.0f;
  std::uint32_t tag = 0;

  friend bool operator==(const GtePlace&, const GtePlace&) = default;
};

namespace psx::cpu {

struct NotedPlace {
  GtePlace place;
  // Entry of the guest function running when the place was taken; 0 when none.
  std::uint32_t site = 0;
  // The depth override a CTC2 to TRZ adopts from this place; zero for places
  // taken straight from the GTE.
  float overrideScale = 0.0f;
  float overrideOffset = 0.0f;
  float overrideWAdd = 0.0f;
  std::uint32_t overrideTag = 0;
  std::uint32_t overrideActive = 0;

  friend bool operator==(const NotedPlace&, const NotedPlace&) = default;
};

static_assert(sizeof(GtePlace) == 20);
static_assert(sizeof(NotedPlace) == 44);
static_assert(std::is_trivially_copyable_v<NotedPlace>);

}  // namespace psx::cpu

namespace psx::gte {

// A projected screen word (SXY) and its precise place.
struct ProjectedVertex {
  std::uint32_t sxy = 0;
  GtePlace place;
};

}  // namespace psx::gte
