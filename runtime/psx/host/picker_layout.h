// The selector's geometry: up to eight side-by-side panels with slanted edges, the
// focused one wider, widths gliding towards their targets frame by frame
// (PickerLayout, PanelLayout with its logo placement), and the textured quads that
// draw one selector frame (PickerPanes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/game/logo_image.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

class PanelLogo;

inline constexpr int kPickerMaxPanels = 8;

struct PanelRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PanelRect&) const = default;
};

// One panel's geometry in pixels. Its outline is (topLeft, 0), (topRight, 0),
// (bottomRight, height), (bottomLeft, height).
struct PanelLayout {
  PanelRect frame;
  std::int32_t topLeft = 0, topRight = 0;
  std::int32_t bottomLeft = 0, bottomRight = 0;
  PanelRect cover;
  std::int32_t slantPixels = 0;

  // Where a logo goes: centred on 0.2 of the height, at the largest whole scale
  // (else the largest fraction) at which the reference size fits the outline.
  PanelRect logoRect(LogoSize logo, LogoSize reference) const;
};

class PickerLayout {
 public:
  struct Motion {
    float selectedShare = 0.6f;
    float slant = 0.1f;
    float response = 0.25f;
  };

  PickerLayout(int count, Motion motion);

  void setSelection(int i);
  void retarget(int i) { setSelection(i); }
  void setSurface(int width, int height);
  // One frame towards the targets; true while some width still moves.
  bool advance();
  PanelLayout panel(int i) const { return layoutAt(i, widths_); }
  // The cover size of the panel at its target width: the size its preview renders at.
  psx::present::PixelSize imageSize(int i) const;
  PanelLayout layoutAt(int i, std::span<const float> widths) const;

  int count() const { return count_; }
  float selectedShare() const { return selectedShare_; }
  float slant() const { return slant_; }
  float response() const { return response_; }
  int surfaceWidth() const { return surfaceWidth_; }
  int surfaceHeight() const { return surfaceHeight_; }
  std::span<const float> widths() const { return widths_; }
  std::span<const float> targets() const { return targets_; }

 private:
  int count_;
  float selectedShare_;
  float slant_;
  float response_;
  int surfaceWidth_ = 0;
  int surfaceHeight_ = 0;
  std::vector<float> widths_;
  std::vector<float> targets_;
};

// What one panel offers a frame: its preview's last picture (empty before the
// first) and its logo or none.
struct PanelSource {
  gfx::Texture* pictureTexture = nullptr;
  psx::present::PixelSize pictureSize;
  PanelLogo* logo = nullptr;
};

class PickerPanes {
 public:
  // The panes of one frame in drawing order: per panel its picture and its logo,
  // then the gold bars between panels. Valid until the next build.
  std::span<const psx::render::Pane> build(const PickerLayout& layout, std::span<const PanelSource> sources,
                                           int focused, psx::render::RenderDevice& device);

 private:
  std::vector<psx::render::Pane> panels_;
  std::vector<psx::render::Pane> bars_;
};

// The gold bars' thickness in pixels for a surface height.
int pickerBarThickness(int height);

}  // namespace psx::host
