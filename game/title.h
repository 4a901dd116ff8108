// Tarvolo's title record. Every value that only the retail disc can give lives in
// this one file: the boot executable's SHA-256 stays empty until it is pinned, and
// the identity check then compares the size and every header value only.
#pragma once

#include <cstdint>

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

// The routines the runtime serves natively, at their places in the boot executable:
// the VSync frame boundary and the CD library. These are the skeleton program's
// places (the demo disc's stub table); the retail executable's go here once known.
struct NativeRoutines {
  std::uint32_t vsync = 0;
  std::uint32_t cdSearchFile = 0;
  std::uint32_t cdRead = 0;
  std::uint32_t cdReadSync = 0;
  std::uint32_t cdControl = 0;
  std::uint32_t cdControlF = 0;
  std::uint32_t cdGetSector = 0;
  std::uint32_t cdReadySlot = 0;  // the word holding libcd's ready callback
};

inline constexpr NativeRoutines kNativeRoutines{
    .vsync = 0x80010000,
    .cdSearchFile = 0x80010008,
    .cdRead = 0x80010010,
    .cdReadSync = 0x80010018,
    .cdControl = 0x80010020,
    .cdControlF = 0x80010028,
    .cdGetSector = 0x80010030,
    .cdReadySlot = 0x80010038,
};

// Where provisioned boot executables are kept, relative to the working directory.
inline constexpr const char* kProvisioningRoot = "scratch/raw";

}  // namespace tvl
