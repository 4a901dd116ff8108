/*
 * Pins FrameRecord's byte format as written by BlobWriter and read by BlobReader: the size of an
 * empty and of a fully filled record, the offset of each field, and the error message for each
 * place a cut stream can end. Every load goes through loadInto, which first puts data into the
 * target record. That lets each failure case check that a failed load leaves the record at number
 * 0, intact, with no entries and no draw entry field. Other cases change bytes at known offsets to
 * go past the entry, pool and list limits, to name an unknown entry kind or to give a pool a byte
 * count that does not fit. The last test builds records that encode fine but hold indices or sizes
 * that validation must refuse after decoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::present {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// Saves into a fresh writer and hands back everything it wrote.
std::vector<std::uint8_t> bytesOf(const FrameRecord& r) {
  BlobWriter w;
  r.save(w);
  return w.take();
}

// Loads bytes into a record that holds something, so that a failure must empty it.
bool loadInto(FrameRecord& r, std::span<const std::uint8_t> bytes, std::string& error) {
  // A non-default number, intact flag and draw entry field let the callers tell that a failed load
  // reset the record rather than leaving these as they were.
  r.reset(99, false);
  r.drawEntryField = 3;
  BlobReader reader(bytes);
  return r.load(reader, error);
}

// Only areaLeft and areaTop depend on the seed, so each list's state differs from the others and a
// swapped state would show.
RecordDrawState someState(int seed) {
  RecordDrawState s;
  s.areaLeft = seed;
  s.areaTop = seed + 1;
  s.areaRight = 319;
  s.areaBottom = 239;
  s.offsetX = -5;
  s.offsetY = 7;
  s.pageX = 640;
  s.pageY = 256;
  s.mode = 1;
  s.blend = 3;
  s.windowMaskX = 1;
  s.windowMaskY = 2;
  s.windowOffsetX = 3;
  s.windowOffsetY = 4;
  s.maskSet = 1;
  s.maskCheck = 1;
  s.skip = 1;
  return s;
}

// One of every entry kind, every flag set somewhere, both pools and every list.
FrameRecord everything() {
  FrameRecord r;
  r.reset(0x1122334455667788ull, true);
  r.drawEntryField = -12;
  r.windows = {{-3, 4}, {5, -6}};
  DrawPrimitive p;
  p.kind = PrimitiveKind::sprite;
  p.vertexCount = 1;
  // Every boolean is set here, so the round trip covers each flag as true; plain below leaves them
  // false.
  p.textured = p.gouraud = p.semiTransparent = p.modulated = p.flipX = p.flipY = p.uiLayer = true;
  p.spriteWidth = 16;
  p.spriteHeight = -8;
  for (int i = 0; i < 4; ++i) {
    // Each vertex's fields depend on i, so vertices that were reordered or dropped would not
    // compare equal.
    p.vertices[i] = {i - 1024, 1023 - i, 1, 2, 3, 4, 5, 0.25f * i, -0.5f, 1.5f, 2.5f, 0xDEADBEEF};
  }
  p.clutOffset = 0;
  p.clutWord = 0x7FFF;
  p.state = someState(2);
  p.wordAddress = 0x80012340;
  p.packetAddress = 0x8001233C;
  p.site = 0x80045678;
  p.slot = OtSlot{0xABCD, 0x12345678};
  p.writer = 77;
  p.command = 0x7C;
  p.font = 3;
  r.entries.push_back(p);
  DrawPrimitive plain;
  plain.vertexCount = 3;
  // Leaves font unset, which the check at 764 relies on.
  r.entries.push_back(plain);
  r.entries.push_back(VramFill{16, 2, 32, 3, 0x7C1F, 1});
  r.entries.push_back(VramCopy{1, 2, 3, 4, 1024, 512, true, true, {0.5f, -0.25f}, {0.125f, 0}, {0, -0.75f}, OtSlot{2, 3}});
  // A second copy with default fields; the size sum below counts copies twice at 1 + 57 bytes.
  r.entries.push_back(VramCopy{});
  r.entries.push_back(VramUpload{10, 20, 2, 2, true, false, 0, 0x80010000});
  r.entries.push_back(ReadBackTexture{1, 2, 3, 4, 5, 6, 7, 8, 9, {10, 11, 12, 13}});
  // 256 halfwords give the 8 + 512 bytes of the CLUT pool, and 4 halfwords give the 8 + 8 of the
  // upload pool.
  r.clutPool.assign(256, 0x8001);
  r.uploadPool = {1, 2, 3, 4};
  r.slotStarts.push_back({{4, 5}, 1, true, someState(3)});
  r.tableExits.push_back({4, 2, someState(4)});
  r.chainRuns.push_back({0x80100000, 0, 7, someState(5)});
  return r;
}

// 62 = a 34-byte header, two empty pools of 8 bytes each, and three empty lists of 4 bytes each.
TEST(FrameRecordBytes, AnEmptyRecordIsSixtyTwoBytes) {
  FrameRecord r;
  r.reset(1, true);
  EXPECT_EQ(bytesOf(r).size(), 62u);
}

TEST(FrameRecordBytes, SaveLoadSaveGivesTheSameBytesAndEveryField) {
  const FrameRecord r = everything();
  const std::vector<std::uint8_t> first = bytesOf(r);
  // Header 34, entries 1+246 twice, 1+22, 1+57 twice, 1+26, 1+40, pools 8+512 and
  // 8+8, lists 4+78, 4+72, 4+82.
  EXPECT_EQ(first.size(), 34u + 2 * 247 + 23 + 2 * 58 + 27 + 41 + 520 + 16 + 82 + 76 + 86);
  FrameRecord loaded;
  std::string error;
  ASSERT_TRUE(loadInto(loaded, first, error)) << error;
  // Saving the loaded record again must give the same bytes, which also covers fields not compared
  // one by one below.
  EXPECT_EQ(bytesOf(loaded), first);
  EXPECT_EQ(loaded.number, r.number);
  EXPECT_TRUE(loaded.intact);
  EXPECT_EQ(loaded.drawEntryField, -12);
  EXPECT_EQ(loaded.windows, r.windows);
  EXPECT_EQ(std::get<DrawPrimitive>(loaded.entries[0]).writer, 77u);
  EXPECT_EQ(loaded.entries, r.entries);
  EXPECT_EQ(loaded.clutPool, r.clutPool);
  EXPECT_EQ(loaded.uploadPool, r.uploadPool);
  EXPECT_EQ(loaded.slotStarts, r.slotStarts);
  EXPECT_EQ(loaded.tableExits, r.tableExits);
  EXPECT_EQ(loaded.chainRuns, r.chainRuns);
  const auto& p = std::get<DrawPrimitive>(loaded.entries[0]);
  EXPECT_EQ(p.font, 3);
  EXPECT_TRUE(p.uiLayer);
  EXPECT_FALSE(std::get<DrawPrimitive>(loaded.entries[1]).font.has_value());
  EXPECT_EQ(std::get<VramFill>(loaded.entries[2]).parity, 1);
  EXPECT_EQ(std::get<VramCopy>(loaded.entries[3]).srcFrac.y, -0.25f);
}

// Byte 8 holds the intact flag; the record is saved with it false, so only the altered byte can
// make it read true.
TEST(FrameRecordBytes, FlagBytesOtherThanOneReadAsTrue) {
  FrameRecord r;
  r.reset(1, false);
  std::vector<std::uint8_t> bytes = bytesOf(r);
  bytes[8] = 0x80;  // intact
  FrameRecord loaded;
  std::string error;
  ASSERT_TRUE(loadInto(loaded, bytes, error)) << error;
  EXPECT_TRUE(loaded.intact);
}

// A record of one primitive, a 16-halfword CLUT, no upload pixels and one slot
// start, table exit and chain run; its fields lie at these offsets:
//   0 header, 30 entry count, 34 entry, 281 CLUT pool (count, byte count at 285,
//   halfwords at 289), 321 upload pool, 329 slot starts (item at 333), 411 table
//   exits (item at 415), 487 chain runs (item at 491), 573 end.
FrameRecord small() {
  // One textured three-vertex primitive with CLUT offset 0 and a 16-halfword pool; the validation
  // cases at 922 build on this as a valid base.
  FrameRecord r;
  r.reset(5, true);
  DrawPrimitive p;
  p.vertexCount = 3;
  p.textured = true;
  p.clutOffset = 0;
  r.entries.push_back(p);
  r.clutPool.assign(16, 3);
  r.slotStarts.push_back({{1, 2}, 1, false, {}});
  r.tableExits.push_back({1, 1, {}});
  r.chainRuns.push_back({0x100, 0, 1, {}});
  return r;
}

// Each prefix of the 573 bytes must fail with the message for the section it falls in; at 287 the
// CLUT pool's size, which runs from 285 to 289, has only 2 of its bytes.
TEST(FrameRecordBytes, EveryCutGivesTheMessageOfWhereItFell) {
  const std::vector<std::uint8_t> bytes = bytesOf(small());
  ASSERT_EQ(bytes.size(), 573u);
  struct Cut {
    std::size_t at;
    const char* message;
  };
  const Cut cuts[] = {
      {10, "its entry count does not decode"},
      {32, "its entry count does not decode"},
      {34, "its entry count does not decode"},  // one entry, no byte left for it
      {100, "entry 0 of 1 does not decode"},
      {280, "entry 0 of 1 does not decode"},
      {283, "a pool's size does not decode"},
      {287, "a pool's size does not decode"},  // 16 halfwords, 2 bytes left
      {305, "a pool's halfwords do not decode"},
      {322, "a pool's size does not decode"},
      {327, "a pool's halfwords do not decode"},
      {331, "its slot starts do not decode"},
      {333, "its slot starts do not decode"},
      {350, "its table exits do not decode"},
      {413, "its table exits do not decode"},
      {450, "its chain runs do not decode"},
      {489, "its chain runs do not decode"},
      {500, "it is truncated"},
      {572, "it is truncated"},
  };
  // Each cut loads a fresh prefix into a record that loadInto has filled first, so the checks show
  // the failure emptied it.
  for (const Cut& c : cuts) {
    FrameRecord r;
    std::string error;
    EXPECT_FALSE(loadInto(r, std::span(bytes).first(c.at), error)) << "cut at " << c.at;
    EXPECT_EQ(error, std::string("frame record: ") + c.message) << "cut at " << c.at;
    EXPECT_EQ(r.number, 0u);
    EXPECT_TRUE(r.intact);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_FALSE(r.drawEntryField.has_value());
  }
  // The uncut stream must still load, so the failures come from the cuts alone.
  FrameRecord whole;
  std::string error;
  EXPECT_TRUE(loadInto(whole, bytes, error)) << error;
}

// Exactly kMaxEntries fills must load, as a limit that is accepted rather than refused.
TEST(FrameRecordBytes, EntryCountIsCappedAtTheLimitAndTheBytesLeft) {
  FrameRecord r;
  r.reset(1, true);
  r.entries.assign(FrameRecord::kMaxEntries, VramFill{});
  std::vector<std::uint8_t> bytes = bytesOf(r);
  FrameRecord loaded;
  std::string error;
  ASSERT_TRUE(loadInto(loaded, bytes, error)) << error;
  EXPECT_EQ(loaded.entries.size(), FrameRecord::kMaxEntries);

  // One more than the limit, with bytes to spare.
  bytes[30] = 0x01;
  bytes[31] = 0x00;
  bytes[32] = 0x04;
  bytes[33] = 0x00;
  EXPECT_FALSE(loadInto(loaded, bytes, error));
  EXPECT_EQ(error, "frame record: its entry count does not decode");

  // A count the remaining bytes could not hold.
  FrameRecord empty;
  empty.reset(1, true);
  std::vector<std::uint8_t> shortStream = bytesOf(empty);
  // A count of 29 with only 28 bytes left is refused before any entry decodes, because each entry
  // takes at least its kind byte.
  shortStream[30] = 29;  // 28 bytes follow the count
  EXPECT_FALSE(loadInto(loaded, shortStream, error));
  EXPECT_EQ(error, "frame record: its entry count does not decode");
}

TEST(FrameRecordBytes, PoolsAndListsAreCappedAtTheirLimits) {
  FrameRecord r;
  r.reset(1, true);
  r.uploadPool.assign(FrameRecord::kMaxPoolHalfwords, 0x1234);
  std::vector<std::uint8_t> bytes = bytesOf(r);
  FrameRecord loaded;
  std::string error;
  ASSERT_TRUE(loadInto(loaded, bytes, error)) << error;
  EXPECT_EQ(loaded.uploadPool.size(), FrameRecord::kMaxPoolHalfwords);

  // The upload pool's halfword count (after the empty CLUT pool at 34) one past the
  // limit, with bytes to spare.
  bytes[42] = 0x01;
  EXPECT_FALSE(loadInto(loaded, bytes, error));
  EXPECT_EQ(error, "frame record: a pool's size does not decode");

  // 262,145 slot starts in a stream long enough for the count.
  FrameRecord empty;
  empty.reset(1, true);
  std::vector<std::uint8_t> slots = bytesOf(empty);
  // 50 = 34 + 8 + 8, just after both empty pools; the padding makes the stream long enough that
  // only the limit can refuse it.
  slots[50] = 0x01;  // slot-start count at 50: 262,145
  slots[52] = 0x04;
  slots.resize(slots.size() + 300000, 0);
  EXPECT_FALSE(loadInto(loaded, slots, error));
  EXPECT_EQ(error, "frame record: its slot starts do not decode");
}

TEST(FrameRecordBytes, AnUnknownKindNamesItsEntry) {
  FrameRecord r;
  r.reset(1, true);
  r.entries.assign(10, VramCopy{});
  std::vector<std::uint8_t> bytes = bytesOf(r);
  // Each default VramCopy takes 58 bytes, so 34 + 3 * 58 is the kind byte of entry 3, set here to
  // the unknown value 5.
  bytes[34 + 3 * 58] = 5;
  FrameRecord loaded;
  std::string error;
  EXPECT_FALSE(loadInto(loaded, bytes, error));
  EXPECT_EQ(error, "frame record: entry 3 of 10 does not decode");
}

TEST(FrameRecordBytes, OddPoolByteCountsAreRefused) {
  FrameRecord r;
  r.reset(1, true);
  r.clutPool = {1, 2};
  // The two halfwords need a byte count of 4, so 3 and 5 are odd and 2 is even but too small; all
  // three give the same message.
  for (std::uint8_t byteCount : {3, 5, 2}) {
    std::vector<std::uint8_t> bytes = bytesOf(r);
    bytes[38] = byteCount;  // the CLUT pool's byte count, after its halfword count at 34
    FrameRecord loaded;
    std::string error;
    EXPECT_FALSE(loadInto(loaded, bytes, error));
    EXPECT_EQ(error, "frame record: a pool's halfwords do not decode") << int{byteCount};
  }
}

TEST(FrameRecordBytes, ValidationRefusesWhatALaterReaderWouldTripOn) {
  struct Case {
    const char* what;
    void (*damage)(FrameRecord&);
    const char* message;  // null: valid
  };
  const char* kPrimitive = "frame record: a primitive's kind, vertex count or CLUT does not decode";
  const char* kUpload = "frame record: an upload's pixels lie past the pool";
  const char* kLists = "frame record: a slot start, table exit or chain run lies past its entries";
  // The base CLUT pool holds 16 halfwords, which a 4-bit CLUT at offset 0 fills exactly and one at
  // offset 1 overruns; mode 1 needs 256. The upload pool holds 4 halfwords, so a 2x1 upload at
  // offset 3 runs past it, while 0x10000 * 0x10000 needs 2^32 halfwords and overflows 32 bits. A
  // table exit may equal the entry count of 1, but a slot start at 2 may not.
  const Case cases[] = {
      {"vertex count 0", [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).vertexCount = 0; }, kPrimitive},
      {"vertex count 5", [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).vertexCount = 5; }, kPrimitive},
      {"kind 3", [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).kind = PrimitiveKind{3}; }, kPrimitive},
      {"4-bit CLUT ending at the pool's end", [](FrameRecord&) {}, nullptr},
      {"4-bit CLUT one past", [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).clutOffset = 1; }, kPrimitive},
      {"8-bit CLUT in a 16-halfword pool",
       [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).state.mode = 1; }, kPrimitive},
      {"CLUT offset near 2^32",
       [](FrameRecord& r) { std::get<DrawPrimitive>(r.entries[0]).clutOffset = 0xFFFFFFF0; }, kPrimitive},
      {"upload of width 0 anywhere", [](FrameRecord& r) { r.entries.push_back(VramUpload{0, 0, 0, 9, false, false, 1000, 0}); }, nullptr},
      {"upload past the pool", [](FrameRecord& r) { r.entries.push_back(VramUpload{0, 0, 2, 1, false, false, 3, 0}); }, kUpload},
      {"upload of negative height", [](FrameRecord& r) { r.entries.push_back(VramUpload{0, 0, 2, -1, false, false, 0, 0}); }, kUpload},
      {"upload whose size overflows 32 bits",
       [](FrameRecord& r) { r.entries.push_back(VramUpload{0, 0, 0x10000, 0x10000, false, false, 0, 0}); }, kUpload},
      {"chain run 5 to 4", [](FrameRecord& r) { r.chainRuns[0] = {0, 5, 4, {}}; }, kLists},
      {"chain run past the entries", [](FrameRecord& r) { r.chainRuns[0] = {0, 0, 2, {}}; }, kLists},
      {"slot start past the entries", [](FrameRecord& r) { r.slotStarts[0].entry = 2; }, kLists},
      {"table exit at the entry count", [](FrameRecord& r) { r.tableExits[0].entry = 1; }, nullptr},
  };
  // Each case starts from small() plus a 4-halfword upload pool, then encodes and loads; a refused
  // case must also leave the record emptied and at number 0.
  for (const Case& c : cases) {
    FrameRecord r = small();
    r.uploadPool = {1, 2, 3, 4};
    c.damage(r);
    const std::vector<std::uint8_t> bytes = bytesOf(r);
    FrameRecord loaded;
    std::string error;
    const bool ok = loadInto(loaded, bytes, error);
    EXPECT_EQ(ok, c.message == nullptr) << c.what;
    if (c.message) {
      EXPECT_EQ(error, c.message) << c.what;
      EXPECT_TRUE(loaded.entries.empty()) << c.what;
      EXPECT_EQ(loaded.number, 0u) << c.what;
    }
  }
}

}  // namespace
}  // namespace psx::present
