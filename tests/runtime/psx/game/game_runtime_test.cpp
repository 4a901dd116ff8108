// What a title plug-in that supplies only its overrides and debug menu gets.
#include <gtest/gtest.h>

#include "tests/runtime/psx/boot/exe_builder.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace psx::game::test {
namespace {

// Adds nothing to the core fixture; it only names the test group.
class GameRuntimeDefaults : public psx::test::CoreFixture {};

// NullRuntime overrides none of these defaults, so each check shows what a title gets when it
// supplies only its overrides and debug menu.
TEST_F(GameRuntimeDefaults, OnePadPortNoInterpolationNoPhaseNoExtras) {
  const NullRuntime minimal;
  EXPECT_EQ(minimal.padPorts(), 1);
  EXPECT_FALSE(minimal.interpolates());
  EXPECT_EQ(minimal.inputPhase(*core), -1);
  EXPECT_EQ(minimal.displayHeight(), 0);
  EXPECT_EQ(minimal.guestWidescreenProjection(), nullptr);
  EXPECT_EQ(minimal.outlineGlyphs(*core), nullptr);
  EXPECT_FALSE(minimal.showsOwnLogo(*core));
  EXPECT_EQ(minimal.hostIdentity(), nullptr);
  EXPECT_EQ(minimal.guestCodeModuleWindow(), nullptr);
  EXPECT_TRUE(minimal.titleIntSettings().empty());
  // Its debug menu declares no screen functions, so the key is 0 and every screen name is "".
  EXPECT_EQ(minimal.debugMenu().screenKey(*core), 0u);
  EXPECT_EQ(minimal.debugMenu().screenName(*core, 7), "");
  EXPECT_EQ(minimal.audio(*core), nullptr);
}

// Admission loads the built executable, registers it as "boot executable", sets the pc to the
// entry, the stack pointer to 0x801FFFF0 and ra to 0xDEAD0000.
TEST_F(GameRuntimeDefaults, AdmitsTheBootExecutableAsATopLevelProgram) {
  NullRuntime minimal;
  psx::boot::test::ExeSpec spec;
  spec.entry = 0x80010020;
  const auto admission = minimal.admitExecutable(*core, psx::boot::test::buildExe(spec));
  ASSERT_TRUE(admission.loaded) << admission.message;
  EXPECT_EQ(core->imageCatalog().describe(admission.identity)->name, "boot executable");
  EXPECT_EQ(core->regs[psx::cpu::kPc], 0x80010020u);
  EXPECT_EQ(core->regs[psx::cpu::kSp], 0x801FFFF0u);
  EXPECT_EQ(core->regs[psx::cpu::kRa], 0xDEAD0000u);

  // The same spec with its text placed at 0x80000000 is not admitted.
  spec.textAddress = 0x80000000;
  EXPECT_FALSE(minimal.admitExecutable(*core, psx::boot::test::buildExe(spec)).loaded);
}

}  // namespace
}  // namespace psx::game::test
