// The title's three boot waits cut at field boundaries: the state-zero resource
// load, the resource pump and the startup audio wait. Each runs the retail work up
// to its wait, ends the step, and resumes the work owed in a later step.
#pragma once

#include <cstdint>

class Core;

namespace tvl {

class TitleState;

class FieldBoundary;

class StartupResourceLoad {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit StartupResourceLoad(FieldBoundary& boundary) : boundary_(boundary) {}
  void begin(Core& core);
  bool ownsSuffix() const { return continuation_ != 0; }
  bool consumeWaitedField();
  void resume(Core& core);
  std::uint32_t waitedFields() const { return waited_; }

 private:
  FieldBoundary& boundary_;
  std::uint32_t continuation_ = 0;
  std::uint32_t waited_ = 0;
};

class StartupResourcePump {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit StartupResourcePump(FieldBoundary& boundary) : boundary_(boundary) {}
  void begin(Core& core);
  bool isActive() const { return phase_ != 0; }
  std::uint8_t phase() const { return phase_; }
  void resume(Core& core);
  void pollResources(Core& core);
  void serviceOwedWork(Core& core) { resume(core); }
  void pollCommit(Core& core);
  void finish(Core& core);

 private:
  // Serves flagged interrupt or host-turn work; true when that raised a boundary.
  bool servePendingWork(Core& core);
  FieldBoundary& boundary_;
  std::uint8_t phase_ = 0;
};

class StartupAudioWait {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit StartupAudioWait(FieldBoundary& boundary) : boundary_(boundary) {}
  void service(Core& core);
  bool ownsContinuation() const { return continuation_ != 0; }
  std::uint32_t takeContinuation();

 private:
  FieldBoundary& boundary_;
  std::uint32_t continuation_ = 0;
};

}  // namespace tvl
