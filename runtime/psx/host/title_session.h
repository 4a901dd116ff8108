// One running title machine: a TitleSession owns one Game, boots it from an
// executable already selected and checked, and steps it one guest frame per call
// until an end condition holds, which its end code records. The process services
// (SessionServices) are lent to every session; the run budget caps the steps of
// unattended primary runs across the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/host/command_line.h"
#include "runtime/psx/host/executable_selection.h"
#include "runtime/psx/host/frame_loop.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"

class Core;
class Game;

namespace psx::host {

// The process-wide cap on primary steps; 0 is uncapped. count is never reset.
struct RunBudget {
  std::uint64_t limit = 0;
  std::uint64_t count = 0;

  struct Inputs {
    long nativeFrames = 0;
    bool padReplay = false;
    bool padResume = false;
    bool debugServer = false;
    bool windowShown = false;
    bool repl = false;
  };
  // VARNELT_NATIVE_FRAMES when positive; else uncapped for an interactive or
  // driven run; else 120.
  static std::uint64_t decide(const Inputs& in);
  // The rule over the settings and the configuration; logs the budget on "run".
  static RunBudget fromConfig(const psx::config::Config& config);
};

// What the process lends to every title session.
struct SessionServices {
  const psx::config::Config& config;
  psx::render::RenderDevice& renderDevice;
  psx::input::HostInput& hostInput;
  // Set by the host input's quit event; consumed by the primary session.
  std::atomic<bool>& quitRequested;
  RunBudget& runBudget;
  psx::frame::FrameLoopShell frameLoop;
  bool applyConfiguredState = true;
};

class TitleSession {
 public:
  enum class Role : std::uint8_t { panel = 0, primary = 1 };

  TitleSession(const TitleCatalog& catalog, const TitleAvailability& availability, Role role, bool attached,
               SessionServices& services);
  ~TitleSession();
  TitleSession(const TitleSession&) = delete;
  TitleSession& operator=(const TitleSession&) = delete;

  // Builds and starts the machine; true at once when already booted.
  bool boot();
  // The boot failed because the configured save state could not be applied (the
  // process then ends with status 1).
  bool stateNotApplied() const { return stateNotApplied_; }
  // One step; nothing unless booted, not paused and still running.
  void step();
  // Evaluates the end conditions; sets the end code when one holds.
  bool endRequested(Game& game);

  bool booted() const { return box_->booted; }
  // Makes this session's machine the one the debug server runs commands on; warns
  // and returns false while another session holds it.
  bool claimDebugEndpoint();
  bool returnRequested() const;
  // The booted machine's Core; fatal before boot.
  Core& core();
  // The machine; null before boot.
  Game* game() const { return box_->game.get(); }

  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  bool paused() const { return paused_; }
  void setAudible(bool audible);
  void setPlayerInput(bool playerInput);

  // Where the machine presents: a selector pane of the size, or the window. Passed
  // to the render state at once when there is a machine, else kept for boot.
  void presentToPane(psx::present::PixelSize size);
  void presentToWindow();
  // The pane callbacks, moved into the render state (kept until boot without a machine).
  void setPaneHost(psx::render::PaneHost host);
  // The last built picture and its size; none before boot.
  struct Picture {
    gfx::Texture* texture = nullptr;
    psx::present::PixelSize size;
  };
  Picture presentedPicture() const;

  const TitleIdentity& title() const { return *availability_.title; }
  EndCode endCode() const { return endCode_; }
  // What the player is told about an end the run could not avoid; empty otherwise.
  const std::string& endText() const { return endText_; }
  std::uint64_t steps() const { return steps_; }
  std::uint64_t lastStepFields() const { return lastStepFields_; }
  bool firstPicture() const { return firstPicture_; }

 private:
  struct Box {
    std::unique_ptr<Game> game;
    bool booted = false;
  };
  bool primary() const { return role_ == Role::primary; }
  // Shows the text over the game until the player presses a key (or the run is asked to
  // end); a run without a window keeps it as the end text instead.
  void holdForPlayer(Game& game, const std::string& text);

  const TitleCatalog& catalog_;
  const TitleAvailability& availability_;
  Role role_;
  bool attached_;
  SessionServices& services_;
  std::unique_ptr<Box> box_;
  EndCode endCode_ = EndCode::running;
  std::string endText_;
  bool paused_ = false;
  bool audible_ = false;
  bool playerInput_ = true;
  bool paneRoute_ = false;
  psx::present::PixelSize paneSize_;
  psx::render::PaneHost paneHost_;
  bool firstPicture_ = false;
  bool stateNotApplied_ = false;
  std::uint64_t steps_ = 0;
  std::uint64_t lastStepFields_ = 0;
};

}  // namespace psx::host
