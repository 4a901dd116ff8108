/*
 * Chooses which catalogue titles the selector shows and answers its debug menu. PickerContent
 * keeps a non-owning span of the catalogue, so the catalogue must outlive it. Its panels are
 * catalogue indices, so a lookup goes from panel to index to record. PickerRuntime reads through
 * an optional content pointer and only records requests: pick stores a short id, and select stores
 * a panel index or adds to a step count.
 */
#include "runtime/psx/host/picker_content.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace psx::host {
namespace {

constexpr const char* kNotUp = "refused: the selector is not up";

bool refused(const TitleAvailability& title) { return title.state != TitleAvailability::available; }

// A record without a title has an empty short id, so only an empty word can match it.
std::string_view shortIdOf(const TitleAvailability& title) {
  return title.title ? std::string_view(title.title->shortId) : std::string_view();
}

}  // namespace

// Example: records A (available), B (refused) and C (available) give panels {0, 2}; with wanted
// {"C"} they give {2}.
PickerContent::PickerContent(std::span<const TitleAvailability> titles, std::span<const std::string_view> wanted)
    : titles_(titles) {
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (refused(titles[i])) continue;
    const std::string_view id = shortIdOf(titles[i]);
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
    panels_.push_back(static_cast<int>(i));
  }
}

// A negative n keeps every panel, and the copy shares the same catalogue span.
PickerContent PickerContent::firstPanels(int n) const {
  PickerContent copy = *this;
  if (n >= 0 && copy.panels_.size() > static_cast<std::size_t>(n)) copy.panels_.resize(static_cast<std::size_t>(n));
  return copy;
}

const TitleAvailability& PickerContent::title(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= titles_.size()) {
    throw std::out_of_range("picker entry index outside the probed catalog");
  }
  return titles_[static_cast<std::size_t>(i)];
}

const TitleAvailability& PickerContent::panelTitle(int p) const {
  if (p < 0 || p >= panelCount()) throw std::out_of_range("picker panel index outside the panels that exist");
  return title(panels_[static_cast<std::size_t>(p)]);
}

int PickerContent::panelOf(std::string_view word) const {
  for (int p = 0; p < panelCount(); ++p) {
    if (shortIdOf(panelTitle(p)) == word) return p;
  }
  return -1;
}

// Only the first record with the word is considered. When that record is refused, the refusal is
// reported even if a later record with the same id is available.
const TitleAvailability* PickerContent::findAvailable(std::string_view word, std::string& why) const {
  for (const TitleAvailability& record : titles_) {
    if (shortIdOf(record) != word) continue;
    if (!refused(record)) return &record;
    why = fmt::format("{} cannot be started: {}", word, record.refusal);
    return nullptr;
  }
  why = fmt::format("unknown title '{}'", word);
  return nullptr;
}

// Lists every record, refused ones included, and ignores the wanted filter used for panels.
std::string PickerContent::listing() const {
  std::string text;
  for (const TitleAvailability& record : titles_) {
    const bool off = refused(record);
    text += fmt::format("{} {} {}{}\n", shortIdOf(record), record.title ? record.title->serial : "",
                        off ? "disabled" : "available", off ? " (" + record.refusal + ")" : std::string());
  }
  return text;
}

PickerRuntime::Menu::Menu(PickerRuntime& runtime) {
  using psx::game::DebugCall;
  using psx::game::DebugNames;
  using psx::game::DebugParam;
  using psx::game::DebugVerb;
  DebugNames titles;
  // The lambdas capture the runtime by reference and query it on each call, so the names follow
  // whatever content is set at that moment.
  titles.count = [&runtime](Core&) { return runtime.panelCount(); };
  titles.name = [&runtime](Core&, int i) { return runtime.panelSlug(i); };
  static constexpr std::string_view kSteps[] = {"left", "right"};
  DebugNames panels;
  panels.count = [&runtime](Core&) { return runtime.panelCount() + 2; };
  // The select word list is the two steps followed by the panels. With 3 panels, names 0 and 1 are
  // left and right, and names 2 to 4 are panel slugs 0 to 2.
  panels.name = [&runtime](Core&, int i) { return i < 2 ? std::string(kSteps[i]) : runtime.panelSlug(i - 2); };
  section("Title Selection");
  verb(DebugVerb{"picker", "List the titles", {}, [&runtime](DebugCall& call) { call.reply = runtime.listing(); },
                 {}, false});
  verb(DebugVerb{"pick", "Start a title", {DebugParam::word("title", std::move(titles))},
                 [&runtime](DebugCall& call) { call.reply = runtime.pick(call.values.texts[0]); }, {}, true});
  verb(DebugVerb{"select", "Move the selection", {DebugParam::word("panel", std::move(panels))},
                 [&runtime](DebugCall& call) { call.reply = runtime.select(call.values.texts[0]); }, {}, false});
}

std::string PickerRuntime::panelSlug(int p) const {
  if (!content || p < 0 || p >= content->panelCount()) return {};
  return std::string(shortIdOf(content->panelTitle(p)));
}

std::string PickerRuntime::listing() const { return content ? content->listing() : std::string(kNotUp); }

std::string PickerRuntime::pick(std::string_view word) {
  if (!content) return kNotUp;
  std::string why;
  const TitleAvailability* found = content->findAvailable(word, why);
  if (!found) return fmt::format("refused: {}", why);
  // A new pick overwrites any request not yet consumed.
  pickRequest = std::string(shortIdOf(*found));
  return fmt::format("ok: starting {}", *pickRequest);
}

std::string PickerRuntime::select(std::string_view word) {
  if (!content || content->panelCount() == 0) return "refused: there are no panels to select";
  if (word == "right" || word == "left") {
    // Steps add up until they are consumed: right, right, left leaves pendingSteps at +1.
    pendingSteps += word == "right" ? 1 : -1;
    return fmt::format("ok: step {}", word);
  }
  // A word that names no panel is not refused here: panelOf gives -1, which is stored and echoed
  // in the reply.
  selectionRequest = content->panelOf(word);
  return fmt::format("ok: panel {} ({})", *selectionRequest, word);
}

}  // namespace psx::host
