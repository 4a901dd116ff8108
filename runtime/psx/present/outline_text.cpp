/*
 * Maps the outline-font glyph cells that textured draw primitives sample, reads those glyphs'
 * bitmaps from VRAM, and keeps an atlas of signed-distance fields with a per-texel index map.
 * markGlyphs classifies each primitive, marks the cells its texel box overlaps, and passes the
 * marks to OutlineText::drew. drew relays out the atlas when the font cells change, lands finished
 * fields, and redraws any font whose wanted bitmaps or codepoints changed. draw queues FieldJobs
 * for a worker thread that runs the FieldMaker; land takes its results back under the same mutex,
 * and place copies them into tiles and writes index entries. A generation counter, bumped on every
 * relayout, lets jobs and results from an older layout be dropped.
 */
#include "runtime/psx/present/outline_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "ostrel/log.h"
#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::present {
namespace {

constexpr std::string_view kOutlineChannel = "outline";
constexpr std::int32_t kVramWidth = 1024;
constexpr std::int32_t kVramHeight = 512;

// Texels per 16-bit VRAM word: 4, 2 or 1.
std::int32_t texelsPerWord(std::int32_t depth) { return 4 >> std::clamp(depth, 0, 2); }

// Linear search of the font's outline palette indices, run per texel in readBitmap and place, so
// its cost grows with the list length.
bool isOutlineIndex(const OutlineFont& font, std::uint16_t index) {
  return std::find(font.outlineIndices.begin(), font.outlineIndices.end(), std::int32_t{index}) !=
         font.outlineIndices.end();
}

// Prompt glyphs (any nonzero button) win over face; face 1 picks the alternate font and any other
// face the regular one.
FieldSource sourceOf(const OutlineGlyph& g) {
  if (g.button != 0) return FieldSource::prompt;
  return g.face == 1 ? FieldSource::alternate : FieldSource::regular;
}

}  // namespace

// Marks the glyph cells whose rectangle overlaps the sample's texel box, after moving the box from
// the primitive's texture page into the font's own texel space; marks already set stay set, and
// marks is resized to the glyph count.
void markFontGlyphs(const OutlineFont& font, const GlyphSample& s, std::vector<bool>& marks) {
  marks.resize(font.glyphs.size());
  // With a texture window active the box is not used, and every glyph of the font is marked.
  if (s.windowInUse) {
    std::fill(marks.begin(), marks.end(), true);
    return;
  }
  std::int32_t left = s.left, top = s.top, right = s.right, bottom = s.bottom;
  // For non-sprite primitives the right and bottom edges are pulled in by one texel, but never
  // below one texel wide or tall: a span 10..11 stays 10..11, while 10..20 becomes 10..19.
  if (!s.sprite) {
    right = std::max(right - 1, left + 1);
    bottom = std::max(bottom - 1, top + 1);
  }
  // Page X and font x count VRAM words, so the offset is scaled to texels: a 4-bit font at word
  // 640 sampled from page 512 gives dx = (512 - 640) * 4 = -512.
  const std::int32_t dx = (s.pageX - font.x) * texelsPerWord(font.depth);
  const std::int32_t dy = s.pageY - font.y;
  left += dx, right += dx, top += dy, bottom += dy;
  for (std::size_t i = 0; i < font.glyphs.size(); ++i) {
    const OutlineGlyph& g = font.glyphs[i];
    // Half-open overlap test against the cell g.x..g.x+w by g.y..g.y+h.
    if (g.x < right && left < g.x + g.w && g.y < bottom && top < g.y + g.h) marks[i] = true;
  }
}

// Converts each atlas button's face colour from 8-bit channels to a 15-bit value with red in bits
// 0-4, green in 5-9 and blue in 10-14; slots with no button, or whose colour lacks bit 24, stay 0.
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphs) {
  std::array<std::uint32_t, kMaxOutlineButtons> out{};
  for (int i = 0; i < kMaxOutlineButtons; ++i) {
    const std::uint32_t c = atlas.buttons[i] ? glyphs.faceColour(atlas.buttons[i]) : 0;
    if (!(c & (1u << 24))) continue;
    // Each channel keeps its top five bits: 0x01FF8000 has R 0x00, G 0x80, B 0xFF and becomes 0 |
    // 16<<5 | 31<<10 = 32256.
    out[i] = ((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10;
  }
  return out;
}

// Clears every draw primitive's font tag and sets it again only for textured primitives the
// classifier names, marking the glyphs they sample; OutlineText is told only when at least one
// glyph is marked.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* classifier, std::span<Entry> entries,
                OutlineText& text, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphs) {
  if (fonts.empty() || classifier == nullptr) return;
  if (fonts.size() > kMaxOutlineFonts) {
    throw std::out_of_range(fmt::format("a title names {} fonts, more than {}", fonts.size(), kMaxOutlineFonts));
  }
  std::vector<std::vector<bool>> marks(fonts.size());
  for (std::size_t f = 0; f < fonts.size(); ++f) marks[f].assign(fonts[f].glyphs.size(), false);
  bool any = false;
  for (Entry& entry : entries) {
    auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr) continue;
    // Reset first so a primitive that no longer classifies loses a tag left from an earlier pass.
    p->font.reset();
    if (!p->textured) continue;
    const std::optional<std::uint16_t> answer = classifier->classify(p->packetAddress);
    // Bit 8 of the answer flags a font primitive and the low byte is the font index, so 0x102
    // means font 2 and 0x002 is skipped.
    if (!answer || !(*answer & 0x100)) continue;
    const std::uint32_t index = *answer & 0xFF;
    if (index >= fonts.size()) {
      fatalStop(kOutlineChannel, ostrel::detail::message("packet {:08X} names font {} of {}", p->packetAddress, index,
                                                  fonts.size()));
    }
    p->font = static_cast<std::uint8_t>(index);
    const psx::gpu::RecordRect box = psx::gpu::texelBox(*p);
    GlyphSample sample;
    // Any nonzero window mask counts as a window in use, which makes markFontGlyphs mark the whole
    // font.
    sample.windowInUse = p->state.windowMaskX != 0 || p->state.windowMaskY != 0;
    sample.sprite = p->kind == PrimitiveKind::sprite;
    sample.left = box.left;
    sample.top = box.top;
    sample.right = box.right;
    sample.bottom = box.bottom;
    sample.pageX = p->state.pageX;
    sample.pageY = p->state.pageY;
    markFontGlyphs(fonts[index], sample, marks[index]);
  }
  for (const std::vector<bool>& m : marks) any = any || std::find(m.begin(), m.end(), true) != m.end();
  if (any) text.drew(fonts, marks, vram, glyphs);
}

// A null maker falls back to the FreeType maker; the worker is started in the body, after locator_
// and maker_ are set, since work() uses maker_.
OutlineText::OutlineText(FontLocator locator, std::unique_ptr<FieldMaker> maker)
    : locator_(std::move(locator)), maker_(maker ? std::move(maker) : std::make_unique<FreeTypeFieldMaker>()) {
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("thread constructor failed");
  }
}

// Stopping wins over queued work: the worker returns at its next wait check without running jobs
// still queued, but a job already inside make() finishes first, so join may wait for one field.
OutlineText::~OutlineText() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

// Takes one job at a time under mutex_, runs the maker with the lock released so the emulation
// thread can queue and land meanwhile, then appends the result. Any exception ends the thread and
// is kept in failure_ for land() to rethrow.
void OutlineText::work() {
  try {
    for (;;) {
      FieldJob job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      FieldResult result{job.generation, job.font, job.glyph, job.key, maker_->make(job)};
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  }
}

// True only when a layout exists (generation_ becomes nonzero on the first relayout) and every
// font's origin, depth and cell rectangles match the snapshot layout() took; any difference forces
// a relayout.
bool OutlineText::laidOut(std::span<const OutlineFont> fonts) const {
  if (fonts.size() != shapes_.size() || generation_ == 0) return false;
  for (std::size_t f = 0; f < fonts.size(); ++f) {
    const FontShape& s = shapes_[f];
    if (s.x != fonts[f].x || s.y != fonts[f].y || s.depth != fonts[f].depth || s.cells.size() != fonts[f].glyphs.size()) {
      return false;
    }
    for (std::size_t g = 0; g < s.cells.size(); ++g) {
      const OutlineGlyph& c = fonts[f].glyphs[g];
      if (s.cells[g] != std::array<std::uint16_t, 4>{c.x, c.y, c.w, c.h}) return false;
    }
  }
  return true;
}

// Builds a fresh atlas: each font's index region is the bounding box of its cells, stacked
// vertically in the index map, and each glyph gets a field tile packed on shelves. The revision
// carries over so it keeps rising across relayouts. Per-font state is reset, dropping all landed
// fields and outstanding asks.
void OutlineText::layout(std::span<const OutlineFont> fonts) {
  OutlineAtlas next;
  next.revision = atlas_.revision;
  std::vector<std::vector<Tile>> tiles(fonts.size());
  std::int64_t shelfX = 0, shelfY = 0, shelfHeight = 0;
  std::int64_t indexWidth = 0, indexHeight = 0;
  int buttons = 0;
  for (std::size_t f = 0; f < fonts.size(); ++f) {
    const OutlineFont& font = fonts[f];
    OutlineRegion& region = next.regions[f];
    if (!font.glyphs.empty()) {
      std::int64_t left = INT64_MAX, top = INT64_MAX, right = 0, bottom = 0;
      for (const OutlineGlyph& g : font.glyphs) {
        left = std::min<std::int64_t>(left, g.x);
        top = std::min<std::int64_t>(top, g.y);
        right = std::max<std::int64_t>(right, g.x + g.w);
        bottom = std::max<std::int64_t>(bottom, g.y + g.h);
      }
      // Region x is in VRAM texels: a 4-bit font at word 640 whose cells start at texel 8 gives
      // 640 * 4 + 8 = 2568.
      region.x = static_cast<std::int32_t>(font.x * texelsPerWord(font.depth) + left);
      region.y = static_cast<std::int32_t>(font.y + top);
      region.width = static_cast<std::int32_t>(right - left);
      region.height = static_cast<std::int32_t>(bottom - top);
      // Fonts with no glyphs take no index rows and keep a default region.
      region.indexRow = static_cast<std::int32_t>(indexHeight);
      indexHeight += region.height;
      indexWidth = std::max<std::int64_t>(indexWidth, region.width);
    }
    for (const OutlineGlyph& g : font.glyphs) {
      // Four field pixels per texel plus a one-pixel gutter on each side: an 8x12 cell takes a
      // 34x50 tile.
      const std::int64_t w = 4 * std::int64_t{g.w} + 2, h = 4 * std::int64_t{g.h} + 2;
      if (w > kFieldAtlasWidth) {
        fatalStop(kOutlineChannel, ostrel::detail::message(
                                "a glyph of font {} at ({}, {}) is {} texels wide; its {}-pixel tile does not fit "
                                "a {}-pixel atlas row",
                                f, g.x, g.y, g.w, w, kFieldAtlasWidth));
      }
      // Shelf packing: a tile that would run past the row starts a new shelf below the tallest
      // tile of the current one.
      if (w + shelfX > kFieldAtlasWidth) {
        shelfY += shelfHeight;
        shelfX = 0;
        shelfHeight = 0;
      }
      // The stored corner sits inside the gutter, one pixel in from the tile's top-left.
      tiles[f].push_back({static_cast<std::int32_t>(shelfX + 1), static_cast<std::int32_t>(shelfY + 1)});
      shelfX += w;
      shelfHeight = std::max(shelfHeight, h);
      // Each nonzero button is kept once, in first-seen order across fonts; place() turns this
      // order into 1-based slots.
      if (g.button == 0 || std::find(next.buttons.begin(), next.buttons.begin() + buttons, g.button) !=
                               next.buttons.begin() + buttons) {
        continue;
      }
      if (buttons == kMaxOutlineButtons) {
        fatalStop(kOutlineChannel, ostrel::detail::message("fonts name more than {} buttons", kMaxOutlineButtons));
      }
      next.buttons[buttons++] = g.button;
    }
  }
  const std::int64_t fieldHeight = shelfY + shelfHeight;
  // The index map width is checked doubled, matching its 8 bytes per entry against the field
  // atlas's 4 per pixel.
  if (fieldHeight > kMaxFieldSide || 2 * indexWidth > kMaxFieldSide || indexHeight > kMaxFieldSide) {
    fatalStop(kOutlineChannel, ostrel::detail::message("fonts need a {}x{} field atlas and a {}x{} index map, past {} a side",
                                                kFieldAtlasWidth, fieldHeight, 2 * indexWidth, indexHeight,
                                                kMaxFieldSide));
  }
  next.indexWidth = static_cast<std::int32_t>(indexWidth);
  next.indexHeight = static_cast<std::int32_t>(indexHeight);
  next.fieldHeight = static_cast<std::int32_t>(fieldHeight);
  // Both buffers start zeroed, so tiles and index entries of glyphs without a placed field stay
  // zero.
  next.fieldPixels.assign(std::size_t(next.fieldWidth) * next.fieldHeight * 4, 0);
  next.indexPixels.assign(std::size_t(next.indexWidth) * next.indexHeight * 8, 0);
  atlas_ = std::move(next);

  fonts_.assign(fonts.size(), {});
  shapes_.assign(fonts.size(), {});
  for (std::size_t f = 0; f < fonts.size(); ++f) {
    const std::size_t n = fonts[f].glyphs.size();
    FontState& s = fonts_[f];
    s.tiles = std::move(tiles[f]);
    s.wanted.assign(n, false);
    s.bitmaps.assign(n, {});
    s.codepoints.assign(n, 0);
    s.asked.assign(n, std::nullopt);
    s.landed.assign(n, std::nullopt);
    FontShape& shape = shapes_[f];
    shape.x = fonts[f].x;
    shape.y = fonts[f].y;
    shape.depth = fonts[f].depth;
    for (const OutlineGlyph& g : fonts[f].glyphs) shape.cells.push_back({g.x, g.y, g.w, g.h});
  }
}

// Unpacks the cell's texels from VRAM into b and sets its ink box and outlined flag; zero texels
// count as no ink. A glyph is outlined only when it holds both outline-index and other nonzero
// texels; then the ink box covers the fill texels only, otherwise every nonzero one. Ink stays
// empty when no texel is nonzero.
void OutlineText::readBitmap(const OutlineFont& font, const OutlineGlyph& g, std::span<const std::uint16_t> vram,
                             BitmapGlyph& b) {
  b.texels.resize(std::size_t(g.w) * g.h);
  b.ink = {};
  const std::int32_t per = texelsPerWord(font.depth);
  const std::int32_t bits = 16 / per;
  bool fill = false, outline = false;
  // Boxes start inverted so the first grow sets all four edges.
  InkBox fillBox{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, anyBox = fillBox;
  auto grow = [](InkBox& box, std::int32_t x, std::int32_t y) {
    box.left = std::min(box.left, x);
    box.top = std::min(box.top, y);
    box.right = std::max(box.right, x + 1);
    box.bottom = std::max(box.bottom, y + 1);
  };
  // For 4-bit texels (per 4, bits 4), texel 5 of a row is in word 5 >> 2 = 1 at shift (5 & 3) * 4
  // = 4, masked with 0xF.
  const std::int32_t perShift = per == 4 ? 2 : per == 2 ? 1 : 0;
  const std::uint32_t mask = per == 1 ? 0xFFFF : (1u << bits) - 1;
  for (std::int32_t y = 0; y < g.h; ++y) {
    // Rows and columns wrap at the VRAM edges through the power-of-two masks.
    const std::uint16_t* row = &vram[std::size_t((font.y + g.y + y) & (kVramHeight - 1)) * kVramWidth];
    for (std::int32_t x = 0; x < g.w; ++x) {
      const std::int32_t tx = g.x + x;
      const std::uint16_t word = row[(font.x + (tx >> perShift)) & (kVramWidth - 1)];
      const std::uint16_t t = static_cast<std::uint16_t>((word >> ((tx & (per - 1)) * bits)) & mask);
      b.texels[std::size_t(y) * g.w + x] = t;
      if (t == 0) continue;
      grow(anyBox, x, y);
      if (isOutlineIndex(font, t)) {
        outline = true;
      } else {
        fill = true;
        grow(fillBox, x, y);
      }
    }
  }
  b.outlined = fill && outline;
  const InkBox& box = b.outlined ? fillBox : anyBox;
  if (!box.empty()) b.ink = box;
}

// No key, and so no field, for a glyph with no ink or codepoint 0; that covers button glyphs drawn
// natively on a PlayStation pad, which drew() gives codepoint 0.
std::optional<FieldKey> OutlineText::currentKey(const OutlineFont& font, std::size_t index, std::size_t glyph) const {
  const FontState& s = fonts_[index];
  const BitmapGlyph& b = s.bitmaps[glyph];
  if (b.ink.empty() || s.codepoints[glyph] == 0) return std::nullopt;
  return FieldKey{s.codepoints[glyph], sourceOf(font.glyphs[glyph]), b.ink, b.outlined};
}

// Relayouts if cells changed, lands finished fields, then for each font with marks rereads every
// glyph it has wanted and redraws the font if any bitmap or codepoint changed. The revision rises
// only when something landed or a font was redrawn.
void OutlineText::drew(std::span<const OutlineFont> fonts, std::span<const std::vector<bool>> marks,
                       std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphs) {
  if (fonts.size() > kMaxOutlineFonts) {
    fatalStop(kOutlineChannel, ostrel::detail::message("a title names {} fonts, more than {}", fonts.size(), kMaxOutlineFonts));
  }
  if (vram.size() < std::size_t(kVramWidth) * kVramHeight) {
    throw std::invalid_argument("outline text needs the whole 1024x512 VRAM");
  }
  // A relayout bumps the generation and drops every queued job, all from the older layout; a job
  // already being made returns with the old generation and land() discards it.
  if (!laidOut(fonts)) {
    ++generation_;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(queue_, [this](const FieldJob& j) { return j.generation != generation_; });
    }
    layout(fonts);
  }
  // Landing runs after any relayout, so results for the previous layout are dropped by their
  // generation.
  bool changed = land(fonts);
  for (std::size_t f = 0; f < fonts.size() && f < marks.size(); ++f) {
    const OutlineFont& font = fonts[f];
    FontState& s = fonts_[f];
    const std::vector<bool>& m = marks[f];
    if (std::find(m.begin(), m.end(), true) == m.end()) continue;
    for (std::size_t g = 0; g < s.wanted.size() && g < m.size(); ++g) {
      // Wanted is sticky: a glyph marked once is reread on every later call until the next
      // relayout.
      if (m[g]) s.wanted[g] = true;
    }
    // Read in place: an unchanged font costs the reads and compares and nothing else.
    bool differs = false;
    for (std::size_t g = 0; g < s.wanted.size(); ++g) {
      if (!s.wanted[g]) continue;
      const OutlineGlyph& glyph = font.glyphs[g];
      readBitmap(font, glyph, vram, scratch_);
      std::int32_t codepoint = glyph.codepoint;
      if (glyph.button != 0) {
        const bool native = glyph.nativeOnPlayStation && glyphs.family() == psx::input::PadFamily::playstation;
        // Button glyphs take the codepoint the current glyph set gives their button, or 0 when the
        // glyph is native on a PlayStation pad.
        codepoint = native ? 0 : static_cast<std::int32_t>(glyphs.glyph(glyph.button));
      }
      if (codepoint != s.codepoints[g] || !(scratch_ == s.bitmaps[g])) {
        differs = true;
        s.codepoints[g] = codepoint;
        // The swap hands the old bitmap back to scratch_ as the next read buffer.
        std::swap(s.bitmaps[g], scratch_);
      }
    }
    if (!differs) continue;
    draw(font, f);
    changed = true;
  }
  if (!changed) return;
  ++atlas_.revision;
  ostrel::info(kOutlineChannel, "atlas {}: {} fonts, {} fields landed, {} asked", atlas_.revision, fonts.size(),
               landedSinceLine_, askedSinceLine_);
  landedSinceLine_ = 0;
  askedSinceLine_ = 0;
}

// Clears the font's index rows and every tile, gutters included, then puts back each glyph whose
// landed field matches its current key and asks the worker for the rest. A key already asked is
// not queued again, and glyphs with no key stay cleared.
void OutlineText::draw(const OutlineFont& font, std::size_t index) {
  FontState& s = fonts_[index];
  const OutlineRegion& region = atlas_.regions[index];
  const std::size_t indexRowBytes = std::size_t(atlas_.indexWidth) * 8;
  std::fill_n(atlas_.indexPixels.begin() + std::ptrdiff_t(region.indexRow * indexRowBytes),
              std::size_t(region.height) * indexRowBytes, 0);
  for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
    const Tile& t = s.tiles[g];
    const std::int32_t w = 4 * font.glyphs[g].w + 2, h = 4 * font.glyphs[g].h + 2;
    for (std::int32_t y = 0; y < h; ++y) {
      std::fill_n(atlas_.fieldPixels.begin() +
                      std::ptrdiff_t((std::size_t(t.y - 1 + y) * atlas_.fieldWidth + (t.x - 1)) * 4),
                  std::size_t(w) * 4, 0);
    }
  }
  std::vector<FieldJob> jobs;
  for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
    const std::optional<FieldKey> key = currentKey(font, index, g);
    if (!key) continue;
    if (s.landed[g] && s.landed[g]->key == *key) {
      place(font, index, g, *s.landed[g]);
      continue;
    }
    if (s.asked[g] == key) continue;
    s.asked[g] = key;
    const OutlineGlyph& glyph = font.glyphs[g];
    FieldJob job;
    job.generation = generation_;
    job.font = index;
    job.glyph = g;
    job.key = *key;
    job.fontAsset = key->source == FieldSource::prompt      ? std::string(kPromptFontAsset)
                    : key->source == FieldSource::alternate ? std::string(font.alternateFont)
                                                            : std::string(font.regularFont);
    job.fontPath = locator_ ? locator_(job.fontAsset) : std::string();
    // Weight is passed only for the regular font; alternate and prompt fields get 0.
    job.weight = key->source == FieldSource::regular ? font.weight : 0.0;
    job.fitToMetrics = font.fitToMetrics;
    job.outlineGrow[0] = font.outlineGrow[0];
    job.outlineGrow[1] = font.outlineGrow[1];
    job.cellX = glyph.x;
    job.cellY = glyph.y;
    job.cellW = glyph.w;
    job.cellH = glyph.h;
    jobs.push_back(std::move(job));
  }
  if (jobs.empty()) return;
  askedSinceLine_ += jobs.size();
  {
    std::lock_guard lock(mutex_);
    for (FieldJob& j : jobs) queue_.push_back(std::move(j));
  }
  // One notify per batch reaches the single worker, which drains the queue before waiting again.
  wake_.notify_one();
}

// Rethrows any worker failure on this thread, then takes all results in one swap. Results of an
// older generation or out of range are dropped. An ask is cleared only when it matches the
// result's key, so a newer ask stays outstanding. A result whose key is no longer current is
// dropped; others are stored and placed, empty ones too, so they are not asked again though
// place() writes nothing.
bool OutlineText::land(std::span<const OutlineFont> fonts) {
  std::vector<FieldResult> results;
  {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    results.swap(results_);
  }
  bool landed = false;
  for (FieldResult& r : results) {
    if (r.generation != generation_ || r.font >= fonts_.size() || r.glyph >= fonts_[r.font].asked.size()) continue;
    FontState& s = fonts_[r.font];
    if (s.asked[r.glyph] == r.key) s.asked[r.glyph].reset();
    if (currentKey(fonts[r.font], r.font, r.glyph) != r.key) continue;
    if (!r.pixels.empty()) ++landedSinceLine_;
    s.landed[r.glyph] = LandedField{r.key, std::move(r.pixels)};
    place(fonts[r.font], r.font, r.glyph, *s.landed[r.glyph]);
    landed = true;
  }
  return landed;
}

// Copies a field into its tile and fills the index entries for every texel of the glyph's cell. A
// field whose size is not 4w x 4h RGBA8, empty ones included, is skipped, leaving the cleared tile
// and entries.
void OutlineText::place(const OutlineFont& font, std::size_t index, std::size_t glyph, const LandedField& field) {
  const OutlineGlyph& g = font.glyphs[glyph];
  const std::int32_t wf = 4 * g.w, hf = 4 * g.h;
  if (field.pixels.size() != std::size_t(wf) * hf * 4) return;
  const Tile& t = fonts_[index].tiles[glyph];
  // The field with its edge rows and columns repeated into the gutter.
  for (std::int32_t y = -1; y <= hf; ++y) {
    // Clamping repeats the edges: y = -1 reads row 0 and y = hf reads row hf - 1, filling the
    // one-pixel gutter.
    const std::int32_t sy = std::clamp(y, 0, hf - 1);
    for (std::int32_t x = -1; x <= wf; ++x) {
      const std::int32_t sx = std::clamp(x, 0, wf - 1);
      std::memcpy(&atlas_.fieldPixels[(std::size_t(t.y + y) * atlas_.fieldWidth + (t.x + x)) * 4],
                  &field.pixels[(std::size_t(sy) * wf + sx) * 4], 4);
    }
  }

  // Per row of the cell, its most frequent fill and outline indices; rows without
  // one take the nearest row's.
  const BitmapGlyph& b = fonts_[index].bitmaps[glyph];
  auto rowIndices = [&](bool outlinePass) {
    std::vector<std::optional<std::uint8_t>> rows(g.h);
    for (std::int32_t y = 0; y < g.h; ++y) {
      std::array<std::uint32_t, 256> counts{};
      for (std::int32_t x = 0; x < g.w; ++x) {
        const std::uint16_t v = b.texels[std::size_t(y) * g.w + x];
        if (v == 0) continue;
        const bool isOutline = isOutlineIndex(font, v);
        // The fill pass drops outline-index texels only for outlined glyphs, so in a glyph without
        // other fill they count as fill; the outline pass keeps only outline indices. Counts use
        // the texel's low byte.
        if (outlinePass ? !isOutline : (b.outlined && isOutline)) continue;
        ++counts[v & 0xFF];
      }
      std::uint32_t best = 0;
      for (int i = 1; i < 256; ++i) {
        // Strict greater-than, so ties go to the lowest index.
        if (counts[i] > best) {
          best = counts[i];
          rows[y] = static_cast<std::uint8_t>(i);
        }
      }
    }
    std::vector<std::uint8_t> out(g.h, 0);
    for (std::int32_t y = 0; y < g.h; ++y) {
      // Searches outward, above before below at each distance: with rows [none, 3, none, 7], rows
      // 0 and 2 both take 3; if no row has an index, 0 is written.
      for (std::int32_t d = 0; d < g.h; ++d) {
        if (y - d >= 0 && rows[y - d]) {
          out[y] = *rows[y - d];
          break;
        }
        if (y + d < g.h && rows[y + d]) {
          out[y] = *rows[y + d];
          break;
        }
      }
    }
    return out;
  };
  const std::vector<std::uint8_t> fills = rowIndices(false);
  const std::vector<std::uint8_t> outlines = b.outlined ? rowIndices(true) : std::vector<std::uint8_t>(g.h, 0);

  std::uint8_t slot = 0;
  for (int i = 0; i < kMaxOutlineButtons; ++i) {
    // The slot is the button's 1-based position in atlas_.buttons, 0 for a glyph with no button.
    if (g.button != 0 && atlas_.buttons[i] == g.button) slot = static_cast<std::uint8_t>(i + 1);
  }
  const OutlineRegion& region = atlas_.regions[index];
  // This equals the smallest cell x and y of the font, so col and row address the texel within the
  // font's index region.
  const std::int32_t left = region.x - font.x * texelsPerWord(font.depth);
  const std::int32_t top = region.y - font.y;
  for (std::int32_t y = 0; y < g.h; ++y) {
    for (std::int32_t x = 0; x < g.w; ++x) {
      const std::int32_t col = g.x + x - left, row = region.indexRow + g.y + y - top;
      std::uint8_t* e = &atlas_.indexPixels[(std::size_t(row) * atlas_.indexWidth + col) * 8];
      // The atlas coordinate of the top-left pixel of this texel's 4x4 field block.
      const std::uint16_t fx = static_cast<std::uint16_t>(t.x + 4 * x), fy = static_cast<std::uint16_t>(t.y + 4 * y);
      // Entry layout: fill index, outline index, button slot, 255, then fx and fy as little-endian
      // 16-bit values.
      e[0] = fills[y];
      e[1] = outlines[y];
      e[2] = slot;
      e[3] = 255;
      e[4] = fx & 0xFF;
      e[5] = fx >> 8;
      e[6] = fy & 0xFF;
      e[7] = fy >> 8;
    }
  }
}

}  // namespace psx::present
