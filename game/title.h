// Tarvolo's title record. Every value that only the retail disc can give lives in
// this one file: the boot executable's SHA-256 stays empty until it is pinned, and
// the identity check then compares the size and every header value only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "demo/skeleton_overlays.h"
#include "game/disc_owners.h"
#include "game/frame_callbacks.h"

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

// The six overlay images of the title's archive, by their retail geometry. Their
// content identities are not pinned yet: until they are, an image read at its place is
// accepted with a warning that prints the identity computed from its bytes, and the
// code-image catalogue takes that identity. Names are the archive entry numbers.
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
inline constexpr std::array<std::string_view, kOverlayCount> kOverlayNames = {"OVL225", "OVL226", "OVL229",
                                                                              "OVL230", "OVL231", "OVL233"};
constexpr OverlayDescriptor overlay(std::size_t row) {
  const OverlayGeometry& g = kOverlayGeometry[row];
  return {kOverlayNames[row], g.entryIndex, g.sectorOffset, g.bytes, g.loadAddress, kIdentityNotPinned};
}
// The skeleton disc's images over the same geometry, with its names and the identities
// of the bytes its build writes: the demo's own table.
constexpr OverlayDescriptor demoOverlay(std::size_t row) {
  const OverlayGeometry& g = kOverlayGeometry[row];
  return {skeleton::kOverlayNames[row], g.entryIndex, g.sectorOffset, g.bytes, g.loadAddress,
          skeleton::overlayIdentity(g.entryIndex, g.bytes, kContentHashStart)};
}
}  // namespace detail
inline constexpr std::array<OverlayDescriptor, kOverlayCount> kOverlayDescriptors{
    detail::overlay(0), detail::overlay(1), detail::overlay(2),
    detail::overlay(3), detail::overlay(4), detail::overlay(5)};
inline constexpr std::array<OverlayDescriptor, kOverlayCount> kDemoOverlayDescriptors{
    detail::demoOverlay(0), detail::demoOverlay(1), detail::demoOverlay(2),
    detail::demoOverlay(3), detail::demoOverlay(4), detail::demoOverlay(5)};

// The demo's own routines, bound only when the demo's own boot executable runs (the
// skeleton disc's, known by its digest, skeleton::kExecutableSha256). Its movie
// player's routines lie where the retail executable keeps other code.
inline constexpr std::array<PlatformLeaf, 2> kDemoLeaves{{
    {0x80076F40, &movieStart},  // the decoder's tables into the MDEC
    {0x80076F48, &movieVlc},    // one frame's bitstream into MDEC codes
}};

// The title's draw section and the guest tables its in-between replay reads.
namespace draw {
inline constexpr std::uint32_t kReturn = 0x80037854;      // the frame-timing call site (from the draw point)
inline constexpr std::uint32_t kSubmitFrom = 0x800377A4;  // the chain's submission, left out of a replay
inline constexpr std::uint32_t kSubmitTo = 0x800377C8;
inline constexpr std::uint32_t kContextWord = 0x8008D2AC;  // a0: the draw context
inline constexpr std::uint32_t kArgumentWord = 0x8008D2B0;  // a1
inline constexpr std::uint32_t kContextOrderingTable = 0x25C;
inline constexpr std::uint32_t kOrderingTableHead = 0xFFC;  // the last of 1024 links
inline constexpr std::uint32_t kViews = 0x80096C88;
inline constexpr std::uint32_t kViewStride = 0x110;
inline constexpr std::uint32_t kViewCount = 4;
inline constexpr std::uint32_t kPoolHead = 0x80098424;
inline constexpr std::uint32_t kPoolCount = 0x80098430;
inline constexpr std::uint32_t kPoolRecordSize = 0x80098434;
inline constexpr std::uint32_t kPoolBase = 0x8009843C;
inline constexpr std::uint32_t kPoolSlots = 128;
inline constexpr std::array<std::uint32_t, 4> kInstanceStrides{0xFC, 0x184, 0x20C, 0x294};
inline constexpr std::uint32_t kDrivers = 0x8009900C;
inline constexpr std::uint32_t kDriverCount = 8;
}  // namespace draw

// Where provisioned boot executables are kept, relative to the working directory.
inline constexpr const char* kProvisioningRoot = "scratch/raw";

}  // namespace tvl
