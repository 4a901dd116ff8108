/*
 * Builds the debug menu's one warp catalogue, named track, with one place per level. Choosing a
 * place arms the level warp that the injected lookup returns. The catalogue refuses entry unless
 * that warp exists and the game state allows a warp.
 */
#include "game/debug/debug_menu.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runtime/psx/platform/fatal.h"

namespace tvl {

DebugMenu::DebugMenu(TitleWarp titleWarp, MainImage mainImage)
    : titleWarp_(std::move(titleWarp)), mainImage_(std::move(mainImage)) {
  warp(psx::game::WarpCatalogue{
      {"track"},
      [this](Core&) {
        std::vector<psx::game::WarpPlace> tracks;
        for (std::uint32_t level = 0; level < kLevelCount; ++level) {
          // Labels use two hex digits, so level 10 becomes track 0x0A; each place captures its own
          // level by value.
          tracks.push_back({fmt::format("track 0x{:02X}", level), {}, [this, level](Core& core) {
                              LevelWarp* warp = titleWarp_(core);
                              // A missing warp is fatal here, while the refusal check below only
                              // reports it.
                              if (warp == nullptr) psx::fatalStop("frame-loop", "the title runtime installed no FrameDriver");
                              return warp->arm(level);
                            }});
        }
        return tracks;
      },
      [this](Core& core) {
        const LevelWarp* warp = titleWarp_(core);
        // Returns kRefusal when there is no warp or LevelWarp::legal fails, and an empty string
        // otherwise.
        return warp != nullptr && LevelWarp::legal(core) ? std::string() : std::string(kRefusal);
      }});
}

std::optional<psx::game::DecompImage> DebugMenu::decompImage(Core& core, std::string_view /*image*/,
                                                             bool main) const {
  // Only the main image is served, and only when a provider was given.
  if (!main || !mainImage_) return std::nullopt;
  return mainImage_(core);
}

}  // namespace tvl
