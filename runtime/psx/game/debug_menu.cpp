/*
 * Parses and dispatches a title's declared debug verbs and walks its warp tree. run finds the verb
 * named by word 0, reads one word per parameter (the rest of the line for a text parameter),
 * parses it by kind, checks it against the range the parameter has now, then runs the verb's guard
 * and last its handler. Name lists are callables queried on every parse and range check, so their
 * contents may change while the menu lives. warpTo resolves a '/'-joined path of indices or names
 * through the catalogue's place tree, built on first need, and either lists a subtree or calls a
 * place's arrival.
 */
#include "runtime/psx/game/debug_menu.h"

#include <fmt/format.h>


#include "ostrel/log.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::game {
namespace {

template <typename Entry>
DebugNames namesOver(std::span<const Entry> table) {
  DebugNames names;
  // The span is captured by value, so the table's storage must outlive these callables; an index
  // out of range, or a null pointer entry, names nothing.
  names.count = [table](Core&) { return static_cast<int>(table.size()); };
  names.name = [table](Core&, int index) -> std::string {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return {};
    if constexpr (std::is_pointer_v<Entry>) {
      if (table[static_cast<std::size_t>(index)] == nullptr) return {};
    }
    return std::string(table[static_cast<std::size_t>(index)]);
  };
  return names;
}

// Optional "-", then decimal digits only, within signed 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) { return psx::config::parseSigned(text, 10); }

// A linear scan for the first exact, case-sensitive match; the name list is asked afresh on every
// call.
std::optional<std::int64_t> indexNamed(const DebugParam& param, Core& core, std::string_view word) {
  const int count = param.names.count(core);
  for (int i = 0; i < count; ++i) {
    if (param.names.name(core, i) == word) return i;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseValue(const DebugParam& param, Core& core, std::string_view word) {
  switch (param.kind) {
    case DebugParam::kInteger:
      return parseDecimal(word);
    case DebugParam::kHex: {
      const std::optional<std::uint64_t> value = psx::config::parseUnsigned64(word, 16);
      if (!value) return std::nullopt;
      return static_cast<std::int64_t>(*value);
    }
    case DebugParam::kNamed:
      // Decimal is tried first, so a word of digits is taken as an index even when some name reads
      // the same.
      if (const std::optional<std::int64_t> number = parseDecimal(word)) return number;
      return indexNamed(param, core, word);
    case DebugParam::kWord:
      return indexNamed(param, core, word);
    // Text parameters land here and parse as 0, which the 0..0 range their factory gives always
    // accepts; their word travels in texts instead.
    default:
      return 0;
  }
}

// Quotes are trimmed along with spaces and tabs, so a quoted path such as 'Town/2' walks like the
// bare one.
constexpr std::string_view kTrimmed = " \t\"'";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// By a signed decimal index within the list, else by name ignoring ASCII case.
const WarpPlace* placeNamed(std::span<const WarpPlace> list, std::string_view segment) {
  // A segment that parses as decimal is never looked up by name, even when the index is out of
  // range: "-1" finds nothing.
  if (const std::optional<std::int64_t> index = parseDecimal(segment)) {
    if (*index < 0 || static_cast<std::uint64_t>(*index) >= list.size()) return nullptr;
    return &list[static_cast<std::size_t>(*index)];
  }
  for (const WarpPlace& place : list) {
    if (sameName(place.name, segment)) return &place;
  }
  return nullptr;
}

std::string childList(std::span<const WarpPlace> list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Builds one line such as "0 Town | 1 Cave" for refusals.
    text += fmt::format("{}{} {}", i == 0 ? "" : " | ", i, list[i].name);
  }
  return text;
}

void listTree(std::string& out, std::span<const WarpPlace> list, const std::string& indent) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Each level is indented two more spaces, and its indices count within its parent's children.
    out += fmt::format("\n{}{} {}", indent, i, list[i].name);
    listTree(out, list[i].children, indent + "  ");
  }
}

std::string_view depthWord(const WarpCatalogue& catalogue, std::size_t depth) {
  return depth < catalogue.levels.size() ? catalogue.levels[depth] : std::string_view("place");
}

}  // namespace

DebugNames DebugNames::of(std::span<const char* const> table) { return namesOver(table); }
DebugNames DebugNames::of(std::span<const std::string_view> table) { return namesOver(table); }

DebugParam DebugParam::integer(std::string_view name, std::int64_t min, std::int64_t max) {
  return DebugParam{name, kInteger, min, max, {}, false};
}
DebugParam DebugParam::hex(std::string_view name, std::int64_t min, std::int64_t max) {
  return DebugParam{name, kHex, min, max, {}, false};
}
DebugParam DebugParam::named(std::string_view name, DebugNames names) {
  return DebugParam{name, kNamed, 0, 0, std::move(names), false};
}
DebugParam DebugParam::word(std::string_view name, DebugNames names) {
  return DebugParam{name, kWord, 0, 0, std::move(names), false};
}
DebugParam DebugParam::text(std::string_view name) { return DebugParam{name, kText, 0, 0, {}, false}; }

DebugParam DebugParam::orAbsent() const {
  // The original stays required; only the returned copy is optional.
  DebugParam copy = *this;
  copy.optional = true;
  return copy;
}

std::pair<std::int64_t, std::int64_t> valueRange(const DebugParam& param, Core& core) {
  if (param.kind == DebugParam::kNamed || param.kind == DebugParam::kWord) {
    // For name lists the range is the index range now: three names give 0..2, and an empty list
    // gives 0..-1, which refuses every value.
    return {0, std::int64_t{param.names.count(core)} - 1};
  }
  return {param.min, param.max};
}

std::string rangeText(const DebugParam& param, Core& core) {
  const auto [lo, hi] = valueRange(param, core);
  switch (param.kind) {
    case DebugParam::kInteger:
    case DebugParam::kNamed:
      return fmt::format("{}..{}", lo, hi);
    case DebugParam::kHex:
      return fmt::format("0x{:X}..0x{:X}", lo, hi);
    case DebugParam::kWord: {
      std::string text;
      // Word parameters show their names joined by '|', so names a, b and c give "a|b|c"; an empty
      // list gives empty text.
      for (std::int64_t i = 0; i <= hi; ++i) {
        if (i > 0) text += '|';
        text += param.names.name(core, static_cast<int>(i));
      }
      return text;
    }
    default:
      return "text";
  }
}

void TitleDebugMenu::section(std::string_view name) { sections_.push_back(Section{name, {}, {}}); }

TitleDebugMenu::Section& TitleDebugMenu::current() {
  if (sections_.empty()) section("Debug");
  return sections_.back();
}

void TitleDebugMenu::checkParams(const DebugVerb& verb) {
  // DebugValues has kMaxDebugParams slots per call, so a longer parameter list stops the program
  // when it is declared.
  if (verb.params.size() > kMaxDebugParams) {
    psx::fatalStop("debug-menu", fmt::format("verb {} declares {} parameters; at most {}", verb.name,
                                                       verb.params.size(), kMaxDebugParams));
  }
}

void TitleDebugMenu::verb(DebugVerb verb) {
  checkParams(verb);
  verbs_.push_back(std::move(verb));
  // Sections keep indices rather than pointers, so later pushes that move verbs_ leave them valid.
  current().verbs.push_back(verbs_.size() - 1);
}

std::size_t TitleDebugMenu::add(DebugVerb verb) {
  checkParams(verb);
  verbs_.push_back(std::move(verb));
  return verbs_.size() - 1;
}

void TitleDebugMenu::readout(std::string_view label, std::function<std::string(Core&)> value) {
  current().readouts.push_back(readouts_.size());
  readouts_.push_back(DebugReadout{label, std::move(value)});
}

void TitleDebugMenu::soundTest() {
  section("Sound Test");
  readout("Playing", [](Core& core) -> std::string {
    const AudioControl* audio = core.runtime().audio(core);
    const std::string_view name = audio ? audio->currentTrack() : std::string_view{};
    return name.empty() ? std::string("stopped") : std::string(name);
  });
  // run calls the guard before either handler, which lets the handlers dereference the audio
  // pointer unchecked. With no audio the track list is empty, so "music 0" is refused as out of
  // range before the guard is reached.
  const auto guard = [](Core& core) -> std::string {
    return core.runtime().audio(core) ? std::string() : std::string("this title has no sound test");
  };
  DebugNames tracks;
  tracks.count = [](Core& core) {
    const AudioControl* audio = core.runtime().audio(core);
    return audio ? audio->trackCount() : 0;
  };
  tracks.name = [](Core& core, int index) {
    const AudioControl* audio = core.runtime().audio(core);
    return audio ? std::string(audio->trackName(index)) : std::string();
  };
  verb(DebugVerb{"music", "Play", {DebugParam::named("track", std::move(tracks))},
                 [](DebugCall& call) {
                   AudioControl& audio = *call.core.runtime().audio(call.core);
                   // The track parameter is required, so run has always filled slot 0 before
                   // calling.
                   const int index = static_cast<int>(*call.values.values[0]);
                   audio.play(index);
                   call.reply = fmt::format("ok: playing track {} ({})", index, audio.trackName(index));
                 },
                 guard, true});
  verb(DebugVerb{"music-stop", "Stop", {},
                 [](DebugCall& call) {
                   call.core.runtime().audio(call.core)->play(-1);
                   call.reply = "ok: stopped";
                 },
                 guard, true});
}

void TitleDebugMenu::warp(WarpCatalogue catalogue) {
  catalogue_ = std::move(catalogue);
  // Declared through add, so warp has no section or menu row; with no path texts[0] is empty and
  // warpTo lists the root places.
  add(DebugVerb{"warp", "Go to a place: names or numbers joined by '/', '?' lists",
                {DebugParam::text("path").orAbsent()},
                [this](DebugCall& call) { call.reply = warpTo(call.core, call.values.texts[0]); }, {}, false});
}

std::string TitleDebugMenu::usage(const DebugVerb& verb) {
  std::string line(verb.name);
  for (const DebugParam& param : verb.params) {
    // Required parameters show as <name> and optional ones as [name], so warp gives "warp [path]".
    line += param.optional ? fmt::format(" [{}]", param.name) : fmt::format(" <{}>", param.name);
  }
  return line;
}

bool TitleDebugMenu::run(Core& core, const psx::debug::CommandArgs& args, std::string& reply) const {
  const DebugVerb* found = nullptr;
  for (const DebugVerb& verb : verbs_) {
    if (verb.name == args.word(0)) {
      found = &verb;
      break;
    }
  }
  if (found == nullptr) return false;
  const DebugVerb& verb = *found;
  const auto usageReply = [&] { reply = "usage: " + usage(verb); };

  // A trailing text parameter absorbs any extra words; otherwise more words than the verb plus its
  // parameters is a usage error.
  const bool takesRest = !verb.params.empty() && verb.params.back().kind == DebugParam::kText;
  if (!takesRest && args.count() > verb.params.size() + 1) {
    usageReply();
    return true;
  }
  DebugValues values;
  for (std::size_t i = 0; i < verb.params.size(); ++i) {
    const DebugParam& param = verb.params[i];
    const std::string_view word = param.kind == DebugParam::kText ? args.rest(i + 1) : args.word(i + 1);
    // A missing word ends the parse: a required parameter gives usage, an optional one leaves its
    // slot and every later slot absent, since later words are missing too.
    if (word.empty()) {
      if (!param.optional) {
        usageReply();
        return true;
      }
      break;
    }
    const std::optional<std::int64_t> value = parseValue(param, core, word);
    if (!value) {
      reply = fmt::format("refused: {} '{}' is not one of {}", param.name, word, rangeText(param, core));
      return true;
    }
    const auto [lo, hi] = valueRange(param, core);
    // For integer("n", 1, 8) the word 9 parses but is refused here with range 1..8.
    if (*value < lo || *value > hi) {
      reply = fmt::format("refused: {} {} is out of range ({})", param.name, word, rangeText(param, core));
      return true;
    }
    values.values[i] = *value;
    values.texts[i] = word;
  }
  // The guard runs only after every parameter has parsed and passed its range, so parse refusals
  // come before guard refusals.
  if (verb.guard) {
    if (std::string refusal = verb.guard(core); !refusal.empty()) {
      reply = "refused: " + refusal;
      return true;
    }
  }
  // Cleared so the handler starts from an empty reply; any trailing newlines it leaves are
  // stripped below.
  reply.clear();
  DebugCall call{core, values, reply};
  verb.handler(call);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return true;
}

std::span<const WarpPlace> TitleDebugMenu::warpPlaces(Core& core) const {
  // An empty result is not kept, so a catalogue with no places yet is asked again on the next
  // call.
  if (placeCache_.empty() && catalogue_.places) placeCache_ = catalogue_.places(core);
  return placeCache_;
}

std::string TitleDebugMenu::warpRefusal(Core& core) const {
  return catalogue_.refusal ? catalogue_.refusal(core) : std::string();
}

// Each segment selects from the current list and then descends into that place's children:
// "Town/2" picks Town by name at the root, then its child with index 2. A "?" segment stops and
// lists the subtree under the places walked so far; an empty path lists the root.
std::string TitleDebugMenu::warpTo(Core& core, std::string_view path) const {
  const std::span<const WarpPlace> root = warpPlaces(core);
  if (root.empty()) return "refused: the warp places are not loaded yet";
  std::string_view remaining = trimmed(path);
  std::span<const WarpPlace> list = root;
  std::size_t depth = 0;
  std::string walked;
  const WarpPlace* chosen = nullptr;
  bool listing = false;
  while (!remaining.empty()) {
    if (remaining == "?") {
      listing = true;
      break;
    }
    const std::size_t slash = remaining.find('/');
    const std::string_view segment = trimmed(remaining.substr(0, slash));
    // A trailing slash leaves rest empty, so "Town/" ends the walk at Town.
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : trimmed(remaining.substr(slash + 1));
    if (segment == "?") {
      listing = true;
      break;
    }
    const WarpPlace* place = placeNamed(list, segment);
    if (place == nullptr) {
      return fmt::format("refused: no {} '{}'{}; one of: {}", depthWord(catalogue_, depth), segment,
                         walked.empty() ? std::string() : " in " + walked, childList(list));
    }
    if (!walked.empty()) walked += '/';
    walked += place->name;
    chosen = place;
    list = place->children;
    ++depth;
    remaining = rest;
  }
  // The catalogue's refusal is checked only for an arrival, after the walk has succeeded; listings
  // and failed walks never consult it.
  if (!listing && chosen != nullptr) {
    if (chosen->arrive) {
      if (std::string refusal = warpRefusal(core); !refusal.empty()) return "refused: " + refusal;
      std::string reply = chosen->arrive(core);
      ostrel::info("warp", "{}: {}", walked, reply);
      return reply;
    }
    // A grouping place cannot be arrived at, so the reply lists its children under the next
    // depth's word.
    return fmt::format("refused: {} is not an arrival; pick its {}, one of: {}", walked,
                       depthWord(catalogue_, depth), childList(list));
  }
  // The listing covers the list reached, headed by the walked path, or by "places:" at the root.
  std::string reply = walked.empty() ? std::string("places:") : walked + ":";
  listTree(reply, list, "  ");
  return reply;
}

}  // namespace psx::game
