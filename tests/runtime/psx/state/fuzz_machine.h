// The machine the state loader's fuzz target restores into: the test machine's
// Core with the real BIOS, CD controller, libcd state, SPU, MDEC, pad port and a
// memory card in a private directory. Built once per process.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/state/machine_state.h"

namespace statefuzz {

psx::state::StateMachine& machine();
// A state of the machine as it is: a well-formed file to start mutating from.
std::vector<std::uint8_t> seed();
// The first seed with machine section `index` (table order) replaced by `payload`.
std::vector<std::uint8_t> withSection(std::size_t index, std::span<const std::uint8_t> payload);
// The payload of section `index` of the first seed.
std::vector<std::uint8_t> sectionOfSeed(std::size_t index);

}  // namespace statefuzz
