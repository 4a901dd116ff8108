// The demo disc's movie in the program's own pieces: Start held on pad 1 plays it
// once the disc streams; the demo's MIPS code reads its video sectors through the
// CD controller, the Game's movie support turns each frame into the MDEC's codes,
// and the guest's DMA through the MDEC lands each frame in VRAM at (320, 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/psx/gpu/gpu_device.h"
#include "tests/game/skeleton_session.h"
#include "tests/support/mdec_reference.h"
#include "tools/movie_encoder.h"

namespace {

namespace enc = movie_encoder;

std::vector<std::uint8_t> spritePicture() {
  const auto path = std::filesystem::path(TVL_DEMO_DISC).parent_path() / "SPRITE.BIN";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The console's dequantisation of a block's levels (DC x 2; AC (level x step x
// scale + 4) >> 3; each limited to 11 bits), then the exact inverse DCT.
std::array<double, 64> block(const enc::Levels& levels) {
  std::array<double, 64> coef{};
  coef[0] = std::clamp(levels[0] * 2, -0x400, 0x3FF);
  for (int k = 1; k < 64; ++k) {
    const int step = enc::kQuantRaster[enc::kZigZag[k]];
    coef[enc::kZigZag[k]] = std::clamp((levels[k] * step * enc::kScale + 4) >> 3, -0x400, 0x3FF);
  }
  return psx::test::mdec_reference::inverseDct(coef);
}

// The frame the movie encodes as 15-bit channels: the decoder's colours, each
// rounded to the nearest 5-bit step.
std::vector<std::array<int, 3>> expectedFrame(const std::vector<std::uint8_t>& sprite, int frame) {
  const std::vector<enc::Levels> blocks = enc::quantise(enc::picture(sprite, frame));
  std::vector<std::array<int, 3>> out(enc::kWidth * enc::kHeight);
  const int rows = enc::kHeight / 16;
  for (std::size_t m = 0; m * 6 < blocks.size(); ++m) {
    const int left = static_cast<int>(m) / rows * 16, top = static_cast<int>(m) % rows * 16;
    std::array<std::array<double, 64>, 4> luma;
    for (std::size_t i = 0; i < 4; ++i) luma[i] = block(blocks[m * 6 + 2 + i]);
    const auto rgb = psx::test::mdec_reference::macroblock(block(blocks[m * 6]), block(blocks[m * 6 + 1]), luma);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        auto& px = out[static_cast<std::size_t>((top + y) * enc::kWidth + left + x)];
        for (std::size_t i = 0; i < 3; ++i) px[i] = std::min(31, (rgb[static_cast<std::size_t>(y * 16 + x)][i] + 4) >> 3);
      }
    }
  }
  return out;
}

class MovieSession : public tvl::test::SkeletonSession {
 protected:
  static std::uint32_t movie(Game& game, std::uint32_t offset) { return game.core.mem_r32(DEMO_MOVIE + offset); }

  struct Match {
    int worst = 0;       // the largest channel difference
    double exact = 0;    // the share of channels equal
  };
  // VRAM at (320, 0) against the frame.
  static Match compare(Game& game, const std::vector<std::array<int, 3>>& want) {
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    int worst = 0, equal = 0;
    for (int y = 0; y < enc::kHeight; ++y) {
      for (int x = 0; x < enc::kWidth; ++x) {
        const std::uint16_t v = vram[static_cast<std::size_t>(y * 1024 + DEMO_MOVIE_VRAM_X + x)];
        const int got[3] = {v & 31, (v >> 5) & 31, (v >> 10) & 31};
        for (int i = 0; i < 3; ++i) {
          const int d = std::abs(got[i] - want[static_cast<std::size_t>(y * enc::kWidth + x)][static_cast<std::size_t>(i)]);
          worst = std::max(worst, d);
          equal += d == 0;
        }
      }
    }
    return {worst, equal / (3.0 * enc::kWidth * enc::kHeight)};
  }

  psx::test::ScopedSetting start{"VARNELT_FORCE_HOLD", "FFF7"};  // Start held on pad 1
  std::vector<std::uint8_t> sprite = spritePicture();
};

// Every frame, read back from VRAM as it lands, is the encoded picture within the
// console's rounding: no channel is more than one 5-bit step off, and nearly all are
// exact (the console's two rounded IDCT passes move a channel by at most about one
// 8-bit level, which crosses a 5-bit step rarely; truncating instead of rounding
// to 5 bits would miss half of them). The movie plays its six frames to the end,
// one every four fields at the default 15 frames a second.
TEST_F(MovieSession, EachFrameInVramIsTheEncodedPicture) {
  ASSERT_EQ(sprite.size(), 512u);
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  std::uint32_t seen = 0;
  std::vector<std::uint32_t> stepsOfFrames;
  for (int i = 0; i < 120 && movie(game, DEMO_MOVIE_STATE) != DEMO_MOVIE_ENDED; ++i) {
    s->step();
    const std::uint32_t frames = movie(game, DEMO_MOVIE_FRAMES);
    if (frames == seen) continue;
    ASSERT_EQ(frames, seen + 1) << "one frame at a time";
    seen = frames;
    stepsOfFrames.push_back(static_cast<std::uint32_t>(i));
    const Match m = compare(game, expectedFrame(sprite, static_cast<int>(frames) - 1));
    EXPECT_LE(m.worst, 1) << "frame " << frames;
    EXPECT_GE(m.exact, 0.9) << "frame " << frames;
    // A frame differs from its neighbour: the sprite moved.
    if (frames < static_cast<std::uint32_t>(enc::kFrames)) {
      EXPECT_GT(compare(game, expectedFrame(sprite, static_cast<int>(frames))).worst, 1) << "frame " << frames;
    }
  }
  EXPECT_EQ(movie(game, DEMO_MOVIE_STATE), DEMO_MOVIE_ENDED);
  EXPECT_EQ(seen, static_cast<std::uint32_t>(enc::kFrames));
  EXPECT_EQ(game.fmv.framesDecoded(), static_cast<std::uint32_t>(enc::kFrames));
  ASSERT_EQ(stepsOfFrames.size(), static_cast<std::size_t>(enc::kFrames));
  for (std::size_t i = 1; i < stepsOfFrames.size(); ++i) EXPECT_EQ(stepsOfFrames[i] - stepsOfFrames[i - 1], 4u);
  EXPECT_EQ(status(game, DEMO_STATUS_DISC), DEMO_DISC_STREAMING) << "the tune streams again";
  EXPECT_TRUE(log.contains("[fmv] movie started: 4 field(s) a frame")) << log.all();
}

// The frame limit stops the movie early; the frame rate setting spaces the frames.
TEST_F(MovieSession, SettingsLimitTheFramesAndSetTheirPace) {
  psx::test::ScopedSetting limit("VARNELT_FMV_MAXFRAMES", "2");
  psx::test::ScopedSetting fps("VARNELT_FMV_FPS", "30");
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 120 && movie(game, DEMO_MOVIE_STATE) < DEMO_MOVIE_ENDED; ++i) s->step();
  EXPECT_EQ(movie(game, DEMO_MOVIE_STATE), DEMO_MOVIE_STOPPED);
  EXPECT_EQ(movie(game, DEMO_MOVIE_FRAMES), 2u);
  EXPECT_LE(compare(game, expectedFrame(sprite, 1)).worst, 1);
  EXPECT_TRUE(log.contains("[fmv] movie started: 2 field(s) a frame, at most 2 frame(s)")) << log.all();
  EXPECT_TRUE(log.contains("[fmv] movie stopped after 2 frame(s) (VARNELT_FMV_MAXFRAMES=2)")) << log.all();
}

// With DC coefficients only, every 8 x 8 block of the picture is one colour.
TEST_F(MovieSession, DcOnlyDecodingFlattensEachBlock) {
  psx::test::ScopedSetting dc("VARNELT_FMV_DCONLY", "1");
  psx::test::ScopedSetting limit("VARNELT_FMV_MAXFRAMES", "-3");
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 120 && movie(game, DEMO_MOVIE_FRAMES) == 0; ++i) s->step();
  ASSERT_EQ(movie(game, DEMO_MOVIE_FRAMES), 1u);
  const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
  int flatBlocks = 0;
  for (int by = 0; by < enc::kHeight; by += 8) {
    for (int bx = 0; bx < enc::kWidth; bx += 8) {
      const std::uint16_t first = vram[static_cast<std::size_t>(by * 1024 + DEMO_MOVIE_VRAM_X + bx)];
      bool flat = true;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) flat = flat && vram[static_cast<std::size_t>((by + y) * 1024 + DEMO_MOVIE_VRAM_X + bx + x)] == first;
      }
      flatBlocks += flat;
    }
  }
  EXPECT_EQ(flatBlocks, enc::kWidth / 8 * enc::kHeight / 8);
  EXPECT_TRUE(log.contains("VARNELT_FMV_MAXFRAMES=-3 is below 0; the movie plays all its frames")) << log.all();
}

// Without Start the movie never plays and the machine's MDEC is never touched.
TEST_F(MovieSession, WithoutStartTheMovieStaysUnplayed) {
  psx::test::ScopedSetting none("VARNELT_FORCE_HOLD", "");
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 50; ++i) s->step();
  EXPECT_EQ(movie(game, DEMO_MOVIE_STATE), DEMO_MOVIE_IDLE);
  EXPECT_EQ(game.fmv.framesDecoded(), 0u);
}

// An unreadable frame rate is refused with its reason and the default is used.
TEST_F(MovieSession, ARefusedFrameRateKeepsTheDefault) {
  psx::test::ScopedSetting fps("VARNELT_FMV_FPS", "fast");
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 40 && movie(game, DEMO_MOVIE_FRAMES) == 0; ++i) s->step();
  EXPECT_EQ(game.fmv.fieldsPerFrame(), 4u);
  EXPECT_TRUE(log.contains("VARNELT_FMV_FPS=fast is not a frame rate from 1 to 60; the movie plays at 15 frames a second"))
      << log.all();
}

}  // namespace
