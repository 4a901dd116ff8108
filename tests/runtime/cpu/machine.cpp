#include "tests/runtime/cpu/machine.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/cpu/guest_call.h"

namespace psx::cpu::test {

namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T le(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + sizeof(T) > b.size()) throw std::runtime_error("truncated file");
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// The named symbols of an ELF32 little-endian file's symbol table.
std::map<std::string, std::uint32_t> elfSymbols(const std::vector<std::uint8_t>& elf) {
  std::map<std::string, std::uint32_t> out;
  const auto shoff = le<std::uint32_t>(elf, 0x20);
  const auto shentsize = le<std::uint16_t>(elf, 0x2E);
  const auto shnum = le<std::uint16_t>(elf, 0x30);
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (le<std::uint32_t>(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
    const auto offset = le<std::uint32_t>(elf, sh + 0x10);
    const auto size = le<std::uint32_t>(elf, sh + 0x14);
    const auto link = le<std::uint32_t>(elf, sh + 0x18);
    const std::size_t strSh = shoff + std::size_t{link} * shentsize;
    const auto strOffset = le<std::uint32_t>(elf, strSh + 0x10);
    for (std::uint32_t s = 0; s + 16 <= size; s += 16) {
      const auto name = le<std::uint32_t>(elf, offset + s);
      const auto value = le<std::uint32_t>(elf, offset + s + 4);
      if (name == 0) continue;
      out[std::string(reinterpret_cast<const char*>(elf.data() + strOffset + name))] = value;
    }
  }
  return out;
}

}  // namespace

std::uint32_t TestOwner::cdDmaRead(std::uint32_t* words, std::uint32_t count) {
  std::uint32_t taken = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!cdFifo.empty()) {
      words[i] = cdFifo.front();
      cdFifo.pop_front();
      ++taken;
    } else {
      words[i] = 0;
    }
  }
  return taken;
}

std::uint32_t GuestProgram::at(const std::string& name) const {
  const auto it = symbols.find(name);
  if (it == symbols.end()) throw std::runtime_error("no guest symbol " + name);
  return it->second;
}

void MachineFixture::SetUp() {
  ostrel::enable_channels("all");
  log = std::make_unique<psx::platform::test::LogCapture>();
  core = std::make_unique<Core>(runtime);
  owner = std::make_unique<TestOwner>(*core);
}

void MachineFixture::TearDown() {
  owner.reset();
  core.reset();
  log.reset();
  ostrel::enable_channels("");
}

GuestProgram MachineFixture::load(std::string_view name) {
  const std::string base = std::string(GUEST_DIR) + "/" + std::string(name);
  const std::vector<std::uint8_t> exe = readFile(base + ".exe");
  if (exe.size() < 2048 || std::memcmp(exe.data(), "PS-X EXE", 8) != 0) throw std::runtime_error("not a PS-X EXE");
  GuestProgram program;
  program.entry = le<std::uint32_t>(exe, 0x10);
  program.gp = le<std::uint32_t>(exe, 0x14);
  const auto textAddress = le<std::uint32_t>(exe, 0x18);
  const auto textSize = le<std::uint32_t>(exe, 0x1C);
  if (textSize > exe.size() - 2048) throw std::runtime_error("PS-X EXE text does not fit");
  core->mem_write(textAddress, std::span<const std::uint8_t>(exe.data() + 2048, textSize),
                  ExecutableWriteSource::module_load);
  program.symbols = elfSymbols(readFile(base + ".elf"));
  program.end = std::max(textAddress + textSize, program.symbols.count("_end") ? program.symbols["_end"] : 0);
  image = core->imageCatalog().activate(std::string(name), {textAddress & 0x1FFFFFFF, program.end & 0x1FFFFFFF}, 1);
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
  const auto entries = log->entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.text.find(text) != std::string::npos; });
}

}  // namespace psx::cpu::test
