// A report being assembled in a draft directory "<stamp>.draft" under a report root. It
// becomes a finished report "<stamp>-<slug>" only when committed; a dropped or abandoned
// draft is deleted whole, now or by the next prune. While a draft is open its directory
// is locked, so a prune by another running instance leaves it alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bug-report/report.h"

namespace bug_report {

class Draft {
 public:
  static constexpr const char* kMarker = ".bug-report-draft";
  static constexpr const char* kJson = "report.json";
  static constexpr const char* kReadme = "README.md";

  Draft();
  ~Draft();
  Draft(Draft&& other) noexcept;
  Draft& operator=(Draft&& other) noexcept;

  // Creates root if needed and a fresh draft directory in it holding the marker.
  static std::optional<Draft> open(const std::filesystem::path& root, const std::string& application,
                                   std::chrono::system_clock::time_point now, std::string& error);
  // A draft a run left behind (killed with its form open), and what it held.
  struct Pruned {
    std::filesystem::path directory;
    std::vector<std::string> files;  // relative to the directory, sorted; the marker left out
    std::string error;               // why it could not all be removed; empty when it was
  };
  // Deletes every draft directory directly under root that no running draft holds and
  // says which went, with what they held. Symbolic links are never followed.
  static std::vector<Pruned> pruneAbandoned(const std::filesystem::path& root);

  bool isOpen() const { return state_ != nullptr; }
  const std::filesystem::path& directory() const;
  const Report& report() const;

  // Where the caller writes the attachment called name; nothing for a name that is not
  // one plain file name or is reserved for the report itself.
  std::optional<std::filesystem::path> pathFor(const std::string& name, std::string& error) const;
  // Records a file already written at pathFor(name).
  bool attach(const std::string& name, AttachmentRole role, const std::string& label, std::string& error);
  void addFact(const std::string& name, const std::string& value);
  void setReproduction(Reproduction reproduction);

  // Writes report.json and README.md and renames the directory to its final name; the
  // final directory, or nothing with the draft still open.
  std::optional<std::filesystem::path> commit(const PlayerText& text, std::string& error);
  // Deletes the directory if it is still a draft directory, and closes the draft.
  void discard();

  struct State;

 private:
  explicit Draft(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The file-name part of a report from its summary: lower-case letters and digits, runs
// of anything else as one "-", at most about 48 characters; "report" when empty.
std::string slugOf(const std::string& summary);

}  // namespace bug_report
