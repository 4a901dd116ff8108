// The in-game page on which the player describes a bug: a document built from the
// draft's attachments, a one-line summary, a description, an error line and Save and
// Cancel. It touches no files; its host polls the outcome once per idle turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bug-report/report.h"

namespace Rml {
class Context;
}

namespace bug_report {

class Draft;

struct FormOptions {
  std::string fontFamily;
  std::string title;
};

// Every text taken from options, attachments or messages goes through this before it
// becomes markup.
std::string escapeRml(const std::string& text);
// The complete document text for the given attachments.
std::string buildDocument(const Report& report, const FormOptions& options);

class Form {
 public:
  enum class Outcome : std::uint8_t { none = 0, save = 1, cancel = 2 };
  static constexpr int kSummaryLimit = 200;

  // Loads the document into the context with its source inside the draft directory (so
  // bare image names resolve there) and shows it modal with focus on the summary.
  Form(Rml::Context& context, const Draft& draft, const FormOptions& options);
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  bool loaded() const;
  Outcome outcome() const;
  PlayerText text() const;
  void fill(const PlayerText& text);
  // Shows the message on the error line above the buttons, puts the focus back on the
  // summary and the outcome back to none.
  void rejectSave(const std::string& message);
  // Close the form without input; nothing once an outcome is set.
  void requestSave();
  void requestCancel();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bug_report
