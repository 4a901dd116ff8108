/*
 * Runs guest test programs on the real executor: PS-X EXE images are loaded into the Core, and
 * each program's ELF symbols can be looked up by name. loadPsxExe checks the header, copies the
 * text into RAM, drops compiled code over it, publishes a code image keyed by the text's digest
 * and sets up the entry registers. GuestFixture::SetUp installs the same loader for the Hle's
 * LoadExec, load pairs a .exe with its .elf from GUEST_DIR, and run calls a function so that it
 * returns to the sentinel address.
 */
#include "tests/runtime/psx/hle/guest_machine.h"

#include <cstring>
#include <stdexcept>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/hle/code_module.h"
#include "tests/guest/guest_files.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

using guest_test::elfSymbols;
using guest_test::le;

}  // namespace

std::vector<std::uint8_t> readBinary(const std::string& path) { return guest_test::readFile(path); }

LoadedExecutable loadPsxExe(Core& core, std::span<const std::uint8_t> bytes, std::string_view name) {
  LoadedExecutable out;
  // The 0x800-byte minimum covers the header, and it also keeps the later bytes.size() - 0x800
  // from going below zero.
  if (bytes.size() < 0x800 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0) {
    out.message = "invalid PS-X EXE magic";
    return out;
  }
  out.entry = le<std::uint32_t>(bytes, 0x10);
  out.gp = le<std::uint32_t>(bytes, 0x14);
  out.loadAddress = le<std::uint32_t>(bytes, 0x18);
  const auto size = le<std::uint32_t>(bytes, 0x1C);
  const auto stack = le<std::uint32_t>(bytes, 0x30) + le<std::uint32_t>(bytes, 0x34);
  // Refuses a size that would read past the file rather than copying a short payload.
  if (size > bytes.size() - 0x800) {
    out.message = "truncated PS-X EXE text payload";
    return out;
  }
  const std::span<const std::uint8_t> text = bytes.subspan(0x800, size);
  core.mem_write(out.loadAddress, text, ExecutableWriteSource::module_load);
  const GuestAddressRange range{out.loadAddress & 0x1FFFFFFF, (out.loadAddress & 0x1FFFFFFF) + size};
  core.dynarecExecutor().invalidate({out.loadAddress, out.loadAddress + size}, ExecutableWriteSource::module_load);
  psx::code_module::activate(core, name, range, psx::code_module::digest(text));
  core.regs[kPc] = out.entry;
  core.regs[kGp] = out.gp;
  core.regs[kSp] = core.regs[kFp] = stack != 0 ? stack : 0x801FFFF0;
  // ra is the sentinel, so a return from the entry point ends the run as returned.
  core.regs[kRa] = kReturnSentinel;
  out.loaded = true;
  return out;
}

std::uint32_t GuestProgram::at(const std::string& name) const {
  const auto it = symbols.find(name);
  if (it == symbols.end()) throw std::runtime_error("no guest symbol " + name);
  return it->second;
}

void GuestFixture::SetUp() {
  HleFixture::SetUp();
  hle().setExecutableLoader(&loadPsxExe);
}

GuestProgram GuestFixture::load(const std::string& name) {
  const std::string base = std::string(GUEST_DIR) + "/" + name;
  const std::vector<std::uint8_t> exe = readBinary(base + ".exe");
  GuestProgram program;
  program.load = loadPsxExe(*core, exe, name);
  if (!program.load.loaded) throw std::runtime_error(program.load.message);
  program.symbols = elfSymbols(readBinary(base + ".elf"));
  // The ELF's _gp, when present, overrides the gp taken from the EXE header.
  if (program.symbols.count("_gp")) core->regs[kGp] = program.symbols["_gp"];
  return program;
}

ExecutionResult GuestFixture::run(std::uint32_t pc, std::uint32_t sp) {
  core->regs[kRa] = kReturnSentinel;
  core->regs[kSp] = sp;
  // Runs with no arguments under a fixed budget; a program that runs past it comes back as not
  // returned.
  return dispatchGuestWithArguments(*core, pc, std::span<const std::uint32_t>{}, ExecutionBudget{50'000'000, 10'000});
}

}  // namespace psx::hle::test
