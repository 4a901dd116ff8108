// libFuzzer entry for the ELF to PS-X EXE converter: any input either converts or is
// refused with a message; the sanitizers catch everything else.
#include <cstdint>
#include <vector>

#include "tools/elf_to_psxexe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const std::vector<std::uint8_t> exe = elf2psxexe::convert(std::vector<std::uint8_t>(data, data + size), 0);
    if (exe.size() < 2048 || exe.size() % 2048 != 0) __builtin_trap();
  } catch (const elf2psxexe::Failure&) {
  }
  return 0;
}
