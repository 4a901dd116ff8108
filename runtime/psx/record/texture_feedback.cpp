/*
 * Tracks which VRAM pixels have been written since the texture page was last changed, to tell
 * whether a textured primitive samples its own render target. VramBitmap holds one bit per pixel:
 * 16 words per row on the heap, plus one summary bit per row. mark sets both. clear zeroes only
 * the rows whose summary bit is set, and testRun skips rows with no summary bit. TextureFeedback
 * clears the map on a page change, marks draws and writes, and maps a primitive's texel box into
 * page columns to test against the map. save and load write and read the same field order, with
 * size prefixes before the arrays.
 */
#include "runtime/psx/record/texture_feedback.h"

#include <algorithm>
#include <bit>

#include "runtime/psx/platform/blob_codec.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;

namespace {

// A wrong stored size fails the reader as a short read would.
void failReader(psx::platform::BlobReader& r) {
  while (r.ok()) r.u8();
}

}  // namespace

void VramBitmap::clear() {
  for (int s = 0; s < kSummaryWords; ++s) {
    std::uint64_t rows = summary_[s];
    while (rows != 0) {
      // countr_zero gives the lowest marked row in this summary word, and rows &= rows - 1 drops
      // it. For example, summary_[1] = 0b101 clears rows 64 and 66.
      const int row = s * 64 + std::countr_zero(rows);
      rows &= rows - 1;
      std::fill_n(bits_->begin() + row * kWordsPerRow, kWordsPerRow, 0);
    }
  }
  summary_.fill(0);
}

void VramBitmap::fill() {
  // The summary is set too, so every row is tested afterwards.
  bits_->fill(~std::uint64_t{0});
  summary_.fill(~std::uint64_t{0});
}

void VramBitmap::mark(RecordRect r) {
  r.left = std::max(r.left, 0);
  r.top = std::max(r.top, 0);
  r.right = std::min(r.right, kVramWidth);
  r.bottom = std::min(r.bottom, kVramHeight);
  if (r.left >= r.right || r.top >= r.bottom) return;
  // Each row is filled in word-sized chunks. For example, columns 60-130 set bits 60-63 of word 0,
  // all of word 1, and bits 0-1 of word 2.
  for (std::int32_t row = r.top; row < r.bottom; ++row) {
    summary_[row >> 6] |= std::uint64_t{1} << (row & 63);
    std::uint64_t* words = bits_->data() + row * kWordsPerRow;
    for (std::int32_t x = r.left; x < r.right;) {
      const std::int32_t bit = x & 63;
      const std::int32_t n = std::min(64 - bit, r.right - x);
      // n == 64 is handled apart because shifting a 64-bit 1 by 64 is undefined.
      const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << bit;
      words[x >> 6] |= mask;
      x += n;
    }
  }
}

bool VramBitmap::test(std::int32_t x, std::int32_t y) const {
  // No bounds check is made: x must be 0-1023 and y 0-511.
  return ((*bits_)[y * kWordsPerRow + (x >> 6)] >> (x & 63)) & 1;
}

bool VramBitmap::testRun(std::int32_t row, std::int32_t first, std::int32_t end) const {
  if (first >= end || !rowMaybeSet(row)) return false;
  const std::uint64_t* words = bits_->data() + row * kWordsPerRow;
  for (std::int32_t x = first; x < end;) {
    const std::int32_t bit = x & 63;
    const std::int32_t n = std::min(64 - bit, end - x);
    const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << bit;
    if (words[x >> 6] & mask) return true;
    x += n;
  }
  return false;
}

void VramBitmap::save(psx::platform::BlobWriter& w) const {
  // The prefix is the array's byte size: 8192 words, or 65536 bytes. The summary's prefix is 64
  // bytes.
  w.u32(kWords * 8);
  for (std::uint64_t v : *bits_) w.u64(v);
  w.u32(kSummaryWords * 8);
  for (std::uint64_t v : summary_) w.u64(v);
}

bool VramBitmap::load(psx::platform::BlobReader& r) {
  // Into a copy: a failed load leaves the bitmap as it was.
  auto bits = std::make_unique<std::array<std::uint64_t, kWords>>();
  std::array<std::uint64_t, kSummaryWords> summary{};
  if (r.u32() != kWords * 8 || !r.ok()) {
    failReader(r);
    return false;
  }
  for (std::uint64_t& v : *bits) v = r.u64();
  if (r.u32() != kSummaryWords * 8 || !r.ok()) {
    failReader(r);
    return false;
  }
  for (std::uint64_t& v : summary) v = r.u64();
  // The new arrays are committed only after every read succeeded.
  if (!r.ok()) return false;
  bits_ = std::move(bits);
  summary_ = summary;
  return true;
}

void TextureFeedback::texturePage(const psx::present::RecordDrawState& s, bool texDisable) {
  const auto px = static_cast<std::uint32_t>(s.pageX), py = static_cast<std::uint32_t>(s.pageY);
  // Depth is kept only as 4-bit or deeper, so switching between 8-bit and 15-bit does not clear
  // the map.
  const bool deep = s.mode != 0;
  if (px != pageX_ || py != pageY_ || deep != deep_ || texDisable != texDisable_) map_.clear();
  pageX_ = px;
  pageY_ = py;
  deep_ = deep;
  texDisable_ = texDisable;
}

bool TextureFeedback::drawn(const DrawPrimitive& p) {
  // The marking comes before the test, so a primitive that samples pixels it draws itself also
  // reports feedback. Untextured primitives are marked too.
  map_.mark(drawBounds(p));
  return p.textured && overlapsSampled(p);
}

bool TextureFeedback::overlapsSampled(const DrawPrimitive& p) const {
  const RecordRect box = texelBox(p);
  const auto& s = p.state;
  std::int32_t u0, u1, v0, v1;
  if (p.kind == PrimitiveKind::sprite) {
    // The texture window, or a box leaving 0-256, makes coordinates wrap, so the whole 0-255 range
    // is assumed. For example, the box [85, 101) samples u 85-100.
    const bool fullU = s.windowMaskX != 0 || box.left < 0 || box.right >= 257;
    const bool fullV = s.windowMaskY != 0 || box.top < 0 || box.bottom >= 257;
    u0 = fullU ? 0 : box.left;
    u1 = fullU ? 255 : box.right - 1;
    v0 = fullV ? 0 : box.top;
    v1 = fullV ? 255 : box.bottom - 1;
  } else {
    // For other primitives the range is widened by one texel on each side, then clamped to 0-255.
    u0 = s.windowMaskX != 0 ? 0 : std::max(box.left - 1, 0);
    u1 = s.windowMaskX != 0 ? 255 : std::min(box.right, 255);
    v0 = s.windowMaskY != 0 ? 0 : std::max(box.top - 1, 0);
    v1 = s.windowMaskY != 0 ? 255 : std::min(box.bottom, 255);
  }
  if (v1 < v0) return false;
  // A halfword holds four 4-bit texels (shift 2), two 8-bit texels (shift 1), or one 15-bit texel
  // (shift 0). For example, mode 0, pageX 640 and u 85-100 give columns [661, 666).
  const int shift = s.mode == 1 ? 1 : s.mode == 2 ? 0 : 2;
  const ColumnRun run{s.pageX + (u0 >> shift), s.pageX + (u1 >> shift) + 1};
  for (std::int32_t v = v0; v <= v1; ++v) {
    // The row wraps at 512, and adding kVramHeight keeps a negative remainder positive.
    const std::int32_t row = ((s.pageY + v) % kVramHeight + kVramHeight) % kVramHeight;
    if (testWrapped(row, run)) return true;
  }
  return false;
}

bool TextureFeedback::testWrapped(std::int32_t row, ColumnRun run) const {
  // A run past 1024 is split at the wrap. For example, 1000-1040 tests 1000-1024, then 0-16. The
  // end is capped at 2048.
  const std::int32_t a = std::max(run.first, 0), b = run.end;
  if (b <= kVramWidth) return map_.testRun(row, a, b);
  if (a <= kVramWidth - 1 && map_.testRun(row, a, kVramWidth)) return true;
  return map_.testRun(row, 0, std::min(b, 2 * kVramWidth) - kVramWidth);
}

void TextureFeedback::save(psx::platform::BlobWriter& w) const {
  map_.save(w);
  w.u32(pageX_);
  w.u32(pageY_);
  w.u8(deep_ ? 1 : 0);
  w.u8(texDisable_ ? 1 : 0);
}

bool TextureFeedback::load(psx::platform::BlobReader& r) {
  if (!map_.load(r)) return false;
  const std::uint32_t px = r.u32(), py = r.u32();
  const bool deep = r.u8() != 0, texDisable = r.u8() != 0;
  if (!r.ok()) return false;
  // The page fields are set only after all their reads succeeded.
  pageX_ = px;
  pageY_ = py;
  deep_ = deep;
  texDisable_ = texDisable;
  return true;
}

}  // namespace psx::gpu
