// report.json and README.md: two whole reports against checked-in files, and the
// escaping and layout rules case by case.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bug-report/report.h"
#include "runtime/psx/debug/bug_report_reproduction.h"

namespace {

using bug_report::AttachmentRole;
using bug_report::Report;

// Reads the named file from the directory given by TVL_BUG_REPORT_EXPECTED in binary mode, so line
// endings compare byte for byte. A missing file records a failure and yields an empty string, so
// the comparison that follows fails as well, and the remaining checks still run.
std::string expected(const std::string& name) {
  std::ifstream in(std::string(TVL_BUG_REPORT_EXPECTED) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A report that holds all three reproduction inputs. Its description carries quotes, a newline,
// angle brackets, an ampersand and asterisks, so the checked-in Markdown pins the escaping. The
// attachment order here is the order both renderers must list the files in.
Report withStateAndCard() {
  Report r;
  r.application = "Tarvolo";
  r.created = "2026-03-05T14:07:09Z";
  r.summary = "Stuck in the menu";
  r.description = "Pressed \"X\" twice.\nThe <b>menu</b> froze & *stopped*";
  r.attachments = {
      {"screen.png", AttachmentRole::screenshot, "On screen"},
      {"psx.png", AttachmentRole::reference, "GPU device render of the same frame"},
      {"motion.png", AttachmentRole::screenshot, "The last second of presents before the report"},
      {"repro.pad", AttachmentRole::reproduction, "Pad recording from boot"},
      {"memcard.mcr", AttachmentRole::reproduction, "Memory card the recording started from"},
      {"state.bin", AttachmentRole::reproduction, "Machine state at the reported frame"},
  };
  r.facts = {{"pad frame", "1234"}, {"present frame", "2470"}, {"render path", "record"}, {"build", "abc123"}};
  // The reproduction text comes from which files the report holds plus pad frame 1234, not from a
  // hand-written string, so the checked-in files also pin the wording of reportReproduction.
  r.reproduction = psx::debug::reportReproduction({.state = true, .pad = true, .card = true}, 1234);
  return r;
}

// A report holding only the pad recording. Its facts give "not captured" reasons, and one of them
// contains a pipe and a newline, which a Markdown table cell cannot hold as they are.
Report withoutStateAndCard() {
  Report r;
  r.application = "Tarvolo";
  r.created = "2026-12-14T09:00:00Z";
  r.summary = "Crash at \"Lake\" \xE2\x80\x94 50% [boss]";
  // The blank line must survive as a paragraph break. The lines that would open a heading and a
  // numbered list must come out as plain text.
  r.description = "Line one\n\n# not a heading\n1. not a list";
  r.attachments = {
      {"screen.png", AttachmentRole::screenshot, "On screen"},
      {"owners.jsonl", AttachmentRole::context, "Owner journal: draws with no owner, held intervals"},
      {"repro.pad", AttachmentRole::reproduction, "Pad recording from boot"},
  };
  r.facts = {{"Device render", "not captured (no frame was sealed and shown whole in 4 fields)"},
             {"Machine state", "not captured: disc section | refused\nby the writer"},
             {"pad frame", "77"},
             {"render path", "device"}};
  r.reproduction = psx::debug::reportReproduction({.state = false, .pad = true, .card = false}, 77);
  return r;
}

// The comparison is exact, so key order, indentation, blank lines and the final newline all count.
TEST(ReportFiles, WholeReportsMatchTheCheckedInFiles) {
  EXPECT_EQ(bug_report::toJson(withStateAndCard()), expected("with-state-and-card.json"));
  EXPECT_EQ(bug_report::toMarkdown(withStateAndCard()), expected("with-state-and-card.md"));
  EXPECT_EQ(bug_report::toJson(withoutStateAndCard()), expected("without-state-and-card.json"));
  EXPECT_EQ(bug_report::toMarkdown(withoutStateAndCard()), expected("without-state-and-card.md"));
}

// An empty report keeps every JSON key, in a fixed order, with an empty string or array as its
// value. The Markdown holds only the title and the application/created line: sections with no
// content are left out.
TEST(ReportFiles, AnEmptyReportKeepsEveryKeyAndOnlyTheTitleBlock) {
  Report r;
  r.application = "A";
  r.created = "T";
  r.summary = "S";
  EXPECT_EQ(bug_report::toJson(r),
            "{\n"
            "  \"format\": \"bug-report/1\",\n"
            "  \"application\": \"A\",\n"
            "  \"created\": \"T\",\n"
            "  \"summary\": \"S\",\n"
            "  \"description\": \"\",\n"
            "  \"facts\": [],\n"
            "  \"attachments\": [],\n"
            "  \"reproduction\": {\n"
            "    \"summary\": \"\",\n"
            "    \"steps\": [],\n"
            "    \"command\": \"\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(bug_report::toMarkdown(r), "# S\n\nA \xE2\x80\x94 T\n\n");
}

TEST(ReportFiles, JsonStringsAreEscapedAndAlwaysValidUtf8) {
  struct Case {
    std::string in, json;
  };
  const Case cases[] = {
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"unit\x1f" "sep", R"("unit\u001fsep")"},
      {"\x01", R"("\u0001")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // UTF-8 passes byte for byte
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},              // a stray byte becomes U+FFFD
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\""},            // a truncated sequence too
  };
  for (const Case& c : cases) {
    Report r;
    r.attachments.push_back({"f", AttachmentRole::context, c.in});
    const std::string json = bug_report::toJson(r);
    // The search text ends in a newline with no comma, so it also checks that "label" is the last
    // key of its attachment object. accept() checks that the whole document parses.
    EXPECT_NE(json.find("\"label\": " + c.json + "\n"), std::string::npos) << c.json << "\n" << json;
    EXPECT_TRUE(nlohmann::json::accept(json)) << c.json;
  }
}

// escapeMarkdown backslash-escapes Markdown punctuation, including the backslash itself and the
// dot in "x.png". It turns <, >, & and " into entities. Letters, digits, spaces, commas, percent
// signs, colons and slashes pass unchanged.
TEST(ReportFiles, PlayerTextCannotInjectMarkdownOrHtml) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain words, 50% done", "plain words, 50% done"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert\\(1\\)&lt;/script&gt;"},
      {"[link](http://x)", "\\[link\\]\\(http://x\\)"},
      {"![img](x.png)", "\\!\\[img\\]\\(x\\.png\\)"},
      {"*bold* _it_ `code` ~~s~~", "\\*bold\\* \\_it\\_ \\`code\\` \\~\\~s\\~\\~"},
      {"a | b", "a \\| b"},
      {"C:\\dir", "C:\\\\dir"},
      {"Tom & \"Jerry\"", "Tom &amp; &quot;Jerry&quot;"},
      {"## - + =", "\\#\\# \\- \\+ \\="},
  };
  for (const Case& c : cases) EXPECT_EQ(bug_report::escapeMarkdown(c.in), c.out) << c.in;

  Report r;
  r.application = "A";
  r.created = "T";
  r.summary = "two\nlines <b>";
  r.description = "first\r\nsecond\n\nthird";
  // In the title, the summary's newline becomes a space. In the body, CRLF and LF both become a
  // backslash-newline hard break ("first\r\nsecond" becomes "first\\\nsecond"), and a blank line
  // stays a paragraph break.
  EXPECT_EQ(bug_report::toMarkdown(r), "# two lines &lt;b&gt;\n\nA \xE2\x80\x94 T\n\nfirst\\\nsecond\n\nthird\n\n");
}

// The fence is one backtick longer than the longest backtick run in the command, and never shorter
// than three. "a ``` b" has a run of 3, so it gets a fence of 4. A trailing newline in the command
// is not doubled before the closing fence. Reproduction is the last section, hence ends_with.
TEST(ReportFiles, FencesGrowPastTheBackticksInTheCommand) {
  struct Case {
    std::string command, block;
  };
  const Case cases[] = {
      {"run", "```\nrun\n```\n\n"},
      {"a ``` b", "````\na ``` b\n````\n\n"},
      {"a ```` b", "`````\na ```` b\n`````\n\n"},
      {"ends\n", "```\nends\n```\n\n"},
  };
  for (const Case& c : cases) {
    Report r;
    r.reproduction.command = c.command;
    const std::string md = bug_report::toMarkdown(r);
    EXPECT_TRUE(md.ends_with("## Reproduction\n\n" + c.block)) << md;
  }
}

TEST(ReportFiles, AttachmentsAndFactsLayout) {
  Report r;
  r.application = "A";
  r.created = "T";
  r.summary = "S";
  // AttributeRole(7) lies past the last enumerator. It checks that out-of-range roles are named
  // and laid out like context files.
  r.attachments = {{"a.bin", AttachmentRole(7), "odd role"}, {"b.png", AttachmentRole::reference, "Ref"}};
  r.facts = {{"k", "x|y\n"}};
  // A role past the last value is "context"; a picture block ends with its blank line,
  // so nothing more is added before the next section.
  EXPECT_EQ(bug_report::toMarkdown(r),
            "# S\n\nA \xE2\x80\x94 T\n\n"
            "## Attachments\n\n"
            "- `a.bin` (context) odd role\n"
            "### Ref\n\n![Ref](b.png)\n\n"
            "## Facts\n\n| name | value |\n|---|---|\n| k | x\\|y  |\n");
  // A role far beyond the enum still names itself "context" rather than failing.
  EXPECT_STREQ(bug_report::roleName(AttachmentRole(200)), "context");
  EXPECT_TRUE(bug_report::isPicture(AttachmentRole::screenshot));
  EXPECT_TRUE(bug_report::isPicture(AttachmentRole::reference));
  EXPECT_FALSE(bug_report::isPicture(AttachmentRole::reproduction));
  EXPECT_FALSE(bug_report::isPicture(AttachmentRole::context));
}

// With a state, the shot is taken at frame 30 whatever pad frame is passed (9 here). A pad-only
// replay shoots at the pad frame itself (5 below).
TEST(ReportReproduction, NamesOnlyFilesTheReportHolds) {
  using psx::debug::ReportHolds;
  // State without a card: the card is a fresh file, never one the report lacks.
  auto r = psx::debug::reportReproduction({.state = true, .pad = false, .card = false}, 9);
  EXPECT_EQ(r.summary, "Load the machine state saved at the reported frame and run on from it without input.");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0], "Create an empty file outside the report for the memory card: the state restores the card it held at the reported frame into it.");
  EXPECT_EQ(r.command, "VARNELT_CARD=<empty card file> VARNELT_LOAD_STATE=<report>/state.bin VARNELT_PAD_SHOT_AT=30");

  r = psx::debug::reportReproduction({.state = false, .pad = true, .card = true}, 5);
  EXPECT_EQ(r.summary, "Replay the pad recording from boot on the memory card it started from; pad frame 5 is the reported frame.");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0], "Copy memcard.mcr to a writable place outside the report: the game writes to its card.");
  EXPECT_EQ(r.steps[1], "Run the title with the variables below. The replay runs at real speed and screenshots the reported frame to scratch/screenshots/padshot_5.ppm.");
  EXPECT_EQ(r.command, "VARNELT_CARD=<copy of memcard.mcr> VARNELT_PAD_REPLAY=<report>/repro.pad VARNELT_PAD_SHOT_AT=5");

  // Without a state or a pad recording there is nothing to replay, so the result is empty whether
  // or not a card is held.
  for (bool card : {false, true}) EXPECT_TRUE(psx::debug::reportReproduction({.state = false, .pad = false, .card = card}, 3).empty());
}

}  // namespace
