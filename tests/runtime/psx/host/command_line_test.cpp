// The command line, the usage text and the exit status of an ended session.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "game/title.h"
#include "runtime/psx/host/command_line.h"
#include "tests/runtime/psx/game/null_runtime.h"
#include "tests/support/log_capture.h"

namespace psx::host::test {
namespace {

using Action = CommandLine::Action;

// An unknown option, --help followed by anything, or two positional arguments is badArguments.
// Exactly one positional argument runs that executable, even when it is empty. With argc 0 and a
// null argv, the program name falls back to "product" and the default title runs.
TEST(CommandLine, ArgumentsDecideWhatRuns) {
  struct Case {
    std::vector<const char*> argv;
    Action action;
    std::string path;
  };
  const Case cases[] = {
      {{"tvl"}, Action::runDefault, ""},
      {{"tvl", "--help"}, Action::help, ""},
      {{"tvl", "-h"}, Action::help, ""},
      {{"tvl", "-x"}, Action::badArguments, ""},
      {{"tvl", "--help", "more"}, Action::badArguments, ""},
      {{"tvl", "a", "b"}, Action::badArguments, ""},
      {{"tvl", "scratch/QVXD_517.08"}, Action::runExecutable, "scratch/QVXD_517.08"},
      {{"tvl", ""}, Action::runExecutable, ""},
  };
  for (const Case& c : cases) {
    const CommandLine command = parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    // Prints argc and the last argument, so a failing row can be told apart.
    EXPECT_EQ(command.action, c.action) << c.argv.size() << " " << c.argv.back();
    EXPECT_EQ(command.path, c.path);
    EXPECT_EQ(command.programName, "tvl");
  }
  EXPECT_EQ(parseCommandLine(0, nullptr).programName, "product");
  EXPECT_EQ(parseCommandLine(0, nullptr).action, Action::runDefault);
}

TEST(CommandLine, BadArgumentsNameTheProgram) {
  psx::test::LogCapture log;
  const char* argv[] = {"./bin/tvl", "-x"};
  // The error keeps argv[0] as typed ("./bin/tvl"), unlike the usage text, which shows only the
  // file name.
  reportBadArguments(parseCommandLine(2, argv));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, ostrel::Level::error);
  EXPECT_NE(entries[0].text.find("unexpected arguments; see ./bin/tvl --help"), std::string::npos);
}

// Each output line must begin with the expected text and may continue past it, but the line count
// must match exactly. The default executable is shown as provisioning root / "tvl" / serial.
TEST(CommandLine, UsageShowsTheProgramFileNameTheTitlesAndTheWindowSetting) {
  psx::test::LogCapture log;
  SingleTitleCatalog catalog(tvl::kTitle, "scratch/raw", std::make_unique<psx::game::test::NullRuntime>());
  std::ostringstream out;
  printUsage("/opt/varnelt/bin/tvl", catalog, out);
  const std::vector<std::string> want = {
      "Usage: tvl [executable]",
      "With no argument: TVL: Tarvolo from scratch/raw/tvl/QVXD_517.08.",
      "With an executable: run exactly that serial-identified executable (maintainer override).",
      "Titles:",
      "  TVL: Tarvolo (QVXD_517.08)",
      "Options: -h, --help  Show this help and exit.",
      // The disc variables, the window's setting, then where the player's guide is.
      "The disc: a .chd image of the original disc, named by the first of these that is set:",
      "  VARNELT_TVL_DISC  TVL: Tarvolo's disc image",
      "  VARNELT_DISC  the disc image",
      "  the same keys as KEY=path lines in ./.env, the disc chosen on the first-run setup screen,",
      "  the first *.chd in the working directory.",
      "The window: VARNELT_SHOW_WINDOW=1 opens it (scripts/run and AppRun set it when there is a display).",
      "  Without it the run is hidden: no window, and it ends after 120 steps (VARNELT_NATIVE_FRAMES=N for N).",
      "Controls, hot keys, settings and where files live: README.md",
  };
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // On a count mismatch, the whole output is printed to show which line is missing or extra.
  ASSERT_EQ(lines.size(), want.size()) << out.str();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
  EXPECT_TRUE(log.entries().empty()) << "help is written, not logged";
}

// Every normal end (back to the selector, title ended, run budget spent, quit) exits 0. Faults get
// distinct statuses: 2, 3 and 4. An interrupted session exits with 130.
TEST(CommandLine, ExitStatusOfEachEndCode) {
  const std::pair<EndCode, int> cases[] = {
      {EndCode::returnToSelector, 0}, {EndCode::titleEnded, 0}, {EndCode::runBudget, 0}, {EndCode::quit, 0},
      {EndCode::notStarted, 2},       {EndCode::drawFault, 3},  {EndCode::discFault, 4},
      {EndCode::interrupted, 130},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(exitStatus(code), status) << static_cast<int>(code);
}

// The catalog takes ownership of the runtime. runtime(0) must return that same object, and the
// default executable joins the provisioning root, "tvl" and the serial.
TEST(TitleCatalog, OneTitleWithItsRuntimeAndProvisioningPath) {
  auto runtime = std::make_unique<psx::game::test::NullRuntime>();
  // The raw pointer is taken before the move so identity can be checked after ownership passes to
  // the catalog.
  psx::game::GameRuntime* held = runtime.get();
  SingleTitleCatalog catalog(tvl::kTitle, "scratch/raw", std::move(runtime));
  EXPECT_EQ(catalog.productName(), "TVL: Tarvolo");
  ASSERT_EQ(catalog.titles().size(), 1u);
  EXPECT_EQ(&catalog.runtime(0), held);
  EXPECT_EQ(catalog.titles()[0].defaultExecutable(catalog.provisioningRoot()),
            std::filesystem::path("scratch/raw/tvl/QVXD_517.08"));
}

// A null runtime is fatal at construction. With one title, any index other than 0 is fatal, and
// the message names index 1.
TEST(TitleCatalogDeathTest, NoRuntimeOrAnotherIndexIsFatal) {
  EXPECT_DEATH(SingleTitleCatalog(tvl::kTitle, "scratch/raw", nullptr), "TVL: Tarvolo has no runtime");
  SingleTitleCatalog catalog(tvl::kTitle, "scratch/raw", std::make_unique<psx::game::test::NullRuntime>());
  EXPECT_DEATH(catalog.runtime(1), "TVL: Tarvolo has no runtime for catalog index 1");
}

}  // namespace
}  // namespace psx::host::test
