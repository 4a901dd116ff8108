// Draft directories in temporary roots: names, attachments, commit and its failures,
// discard, and pruning, also with a second process holding a live draft.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bug-report/draft.h"

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Draft;

// 2026-03-05 14:07:09 UTC and a few microseconds.
std::chrono::system_clock::time_point when() {
  using namespace std::chrono;
  // The fixed instant makes names predictable. It gives "20260305-140709" in directory names and
  // "2026-03-05T14:07:09Z" in the report, with the microseconds dropped from both.
  return sys_days{year{2026} / 3 / 5} + hours{14} + minutes{7} + seconds{9} + microseconds{250};
}

class Drafts : public ::testing::Test {
 protected:
  // The process id and test name are part of the root, so parallel runs and separate tests never
  // share a root. The root is removed first so leftovers from an aborted run cannot take a name.
  void SetUp() override {
    root = fs::temp_directory_path() / ("bug-report-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // A failed open is recorded as a non-fatal expectation and returns a default Draft. The test
  // then goes on with a draft that is not open instead of crashing on an empty optional.
  Draft open() {
    std::string error;
    auto d = Draft::open(root, "Tarvolo", when(), error);
    EXPECT_TRUE(d) << error;
    return d ? std::move(*d) : Draft();
  }
  static void write(const fs::path& p, const std::string& bytes = "x") { std::ofstream(p, std::ios::binary) << bytes; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
};

TEST_F(Drafts, OpenNamesByUtcStampAndNeverSharesADirectory) {
  // All three opens share the same second. The first takes the bare stamp, and the next ones get
  // -2 and -3; no -1 is ever used.
  Draft a = open(), b = open(), c = open();
  EXPECT_EQ(a.directory(), root / "20260305-140709.draft");
  EXPECT_EQ(b.directory(), root / "20260305-140709-2.draft");
  EXPECT_EQ(c.directory(), root / "20260305-140709-3.draft");
  EXPECT_EQ(a.report().created, "2026-03-05T14:07:09Z");
  EXPECT_EQ(a.report().application, "Tarvolo");
  EXPECT_TRUE(fs::is_regular_file(a.directory() / ".bug-report-draft"));
  EXPECT_EQ(fs::file_size(a.directory() / ".bug-report-draft"), 0u);
  // Anything at a name takes it, a plain file too.
  write(root / "20260305-140709-4.draft");
  // The plain file at -4 counts as taken, so the search skips past it to -5.
  Draft d = open();
  EXPECT_EQ(d.directory(), root / "20260305-140709-5.draft");
}

// Both roots lie under a regular file, so neither can be created. Only the error prefix "cannot
// create <path>: " is compared, because the system reason that follows varies.
TEST_F(Drafts, OpenFailsWhenTheRootCannotBeMade) {
  fs::create_directories(root);
  write(root / "file");
  std::string error;
  EXPECT_FALSE(Draft::open(root / "file" / "reports", "A", when(), error));
  EXPECT_TRUE(error.starts_with("cannot create " + (root / "file" / "reports").string() + ": ")) << error;
  EXPECT_FALSE(Draft::open(root / "file", "A", when(), error));
  EXPECT_TRUE(error.starts_with("cannot create " + (root / "file").string() + ": ")) << error;
}

TEST_F(Drafts, PathForTakesOnlyPlainUnreservedNames) {
  Draft d = open();
  std::string error;
  // Rejected names are the empty name, the dot names, and any name with a forward or backward
  // slash. The error quotes the name as given.
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b", "../up"}) {
    EXPECT_FALSE(d.pathFor(bad, error)) << bad;
    EXPECT_EQ(error, std::string("attachment name must be one plain file name: '") + bad + "'");
  }
  // Reserved names match exactly and by case. The accepted names below differ only by case or by a
  // suffix, and an apostrophe is allowed.
  for (const char* reserved : {"report.json", "README.md", ".bug-report-draft"}) {
    EXPECT_FALSE(d.pathFor(reserved, error)) << reserved;
    EXPECT_EQ(error, std::string("attachment name is reserved for the report itself: ") + reserved);
  }
  for (const char* fine : {"readme.md", "REPORT.JSON", "README.md.txt", "report.json.bak", "it's.png"})
    EXPECT_EQ(d.pathFor(fine, error), d.directory() / fine) << fine;
}

TEST_F(Drafts, AttachRecordsOnlyRealFilesOnce) {
  Draft d = open();
  std::string error;
  // pathFor only computes a path. attach checks that the file really exists in the draft directory
  // before recording it.
  EXPECT_FALSE(d.attach("never.png", AttachmentRole::screenshot, "x", error));
  EXPECT_EQ(error, "attachment was not written: " + (d.directory() / "never.png").string());

  write(*d.pathFor("screen.png", error));
  EXPECT_TRUE(d.attach("screen.png", AttachmentRole::screenshot, "On screen", error)) << error;
  // After the first attach the name is taken for good. Rewriting the file and asking again, even
  // with another role, is refused.
  write(*d.pathFor("screen.png", error), "rewritten");
  EXPECT_FALSE(d.attach("screen.png", AttachmentRole::reference, "again", error));
  EXPECT_EQ(error, "already attached: screen.png");

  // A link is not a file the report holds.
  write(root / "outside.bin");
  // A symlink inside the draft is refused, and so is a reserved name. This leaves screen.png as
  // the only recorded attachment.
  fs::create_symlink(root / "outside.bin", d.directory() / "link.bin");
  EXPECT_FALSE(d.attach("link.bin", AttachmentRole::context, "x", error));
  EXPECT_FALSE(d.attach("README.md", AttachmentRole::context, "x", error));

  ASSERT_EQ(d.report().attachments.size(), 1u);
  EXPECT_EQ(d.report().attachments[0].file, "screen.png");
  EXPECT_EQ(d.report().attachments[0].label, "On screen");
}

TEST_F(Drafts, CommitWritesTheFilesAndRenamesToStampAndSlug) {
  Draft d = open();
  std::string error;
  write(*d.pathFor("state.bin", error));
  ASSERT_TRUE(d.attach("state.bin", AttachmentRole::reproduction, "State", error));
  d.addFact("build", "abc");

  // A summary of only whitespace is refused. The draft stays open, so the same draft can be
  // committed once a summary is written.
  EXPECT_FALSE(d.commit({" \t\r\n", "text"}, error));
  EXPECT_EQ(error, "write a one-line summary first");
  EXPECT_TRUE(d.isOpen());

  // The slug is lower-cased, and each run of spaces or punctuation becomes one hyphen. The
  // directory loses its .draft name and becomes stamp-slug.
  auto final = d.commit({"Stuck!! In the  menu", "more"}, error);
  ASSERT_TRUE(final) << error;
  EXPECT_EQ(*final, root / "20260305-140709-stuck-in-the-menu");
  EXPECT_FALSE(d.isOpen());
  EXPECT_TRUE(fs::is_regular_file(*final / "report.json"));
  EXPECT_TRUE(fs::is_regular_file(*final / "README.md"));
  EXPECT_TRUE(fs::is_regular_file(*final / "state.bin"));
  // The marker is removed on commit, so a later prune no longer treats the finished report as a
  // draft.
  EXPECT_FALSE(fs::exists(*final / ".bug-report-draft"));
  std::ifstream json(*final / "report.json");
  std::string all((std::istreambuf_iterator<char>(json)), {});
  // The JSON keeps the summary exactly as typed, with its double space and punctuation; only the
  // directory name uses the slug.
  EXPECT_NE(all.find("\"summary\": \"Stuck!! In the  menu\""), std::string::npos);
  EXPECT_NE(all.find("\"description\": \"more\""), std::string::npos);

  // Once committed, the draft refuses a second commit and leaves the finished directory as it is.
  EXPECT_FALSE(d.commit({"again", ""}, error));
  EXPECT_EQ(error, "this draft was already committed or discarded");

  // Same stamp and slug as the finished one; an empty directory in the way is not replaced.
  fs::create_directory(root / "20260305-140709-stuck-in-the-menu-2");
  // The first draft's directory was renamed on commit, so e takes the bare stamp again. Its target
  // name is taken, and the empty -2 is also in the way and is not reused, so the commit lands on
  // -3.
  Draft e = open();
  auto second = e.commit({"stuck in the menu", ""}, error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(*second, root / "20260305-140709-stuck-in-the-menu-3");
  EXPECT_TRUE(fs::is_empty(root / "20260305-140709-stuck-in-the-menu-2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"20260305-140709-stuck-in-the-menu", "20260305-140709-stuck-in-the-menu-2",
                                               "20260305-140709-stuck-in-the-menu-3"}));
}

// report.json is written before README.md. When the second write fails, the directory keeps its
// .draft name and marker, so it still counts as a draft.
TEST_F(Drafts, ACommitThatFailsHalfWayLeavesADraft) {
  Draft d = open();
  std::string error;
  // A directory where README.md goes makes its write fail after report.json is written.
  fs::create_directory(d.directory() / "README.md");
  EXPECT_FALSE(d.commit({"summary", ""}, error));
  EXPECT_EQ(error, "cannot write " + (d.directory() / "README.md").string());
  EXPECT_TRUE(d.isOpen());
  EXPECT_EQ(names(), std::vector<std::string>{"20260305-140709.draft"});
  EXPECT_TRUE(fs::exists(d.directory() / ".bug-report-draft"));

  // Once the obstacle is gone, the same draft commits normally. The failed attempt did not close
  // it.
  fs::remove(d.directory() / "README.md");
  auto final = d.commit({"summary", ""}, error);
  ASSERT_TRUE(final) << error;
  EXPECT_EQ(*final, root / "20260305-140709-summary");
}

TEST_F(Drafts, SlugRules) {
  struct Case {
    std::string summary, slug;
  };
  // Empty or all-punctuation summaries fall back to "report", and leading and trailing separators
  // are trimmed. Multi-byte and control characters act as separators, and the slug is cut at 48
  // characters. In the last case, 47 letters plus the hyphen reach 47, the "c" makes 48, and the
  // "d" is dropped.
  const Case cases[] = {
      {"Stuck!! In the  menu", "stuck-in-the-menu"},
      {"!!! ...", "report"},
      {"", "report"},
      {"--Leading and trailing--", "leading-and-trailing"},
      {"\xC3\x9Cn\xC3\xAF" "code ok", "n-code-ok"},
      {"Tab\there\x01" "x", "tab-here-x"},
      {std::string(60, 'A'), std::string(48, 'a')},
      // At 47 the separator and the next letter arrive together.
      {std::string(47, 'b') + " cd", std::string(47, 'b') + "-c"},
  };
  for (const Case& c : cases) EXPECT_EQ(bug_report::slugOf(c.summary), c.slug) << c.summary;
  std::string error;
  Draft d = open();
  // A summary with no letters still commits; the directory gets the fallback slug.
  auto final = d.commit({"?!", ""}, error);
  ASSERT_TRUE(final) << error;
  EXPECT_EQ(final->filename(), "20260305-140709-report");
}

TEST_F(Drafts, DiscardAndDestructionDeleteOnlyDrafts) {
  fs::path dir;
  {
    // At the end of this scope the open draft is destroyed, which deletes its directory along with
    // the file written into it.
    Draft d = open();
    dir = d.directory();
    std::string error;
    write(*d.pathFor("motion.png", error));
  }
  EXPECT_FALSE(fs::exists(dir));

  Draft kept = open();
  dir = kept.directory();
  // Without the marker the directory is no longer recognised as a draft. discard closes the draft
  // but leaves the directory on disk.
  fs::remove(dir / ".bug-report-draft");  // no longer recognisable: left alone
  kept.discard();
  EXPECT_FALSE(kept.isOpen());
  EXPECT_TRUE(fs::exists(dir));
  fs::remove_all(dir);

  // Move assignment discards the draft it replaces.
  Draft a = open(), b = open();
  const fs::path first = a.directory(), second = b.directory();
  // Move assignment discards the draft a held and takes b's directory. b is left closed.
  a = std::move(b);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(a.directory(), second);
  EXPECT_FALSE(b.isOpen());

  std::string error;
  auto final = a.commit({"done", ""}, error);
  ASSERT_TRUE(final);
  // After a commit, neither an explicit discard nor destroying a moved-to copy touches the
  // finished report.
  a.discard();
  { Draft gone = std::move(a); }
  EXPECT_TRUE(fs::exists(*final));
}

TEST_F(Drafts, PruneDeletesAbandonedDraftsOnly) {
  fs::create_directories(root);
  // The helper makes a directory that holds an empty marker file. Only such directories, named
  // like a draft and not held by a live process, are expected to be pruned.
  const auto marked = [](const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / ".bug-report-draft");
  };
  marked(root / "20250101-000000.draft");
  write(root / "20250101-000000.draft" / "screen.png");
  fs::create_directories(root / "20250101-000000.draft" / "sub");
  fs::create_directories(root / "unmarked.draft");
  write(root / "file.draft");
  // ".draft" is a dot-file name with no stem, so it is not taken as a draft even though it holds
  // the marker.
  marked(root / ".draft");
  marked(root / "20250101-000000-finished");
  // A marked draft elsewhere, reached through a link: neither the link nor the target goes.
  const fs::path elsewhere = root.string() + "-elsewhere";
  fs::remove_all(elsewhere);
  marked(elsewhere / "target.draft");
  fs::create_directory_symlink(elsewhere / "target.draft", root / "link.draft");
  // A link inside an abandoned draft is removed, not followed.
  marked(root / "20250101-000001.draft");
  write(elsewhere / "keep.bin");
  // This link points outside the root into a directory holding keep.bin. Pruning the abandoned
  // draft must remove the link itself and leave keep.bin in place.
  fs::create_directory_symlink(elsewhere, root / "20250101-000001.draft" / "out");

  Draft live = open();
  // The order of the pruned list is not fixed, so the two entries are put in order by directory
  // before checking.
  const std::vector<Draft::Pruned> pruned = Draft::pruneAbandoned(root);
  ASSERT_EQ(pruned.size(), 2u);
  const Draft::Pruned& first = pruned[0].directory < pruned[1].directory ? pruned[0] : pruned[1];
  const Draft::Pruned& second = pruned[0].directory < pruned[1].directory ? pruned[1] : pruned[0];
  EXPECT_EQ(first.directory, root / "20250101-000000.draft");
  // The files list names only the top-level entries, directories included, and leaves out the
  // marker.
  EXPECT_EQ(first.files, (std::vector<std::string>{"screen.png", "sub"}));
  EXPECT_EQ(second.directory, root / "20250101-000001.draft");
  EXPECT_EQ(second.files, (std::vector<std::string>{"out"}));
  EXPECT_TRUE(first.error.empty() && second.error.empty());

  EXPECT_EQ(names(), (std::vector<std::string>{".draft", "20250101-000000-finished", "20260305-140709.draft", "file.draft",
                                               "link.draft", "unmarked.draft"}));
  EXPECT_TRUE(fs::exists(elsewhere / "target.draft" / ".bug-report-draft"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.bin"));
  EXPECT_TRUE(live.isOpen());
  // A root that does not exist is listed as empty and nothing is thrown.
  Draft::pruneAbandoned(root / "missing");  // nothing to list: nothing happens
  fs::remove_all(elsewhere);
}

// A draft held by another running process survives a prune; once that process is gone
// (killed, so it never discards), the next prune removes the draft.
TEST_F(Drafts, PruneSparesAnotherInstancesLiveDraftUntilItEnds) {
  fs::create_directories(root);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens a draft and reports success through the pipe. It then pauses forever, so its
  // draft stays open and is never discarded while it lives.
  if (child == 0) {
    std::string error;
    auto d = Draft::open(root, "other", when(), error);
    const char ok = d ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  // Reading one byte blocks until the child has opened its draft, so the parent never races ahead
  // of the child's open.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  const fs::path theirs = root / "20260305-140709.draft";
  ASSERT_TRUE(fs::exists(theirs / ".bug-report-draft"));

  // The child already holds the bare stamp, so this process's draft takes -2.
  Draft mine = open();
  EXPECT_EQ(mine.directory(), root / "20260305-140709-2.draft");
  // The child is alive, so its marked draft counts as live and both drafts survive the prune.
  Draft::pruneAbandoned(root);
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(mine.directory()));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // After SIGKILL and waitpid the child's draft has no live holder, so it is pruned. This
  // process's own open draft is still kept.
  Draft::pruneAbandoned(root);
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(mine.directory()));
}

}  // namespace
