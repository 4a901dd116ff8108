/*
 * Decides when a level warp may run, records the armed target, and carries it out by calling the
 * game's level-load request routine as a guest call that returns to the frame point. arm only
 * records the level. apply, run at the start of a frame, checks legality, clears the arm, makes
 * the call and then restores every register.
 */
#include "game/debug/level_warp.h"

#include <fmt/format.h>

#include <cstring>

#include "game/guest_memory.h"
#include "ostrel/log.h"
#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/core/core.h"

namespace tvl {
namespace {

// A level-load request runs only a few instructions; a call that needs more turns is lost.
constexpr std::uint32_t kWarpCallTurns = 8;

}  // namespace

bool LevelWarp::legal(Core& core) {
  const std::uint32_t gp = core.regs[psx::cpu::kGp];
  const std::optional<std::uint32_t> state = ramWord(core, gp + kSceneStateOffset);
  const std::optional<std::uint32_t> pending = ramWord(core, gp + kPendingLoadOffset);
  const std::optional<std::uint32_t> record = ramWord(core, gp + kLevelRecordOffset);
  // Any unreadable guest word makes the warp illegal.
  if (!state || !pending || !record) return false;
  std::uint32_t level = 0;
  bool flag = false;
  // A zero record pointer counts as level 0 with the flag clear, so only the scene state and the
  // pending load decide.
  if (*record != 0) {
    const std::optional<std::uint32_t> first = ramWord(core, *record);
    const std::optional<std::uint32_t> recorded = ramWord(core, *record + kRecordLevelOffset);
    if (!first || !recorded) return false;
    // When bit 30 of the record's first word is set, the warp is blocked.
    flag = (*first >> 30) & 1;
    level = *recorded;
  }
  return *state == kRaceState && level < kLevelCount && !flag && *pending == kNoLoadPending;
}

std::string LevelWarp::arm(std::uint32_t level) {
  level_ = level;
  armed_ = true;
  return fmt::format("ok: warp armed for level 0x{:X}", level);
}

std::optional<std::uint32_t> LevelWarp::apply(Core& core) {
  // A warp that is armed but not legal stays armed; the arm is cleared only once the call is about
  // to be made.
  if (!armed_ || !legal(core)) return std::nullopt;
  const std::uint32_t level = level_;
  armed_ = false;
  // The frame dispatch that follows must see the registers it would have seen without the warp.
  const auto saved = core.regs;
  core.regs[psx::cpu::kA0] = level;
  // With ra set to the frame point, the request returns to where the resumable call stops, and it
  // gets at most kWarpCallTurns turns.
  core.regs[psx::cpu::kRa] = kFramePoint;
  psx::cpu::callGuestToReturnResuming(core, "TVL level warp", kLevelLoadRequest, kFramePoint, std::nullopt,
                                      kWarpCallTurns);
  // Only the registers are restored; the game's memory keeps whatever the request routine wrote.
  core.regs = saved;
  ostrel::info("tvl-warp", "level 0x{:X} requested", level);
  return level;
}

}  // namespace tvl
