// The ownership findings of a run folded into rows: one per screen of the title,
// guest writer and reason, with how many intervals it was seen in, how many of
// them were shown without in-betweens ("lost") and its primitive counts. It
// names the guest code that keeps in-between frames from being made, as a text
// table for the console and a JSON-lines file for tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/owner_ledger.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/present/ownership_verdict.h"

class Core;

namespace psx::present {

struct OwnerRow {
  OwnerFinding finding;  // the first one; its bucket range widens with later ones
  WriterKind kind = WriterKind::guest;
  std::uint32_t block = 0, function = 0, dispatched = 0;
  psx::cpu::ImageIdentity image;
  std::uint64_t revision = 0;
  std::uint64_t screen = 0;
  std::uint64_t seen = 0;
  std::uint64_t lost = 0;
  std::uint64_t primitivesTotal = 0;
  std::uint32_t primitivesMax = 0;
  std::uint32_t firstField = 0, lastField = 0;
  std::uint64_t firstPresents = 0, lastPresents = 0;
};

// The facts of the running title the journal's file and rows name.
struct JournalTitle {
  std::string title;
  std::string serial;
  std::string shortId;
  std::uint32_t textAddress = 0;  // of the boot executable
};

class OwnerJournal {
 public:
  static constexpr std::size_t kMaxRows = 4096;
  static constexpr std::size_t kMaxScreens = 256;

  struct Screen {
    std::uint64_t key = 0;
    std::string name;
  };

  // presents: the frame presenter's fence count, read at every finding.
  explicit OwnerJournal(std::function<std::uint64_t()> presents = {});

  // None for the title selector.
  void setTitle(std::optional<JournalTitle> title) { title_ = std::move(title); }
  void observeScreen(Core& core, std::uint64_t key);
  void record(Core& core, const OwnerFinding& finding, bool lost);
  // Rows with the most lost intervals first, at most limit of them, after a header line.
  std::string describe(std::uint64_t limit) const;
  // What the run's list of held files calls the journal's file once it is written.
  static constexpr const char* kHeldAs = "the owners journal this run writes";
  // The files the run holds, which the journal never replaces (its own entry aside).
  void setHeldFiles(psx::platform::HeldFiles held) { held_ = std::move(held); }
  // Writes the rows to path(), unless that names a file the run holds: the refusal is
  // logged and given back.
  std::optional<std::string> flush(Core& core) const;
  // The file the journal last wrote; empty before it wrote one.
  const std::string& written() const { return written_; }
  bool writeJsonl(Core& core, const std::string& path) const;
  // Empty when journalling to a file is off.
  std::string path() const;
  std::string rowJson(Core& core, const OwnerRow& row) const;
  // The external analysis tool's command line aimed at the row's code, when it has one.
  std::optional<std::string> decompCommand(Core& core, const OwnerRow& row) const;

  const std::vector<OwnerRow>& rows() const { return rows_; }
  const std::vector<Screen>& screens() const { return screens_; }
  const std::string& stamp() const { return stamp_; }

 private:
  const Screen* screenAt(std::uint64_t index) const { return index < screens_.size() ? &screens_[index] : nullptr; }

  std::vector<OwnerRow> rows_;
  std::vector<Screen> screens_;
  std::uint64_t current_ = 0;
  bool screenKnown_ = false;
  std::uint64_t lastKey_ = 0;  // the raw key last observed, apart from the folded index
  bool rowsFullWarned_ = false;
  std::string stamp_;
  std::optional<JournalTitle> title_;
  std::function<std::uint64_t()> presents_;
  psx::platform::HeldFiles held_;
  mutable std::string written_;
};

// Single-quoted for a POSIX shell.
std::string shellQuote(std::string_view text);

}  // namespace psx::present
