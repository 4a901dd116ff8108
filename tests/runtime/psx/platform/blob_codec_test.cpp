/*
 * Tests the byte codec: BlobWriter's little-endian integer fields, fixed runs and length-prefixed
 * runs, and BlobReader reading them back in the same order. The reader tests pin down how it
 * fails. A short integer or length read consumes what remains, sets a sticky not-ok state, and
 * makes later reads return zero or an empty run. A fixed run that does not fit copies nothing and
 * keeps the position. expectLayout and decoded turn a section's layout byte and the reader's final
 * state into error text.
 */
#include "runtime/psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace psx::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One table row: a name shown when the row fails, the writes to make on a fresh writer, and the
// exact bytes those writes must produce.
struct WriteCase {
  const char* name;
  std::function<void(BlobWriter&)> write;
  Bytes expected;
};

TEST(BlobWriter, WritesLittleEndianFieldsAndRuns) {
  const std::array<std::uint8_t, 3> run = {0xAA, 0xBB, 0xCC};
  // Worked values: 258 is 0x0102, so its low byte 0x02 comes first. sizedBytes puts the run's
  // length in front as a four-byte little-endian count, {3, 0, 0, 0}, before the three bytes.
  const std::vector<WriteCase> cases = {
      {"u8", [](BlobWriter& w) { w.u8(0x7F); }, {0x7F}},
      {"u16", [](BlobWriter& w) { w.u16(0xABCD); }, {0xCD, 0xAB}},
      {"u32 258", [](BlobWriter& w) { w.u32(258); }, {0x02, 0x01, 0x00, 0x00}},
      {"u64 1", [](BlobWriter& w) { w.u64(1); }, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"u64 high", [](BlobWriter& w) { w.u64(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"signed as two's complement", [](BlobWriter& w) { w.u32(static_cast<std::uint32_t>(-2)); },
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"fixed run", [&](BlobWriter& w) { w.bytes(run); }, {0xAA, 0xBB, 0xCC}},
      {"sized run", [&](BlobWriter& w) { w.sizedBytes(run); }, {3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
  };
  for (const WriteCase& c : cases) {
    BlobWriter w;
    c.write(w);
    // data() is checked before take(), so the check of data() does not depend on what take()
    // leaves in the writer.
    EXPECT_EQ(w.data(), c.expected) << c.name;
    EXPECT_EQ(w.take(), c.expected) << c.name;
  }
}

TEST(BlobReader, ReadsBackWhatTheWriterWrote) {
  BlobWriter w;
  const std::array<std::uint8_t, 2> run = {9, 8};
  w.u8(1);
  w.u16(0xBEEF);
  w.u32(0xDEADBEEF);
  w.u64(0x8877665544332211ull);
  w.sizedBytes(run);
  w.bytes(run);
  const Bytes bytes = w.take();

  // The reader must take the fields in the order and widths the writer used. sizedBytes reads the
  // four-byte count and then that many bytes, while bytes() fills an array of exactly the array's
  // size.
  BlobReader r(bytes);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x8877665544332211ull);
  const auto sized = r.sizedBytes();
  EXPECT_EQ(Bytes(sized.begin(), sized.end()), Bytes({9, 8}));
  std::array<std::uint8_t, 2> fixed{};
  EXPECT_TRUE(r.bytes(fixed));
  EXPECT_EQ(fixed, run);
  EXPECT_TRUE(r.ok());
  // Every byte is consumed: 1 + 2 + 4 + 8 + (4 + 2) + 2 = 23.
  EXPECT_EQ(r.position(), bytes.size());
}

TEST(BlobReader, ShortIntegerKeepsTheBytesThereConsumesTheRestAndSticks) {
  const Bytes bytes = {0xFF, 0x34, 0x12};
  BlobReader r(bytes);
  EXPECT_EQ(r.u8(), 0xFF);
  // After the u8, only two bytes remain. u32 takes them as the low bytes 0x34 and 0x12, giving
  // 0x1234, consumes them and marks the reader failed.
  EXPECT_EQ(r.u32(), 0x1234u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), bytes.size());
  // Once failed, the reader stays failed: integers read as 0 and runs read as empty.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_TRUE(r.sizedBytes().empty());
  EXPECT_FALSE(r.ok());
}

TEST(BlobReader, ShortU64ReadsItsLowHalfOnly) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  BlobReader r(bytes);
  // Only five of the eight bytes exist. They become the low five bytes, 0x0504030201, and the
  // upper three are zero.
  EXPECT_EQ(r.u64(), 0x0000000504030201ull);
  EXPECT_FALSE(r.ok());
}

TEST(BlobReader, OversizedSizedRunConsumesOnlyItsLength) {
  const Bytes bytes = {10, 0, 0, 0, 1, 2, 3};
  BlobReader r(bytes);
  // The length prefix says 10, but only 3 bytes follow. The four length bytes are consumed and the
  // payload is not, so the position is 4.
  EXPECT_TRUE(r.sizedBytes().empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 4u);
}

TEST(BlobReader, SizedRunWithTruncatedLength) {
  const Bytes bytes = {1, 0};
  BlobReader r(bytes);
  // Only two of the four length bytes exist. Both are consumed and the run is empty.
  EXPECT_TRUE(r.sizedBytes().empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 2u);
}

TEST(BlobReader, OversizedFixedRunCopiesNothingAndStays) {
  const Bytes bytes(1000, 0x5A);
  BlobReader r(bytes);
  Bytes out(1024, 0x11);
  // 1024 bytes are asked and 1000 are there. bytes() returns false, the position stays 0 and out
  // keeps its 0x11 fill.
  EXPECT_FALSE(r.bytes(out));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(out, Bytes(1024, 0x11));
}

TEST(BlobReader, ExpectLayout) {
  std::string error;
  {
    BlobReader r(std::span<const std::uint8_t>{});
    // With nothing to read, the layout reads as 0. The message reports the section, the layout
    // found and the layout expected.
    EXPECT_FALSE(r.expectLayout("cdc", 3, error));
    EXPECT_EQ(error, "cdc section layout 0, this build writes 3");
  }
  {
    const Bytes bytes = {7, 1};
    BlobReader r(bytes);
    // Each expectLayout reads one byte. Here it reads 7 against an expected 2, and the next call
    // reads 1 against an expected 1.
    EXPECT_FALSE(r.expectLayout("chip.spu", 2, error));
    EXPECT_EQ(error, "chip.spu section layout 7, this build writes 2");
    EXPECT_TRUE(r.ok()) << "a mismatch alone leaves ok set";
    EXPECT_TRUE(r.expectLayout("chip.spu", 1, error));
  }
}

TEST(BlobReader, DecodedVerdict) {
  const Bytes bytes = {1, 0, 2, 0};
  std::string error = "untouched";
  BlobReader half(bytes);
  half.u16();
  // decoded passes whenever the reader is still ok, even with bytes unread, and then leaves error
  // as it was.
  EXPECT_TRUE(half.decoded("clock", error)) << "unread trailing bytes are no error";
  EXPECT_EQ(error, "untouched");

  // A three-byte view: the first u16 takes two bytes, and the second finds one byte, consumes it
  // and fails. The message gives the size and the consumed count, both 3.
  BlobReader cut(std::span<const std::uint8_t>(bytes.data(), 3));
  cut.u16();
  cut.u16();
  cut.u32();
  EXPECT_FALSE(cut.decoded("clock", error));
  EXPECT_EQ(error, "the clock section is 3 bytes and did not decode (3 consumed)");
}

}  // namespace
}  // namespace psx::platform
