// Programs the native BIOS starts (LoadExec) go through the same loader as the boot
// executable: the header checks, and the BSS the header names cleared.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/cpu/execution_control.h"
#include "runtime/psx/boot/bios_loader.h"
#include "tests/runtime/psx/boot/exe_builder.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::boot::test {
namespace {

// The fixture serves `child` as the only file the reader can open, with LoadExec routed through
// the boot loader. It fills 0x20000–0x201FF with 0xAA so cleared BSS shows up against it, and
// stores the path string at 0x80100000.
class BiosLoaderTest : public psx::hle::test::HleFixture {
 protected:
  void SetUp() override {
    HleFixture::SetUp();
    hle().setExecutableLoader(&psx::cpu::loadBiosExecutable);
    hle().setFileReader([this](std::string_view path, std::vector<std::uint8_t>& out) {
      if (path != "\\CHILD.EXE;1") return false;
      out = child;
      return true;
    });
    std::fill_n(core->ram() + 0x20000, 0x200, std::uint8_t{0xAA});
    putString(0x80100000, "cdrom:\\CHILD.EXE;1");
  }
  std::vector<std::uint8_t> child;
};

// A BSS at 0x80020010 of 0x100 bytes maps to RAM 0x20010–0x2010F. The bytes just outside it,
// 0x2000F and 0x20110, must keep 0xAA.
TEST_F(BiosLoaderTest, AChildsBssIsClearedAsTheBootExecutables) {
  ExeSpec spec;
  spec.entry = 0x80010010;
  spec.bssAddress = 0x80020010;
  spec.bssSize = 0x100;
  child = buildExe(spec);
  // The arguments are A(0x51) with the path, stack base 0x801F0000 and offset 0x100. The stack
  // pointer checked below is their sum, 0x801F0100.
  EXPECT_EQ(call('A', 0x51, 0x80100000, 0x801F0000, 0x100), 0u);
  for (std::uint32_t i = 0x20010; i < 0x20110; ++i) ASSERT_EQ(core->ram()[i], 0u) << std::hex << i;
  EXPECT_EQ(core->ram()[0x2000F], 0xAA);
  EXPECT_EQ(core->ram()[0x20110], 0xAA);
  // Text loads at 0x80010000, so RAM offset 0x10000 holds its first payload byte.
  EXPECT_EQ(core->ram()[0x10000], payloadByte(0, 1));
  EXPECT_EQ(reg(psx::cpu::kSp), 0x801F0100u) << "LoadExec's own stack";
  EXPECT_EQ(reg(psx::cpu::kRa), 0xDEAD0000u);
  // A successful load leaves a pending jump to the child's entry point.
  const auto& pending = core->executionControl().pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pc, 0x80010010u);
  EXPECT_TRUE(logged("LoadExec 'cdrom:\\CHILD.EXE;1': loaded at 0x80010000, entry 0x80010010, gp 0x00000000"));
}

// Text at 0x80001000 lies below user RAM. The call returns 0xFFFFFFFF, leaves the pre-filled 0x5C
// bytes untouched, and queues no jump.
TEST_F(BiosLoaderTest, AChildOutsideUserRamIsRefusedUnwritten) {
  ExeSpec spec;
  spec.textAddress = 0x80001000;
  spec.entry = 0x80001000;
  child = buildExe(spec);
  std::fill_n(core->ram() + 0x1000, 0x800, std::uint8_t{0x5C});
  EXPECT_EQ(call('A', 0x51, 0x80100000, 0, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("LoadExec refused: 'cdrom:\\CHILD.EXE;1': PS-X EXE text at 0x80001000 lies below user RAM, "
                     "which starts at 0x80010000"));
  EXPECT_TRUE(std::all_of(core->ram() + 0x1000, core->ram() + 0x1800, [](std::uint8_t b) { return b == 0x5C; }));
  EXPECT_FALSE(core->executionControl().pending());
}

}  // namespace
}  // namespace psx::boot::test
