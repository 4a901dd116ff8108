// The setup file interface: built-in documents under their names in any directory,
// disk files otherwise, handles never reused, and seeking within a memory file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "setup-ui/assets.h"
#include "setup-ui/file_interface.h"
#include "tests/chd/chd_fixtures.h"

namespace setup_ui {
namespace {

// Reads from the handle's current position until `Read` returns 0, so after a seek it returns only
// the rest. The 97-byte buffer makes reads end part-way through a buffer instead of lining up with
// the content.
std::string readAll(SetupFileInterface& files, Rml::FileHandle h) {
  std::string out;
  char buffer[97];
  for (std::size_t n; (n = files.Read(buffer, sizeof buffer, h)) > 0;) out.append(buffer, n);
  return out;
}

TEST(SetupFileInterface, BuiltInDocumentsAreServedWhateverTheDirectory) {
  SetupFileInterface files;
  struct Case {
    const char* path;
    std::string_view want;
  };
  // Built-in documents are found by their final name, whether the directory uses '/', '\\' or
  // both.
  const Case cases[] = {
      {"setup.rml", assets::kDocumentRml},
      {"/nowhere/at/all/setup.rcss", assets::kDocumentRcss},
      {"C:\\assets\\setup.rml", assets::kDocumentRml},
      {"mixed/dir\\setup.rcss", assets::kDocumentRcss},
  };
  for (const Case& c : cases) {
    const Rml::FileHandle h = files.Open(c.path);
    ASSERT_NE(h, 0u) << c.path;
    EXPECT_EQ(readAll(files, h), c.want) << c.path;
    EXPECT_EQ(files.Length(h), c.want.size());
  }
  // The document links its stylesheet by bare name, which the name lookup above serves.
  EXPECT_NE(assets::kDocumentRml.find("<link type=\"text/rcss\" href=\"setup.rcss\"/>"), std::string_view::npos);
  EXPECT_EQ(files.Open("/nowhere/setup.rml.bak"), 0u) << "only the exact names are built in";
}

TEST(SetupFileInterface, HandlesCountUpAndClosedOnesReadNothing) {
  chdtest::TempDir dir;
  std::ofstream(dir.path() / "other.txt") << "from disk";
  SetupFileInterface files;
  // Handles start at 1 and count up, and 0 means the open failed. Closing 0 or an unknown handle
  // does nothing, and the next open gets 3, so closed handles are not reused.
  EXPECT_EQ(files.Open("setup.rml"), 1u);
  EXPECT_EQ(files.Open(dir.file("other.txt")), 2u);
  EXPECT_EQ(files.Open(dir.file("missing.txt")), 0u);
  files.Close(1);
  files.Close(0);
  files.Close(42);
  EXPECT_EQ(files.Open("setup.rcss"), 3u);
  char byte;
  // The closed handle 1 reads nothing, refuses to seek and reports position 0.
  EXPECT_EQ(files.Read(&byte, 1, 1), 0u);
  EXPECT_FALSE(files.Seek(1, 0, SEEK_SET));
  EXPECT_EQ(files.Tell(1), 0u);
  EXPECT_EQ(readAll(files, 2), "from disk");
  // "from disk" is 9 bytes long. Offset 5 leaves "disk", and 4 back from the end lands at 5 again.
  EXPECT_TRUE(files.Seek(2, 5, SEEK_SET));
  EXPECT_EQ(readAll(files, 2), "disk");
  EXPECT_TRUE(files.Seek(2, -4, SEEK_END));
  EXPECT_EQ(files.Tell(2), 5u);
}

TEST(SetupFileInterface, AMemoryFileSeeksToItsEndButNotBeyond) {
  SetupFileInterface files;
  const Rml::FileHandle h = files.Open("setup.rml");
  // Converted to long because `Seek` takes a signed offset.
  const long size = long(assets::kDocumentRml.size());
  // Seeking to exactly the end is allowed, and a read there returns 0. One byte further is refused
  // and leaves the position at the end.
  EXPECT_TRUE(files.Seek(h, size, SEEK_SET));
  char buffer[8];
  EXPECT_EQ(files.Read(buffer, sizeof buffer, h), 0u);
  EXPECT_FALSE(files.Seek(h, 1, SEEK_CUR));
  EXPECT_EQ(files.Tell(h), std::size_t(size));
  // Negative absolute positions are refused. Three back from the end leaves exactly 3 bytes to
  // read.
  EXPECT_FALSE(files.Seek(h, -1, SEEK_SET));
  EXPECT_TRUE(files.Seek(h, -3, SEEK_END));
  EXPECT_EQ(files.Read(buffer, sizeof buffer, h), 3u);
  EXPECT_EQ(std::string(buffer, 3), std::string(assets::kDocumentRml.substr(std::size_t(size) - 3)));
  // `SEEK_CUR` adds to the current position: 2 + 3 = 5.
  EXPECT_TRUE(files.Seek(h, 2, SEEK_SET));
  EXPECT_TRUE(files.Seek(h, 3, SEEK_CUR));
  EXPECT_EQ(files.Tell(h), 5u);
}

}  // namespace
}  // namespace setup_ui
