// The title selector's frame loop: each frame it reads the pad and the selector
// runtime's requests, moves the focus, lets the focused preview run one field,
// composes the panels into the window and shows them; it ends when the player
// confirms a panel, asks to quit, exhausts the run budget or the renderer fails.
// The selector's own machine sits behind PickerScreen (GamePickerScreen is the
// real one, over a Game of the PickerRuntime).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "runtime/psx/host/picker_content.h"
#include "runtime/psx/host/picker_layout.h"
#include "runtime/psx/host/picker_panels.h"
#include "runtime/psx/host/title_session.h"

class Game;

namespace psx::host {

// The pad buttons the selector reads, as bits of the common pad button mask.
inline constexpr std::uint16_t kPickerStart = 1u << 3;
inline constexpr std::uint16_t kPickerRight = 1u << 5;
inline constexpr std::uint16_t kPickerLeft = 1u << 7;
inline constexpr std::uint16_t kPickerCross = 1u << 14;

// What one selector frame uses of the selector's own machine and the process.
class PickerScreen {
 public:
  virtual ~PickerScreen() = default;
  virtual PickerLayout::Motion motion() = 0;
  virtual bool faultLatched() = 0;
  // Reads and clears the quit requests.
  virtual bool takeQuit() = 0;
  virtual void beginField() = 0;
  // One pad frame; the buttons newly pressed in it.
  virtual std::uint16_t servicePad() = 0;
  virtual psx::present::PixelSize surfaceSize() = 0;
  virtual psx::render::RenderDevice& device() = 0;
  virtual void buildPanes(std::span<const psx::render::Pane> panes) = 0;
  virtual void show() = 0;
  virtual void hostScreenPace() = 0;
  virtual void endField(std::uint32_t frame) = 0;
  // Machine commands the debug server receives run on this preview (none: not booted).
  virtual void pointDebugServer(Core* machine, psx::debug::DebugCommands* commands) = 0;
};

using PickerScreenFactory = std::function<std::unique_ptr<PickerScreen>()>;

class GamePickerScreen final : public PickerScreen {
 public:
  GamePickerScreen(PickerRuntime& runtime, const TitleCatalog& catalog, SessionServices& services);
  ~GamePickerScreen() override;
  static PickerScreenFactory factory(PickerRuntime& runtime, const TitleCatalog& catalog, SessionServices& services);

  PickerLayout::Motion motion() override;
  bool faultLatched() override;
  bool takeQuit() override;
  void beginField() override;
  std::uint16_t servicePad() override;
  psx::present::PixelSize surfaceSize() override;
  psx::render::RenderDevice& device() override;
  void buildPanes(std::span<const psx::render::Pane> panes) override;
  void show() override;
  void hostScreenPace() override;
  void endField(std::uint32_t frame) override;
  void pointDebugServer(Core* machine, psx::debug::DebugCommands* commands) override;
  // The selector's own machine.
  Game& game() { return *game_; }

 private:
  SessionServices& services_;
  std::unique_ptr<Game> game_;
};

class PickerSession {
 public:
  enum Outcome : std::uint8_t { confirmed = 0, noChoice = 1, drawFault = 2 };
  struct Result {
    std::uint8_t outcome = noChoice;
    // The confirmed title's primary machine, unbooted, for outcome 0.
    std::unique_ptr<PanelMachine> session;
  };

  // More than kPickerMaxPanels panels: the first ones are shown, with a warning.
  PickerSession(PickerRuntime& runtime, const PickerContent& content, RunBudget& budget,
                PanelMachineFactory machines, PickerScreenFactory screen);
  ~PickerSession();
  PickerSession(const PickerSession&) = delete;
  PickerSession& operator=(const PickerSession&) = delete;

  Result run();
  // One frame's input; the panel to confirm or -1.
  int serviceInput(PickerLayout& layout, std::uint16_t pressed);
  void build(const PickerLayout& layout);
  void attachPaneHost(const PickerLayout& layout);

  PanelSessions& panels() { return *panels_; }
  const PickerContent& content() const { return content_; }

 private:
  Result loop(PickerLayout& layout);

  PickerRuntime& runtime_;
  PickerContent content_;
  RunBudget& budget_;
  PickerScreenFactory makeScreen_;
  std::unique_ptr<PickerScreen> screen_;
  PickerPanes panes_;
  std::unique_ptr<PanelSessions> panels_;
  std::vector<PanelSource> sources_;
  bool built_ = false;
  int attachedFocus_ = -1;
};

}  // namespace psx::host
