/*
 * Folds ownership findings into journal rows and renders them as a console table or as a
 * JSON-lines file. observeScreen keeps current_ on the screen index for the last key seen, and
 * writes any held rows to disk whenever the key changes. record finds or appends the row that
 * matches the current screen and finding, then adds to that row's counters. flush checks the
 * target path against the run's held files before writeJsonl serialises every row through rowJson,
 * which asks decompCommand for a shell command built from quoted, filtered names. Rows and screens
 * are capped: past the caps, new findings are dropped and new screens share index 0.
 */
#include "runtime/psx/present/owner_journal.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/platform/fs.h"

namespace psx::present {
namespace {

// Local wall-clock time as YYYYMMDD-HHMMSS. It is taken once at construction, so every flush of
// the run rewrites the same file name.
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Gives 0 while the core has no clock, so findings recorded before timing exists carry field 0.
std::uint64_t displayField(Core& core) { return core.clock() != nullptr ? core.clock()->displayField().field : 0; }

// The code that identifies a writer is its function when known, else its block address. For
// example, function 0 with block 0x80010000 yields 0x80010000.
std::uint32_t codeOf(std::uint32_t function, std::uint32_t block) { return function != 0 ? function : block; }

// kNoTable prints and serialises as -1 rather than as its raw unsigned value.
int tableNumber(std::uint16_t table) { return table == kNoTable ? -1 : table; }

std::string hex8(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

// A name that reaches a command line as one plain path component.
bool safeName(std::string_view name) {
  // Rejects an empty name, any slash and any ".." substring, so the name stays a single path
  // component. For example, "a..b" is refused as well.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return false;
  }
  // Control bytes (below 0x20, and DEL) are refused too, since the name is placed on a generated
  // command line.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// For paths only control bytes are refused, because slashes are expected there.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// Closes the quote, emits an escaped quote and reopens for each embedded single quote. For
// example, it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Reserves both caps up front, so neither vector reallocates while it fills.
OwnerJournal::OwnerJournal(std::function<std::uint64_t()> presents)
    : stamp_(localStamp()), presents_(std::move(presents)) {
  rows_.reserve(kMaxRows);
  screens_.reserve(kMaxScreens);
}

// Maps a raw screen key to an index in current_. A known key reuses its index; a new key is
// appended and named through the title's debug menu. Once kMaxScreens screens exist, every further
// key folds onto index 0.
void OwnerJournal::observeScreen(Core& core, std::uint64_t key) {
  if (screenKnown_) {
    if (lastKey_ == key) return;
    // Leaving a screen writes out the rows gathered so far; flush returns early when there is no
    // journal path.
    if (!rows_.empty()) flush(core);
  }
  screenKnown_ = true;
  lastKey_ = key;
  for (std::size_t i = 0; i < screens_.size(); ++i) {
    if (screens_[i].key == key) {
      current_ = i;
      return;
    }
  }
  if (screens_.size() >= kMaxScreens) {
    current_ = 0;  // later screens share screen 0's rows
    return;
  }
  const psx::game::TitleDebugMenu& menu = core.runtime().debugMenu();
  std::string name(menu.screenName(core, key));
  screens_.push_back({key, name});
  current_ = screens_.size() - 1;
  // An empty name is logged as "(no route)".
  ostrel::info("owners", "screen {} (key 0x{:X}): {}", current_, key, name.empty() ? "(no route)" : name);
}

// Matches on screen, reason, cause, entry function, table, writer kind, code and dispatched
// address, appending a row when none matches, and then updates that row's counters. A finding that
// arrives before any screen was observed first asks the debug menu for the current key.
void OwnerJournal::record(Core& core, const OwnerFinding& finding, bool lost) {
  if (!screenKnown_) observeScreen(core, core.runtime().debugMenu().screenKey(core));

  OwnerRow facts;
  // When the ledger knows the writer id, its facts are used. Otherwise only the finding's function
  // is known, and its image is resolved through the catalogue, with a default identity when
  // unresolved.
  if (const GuestWriter* w = core.ownerLedger.writer(finding.writer)) {
    facts.kind = w->kind;
    facts.block = w->block;
    facts.function = w->function;
    facts.dispatched = w->dispatched;
    facts.image = w->image;
    facts.revision = w->revision;
  } else {
    facts.function = finding.function;
    if (finding.function != 0) facts.image = core.imageCatalog().resolve(finding.function).value_or(psx::cpu::ImageIdentity{});
  }
  // Because rows compare by codeOf, writers that have a function match on the function alone,
  // whichever block inside it did the store.
  const std::uint32_t code = codeOf(facts.function, facts.block);
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const OwnerRow& r) {
    return r.screen == current_ && r.finding.reason == finding.reason && r.finding.cause == finding.cause &&
           r.finding.function == finding.function && r.finding.table == finding.table && r.kind == facts.kind &&
           codeOf(r.function, r.block) == code && r.dispatched == facts.dispatched;
  });
  // The display field is narrowed to 32 bits when stored in the row.
  const std::uint64_t field = displayField(core);
  const std::uint64_t presents = presents_ ? presents_() : 0;
  if (row == rows_.end()) {
    // When the table is full the warning is logged once, and this finding is dropped along with
    // its counts.
    if (rows_.size() >= kMaxRows) {
      if (!rowsFullWarned_) {
        rowsFullWarned_ = true;
        ostrel::warn("owners", "{} rows held; later findings are dropped", kMaxRows);
      }
      return;
    }
    facts.finding = finding;
    facts.screen = current_;
    facts.firstField = static_cast<std::uint32_t>(field);
    facts.firstPresents = presents;
    rows_.push_back(facts);
    // Points at the new element so that the shared counter updates below apply to new and existing
    // rows alike.
    row = rows_.end() - 1;
    const Screen* screen = screenAt(current_);
    ostrel::info("owners", "new row: {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} packet={} cmd=0x{:02X} screen={}",
                 ownerReasonName(finding.reason), finding.cause != HeldCause::none ? "/" : "",
                 heldCauseName(finding.cause), writerKindName(facts.kind), hex8(facts.function), hex8(facts.block),
                 hex8(facts.dispatched), hex8(finding.function), tableNumber(finding.table), finding.bucketLow,
                 finding.bucketHigh, hex8(finding.samplePacket), finding.command, screen ? screen->name : "");
  }
  // seen counts every finding for the row; lost counts only those the caller flags.
  row->seen += 1;
  if (lost) row->lost += 1;
  row->primitivesTotal += finding.primitives;
  row->primitivesMax = std::max(row->primitivesMax, finding.primitives);
  // The stored bucket range only widens: each finding's low and high are merged by min and max.
  row->finding.bucketLow = std::min(row->finding.bucketLow, finding.bucketLow);
  row->finding.bucketHigh = std::max(row->finding.bucketHigh, finding.bucketHigh);
  row->lastField = static_cast<std::uint32_t>(field);
  row->lastPresents = presents;
}

// Sorts row pointers by lost count, descending; stable_sort keeps rows with equal counts in
// insertion order. limit caps the lines, so limit 10 over 3 rows shows 3.
std::string OwnerJournal::describe(std::uint64_t limit) const {
  std::vector<const OwnerRow*> order;
  order.reserve(rows_.size());
  for (const OwnerRow& r : rows_) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const OwnerRow* a, const OwnerRow* b) { return a->lost > b->lost; });
  // The header counts all rows, not only the ones shown.
  std::string text = fmt::format("{} row(s), most intervals lost first\n", rows_.size());
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, order.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    const OwnerRow& r = *order[i];
    const Screen* screen = screenAt(r.screen);
    text += fmt::format("{:>6} lost {:>6} seen {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} prims/interval<={} screen='{}'\n",
                        r.lost, r.seen, ownerReasonName(r.finding.reason), r.finding.cause != HeldCause::none ? "/" : "",
                        heldCauseName(r.finding.cause), writerKindName(r.kind), hex8(r.function), hex8(r.block),
                        hex8(r.dispatched), hex8(r.finding.function), tableNumber(r.finding.table), r.finding.bucketLow,
                        r.finding.bucketHigh, r.primitivesMax, screen ? screen->name : "");
  }
  return text;
}

// Built from the owners directory setting, the title's short id ("selector" without a title) and
// the run's stamp. An empty directory setting means no file.
std::string OwnerJournal::path() const {
  const std::string dir = psx::config::owners_dir();
  if (dir.empty()) return {};
  return fmt::format("{}/{}-{}.jsonl", dir, title_ ? title_->shortId : std::string("selector"), stamp_);
}

// A refusal string is returned only when the path names a file the run holds. A failed write is
// only logged, and still yields nullopt.
std::optional<std::string> OwnerJournal::flush(Core& core) const {
  const std::string file = path();
  if (file.empty() || rows_.empty()) return std::nullopt;
  // The journal rewrites its own file as it grows; everything else held stays.
  std::vector<psx::platform::HeldFile> held = held_ ? held_() : std::vector<psx::platform::HeldFile>{};
  std::erase_if(held, [](const psx::platform::HeldFile& f) { return f.what == kHeldAs; });
  if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_OWNERS_DIR", file, held)) {
    ostrel::error("owners", "{}", *refusal);
    return refusal;
  }
  if (writeJsonl(core, file)) {
    // written_ is mutable so that this const method can record the file.
    written_ = file;
    ostrel::info("owners", "{} row(s) across {} screen(s) written to {}", rows_.size(), screens_.size(), file);
  } else {
    ostrel::warn("owners", "could not write {}", file);
  }
  return std::nullopt;
}

bool OwnerJournal::writeJsonl(Core& core, const std::string& file) const {
  // Written fresh and renamed into place: a link at the name is replaced, not written through.
  std::string text;
  // Each row becomes one JSON object plus a newline, and the whole file is rebuilt from all rows
  // on every flush.
  for (const OwnerRow& row : rows_) text += rowJson(core, row) + '\n';
  std::string error;
  if (psx::platform::Fs::writeFile(file, text.data(), text.size(), error)) return true;
  ostrel::warn("owners", "{}", error);
  return false;
}

// Serialises one row as a one-line JSON object. Addresses appear as 0x-prefixed 8-digit hex;
// buckets, fields and presents as two-element arrays. The screen key is 0 when the index has no
// screen entry, and decomp is null when there is no command.
std::string OwnerJournal::rowJson(Core& core, const OwnerRow& row) const {
  const auto description = core.imageCatalog().describe(row.image);
  const Screen* screen = screenAt(row.screen);
  const std::optional<std::string> decomp = decompCommand(core, row);
  // Keys stay in this order; text values are escaped and kept valid UTF-8 by the library.
  nlohmann::ordered_json j;
  j["title"] = title_ ? title_->title : "";
  j["serial"] = title_ ? title_->serial : "";
  j["reason"] = ownerReasonName(row.finding.reason);
  j["cause"] = heldCauseName(row.finding.cause);
  j["writer_kind"] = writerKindName(row.kind);
  j["function"] = hex8(row.function);
  j["block_pc"] = hex8(row.block);
  j["dispatched"] = hex8(row.dispatched);
  j["image"] = description ? description->name : "";
  j["image_generation"] = row.image.generation;
  j["entry"] = hex8(row.finding.function);
  j["ot_table"] = tableNumber(row.finding.table);
  j["ot_buckets"] = {row.finding.bucketLow, row.finding.bucketHigh};
  j["sample_packet"] = hex8(row.finding.samplePacket);
  j["gp0_command"] = fmt::format("0x{:02X}", row.finding.command);
  j["intervals"] = row.seen;
  j["intervals_lost"] = row.lost;
  j["primitives_total"] = row.primitivesTotal;
  j["primitives_max_per_interval"] = row.primitivesMax;
  j["fields"] = {row.firstField, row.lastField};
  j["presents"] = {row.firstPresents, row.lastPresents};
  j["screen"] = row.screen;
  j["screen_key"] = fmt::format("0x{:X}", screen ? screen->key : 0);
  j["warp"] = screen ? screen->name : "";
  j["decomp"] = decomp ? nlohmann::ordered_json(*decomp) : nlohmann::ordered_json(nullptr);
  // Indent -1 gives a compact single line, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // DEL is a control character too; it never occurs inside a UTF-8 sequence.
  for (std::size_t at = text.find('\x7F'); at != std::string::npos; at = text.find('\x7F', at)) {
    text.replace(at, 1, "\\u007f");
  }
  return text;
}

// Builds the command only for a titled run, with a known code address and an image the catalogue
// describes. The image counts as main when its first range starts at the boot text address masked
// to physical, so 0x80010000 compares as 0x00010000.
std::optional<std::string> OwnerJournal::decompCommand(Core& core, const OwnerRow& row) const {
  if (!title_ || (row.block == 0 && row.function == 0)) return std::nullopt;
  const auto description = core.imageCatalog().describe(row.image);
  if (!description) return std::nullopt;
  const bool main =
      !description->ranges.empty() && description->ranges.front().begin == (title_->textAddress & 0x1FFFFFFF);
  const auto img = core.runtime().debugMenu().decompImage(core, description->name, main);
  // The image name must be one plain component and the path must hold no control bytes before
  // either reaches the command line.
  if (!img || !safeName(img->name) || hasControl(img->path)) return std::nullopt;

  std::string imagePath = img->path;
  std::error_code ec;
  // Makes the path relative to the working directory when possible. If the current path cannot be
  // read, or lexically_relative gives an empty result, the path is kept as the image reports it.
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) {
    const std::filesystem::path relative = std::filesystem::path(img->path).lexically_relative(here);
    if (!relative.empty()) imagePath = relative.string();
  }
  std::string targets;
  // --function-at is added only when the block differs from the function. Function 0x80012000 with
  // block 0x80012040 gives both flags; a block equal to the function gives only --target.
  if (row.function != 0) targets += " --target " + hex8(row.function);
  if (row.block != 0 && row.block != row.function) targets += " --function-at " + hex8(row.block);
  return fmt::format(
      "uv run --frozen python external/varnelt/tools/decomp_pipeline.py --image-name {} --image {}{} --out {}",
      shellQuote(img->name), shellQuote(imagePath), targets, shellQuote("env-assets/decomp/" + img->name));
}

}  // namespace psx::present
