// The function-reach report: entry pcs by code image, unowned dispatches, and
// the report of a three-function program run through the executor.
#include "runtime/cpu/function_reach.h"

#include <filesystem>
#include <fstream>

#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/config/settings.h"
#include "tests/runtime/cpu/machine.h"
#include "tests/runtime/cpu/report_files.h"
#include "tests/support/scoped_settings.h"

namespace psx::cpu::test {
namespace {

class ReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = freshTestDirectory();
    path = (dir / "sub" / "reach.json").string();
    main = catalog.activate("main", {0x10000, 0x20000}, 0xABC);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  psx::test::LogCapture log;
  std::filesystem::path dir;
  std::string path;
  std::uint64_t revision = 0;
  ImageCatalog catalog{revision};
  ImageIdentity main;
};

TEST_F(ReachTest, EmptyReportHasTwoLines) {
  FunctionReach reach(catalog, path);
  EXPECT_EQ(readText(path), "{\"complete\": false, \"unowned_dispatches\": 0, \"images\": [\n]}\n");
}

TEST_F(ReachTest, EntriesByImageAndUnownedDispatches) {
  {
    FunctionReach reach(catalog, path);
    reach.observe(0x80010100);
    reach.observe(0x80010100);  // the same block again
    reach.observe(0xA0010100);  // the same word through another segment
    reach.observe(0x80010000);
    reach.observe(0xBFC00000);  // BIOS: every time
    reach.observe(0xBFC00000);
    reach.observe(0x1F800000);  // scratchpad
    reach.observe(0x80000100);  // RAM no image owns: once per pc
    reach.observe(0x80000100);
    EXPECT_EQ(reach.unownedDispatches(), 4u);
    EXPECT_EQ(reach.pending(), 2u);

    // A replacement with another content key: old pcs stay under the old entry.
    catalog.deactivate(main);
    catalog.activate("main", {0x10000, 0x20000}, 0xDEF);
    reach.observe(0x80010100);
    catalog.activate("aux", {0x30000, 0x30100}, 1);
    reach.observe(0x80030000);
    EXPECT_EQ(reach.reportJson(false),
              "{\"complete\": false, \"unowned_dispatches\": 4, \"images\": [\n"
              "  {\"name\": \"aux\", \"content\": \"0x0000000000000001\", \"pcs\": [\"0x80030000\"]},\n"
              "  {\"name\": \"main\", \"content\": \"0x0000000000000ABC\", "
              "\"pcs\": [\"0x80010000\", \"0x80010100\"]},\n"
              "  {\"name\": \"main\", \"content\": \"0x0000000000000DEF\", \"pcs\": [\"0x80010100\"]}\n"
              "]}\n");
  }
  EXPECT_NE(readText(path).find("{\"complete\": true, \"unowned_dispatches\": 4,"), std::string::npos);
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.text.find("summary: 4 distinct entry pc(s) across 3 image(s); 4 dispatch(es) to a pc outside every "
                       "image") != std::string::npos;
  }));
}

// An image name may come from a disc file name: a quote is escaped and a byte that is not UTF-8
// becomes U+FFFD (EF BF BD), so the report always parses.
TEST_F(ReachTest, AnImageNameIsEscapedAndKeptUtf8) {
  FunctionReach reach(catalog, path);
  catalog.activate("a\"b\xFF", {0x30000, 0x30100}, 7);
  reach.observe(0x80030000);
  EXPECT_EQ(reach.reportJson(false),
            "{\"complete\": false, \"unowned_dispatches\": 0, \"images\": [\n"
            "  {\"name\": \"a\\\"b\xEF\xBF\xBD\", \"content\": \"0x0000000000000007\", \"pcs\": [\"0x80030000\"]}\n"
            "]}\n");
}

TEST_F(ReachTest, TheSixtyFourthNewPcWritesTheReport) {
  FunctionReach reach(catalog, path);
  std::filesystem::remove(path);
  for (std::uint32_t i = 0; i < 63; ++i) reach.observe(0x80010000 + 4 * i);
  EXPECT_FALSE(std::filesystem::exists(path));
  reach.observe(0x80010000);  // not new
  EXPECT_FALSE(std::filesystem::exists(path));
  reach.observe(0x80010000 + 4 * 63);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(reach.pending(), 0u);
  std::filesystem::remove(path);
  reach.observe(0x80011000);
  reach.flush();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ReachTest, UnwritableReportIsLogged) {
  { std::ofstream(dir / "file") << "x"; }
  FunctionReach reach(catalog, (dir / "file" / "r.json").string());
  EXPECT_FALSE(reach.writeReport(false));
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.text.find("[reach:error] could not write the report: ") != std::string::npos;
  }));
}

class ReachRunTest : public MachineFixture {};

TEST_F(ReachRunTest, ReportOfAThreeFunctionProgram) {
  const std::filesystem::path dir = freshTestDirectory();
  const std::string path = (dir / "reach.json").string();
  {
    const psx::test::ScopedSetting reach("VARNELT_REACH_REPORT", path);
    owner.reset();
    core.reset();
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<TestOwner>(*core);
  }
  const GuestProgram program = load("diff_funcs");
  // Later calls run compiled, their entries mostly let through without the
  // callback: the report is the same.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(call(program.at("reach_a"), {4}).returned());
    EXPECT_EQ(guestReturnValue(*core), (4u + 3) * 2 + 4 + 3);
  }
  owner.reset();
  core.reset();
  const std::string text = readText(path);
  EXPECT_EQ(text, expectedReport("reach_three_functions.json", {{"reach_a", program.at("reach_a")},
                                                                 {"reach_b", program.at("reach_b")},
                                                                 {"reach_c", program.at("reach_c")}}))
      << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace psx::cpu::test
