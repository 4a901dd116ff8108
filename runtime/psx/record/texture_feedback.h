// Render-to-texture detection: one bit per VRAM pixel drawn or filled since the
// current texture page was selected, and whether a textured primitive samples any
// of them. VramBitmap is the bitmap itself, with a per-row summary so that clearing
// and testing skip rows nothing was marked in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::gpu {

// Half-open range of VRAM columns.
struct ColumnRun {
  std::int32_t first = 0, end = 0;
};

class VramBitmap {
 public:
  static constexpr int kWordsPerRow = kVramWidth / 64;
  static constexpr int kWords = kWordsPerRow * kVramHeight;
  static constexpr int kSummaryWords = kVramHeight / 64;

  VramBitmap() : bits_(std::make_unique<std::array<std::uint64_t, kWords>>()) {}
  VramBitmap(const VramBitmap& other) : bits_(std::make_unique<std::array<std::uint64_t, kWords>>(*other.bits_)), summary_(other.summary_) {}
  VramBitmap& operator=(const VramBitmap& other) {
    *bits_ = *other.bits_;
    summary_ = other.summary_;
    return *this;
  }

  void clear();
  void fill();
  // Marks the rectangle, clamped to VRAM.
  void mark(RecordRect rect);
  bool test(std::int32_t x, std::int32_t y) const;
  // Any bit of row set inside [first, end), both within 0-1024.
  bool testRun(std::int32_t row, std::int32_t first, std::int32_t end) const;
  bool rowMaybeSet(std::int32_t row) const { return (summary_[row >> 6] >> (row & 63)) & 1; }

  void save(psx::platform::BlobWriter& writer) const;
  bool load(psx::platform::BlobReader& reader);

  friend bool operator==(const VramBitmap& a, const VramBitmap& b) {
    return *a.bits_ == *b.bits_ && a.summary_ == b.summary_;
  }

 private:
  std::unique_ptr<std::array<std::uint64_t, kWords>> bits_;
  std::array<std::uint64_t, kSummaryWords> summary_{};
};

class TextureFeedback {
 public:
  void invalidate() { map_.clear(); }
  // Every pixel counts as written.
  void invalidateAll() { map_.fill(); }
  // Clears the map when the page, depth class or texDisable changed.
  void texturePage(const psx::present::RecordDrawState& state, bool texDisable);
  void written(RecordRect rect) { map_.mark(rect); }
  // Marks the primitive's draw bounds, then whether a textured one samples marked pixels.
  bool drawn(const psx::present::DrawPrimitive& p);
  bool overlapsSampled(const psx::present::DrawPrimitive& p) const;
  // Columns wrap at 1024.
  bool testWrapped(std::int32_t row, ColumnRun run) const;

  const VramBitmap& map() const { return map_; }
  std::uint32_t pageX() const { return pageX_; }
  std::uint32_t pageY() const { return pageY_; }
  bool deep() const { return deep_; }
  bool texDisable() const { return texDisable_; }

  void save(psx::platform::BlobWriter& writer) const;
  bool load(psx::platform::BlobReader& reader);

 private:
  VramBitmap map_;
  std::uint32_t pageX_ = 0, pageY_ = 0;
  bool deep_ = false;
  bool texDisable_ = false;
};

}  // namespace psx::gpu
