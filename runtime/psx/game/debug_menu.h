// A title's debug menu: a declarative table of the title's own debug verbs with
// typed parameters, grouped in sections with read-only readouts, plus the title
// facts other parts read (about lines, warp places, screen identity). The title
// fills it once in its runtime's constructor; the debug command table and the
// overlay's rows run its verbs through run().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class Core;

namespace psx::debug {
class CommandArgs;
}

namespace psx::game {

inline constexpr std::size_t kMaxDebugParams = 4;

// The value list of a name-valued parameter, asked afresh on every use.
struct DebugNames {
  std::function<int(Core&)> count;
  // Empty text when there is no name at the index.
  std::function<std::string(Core&, int)> name;

  // Over a fixed table whose storage outlives the menu; a null entry names nothing.
  static DebugNames of(std::span<const char* const> table);
  static DebugNames of(std::span<const std::string_view> table);
};

struct DebugParam {
  enum Kind : std::uint8_t { kInteger = 0, kHex = 1, kNamed = 2, kWord = 3, kText = 4 };

  std::string_view name;
  std::uint8_t kind = kInteger;
  std::int64_t min = 0;  // inclusive bounds of integer and hex
  std::int64_t max = 0;
  DebugNames names;  // named and word
  bool optional = false;

  static DebugParam integer(std::string_view name, std::int64_t min, std::int64_t max);
  static DebugParam hex(std::string_view name, std::int64_t min, std::int64_t max);
  // A decimal index or an exact name.
  static DebugParam named(std::string_view name, DebugNames names);
  // An exact name only.
  static DebugParam word(std::string_view name, DebugNames names);
  // The rest of the line; stands last.
  static DebugParam text(std::string_view name);
  DebugParam orAbsent() const;
};

// The inclusive value range of a parameter now: the index range of its names, or min..max.
std::pair<std::int64_t, std::int64_t> valueRange(const DebugParam& param, Core& core);
// How a refusal shows that range.
std::string rangeText(const DebugParam& param, Core& core);

// What the parser hands a handler, by parameter position; absent optional
// parameters hold no value and an empty text.
struct DebugValues {
  std::array<std::optional<std::int64_t>, kMaxDebugParams> values{};
  std::array<std::string_view, kMaxDebugParams> texts{};
};

struct DebugCall {
  Core& core;
  const DebugValues& values;
  std::string& reply;
};

struct DebugVerb {
  std::string_view name;
  std::string_view help;
  std::vector<DebugParam> params;
  std::function<void(DebugCall&)> handler;
  // A non-empty text refuses the verb with it.
  std::function<std::string(Core&)> guard{};
  // The verb gets rows in the overlay menu.
  bool inMenu = false;
};

struct DebugReadout {
  std::string_view label;
  std::function<std::string(Core&)> value;
};

// One place to jump to; a place without an arrival only groups its children.
struct WarpPlace {
  std::string name;
  std::vector<WarpPlace> children;
  std::function<std::string(Core&)> arrive;
};

// A title's tree of places.
struct WarpCatalogue {
  // The word for the places of each depth; deeper ones are a "place".
  std::vector<std::string_view> levels;
  std::function<std::vector<WarpPlace>(Core&)> places;
  // A non-empty text refuses every arrival.
  std::function<std::string(Core&)> refusal;
};

// A code image the title can hand to an outside decompiler: its name and file.
struct DecompImage {
  std::string name;
  std::string path;
};

class TitleDebugMenu {
 public:
  struct Section {
    std::string_view name;
    std::vector<std::size_t> verbs;
    std::vector<std::size_t> readouts;
  };
  using ScreenId = std::function<std::uint64_t(Core&)>;
  using ScreenName = std::function<std::string(Core&, std::uint64_t)>;

  TitleDebugMenu() = default;
  TitleDebugMenu(const TitleDebugMenu&) = delete;
  TitleDebugMenu& operator=(const TitleDebugMenu&) = delete;
  virtual ~TitleDebugMenu() = default;

  // --- Declaration, in the title's constructor. ---
  void section(std::string_view name);
  // The last section; a first one named "Debug" when there is none.
  Section& current();
  void verb(DebugVerb verb);
  // A verb in no section (reachable from command lines only); returns its index.
  std::size_t add(DebugVerb verb);
  void readout(std::string_view label, std::function<std::string(Core&)> value);
  void aboutLine(std::string_view line) { aboutLines_.push_back(line); }
  // The screen identity: the key of the screen the guest shows now, and its name
  // (any text the name callable gives).
  template <typename Id, typename Name>
  void screen(Id id, Name name) {
    screenId_ = std::move(id);
    if constexpr (std::is_pointer_v<Name>) {
      if (name == nullptr) {
        screenName_ = nullptr;
        return;
      }
    }
    screenName_ = [name = std::move(name)](Core& core, std::uint64_t key) { return std::string(name(core, key)); };
  }
  // The stock sound test over the runtime's audio control.
  void soundTest();
  // Stores the catalogue and declares the verb "warp".
  void warp(WarpCatalogue catalogue);

  // --- Use. ---
  // False when word 0 names no verb (the reply is untouched); otherwise the reply is set.
  bool run(Core& core, const psx::debug::CommandArgs& args, std::string& reply) const;
  static std::string usage(const DebugVerb& verb);
  // The root places, generated on first need; a non-empty list is kept for good.
  std::span<const WarpPlace> warpPlaces(Core& core) const;
  std::string warpTo(Core& core, std::string_view path) const;
  std::string warpRefusal(Core& core) const;

  const std::vector<DebugVerb>& verbs() const { return verbs_; }
  const std::vector<DebugReadout>& readouts() const { return readouts_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<std::string_view>& aboutLines() const { return aboutLines_; }
  const WarpCatalogue& catalogue() const { return catalogue_; }
  // The screen the guest shows now: key 0 and an empty name when the title gives none.
  std::uint64_t screenKey(Core& core) const { return screenId_ ? screenId_(core) : 0; }
  std::string screenName(Core& core, std::uint64_t key) const { return screenName_ ? screenName_(core, key) : ""; }
  bool hasScreenKey() const { return static_cast<bool>(screenId_); }
  bool hasScreenName() const { return static_cast<bool>(screenName_); }

  // The file of a code image by its catalogue name; main: the boot executable's image.
  virtual std::optional<DecompImage> decompImage(Core& /*core*/, std::string_view /*image*/, bool /*main*/) const {
    return std::nullopt;
  }

 private:
  static void checkParams(const DebugVerb& verb);

  std::vector<DebugVerb> verbs_;
  std::vector<DebugReadout> readouts_;
  std::vector<Section> sections_;
  std::vector<std::string_view> aboutLines_;
  WarpCatalogue catalogue_;
  mutable std::vector<WarpPlace> placeCache_;
  ScreenId screenId_;
  ScreenName screenName_;
};

}  // namespace psx::game
