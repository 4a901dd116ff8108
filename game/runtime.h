// The title plug-in of Tarvolo. Until the title's own owners exist it is a minimal
// runtime: the plug-in's defaults, the VSync frame boundary and the CD library
// served natively, and a frame driver that runs the guest to its VSync, delivers the
// fields it waited for and commits the frame to the frame presenter. Its debug menu
// offers the level warp.
#pragma once

#include <cstdint>
#include <memory>

#include "game/debug/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/hle/stock_libcd.h"

namespace tvl {

// The title's per-machine state: the native routine records bound for its Game.
class SessionState final : public psx::game::TitleSessionState {
 public:
  psx::hle::StockVSync vsync;
  psx::cd::StockLibcd libcd;
};

class FrameDriver final : public psx::game::FrameDriver {
 public:
  // Guest cycles one step may run before its VSync; a frame that runs longer is a
  // guest that lost its frame boundary.
  static constexpr std::uint64_t kStepTicks = 200'000'000;

  explicit FrameDriver(Game& game) : game_(game) {}
  void stepFrame(Core& core, std::uint32_t step) override;

 private:
  Game& game_;
};

class Runtime final : public psx::game::GameRuntime {
 public:
  // No frame driver of this runtime holds a level warp yet, so every warp is refused.
  Runtime() : menu_([](Core&) -> LevelWarp* { return nullptr; }) {}
  void registerOverrides(Game& game) override;
  std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override;
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override;
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  DebugMenu menu_;
};

}  // namespace tvl
