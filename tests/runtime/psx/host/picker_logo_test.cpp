/*
 * Checks SavedLogo, which stores a title's picker logo and reads it back. The file is a 16-byte
 * header (an 8-byte magic, then width and height as little-endian 32-bit values) followed by raw
 * RGBA bytes. Each test runs against a temporary config directory. Save must refuse images it
 * could not load again and leave the earlier file in place. Load returns nothing for missing,
 * foreign, short or out-of-range files, and warns only for files whose magic and header are whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/psx/host/picker_logo.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"

namespace psx::host {
namespace {

namespace fs = std::filesystem;
using test::kFirst;
using psx::test::ScopedEnv;

// Builds a header the way save writes it: width 2 becomes 2, 0, 0, 0, low byte first.
std::vector<std::uint8_t> header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes{'P', 'S', 'X', 'L', 'O', 'G', 'O', '1'};
  for (std::uint32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return bytes;
}

class PickerLogoTest : public ::testing::Test {
 protected:
  // The logo's place under the temporary XDG_CONFIG_HOME, with one directory per title short id.
  fs::path file() const { return dir.path() / "config" / std::string(kFirst.shortId) / "picker-logo.rgba"; }
  void write(const std::vector<std::uint8_t>& bytes) const {
    // Creates the title directory first so that tests can write a file before any save has run,
    // replacing any earlier file.
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::uint8_t> read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // dir is declared before config because members initialise in declaration order, and config's
  // initializer reads dir's path.
  chdtest::TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
};

TEST_F(PickerLogoTest, SaveWritesTheLittleEndianHeaderThenThePixels) {
  LogoImage image{{2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(SavedLogo(kFirst).save(image));
  // The 16 header bytes, then the 2 x 1 x 4 = 8 pixel bytes unchanged.
  const std::vector<std::uint8_t> want{'P', 'S', 'X', 'L', 'O', 'G', 'O', '1', 2, 0, 0, 0, 1, 0, 0, 0,
                                       1,   2,   3,   4,   5,   6,   7,   8};
  EXPECT_EQ(read(), want);
  EXPECT_FALSE(fs::exists(file().string() + ".pending"));
  const std::optional<LogoImage> back = SavedLogo(kFirst).load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size.width, 2);
  EXPECT_EQ(back->size.height, 1);
  EXPECT_EQ(back->rgba, image.rgba);
}

TEST_F(PickerLogoTest, LoadRefusesBadFiles) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // empty: no file at all
    const char* warning;              // nullptr: silent
  };
  // Pads a header with 0x5A pixel bytes, so a file can be made exactly right or one byte short.
  auto with = [](std::vector<std::uint8_t> head, std::size_t pixels) {
    head.resize(head.size() + pixels, 0x5A);
    return head;
  };
  // A whole header and pixels with only the last magic byte changed.
  std::vector<std::uint8_t> foreign = with(header(1, 1), 4);
  foreign[7] = '2';
  const Case cases[] = {
      {"missing file", {}, nullptr},
      {"short magic", {'P', 'S', 'X'}, nullptr},
      {"foreign magic", foreign, nullptr},
      {"short header", {'P', 'S', 'X', 'L', 'O', 'G', 'O', '1', 1, 0, 0, 0, 1, 0}, nullptr},
      {"header only, 4 pixel bytes missing", header(1, 1), "is cut short; ignored"},
      {"one pixel byte missing", with(header(2, 2), 15), "is cut short; ignored"},
      {"width 0", with(header(0, 1), 4), "holds a 0x1 logo; ignored"},
      {"height 0", with(header(1, 0), 4), "holds a 1x0 logo; ignored"},
      {"width 1025", with(header(1025, 1), 4100), "holds a 1025x1 logo; ignored"},
      {"height 1025", with(header(1, 1025), 4100), "holds a 1x1025 logo; ignored"},
      {"width 0x80000000", with(header(0x80000000u, 1), 4), "holds a 2147483648x1 logo; ignored"},
  };
  for (const Case& c : cases) {
    fs::remove(file());
    if (!c.bytes.empty()) write(c.bytes);
    // The capture starts after the file is written, so only load's messages count; cases with no
    // warning must log nothing at all.
    psx::test::LogCapture log;
    EXPECT_FALSE(SavedLogo(kFirst).load()) << c.name;
    if (c.warning) {
      EXPECT_TRUE(log.contains(ostrel::Level::warn, c.warning)) << c.name << "\n" << log.all();
    } else {
      EXPECT_TRUE(log.entries().empty()) << c.name;
    }
  }
}

TEST_F(PickerLogoTest, LoadAcceptsTheLargestSizeAndTrailingBytes) {
  struct Case {
    std::uint32_t width, height;
    std::size_t extra;
  };
  // 1024 is the largest side accepted, and bytes after the width x height x 4 pixel bytes are
  // ignored. The last byte proves pixels are read through to the end: 1 x 1 gives 4 bytes ending
  // in 3 x 7 = 21.
  for (const Case c : {Case{1024, 1024, 0}, Case{1, 1, 3}, Case{3, 2, 100}}) {
    std::vector<std::uint8_t> bytes = header(c.width, c.height);
    const std::size_t pixels = static_cast<std::size_t>(c.width) * c.height * 4;
    for (std::size_t i = 0; i < pixels; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.resize(bytes.size() + c.extra, 0xEE);
    write(bytes);
    const std::optional<LogoImage> image = SavedLogo(kFirst).load();
    ASSERT_TRUE(image) << c.width << "x" << c.height;
    EXPECT_EQ(image->size.width, static_cast<std::int32_t>(c.width));
    EXPECT_EQ(image->size.height, static_cast<std::int32_t>(c.height));
    ASSERT_EQ(image->rgba.size(), pixels);
    EXPECT_EQ(image->rgba.back(), static_cast<std::uint8_t>((pixels - 1) * 7));
  }
}

TEST_F(PickerLogoTest, SaveRefusesAnImageThatCouldNotBeReadBack) {
  // A valid file is saved first, so each refused save can be shown to leave it untouched.
  ASSERT_TRUE(SavedLogo(kFirst).save({{1, 1}, {9, 9, 9, 9}}));
  struct Case {
    LogoImage image;
    const char* warning;
  };
  // Save needs exactly width x height x 4 bytes, refusing 17 for a 2 x 2 image as well as 15,
  // although load accepts trailing bytes in the file.
  const Case cases[] = {
      {{{1025, 1}, std::vector<std::uint8_t>(4100)}, "a 1025x1 logo has a side outside 1 to 1024"},
      {{{1, 1025}, std::vector<std::uint8_t>(4100)}, "a 1x1025 logo has a side outside 1 to 1024"},
      {{{0, 1}, {}}, "a 0x1 logo has a side outside 1 to 1024"},
      {{{2, 2}, std::vector<std::uint8_t>(15)}, "a 2x2 logo needs 16 bytes but holds 15"},
      {{{2, 2}, std::vector<std::uint8_t>(17)}, "a 2x2 logo needs 16 bytes but holds 17"},
  };
  for (const Case& c : cases) {
    psx::test::LogCapture log;
    EXPECT_FALSE(SavedLogo(kFirst).save(c.image)) << c.warning;
    EXPECT_TRUE(log.contains(ostrel::Level::warn, std::string("cannot keep the logo: ") + c.warning)) << log.all();
    const std::optional<LogoImage> kept = SavedLogo(kFirst).load();
    ASSERT_TRUE(kept) << "the earlier file stays";
    EXPECT_EQ(kept->rgba, (std::vector<std::uint8_t>{9, 9, 9, 9}));
  }
}

TEST_F(PickerLogoTest, SaveFailureIsReportedAndLoadWithoutAUserDirectoryIsNone) {
  // A directory where the file should be: the rename cannot take its place.
  fs::create_directories(file() / "occupied");
  psx::test::LogCapture log;
  EXPECT_FALSE(SavedLogo(kFirst).save({{1, 1}, {1, 2, 3, 4}}));
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "cannot keep the logo: ")) << log.all();
  // With neither HOME nor XDG_CONFIG_HOME set there is no logo path, and load returns nothing.
  ScopedEnv noHome{"HOME", nullptr};
  ScopedEnv noConfig{"XDG_CONFIG_HOME", nullptr};
  EXPECT_FALSE(SavedLogo(kFirst).path());
  EXPECT_FALSE(SavedLogo(kFirst).load());
}

}  // namespace
}  // namespace psx::host
