/*
 * Renders a Report record into two texts: an ordered JSON document and a Markdown page. toJson
 * builds arrays and objects from the facts, attachments and reproduction and nests them under one
 * root. toMarkdown writes a heading, the description, then attachments, reproduction and facts
 * sections, each only when it has content. The player's summary and description pass through
 * escapeMarkdown, and the helpers in the anonymous namespace flatten headings, keep line breaks,
 * fence commands and escape table cells.
 */
#include "bug-report/report.h"

#include <nlohmann/json.hpp>

namespace bug_report {

// Any value outside the three named roles falls to the default branch, so context (3) and a cast
// value such as 7 both give "context".
const char* roleName(AttachmentRole role) {
  switch (role) {
    case AttachmentRole::screenshot: return "screenshot";
    case AttachmentRole::reference: return "reference";
    case AttachmentRole::reproduction: return "reproduction";
    default: return "context";
  }
}

bool isPicture(AttachmentRole role) {
  return role == AttachmentRole::screenshot || role == AttachmentRole::reference;
}

std::string toJson(const Report& report) {
  // Ordered: the file lists its keys in a fixed order that readers and diffs rely on.
  using Json = nlohmann::ordered_json;
  Json facts = Json::array();
  for (const Fact& f : report.facts) facts.push_back(Json{{"name", f.name}, {"value", f.value}});
  Json attachments = Json::array();
  for (const Attachment& a : report.attachments)
    attachments.push_back(Json{{"file", a.file}, {"role", roleName(a.role)}, {"label", a.label}});
  Json steps = Json::array();
  for (const std::string& s : report.reproduction.steps) steps.push_back(s);
  Json root = Json::object();
  // ordered_json keeps insertion order, so "format" is the first key of the root object, followed
  // by the keys in the order assigned below.
  root["format"] = "bug-report/1";
  root["application"] = report.application;
  root["created"] = report.created;
  root["summary"] = report.summary;
  root["description"] = report.description;
  root["facts"] = std::move(facts);
  root["attachments"] = std::move(attachments);
  Json repro = Json::object();
  repro["summary"] = report.reproduction.summary;
  repro["steps"] = std::move(steps);
  repro["command"] = report.reproduction.command;
  root["reproduction"] = std::move(repro);
  // Two-space indent; ensure_ascii false keeps non-ASCII text as UTF-8; the replace handler turns
  // invalid bytes into U+FFFD instead of throwing; the trailing newline ends the file.
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string escapeMarkdown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so multibyte UTF-8 passes through unchanged because none of its bytes
  // match a case; "a_b (1)" becomes "a\_b \(1\)".
  for (char c : text) {
    switch (c) {
      // The HTML characters become entities rather than backslash escapes, so raw HTML in the text
      // cannot open a tag.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Everything that can open emphasis, code, links, headings, lists, tables or
      // block quotes; a backslash escape shows the character itself.
      case '\\': case '`': case '*': case '_': case '{': case '}': case '[': case ']':
      case '(': case ')': case '#': case '+': case '-': case '.': case '!': case '|':
      case '~': case '=':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// A table row must stay on one line and a pipe would split the cell: "a|b\nc" becomes "a\|b c".
void appendCell(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '\n' || c == '\r') out += ' ';
    else if (c == '|') out += "\\|";
    else out += c;
  }
}

void appendFenced(std::string& out, const std::string& command) {
  // The fence grows until the command does not contain it, so a command holding ``` is wrapped in
  // four backticks.
  std::string fence = "```";
  while (command.find(fence) != std::string::npos) fence += '`';
  out += fence + "\n" + command;
  // Makes the closing fence start on its own line; an empty command gives an opening fence
  // directly followed by the closing one.
  if (command.empty() || command.back() != '\n') out += '\n';
  out += fence + "\n\n";
}

// One line of text for the heading: line breaks would end it early.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The player's lines stay lines: a line followed by another non-empty line ends in a
// hard break; blank lines still separate paragraphs.
std::string keepLines(const std::string& text) {
  std::string out;
  std::string normalised;
  // First pass turns CR LF and a lone CR into LF, so the second pass sees only one kind of line
  // end.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    const char c = normalised[i];
    // "a\nb" becomes "a\\\nb" (hard break); "a\n\nb" is left alone, and a newline at either end
    // never gets a backslash.
    if (c == '\n' && i > 0 && normalised[i - 1] != '\n' && i + 1 < normalised.size() && normalised[i + 1] != '\n')
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string toMarkdown(const Report& report) {
  std::string out;
  out += "# " + escapeMarkdown(oneLine(report.summary)) + "\n\n";
  out += report.application + " \xE2\x80\x94 " + report.created + "\n\n";
  // The description is escaped before keepLines, so the backslashes keepLines adds are not escaped
  // again.
  if (!report.description.empty()) out += keepLines(escapeMarkdown(report.description)) + "\n\n";
  if (!report.attachments.empty()) {
    out += "## Attachments\n\n";
    for (const Attachment& a : report.attachments) {
      // Pictures get their own subheading and an inline image; every other role becomes one bullet
      // with the file in a code span and the role name.
      if (isPicture(a.role)) {
        out += "### " + a.label + "\n\n![" + a.label + "](" + a.file + ")\n\n";
      } else {
        out += "- `" + a.file + "` (" + roleName(a.role) + ") " + a.label + "\n";
      }
    }
    // A bullet list ends with a single newline; this adds the second so the next section starts
    // after a blank line, while picture entries already end that way.
    if (!out.ends_with("\n\n")) out += '\n';
  }
  const Reproduction& r = report.reproduction;
  if (!r.empty()) {
    out += "## Reproduction\n\n";
    if (!r.summary.empty()) out += r.summary + "\n\n";
    // Steps are numbered from 1: the step at index 0 is written "1. ".
    for (std::size_t i = 0; i < r.steps.size(); ++i) out += std::to_string(i + 1) + ". " + r.steps[i] + "\n";
    if (!r.steps.empty()) out += '\n';
    if (!r.command.empty()) appendFenced(out, r.command);
  }
  if (!report.facts.empty()) {
    // The header and separator rows are written once; each fact then adds one row through
    // appendCell.
    out += "## Facts\n\n| name | value |\n|---|---|\n";
    for (const Fact& f : report.facts) {
      out += "| ";
      appendCell(out, f.name);
      out += " | ";
      appendCell(out, f.value);
      out += " |\n";
    }
  }
  return out;
}

}  // namespace bug_report
