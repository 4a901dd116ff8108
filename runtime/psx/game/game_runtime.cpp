/*
 * Supplies the GameRuntime defaults that need code: the boot executable goes through the top-level
 * PSX-EXE loader, and show deadlines and panel logos come from the Core's owner when that owner is
 * a MachineHost.
 */
#include "runtime/psx/game/game_runtime.h"

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"

namespace psx::game {

Admission GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  return psx::cpu::loadTopLevelPsxExe(core, bytes, "boot executable");
}

namespace {

// Null when the Core has no owner or its owner is not a MachineHost; both callers then answer
// nullopt.
MachineHost* machineHost(Core& core) { return dynamic_cast<MachineHost*>(core.owner()); }

}  // namespace

std::optional<double> GameRuntime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
  MachineHost* host = machineHost(core);
  return host != nullptr ? host->subframeDeadline(cadence) : std::nullopt;
}

std::optional<psx::host::LogoImage> GameRuntime::panelLogo(Core& core) const {
  const std::span<const psx::present::LogoTexture> textures = logoTextures();
  if (textures.empty()) return std::nullopt;
  MachineHost* host = machineHost(core);
  if (host == nullptr || !showsOwnLogo(core)) return std::nullopt;
  return host->drawnLogo(textures);
}

}  // namespace psx::game
