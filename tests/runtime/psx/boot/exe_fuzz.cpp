// libFuzzer entry for the PS-X EXE header check: any input either is refused with a
// message or parses into values that all lie where loading may write them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "runtime/psx/boot/psx_exe.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace psx::cpu;
  const PsxExeParse parsed = parsePsxExeImage({data, size});
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    require(!message->empty());
    return 0;
  }
  const PsxExeImage& image = std::get<PsxExeImage>(parsed);
  require(size >= kPsxExeHeaderBytes && size - kPsxExeHeaderBytes >= image.textSize);
  require(image.textStart >= kUserRamStart && image.textStart < image.textEnd && image.textEnd <= kMainRamBytes);
  require(image.textEnd - image.textStart == image.textSize);
  std::uint32_t entry = 0;
  require(mainRamOffset(image.entry, false, entry) && entry >= image.textStart && entry + 4 <= image.textEnd);
  require(image.bssStart <= image.bssEnd && image.bssEnd <= kMainRamBytes);
  require(image.bssStart == image.bssEnd || image.bssStart >= kUserRamStart);
  if (image.stackBase != 0) {
    std::uint32_t top = 0;
    require(image.initialSp % 4 == 0 && mainRamOffset(image.initialSp, true, top));
  }
  return 0;
}
