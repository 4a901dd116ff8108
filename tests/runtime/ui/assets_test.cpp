// The overlay's asset directory (where it is, what is missing, what is logged) and
// the two text helpers.
#include <filesystem>
#include <fstream>

#include "runtime/ui/rmlui_library.h"
#include "tests/runtime/ui/ui_support.h"

namespace psx::ui {
namespace {

using namespace testing;

// The first four entries of kFonts as strings; the tests below use them as a set of four requested
// files.
std::vector<std::string> fontNames() {
  return {std::string(RmlUiLibrary::kFonts[0]), std::string(RmlUiLibrary::kFonts[1]),
          std::string(RmlUiLibrary::kFonts[2]), std::string(RmlUiLibrary::kFonts[3])};
}

// The root is the setting, or the working directory when it is empty, with assets/rml appended and
// normalised lexically.
TEST(AssetSet, RootUnderTheSettingOrTheWorkingDirectory) {
  {
    ScopedSetting unset("VARNELT_ASSET_DIR", "");
    AssetSet assets;
    const std::string before = assets.resolve("menu.rml");
    assets.open();
    EXPECT_EQ(assets.root(), (std::filesystem::current_path() / "assets/rml").lexically_normal().string());
    EXPECT_EQ(assets.resolve("menu.rml"), assets.root() + "/menu.rml");
    // resolve gives the same path before open as after it, so the root does not depend on open
    // having run.
    EXPECT_EQ(before, assets.root() + "/menu.rml");
  }
  {
    // A trailing slash on the setting does not double the separator.
    ScopedSetting set("VARNELT_ASSET_DIR", "/x/y/");
    ASSERT_TRUE(set.ok());
    AssetSet assets;
    // open answers false when the directory is absent, yet root() is still set.
    EXPECT_FALSE(assets.open());
    EXPECT_EQ(assets.root(), "/x/y/assets/rml");
  }
  {
    ScopedSetting set("VARNELT_ASSET_DIR", "/x/./z/../y");
    AssetSet assets;
    assets.open();
    // "." and ".." are folded lexically, without looking at the disk.
    EXPECT_EQ(assets.root(), "/x/y/assets/rml");
  }
}

// With the directory absent, the directory line is logged once and no per-file MISSING lines
// appear. The summary still counts 0 of 4, with one "missing:" line for each file.
TEST(AssetSet, AMissingDirectoryIsReportedOnceForAllItsFiles) {
  TempDir dir("menu-assets");
  ScopedSetting set("VARNELT_ASSET_DIR", dir.path().string());
  LogCapture log;
  AssetSet assets;
  EXPECT_FALSE(assets.open());
  for (const std::string& name : fontNames()) {
    std::string path;
    EXPECT_FALSE(assets.require(name, path));
    // A failed require still fills in the full path it looked for.
    EXPECT_EQ(path, (dir.path() / "assets/rml" / name).string());
  }
  EXPECT_FALSE(assets.report());
  EXPECT_EQ(log.count("ASSET DIRECTORY NOT FOUND: " + (dir.path() / "assets/rml").string()), 1);
  EXPECT_EQ(log.count("asset MISSING"), 0);
  EXPECT_EQ(log.count("assets: 0 of 4 found in " + (dir.path() / "assets/rml").string() + " — 4 MISSING"), 1);
  EXPECT_EQ(log.count("  missing: "), 4);
  EXPECT_EQ(assets.found(), 0u);
  EXPECT_EQ(assets.requested(), 4u);
}

// Three of the four font files are written, so only the fourth is named as missing, once, and the
// summary shows 3 of 4.
TEST(AssetSet, OneAbsentFileIsNamedAndCounted) {
  TempDir dir("menu-assets");
  const std::filesystem::path root = dir.path() / "assets/rml";
  std::filesystem::create_directories(root);
  const std::vector<std::string> names = fontNames();
  for (std::size_t i = 0; i < 3; ++i) std::ofstream(root / names[i]) << "x";
  ScopedSetting set("VARNELT_ASSET_DIR", dir.path().string());
  LogCapture log;
  AssetSet assets;
  EXPECT_TRUE(assets.open());
  std::string path;
  for (const std::string& name : names) assets.require(name, path);
  EXPECT_FALSE(assets.report());
  EXPECT_EQ(log.count("asset MISSING: " + (root / names[3]).string()), 1);
  EXPECT_EQ(log.count("asset MISSING"), 1);
  EXPECT_EQ(log.count("assets: 3 of 4 found in " + root.string() + " — 1 MISSING"), 1);
  ASSERT_EQ(assets.missing().size(), 1u);
  EXPECT_EQ(assets.missing()[0], (root / names[3]).string());
}

// With every requested file present, report answers true and the summary is logged at info level
// with no MISSING count.
TEST(AssetSet, EverythingPresentReportsAtInfoLevel) {
  TempDir dir("menu-assets");
  const std::filesystem::path root = dir.path() / "assets/rml";
  std::filesystem::create_directories(root);
  std::ofstream(root / "menu.rml") << "x";
  ScopedSetting set("VARNELT_ASSET_DIR", dir.path().string());
  LogCapture log;
  AssetSet assets;
  assets.open();
  std::string path;
  EXPECT_TRUE(assets.require("menu.rml", path));
  EXPECT_TRUE(assets.report());
  EXPECT_TRUE(log.contains(ostrel::Level::info, "assets: 1 of 1 found in " + root.string()));
}

// Exactly <, >, & and the double quote are escaped. Other characters, non-ASCII included, pass
// through, and an empty string stays empty.
TEST(TextHelpers, MarkupEscapesTheFourSpecialCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"a<b", "a&lt;b"},
      {"a>b", "a&gt;b"},
      {"R&D", "R&amp;D"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"plain · text", "plain · text"},
      {"", ""},
  };
  for (const auto& [text, markup] : cases) EXPECT_EQ(rmlTextMarkup(text), markup) << text;
}

// The attribute is returned only when it holds a string. An integer attribute, an absent one or a
// null element all give the fallback, even an empty fallback.
TEST(TextHelpers, AttributeTextOnlyForStringValues) {
  Rml::Element element("select-button");
  element.SetAttribute("toggle", Rml::String("aspect"));
  element.SetAttribute("count", 3);
  EXPECT_EQ(rmlAttributeText(&element, "toggle", "none"), "aspect");
  EXPECT_EQ(rmlAttributeText(&element, "action", "none"), "none");
  EXPECT_EQ(rmlAttributeText(&element, "action", ""), "");
  EXPECT_EQ(rmlAttributeText(&element, "count", "fallback"), "fallback");
  EXPECT_EQ(rmlAttributeText(nullptr, "toggle", "none"), "none");
}

}  // namespace
}  // namespace psx::ui
