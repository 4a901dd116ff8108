/*
 * Serves LoadExec. It takes the guest's file name and optional stack from a0 to a2, validates
 * both, reads the file through the FileReader and passes the bytes to the ExecutableLoader. On
 * success it sets sp and fp and asks the CPU loop to stop and resume at the new entry point. Every
 * failure goes through refuse, which logs the reason and puts kLoadExecRefused in v0, leaving the
 * running program in control. discPath and discFileReader provide the path form and the
 * disc-backed reader that the dispatcher is given.
 */
#include "runtime/psx/hle/load_exec.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/core/core.h"

namespace psx::hle {
namespace {

using namespace psx::cpu;

void refuse(Core& core, const std::string& reason) {
  ostrel::error("hle", "LoadExec refused: {}", reason);
  core.regs[kV0] = kLoadExecRefused;
}

}  // namespace

// For example, "dev:a/b.exe" becomes "a\b.exe". A name with no ':' keeps all its characters, with
// its slashes turned around.
std::string discPath(std::string_view name) {
  const std::size_t colon = name.find(':');
  std::string path(colon == std::string_view::npos ? name : name.substr(colon + 1));
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

FileReader discFileReader(psx::cd::Disc& disc) {
  // The lambda holds the Disc by reference, so the Disc must outlive every copy of the reader.
  return [&disc](std::string_view path, std::vector<std::uint8_t>& out) { return psx::cd::readDiscFile(disc, path, out); };
}

void dispatchLoadExec(Core& core, const FileReader& reader, const ExecutableLoader& loader) {
  const std::uint32_t nameAddress = core.regs[kA0];
  const std::uint32_t stackBase = core.regs[kA1];
  const std::uint32_t stackOffset = core.regs[kA2];

  char buffer[kLoadExecNameMax + 1];
  // A length of 0 covers both an empty string and a pointer the core could not read.
  const std::size_t length = core.readCString(nameAddress, buffer, sizeof buffer);
  if (length == 0) return refuse(core, fmt::format("the filename pointer 0x{:08X} is empty or unreadable", nameAddress));
  // A name that reaches the limit is accepted only if the guest byte right after kLoadExecNameMax
  // characters is NUL, so a name of exactly kLoadExecNameMax characters still loads.
  if (length >= kLoadExecNameMax && core.mem_r8(nameAddress + static_cast<std::uint32_t>(kLoadExecNameMax)) != 0) {
    return refuse(core, fmt::format("the filename at 0x{:08X} exceeds {} bytes", nameAddress, kLoadExecNameMax));
  }
  const std::string name(buffer, length);

  std::uint32_t stackTop = 0;
  // A stack base of 0 leaves sp and fp as they are.
  if (stackBase != 0) {
    // The 64-bit sum catches a base plus offset that wraps past 32 bits. host_ptr then checks that
    // the 4 bytes at the top are mapped guest memory.
    const std::uint64_t top = std::uint64_t{stackBase} + stackOffset;
    if (top > 0xFFFFFFFFu || core.host_ptr({static_cast<std::uint32_t>(top), 4}) == nullptr) {
      return refuse(core, fmt::format("its stack (base 0x{:08X}, offset 0x{:X}) is not guest memory", stackBase,
                                      stackOffset));
    }
    stackTop = static_cast<std::uint32_t>(top);
  }

  const std::string path = discPath(name);
  if (!reader) return refuse(core, fmt::format("no CD device is bound to this Core, so '{}' cannot be read", name));
  std::vector<std::uint8_t> bytes;
  if (!reader(path, bytes)) return refuse(core, fmt::format("'{}' is not readable from the disc as {}", name, path));
  if (!loader) return refuse(core, fmt::format("'{}': no executable loader is installed", name));

  const LoadedExecutable load = loader(core, bytes, name);
  if (!load.loaded) return refuse(core, fmt::format("'{}': {}", name, load.message));
  // sp and fp are changed only after a successful load, so a refused load leaves the caller's
  // stack untouched.
  if (stackBase != 0) {
    core.regs[kSp] = stackTop;
    core.regs[kFp] = stackTop;
  }
  core.regs[kV0] = 0;
  ostrel::info("hle", "LoadExec '{}': loaded at 0x{:08X}, entry 0x{:08X}, gp 0x{:08X}, sp 0x{:08X}", name,
               load.loadAddress, load.entry, load.gp, core.regs[kSp]);
  // A guest_return exit whose pc is the entry ends the current slice, and execution resumes at the
  // loaded program's entry.
  ExecutionResult exit;
  exit.reason = ExecutionExitReason::guest_return;
  exit.pc = load.entry;
  requestExecutionExit(core, std::move(exit));
}

}  // namespace psx::hle
