#include "runtime/psx/game/game_runtime.h"

namespace psx::game {

Admission GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  return psx::cpu::loadTopLevelPsxExe(core, bytes, "boot executable");
}

}  // namespace psx::game
