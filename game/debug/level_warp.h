// The debug level warp: a request to jump to one of the title's levels, armed from
// the debug menu and carried out at the start of the next frame by calling the
// game's own level-load request routine, so the game performs the load itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Core;

namespace tvl {

class TitleState;

inline constexpr std::uint32_t kLevelCount = 18;
// The game's level-load request routine (level in a0) and the main loop's frame
// point, where the frame driver dispatches every frame.
inline constexpr std::uint32_t kLevelLoadRequest = 0x8003CFC0;
inline constexpr std::uint32_t kFramePoint = 0x8003CEB4;
// Guest data, as offsets from gp.
inline constexpr std::uint32_t kSceneStateOffset = 0x188;
inline constexpr std::uint32_t kPendingLoadOffset = 0x18C;
inline constexpr std::uint32_t kLevelRecordOffset = 0x340;
inline constexpr std::uint32_t kRecordLevelOffset = 0x1A10;
inline constexpr std::uint32_t kRaceState = 3;
inline constexpr std::uint32_t kNoLoadPending = 0xFFFFFFFF;

class LevelWarp {
 public:
  friend class TitleState;  // the title's section of a save state
  // During a race on a known level with no load pending.
  static bool legal(Core& core);
  // Arms a warp to the level, replacing an earlier one; returns the reply.
  std::string arm(std::uint32_t level);
  // At the start of a frame: performs an armed warp when it is legal and returns
  // its level; an illegal one stays armed for the next frame.
  std::optional<std::uint32_t> apply(Core& core);

  bool armed() const { return armed_; }
  std::uint32_t level() const { return level_; }

 private:
  std::uint32_t level_ = 0;
  bool armed_ = false;
};

}  // namespace tvl
