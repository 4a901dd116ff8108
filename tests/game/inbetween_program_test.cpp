// In-between pictures of the program on the demo disc, in a window on an X server:
// the demo's race drawn every second field (its cadence word), 60 pictures a second
// switched on through the console, and the presented pictures taken with preseq.
//
// What moves: the red square (an instance of the title's pool, a motion track), and
// the cube and the orbiting spheres, which the demo's draw code turns by its frame
// counter. Each in-between must show every one of them half way: it differs from both
// of its real neighbours, and each sphere lies at the midpoint of its two real places.
//
// How the pictures are told apart: the square moves 6 pixels a frame (left edge at
// 28 + 6m), so a real picture has it at 28 + 6m and an in-between at 28 + 6m + 3.
// A sphere is the disc's 16x16 sprite: a disc of radius 7.5 around (7.5, 7.5), lit
// orange (red : green : blue = 31 : 24 : 6 of the 15-bit texel); a whole one covers
// every texel centre within 7.5 of its centre, and its centroid is its place + 7.5.
#include "tests/game/inbetween_program_test.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

using tvl::test::DemoProgram;
using tvl::test::Picture;

struct Box {
  int left = -1, right = -1, top = -1, bottom = -1;
};

bool red(const std::uint8_t* p) { return p[0] >= 0xF0 && p[1] < 0x20 && p[2] < 0x20; }

std::optional<Box> square(const Picture& p) {
  Box b;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!red(p.at(x, y))) continue;
      if (b.left < 0 || x < b.left) b.left = x;
      b.right = std::max(b.right, x);
      if (b.top < 0) b.top = y;
      b.bottom = y;
    }
  }
  if (b.left < 0) return std::nullopt;
  return b;
}

// Orange: green about three quarters of red, little blue (the 5-bit texel's
// rounding keeps the ratio within these bounds down to its darkest texel).
bool sphereColour(const std::uint8_t* p) {
  const int r = p[0], g = p[1], b = p[2];
  return r >= 24 && g * 100 >= r * 55 && g * 100 <= r * 90 && b * 100 <= r * 40;
}

int sphereTexels() {
  int n = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) n += std::hypot(x - 7.5, y - 7.5) <= 7.5 ? 1 : 0;
  }
  return n;
}

struct Centre {
  double x = 0, y = 0;
};

// The centres of the whole spheres (components of exactly one sprite's texels).
std::vector<Centre> spheres(const Picture& p) {
  std::vector<int> seen(static_cast<std::size_t>(p.width) * p.height, 0);
  std::vector<Centre> out;
  const int whole = sphereTexels();
  for (int y0 = 0; y0 < p.height; ++y0) {
    for (int x0 = 0; x0 < p.width; ++x0) {
      if (seen[y0 * p.width + x0] || !sphereColour(p.at(x0, y0))) continue;
      std::vector<std::pair<int, int>> stack{{x0, y0}};
      seen[y0 * p.width + x0] = 1;
      long sx = 0, sy = 0, n = 0;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        sx += x;
        sy += y;
        ++n;
        for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height || seen[ny * p.width + nx]) continue;
          if (!sphereColour(p.at(nx, ny))) continue;
          seen[ny * p.width + nx] = 1;
          stack.push_back({nx, ny});
        }
      }
      if (n == whole) out.push_back({static_cast<double>(sx) / n, static_cast<double>(sy) / n});
    }
  }
  return out;
}

// Pixels that differ outside the square's rows and the two text lines (top 32 and
// bottom 24 rows: the frame number and the pad line).
long differencesBeyondTheSquare(const Picture& a, const Picture& b, const Box& s) {
  long n = 0;
  for (int y = 32; y < a.height - 24; ++y) {
    if (y >= s.top - 1 && y <= s.bottom + 1) continue;
    for (int x = 0; x < a.width; ++x) {
      const std::uint8_t *p = a.at(x, y), *q = b.at(x, y);
      n += (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) ? 1 : 0;
    }
  }
  return n;
}

// Each whole sphere of an in-between stands half way between its places in the
// real pictures around it; the number of moving spheres checked.
int spheresHalfWay(const Picture& before, const Picture& half, const Picture& after) {
  int checked = 0;
  // Its nearest whole sphere before and after (they move about three pixels a
  // frame) and the midpoint of the two.
  const std::vector<Centre> a = spheres(before), m = spheres(half), b = spheres(after);
  const auto nearest = [](const std::vector<Centre>& in, Centre c) -> std::optional<Centre> {
    std::optional<Centre> best;
    double d = 8.0;
    for (const Centre& s : in) {
      const double e = std::hypot(s.x - c.x, s.y - c.y);
      if (e < d) {
        d = e;
        best = s;
      }
    }
    return best;
  };
  for (const Centre& c : m) {
    const auto p = nearest(a, c), q = nearest(b, c);
    if (!p || !q || (std::hypot(p->x - q->x, p->y - q->y) < 2.0)) continue;  // the player's sprite stands still
    checked += 1;
    // Half way rounds to whole pixels: within half a pixel of the midpoint.
    EXPECT_LE(std::abs(c.x - (p->x + q->x) / 2), 0.5 + 1e-9) << "sphere at " << c.x << ", " << c.y;
    EXPECT_LE(std::abs(c.y - (p->y + q->y) / 2), 0.5 + 1e-9) << "sphere at " << c.x << ", " << c.y;
    EXPECT_TRUE(std::hypot(c.x - p->x, c.y - p->y) > 0.5 && std::hypot(c.x - q->x, c.y - q->y) > 0.5)
        << "a sphere left where a real picture has it, at " << c.x << ", " << c.y;
  }
  return checked;
}

TEST(InBetweenProgram, AtHalfRateEachInBetweenShowsEverythingThatMovesHalfWay) {
  DemoProgram program;
  ASSERT_FALSE(program.display().empty()) << "no X server could be started";
  ASSERT_TRUE(program.up()) << program.finish();
  EXPECT_EQ(program.post("w32 8001004C 2"), "[8001004C] <- 00000002\n");
  EXPECT_EQ(program.post("cvar fps60 true"), "cvar fps60 = true -> ok\n");
  // The race (from frame 16) has the cadence; a few more frames give two snapshots.
  ASSERT_TRUE(program.waitForFrame(24)) << program.finish();
  const std::vector<Picture> pictures = program.presents(12);
  ASSERT_EQ(pictures.size(), 12u) << program.finish();

  int checked = 0, spheresChecked = 0;
  for (std::size_t i = 1; i + 1 < pictures.size(); ++i) {
    const auto before = square(pictures[i - 1]), half = square(pictures[i]), after = square(pictures[i + 1]);
    ASSERT_TRUE(before && half && after) << "picture " << i;
    // An in-between between two real pictures a frame apart (not across the wrap).
    if ((half->left - 28) % 6 != 3 || (before->left - 28) % 6 != 0 || after->left - before->left != 6) continue;
    SCOPED_TRACE("in-between " + std::to_string(i));
    checked += 1;
    EXPECT_EQ(half->left, before->left + 3) << "the square half way";
    EXPECT_GT(differencesBeyondTheSquare(pictures[i], pictures[i - 1], *before), 0) << "the same as the real before";
    EXPECT_GT(differencesBeyondTheSquare(pictures[i], pictures[i + 1], *after), 0) << "the same as the real after";

    spheresChecked += spheresHalfWay(pictures[i - 1], pictures[i], pictures[i + 1]);
  }
  EXPECT_GE(checked, 3) << "twelve pictures at half rate hold several in-betweens";
  EXPECT_GE(spheresChecked, 3) << "moving spheres found whole";
  const std::string log = program.finish();
  EXPECT_EQ(log.find("the interval is shown as drawn"), std::string::npos) << log;
}

// The square wraps from the right edge to the left every 40 frames (left edge 262,
// then 28). At half rate the in-between of the wrap's interval must not draw it
// half way across the screen (145): it stands where the earlier real picture has it,
// while everything else still moves on. The demo is paused to count the frames up
// to the next wrap, and the pictures from there on reach a few past it.
TEST(InBetweenProgram, AtHalfRateTheWrappingSquareIsNeverDrawnAcrossTheScreen) {
  DemoProgram program;
  ASSERT_FALSE(program.display().empty()) << "no X server could be started";
  ASSERT_TRUE(program.up()) << program.finish();
  EXPECT_EQ(program.post("w32 8001004C 2"), "[8001004C] <- 00000002\n");
  EXPECT_EQ(program.post("cvar fps60 true"), "cvar fps60 = true -> ok\n");
  ASSERT_TRUE(program.waitForFrame(24)) << program.finish();
  ASSERT_TRUE(program.post("pause").starts_with("paused at frame ")) << program.finish();
  // The next frame the demo draws is its frame counter; the wrap is the next multiple of 40.
  const std::uint32_t next = program.demoFrames();
  // A wrap too near for the pictures to hold the real ones before it: the next one.
  int toWrap = static_cast<int>((40 - next % 40) % 40);
  if (toWrap < 3) toWrap += 40;
  const int n = 2 * toWrap + 12;
  const std::vector<Picture> pictures = program.presents(n, "play");
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(n)) << program.finish();

  std::vector<int> left;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto s = square(pictures[i]);
    ASSERT_TRUE(s) << "picture " << i;
    left.push_back(s->left);
  }
  std::vector<std::size_t> drops;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if (left[i] < left[i - 1]) drops.push_back(i);
  }
  std::string lefts;
  for (const int l : left) lefts += " " + std::to_string(l);
  SCOPED_TRACE("the square's left edge in each picture:" + lefts);
  // A wrap two frames off counts the next one: the pictures may begin just after the first.
  ASSERT_FALSE(drops.empty()) << "a wrap";
  for (const std::size_t i : drops) {
    EXPECT_TRUE(left[i - 1] >= 256 && left[i] <= 34) << "picture " << i << ": straight from the right edge to the left";
  }
  const std::size_t j = drops.back();
  ASSERT_GE(j, 3u);
  ASSERT_LT(j + 2, left.size());
  // Real 256, in-between 259, real 262, the wrap's in-between held at 262, real 28, 31.
  EXPECT_EQ(left[j - 3], 259);
  EXPECT_EQ(left[j - 2], 262);
  EXPECT_EQ(left[j - 1], 262) << "the wrap's in-between";
  EXPECT_EQ(left[j], 28);
  EXPECT_EQ(left[j + 1], 31);
  // Everything else moves on in the wrap's in-between.
  const auto held = square(pictures[j - 1]);
  EXPECT_GT(differencesBeyondTheSquare(pictures[j - 1], pictures[j - 2], *held), 0) << "a copy of the real before";
  EXPECT_GE(spheresHalfWay(pictures[j - 2], pictures[j - 1], pictures[j]), 2) << "the spheres half way";
  const std::string log = program.finish();
  EXPECT_EQ(log.find("the interval is shown as drawn"), std::string::npos) << log;
}

}  // namespace
