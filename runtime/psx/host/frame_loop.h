// The pieces between a title session's step and the title's frame driver.
// FrameLoopShell (one per process) keeps the emulation cores bound to the machine
// that steps, runs the title's step and holds it to the native frame contract:
// exactly one presentation fence per step. FieldTurn runs the host services at the
// start and end of every step.
#pragma once

#include <cstdint>

class Core;
class Game;

namespace psx::frame {

class FrameLoopShell {
 public:
  // Binds the machine's GTE, SPU, MDEC and XA states and remembers it; the SPU and
  // MDEC are powered at their first binding.
  void bindRunningCore(Game& game);
  // Forgets the machine when it is the bound one.
  void forgetCore(const Game& game);
  // Fatal unless the title installed a frame driver and the native VSync trap is
  // bound; then marks the machine prepared.
  void prepareProduct(Game& game) const;
  // One guest frame of the machine, with exactly one presentation fence.
  void step(Game& game, std::uint32_t step);

  // The machine whose emulation-core states are in force, recognised by its
  // generation: a new machine at a freed address is still a new machine.
  std::uint64_t boundGeneration() const { return boundGeneration_; }

 private:
  std::uint64_t boundGeneration_ = 0;
};

// Host services at the start and end of each step: the debug pause, the bug-report
// session's field boundary and the watchdog's resume at the start, the debug server's
// queued command at the end.
class FieldTurn {
 public:
  void beginField(Game& game) const;
  void endField(Game& game, std::uint32_t step) const;
};

}  // namespace psx::frame
