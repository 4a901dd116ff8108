// One guest frame's decoded drawing: every GPU command issued between two commits,
// in issue order, each stamped with its draw state, with the CLUTs and upload
// pixels in two shared pools and the ordering-table structure it was reached
// through. A record is intact or incomplete; the first thing that cannot be
// recorded drops its contents for good (until the next reset).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/psx/record/record_draw_state.h"

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::present {

inline constexpr std::uint32_t kNoClut = 0xFFFFFFFF;

enum class PrimitiveKind : std::uint8_t { polygon = 0, line = 1, sprite = 2 };

struct OtSlot {
  std::uint16_t table = 0;
  std::uint32_t bucket = 0;

  friend bool operator==(const OtSlot&, const OtSlot&) = default;
};

struct RecordVertex {
  std::int32_t x = 0, y = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  std::uint8_t u = 0, v = 0;
  float fracX = 0.0f, fracY = 0.0f;  // sub-pixel offset of the precise place
  float depth = 0.0f;
  float depthShift = 0.0f;
  std::uint32_t tag = 0;

  friend bool operator==(const RecordVertex&, const RecordVertex&) = default;
};

// Kind 0: one polygon, line or sprite.
struct DrawPrimitive {
  PrimitiveKind kind = PrimitiveKind::polygon;
  std::uint32_t vertexCount = 0;
  bool textured = false;
  bool gouraud = false;
  bool semiTransparent = false;
  bool modulated = false;
  bool flipX = false;
  bool flipY = false;
  std::int32_t spriteWidth = 0;
  std::int32_t spriteHeight = 0;
  RecordVertex vertices[4] = {};
  std::uint32_t clutOffset = kNoClut;
  std::uint16_t clutWord = 0;
  RecordDrawState state;
  std::uint32_t wordAddress = 0;
  std::uint32_t packetAddress = 0;
  std::uint32_t site = 0;
  std::optional<OtSlot> slot;
  std::uint32_t writer = 0;
  std::uint8_t command = 0;
  bool uiLayer = false;
  std::optional<std::uint8_t> font;

  friend bool operator==(const DrawPrimitive&, const DrawPrimitive&) = default;
};

// Kind 1: GP0 02h.
struct VramFill {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint16_t colour = 0;  // 15-bit BGR
  std::int32_t parity = -1;  // display-skip parity of the draw state, -1 for none

  friend bool operator==(const VramFill&, const VramFill&) = default;
};

struct FloatPair {
  float x = 0.0f, y = 0.0f;
  friend bool operator==(const FloatPair&, const FloatPair&) = default;
};

// Kind 2: GP0 80h-9Fh.
struct VramCopy {
  std::uint32_t srcX = 0, srcY = 0, dstX = 0, dstY = 0, width = 0, height = 0;
  bool maskSet = false, maskCheck = false;
  FloatPair srcFrac, dstFrac, sizeFrac;
  std::optional<OtSlot> slot;

  friend bool operator==(const VramCopy&, const VramCopy&) = default;
};

// Kind 3: GP0 A0h, or the pixels a render-to-texture primitive drew.
struct VramUpload {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool maskSet = false, maskCheck = false;
  std::uint32_t poolOffset = 0;
  std::uint32_t wordAddress = 0;

  friend bool operator==(const VramUpload&, const VramUpload&) = default;
};

// Kind 4: a displayed picture the title copied into VRAM as a texture; only ever
// arrives from a loaded record.
struct ReadBackTexture {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t srcX = 0, srcY = 0, srcWidth = 0, srcHeight = 0;
  std::uint32_t depth = 0;
  std::uint8_t weights[4] = {};  // red, green, blue weights and the shift

  friend bool operator==(const ReadBackTexture&, const ReadBackTexture&) = default;
};

// The alternative's index is the kind index of the byte format.
using Entry = std::variant<DrawPrimitive, VramFill, VramCopy, VramUpload, ReadBackTexture>;

struct SlotStart {
  OtSlot slot;
  std::uint64_t entry = 0;
  bool descending = false;
  RecordDrawState state;
  friend bool operator==(const SlotStart&, const SlotStart&) = default;
};

struct TableExit {
  std::uint16_t table = 0;
  std::uint64_t entry = 0;
  RecordDrawState state;
  friend bool operator==(const TableExit&, const TableExit&) = default;
};

struct ChainRun {
  std::uint32_t head = 0;
  std::uint64_t begin = 0, end = 0;
  RecordDrawState state;
  friend bool operator==(const ChainRun&, const ChainRun&) = default;
};

struct ChainSplice {
  ChainRun run;
  std::span<const Entry> replacement;
  std::uint64_t placedAt = 0;  // filled by splice
};

struct HorizontalMargins {
  std::int32_t left = 0, right = 0;
  friend bool operator==(const HorizontalMargins&, const HorizontalMargins&) = default;
};

struct RecordWindows {
  HorizontalMargins picture;
  HorizontalMargins buffer;
  friend bool operator==(const RecordWindows&, const RecordWindows&) = default;
};

class FrameRecord {
 public:
  static constexpr std::uint32_t kMaxEntries = 0x40000;
  static constexpr std::uint32_t kMaxPoolHalfwords = 0x800000;

  // Plain data the tap and the presenters fill and read.
  std::uint64_t number = 0;
  bool intact = true;
  std::vector<Entry> entries;
  std::vector<std::uint16_t> clutPool;
  std::vector<std::uint16_t> uploadPool;
  std::vector<SlotStart> slotStarts;
  std::vector<TableExit> tableExits;
  std::vector<ChainRun> chainRuns;
  std::optional<std::int32_t> drawEntryField;
  RecordWindows windows;

  // Starts a record, keeping the storage.
  void reset(std::uint64_t number, bool intact);
  // Adders do nothing on a record that is not intact.
  void append(const Entry& entry);
  // Index of the first halfword, or kNoClut (not intact, or the pool is full).
  std::uint32_t appendClut(std::span<const std::uint16_t> halfwords);
  void appendUpload(VramUpload upload, std::span<const std::uint16_t> pixels);
  // Drops the contents and releases their storage.
  void markIncomplete();
  void beginSlot(OtSlot slot, bool descending, const RecordDrawState& state);
  void exitTable(std::uint16_t table, const RecordDrawState& state);
  void beginChain(std::uint32_t head, const RecordDrawState& state);
  void endChain();
  const Entry* last() const { return entries.empty() ? nullptr : &entries.back(); }
  Entry* last() { return entries.empty() ? nullptr : &entries.back(); }
  void dropLast() {
    if (!entries.empty()) entries.pop_back();
  }
  // Empty when the halfwords would reach past the pool.
  std::span<const std::uint16_t> clut(const DrawPrimitive& primitive) const;
  std::span<const std::uint16_t> pixels(const VramUpload& upload) const;
  // The skip parity of the last primitive or fill, none for -1 or no such entry.
  std::optional<std::int32_t> undrawnRowParity() const;
  // This record becomes a copy of source with the splices' runs replaced.
  void splice(const FrameRecord& source, std::span<ChainSplice> splices);
  void assignPools(const FrameRecord& source);
  void replaceEntries(std::span<const Entry> replacement);

  // Byte format of save states. load and validate leave an empty intact record
  // numbered 0 and a "frame record: " message on failure.
  void save(psx::platform::BlobWriter& writer) const;
  bool load(psx::platform::BlobReader& reader, std::string& error);
  bool validate(std::string& error);

 private:
  void clearContents();
};

}  // namespace psx::present
