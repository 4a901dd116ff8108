// The title plug-in: everything title-specific enters the runtime through
// GameRuntime (one per catalogued title, owned by the catalogue, shared by every
// machine running the title), the per-machine TitleSessionState and the per-step
// FrameDriver it creates. Only registerOverrides and debugMenu must be supplied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/cvar/cvar.h"
#include "runtime/psx/boot/psx_exe.h"
#include "runtime/psx/cd/stock_read_landing.h"
#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/packet_pool.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/logo_image.h"

class Core;
class Game;

namespace psx::state {
class TitleNativeState;
}

namespace psx::input {
struct PadDelivery;
}
namespace psx::present {
class ReplayFrame;
class CropUiLayers;
class GuestWidescreenProjection;
class OutlineGlyphs;
struct OutlineFont;
struct LogoTexture;
}  // namespace psx::present

namespace psx::game {

// The title's per-machine state, owned by the Game.
class TitleSessionState {
 public:
  virtual ~TitleSessionState() = default;
};

// The title's per-step driver, owned by the Game.
class FrameDriver {
 public:
  virtual ~FrameDriver() = default;
  // One step: guest code up to its frame boundary, the display fields of that
  // frame, exactly one presentation commit.
  virtual void stepFrame(Core& core, std::uint32_t step) = 0;
  virtual bool pastBootPrefix() const { return true; }
};

// The name under which a title keeps host-side files (card image, bug reports).
struct HostIdentity {
  std::string_view name;
};

// A title's own integer setting, edited on a grid from min in steps of step.
struct TitleIntSetting {
  ostrel::cvar::Var<long>* setting = nullptr;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 1;
  // How the menu shows it: a unique key, the row's label, the suffix of a number
  // without a name, and the names of the first grid points.
  const char* key = "";
  const char* label = "";
  const char* unit = "";
  const char* const* names = nullptr;
  std::uint64_t nameCount = 0;
};

// A title's music control, as its sound test drives it.
class AudioControl {
 public:
  virtual ~AudioControl() = default;
  virtual std::string_view currentTrack() const = 0;
  virtual int trackCount() const = 0;
  // Empty for an index with no track.
  virtual std::string_view trackName(int index) const = 0;
  // -1 stops the music.
  virtual void play(int index) = 0;
  // Each display field's stereo 16-bit frames as the SPU produced them.
  virtual void fieldFrames(const std::int16_t* /*samples*/, std::uint32_t /*frames*/) {}
};

// What the runtime's defaults ask of the machine a Core belongs to: its pacer's show
// deadlines and the logo its current sealed record draws. The Game provides it as
// the Core's owner.
class MachineHost {
 public:
  virtual ~MachineHost() = default;
  // The next show's due time with the clock advanced by the cadence's fields.
  virtual std::optional<double> subframeDeadline(psx::frame::FieldCadence cadence) = 0;
  // The same for a driver that advances the clock itself.
  virtual std::optional<double> presentedFieldsDeadline(psx::frame::FieldCadence cadence) = 0;
  virtual std::optional<psx::host::LogoImage> drawnLogo(std::span<const psx::present::LogoTexture> textures) = 0;
};

// How the boot executable was admitted into guest RAM.
using Admission = psx::cpu::PsxExeLoad;

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;

  // Boot.
  virtual Admission admitExecutable(Core& core, std::span<const std::uint8_t> bytes);
  virtual void startProgram(Core& /*core*/) {}
  virtual void registerOverrides(Game& game) = 0;
  virtual std::unique_ptr<TitleSessionState> createSession(Game& /*game*/) { return nullptr; }
  virtual std::unique_ptr<FrameDriver> createFrameDriver(Game& /*game*/) { return nullptr; }

  // Pad and disc.
  // True when the title takes the frame's pad bytes itself; otherwise the native BIOS
  // fills the buffers the guest registered with InitPad.
  virtual bool deliverPad(Core& /*core*/, const psx::input::PadDelivery& /*delivery*/) { return false; }
  virtual int padPorts() const { return 1; }
  // A native CdRead wrote guest memory; the answer is the RAM window a code image of
  // the landed bytes must lie within (empty: anywhere, the default).
  virtual GuestAddressRange stockCdReadLanded(Core& /*core*/, const psx::cd::StockReadLanding& /*landing*/) {
    return {};
  }
  // The RAM window where the title's code modules land; null for none.
  virtual const GuestAddressRange* guestCodeModuleWindow() const { return nullptr; }

  // Presentation.
  virtual bool interpolates() const { return false; }
  virtual psx::present::ReplayFrame* replayFrame(Core& /*core*/) { return nullptr; }
  virtual bool sealedFrameIsCut(Core& /*core*/) const { return false; }
  // The due time of a show in milliseconds; by default the pacer's, advancing the
  // emulated clock by the cadence's fields. None without a machine or pacing.
  virtual std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence);
  // 0: use the display area's height.
  virtual int displayHeight() const { return 0; }
  virtual const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const { return nullptr; }
  // Which primitives stay visible when the picture is cropped to a band; null: the
  // title offers no crop mode.
  virtual const psx::present::CropUiLayers* cropUiLayers(Core& /*core*/) const { return nullptr; }
  // The title's bitmap fonts that outline text re-draws, and its classifier of the
  // packets that draw them; none by default.
  virtual std::span<const psx::present::OutlineFont> outlineFonts(Core& /*core*/) const { return {}; }
  virtual const psx::present::OutlineGlyphs* outlineGlyphs(Core& /*core*/) const { return nullptr; }
  virtual bool showsOwnLogo(Core& /*core*/) const { return false; }
  // The texture regions the title draws its logo from; none by default.
  virtual std::span<const psx::present::LogoTexture> logoTextures() const { return {}; }
  // The logo the title shows on its screen right now, for a selector panel: by
  // default the primitives of the current sealed record that sample the logo
  // textures, while the title shows its own logo.
  virtual std::optional<psx::host::LogoImage> panelLogo(Core& core) const;
  virtual bool guestPictureIsNativeWidth(const Game& /*game*/) const { return false; }

  // Diagnostics and settings.
  virtual const TitleDebugMenu& debugMenu() const = 0;
  // The title's music control for the sound test; none by default.
  virtual AudioControl* audio(Core& /*core*/) const { return nullptr; }
  // The pad replay's phase; -1 when the title reports none.
  virtual std::int64_t inputPhase(Core& /*core*/) const { return -1; }
  // The title's host-side state a save state carries; none by default.
  virtual psx::state::TitleNativeState* nativeState(Core& /*core*/) const { return nullptr; }
  virtual void reportRun(Core& /*core*/) const {}
  virtual const HostIdentity* hostIdentity() const { return nullptr; }
  virtual std::span<const TitleIntSetting> titleIntSettings() const { return {}; }
  // Where the title builds its GPU packets, for the ordering-table attribution; none by default.
  virtual std::optional<psx::gpu::GuestPacketPoolWindows> packetPool(Core& /*core*/) const { return std::nullopt; }
};

}  // namespace psx::game
