// psx::state::MachineState turns one whole machine into the bytes of a save-state
// file and back. A restore decodes and checks every section into staging first
// and changes the machine only when all of them passed, so a refused file leaves
// the running machine as it was. The machine's owner (the Game) hands over its
// members through StateMachine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/platform/fs.h"

class Core;
class Hle;
class Memcard;

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform
namespace psx::frame {
class Timing;
}
namespace psx::cd {
class CdController;
struct LibcdState;
}  // namespace psx::cd
namespace psx::audio {
class SpuAudio;
class SpuDevice;
class SpuMachine;
class XaStream;
}  // namespace psx::audio
namespace psx::movie {
class MdecDevice;
}
namespace psx::input {
class Sio0;
}
namespace psx::cpu {
class ResumableGuestCall;
struct ImageDescription;
}  // namespace psx::cpu

namespace psx::state {

// The title's own host-side state, carried in the optional "title" section.
class TitleNativeState {
 public:
  virtual ~TitleNativeState() = default;
  virtual std::string name() const = 0;
  virtual std::uint32_t version() const = 0;
  virtual bool save(psx::platform::BlobWriter& writer, std::string& error) = 0;
  // Decodes into the title's staging; nothing the title runs on changes yet.
  virtual bool stage(psx::platform::BlobReader& reader, std::string& error) = 0;
  // Installs what stage decoded; called only when the whole file was accepted.
  virtual void applyStaged() = 0;
  virtual void dropStaged() = 0;
  // Checks the staged state against the file's code images, before anything applies.
  virtual bool check(const std::vector<psx::cpu::ImageDescription>& /*images*/, std::string& /*error*/) {
    return true;
  }
  virtual void afterRestore(Core& core) = 0;
  // The title's resumable guest call a state carries in its "cpu" section; none by default.
  virtual psx::cpu::ResumableGuestCall* guestCall() { return nullptr; }
};

// The presenters' part of the "gpu" section (the frame presenter with its held
// records and the record canvases' windows), when the machine has presenters.
class PresenterState {
 public:
  virtual ~PresenterState() = default;
  virtual void save(psx::platform::BlobWriter& writer) const = 0;
  virtual bool stage(psx::platform::BlobReader& reader, std::string& error) = 0;
  virtual void applyStaged() = 0;
  virtual void dropStaged() = 0;
};

// The host movie routine's state, carried in the optional "fmv" section.
class MovieState {
 public:
  virtual ~MovieState() = default;
  virtual void save(psx::platform::BlobWriter& writer) const = 0;
  // Decodes into staging; with no reader (a file without the section) an idle movie is staged.
  virtual bool stage(psx::platform::BlobReader* reader, std::string& error) = 0;
  virtual void applyStaged() = 0;
  virtual void dropStaged() = 0;
};

// The members of one machine a save state covers.
struct StateMachine {
  Core& core;
  psx::frame::Timing& timing;
  psx::cd::CdController& cdc;
  psx::audio::SpuDevice& spu;
  psx::audio::SpuMachine& spuMachine;  // what the SPU is bound for
  psx::movie::MdecDevice& mdec;
  Hle& hle;
  psx::input::Sio0& sio;
  Memcard& card;
  psx::cd::LibcdState& libcd;
  // The pad's port-1 mask (active low) and its restore, which also forgets the
  // pad's edges so the first frame after a load sees no button change.
  std::function<std::uint16_t()> padMask;
  std::function<void(std::uint16_t)> restorePadMask;
  // The title owner's resumable guest call; null when the title keeps none.
  psx::cpu::ResumableGuestCall* guestCall = nullptr;
  TitleNativeState* title = nullptr;
  PresenterState* presenters = nullptr;
  // The owner's steps after a restore (replay-frame snapshots, the render state's latch).
  std::function<void()> afterRestore;
  // The field cadence that clocks the SPU, when the machine plays its sound.
  psx::audio::SpuAudio* spuAudio = nullptr;
  // The disc's XA audio on its way to the SPU, carried in the "cdc" section.
  psx::audio::XaStream* xa = nullptr;
  // The Game's movie routine, when the machine has one.
  MovieState* movie = nullptr;
};

struct StateOutcome {
  std::vector<std::string> sections;
  std::size_t fileBytes = 0;
  std::uint64_t displayField = 0;
  int invalidatedRanges = 2;
  // The file the player's card went to before the state's replaced it; empty
  // when the card already held the state's card.
  std::string cardBackup;
  // The card file was rewritten with the state's card.
  bool cardRewritten = false;
  // What the load applied despite (an older file without a digest, a write-protected
  // card whose file was kept as it is).
  std::vector<std::string> warnings;
};

class MachineState {
 public:
  explicit MachineState(StateMachine& machine) : machine_(machine) {}

  std::optional<std::vector<std::uint8_t>> capture(std::string& error);
  std::optional<StateOutcome> restore(std::vector<std::uint8_t> bytes, std::string& error);

 private:
  StateMachine& machine_;
};

// Saving replaces the file atomically: a failed save keeps the old one.
bool saveToFile(StateMachine& machine, const psx::platform::Destination& to, std::string& error);
std::optional<StateOutcome> loadFromFile(StateMachine& machine, const std::string& path, std::string& error);
// Loads the file VARNELT_LOAD_STATE names, if any.
bool applyConfiguredState(StateMachine& machine, std::string& error);

}  // namespace psx::state
