// Writes the PS-X EXE fuzz target's starting corpus: a few well-formed images with
// stacks, BSS and entries at their limits.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/runtime/psx/boot/exe_builder.h"

int main(int argc, char** argv) {
  using psx::boot::test::ExeSpec;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  ExeSpec plain;
  plain.textSize = 0x100;
  ExeSpec stacked = plain;
  stacked.stackBase = 0x801FFF00;
  stacked.stackOffset = 0x100;
  stacked.entry = 0x800100FC;
  ExeSpec bss = plain;
  bss.bssAddress = 0x80010100;
  bss.bssSize = 0x1000;
  bss.gp = 0x80018000;
  int n = 0;
  for (const ExeSpec& spec : {plain, stacked, bss}) {
    const auto bytes = psx::boot::test::buildExe(spec);
    std::ofstream file(out / ("seed" + std::to_string(n++) + ".exe"), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
