/*
 * Copies a parsed PS-X EXE into guest RAM and sets up the CPU to run it. On a parse failure the
 * parser's message is returned unchanged. Otherwise the text is copied, any BSS is zeroed, and
 * each written range is reported as executable. The text is then registered under the image name
 * with its digest, and pc, gp and, with a stack base, sp and fp are set. loadTopLevelPsxExe adds
 * the default stack and the top-level return address.
 */
#include "runtime/psx/boot/psx_exe.h"

#include <cstring>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/hle/code_module.h"

namespace psx::cpu {

PsxExeLoad loadPsxExeImage(Core& core, std::span<const std::uint8_t> bytes, std::string_view imageName) {
  PsxExeLoad load;
  PsxExeParse parsed = parsePsxExeImage(bytes);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    load.message = std::move(*message);
    return load;
  }
  const PsxExeImage& image = std::get<PsxExeImage>(parsed);
  load.image = image;
  if (imageName.empty()) {
    load.message = "PS-X EXE requires an image name";
    return load;
  }
  const auto input = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto ram = reinterpret_cast<std::uintptr_t>(core.ram());
  const std::uintptr_t ramEnd = ram + Core::kRamSize + Core::kScratchpadSize;
  // Rejects an input span that wraps the address space or overlaps RAM and the scratchpad, since
  // the copy below writes into that memory.
  if (input + bytes.size() < input || (input < ramEnd && input + bytes.size() > ram)) {
    load.message = "PS-X EXE input span aliases destination RAM or overflows its address range";
    return load;
  }

  const std::span<const std::uint8_t> text = bytes.subspan(kPsxExeHeaderBytes, image.textSize);
  std::memcpy(core.ram() + image.textStart, text.data(), text.size());
  notifyExecutableWrite(core, {image.textStart, image.textEnd}, ExecutableWriteSource::module_load);
  if (image.bssEnd > image.bssStart) {
    std::memset(core.ram() + image.bssStart, 0, image.bssEnd - image.bssStart);
    notifyExecutableWrite(core, {image.bssStart, image.bssEnd}, ExecutableWriteSource::module_load);
  }

  const psx::code_module::Digest digest = psx::code_module::digest(text);
  load.identity = core.imageCatalog().activate(std::string(imageName), {image.textStart, image.textEnd}, digest.key);
  core.regs[kPc] = image.entry;
  core.regs[kGp] = image.gp;
  if (image.stackBase != 0) core.regs[kSp] = core.regs[kFp] = image.initialSp;
  load.loaded = true;
  return load;
}

PsxExeLoad loadTopLevelPsxExe(Core& core, std::span<const std::uint8_t> bytes, std::string_view imageName) {
  PsxExeLoad load = loadPsxExeImage(core, bytes, imageName);
  if (!load.loaded) return load;
  // Only a header without a stack base gets the default; an explicit one was already set by
  // loadPsxExeImage.
  if (load.image.stackBase == 0) core.regs[kSp] = core.regs[kFp] = kDefaultStackTop;
  core.regs[kRa] = kTopLevelReturn;
  return load;
}

}  // namespace psx::cpu
