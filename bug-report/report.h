// One bug report as a plain record, and the two files every finished report directory
// holds: "report.json" (format "bug-report/1") and "README.md". The rendering is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bug_report {

enum class AttachmentRole : std::uint8_t { screenshot = 0, reference = 1, reproduction = 2, context = 3 };

// "screenshot", "reference", "reproduction"; "context" for every value above 2.
const char* roleName(AttachmentRole role);
// Pictures are shown inline in the form and in README.md; the others are listed.
bool isPicture(AttachmentRole role);

struct Attachment {
  std::string file;  // a plain file name inside the report directory
  AttachmentRole role = AttachmentRole::context;
  std::string label;
};

struct Fact {
  std::string name;
  std::string value;
};

struct Reproduction {
  std::string summary;
  std::vector<std::string> steps;
  std::string command;
  bool empty() const { return summary.empty() && steps.empty() && command.empty(); }
};

// What the player types into the form.
struct PlayerText {
  std::string summary;
  std::string description;
};

struct Report {
  std::string application;
  std::string created;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::string summary;
  std::string description;
  std::vector<Fact> facts;
  std::vector<Attachment> attachments;
  Reproduction reproduction;
};

// The text of "report.json": two-space indentation, every value a string. Bytes that are
// not valid UTF-8 become U+FFFD, so the file always parses.
std::string toJson(const Report& report);
// The text of "README.md". The player's texts are escaped so that they show literally
// and cannot inject markup or HTML.
std::string toMarkdown(const Report& report);
// The player's text escaped for Markdown and HTML (exposed for the tests).
std::string escapeMarkdown(const std::string& text);

}  // namespace bug_report
