// Guest test programs run on the real executor in a machine whose BIOS is the
// real Hle: a PS-X EXE loader (also LoadExec's loader here) and ELF symbols.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "runtime/cpu/execution_control.h"
#include "runtime/psx/hle/hle.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {

inline constexpr std::uint32_t kStackTop = 0x801FFF00;

std::vector<std::uint8_t> readBinary(const std::string& path);

// Copies a PS-X EXE's text into RAM, drops compiled code over it, activates its
// image and sets pc, gp, sp, fp and ra as the title runtime's loader does.
LoadedExecutable loadPsxExe(Core& core, std::span<const std::uint8_t> bytes, std::string_view name);

struct GuestProgram {
  LoadedExecutable load;
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t at(const std::string& name) const;
};

class GuestFixture : public HleFixture {
 protected:
  void SetUp() override;
  GuestProgram load(const std::string& name);
  // Calls a guest function to the sentinel return address with a fresh stack.
  psx::cpu::ExecutionResult run(std::uint32_t pc, std::uint32_t sp = kStackTop);
};

}  // namespace psx::hle::test
