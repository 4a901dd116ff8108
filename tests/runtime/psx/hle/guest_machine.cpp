#include "tests/runtime/psx/hle/guest_machine.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/hle/code_module.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

template <class T>
T le(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + sizeof(T) > b.size()) throw std::runtime_error("truncated file");
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

std::map<std::string, std::uint32_t> elfSymbols(const std::vector<std::uint8_t>& elf) {
  std::map<std::string, std::uint32_t> out;
  const std::span<const std::uint8_t> b(elf);
  const auto shoff = le<std::uint32_t>(b, 0x20);
  const auto shentsize = le<std::uint16_t>(b, 0x2E);
  const auto shnum = le<std::uint16_t>(b, 0x30);
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (le<std::uint32_t>(b, sh + 4) != 2) continue;  // SHT_SYMTAB
    const auto offset = le<std::uint32_t>(b, sh + 0x10);
    const auto size = le<std::uint32_t>(b, sh + 0x14);
    const auto link = le<std::uint32_t>(b, sh + 0x18);
    const auto strOffset = le<std::uint32_t>(b, shoff + std::size_t{link} * shentsize + 0x10);
    for (std::uint32_t s = 0; s + 16 <= size; s += 16) {
      const auto name = le<std::uint32_t>(b, offset + s);
      if (name != 0) out[reinterpret_cast<const char*>(elf.data() + strOffset + name)] = le<std::uint32_t>(b, offset + s + 4);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> readBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LoadedExecutable loadPsxExe(Core& core, std::span<const std::uint8_t> bytes, std::string_view name) {
  LoadedExecutable out;
  if (bytes.size() < 0x800 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0) {
    out.message = "invalid PS-X EXE magic";
    return out;
  }
  out.entry = le<std::uint32_t>(bytes, 0x10);
  out.gp = le<std::uint32_t>(bytes, 0x14);
  out.loadAddress = le<std::uint32_t>(bytes, 0x18);
  const auto size = le<std::uint32_t>(bytes, 0x1C);
  const auto stack = le<std::uint32_t>(bytes, 0x30) + le<std::uint32_t>(bytes, 0x34);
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
  if (program.symbols.count("_gp")) core->regs[kGp] = program.symbols["_gp"];
  return program;
}

ExecutionResult GuestFixture::run(std::uint32_t pc, std::uint32_t sp) {
  core->regs[kRa] = kReturnSentinel;
  core->regs[kSp] = sp;
  return dispatchGuestWithArguments(*core, pc, std::span<const std::uint32_t>{}, ExecutionBudget{50'000'000, 10'000});
}

}  // namespace psx::hle::test
