/*
 * Builds the overlay's title-debug and about pages as markup from the machine's title debug menu,
 * and turns each generated row's attribute back into a binding that reads or changes this object's
 * state. Parameter rows keep one Selection per verb and parameter, and warp rows keep one chosen
 * index per level depth; both wrap around when stepped. Running a verb composes a command line
 * from its name and the current selections, and warp Go composes one from the chosen indices. send
 * runs either line through the title menu, logs it and passes the reply on. The ids debugMarkup
 * writes are the ones bind parses, so the two must change together.
 */
#include "runtime/ui/title_debug_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ostrel/log.h"
#include "runtime/psx/catalog/title_identity.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/ui/rml_text.h"

namespace psx::ui {
namespace {

using psx::game::DebugParam;
using psx::game::WarpPlace;

// Digits only, not empty, within 64 bits.
std::optional<std::uint64_t> parseIndex(std::string_view text) { return psx::config::parseUnsigned64(text, 10); }

// The attribute name and row id go into the markup unescaped, so they must hold no double quote;
// key and value are escaped through rmlTextMarkup.
std::string selectButton(std::string_view attribute, std::string_view rowId, std::string_view key,
                         std::string_view value) {
  return fmt::format("<select-button {}=\"{}\"><key>{}</key><value>{}</value></select-button>", attribute, rowId,
                     rmlTextMarkup(key), rmlTextMarkup(value));
}

// Hint paragraphs get the hint class; the text is escaped through rmlTextMarkup.
std::string paragraph(bool hint, std::string_view text) {
  return fmt::format("{}{}</p>", hint ? "<p class=\"hint\">" : "<p>", rmlTextMarkup(text));
}

// The warp Go row shows an arrow while warpAvailable holds, and a step in either direction sends
// the warp command.
class WarpGoBinding final : public RowBinding {
 public:
  explicit WarpGoBinding(TitleDebugRows* rows) : rows_(rows) {}
  bool text(std::string& out) const override {
    out = rows_->warpAvailable() ? "→" : "unavailable";
    return true;
  }
  void step(int /*direction*/) override { rows_->warpGo(); }

 private:
  TitleDebugRows* rows_;
};

// One warp level row per depth: it shows the chosen place's name at that depth and steps through
// the places there with the arrows.
class WarpLevelBinding final : public RowBinding {
 public:
  WarpLevelBinding(TitleDebugRows* rows, std::size_t depth) : rows_(rows), depth_(depth) {}
  bool text(std::string& out) const override {
    out = rows_->warpText(depth_);
    return true;
  }
  void step(int direction) override { rows_->warpStep(depth_, direction); }
  bool steps_with_arrows() const override { return true; }

 private:
  TitleDebugRows* rows_;
  std::size_t depth_;
};

// A verb's action row shows "unavailable" while the verb's guard returns text, and a step in
// either direction runs the verb with the current selections.
class DebugRunBinding final : public RowBinding {
 public:
  DebugRunBinding(TitleDebugRows* rows, std::size_t verb) : rows_(rows), verb_(verb) {}
  bool text(std::string& out) const override {
    out = rows_->available(verb_) ? "→" : "unavailable";
    return true;
  }
  void step(int /*direction*/) override { rows_->run(verb_); }

 private:
  TitleDebugRows* rows_;
  std::size_t verb_;
};

// One row per verb parameter: it shows valueText and steps the stored Selection with the arrows.
class DebugParamBinding final : public RowBinding {
 public:
  DebugParamBinding(TitleDebugRows* rows, std::size_t verb, std::size_t param)
      : rows_(rows), verb_(verb), param_(param) {}
  bool text(std::string& out) const override {
    out = rows_->valueText(verb_, param_);
    return true;
  }
  void step(int direction) override { rows_->step(verb_, param_, direction); }
  bool steps_with_arrows() const override { return true; }

 private:
  TitleDebugRows* rows_;
  std::size_t verb_;
  std::size_t param_;
};

}  // namespace

// Gives each catalogue level a warp choice of 0, and each parameter of each verb a set Selection
// at the low end of its range. Each verb may have at most kMaxDebugParams parameters, the fixed
// size of a selections_ row. Without a menu both stay empty.
TitleDebugRows::TitleDebugRows(Core* core, TitleFacts facts, ReplySink onReply)
    : core_(core), facts_(facts), onReply_(std::move(onReply)) {
  const psx::game::TitleDebugMenu* titleMenu = menu();
  if (titleMenu == nullptr) return;
  warpChoice_.assign(titleMenu->catalogue().levels.size(), 0);
  selections_.resize(titleMenu->verbs().size());
  for (std::size_t v = 0; v < titleMenu->verbs().size(); ++v) {
    const auto& params = titleMenu->verbs()[v].params;
    for (std::size_t p = 0; p < params.size(); ++p) {
      // valueRange takes the machine, so valueText, line and step read the range again and clamp
      // the stored value into it.
      selections_[v][p] = Selection{psx::game::valueRange(params[p], *core_).first, true};
    }
  }
}

const psx::game::TitleDebugMenu* TitleDebugRows::menu() const {
  return core_ ? &core_->runtime().debugMenu() : nullptr;
}

std::string TitleDebugRows::readoutId(std::size_t index) { return fmt::format("debug_readout_{}", index); }

// Lays out a Warp section when the catalogue has levels: one adjust row per level, then a Go
// action. Then comes one section per menu section, with its readout placeholders and, for each
// verb shown in the menu, its parameter rows followed by its action row. Row ids are
// "debug:warp:<depth>", "debug:warp", "debug:<verb>:<param>" and "debug:<verb>", the forms bind
// accepts.
std::string TitleDebugRows::debugMarkup() const {
  const psx::game::TitleDebugMenu* titleMenu = menu();
  if (titleMenu == nullptr) return {};
  std::string page;
  const auto& levels = titleMenu->catalogue().levels;
  if (!levels.empty()) {
    page += "<div class=\"section-heading\">Warp</div>";
    for (std::size_t d = 0; d < levels.size(); ++d) {
      page += selectButton("adjust", fmt::format("debug:warp:{}", d), levels[d], warpText(d));
    }
    page += selectButton("action", "debug:warp", "Go", "");
  }
  for (const auto& section : titleMenu->sections()) {
    std::string body;
    for (const std::size_t r : section.readouts) {
      body += fmt::format("<div class=\"readout\" id=\"{}\"></div>", readoutId(r));
    }
    for (const std::size_t v : section.verbs) {
      const psx::game::DebugVerb& verb = titleMenu->verbs()[v];
      if (!verb.inMenu) continue;
      for (std::size_t p = 0; p < verb.params.size(); ++p) {
        body += selectButton("adjust", fmt::format("debug:{}:{}", v, p), verb.params[p].name, valueText(v, p));
      }
      body += selectButton("action", fmt::format("debug:{}", v), verb.help, "");
    }
    // A section with no readouts and no shown verbs gets no heading.
    if (body.empty()) continue;
    // Every heading after the first text on the page gets the spaced class. With a Warp section
    // present, even the first menu section's heading is spaced.
    page += fmt::format("<div class=\"section-heading{}\">{}</div>", page.empty() ? "" : " spaced",
                        rmlTextMarkup(section.name));
    page += body;
  }
  // Reached only when there are no warp levels and every section is empty.
  if (page.empty()) page = paragraph(true, "This title declares no debug routes.");
  return page;
}

// When a title is bound, its line comes first and is the only plain paragraph. The product line is
// a hint only when a title line precedes it, so whichever of the two leads is plain. The title's
// about lines and the build line follow as hints.
std::vector<TitleDebugRows::AboutParagraph> TitleDebugRows::aboutParagraphs() const {
  const psx::game::TitleDebugMenu* titleMenu = menu();
  if (titleMenu == nullptr) return {};
  std::vector<AboutParagraph> page;
  const bool titled = facts_.title != nullptr;
  if (titled) page.push_back({false, fmt::format("{} ({})", facts_.title->title, facts_.title->serial)});
  if (!facts_.productName.empty()) {
    page.push_back({titled, fmt::format("{}, a native port on varnelt", facts_.productName)});
  }
  for (const std::string_view line : titleMenu->aboutLines()) page.push_back({true, std::string(line)});
  page.push_back({true, fmt::format("Build {}", facts_.buildId)});
  return page;
}

std::string TitleDebugRows::aboutMarkup() const {
  std::string page;
  for (const AboutParagraph& p : aboutParagraphs()) page += paragraph(p.hint, p.text);
  return page;
}

// The "warp" prefix is checked before any verb index, so "debug:warp" is the Go row and
// "debug:warp:2" the level row at depth 2, which must be below the level count. Otherwise the text
// up to the first colon must be a verb index below the verb count: "debug:3" runs verb 3, and
// "debug:3:1" binds its parameter 1, which must be below that verb's parameter count. Each binding
// keeps a raw pointer to this object, so it must not outlive it.
std::unique_ptr<RowBinding> TitleDebugRows::bind(std::string_view attribute) {
  const psx::game::TitleDebugMenu* titleMenu = menu();
  constexpr std::string_view kPrefix = "debug:";
  if (titleMenu == nullptr || !attribute.starts_with(kPrefix)) return nullptr;
  const std::string_view rest = attribute.substr(kPrefix.size());
  constexpr std::string_view kWarp = "warp";
  if (rest.starts_with(kWarp)) {
    const std::string_view after = rest.substr(kWarp.size());
    if (after.empty()) return std::make_unique<WarpGoBinding>(this);
    // For example "debug:warpx" is refused here rather than read as a verb.
    if (after.front() != ':') return nullptr;
    const std::optional<std::uint64_t> depth = parseIndex(after.substr(1));
    if (!depth || *depth >= warpChoice_.size()) return nullptr;
    return std::make_unique<WarpLevelBinding>(this, static_cast<std::size_t>(*depth));
  }
  const std::size_t colon = rest.find(':');
  // With no colon, substr takes the whole rest as the verb index.
  const std::optional<std::uint64_t> verb = parseIndex(rest.substr(0, colon));
  if (!verb || *verb >= titleMenu->verbs().size()) return nullptr;
  const auto v = static_cast<std::size_t>(*verb);
  if (colon == std::string_view::npos) return std::make_unique<DebugRunBinding>(this, v);
  const std::optional<std::uint64_t> param = parseIndex(rest.substr(colon + 1));
  if (!param || *param >= titleMenu->verbs()[v].params.size()) return nullptr;
  return std::make_unique<DebugParamBinding>(this, v, static_cast<std::size_t>(*param));
}

// Shows "-" when the selection is unset (an optional parameter left out) or the range is empty.
// Otherwise the value is clamped into the current range before formatting. kNamed shows "5 -
// name", or just "5" when the name is empty; kWord shows the name alone; any other kind shows "-".
std::string TitleDebugRows::valueText(std::size_t verb, std::size_t param) const {
  const DebugParam& p = menu()->verbs()[verb].params[param];
  const auto [lo, hi] = psx::game::valueRange(p, *core_);
  const Selection& s = selections_[verb][param];
  if (!s.set || hi < lo) return "-";
  const std::int64_t x = std::clamp(s.value, lo, hi);
  switch (p.kind) {
    case DebugParam::kInteger:
      return fmt::format("{}", x);
    case DebugParam::kHex:
      return fmt::format("0x{:X}", x);
    case DebugParam::kNamed: {
      const std::string name = p.names.name(*core_, static_cast<int>(x));
      return name.empty() ? fmt::format("{}", x) : fmt::format("{} - {}", x, name);
    }
    case DebugParam::kWord:
      return p.names.name(*core_, static_cast<int>(x));
    default:
      return "-";
  }
}

// Composes the verb name, then each parameter's clamped value in order: hex as 0x digits, word as
// its name, and every other kind as decimal. It stops at the first parameter that is unset, has an
// empty range or is of text kind, so later set parameters are dropped too; parameters 7, unset, 9
// give "name 7".
std::string TitleDebugRows::line(std::size_t verb) const {
  const psx::game::DebugVerb& v = menu()->verbs()[verb];
  std::string text(v.name);
  for (std::size_t i = 0; i < v.params.size(); ++i) {
    const DebugParam& p = v.params[i];
    const auto [lo, hi] = psx::game::valueRange(p, *core_);
    const Selection& s = selections_[verb][i];
    if (!s.set || hi < lo || p.kind == DebugParam::kText) break;
    const std::int64_t x = std::clamp(s.value, lo, hi);
    if (p.kind == DebugParam::kHex) {
      text += fmt::format(" 0x{:X}", x);
    } else if (p.kind == DebugParam::kWord) {
      text += " " + p.names.name(*core_, static_cast<int>(x));
    } else {
      text += fmt::format(" {}", x);
    }
  }
  return text;
}

// Steps through a cycle of n positions: an optional parameter has one "left out" position 0, then
// the range lo..hi follows. Position k stands for lo - opt + k. The 128-bit arithmetic keeps hi -
// lo + 1 from overflowing for a full 64-bit range, and a cycle longer than INT64_MAX is not
// stepped. Example, optional with lo 1 and hi 3: n is 4. From value 3 (position 3), +1 wraps to
// position 0 and unsets the selection; from unset, -1 goes to position 3, value 3.
void TitleDebugRows::step(std::size_t verb, std::size_t param, int direction) {
  const DebugParam& p = menu()->verbs()[verb].params[param];
  const auto [lo, hi] = psx::game::valueRange(p, *core_);
  if (hi < lo) return;
  const int opt = p.optional ? 1 : 0;
  const __int128 n = static_cast<__int128>(hi) - lo + 1 + opt;
  if (n <= 0 || n > INT64_MAX) return;
  Selection& s = selections_[verb][param];
  // An unset selection counts as position 0. A stored value outside the current range is first
  // moved to its nearest bound.
  const __int128 current = !s.set ? 0 : opt + (s.value < lo ? 0 : static_cast<__int128>(std::min(s.value, hi)) - lo);
  // The double modulo keeps the result in 0..n-1 for a negative direction, since % keeps the sign
  // of the dividend.
  const __int128 next = ((current + direction) % n + n) % n;
  s.set = !(opt == 1 && next == 0);
  s.value = static_cast<std::int64_t>(lo - opt + next);
}

// A verb without a guard is always available; otherwise the guard must return empty text.
bool TitleDebugRows::available(std::size_t verb) const {
  const psx::game::DebugVerb& v = menu()->verbs()[verb];
  return !v.guard || v.guard(*core_).empty();
}

// Walks the warp place tree from the root, following the chosen index at each depth above the one
// asked for. An out-of-range choice on the way yields an empty list. The tree is fetched from the
// menu with the machine on every call.
std::span<const WarpPlace> TitleDebugRows::warpChoices(std::size_t depth) const {
  std::span<const WarpPlace> list = menu()->warpPlaces(*core_);
  for (std::size_t d = 0; d < depth; ++d) {
    if (d >= warpChoice_.size() || warpChoice_[d] >= list.size()) return {};
    list = list[warpChoice_[d]].children;
  }
  return list;
}

// depth must be below the number of warp choices, as bind ensures. Shows "-" when any choice above
// this depth, or the choice at this depth, does not index its list.
std::string TitleDebugRows::warpText(std::size_t depth) const {
  for (std::size_t d = 0; d < depth; ++d) {
    if (warpChoice_[d] >= warpChoices(d).size()) return "-";
  }
  const std::span<const WarpPlace> list = warpChoices(depth);
  return warpChoice_[depth] < list.size() ? list[warpChoice_[depth]].name : "-";
}

// Does nothing while a choice above is out of range or the list here is empty. Otherwise the
// choice wraps around the list, and every deeper choice resets to 0 because deeper lists hang off
// the place just changed. With 3 places and choice 0, a -1 step gives ((0 - 1) % 3 + 3) % 3 = 2.
void TitleDebugRows::warpStep(std::size_t depth, int direction) {
  for (std::size_t d = 0; d < depth; ++d) {
    if (warpChoice_[d] >= warpChoices(d).size()) return;
  }
  const auto n = static_cast<std::int64_t>(warpChoices(depth).size());
  if (n == 0) return;
  const auto choice = static_cast<std::int64_t>(warpChoice_[depth]);
  warpChoice_[depth] = static_cast<std::size_t>(((choice + direction) % n + n) % n);
  for (std::size_t d = depth + 1; d < warpChoice_.size(); ++d) warpChoice_[d] = 0;
}

// Only the deepest list must be non-empty; every shallower choice must index its list, and the
// menu's refusal text must be empty.
bool TitleDebugRows::warpAvailable() const {
  if (warpChoice_.empty()) return false;
  const std::size_t last = warpChoice_.size() - 1;
  for (std::size_t d = 0; d < last; ++d) {
    if (warpChoice_[d] >= warpChoices(d).size()) return false;
  }
  if (warpChoices(last).empty()) return false;
  return menu()->warpRefusal(*core_).empty();
}

// Joins the chosen indices with slashes, so choices 2, 0 and 5 give "warp 2/0/5". warpAvailable is
// not consulted here.
void TitleDebugRows::warpGo() {
  std::string text = "warp ";
  for (std::size_t d = 0; d < warpChoice_.size(); ++d) text += fmt::format("{}{}", d == 0 ? "" : "/", warpChoice_[d]);
  send(text);
}

// When run reports the line is not a verb, the reply becomes a "not a debug verb" message. Every
// reply is logged, then passed to the sink if one was given.
void TitleDebugRows::send(std::string_view line) {
  const psx::debug::CommandArgs args(line);
  std::string reply;
  if (!menu()->run(*core_, args, reply)) reply = fmt::format("not a debug verb: {}", line);
  ostrel::info("rmlui", "debug menu '{}': {}", line, reply);
  if (onReply_) onReply_(reply);
}

}  // namespace psx::ui
