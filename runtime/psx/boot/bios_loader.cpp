/*
 * Adapts the top-level PS-X EXE loader to the BIOS's LoadedExecutable result, copying the flag and
 * message, and the entry, gp and text address only when loading succeeded.
 */
#include "runtime/psx/boot/bios_loader.h"

#include "runtime/psx/boot/psx_exe.h"

namespace psx::cpu {

psx::hle::LoadedExecutable loadBiosExecutable(Core& core, std::span<const std::uint8_t> bytes,
                                              std::string_view imageName) {
  const PsxExeLoad load = loadTopLevelPsxExe(core, bytes, imageName);
  psx::hle::LoadedExecutable out;
  out.loaded = load.loaded;
  out.message = load.message;
  if (load.loaded) {
    out.entry = load.image.entry;
    out.gp = load.image.gp;
    out.loadAddress = load.image.textAddress;
  }
  return out;
}

}  // namespace psx::cpu
