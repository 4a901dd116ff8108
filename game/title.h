// Tarvolo's title record. Every value that only the retail disc can give lives in
// this one file: the boot executable's SHA-256 stays empty until it is pinned, and
// the identity check then compares the size and every header value only.
#pragma once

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

// Where provisioned boot executables are kept, relative to the working directory.
inline constexpr const char* kProvisioningRoot = "scratch/raw";

}  // namespace tvl
