// Says in the log, whenever it changes, which picture the player sees (aspect,
// native width, rendered width) and, when a wide picture was asked for and did
// not happen, exactly why, so every run's log states whether it was widened.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace psx::picture {

enum class WideOutcome : std::uint8_t {
  notRequested = 0,
  widened = 1,
  cropped = 2,
  noProjection = 3,
  devicePath = 4,
  noWideSink = 5,
  notWider = 6,
};

WideOutcome classifyWide(std::uint32_t aspect, bool crop, bool hasProjection, bool recordPath,
                         std::int32_t nativeWidth, std::int32_t renderWidth);
// Empty for the outcomes that need no explanation.
std::string_view wideOutcomeReason(WideOutcome outcome);

// What one display build knows about its picture.
struct PictureFacts {
  std::uint32_t aspect = 0;       // the title projection's aspect, else the user's
  std::int32_t nativeWidth = 0;   // the display area's width
  std::int32_t renderWidth = 0;   // the presented rectangle's width
  bool widePresentation = false;  // the latched plan widens
  std::int32_t wideWidth = 0;     // the latched plan's wide width
  bool crop = false;              // crop mode with the title's crop layers
  bool hasProjection = false;
  bool recordPath = false;
};

// The last announced picture of a machine.
class PictureAnnounce {
 public:
  // Logs on channel "wide" when the picture differs from the last one announced;
  // answers whether it did.
  bool announceOnChange(const PictureFacts& facts);

 private:
  struct Triple {
    std::uint32_t aspect = 0;
    std::int32_t nativeWidth = 0;
    std::int32_t renderWidth = 0;
    friend bool operator==(const Triple&, const Triple&) = default;
  };
  std::optional<Triple> last_;
};

}  // namespace psx::picture
