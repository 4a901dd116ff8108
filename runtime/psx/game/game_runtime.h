// The title plug-in: what a title adds to the runtime, as virtual operations.
#pragma once

namespace psx::game {

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;
};

}  // namespace psx::game
