/*
 * Implements the test fixture. SetUp builds the log capture, the Core and then the owner bound to
 * that core, and TearDown frees them in the reverse order. load copies a PS-X EXE's text into
 * guest memory as a module load and reads the symbols from the matching ELF. It then activates one
 * code image over the loaded range and sets gp, sp and ra. call resets ra and sp before each
 * dispatch, so every call starts from the same stack top and returns to the sentinel.
 */
#include "tests/runtime/cpu/machine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/cpu/guest_call.h"
#include "tests/guest/guest_files.h"

namespace psx::cpu::test {

namespace {

using guest_test::elfSymbols;
using guest_test::le;
using guest_test::readFile;

}  // namespace

// An unknown name throws instead of yielding a default address.
std::uint32_t GuestProgram::at(const std::string& name) const {
  const auto it = symbols.find(name);
  if (it == symbols.end()) throw std::runtime_error("no guest symbol " + name);
  return it->second;
}

void MachineFixture::SetUp() {
  // All log channels are enabled for capture; TearDown turns them all off again.
  ostrel::enable_channels("all");
  log = std::make_unique<psx::test::LogCapture>();
  core = std::make_unique<Core>(runtime);
  owner = std::make_unique<TestOwner>(*core);
}

void MachineFixture::TearDown() {
  // The owner goes first because it was constructed over *core and must not outlive it.
  owner.reset();
  core.reset();
  log.reset();
  ostrel::enable_channels("");
}

GuestProgram MachineFixture::load(std::string_view name) {
  const std::string base = std::string(GUEST_DIR) + "/" + std::string(name);
  const std::vector<std::uint8_t> exe = readFile(base + ".exe");
  // The text follows a 2048-byte header. The header fields read below are little-endian words at
  // 0x10 (entry), 0x14 (gp), 0x18 (text address) and 0x1C (text size).
  if (exe.size() < 2048 || std::memcmp(exe.data(), "PS-X EXE", 8) != 0) throw std::runtime_error("not a PS-X EXE");
  GuestProgram program;
  program.entry = le<std::uint32_t>(exe, 0x10);
  program.gp = le<std::uint32_t>(exe, 0x14);
  const auto textAddress = le<std::uint32_t>(exe, 0x18);
  const auto textSize = le<std::uint32_t>(exe, 0x1C);
  // The earlier size check guarantees exe.size() - 2048 cannot wrap here.
  if (textSize > exe.size() - 2048) throw std::runtime_error("PS-X EXE text does not fit");
  core->mem_write(textAddress, std::span<const std::uint8_t>(exe.data() + 2048, textSize),
                  ExecutableWriteSource::module_load);
  program.symbols = elfSymbols(readFile(base + ".elf"));
  // The loaded end is the larger of the text end and the ELF's _end, so space past the text that
  // _end covers falls inside the image.
  program.end = std::max(textAddress + textSize, program.symbols.count("_end") ? program.symbols["_end"] : 0);
  // Masking with 0x1FFFFFFF gives physical addresses, so a range starting at 0x80010000 is
  // activated as starting at 0x00010000.
  image = core->imageCatalog().activate(std::string(name), {textAddress & 0x1FFFFFFF, program.end & 0x1FFFFFFF}, 1);
  // The ELF's _gp takes precedence over the header's gp.
  core->regs[kGp] = program.symbols.count("_gp") ? program.symbols["_gp"] : program.gp;
  core->regs[kSp] = kStackTop;
  core->regs[kRa] = kSentinel;
  return program;
}

ExecutionResult MachineFixture::call(std::uint32_t pc, std::vector<std::uint32_t> arguments, ExecutionBudget budget) {
  core->regs[kRa] = kSentinel;
  core->regs[kSp] = kStackTop;
  return dispatchGuestWithArguments(*core, pc, arguments, budget);
}

bool MachineFixture::logged(std::string_view text) const {
  // True when any captured entry contains the text as a substring.
  const auto entries = log->entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.text.find(text) != std::string::npos; });
}

}  // namespace psx::cpu::test
