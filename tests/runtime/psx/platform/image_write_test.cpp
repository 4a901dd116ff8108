/*
 * Tests writeImageRgb24 and writeAnimationRgba by checking the written files on their own terms.
 * Stills decode through SDL2_image, and PPM output is compared byte for byte. Animated PNGs are
 * split into chunks whose CRC-32 is verified with zlib, and each frame is rebuilt as a still PNG
 * and decoded. Refusals are checked through the captured log and by nothing appearing on disk, in
 * a directory named by the process id that SetUp clears and TearDown removes.
 */
#include "runtime/psx/platform/image_write.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using psx::debug::writeAnimationRgba;
using psx::debug::writeImageRgb24;
using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// PNG stores chunk lengths and CRCs big-endian.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void putBe32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct Chunk {
  std::string type;
  Bytes data;
};

// Splits a PNG file into its chunks, checking each CRC-32 over type and data.
std::vector<Chunk> chunksOf(const Bytes& file) {
  static const std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<Chunk> chunks;
  EXPECT_GE(file.size(), 8u);
  EXPECT_TRUE(std::equal(kSignature, kSignature + 8, file.begin()));
  std::size_t at = 8;
  // Each chunk is a four-byte length, a four-byte type, the data and a four-byte CRC, 12 bytes of
  // framing in all. The loop stops when less than that remains.
  while (at + 12 <= file.size()) {
    const std::uint32_t length = be32(&file[at]);
    Chunk c{std::string(file.begin() + at + 4, file.begin() + at + 8),
            Bytes(file.begin() + at + 8, file.begin() + at + 8 + length)};
    // The CRC covers the type and the data but not the length.
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    EXPECT_EQ(be32(&file[at + 8 + length]), crc) << c.type;
    chunks.push_back(std::move(c));
    at += 12 + length;
  }
  // A file that ends exactly on a chunk boundary leaves no trailing bytes.
  EXPECT_EQ(at, file.size());
  return chunks;
}

// Builds a chunk in the same layout chunksOf reads, with a valid CRC, so rebuilt files decode.
void addChunk(Bytes& out, const std::string& type, const Bytes& data) {
  putBe32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type.begin(), type.end());
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  putBe32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// Decodes a PNG held in memory with SDL2_image into packed RGB rows.
Bytes decodeRgb(const Bytes& png, int& width, int& height) {
  // With the last argument 1, IMG_Load_RW frees the memory stream itself.
  SDL_Surface* loaded = IMG_Load_RW(SDL_RWFromConstMem(png.data(), static_cast<int>(png.size())), 1);
  if (loaded == nullptr) {
    ADD_FAILURE() << "IMG_Load_RW: " << SDL_GetError();
    return {};
  }
  // Converting to RGB24 makes every pixel three bytes, whatever format was decoded.
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(loaded);
  width = rgb->w;
  height = rgb->h;
  Bytes out;
  for (int y = 0; y < rgb->h; ++y) {
    // A row's pitch can exceed width × 3, so only the pixel bytes of each row are kept.
    const auto* row = static_cast<const std::uint8_t*>(rgb->pixels) + y * rgb->pitch;
    out.insert(out.end(), row, row + rgb->w * 3);
  }
  SDL_FreeSurface(rgb);
  return out;
}

// A still PNG of one animation frame: the file's IHDR and the frame's image data.
Bytes stillOf(const Chunk& ihdr, const Bytes& frameData) {
  // The animation's IHDR is reused, so the still has the same size and colour type as the frame.
  Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
  addChunk(png, "IHDR", ihdr.data);
  addChunk(png, "IDAT", frameData);
  addChunk(png, "IEND", {});
  return png;
}

class ImageWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tvl_image_write_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ostrel::enable_channels("");
    log = std::make_unique<psx::test::LogCapture>();
  }
  void TearDown() override {
    log.reset();
    fs::remove_all(dir);
  }
  // True when any captured entry contains the text.
  bool logged(std::string_view text) const {
    for (const auto& e : log->entries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir;
  std::unique_ptr<psx::test::LogCapture> log;
};

// 3 x 2 pixels, every channel a different value.
const Bytes kRgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 255, 0, 128, 1, 2, 3, 250, 251, 252};

TEST_F(ImageWriteTest, PngRoundTripsThroughSdlImage) {
  const fs::path path = dir / "a" / "b" / "pic.png";
  // The writer creates the missing a/b directories.
  ASSERT_TRUE(writeImageRgb24(path.c_str(), kRgb.data(), 3, 2));
  int w = 0, h = 0;
  EXPECT_EQ(decodeRgb(readAll(path), w, h), kRgb);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
}

TEST_F(ImageWriteTest, OnlyALowerCasePpmSuffixAfterANameWritesPpm) {
  fs::create_directories(dir);
  // A binary PPM header, "P6", width, height and maximum value, followed by the raw pixels.
  Bytes ppm = {'P', '6', '\n', '3', ' ', '2', '\n', '2', '5', '5', '\n'};
  ppm.insert(ppm.end(), kRgb.begin(), kRgb.end());
  ASSERT_TRUE(writeImageRgb24((dir / "x.ppm").c_str(), kRgb.data(), 3, 2));
  EXPECT_EQ(readAll(dir / "x.ppm"), ppm);

  ASSERT_TRUE(writeImageRgb24((dir / "x.PPM").c_str(), kRgb.data(), 3, 2));
  EXPECT_EQ(readAll(dir / "x.PPM")[1], 'P');  // the PNG signature: 137 'P' 'N' 'G'
  EXPECT_EQ(readAll(dir / "x.PPM")[2], 'N');

  const fs::path before = fs::current_path();
  fs::current_path(dir);
  // A name that is only ".ppm" has nothing before the suffix, so PNG is written.
  const bool written = writeImageRgb24(".ppm", kRgb.data(), 3, 2);
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(readAll(dir / ".ppm")[2], 'N');
}

TEST_F(ImageWriteTest, RefusalsWriteNothing) {
  const fs::path path = dir / "refused.png";
  struct Case {
    const char* path;
    const std::uint8_t* rgb;
    int width, height;
    const char* message;
  };
  // Zero width, negative height, null pixels and null path are each refused, and each logs its own
  // detail.
  const Case cases[] = {
      {path.c_str(), kRgb.data(), 0, 2, " 0x2"},
      {path.c_str(), kRgb.data(), 3, -1, " 3x-1"},
      {path.c_str(), nullptr, 3, 2, "rgb=0x0 3x2"},
      {nullptr, kRgb.data(), 3, 2, "refusing to write: path=(null) rgb="},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(writeImageRgb24(c.path, c.rgb, c.width, c.height));
    EXPECT_TRUE(logged("[image_write:error] refusing to write: path=")) << c.message;
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
  // A row wider than an int pitch is refused before any pixel is read.
  EXPECT_FALSE(writeImageRgb24(path.c_str(), kRgb.data(), 800'000'000, 1));
  EXPECT_TRUE(logged("a row of 2400000000 bytes is more than 2147483647"));
  // None of the refusals created even the test directory.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ImageWriteTest, AParentThatIsAFileWritesNothing) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  const fs::path path = dir / "file" / "pic.png";
  EXPECT_FALSE(writeImageRgb24(path.c_str(), kRgb.data(), 3, 2));
  EXPECT_TRUE(logged("cannot create the parent directory of " + path.string() + " — NOTHING written"));
  // Bytes(24) is one 3 × 2 frame of four bytes per pixel. The animation writer refuses the same
  // parent.
  EXPECT_FALSE(writeAnimationRgba(path.c_str(), Bytes(24), 3, 2, std::array<std::uint16_t, 1>{17}));
}

// A target that cannot be replaced (a directory holding a file) keeps what it held,
// and no temporary is left beside it, for each of the three formats.
TEST_F(ImageWriteTest, AFailedWriteLeavesNoPartialFile) {
  // Each target is a directory holding a file, so it cannot be replaced by a file.
  for (const char* name : {"busy.png", "busy.ppm", "clip.png"}) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "kept") << "x";
    const fs::path path = dir / name;
    const bool written = std::string(name) == "clip.png"
                             ? writeAnimationRgba(path.c_str(), Bytes(24), 3, 2, std::array<std::uint16_t, 1>{17})
                             : writeImageRgb24(path.c_str(), kRgb.data(), 3, 2);
    EXPECT_FALSE(written) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / name / "kept")) << name;
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Only the three targets remain, with no temporary beside them.
  EXPECT_EQ(entries, (std::vector<std::string>{"busy.png", "busy.ppm", "clip.png"}));
}

// Three 4 x 3 frames: frame k's pixel (x, y) is (16x + k, 40y + k, 200 - 7k - x - y), alpha varying.
Bytes threeFrames() {
  Bytes rgba;
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        // The values stay within a byte: the largest are 50, 82 and 182, and the smallest blue is
        // 181.
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(16 * x + k), static_cast<std::uint8_t>(40 * y + k),
                                 static_cast<std::uint8_t>(200 - 7 * k - x - y), static_cast<std::uint8_t>(x * 60 + k)});
      }
    }
  }
  return rgba;
}

// Drops alpha from one frame. Frame k starts at k × pixels × 4.
Bytes rgbOfFrame(const Bytes& rgba, int frame, int pixels) {
  Bytes rgb;
  for (int i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &rgba[static_cast<std::size_t>((frame * pixels + i) * 4)];
    rgb.insert(rgb.end(), p, p + 3);
  }
  return rgb;
}

TEST_F(ImageWriteTest, AnimationFramesDecodeToThePixelsWritten) {
  const Bytes rgba = threeFrames();
  // Delays in milliseconds, including zero.
  const std::array<std::uint16_t, 3> delays = {17, 0, 1000};
  const fs::path path = dir / "clips" / "clip.png";
  ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 4, 3, delays));
  const Bytes file = readAll(path);
  const std::vector<Chunk> chunks = chunksOf(file);

  std::vector<std::string> types;
  for (const Chunk& c : chunks) types.push_back(c.type);
  // Frame 0 is the default image, in IDAT. Later frames go in fdAT, each after its own fcTL.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}));
  ASSERT_EQ(chunks.size(), 9u);
  // IHDR: width 4, height 3, bit depth 8, colour type 2 (RGB, no alpha), then zeros for
  // compression, filter and interlace.
  EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0}));
  // acTL: 3 frames, played once.
  EXPECT_EQ(chunks[1].data, (Bytes{0, 0, 0, 3, 0, 0, 0, 1}));
  // fcTL: sequence, 4 x 3 at (0, 0), delay n/1000, dispose 0, blend 0.
  EXPECT_EQ(chunks[2].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 3, 232, 0, 0}));
  // fcTL and fdAT share one sequence: 0 and 1 are fcTLs, 2 is an fdAT, 3 an fcTL and 4 an fdAT.
  // IDAT takes no number. The delay numerator is at bytes 20–21.
  EXPECT_EQ(be32(&chunks[4].data[0]), 1u);
  EXPECT_EQ(chunks[4].data[20] << 8 | chunks[4].data[21], 0);
  EXPECT_EQ(be32(&chunks[5].data[0]), 2u);
  EXPECT_EQ(be32(&chunks[6].data[0]), 3u);
  EXPECT_EQ(chunks[6].data[20] << 8 | chunks[6].data[21], 1000);
  EXPECT_EQ(be32(&chunks[7].data[0]), 4u);

  // Every frame, as a still PNG of its own data, decodes to the frame's colours.
  const Bytes frameData[3] = {chunks[3].data, Bytes(chunks[5].data.begin() + 4, chunks[5].data.end()),
                              Bytes(chunks[7].data.begin() + 4, chunks[7].data.end())};
  for (int k = 0; k < 3; ++k) {
    int w = 0, h = 0;
    EXPECT_EQ(decodeRgb(stillOf(chunks[0], frameData[k]), w, h), rgbOfFrame(rgba, k, 12)) << k;
  }
  // A viewer without animation support shows frame 0.
  int w = 0, h = 0;
  // The file as a whole decodes as its default image, frame 0.
  EXPECT_EQ(decodeRgb(file, w, h), rgbOfFrame(rgba, 0, 12));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
}

TEST_F(ImageWriteTest, OneFrameHasNoFrameDataChunk) {
  const Bytes rgba(2 * 2 * 4, 0x40);
  const fs::path path = dir / "one.png";
  ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 2, 2, std::array<std::uint16_t, 1>{17}));
  std::vector<std::string> types;
  const std::vector<Chunk> chunks = chunksOf(readAll(path));
  for (const Chunk& c : chunks) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "IEND"}));
  EXPECT_EQ(chunks[1].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1}));
  // One frame gives acTL with one frame, and its fcTL takes sequence 0.
  EXPECT_EQ(be32(&chunks[2].data[0]), 0u);
}

TEST_F(ImageWriteTest, AlphaDoesNotReachTheFrameData) {
  Bytes rgba = threeFrames();
  // Keeps two frames of 12 pixels. Frame 1 copies frame 0's colours with a different alpha.
  rgba.resize(2 * 12 * 4);
  for (int i = 0; i < 12; ++i) {
    for (int c = 0; c < 3; ++c) rgba[static_cast<std::size_t>(48 + i * 4 + c)] = rgba[static_cast<std::size_t>(i * 4 + c)];
    rgba[static_cast<std::size_t>(48 + i * 4 + 3)] = static_cast<std::uint8_t>(255 - i);
  }
  const fs::path path = dir / "alpha.png";
  ASSERT_TRUE(writeAnimationRgba(path.c_str(), rgba, 4, 3, std::array<std::uint16_t, 2>{17, 17}));
  const std::vector<Chunk> chunks = chunksOf(readAll(path));
  ASSERT_EQ(chunks.size(), 7u);
  // The two frames' data are identical, so alpha never reached the RGB frame data.
  EXPECT_EQ(chunks[3].data, Bytes(chunks[5].data.begin() + 4, chunks[5].data.end()));
}

TEST_F(ImageWriteTest, AClipOfTheWrongSizeIsRefused) {
  const fs::path path = dir / "short.png";
  // Two 4 × 3 frames need 2 × 12 × 4 = 96 bytes. 95 does not match the frame count given by the
  // delays.
  const Bytes rgba(2 * 4 * 3 * 4 - 1);
  EXPECT_FALSE(writeAnimationRgba(path.c_str(), rgba, 4, 3, std::array<std::uint16_t, 2>{17, 17}));
  EXPECT_TRUE(logged("refusing to write clip " + path.string() + ": 4x3, 2 frame(s)"));
  // No frames at all is refused and logged as 0 frame(s).
  EXPECT_FALSE(writeAnimationRgba(path.c_str(), {}, 4, 3, {}));
  EXPECT_TRUE(logged(": 4x3, 0 frame(s)"));
  EXPECT_FALSE(writeAnimationRgba(nullptr, Bytes(48), 4, 3, std::array<std::uint16_t, 1>{1}));
  EXPECT_TRUE(logged("refusing to write clip (null): 4x3, 1 frame(s)"));
  // None of the refused clips left a file.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
