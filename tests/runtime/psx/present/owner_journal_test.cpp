/*
 * Tests the owner journal, which folds owner findings into rows keyed by writer (or by function
 * when there is no writer), reason, cause and screen, counts seen and lost intervals, and writes
 * the rows as JSON lines under the owners-directory setting. The fixture builds a Core over a
 * runtime whose debug menu names screens from two globals and answers decomp-image queries, and a
 * journal whose present count is read from the fixture's `presents` field. Tests step display
 * fields with advanceTo before recording so field ranges are known, then check rows(), rowJson,
 * describe, the captured log and the written file.
 */
#include "runtime/psx/present/owner_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/frame/timing.h"
#include "tests/support/machine.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

using namespace psx::present;
namespace fs = std::filesystem;

// Key the menu reports for the current screen; tests set it and SetUp resets it to zero.
std::uint64_t gScreenKey = 0;
// Name the menu returns only for gScreenKey; any other key gets an empty view.
std::string gScreenName;

// The last decompImage query is kept in mutable fields because decompImage is const.
class JournalMenu : public psx::game::TitleDebugMenu {
 public:
  JournalMenu() {
    screen([](Core&) { return gScreenKey; }, [](Core&, std::uint64_t key) -> std::string_view {
      return key == gScreenKey ? std::string_view(gScreenName) : std::string_view();
    });
  }
  // Records the image name and the main flag, then returns answer, or nullopt while no answer is
  // set.
  std::optional<psx::game::DecompImage> decompImage(Core&, std::string_view image, bool main) const override {
    asked = std::string(image);
    askedMain = main;
    if (!answer) return std::nullopt;
    return answer;
  }
  mutable std::string asked;
  mutable bool askedMain = false;
  std::optional<psx::game::DecompImage> answer;
};

// Runtime without overrides whose only role is to hand the journal the JournalMenu.
class JournalRuntime : public psx::game::GameRuntime {
 public:
  void registerOverrides(Game&) override {}
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu; }
  JournalMenu menu;
};

class OwnerJournalTest : public ::testing::Test {
 protected:
  // Channels are enabled so journal messages reach the log capture for countLogged. The owners
  // directory points inside the temp dir; NoDirectoryMeansNoFile expects that path not to exist
  // when nothing was written.
  void SetUp() override {
    ostrel::enable_channels("all");
    log = std::make_unique<psx::test::LogCapture>();
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<FakeOwner>(*core);
    dir = temp.file("owners");
    ownersDir = std::make_unique<ScopedSetting>("VARNELT_OWNERS_DIR", dir.string());
    gScreenKey = 0;
    gScreenName.clear();
  }
  // Undone in reverse order of creation: the setting is restored first, owner goes before the core
  // it was built on, and channels are switched off last.
  void TearDown() override {
    ownersDir.reset();
    owner.reset();
    core.reset();
    log.reset();
    ostrel::enable_channels("");
  }

  // Counts entries containing text as a substring, so an entry counts once however often the text
  // appears in it.
  std::size_t countLogged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.text.find(text) != std::string::npos;
    return n;
  }
  // Steps one display field at a time at the NTSC rate; a target at or below the current field
  // does nothing.
  void advanceTo(std::uint64_t target) {
    while (core->clock()->displayField().field < target) {
      owner->timing.advanceDisplayFields({1, 1}, psx::frame::kNtscFieldRate.millihertz());
    }
  }
  // A missing file yields an empty vector.
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Reason and cause stay at their defaults, which the expected JSON shows as Moving with an empty
  // cause; the table 2, buckets 3-7, packet and command 0x64 reappear in the tests' expected log
  // and JSON text.
  OwnerFinding moving(std::uint32_t writer, std::uint32_t primitives = 3) {
    OwnerFinding f;
    f.writer = writer;
    f.table = 2;
    f.bucketLow = 3;
    f.bucketHigh = 7;
    f.primitives = primitives;
    f.samplePacket = 0x80100000;
    f.command = 0x64;
    return f;
  }

  // runtime is declared before core, which is built from it, and temp before dir, which SetUp
  // takes from it.
  JournalRuntime runtime;
  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<FakeOwner> owner;
  TempDir temp{"owners"};
  fs::path dir;
  std::unique_ptr<ScopedSetting> ownersDir;
  // Read on every record; the first test changes it between records to get firstPresents 42 and
  // lastPresents 44.
  std::uint64_t presents = 42;
  OwnerJournal journal{[this] { return presents; }};
};

// Two findings of one writer on one screen merge: seen 2, lost only counts the one recorded with
// true, primitives total 5+2=7 with max 5, buckets become 1-9, fields span 100..104 and presents
// 42..44.
TEST_F(OwnerJournalTest, FindingsOfOneWriterFoldIntoARowPerScreen) {
  const std::uint32_t w = core->ownerLedger.intern({WriterKind::guest, 0x80010100, 0x80010080, 0, {}, 0});
  gScreenKey = 0x1A;
  gScreenName = "town";
  advanceTo(100);
  journal.record(*core, moving(w, 5), true);
  advanceTo(104);
  presents = 44;
  OwnerFinding wider = moving(w, 2);
  wider.bucketLow = 1;
  wider.bucketHigh = 9;
  journal.record(*core, wider, false);

  ASSERT_EQ(journal.rows().size(), 1u);
  const OwnerRow& r = journal.rows()[0];
  EXPECT_EQ(r.seen, 2u);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.primitivesTotal, 7u);
  EXPECT_EQ(r.primitivesMax, 5u);
  EXPECT_EQ(r.finding.bucketLow, 1u);
  EXPECT_EQ(r.finding.bucketHigh, 9u);
  EXPECT_EQ(r.firstField, 100u);
  EXPECT_EQ(r.lastField, 104u);
  EXPECT_EQ(r.firstPresents, 42u);
  EXPECT_EQ(r.lastPresents, 44u);
  EXPECT_EQ(countLogged("screen 0 (key 0x1A): town"), 1u);
  EXPECT_EQ(countLogged("new row: Moving guest fn=0x80010080 block=0x80010100 dispatched=0x00000000 entry=0x00000000 "
                        "ot=2:3-7 packet=0x80100000 cmd=0x64 screen=town"),
            1u);

  // Another screen: the file is written before it is entered, and the writer gets a second row.
  gScreenKey = 0x2B;
  // Entering a new screen writes the file first, so it holds the single existing row; the menu
  // names key 0x2B, so no "(no route)" line is logged.
  journal.observeScreen(*core, 0x2B);
  EXPECT_EQ(lines(journal.path()).size(), 1u);
  EXPECT_EQ(countLogged("screen 1 (key 0x2B): (no route)"), 0u) << "the menu names this key";
  journal.record(*core, moving(w), true);
  EXPECT_EQ(journal.rows().size(), 2u);
  EXPECT_EQ(journal.rows()[1].screen, 1u);

  // Cause and reason split rows too.
  OwnerFinding held = moving(w);
  // Same writer and screen but another reason and cause still gives a third row.
  held.reason = OwnerReason::intervalHeld;
  held.cause = HeldCause::chainBreak;
  journal.record(*core, held, true);
  EXPECT_EQ(journal.rows().size(), 3u);
  EXPECT_EQ(countLogged("new row: IntervalHeld/chain-break guest"), 1u);
}

// With no writer set, rows key on function: both records at 0x80041000 merge into one row with
// block 0, and 0x80042000 opens a second; the row takes the activated overlay image.
TEST_F(OwnerJournalTest, AFindingWithoutAWriterGroupsByItsFunction) {
  const psx::cpu::ImageIdentity overlay = core->imageCatalog().activate("overlay", {0x40000, 0x50000}, 7);
  OwnerFinding refused;
  refused.reason = OwnerReason::replayRefused;
  refused.function = 0x80041000;
  journal.record(*core, refused, true);
  refused.function = 0x80041000;
  journal.record(*core, refused, true);
  refused.function = 0x80042000;
  journal.record(*core, refused, true);
  ASSERT_EQ(journal.rows().size(), 2u);
  EXPECT_EQ(journal.rows()[0].function, 0x80041000u);
  EXPECT_EQ(journal.rows()[0].block, 0u);
  EXPECT_EQ(journal.rows()[0].image, overlay);
  EXPECT_EQ(journal.rows()[0].seen, 2u);
  // The function is what appears as entry in the JSON here.
  const std::string json = journal.rowJson(*core, journal.rows()[0]);
  EXPECT_NE(json.find("\"image\":\"overlay\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"entry\":\"0x80041000\""), std::string::npos) << json;
}

// Checks the exact key order and formatting of one row, including the shell command built from the
// menu's decomp image and the title.
TEST_F(OwnerJournalTest, TheRowIsOneJsonObjectInItsFixedLayout) {
  const psx::cpu::ImageIdentity boot = core->imageCatalog().activate("boot executable", {0x10000, 0x20000}, 1);
  const std::uint32_t w = core->ownerLedger.intern({WriterKind::guest, 0x80010100, 0x80010080, 0, {}, 0});
  journal.setTitle(JournalTitle{"Tarvolo", "SLUS_000.00", "tvl", 0x80010000});
  // A path under the working directory, so the command shows it relative as build/main.exe.
  runtime.menu.answer = psx::game::DecompImage{"main", (fs::current_path() / "build" / "main.exe").string()};
  gScreenKey = 0x1A;
  gScreenName = "Field \"A\"";
  advanceTo(100);
  journal.record(*core, moving(w, 5), true);

  const std::string expected =
      "{\"title\":\"Tarvolo\",\"serial\":\"SLUS_000.00\",\"reason\":\"Moving\",\"cause\":\"\",\"writer_kind\":\"guest\","
      "\"function\":\"0x80010080\",\"block_pc\":\"0x80010100\",\"dispatched\":\"0x00000000\",\"image\":\"boot executable\","
      "\"image_generation\":" + std::to_string(boot.generation) +
      ",\"entry\":\"0x00000000\",\"ot_table\":2,\"ot_buckets\":[3,7],\"sample_packet\":\"0x80100000\","
      "\"gp0_command\":\"0x64\",\"intervals\":1,\"intervals_lost\":1,\"primitives_total\":5,"
      "\"primitives_max_per_interval\":5,\"fields\":[100,100],\"presents\":[42,42],\"screen\":0,\"screen_key\":\"0x1A\","
      "\"warp\":\"Field \\\"A\\\"\",\"decomp\":\"uv run --frozen python external/varnelt/tools/decomp_pipeline.py "
      "--image-name 'main' --image 'build/main.exe' --target 0x80010080 --function-at 0x80010100 "
      "--out 'env-assets/decomp/main'\"}";
  // The escaped quotes in the warp field and the relative image path both have to match byte for
  // byte.
  EXPECT_EQ(journal.rowJson(*core, journal.rows()[0]), expected);
  // The journal asked the menu by the row's image name and as the main image.
  EXPECT_EQ(runtime.menu.asked, "boot executable");
  EXPECT_TRUE(runtime.menu.askedMain);

  journal.flush(*core);
  const std::string path = journal.path();
  // The file name is the title's short name, a dash, the journal stamp and .jsonl.
  EXPECT_EQ(path, (dir / ("tvl-" + journal.stamp() + ".jsonl")).string());
  EXPECT_EQ(lines(path), std::vector<std::string>{expected});
  EXPECT_EQ(countLogged("1 row(s) across 1 screen(s) written to " + path), 1u);
}

TEST_F(OwnerJournalTest, TextValuesAreEscapedAndKeptValidUtf8) {
  gScreenKey = 7;
  gScreenName = "a\"b\\c\nd\te\x01" "f\x7F" "g\xFF" "h\b";
  journal.record(*core, moving(0), true);
  const std::string json = journal.rowJson(*core, journal.rows()[0]);
  const std::string warp = "\"warp\":\"a\\\"b\\\\c\\nd\\te\\u0001f\\u007fg\xEF\xBF\xBDh\\b\"";
  EXPECT_NE(json.find(warp), std::string::npos) << json;
  EXPECT_NE(json.find("\"title\":\"\",\"serial\":\"\""), std::string::npos) << "no title: empty strings";
  EXPECT_NE(json.find("\"decomp\":null"), std::string::npos);
}

// Targets depend on which of block and function are set; unusable image names yield no command.
TEST_F(OwnerJournalTest, DecompCommandTargetsAndRefusals) {
  core->imageCatalog().activate("boot executable", {0x10000, 0x20000}, 1);
  journal.setTitle(JournalTitle{"Tarvolo", "SLUS_000.00", "tvl", 0x80010000});
  runtime.menu.answer = psx::game::DecompImage{"main", "/elsewhere/it's.exe"};
  struct Case {
    std::uint32_t block, function;
    std::string name;
    std::optional<std::string> targets;  // none: no command
  };
  // Block equal to function gives only --target, function zero only --function-at, distinct values
  // give both, neither gives nothing, and names with a path separator, a parent step or a newline
  // give nothing.
  const Case cases[] = {
      {0x80010100, 0x80010100, "main", " --target 0x80010100"},
      {0x80010100, 0, "main", " --function-at 0x80010100"},
      {0x80010100, 0x80010080, "main", " --target 0x80010080 --function-at 0x80010100"},
      {0, 0, "main", std::nullopt},
      {0x80010100, 0x80010080, "../main", std::nullopt},
      {0x80010100, 0x80010080, "a/b", std::nullopt},
      {0x80010100, 0x80010080, "ma\nin", std::nullopt},
  };
  // Each case interns a fresh writer only to get the image the ledger resolves for its block.
  for (const Case& c : cases) {
    runtime.menu.answer->name = c.name;
    const std::uint32_t w = core->ownerLedger.intern({WriterKind::guest, c.block, c.function, 0, {}, 0});
    OwnerRow row;
    row.block = c.block;
    row.function = c.function;
    row.image = core->ownerLedger.writer(w)->image;
    const auto command = journal.decompCommand(*core, row);
    ASSERT_EQ(command.has_value(), c.targets.has_value()) << c.name << " " << c.block;
    if (!command) continue;
    // The expected image path is made relative to the working directory, with each single quote
    // shell-quoted as '\''.
    fs::path image = fs::path("/elsewhere/it's.exe").lexically_relative(fs::current_path());
    EXPECT_EQ(*command, "uv run --frozen python external/varnelt/tools/decomp_pipeline.py --image-name 'main' --image '" +
                            std::regex_replace(image.string(), std::regex("'"), "'\\''") + "'" + *c.targets +
                            " --out 'env-assets/decomp/main'");
  }
  // Even with a resolved image and a block, clearing the title removes the command.
  journal.setTitle(std::nullopt);
  OwnerRow row;
  row.block = 0x80010100;
  row.image = core->imageCatalog().resolve(0x80010100).value();
  EXPECT_FALSE(journal.decompCommand(*core, row)) << "no title, no command";
}

// Record counts follow k <= i % 2: one, two and one findings, so lost is 1, 2, 1. describe(0)
// prints only the header; describe(2) prints the two-lost row, then 0x80020000, the first recorded
// of the two one-lost rows.
TEST_F(OwnerJournalTest, DescribeOrdersByLostIntervals) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t w = core->ownerLedger.intern({WriterKind::guest, 0x80020000 + i * 16, 0x80020000 + i * 16, 0, {}, 0});
    for (std::uint32_t k = 0; k <= i % 2; ++k) journal.record(*core, moving(w), true);  // lost 1, 2, 1
  }
  EXPECT_EQ(journal.describe(0), "3 row(s), most intervals lost first\n");
  const std::string text = journal.describe(2);
  EXPECT_EQ(text,
            "3 row(s), most intervals lost first\n"
            "     2 lost      2 seen Moving guest fn=0x80020010 block=0x80020010 dispatched=0x00000000 "
            "entry=0x00000000 ot=2:3-7 prims/interval<=3 screen=''\n"
            "     1 lost      1 seen Moving guest fn=0x80020000 block=0x80020000 dispatched=0x00000000 "
            "entry=0x00000000 ot=2:3-7 prims/interval<=3 screen=''\n");
}

// An empty directory setting turns file output off: no path, no write, no warning, no directory.
TEST_F(OwnerJournalTest, NoDirectoryMeansNoFile) {
  const ScopedSetting off("VARNELT_OWNERS_DIR", "");
  journal.record(*core, moving(0), true);
  EXPECT_EQ(journal.path(), "");
  journal.flush(*core);
  EXPECT_EQ(countLogged("written to"), 0u);
  EXPECT_EQ(countLogged("could not write"), 0u);
  EXPECT_FALSE(fs::exists(dir));
}

// Without a title the file name starts with selector and an eight-digit, six-digit stamp.
TEST_F(OwnerJournalTest, WithoutATitleTheFileIsTheSelectors) {
  journal.record(*core, moving(0), true);
  const std::string name = fs::path(journal.path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("selector-[0-9]{8}-[0-9]{6}\\.jsonl"))) << name;
}

// A plain file where the directory belongs makes the write fail; the warning names the path and
// the rows are kept.
TEST_F(OwnerJournalTest, AnUnwritablePathWarnsAndKeepsTheRows) {
  journal.record(*core, moving(0), true);
  std::ofstream(dir.string()) << "a file where the directory should be";
  journal.flush(*core);
  EXPECT_EQ(countLogged("could not write " + journal.path()), 1u);
  EXPECT_EQ(journal.rows().size(), 1u);
}

// Key 1000 becomes screen 0, keys 1..255 fill the table to 256 screens, and key 256 folds into
// screen 0. Each of the 256 changes writes once; repeating key 256 does not.
TEST_F(OwnerJournalTest, ScreensPastTheLimitShareScreenZeroWithoutRewritingEachPresent) {
  journal.observeScreen(*core, 1000);
  journal.record(*core, moving(0), true);
  for (std::uint64_t key = 1; key <= 256; ++key) journal.observeScreen(*core, key);
  EXPECT_EQ(journal.screens().size(), 256u);
  const std::size_t written = countLogged("written to");
  EXPECT_EQ(written, 256u) << "each change of screen writes once";
  for (int present = 0; present < 10; ++present) journal.observeScreen(*core, 256);
  EXPECT_EQ(countLogged("written to"), written) << "the folded screen does not rewrite the file";
  journal.record(*core, moving(0), false);
  EXPECT_EQ(journal.rows().size(), 1u) << "folded into screen 0's row";
  EXPECT_EQ(journal.rows()[0].seen, 2u);
  // Going back to key 1000 counts as a change and writes once more.
  journal.observeScreen(*core, 1000);
  EXPECT_EQ(countLogged("written to"), written + 1);
}

// Records kMaxRows + 2 distinct functions; rows stop at kMaxRows (4096, as the warning says) and
// the warning is logged once.
TEST_F(OwnerJournalTest, RowsPastTheLimitAreDroppedWithOneWarning) {
  for (std::uint32_t i = 0; i <= OwnerJournal::kMaxRows + 1; ++i) {
    OwnerFinding f;
    f.reason = OwnerReason::replayRefused;
    f.function = 0x80100000 + i * 4;
    journal.record(*core, f, true);
  }
  EXPECT_EQ(journal.rows().size(), OwnerJournal::kMaxRows);
  EXPECT_EQ(countLogged("4096 rows held; later findings are dropped"), 1u);
  OwnerFinding first;
  first.reason = OwnerReason::replayRefused;
  first.function = 0x80100000;
  journal.record(*core, first, true);
  EXPECT_EQ(journal.rows()[0].seen, 2u) << "existing rows keep counting";
}

}  // namespace
}  // namespace psx::test
