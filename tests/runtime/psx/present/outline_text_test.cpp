// Outline text: atlas layout, index-map entries, glyph marking, generations, the
// button prompts' switch, the layout refusals and the worker's failure path. The
// worker runs a recording field maker here; the FreeType maker has its own tests.
#include "runtime/psx/present/outline_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <SDL2/SDL_gamecontroller.h>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/pad_buttons.h"
#include "tests/support/log_capture.h"

namespace psx::present {
namespace {

using Vram = std::vector<std::uint16_t>;

// Records the jobs it is given; answers a tile whose every byte is 10 + the glyph
// index + 50 per generation after the first. Each job uses up a permit; without
// one it waits.
class RecordingMaker : public FieldMaker {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable opened;
    long permits = 1L << 40;
    bool fail = false;
    std::vector<FieldJob> jobs;
  };
  explicit RecordingMaker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<std::uint8_t> make(const FieldJob& job) override {
    std::unique_lock lock(shared_->mutex);
    shared_->jobs.push_back(job);
    shared_->opened.wait(lock, [&] { return shared_->permits > 0; });
    --shared_->permits;
    if (shared_->fail) throw std::runtime_error("maker broke");
    return std::vector<std::uint8_t>(std::size_t(job.cellW) * job.cellH * 64,
                                     std::uint8_t(10 + job.glyph + 50 * (job.generation - 1)));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct Rig {
  std::shared_ptr<RecordingMaker::Shared> shared = std::make_shared<RecordingMaker::Shared>();
  std::vector<std::string> located;
  OutlineText text{[this](std::string_view asset) {
                     located.emplace_back(asset);
                     return "/fonts/" + std::string(asset);
                   },
                   std::make_unique<RecordingMaker>(shared)};
  Vram vram = Vram(1024 * 512, 0);
  psx::input::GlyphSet glyphs;

  std::vector<FieldJob> jobs() {
    std::lock_guard lock(shared->mutex);
    return shared->jobs;
  }
  void permit(long n) {
    {
      std::lock_guard lock(shared->mutex);
      shared->permits = n;
    }
    shared->opened.notify_all();
  }
  void drew(std::span<const OutlineFont> fonts, const std::vector<std::vector<bool>>& marks) {
    text.drew(fonts, marks, vram, glyphs);
  }
  // Steps frames until the condition holds (at most five seconds).
  template <typename F>
  bool until(std::span<const OutlineFont> fonts, const std::vector<std::vector<bool>>& marks, F done) {
    for (int i = 0; i < 5000; ++i) {
      drew(fonts, marks);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // A 4-bit texel of the font at (fx words, fy) in font texels.
  void put4(const OutlineFont& f, int tx, int ty, int index) {
    std::uint16_t& w = vram[std::size_t(f.y + ty) * 1024 + f.x + tx / 4];
    w = static_cast<std::uint16_t>((w & ~(0xF << (tx % 4 * 4))) | (index << (tx % 4 * 4)));
  }
  void fillCell4(const OutlineFont& f, const OutlineGlyph& g, int index) {
    for (int y = 0; y < g.h; ++y) {
      for (int x = 0; x < g.w; ++x) put4(f, g.x + x, g.y + y, index);
    }
  }
};

std::vector<bool> all(std::size_t n) { return std::vector<bool>(n, true); }

struct IndexEntry {
  int fill, outline, slot, covered, fx, fy;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};
std::ostream& operator<<(std::ostream& o, const IndexEntry& e) {
  return o << "{" << e.fill << "," << e.outline << "," << e.slot << "," << e.covered << "," << e.fx << "," << e.fy
           << "}";
}
IndexEntry entryAt(const OutlineAtlas& a, int col, int row) {
  const std::uint8_t* e = &a.indexPixels[(std::size_t(row) * a.indexWidth + col) * 8];
  return {e[0], e[1], e[2], e[3], e[4] | e[5] << 8, e[6] | e[7] << 8};
}
int fieldAt(const OutlineAtlas& a, int x, int y) { return a.fieldPixels[(std::size_t(y) * a.fieldWidth + x) * 4]; }

TEST(OutlineText, LayoutOfRegionsTilesAndShelves) {
  Rig rig;
  // Font A: 4-bit at (512, 0) words; font B: 8-bit at (640, 256) with one 32x32 cell.
  const OutlineGlyph a[] = {{0, 0, 8, 8, 'A'}, {8, 0, 8, 8, 'B'}, {16, 0, 8, 16, 'C'}};
  const OutlineGlyph b[] = {{4, 2, 32, 32, 'D'}};
  const OutlineFont fonts[] = {{512, 0, 0, a, "a.ttf"}, {640, 256, 1, b, "b.ttf"}};
  rig.fillCell4(fonts[0], a[0], 1);
  rig.drew(fonts, {{true, false, false}, {false}});
  const OutlineAtlas* atlas = rig.text.atlas();
  ASSERT_TRUE(atlas);
  EXPECT_EQ(atlas->fieldScale, 4);
  EXPECT_EQ(atlas->fieldWidth, 2048);
  EXPECT_EQ(atlas->regions[0], (OutlineRegion{2048, 0, 24, 16, 0}));
  EXPECT_EQ(atlas->regions[1], (OutlineRegion{1284, 258, 32, 32, 16}));
  EXPECT_EQ(atlas->regions[2], OutlineRegion{});
  EXPECT_EQ(atlas->indexWidth, 32);
  EXPECT_EQ(atlas->indexHeight, 48);
  // Tiles (1,1), (35,1), (69,1), then the 32x32 cell's 130-pixel slot at (103,1).
  EXPECT_EQ(atlas->fieldHeight, 130);
  EXPECT_EQ(atlas->fieldPixels.size(), 2048u * 130 * 4);
  EXPECT_EQ(atlas->indexPixels.size(), 32u * 48 * 8);

  // Glyph A's field lands in its tile at (1, 1): 32x32 pixels plus the gutter.
  ASSERT_TRUE(rig.until(fonts, {{false, false, false}, {false}}, [&] { return fieldAt(*rig.text.atlas(), 1, 1) == 10; }));
  atlas = rig.text.atlas();
  EXPECT_EQ(fieldAt(*atlas, 0, 0), 10);    // gutter corner repeats the edge
  EXPECT_EQ(fieldAt(*atlas, 33, 33), 10);  // far gutter corner
  EXPECT_EQ(fieldAt(*atlas, 34, 1), 0);    // the next tile's gutter is untouched
  EXPECT_EQ(fieldAt(*atlas, 1, 34), 0);
  // Its index entries: fill index 1, no outline, no button, covered, field places.
  EXPECT_EQ(entryAt(*atlas, 0, 0), (IndexEntry{1, 0, 0, 255, 1, 1}));
  EXPECT_EQ(entryAt(*atlas, 7, 7), (IndexEntry{1, 0, 0, 255, 29, 29}));
  EXPECT_EQ(entryAt(*atlas, 8, 0), (IndexEntry{}));  // glyph B was never drawn
}

TEST(OutlineText, ShelvesWrapAtTheAtlasWidth) {
  Rig rig;
  // 16x16 cells: 66-pixel slots, 31 to a shelf (2046 pixels); the 32nd starts a shelf.
  std::vector<OutlineGlyph> cells;
  for (int i = 0; i < 33; ++i) cells.push_back({std::uint16_t(16 * (i % 8)), std::uint16_t(16 * (i / 8)), 16, 16, 'x'});
  const OutlineFont fonts[] = {{0, 0, 0, cells, "a.ttf"}};
  for (int i : {30, 31, 32}) rig.fillCell4(fonts[0], cells[i], 2);
  std::vector<bool> marks(33, false);
  marks[30] = marks[31] = marks[32] = true;
  rig.drew(fonts, {marks});
  ASSERT_TRUE(rig.until(fonts, {marks}, [&] { return rig.jobs().size() == 3 && fieldAt(*rig.text.atlas(), 67, 67) != 0; }));
  const OutlineAtlas& atlas = *rig.text.atlas();
  EXPECT_EQ(atlas.fieldHeight, 132);
  EXPECT_EQ(fieldAt(atlas, 30 * 66 + 1, 1), 10 + 30);
  EXPECT_EQ(fieldAt(atlas, 1, 67), 10 + 31);
  EXPECT_EQ(fieldAt(atlas, 67, 67), 10 + 32);
}

TEST(OutlineText, BitmapsGiveInkBoxesRowIndicesAndJobs) {
  Rig rig;
  // Glyph 0: empty. Glyph 1: one texel at (3, 2). Glyph 2: fill 2 framed by outline
  // index 5, one row of fill 3 that 2 outnumbers, and a row of 7s against two 6s.
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}, {8, 0, 8, 8, 'b'}, {16, 0, 8, 8, 'c'}};
  const std::int32_t outlineIndices[] = {5};
  OutlineFont font{512, 0, 0, cells, "r.ttf", 300, "alt.ttf", true, outlineIndices, {1, 2}};
  const OutlineFont fonts[] = {font};
  rig.put4(font, 8 + 3, 2, 9);
  for (int x = 16; x < 24; ++x) rig.put4(font, x, 0, 5);
  for (int x = 17; x < 23; ++x) {
    rig.put4(font, x, 1, 2);
    rig.put4(font, x, 4, 6);
  }
  rig.put4(font, 17, 1, 3);
  rig.put4(font, 17, 4, 7);
  rig.put4(font, 18, 4, 7);
  rig.put4(font, 19, 4, 7);
  rig.put4(font, 20, 4, 0);
  rig.put4(font, 16, 1, 5);
  ASSERT_TRUE(rig.until(fonts, {all(3)}, [&] { return entryAt(*rig.text.atlas(), 16, 0).covered == 255; }));
  const std::vector<FieldJob> jobs = rig.jobs();
  ASSERT_EQ(jobs.size(), 2u);  // the empty glyph asks for nothing
  EXPECT_EQ(jobs[0].glyph, 1u);
  EXPECT_EQ(jobs[0].key, (FieldKey{'b', FieldSource::regular, {3, 2, 4, 3}, false}));
  EXPECT_EQ(jobs[0].fontAsset, "r.ttf");
  EXPECT_EQ(jobs[0].fontPath, "/fonts/r.ttf");
  EXPECT_EQ(jobs[0].weight, 300);
  EXPECT_TRUE(jobs[0].fitToMetrics);
  EXPECT_EQ(jobs[0].outlineGrow[1], 2);
  EXPECT_EQ(std::vector<int>({jobs[0].cellX, jobs[0].cellY, jobs[0].cellW, jobs[0].cellH}),
            (std::vector<int>{8, 0, 8, 8}));
  // Outlined: the ink box is the fill's (x 1..7 of rows 1 and 4).
  EXPECT_EQ(jobs[1].key, (FieldKey{'c', FieldSource::regular, {1, 1, 7, 5}, true}));

  const OutlineAtlas& atlas = *rig.text.atlas();
  // Glyph 2's rows: 0 has only outline texels (fill from row 1, the nearest above
  // or below), 1 is mostly 2, 2 and 3 take the nearest filled rows (1, then 4), 4
  // has three 7s and two 6s; rows 5-7 take row 4's. Outline index 5 in rows 0-1,
  // the rest take row 1's.
  const int fills[8] = {2, 2, 2, 7, 7, 7, 7, 7};
  const int outlines[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  for (int y = 0; y < 8; ++y) {
    SCOPED_TRACE(y);
    const IndexEntry e = entryAt(atlas, 16 + 3, y);
    EXPECT_EQ(e.fill, fills[y]);
    EXPECT_EQ(e.outline, outlines[y]);
  }
  // Glyph 1's single row of ink gives every row index 9.
  EXPECT_EQ(entryAt(atlas, 8, 7).fill, 9);
  EXPECT_EQ(entryAt(atlas, 0, 0), IndexEntry{});
}

TEST(OutlineText, ButtonCellsFollowTheController) {
  Rig rig;
  // A Cross cell kept native on PlayStation pads, and a Start cell that is not.
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 0, 0, 0x4000, 1}, {8, 0, 8, 8, 0, 0, 0x0008, 0}};
  const OutlineFont fonts[] = {{512, 0, 0, cells, "r.ttf"}};
  rig.fillCell4(fonts[0], cells[0], 1);
  rig.fillCell4(fonts[0], cells[1], 1);
  // The keyboard is in use: Cross is bound to K, Start to Return.
  ASSERT_TRUE(rig.until(fonts, {all(2)}, [&] { return entryAt(*rig.text.atlas(), 8, 0).covered == 255; }));
  auto jobs = rig.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].key.codepoint, 0xFF2B);
  EXPECT_EQ(jobs[0].key.source, FieldSource::prompt);
  EXPECT_EQ(jobs[0].fontAsset, "promptfont.ttf");
  EXPECT_EQ(jobs[0].weight, 0);
  EXPECT_EQ(rig.text.atlas()->buttons, (std::array<std::uint16_t, 4>{0x4000, 0x0008, 0, 0}));
  EXPECT_EQ(entryAt(*rig.text.atlas(), 0, 0).slot, 1);
  EXPECT_EQ(entryAt(*rig.text.atlas(), 8, 0).slot, 2);

  // A PlayStation 4 pad: Cross keeps its bitmap (no job, entry cleared), Start asks anew.
  rig.glyphs.setFamily(psx::input::PadFamily::playstation, SDL_CONTROLLER_TYPE_PS4);
  rig.drew(fonts, {all(2)});
  EXPECT_EQ(entryAt(*rig.text.atlas(), 0, 0), IndexEntry{});
  ASSERT_TRUE(rig.until(fonts, {all(2)}, [&] {
    return rig.jobs().size() == 3 && entryAt(*rig.text.atlas(), 8, 0).covered == 255;
  }));
  EXPECT_EQ(rig.jobs()[2].key.codepoint, 0x21E8);
  EXPECT_EQ(entryAt(*rig.text.atlas(), 0, 0), IndexEntry{});

  // Back to the keyboard: Cross's field is still landed under its key and is placed
  // again at once; Start's was replaced by the PlayStation one and is asked anew.
  rig.glyphs.noteKeyboard();
  rig.drew(fonts, {all(2)});
  EXPECT_EQ(entryAt(*rig.text.atlas(), 0, 0).covered, 255);
  EXPECT_EQ(entryAt(*rig.text.atlas(), 8, 0), IndexEntry{});
  ASSERT_TRUE(rig.until(fonts, {all(2)}, [&] { return rig.jobs().size() == 4; }));
  EXPECT_EQ(rig.jobs()[3].key.codepoint, 0x242E);
}

TEST(OutlineText, MovingAFontStartsAGenerationAndDropsOlderFields) {
  Rig rig;
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}};
  OutlineFont font{512, 0, 0, cells, "r.ttf"};
  rig.fillCell4(font, cells[0], 1);
  rig.permit(0);
  ASSERT_TRUE(rig.until(std::span(&font, 1), {all(1)}, [&] { return rig.jobs().size() == 1; }));
  EXPECT_EQ(rig.jobs()[0].generation, 1u);

  // The font moves while the worker holds the first job; its glyph asks again.
  OutlineFont moved = font;
  moved.x = 576;
  rig.fillCell4(moved, cells[0], 1);
  rig.drew(std::span(&moved, 1), {all(1)});
  const std::uint64_t revision = rig.text.atlas()->revision;
  // The first job finishes (same key, older generation) and the second is held.
  rig.permit(1);
  ASSERT_TRUE(rig.until(std::span(&moved, 1), {all(1)}, [&] { return rig.jobs().size() == 2; }));
  EXPECT_EQ(rig.jobs()[1].generation, 2u);
  for (int i = 0; i < 5; ++i) rig.drew(std::span(&moved, 1), {all(1)});
  EXPECT_EQ(entryAt(*rig.text.atlas(), 0, 0), IndexEntry{});
  EXPECT_EQ(rig.text.atlas()->revision, revision);
  EXPECT_EQ(fieldAt(*rig.text.atlas(), 1, 1), 0);

  rig.permit(1);
  ASSERT_TRUE(
      rig.until(std::span(&moved, 1), {all(1)}, [&] { return entryAt(*rig.text.atlas(), 0, 0).covered == 255; }));
  EXPECT_EQ(fieldAt(*rig.text.atlas(), 1, 1), 60);  // the second generation's field
  EXPECT_EQ(rig.text.atlas()->regions[0].x, 576 * 4);
}

TEST(OutlineText, QueuedJobsOfAnOlderGenerationAreNeverRun) {
  Rig rig;
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}, {8, 0, 8, 8, 'b'}};
  OutlineFont font{512, 0, 0, cells, "r.ttf"};
  rig.fillCell4(font, cells[0], 1);
  rig.fillCell4(font, cells[1], 1);
  rig.permit(0);
  ASSERT_TRUE(rig.until(std::span(&font, 1), {all(2)}, [&] { return rig.jobs().size() == 1; }));
  OutlineFont moved = font;
  moved.y = 16;
  rig.drew(std::span(&moved, 1), {{false, false}});  // a new layout, nothing drawn yet
  rig.permit(1L << 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rig.drew(std::span(&moved, 1), {{false, false}});
  // The held job of generation 1 finished; its queued sibling was purged.
  EXPECT_EQ(rig.jobs().size(), 1u);
  EXPECT_EQ(rig.text.atlas()->revision, 1u);  // nothing landed from the old generation
}

TEST(OutlineText, RevisionAndTheAtlasLine) {
  test::LogCapture log;
  Rig rig;
  EXPECT_EQ(rig.text.atlas(), nullptr);
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}, {8, 0, 8, 8, 'b'}};
  const OutlineFont fonts[] = {{512, 0, 0, cells, "r.ttf"}};
  rig.fillCell4(fonts[0], cells[0], 1);
  rig.fillCell4(fonts[0], cells[1], 1);
  rig.permit(0);
  rig.drew(fonts, {all(2)});
  ASSERT_NE(rig.text.atlas(), nullptr);
  EXPECT_EQ(rig.text.atlas()->revision, 1u);
  EXPECT_TRUE(log.contains(ostrel::Level::info, "atlas 1: 1 fonts, 0 fields landed, 2 asked")) << log.all();
  // An unchanged frame does nothing.
  rig.drew(fonts, {all(2)});
  EXPECT_EQ(rig.text.atlas()->revision, 1u);
  rig.permit(1L << 40);
  ASSERT_TRUE(rig.until(fonts, {all(2)}, [&] { return entryAt(*rig.text.atlas(), 8, 0).covered == 255; }));
  EXPECT_EQ(log.count(", 0 asked"), rig.text.atlas()->revision - 1);
  EXPECT_EQ(rig.jobs().size(), 2u);  // each glyph once per key and generation
}

TEST(OutlineText, AWorkerFailureResurfacesOnTheEmulationThread) {
  Rig rig;
  rig.shared->fail = true;
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}};
  const OutlineFont fonts[] = {{512, 0, 0, cells, "r.ttf"}};
  rig.fillCell4(fonts[0], cells[0], 1);
  bool thrown = false;
  for (int i = 0; i < 5000 && !thrown; ++i) {
    try {
      rig.drew(fonts, {all(1)});
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "maker broke");
      thrown = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(thrown);
}

TEST(OutlineText, MarkingTable) {
  // 4-bit font at (512, 0): three 8x8 cells at (0,0), (8,0) and (0,8).
  const OutlineGlyph cells[] = {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}};
  const OutlineFont font{512, 0, 0, cells};
  struct Case {
    const char* name;
    GlyphSample sample;
    std::vector<bool> marked;
  };
  const Case cases[] = {
      {"sprite on cell 1", {false, true, 8, 0, 16, 8, 512, 0}, {false, true, false}},
      {"polygon edges move in", {false, false, 0, 0, 9, 9, 512, 0}, {true, false, false}},
      {"sprite one texel over", {false, true, 0, 0, 9, 9, 512, 0}, {true, true, true}},
      {"page two words on", {false, true, 0, 0, 8, 8, 514, 0}, {false, true, false}},
      {"one-texel polygon", {false, false, 5, 5, 6, 6, 512, 0}, {true, false, false}},
      {"other page row", {false, true, 0, 0, 8, 8, 512, 256}, {false, false, false}},
      {"window in use", {true, false, 200, 200, 201, 201, 0, 256}, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> marks(3, false);
    markFontGlyphs(font, c.sample, marks);
    EXPECT_EQ(marks, c.marked);
  }
  // An 8-bit font counts two texels per word.
  const OutlineFont wide{512, 0, 1, cells};
  std::vector<bool> marks(3, false);
  markFontGlyphs(wide, {false, true, 0, 0, 8, 8, 516, 0}, marks);
  EXPECT_EQ(marks, (std::vector<bool>{false, true, false}));
}

TEST(OutlineText, ButtonFaceColoursAsConsoleColours) {
  namespace pad = psx::input::button;
  OutlineAtlas atlas;
  atlas.buttons = {pad::cross, pad::circle, pad::start, 0};
  psx::input::GlyphSet glyphs;
  EXPECT_EQ(buttonFaceColours(atlas, glyphs), (std::array<std::uint32_t, 4>{}));  // keyboard
  glyphs.setFamily(psx::input::PadFamily::xbox, SDL_CONTROLLER_TYPE_XBOXONE);
  // Cross is A (92, 184, 60) >> 3 = (11, 23, 7); Circle is B (224, 60, 50) >> 3 =
  // (28, 7, 6); Start has no colour.
  EXPECT_EQ(buttonFaceColours(atlas, glyphs),
            (std::array<std::uint32_t, 4>{11 | 23 << 5 | 7 << 10, 28 | 7 << 5 | 6 << 10, 0, 0}));
  glyphs.setFamily(psx::input::PadFamily::playstation, SDL_CONTROLLER_TYPE_PS4);
  EXPECT_EQ(buttonFaceColours(atlas, glyphs), (std::array<std::uint32_t, 4>{}));
}

// Packets 0x80012000 and up draw font 0 text, 0x80013000 and up font 1 (which a
// one-font title does not have); others draw no text.
class ByPacket : public OutlineGlyphs {
 public:
  std::optional<std::uint16_t> classify(std::uint32_t packet) const override {
    if (packet >= 0x80013000) return 0x101;
    if (packet >= 0x80012000) return 0x100;
    return std::nullopt;
  }
};

DrawPrimitive sprite(std::uint32_t packet, int u, int v, int w, int h, bool textured = true) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = textured;
  p.vertices[0].u = static_cast<std::uint8_t>(u);
  p.vertices[0].v = static_cast<std::uint8_t>(v);
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.state.pageX = 512;
  p.packetAddress = packet;
  return p;
}

TEST(OutlineText, RecordEntriesGetTheirFontAndMarkTheirGlyphs) {
  Rig rig;
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}, {8, 0, 8, 8, 'b'}, {16, 0, 8, 8, 'c'}};
  const OutlineFont fonts[] = {{512, 0, 0, cells, "r.ttf"}};
  for (const OutlineGlyph& g : cells) rig.fillCell4(fonts[0], g, 1);
  const ByPacket classifier;
  DrawPrimitive windowed = sprite(0x80011000, 0, 0, 8, 8);
  windowed.state.windowMaskX = 0x1F;  // a window, but not text
  std::vector<Entry> entries = {
      sprite(0x80012000, 8, 0, 8, 8),          // glyph b
      sprite(0x80012010, 0, 0, 8, 8, false),   // untextured: no font
      windowed,
      VramFill{0, 0, 16, 16, 0x7FFF},
      sprite(0x80012020, 16, 0, 8, 8),         // glyph c
  };
  std::get<DrawPrimitive>(entries[1]).font = 3;  // stale: cleared
  markGlyphs(fonts, &classifier, entries, rig.text, rig.vram, rig.glyphs);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[0]).font, std::optional<std::uint8_t>(0));
  EXPECT_EQ(std::get<DrawPrimitive>(entries[1]).font, std::nullopt);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[2]).font, std::nullopt);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[4]).font, std::optional<std::uint8_t>(0));
  ASSERT_TRUE(rig.until(fonts, {{false, false, false}}, [&] { return rig.jobs().size() == 2; }));
  EXPECT_EQ(rig.jobs()[0].glyph, 1u);
  EXPECT_EQ(rig.jobs()[1].glyph, 2u);

  // Without a classifier, or without fonts, nothing happens.
  Rig idle;
  markGlyphs(fonts, nullptr, entries, idle.text, idle.vram, idle.glyphs);
  markGlyphs({}, &classifier, entries, idle.text, idle.vram, idle.glyphs);
  EXPECT_EQ(idle.text.atlas(), nullptr);
  EXPECT_EQ(std::get<DrawPrimitive>(entries[0]).font, std::optional<std::uint8_t>(0));

  // More than four fonts is out of range.
  const std::vector<OutlineFont> five(5, fonts[0]);
  EXPECT_THROW(markGlyphs(five, &classifier, entries, idle.text, idle.vram, idle.glyphs), std::out_of_range);
}

class OutlineTextDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OutlineTextDeathTest, LayoutRefusals) {
  Vram vram(1024 * 512, 0);
  const OutlineGlyph one[] = {{0, 0, 8, 8}};
  const OutlineGlyph tooWide[] = {{0, 0, 512, 8}};
  const OutlineGlyph tall[] = {{0, 0, 400, 1000}, {0, 1000, 400, 1000}, {0, 2000, 400, 1000}};
  const OutlineGlyph longMap[] = {{0, 0, 1, 1}, {0, 8200, 1, 1}};
  const OutlineGlyph buttons[] = {{0, 0, 8, 8, 0, 0, 1}, {0, 0, 8, 8, 0, 0, 2}, {0, 0, 8, 8, 0, 0, 4},
                                  {0, 0, 8, 8, 0, 0, 8}, {0, 0, 8, 8, 0, 0, 2}, {0, 0, 8, 8, 0, 0, 16}};
  struct Case {
    const char* name;
    std::vector<OutlineFont> fonts;
    const char* message;
  };
  const Case cases[] = {
      {"five fonts", std::vector<OutlineFont>(5, OutlineFont{0, 0, 0, one}), "a title names 5 fonts, more than 4"},
      {"a tile wider than a row", {OutlineFont{0, 0, 0, tooWide}},
       "a glyph of font 0 at \\(0, 0\\) is 512 texels wide; its 2050-pixel tile does not fit a 2048-pixel atlas row"},
      {"a field atlas too tall", {OutlineFont{0, 0, 0, tall}},
       "fonts need a 2048x12006 field atlas and a 800x3000 index map, past 8192 a side"},
      {"an index map too tall", {OutlineFont{0, 0, 0, longMap}},
       "fonts need a 2048x6 field atlas and a 2x8201 index map, past 8192 a side"},
      {"five buttons", {OutlineFont{0, 0, 0, buttons}}, "fonts name more than 4 buttons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          OutlineText text([](std::string_view) { return std::string(); });
          std::vector<std::vector<bool>> marks(c.fonts.size());
          text.drew(c.fonts, marks, vram, psx::input::GlyphSet{});
        },
        c.message);
  }
}

TEST_F(OutlineTextDeathTest, APacketNamingAMissingFontStops) {
  Vram vram(1024 * 512, 0);
  const OutlineGlyph cells[] = {{0, 0, 8, 8, 'a'}};
  const OutlineFont fonts[] = {{512, 0, 0, cells, "r.ttf"}};
  const ByPacket classifier;
  std::vector<Entry> entries = {sprite(0x80013004, 0, 0, 8, 8)};
  EXPECT_DEATH(
      {
        OutlineText text([](std::string_view) { return std::string(); });
        markGlyphs(fonts, &classifier, entries, text, vram, psx::input::GlyphSet{});
      },
      "packet 80013004 names font 1 of 1");
}

}  // namespace
}  // namespace psx::present
