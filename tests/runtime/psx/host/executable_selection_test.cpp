// Selecting a boot executable against title records: bytes, host files, the probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/psx/host/executable_selection.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"

namespace psx::host::test {
namespace {

using psx::boot::test::buildExe;
using psx::boot::test::ExeSpec;
using Kind = SelectionResult::Kind;

std::vector<std::uint8_t> exe(void (*edit)(ExeSpec&)) {
  ExeSpec s;
  edit(s);
  return buildExe(s);
}

// Parent directories are created first because std::ofstream does not create them; the bytes are
// written in binary mode so nothing is translated.
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stacked title is kFirst with its own serial and a nonzero stack address, so the stack offset
// case has a title whose stack address matches. Each case changes one field, and the expected text
// names that field.
TEST(SelectExecutable, RefusalsNameTheFirstFieldThatDiffers) {
  const TitleIdentity stacked = [] {
    TitleIdentity t = kFirst;
    t.serial = "TEST_003.03";
    t.stackAddress = 0x80100000;
    return t;
  }();
  const std::array<TitleIdentity, 3> titles{kFirst, kSecond, stacked};
  struct Case {
    const char* what;
    std::string serial;
    std::vector<std::uint8_t> bytes;
    Kind kind;
    std::string text;
  };
  std::vector<std::uint8_t> longer = plainExe();
  // 0x1004 is 4100 bytes against the 4096 the title expects; the four added bytes are zeros.
  longer.resize(0x1004);
  const Case cases[] = {
      {"unknown serial", "SLUS_000.00", plainExe(), Kind::unsupportedSerial,
       "unsupported executable serial SLUS_000.00"},
      {"size", "TEST_001.01", longer, Kind::mismatch, "TEST_001.01 identity mismatch: expected 4096 bytes, got 4100"},
      {"not an executable", "TEST_001.01", exe([](ExeSpec& s) { s.magic = "ELF\x7F    "; }), Kind::notPsxExe,
       "TEST_001.01 is not a PS-X EXE: invalid PS-X EXE magic"},
      {"entry", "TEST_001.01", exe([](ExeSpec& s) { s.entry = 0x80010010; }), Kind::mismatch,
       "TEST_001.01 identity mismatch: entry expected 0x80010000, got 0x80010010"},
      {"global pointer", "TEST_001.01", exe([](ExeSpec& s) { s.gp = 0x80018000; }), Kind::mismatch,
       "TEST_001.01 identity mismatch: global pointer expected 0x0, got 0x80018000"},
      {"text size", "TEST_001.01", exe([](ExeSpec& s) { s.textSize = 0x7FC; s.payloadBytes = 0x800; }),
       Kind::mismatch, "TEST_001.01 identity mismatch: text size expected 0x800, got 0x7FC"},
      {"stack address", "TEST_001.01", exe([](ExeSpec& s) { s.stackBase = 0x801FFFF0; }), Kind::mismatch,
       "TEST_001.01 identity mismatch: stack address expected 0x0, got 0x801FFFF0"},
      {"stack offset", "TEST_003.03",
       exe([](ExeSpec& s) { s.stackBase = 0x80100000; s.stackOffset = 0x10; }), Kind::mismatch,
       "TEST_003.03 identity mismatch: stack offset expected 0x0, got 0x10"},
      {"entry before digest", "TEST_002.02", exe([](ExeSpec& s) { s.entry = 0x80010004; }), Kind::mismatch,
       "TEST_002.02 identity mismatch: entry expected 0x80010000, got 0x80010004"},
      {"digest", "TEST_002.02", exe([](ExeSpec& s) { s.seed = 2; }), Kind::mismatch, ""},
      {"pinned digest matches", "TEST_002.02", plainExe(), Kind::selected, "TEST_002.02 selected Second Test"},
      {"no digest pinned", "TEST_001.01", plainExe(), Kind::selected, "TEST_001.01 selected First Test"},
  };
  // The digest case leaves its text empty, so its text is not compared here; it is checked in full
  // after the loop.
  for (const Case& c : cases) {
    const SelectionResult r = selectExecutable(c.serial, c.bytes, titles);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text) << c.what;
    }
    if (c.kind == Kind::unsupportedSerial) {
      EXPECT_EQ(r.title, nullptr) << c.what;
    } else {
      ASSERT_NE(r.title, nullptr) << c.what;
      EXPECT_EQ(r.title->serial, c.serial) << c.what;
      // The index is the title's position in the titles array: TEST_001.01 is 0, TEST_002.02 is 1,
      // and the stacked TEST_003.03 is 2.
      EXPECT_EQ(r.index, c.serial == "TEST_001.01" ? 0u : c.serial == "TEST_002.02" ? 1u : 2u) << c.what;
    }
    // Selection from bytes returns no bytes, even when it selects a title.
    EXPECT_TRUE(r.bytes.empty()) << c.what << ": bytes are carried only from files and discs";
  }
  // A digest mismatch gives both digests in full.
  const SelectionResult r = selectExecutable("TEST_002.02", exe([](ExeSpec& s) { s.seed = 2; }), titles);
  // rfind(prefix, 0) == 0 is a starts-with test: the text must begin with the expected digest and
  // then ", got ".
  EXPECT_EQ(r.text.rfind("TEST_002.02 identity mismatch: SHA-256 expected " + std::string(kPlainExeSha256) + ", got ",
                         0),
            0u)
      << r.text;
  // The extra 128 characters are the two SHA-256 digests, each 64 hex characters: the expected one
  // and the one that was got.
  EXPECT_EQ(r.text.size(), std::string("TEST_002.02 identity mismatch: SHA-256 expected , got ").size() + 128);
}

// The note is once per process, so it is counted in a fresh one.
TEST(SelectExecutableDeathTest, AnUnpinnedDigestIsSaidOnce) {
  // Threadsafe style runs the child in a fresh copy of the test binary, so no earlier selection
  // has already given the once-per-process note.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        psx::test::LogCapture log;
        selectExecutable("TEST_001.01", plainExe(), kTitles);
        selectExecutable("TEST_001.01", plainExe(), kTitles);
        int said = 0;
        for (const auto& e : log.entries()) {
          // A true comparison adds 1, so said counts matching log entries, and the exit code must
          // be exactly 1 for two selections.
          said += e.text.find("[boot:warn] TEST_001.01 boot executable digest is not pinned: checked its size and "
                              "header values only") != std::string::npos;
        }
        std::exit(said);
      },
      ::testing::ExitedWithCode(1), "");
}

// A 10-byte file is refused for its size before any magic check, while 0x1000 bytes of 0x41 have
// the right size and fail at the magic.
TEST(SelectExecutableFile, FilesAreCheckedBySizeBeforeTheyAreRead) {
  chdtest::TempDir dir;
  const std::filesystem::path root = dir.file("raw");
  writeBytes(root / "good" / "TEST_001.01", plainExe());
  writeBytes(root / "short" / "TEST_001.01", std::vector<std::uint8_t>(10, 0x41));
  writeBytes(root / "garbage" / "TEST_001.01", std::vector<std::uint8_t>(0x1000, 0x41));
  writeBytes(root / "other" / "SLPS_999.99", plainExe());
  // A directory at the executable's path must be reported as unreadable rather than taken as a
  // file.
  std::filesystem::create_directories(root / "dir" / "TEST_001.01");

  const SelectionResult good = selectExecutableFile(root / "good" / "TEST_001.01", kTitles);
  EXPECT_EQ(good.kind, Kind::selected);
  // Selection from a file carries the file's bytes when it selects a title.
  EXPECT_EQ(good.bytes, plainExe());

  struct Case {
    std::string where;
    Kind kind;
    std::string text;
  };
  const std::string base = root.string();
  const Case cases[] = {
      {"short", Kind::mismatch, "TEST_001.01 identity mismatch: expected 4096 bytes, got 10"},
      {"garbage", Kind::notPsxExe, "TEST_001.01 is not a PS-X EXE: invalid PS-X EXE magic"},
      {"missing", Kind::unreadable, "cannot read " + base + "/missing/TEST_001.01: No such file or directory"},
      {"dir", Kind::unreadable, "cannot read " + base + "/dir/TEST_001.01: Is a directory"},
  };
  for (const Case& c : cases) {
    const SelectionResult r = selectExecutableFile(root / c.where / "TEST_001.01", kTitles);
    EXPECT_EQ(r.kind, c.kind) << c.where;
    EXPECT_EQ(r.text, c.text) << c.where;
    EXPECT_TRUE(r.bytes.empty()) << c.where;
  }
  // The serial comes from the file name, so the plain executable stored as SLPS_999.99 is refused
  // as an unsupported serial.
  const SelectionResult other = selectExecutableFile(root / "other" / "SLPS_999.99", kTitles);
  EXPECT_EQ(other.kind, Kind::unsupportedSerial);
  EXPECT_EQ(other.text, "unsupported executable serial SLPS_999.99");
}

TEST(TitleAvailabilityProbe, AvailableOnlyForTheTitleItsFileSelects) {
  chdtest::TempDir dir;
  const std::filesystem::path root = dir.file("raw");
  // The first title's file is its own executable. The second title's boot
  // executable is named after the first title, so the file selects the first title:
  // a mismatch for the second.
  writeBytes(root / "first" / "TEST_001.01", plainExe());
  writeBytes(root / "second" / "TEST_001.01", plainExe());
  // The probe gives one entry per title in kTitles, in that order.
  auto probed = TitleAvailabilityProbe(root, kTitles).probe();
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0].state, TitleAvailability::available);
  EXPECT_EQ(probed[0].bytes, plainExe());
  EXPECT_EQ(probed[0].path, root / "first" / "TEST_001.01");
  EXPECT_EQ(probed[1].state, TitleAvailability::mismatch);
  EXPECT_EQ(probed[1].refusal, "Identity mismatch: the provisioned executable is not TEST_002.02");
  EXPECT_EQ(probed[1].index, 1u);

  // With the first file removed, the first title is not provisioned. The second folder's file now
  // has an entry that differs from TEST_001.01's, so it is still a mismatch and carries no bytes.
  std::filesystem::remove(root / "first" / "TEST_001.01");
  writeBytes(root / "second" / "TEST_001.01", exe([](ExeSpec& s) { s.entry = 0x80010008; }));
  probed = TitleAvailabilityProbe(root, kTitles).probe();
  EXPECT_EQ(probed[0].state, TitleAvailability::notProvisioned);
  EXPECT_EQ(probed[0].refusal, "Not provisioned");
  EXPECT_EQ(probed[1].state, TitleAvailability::mismatch);
  EXPECT_TRUE(probed[1].bytes.empty());
}

}  // namespace
}  // namespace psx::host::test
