/*
 * Lays out the selector's side-by-side slanted panels and turns them into render panes.
 * PickerLayout keeps each panel's share of the surface width as a fraction. Its targets give the
 * selected panel its share and split the rest evenly, and advance moves the current widths toward
 * those targets. layoutAt turns fractions into pixel seams, and logoRect fits a logo inside a
 * slanted panel. PickerPanes::build makes picture and logo panes for each panel, then appends the
 * separator bars after them.
 */
#include "runtime/psx/host/picker_layout.h"

#include <algorithm>
#include <cmath>

#include "ostrel/log.h"
#include "runtime/psx/host/picker_logo.h"

namespace psx::host {
namespace {

std::int32_t roundHalfAway(float value) { return static_cast<std::int32_t>(std::lround(value)); }

// Example: 4 panels with share 0.4 give the focused panel 0.4 and the others 0.2 each, summing to
// 1. A single panel takes the whole width whatever the share. focused must be in range, which
// setSelection ensures by clamping.
void fillTargets(std::vector<float>& targets, int count, float share, int focused) {
  targets.assign(static_cast<std::size_t>(count), 0.0f);
  if (count == 1) {
    targets[0] = 1.0f;
  } else if (count > 1) {
    std::fill(targets.begin(), targets.end(), (1.0f - share) / static_cast<float>(count - 1));
    targets[static_cast<std::size_t>(focused)] = share;
  }
}

}  // namespace

PickerLayout::PickerLayout(int count, Motion motion)
    : count_(std::clamp(count, 0, kPickerMaxPanels)),
      selectedShare_(std::clamp(motion.selectedShare, 0.0f, 1.0f)),
      slant_(motion.slant),
      response_(std::clamp(motion.response, 0.01f, 1.0f)) {
  // Copying the targets into the widths makes the first frame start settled, with nothing to
  // animate.
  setSelection(0);
  widths_ = targets_;
}

void PickerLayout::setSelection(int i) {
  fillTargets(targets_, count_, selectedShare_, std::clamp(i, 0, std::max(count_ - 1, 0)));
}

void PickerLayout::setSurface(int width, int height) {
  surfaceWidth_ = std::max(width, 0);
  surfaceHeight_ = std::max(height, 0);
}

bool PickerLayout::advance() {
  bool moving = false;
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    const float gap = targets_[i] - widths_[i];
    if (std::fabs(gap) <= 0.0005f) {
      widths_[i] = targets_[i];
    } else {
      widths_[i] += gap * response_;
      moving = true;
    }
  }
  return moving;
}

// Uses the targets rather than the current widths, so the size is that of the settled layout and
// stays the same through the animation.
psx::present::PixelSize PickerLayout::imageSize(int i) const {
  const PanelLayout at = layoutAt(i, targets_);
  return {at.cover.width, at.cover.height};
}

PanelLayout PickerLayout::layoutAt(int i, std::span<const float> w) const {
  PanelLayout g;
  const int W = surfaceWidth_;
  const int H = surfaceHeight_;
  if (i < 0 || i >= count_ || count_ <= 0 || W <= 0 || H <= 0 || w.size() < static_cast<std::size_t>(count_)) {
    return g;
  }
  float sum = 0.0f;
  for (int k = 0; k < i; ++k) sum += w[static_cast<std::size_t>(k)];
  const bool last = i == count_ - 1;
  const std::int32_t left = roundHalfAway(static_cast<float>(W) * sum);
  // The last panel's right edge is pinned to W, so rounding never leaves a gap at the surface
  // edge.
  const std::int32_t right = last ? W : roundHalfAway(static_cast<float>(W) * (sum + w[static_cast<std::size_t>(i)]));
  g.frame = {left, 0, std::max(0, right - left), H};
  const std::int32_t s = roundHalfAway(static_cast<float>(W) * slant_);
  // Each inner seam runs from left - half at the top to left - half + s at the bottom. Example:
  // with W 1000 and slant 0.05, s is 50 and half is 25, so a seam at 400 runs from 375 to 425. The
  // outer edges of the first and last panels stay upright at 0 and W.
  const std::int32_t half = (s + 1) / 2;
  g.slantPixels = s;
  g.topLeft = i == 0 ? 0 : left - half;
  g.bottomLeft = i == 0 ? 0 : left - half + s;
  g.topRight = last ? W : right - half;
  g.bottomRight = last ? W : right - half + s;
  g.cover.x = std::min(g.topLeft, g.bottomLeft);
  g.cover.y = 0;
  g.cover.width = std::max(0, std::max(g.topRight, g.bottomRight) - g.cover.x);
  g.cover.height = H;
  return g;
}

PanelRect PanelLayout::logoRect(LogoSize logo, LogoSize reference) const {
  const PanelRect empty{cover.x, cover.y, 0, 0};
  if (logo.width <= 0 || logo.height <= 0 || reference.width <= 0 || reference.height <= 0 || cover.height <= 0) {
    return empty;
  }
  const double H = cover.height;
  // The logo is centred at a fifth of the panel height. edgeAt gives a slanted edge's x at height
  // y. fit takes the narrowest width between the edges over the logo's rows, and returns an empty
  // rect when the logo would rise above the top or not fit across.
  const double centre = 0.2 * H;
  const auto edgeAt = [H](std::int32_t top, std::int32_t bottom, double y) {
    return top + static_cast<double>(bottom - top) * y / H;
  };
  const auto fit = [&](LogoSize size, double scale) {
    const double h = size.height * scale;
    const double top = centre - 0.5 * h;
    if (top < 0) return empty;
    const double w = size.width * scale;
    const double bottom = top + h;
    const double innerLeft = std::max(edgeAt(topLeft, bottomLeft, top), edgeAt(topLeft, bottomLeft, bottom));
    const double innerRight = std::min(edgeAt(topRight, bottomRight, top), edgeAt(topRight, bottomRight, bottom));
    const double room = innerRight - innerLeft;
    if (w > room) return empty;
    return PanelRect{static_cast<std::int32_t>(std::ceil(innerLeft + (room - w) * 0.5)),
                     static_cast<std::int32_t>(std::lround(top)), static_cast<std::int32_t>(std::lround(w)),
                     static_cast<std::int32_t>(std::lround(h))};
  };
  // The scale is chosen for the reference box, the largest width and height over all logos, and
  // not for this logo. Whole scales are tried first, counting down from cover width over reference
  // width: a 500-wide cover with a 120-wide reference starts at 4.
  for (int n = cover.width / reference.width; n >= 1; --n) {
    if (fit(reference, n).width > 0) return fit(logo, n);
  }
  // When no whole scale fits, bisection between 0 and 1 keeps the largest scale that fits, to
  // within 2^-24. If nothing fits, low stays 0 and the rect has no width.
  double low = 0.0;
  double high = 1.0;
  for (int k = 0; k < 24; ++k) {
    const double mid = (low + high) * 0.5;
    if (fit(reference, mid).width > 0) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return fit(logo, low);
}

int pickerBarThickness(int height) {
  // Example: 1080 rows give 5. Below 400 rows the product is under 2, and the thickness is 1.
  const int t = static_cast<int>(static_cast<float>(height) * 0.005);
  return t < 2 ? 1 : t;
}

std::span<const psx::render::Pane> PickerPanes::build(const PickerLayout& layout, std::span<const PanelSource> sources,
                                                      int focused, psx::render::RenderDevice& device) {
  panels_.clear();
  bars_.clear();
  if (sources.empty()) return {};
  // All panels share one height, so panel 0's frame gives it. b is half the bar thickness.
  const float H = static_cast<float>(layout.panel(0).frame.height);
  const float b = static_cast<float>(pickerBarThickness(static_cast<int>(H))) * 0.5f;
  LogoSize reference;
  for (const PanelSource& source : sources) {
    if (!source.logo) continue;
    const LogoSize size = source.logo->size();
    if (size.width <= 0 || size.height <= 0) continue;
    reference.width = std::max(reference.width, size.width);
    reference.height = std::max(reference.height, size.height);
  }
  const int count = std::min(static_cast<int>(sources.size()), layout.count());
  for (int i = 0; i < count; ++i) {
    const PanelSource& source = sources[static_cast<std::size_t>(i)];
    const PanelLayout g = layout.panel(i);
    psx::render::Pane pane;
    pane.seam[0] = static_cast<float>(g.topLeft);
    pane.seam[1] = static_cast<float>(g.bottomLeft);
    pane.seam[2] = static_cast<float>(g.topRight);
    pane.seam[3] = static_cast<float>(g.bottomRight);
    if (i != focused) {
      pane.tint[0] = pane.tint[1] = pane.tint[2] = 0.78f;
      pane.tint[3] = 1.0f;
    }
    if (source.pictureTexture && source.pictureSize.width > 0 && source.pictureSize.height > 0) {
      psx::render::Pane picture = pane;
      picture.texture = source.pictureTexture;
      // The picture is centred on the cover box and may spill past it; the halving truncates
      // toward zero.
      picture.originX = static_cast<float>(g.cover.x + (g.cover.width - source.pictureSize.width) / 2);
      picture.originY = static_cast<float>(g.cover.y + (g.cover.height - source.pictureSize.height) / 2);
      picture.width = static_cast<float>(source.pictureSize.width);
      picture.height = static_cast<float>(source.pictureSize.height);
      panels_.push_back(picture);
    }
    if (source.logo && source.logo->size().width > 0 && source.logo->size().height > 0) {
      const PanelRect at = g.logoRect(source.logo->size(), reference);
      psx::render::Pane logo = pane;
      logo.texture = source.logo->texture(device);
      logo.originX = static_cast<float>(at.x);
      logo.originY = static_cast<float>(at.y);
      logo.width = static_cast<float>(at.width);
      logo.height = static_cast<float>(at.height);
      panels_.push_back(logo);
    }
    ostrel::debug("picker", "panel {} picture {}x{} logo {} cover {}x{} at {},{}", i, source.pictureSize.width,
                  source.pictureSize.height, source.logo ? "yes" : "no", g.cover.width, g.cover.height, g.cover.x,
                  g.cover.y);
    // A bar sits on each seam between two panels, with none after the last. Its quad spans b on
    // either side of the seam, and its box runs from the seam's smaller x to its larger.
    if (i + 1 < layout.count()) {
      psx::render::Pane bar;
      bar.white = true;
      bar.originX = static_cast<float>(std::min(g.topRight, g.bottomRight)) - b;
      bar.originY = 0.0f;
      bar.width = static_cast<float>(std::max(g.topRight, g.bottomRight)) + b - bar.originX;
      bar.height = H;
      bar.seam[0] = static_cast<float>(g.topRight) - b;
      bar.seam[1] = static_cast<float>(g.bottomRight) - b;
      bar.seam[2] = static_cast<float>(g.topRight) + b;
      bar.seam[3] = static_cast<float>(g.bottomRight) + b;
      bar.tint[0] = 0.76f;
      bar.tint[1] = 0.64f;
      bar.tint[2] = 0.18f;
      bar.tint[3] = 0.0f;
      bars_.push_back(bar);
    }
  }
  // Bars come after every picture and logo in the returned list. The span points into panels_ and
  // is valid only until the next build.
  panels_.insert(panels_.end(), bars_.begin(), bars_.end());
  return panels_;
}

}  // namespace psx::host
