// The setup session: placing chosen files in place or in staging, what is still needed,
// and the one verdict per complete set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "setup-ui/session.h"
#include "tests/chd/chd_fixtures.h"

namespace setup_ui {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders and fills the file with `size` bytes, so a test controls the
// size the session records.
fs::path writeBytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path;
}

// Three named files. The session's entries follow this order, so `entries()[0]` is the BIOS row
// and `entries()[2]` the card.
Config threeFiles() {
  Config c;
  c.files = {{"bios", "bios.bin", "BIOS"}, {"disc", "game.chd", "Disc"}, {"card", "card.mcd", "Card"}};
  return c;
}

// One entry with an empty file name, which accepts a file of any name. `in_place` chooses between
// using the file where it is and copying it.
Config singleAnyFile(bool in_place) {
  Config c;
  c.files = {{"disc", "", "Game disc"}};
  c.use_in_place = in_place;
  return c;
}

class SessionTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, std::size_t size = 10) { return writeBytes(dir.path() / "in" / name, size); }
  // Staging goes under the temp folder and accepts at most 64 bytes per file: a 64-byte file is
  // copied and a 65-byte one is refused.
  SessionOptions staging() const { return {dir.path() / "staging", 64}; }
  chdtest::TempDir dir;
  std::string error;
};

TEST_F(SessionTest, SingleFileModeTakesAnyOnePathInPlaceAndReplacesAnEarlierChoice) {
  // In place, with default options and no validator.
  Session s(singleAnyFile(true), {}, nullptr);
  ASSERT_EQ(s.entries().size(), 1u);
  EXPECT_EQ(s.status(), SessionStatus::choosing);

  // `add_selected` returns how many files were placed and writes a reason into `error`.
  EXPECT_EQ(s.add_selected({}, error), 0u);
  EXPECT_EQ(error, "no files were selected");
  // A refused choice also sets the status and message, with the reason capitalised in the message.
  EXPECT_EQ(s.add_selected({file("a.iso"), file("b.iso")}, error), 0u);
  EXPECT_EQ(error, "choose a single file or folder");
  EXPECT_EQ(s.status(), SessionStatus::rejected) << "a refused choice shows its reason";
  EXPECT_EQ(s.message(), "Choose a single file or folder");

  const fs::path first = file("whatever.name", 7);
  EXPECT_EQ(s.add_selected({first}, error), 1u);
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.status(), SessionStatus::ready);
  EXPECT_TRUE(s.entries()[0].provided);
  EXPECT_EQ(s.entries()[0].size, 7u);
  EXPECT_TRUE(s.staging_directory().empty()) << "in place: nothing is copied";

  const fs::path folder = dir.path() / "in" / "a-folder";
  fs::create_directories(folder);
  // The folder replaces the earlier file in the single row.
  EXPECT_EQ(s.add_selected({folder}, error), 1u) << "a folder is taken, with size 0";
  EXPECT_EQ(s.entries()[0].size, 0u);

  // A later single choice starts over: a path that is no file leaves nothing chosen.
  const fs::path fifo = dir.path() / "in" / "fifo";
  // A FIFO exists but is not a regular file, so the session cannot read it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reason stays on the screen as the session's message.
  struct Unreadable {
    fs::path path;
    std::string why;
  };
  // Each refused single choice also clears the row chosen before it. The error is the path
  // followed by the reason.
  for (const Unreadable& u : {Unreadable{fifo, " could not be read"}, Unreadable{dir.path() / "in" / "missing.chd",
                                                                                 " does not exist"}}) {
    EXPECT_EQ(s.add_selected({u.path}, error), 0u);
    EXPECT_EQ(error, u.path.string() + u.why) << u.path;
    EXPECT_EQ(s.message(), u.path.string() + u.why);
    EXPECT_EQ(s.status(), SessionStatus::rejected);
    EXPECT_FALSE(s.entries()[0].provided);
  }
  EXPECT_TRUE(fs::exists(first)) << "files used in place are never removed";
}

TEST_F(SessionTest, NamedFilesFillTheirRowsAndSayWhatIsStillNeeded) {
  Session s(threeFiles(), staging(), nullptr);
  // One match, one stranger: the match is placed, the stranger named.
  EXPECT_EQ(s.add_selected({file("readme.txt"), file("bios.bin", 5)}, error), 1u);
  EXPECT_EQ(error, "the selection contains a file that is not part of the set: readme.txt");
  EXPECT_EQ(s.message(), "Still needed: game.chd, card.mcd");

  // A second bios.bin is skipped silently; the first stays.
  EXPECT_EQ(s.add_selected({writeBytes(dir.path() / "other" / "bios.bin", 9), file("card.mcd", 3)}, error), 1u);
  EXPECT_EQ(error, "Still needed: game.chd") << "with no error of its own the call reports the message";
  EXPECT_EQ(s.entries()[0].size, 5u);
  EXPECT_EQ(s.entries()[2].size, 3u);
  EXPECT_FALSE(s.entries()[1].provided);
  EXPECT_EQ(s.status(), SessionStatus::choosing);

  // At 64 bytes, the file sits exactly at the staging limit.
  EXPECT_EQ(s.add_selected({file("game.chd", 64)}, error), 1u) << "exactly the largest size is copied";
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.status(), SessionStatus::ready);
  EXPECT_TRUE(fs::exists(s.staging_directory() / "game.chd"));
  // The staging area is named "setup-" followed by eight characters from the listed set.
  EXPECT_TRUE(std::regex_match(s.staging_directory().filename().string(),
                               std::regex("setup-[abcdefghjkmnpqrstuvwxyz23456789]{8}")))
      << s.staging_directory();
}

TEST_F(SessionTest, CopyModeRefusesFilesTooLargeOrUnreadableAndKeepsWhatWasPlaced) {
  Session s(threeFiles(), staging(), nullptr);
  ASSERT_EQ(s.add_selected({file("bios.bin")}, error), 1u);
  struct Case {
    fs::path path;
    std::string error;
  };
  // A folder carrying a file's name is refused as unreadable, like a missing path.
  fs::create_directories(dir.path() / "dirs" / "card.mcd");
  const Case cases[] = {
      {file("game.chd", 65), "the selected file is larger than this setup accepts"},
      {dir.path() / "gone" / "game.chd", "the selected file could not be read"},
      {dir.path() / "dirs" / "card.mcd", "the selected file could not be read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.add_selected({c.path}, error), 0u) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  // The refusals leave the BIOS placed earlier, and its staged copy, in place.
  EXPECT_TRUE(s.entries()[0].provided);
  EXPECT_TRUE(fs::exists(s.staging_directory() / "bios.bin"));
}

TEST_F(SessionTest, InCopyModeAnyOneFileKeepsItsOwnName) {
  // In copy mode, a file for an entry with no set name is staged under its own name, including the
  // space.
  Session s(singleAnyFile(false), staging(), nullptr);
  ASSERT_EQ(s.add_selected({file("my disc.chd", 12)}, error), 1u);
  EXPECT_EQ(s.status(), SessionStatus::ready);
  EXPECT_EQ(fs::file_size(s.staging_directory() / "my disc.chd"), 12u);
}

TEST_F(SessionTest, StagingCannotBeMadeUnderAFile) {
  // The staging root is an existing regular file, so no folder can be made under it. The error
  // then matches the message exactly.
  Session s(threeFiles(), {file("plain-file"), 64}, nullptr);
  EXPECT_EQ(s.add_selected({file("bios.bin")}, error), 0u);
  EXPECT_TRUE(error.starts_with("The setup area could not be created: ")) << error;
  EXPECT_EQ(error, s.message());
}

TEST_F(SessionTest, ArchivesStandForTheWholeSetOnlyWithALowerCaseZipSuffix) {
  Config c = threeFiles();
  c.accept_archive = true;
  Session s(c, staging(), nullptr);
  // Only a lower-case ".zip" suffix is taken as an archive. "GAME.ZIP" counts as a file that is
  // not part of the set.
  EXPECT_EQ(s.add_selected({file("GAME.ZIP")}, error), 0u);
  EXPECT_EQ(error, "the selection contains a file that is not part of the set: GAME.ZIP");
  EXPECT_EQ(s.add_selected({file("a.zip")}, error), 1u);
  EXPECT_EQ(s.status(), SessionStatus::ready);
  // The archive makes the session ready even though no row is marked provided.
  EXPECT_FALSE(s.entries()[0].provided) << "an archive fills no row";
  std::vector<StagedFile> seen;
  // The validator is handed the staged archive as a single entry with key "archive", copied under
  // a generated name.
  Session v(c, staging(), [&](const std::vector<StagedFile>& staged) {
    seen = staged;
    return std::string();
  });
  ASSERT_EQ(v.add_selected({file("a.zip")}, error), 1u);
  v.validate_if_ready();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].archive);
  EXPECT_EQ(seen[0].spec.key, "archive");
  EXPECT_TRUE(std::regex_match(seen[0].path.filename().string(),
                               std::regex("archive-[abcdefghjkmnpqrstuvwxyz23456789]{8}\\.zip")))
      << seen[0].path;
}

TEST_F(SessionTest, TheValidatorRunsOncePerCompleteSet) {
  int calls = 0;
  std::string answer = "not this one";
  // A non-empty answer rejects the set and becomes the message. An empty answer accepts it.
  Session s(singleAnyFile(true), {}, [&](const std::vector<StagedFile>&) {
    ++calls;
    return answer;
  });
  // The validator is only called once the set is complete.
  s.validate_if_ready();
  EXPECT_EQ(calls, 0) << "nothing chosen yet";
  ASSERT_EQ(s.add_selected({file("x.chd")}, error), 1u);
  // Calling twice on the same set runs the validator once.
  s.validate_if_ready();
  s.validate_if_ready();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.status(), SessionStatus::rejected);
  EXPECT_EQ(s.message(), "not this one");
  EXPECT_TRUE(s.entries()[0].refused) << "the refused file is marked so, not as provided";

  answer.clear();
  // A new choice forms a new complete set, so validation runs again.
  ASSERT_EQ(s.add_selected({file("y.chd")}, error), 1u);
  s.validate_if_ready();
  s.validate_if_ready();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.status(), SessionStatus::accepted);
  EXPECT_EQ(s.message(), "Files accepted.");

  // With no validator, a complete set is accepted outright.
  Session unchecked(singleAnyFile(true), {}, nullptr);
  ASSERT_EQ(unchecked.add_selected({file("z.chd")}, error), 1u);
  unchecked.validate_if_ready();
  EXPECT_EQ(unchecked.status(), SessionStatus::accepted);
  EXPECT_EQ(unchecked.message(), "") << "without a validator the message is left alone";
}

TEST_F(SessionTest, ResetAndDestructionRemoveStagingButStaleAreasOnlyOnRequest) {
  fs::path first;
  {
    Session s(threeFiles(), staging(), nullptr);
    ASSERT_EQ(s.add_selected({file("bios.bin")}, error), 1u);
    // Progress is clamped to the range 0 to 1.
    s.set_progress(1.5);
    EXPECT_EQ(s.progress(), 1.0);
    s.set_progress(-0.5);
    EXPECT_EQ(s.progress(), 0.0);
    first = s.staging_directory();
    // Reset deletes the staging area and clears every row.
    s.reset();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(s.staging_directory().empty());
    EXPECT_FALSE(s.entries()[0].provided);
    ASSERT_EQ(s.add_selected({file("bios.bin")}, error), 1u);
    EXPECT_NE(s.staging_directory(), first) << "a new area with a new name";
    first = s.staging_directory();
  }
  // Destroying the session deletes its current staging area too.
  EXPECT_FALSE(fs::exists(first));

  const fs::path root = dir.path() / "staging";
  // `discard_stale_staging` removes every entry whose name starts with "setup-", file or folder,
  // and leaves the others. A root that does not exist is accepted.
  writeBytes(root / "setup-old" / "x", 1);
  writeBytes(root / "setup-file", 1);
  writeBytes(root / "keep-me", 1);
  Session::discard_stale_staging(root);
  Session::discard_stale_staging(dir.path() / "no-such-root");
  EXPECT_FALSE(fs::exists(root / "setup-old"));
  EXPECT_FALSE(fs::exists(root / "setup-file"));
  EXPECT_TRUE(fs::exists(root / "keep-me"));
}

}  // namespace
}  // namespace setup_ui
