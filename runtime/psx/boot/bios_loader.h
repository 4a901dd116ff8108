// The loader the native BIOS uses for the programs it starts (LoadExec): the same
// checks and loading as the boot executable, BSS cleared, as a top-level program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/psx/hle/hle.h"

namespace psx::cpu {

psx::hle::LoadedExecutable loadBiosExecutable(Core& core, std::span<const std::uint8_t> bytes,
                                              std::string_view imageName);

}  // namespace psx::cpu
