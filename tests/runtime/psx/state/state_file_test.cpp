// The save-state container: how sections are laid out, and every refusal of open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/psx/state/state_file.h"

namespace psx::state {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v as four bytes, lowest first, the order the tests read back: version 1 written here
// shows up as b[8] == 1 with b[9..11] zero.
void putU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the 16-byte header by hand, 8 magic bytes, then version, then section count, so a test
// can build headers the writer never produces, such as version 2 or a count of 0 or 65.
Bytes header(std::uint32_t version, std::uint32_t count) {
  Bytes b{'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E'};
  putU32(b, version);
  putU32(b, count);
  return b;
}

// Appends one section: a 32-byte name field, the claimed length, then payloadBytes bytes counting
// 0, 1, 2 and so on. The length and the bytes that follow are separate arguments so a head can
// claim more than it carries.
void section(Bytes& b, const std::string& name, std::uint32_t length, std::size_t payloadBytes) {
  const std::size_t at = b.size();
  // Zero-filling first leaves every byte after a short name as NUL padding; a 32-byte name
  // overwrites the whole field and leaves no NUL.
  b.resize(at + 32, 0);
  std::memcpy(b.data() + at, name.data(), std::min<std::size_t>(name.size(), 32));
  putU32(b, length);
  for (std::size_t i = 0; i < payloadBytes; ++i) b.push_back(static_cast<std::uint8_t>(i));
}

// Reduces an open to one string, "opened" on success or else the refusal text, so each refusal
// case can compare a single value.
std::string openError(Bytes bytes) {
  StateFile::OpenError error;
  auto file = StateFile::open(std::move(bytes), error);
  return file ? std::string("opened") : error.text;
}

TEST(StateImage, LaysOutHeaderAndSectionsAndCountsThem) {
  StateImage image;
  ASSERT_TRUE(image.add("cpu", Bytes{0xAA, 0xBB}));
  ASSERT_TRUE(image.add("ram", Bytes{}));
  // 16-byte header, then 32 + 4 + 2 and 32 + 4 + 0 bytes.
  const Bytes& b = image.bytes();
  // 16 + (32 + 4 + 2) + (32 + 4 + 0) = 90 bytes.
  ASSERT_EQ(b.size(), 16u + 38u + 36u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "PSXSTATE");
  EXPECT_EQ(b[8], 1);   // version 1
  EXPECT_EQ(b[12], 2);  // two sections
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[16])), "cpu");
  EXPECT_EQ(b[16 + 3], 0) << "the name field is padded with NUL";
  // Offset 48 is 16 + 32, the length field right behind the "cpu" name field; its payload starts 4
  // bytes later at 52.
  EXPECT_EQ(b[48], 2);  // payload length of "cpu"
  EXPECT_EQ(b[52], 0xAA);
  EXPECT_EQ(b[53], 0xBB);
  // The second section's name begins at 54, which is 52 plus the two payload bytes of "cpu".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "ram");
  EXPECT_EQ((image.names()), (std::vector<std::string>{"cpu", "ram"}));
}

// Refused adds leave the image unchanged: a repeated name, an empty name, and a 32-character name,
// which would fill the name field with no NUL. A 31-character name still fits.
TEST(StateImage, RefusesBadNamesAndRepeatsWithoutChange) {
  StateImage image;
  ASSERT_TRUE(image.add("gpu", Bytes{1}));
  const Bytes before = image.bytes();
  EXPECT_FALSE(image.add("gpu", Bytes{2}));
  EXPECT_FALSE(image.add("", Bytes{2}));
  EXPECT_FALSE(image.add(std::string(32, 'n'), Bytes{2}));
  EXPECT_EQ(image.bytes(), before);
  EXPECT_EQ(image.names().size(), 1u);
  EXPECT_TRUE(image.add(std::string(31, 'n'), Bytes{}));
  // Byte 12 is the low byte of the section count, which goes from 1 to 2 once the 31-character
  // name is accepted.
  EXPECT_EQ(image.bytes()[12], 2);
}

TEST(StateFile, OpenRefusals) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // One byte short of the header, so nothing past the length is checked.
  cases.push_back({"short", Bytes(15, 0), "shorter than the 16-byte header"});
  {
    Bytes b = header(1, 1);
    b[0] = 'Q';
    cases.push_back({"magic", b, "magic is not PSXSTATE"});
  }
  cases.push_back({"version", header(2, 1), "format version 2, this build writes 1"});
  cases.push_back({"zero count", header(1, 0), "section count 0 outside 1..64"});
  {
    Bytes b = header(1, 65);
    // 65 full section heads follow, so the refusal comes from the count itself and not from
    // running out of bytes.
    for (int i = 0; i < 65; ++i) section(b, "cpu", 0, 0);
    cases.push_back({"65 sections", b, "section count 65 outside 1..64"});
  }
  // The count promises one section, but the image ends right after the header.
  cases.push_back({"header only", header(1, 1), "section 0 of 1 starts past the end of the image"});
  {
    Bytes b = header(1, 1);
    section(b, "", 0, 0);
    cases.push_back({"empty name", b, "section 0 has an empty name"});
  }
  {
    Bytes b = header(1, 1);
    // Section names are matched case-sensitively, so "CPU" is not taken as "cpu".
    section(b, "CPU", 0, 0);
    cases.push_back({"case differs", b, "unknown section 'CPU'"});
  }
  {
    Bytes b = header(1, 1);
    // A name that fills all 32 bytes is read as all 32 characters and is then refused as unknown.
    section(b, std::string(32, 'x'), 0, 0);
    cases.push_back({"no NUL", b, "unknown section '" + std::string(32, 'x') + "'"});
  }
  {
    Bytes b = header(1, 2);
    section(b, "ram", 3, 3);
    section(b, "gte", 5, 4);
    // "ram" ends at 16 + 36 + 3 = 55; the "gte" head ends at 91, and 4 bytes follow where it
    // claims 5.
    cases.push_back({"one byte over", b, "section 'gte' claims 5 bytes but only 4 remain"});
  }
  {
    Bytes b = header(1, 2);
    section(b, "sio", 1, 1);
    section(b, "sio", 1, 1);
    cases.push_back({"twice", b, "section 'sio' appears twice"});
  }
  {
    Bytes b = header(1, 1);
    section(b, "cpu", 0xFFFFFFFF, 8);
    // The maximum 32-bit length is reported as claimed, with the 8 bytes that really remain.
    cases.push_back({"huge length", b, "section 'cpu' claims 4294967295 bytes but only 8 remain"});
  }
  {
    // The writer pads a name with zeros; a byte set behind the NUL is damage.
    Bytes b = header(1, 1);
    section(b, "cpu", 1, 1);
    // Offset 36 lies inside the first name field, behind "cpu" and its NUL, so a single nonzero
    // byte there is enough to refuse the file.
    b[16 + 20] = 0x01;
    cases.push_back({"name padding", b, "section 'cpu' has bytes after its name in the name field"});
  }
  for (const Case& c : cases) EXPECT_EQ(openError(c.bytes), c.message) << c.what;
}

// "title" plus every required name in reverse order makes 16 sections, so there are 15 required
// names. names() keeps file order, so the last entry is the first required name, "cpu".
TEST(StateFile, OpensAnyOrderIgnoresTrailingBytesAndFindsPayloads) {
  Bytes b = header(1, 16);
  section(b, "title", 2, 2);
  for (auto it = section::kRequired.rbegin(); it != section::kRequired.rend(); ++it) section(b, std::string(*it), 1, 1);
  // Two bytes past the last section are counted by trailingBytes and do not refuse the open.
  b.push_back(0xEE);
  b.push_back(0xEE);
  StateFile::OpenError error;
  auto file = StateFile::open(b, error);
  ASSERT_TRUE(file) << error.text;
  EXPECT_EQ(file->names().size(), 16u);
  EXPECT_EQ(file->trailingBytes(), 2u);
  EXPECT_EQ(file->names().front(), "title");
  EXPECT_EQ(file->names().back(), "cpu");
  ASSERT_TRUE(file->titlePayload());
  EXPECT_EQ(file->titlePayload()->size(), 2u);
  // The payload of "cpu", the last section: one byte 0 right after its 36-byte head.
  ASSERT_TRUE(file->section("cpu"));
  EXPECT_EQ(file->section("cpu")->size(), 1u);
  // section() fills payloads with counting bytes, so the single payload byte of "cpu" is 0.
  EXPECT_EQ((*file->section("cpu"))[0], 0);
  EXPECT_FALSE(file->section("nope"));
}

}  // namespace
}  // namespace psx::state
