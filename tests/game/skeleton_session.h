// A primary title session of the title skeleton disc in this process, through the
// title's own catalogue and runtime, with the host pieces a hidden run uses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "demo/demo_abi.h"
#include "game/catalog.h"
#include "game/title.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/game/demo_availability.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace tvl::test {

// A gtest fixture that builds, inside the test process, a primary TitleSession of the first title
// in the title's own catalogue. Members are initialised in declaration order, so the temporary
// home, the XDG_CONFIG_HOME and disc variables and the pad-recording setting are all in place
// before the catalogue is created. The availability is then derived from that catalogue, and the
// session services bundle the config, device, input, quit flag and budget declared above them.
class SkeletonSession : public ::testing::Test {
 protected:
  SkeletonSession() {
    config.nopace = true;
    // EXPECT rather than ASSERT: an unavailable title logs its refusal, but the test body still
    // runs.
    EXPECT_EQ(availability.state, psx::host::TitleAvailability::available) << availability.refusal;
  }
  const psx::host::TitleIdentity& title() const { return catalog->titles()[0]; }
  // Each call makes a new session over the same catalogue, availability and services.
  std::unique_ptr<psx::host::TitleSession> session() {
    return std::make_unique<psx::host::TitleSession>(*catalog, availability, psx::host::TitleSession::Role::primary,
                                                     false, services);
  }
  // Reads a 32-bit word of guest memory at DEMO_STATUS plus offset.
  static std::uint32_t status(Game& game, std::uint32_t offset) { return game.core.mem_r32(DEMO_STATUS + offset); }

  psx::test::TempDir home{"tvl-demo"};
  psx::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  psx::test::ScopedEnv disc{"VARNELT_DISC", TVL_DEMO_DISC};
  psx::test::ScopedSetting noRecording{"VARNELT_PAD_RECORD", "0"};
  std::unique_ptr<psx::host::TitleCatalog> catalog = tvl::createCatalog();
  // title() dereferences catalog, so catalog must stay declared above this member.
  psx::host::TitleAvailability availability = tvl::test::demoAvailability(title());
  psx::config::Config config;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  psx::host::RunBudget budget{0, 0};
  psx::host::SessionServices services{config, device, host, quit, budget, {}, true};
  psx::test::LogCapture log;
};

}  // namespace tvl::test
