// The bug-report key on the demo disc, in-process: the Game's field boundary prunes a
// left-over draft, the key opens a draft at the next field, and with no overlay to
// show the form the report ends discarded within the wait for the held frame.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "game/catalog.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/game/demo_availability.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Only the names directly under root are listed. A root that does not exist gives an empty list,
// because directory_iterator would throw on a missing directory.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  if (fs::exists(root))
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  return out;
}

TEST(DemoBugReport, TheKeyOpensADraftThatEndsDiscardedWithoutAForm) {
  psx::test::TempDir home{"tvl-bug-report"};
  const fs::path root = home.path() / "reports";
  psx::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  psx::test::ScopedEnv disc{"VARNELT_DISC", TVL_DEMO_DISC};
  psx::test::ScopedSetting noRecording{"VARNELT_PAD_RECORD", "0"};
  psx::test::ScopedSetting dir{"VARNELT_BUG_REPORT_DIR", root.string()};
  ASSERT_TRUE(dir.ok());
  // This is a marked draft directory with an old stamp and no live owner. It stands for a draft
  // left behind by an earlier run, and the first field is expected to prune it.
  fs::create_directories(root / "20200101-000000.draft");
  std::ofstream(root / "20200101-000000.draft" / ".bug-report-draft");

  std::unique_ptr<psx::host::TitleCatalog> catalog = tvl::createCatalog();
  const psx::host::TitleAvailability availability = tvl::test::demoAvailability(catalog->titles()[0]);
  psx::config::Config config;
  config.nopace = true;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  psx::host::RunBudget budget{0, 0};
  psx::host::SessionServices services{config, device, host, quit, budget, {}, true};
  psx::test::LogCapture log;
  auto session = std::make_unique<psx::host::TitleSession>(*catalog, availability, psx::host::TitleSession::Role::primary,
                                                           false, services);
  ASSERT_TRUE(session->boot()) << log.all();
  Game& game = *session->game();

  // Pruning happens at the field boundary, so a single step is enough to clear the left-over draft
  // before any key is pressed.
  session->step();
  EXPECT_TRUE(entries(root).empty()) << "the first field prunes the abandoned draft";
  for (int i = 0; i < 3; ++i) session->step();

  // Two presses within one field leave the session in requested. Only one draft directory appears
  // after the next step, so the second press does not open another.
  game.hotKey(psx::input::HotKey::bugReport);
  game.hotKey(psx::input::HotKey::bugReport);
  EXPECT_EQ(game.bugReport.state(), psx::debug::BugReportSession::State::requested);
  // The draft directory is created at the field after the request, when the state moves from
  // requested to capturing.
  session->step();
  EXPECT_EQ(game.bugReport.state(), psx::debug::BugReportSession::State::capturing);
  const auto drafts = entries(root);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts[0].ends_with(".draft")) << drafts[0];

  // One step more than the reference wait. With no overlay the form can never be shown, so by now
  // the session has discarded the draft, removed its directory and returned to idle.
  for (int i = 0; i < psx::debug::BugReportSession::kReferenceWaitFields + 1; ++i) session->step();
  EXPECT_EQ(game.bugReport.state(), psx::debug::BugReportSession::State::idle);
  EXPECT_TRUE(entries(root).empty());
  EXPECT_TRUE(log.contains("the overlay cannot show the report form; nothing saved")) << log.all();
  EXPECT_TRUE(log.contains("report cancelled; nothing saved")) << log.all();
  // A report that cannot be shown ends only the report, not the title.
  EXPECT_EQ(session->endCode(), psx::host::EndCode::running) << "the title runs on";
}

}  // namespace
