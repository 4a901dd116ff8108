// The single table of debug verbs and its dispatcher. Both front ends (the stdin
// console and the loopback debug server) hand each parsed line to run(), which runs
// one table verb or passes the line to the title's own debug menu. Every Game owns
// one; it keeps no state beyond the machine services it was wired to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/psx/game/command_args.h"
#include "runtime/psx/platform/fs.h"

class Core;
struct Mods;

namespace psx::input {
class Pad;
class HostInput;
}  // namespace psx::input
namespace psx::render {
class RenderDevice;
class RenderState;
}
namespace psx::audio {
class SpuAudio;
class SpuDevice;
class SpuMachine;
}
namespace psx::cd {
class Disc;
}
namespace psx::ui {
class RmlOverlay;
}
namespace psx::state {
struct StateMachine;
}
namespace psx::present {
class DisplayPresenter;
class OwnerJournal;
}

namespace psx::debug {

// Each call delivers one reply line, without a line break.
using ReplySink = std::function<void(std::string_view)>;

// Where a line came from. Lines from the server are another program's: their paths
// are held to scratch/ and path-valued settings are refused.
enum class Caller : std::uint8_t { console = 0, server = 1 };

// A verb a front end handles itself, listed by help ahead of the table.
struct VerbUsage {
  std::string_view usage;
  std::string_view description;
};

// The members of the machine's Game that verbs reach besides its Core; each may be
// null, and a verb whose member is missing says so.
struct MachineServices {
  psx::input::Pad* pad = nullptr;
  psx::input::HostInput* hostInput = nullptr;
  psx::render::RenderDevice* renderDevice = nullptr;
  psx::audio::SpuAudio* spuAudio = nullptr;
  psx::cd::Disc* disc = nullptr;
  Mods* mods = nullptr;
  // Raises the session's return request; false (nothing raised) when no title
  // selector can take over after this session. Empty: none can.
  std::function<bool()> requestReturn;
  psx::present::DisplayPresenter* presenter = nullptr;
  psx::present::OwnerJournal* ownerJournal = nullptr;
  // The SPU device and what it is bound for, whose core state "spu" saves.
  psx::audio::SpuDevice* spu = nullptr;
  psx::audio::SpuMachine* spuMachine = nullptr;
  psx::ui::RmlOverlay* overlay = nullptr;
  // The members a save state covers; empty when the machine has none.
  std::function<psx::state::StateMachine()> stateMachine;
  // The machine's picture path: device and present screenshots, the picture sequence.
  psx::render::RenderState* renderState = nullptr;
  // The files the running program holds, which a verb never writes over; empty: none.
  std::function<std::vector<psx::platform::HeldFile>()> heldFiles;
};

class DebugCommands {
 public:
  struct Call {
    Core& core;
    const CommandArgs& args;
    const ReplySink& reply;
    DebugCommands& commands;
    Caller caller;
  };
  struct VerbRow {
    std::string_view name;
    std::string_view usage;
    std::string_view description;
    void (*handler)(const Call&);
    bool needsNoMachine;
  };

  DebugCommands() = default;
  explicit DebugCommands(MachineServices services) : services_(services) {}

  // True when a table verb or the title's menu handled word 0.
  bool run(Core& core, const CommandArgs& args, const ReplySink& reply, Caller caller = Caller::console);
  // False only for a table verb that acts on the host, the session or the settings.
  static bool reachesMachine(std::string_view verb);
  static void help(Core& core, std::span<const VerbUsage> extras, const ReplySink& reply);
  static std::span<const VerbRow> verbs();

  const MachineServices& services() const { return services_; }

 private:
  MachineServices services_;
};

// Sends text as reply lines: cut at each line feed, a final one ending the text.
void replyLines(std::string_view text, const ReplySink& reply);

// What a verb does with the file at its path: the refusal says which, and a reader
// makes no directories.
enum class PathUse : std::uint8_t { write = 0, loadState = 1 };

// Why a path a verb was given may not be used, or nothing when it may. The console
// takes any path; the server only relative paths under scratch/ with no ".." and no
// symbolic link on the way.
std::optional<std::string> refuseVerbPath(Caller caller, std::string_view path, PathUse use = PathUse::write);

// A path a verb was allowed to use. For the server its directories are opened one by
// one without following links (made when missing for a writer) and held open while the verb (or a
// capture it armed) needs them: a link swapped in after the check cannot redirect the
// verb. Writers go through destination(), which replaces the last component with a
// fresh file in the held directory, never writing through what was there. For the
// console the path is used as it stands, and its files are written fresh all the same.
class VerbPath {
 public:
  using Directory = std::shared_ptr<const psx::platform::HeldDirectory>;

  // The refusal, or the path held for the verb.
  static std::variant<VerbPath, std::string> open(Caller caller, std::string_view path,
                                                  PathUse use = PathUse::write);
  // The whole path as a directory (made when missing) held for writers that come later,
  // opened like the directories above a file; the refusal otherwise.
  static std::variant<Directory, std::string> openDirectory(Caller caller, std::string_view path);

  const std::string& shown() const { return shown_; }
  // For readers: a name that reaches the held directory's entry.
  const std::string& target() const { return target_; }
  // Where a writer puts the file.
  psx::platform::Destination destination() const;
  // The text with the held directory's name put back as the caller wrote it.
  std::string tell(std::string text) const;

 private:
  VerbPath(std::string shown, std::string target, Directory directory)
      : shown_(std::move(shown)), target_(std::move(target)), directory_(std::move(directory)) {}
  std::string shown_;
  std::string target_;
  Directory directory_;
};

}  // namespace psx::debug
