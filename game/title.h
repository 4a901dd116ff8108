// Tarvolo's title record. Every value that only the retail disc can give lives in
// this one file: the boot executable's SHA-256 stays empty until it is pinned, and
// the identity check then compares the size and every header value only.
#pragma once

#include <array>
#include <cstdint>

#include "demo/skeleton_overlays.h"
#include "game/disc_owners.h"

#include "runtime/psx/catalog/title_identity.h"

namespace tvl {

inline constexpr psx::host::TitleIdentity kTitle{
    .title = "TVL: Tarvolo",
    .serial = "QVXD_517.08",
    .shortId = "tvl",
    .executableSize = 0x7E000,
    .executableSha256 = "",
    .entry = 0x8007793C,
    .globalPointer = 0,
    .textAddress = 0x80010000,
    .textSize = 0x7D800,
    .stackAddress = 0x801FFFF0,
    .stackOffset = 0,
    .discVariable = "VARNELT_TVL_DISC",
    .bootExecutable = "QVXD_517.08",
};

// The six overlay images of the title's archive. The retail entry names and content
// identities are not known yet; until they are, the table carries the skeleton
// disc's (its build supplies them), over the retail geometry.
inline constexpr std::uint32_t kOverlayCount = 6;
namespace detail {
struct OverlayGeometry {
  std::uint32_t entryIndex, sectorOffset, bytes, loadAddress;
};
inline constexpr std::array<OverlayGeometry, kOverlayCount> kOverlayGeometry{{
    {225, 53414, 2828, 0x8009F6FC},
    {226, 53416, 44216, 0x800A0CB8},
    {229, 53477, 34388, 0x800A0CB8},
    {230, 53494, 44612, 0x800AB9F0},
    {231, 53516, 60248, 0x800AB9F0},
    {233, 53566, 56844, 0x800AB9F0},
}};
constexpr OverlayDescriptor overlay(std::size_t row) {
  const OverlayGeometry& g = kOverlayGeometry[row];
  return {skeleton::kOverlayNames[row], g.entryIndex, g.sectorOffset, g.bytes, g.loadAddress,
          skeleton::overlayIdentity(g.entryIndex, g.bytes, kContentHashStart)};
}
}  // namespace detail
inline constexpr std::array<OverlayDescriptor, kOverlayCount> kOverlayDescriptors{
    detail::overlay(0), detail::overlay(1), detail::overlay(2),
    detail::overlay(3), detail::overlay(4), detail::overlay(5)};

// Where provisioned boot executables are kept, relative to the working directory.
inline constexpr const char* kProvisioningRoot = "scratch/raw";

}  // namespace tvl
