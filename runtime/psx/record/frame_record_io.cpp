// The byte format of a frame record inside a save state, and the checks a loaded
// record must pass. Every count read from the stream is capped before storage is
// reserved for it, so damaged bytes cannot make the reader allocate without bound.
#include <bit>

#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::present {
namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// Signed values travel as their 32-bit pattern, so -1 is written as 0xFFFFFFFF and read back as
// -1.
void putI32(BlobWriter& w, std::int32_t v) { w.u32(static_cast<std::uint32_t>(v)); }
std::int32_t getI32(BlobReader& r) { return static_cast<std::int32_t>(r.u32()); }
// Floats go by bit pattern, so every value, -0 and NaN payloads included, reads back unchanged.
void putFloat(BlobWriter& w, float v) { w.u32(std::bit_cast<std::uint32_t>(v)); }
float getFloat(BlobReader& r) { return std::bit_cast<float>(r.u32()); }
// A flag is one byte; on reading, any nonzero byte counts as true.
void putFlag(BlobWriter& w, bool v) { w.u8(v ? 1 : 0); }
bool getFlag(BlobReader& r) { return r.u8() != 0; }

// Fifteen 32-bit fields, then two flags, in an order getState repeats exactly; a field added to
// one must be added to both at the same place.
void putState(BlobWriter& w, const RecordDrawState& s) {
  for (std::int32_t v : {s.areaLeft, s.areaTop, s.areaRight, s.areaBottom, s.offsetX, s.offsetY, s.pageX, s.pageY,
                         s.mode, s.blend, s.windowMaskX, s.windowMaskY, s.windowOffsetX, s.windowOffsetY, s.skip}) {
    putI32(w, v);
  }
  putFlag(w, s.maskSet != 0);
  putFlag(w, s.maskCheck != 0);
}

RecordDrawState getState(BlobReader& r) {
  RecordDrawState s;
  for (std::int32_t* v : {&s.areaLeft, &s.areaTop, &s.areaRight, &s.areaBottom, &s.offsetX, &s.offsetY, &s.pageX,
                          &s.pageY, &s.mode, &s.blend, &s.windowMaskX, &s.windowMaskY, &s.windowOffsetX,
                          &s.windowOffsetY, &s.skip}) {
    *v = getI32(r);
  }
  s.maskSet = getFlag(r) ? 1 : 0;
  s.maskCheck = getFlag(r) ? 1 : 0;
  return s;
}

// A flag, a table and a bucket are written whether or not a slot is present, with zeros when
// absent, so every slot has the same layout.
void putSlot(BlobWriter& w, const std::optional<OtSlot>& slot) {
  putFlag(w, slot.has_value());
  w.u16(slot ? slot->table : 0);
  w.u32(slot ? slot->bucket : 0);
}

std::optional<OtSlot> getSlot(BlobReader& r) {
  // Table and bucket are read even for an absent slot so the reader stays in step with putSlot.
  const bool present = getFlag(r);
  OtSlot s;
  s.table = r.u16();
  s.bucket = r.u32();
  if (!present) return std::nullopt;
  return s;
}

void putVertex(BlobWriter& w, const RecordVertex& v) {
  putI32(w, v.x);
  putI32(w, v.y);
  for (std::uint8_t b : {v.r, v.g, v.b, v.u, v.v}) w.u8(b);
  putFloat(w, v.fracX);
  putFloat(w, v.fracY);
  putFloat(w, v.depth);
  putFloat(w, v.depthShift);
  w.u32(v.tag);
}

RecordVertex getVertex(BlobReader& r) {
  RecordVertex v;
  v.x = getI32(r);
  v.y = getI32(r);
  v.r = r.u8();
  v.g = r.u8();
  v.b = r.u8();
  v.u = r.u8();
  v.v = r.u8();
  v.fracX = getFloat(r);
  v.fracY = getFloat(r);
  v.depth = getFloat(r);
  v.depthShift = getFloat(r);
  v.tag = r.u32();
  return v;
}

// Writes one alternative's fields after save has written its kind byte; readEntry must read the
// same fields in the same order.
struct EntryWriter {
  BlobWriter& w;
  void operator()(const DrawPrimitive& p) const {
    w.u8(static_cast<std::uint8_t>(p.kind));
    w.u32(p.vertexCount);
    // uiLayer is written seventh among the flags, not at its place in the struct.
    for (bool f : {p.textured, p.gouraud, p.semiTransparent, p.modulated, p.flipX, p.flipY, p.uiLayer}) putFlag(w, f);
    putI32(w, p.spriteWidth);
    putI32(w, p.spriteHeight);
    // All four vertices are written whatever vertexCount says, so every primitive has the same
    // layout.
    for (const RecordVertex& v : p.vertices) putVertex(w, v);
    w.u32(p.clutOffset);
    w.u16(p.clutWord);
    putState(w, p.state);
    w.u32(p.wordAddress);
    w.u32(p.packetAddress);
    w.u32(p.site);
    putSlot(w, p.slot);
    // The id names a writer of the owner ledger, whose writers a state carries beside its records.
    w.u32(p.writer);
    w.u8(p.command);
    // A zero byte follows an absent font so the layout stays fixed.
    putFlag(w, p.font.has_value());
    w.u8(p.font.value_or(0));
  }
  void operator()(const VramFill& f) const {
    for (std::int32_t v : {f.x, f.y, f.width, f.height, f.parity}) putI32(w, v);
    w.u16(f.colour);
  }
  void operator()(const VramCopy& c) const {
    for (std::uint32_t v : {c.srcX, c.srcY, c.dstX, c.dstY, c.width, c.height}) w.u32(v);
    putFlag(w, c.maskSet);
    putFlag(w, c.maskCheck);
    for (float v : {c.srcFrac.x, c.srcFrac.y, c.dstFrac.x, c.dstFrac.y, c.sizeFrac.x, c.sizeFrac.y}) putFloat(w, v);
    putSlot(w, c.slot);
  }
  void operator()(const VramUpload& u) const {
    for (std::int32_t v : {u.x, u.y, u.width, u.height}) putI32(w, v);
    putFlag(w, u.maskSet);
    putFlag(w, u.maskCheck);
    w.u32(u.poolOffset);
    w.u32(u.wordAddress);
  }
  void operator()(const ReadBackTexture& t) const {
    for (std::int32_t v : {t.x, t.y, t.width, t.height, t.srcX, t.srcY, t.srcWidth, t.srcHeight}) putI32(w, v);
    w.u32(t.depth);
    for (std::uint8_t b : t.weights) w.u8(b);
  }
};

// False for an unknown kind index.
bool readEntry(BlobReader& r, std::uint8_t kind, Entry& out) {
  // The kind is the variant index save wrote: 0 to 4 follow the order of Entry's alternatives.
  // Reader health is not checked per field; load tests r.ok() after each entry.
  switch (kind) {
    case 0: {
      DrawPrimitive p;
      // Not range-checked here; validate rejects a primitive kind above 2.
      p.kind = static_cast<PrimitiveKind>(r.u8());
      p.vertexCount = r.u32();
      for (bool* f : {&p.textured, &p.gouraud, &p.semiTransparent, &p.modulated, &p.flipX, &p.flipY, &p.uiLayer}) {
        *f = getFlag(r);
      }
      p.spriteWidth = getI32(r);
      p.spriteHeight = getI32(r);
      for (RecordVertex& v : p.vertices) v = getVertex(r);
      // Taken as read for now; validate checks later that the CLUT fits in the pool read after the
      // entries.
      p.clutOffset = r.u32();
      p.clutWord = r.u16();
      p.state = getState(r);
      p.wordAddress = r.u32();
      p.packetAddress = r.u32();
      p.site = r.u32();
      p.slot = getSlot(r);
      p.writer = r.u32();
      p.command = r.u8();
      const bool hasFont = getFlag(r);
      // Read whether or not the flag is set, to match the byte the writer always emits.
      const std::uint8_t font = r.u8();
      if (hasFont) p.font = font;
      out = p;
      return true;
    }
    case 1: {
      VramFill f;
      for (std::int32_t* v : {&f.x, &f.y, &f.width, &f.height, &f.parity}) *v = getI32(r);
      f.colour = r.u16();
      out = f;
      return true;
    }
    case 2: {
      VramCopy c;
      for (std::uint32_t* v : {&c.srcX, &c.srcY, &c.dstX, &c.dstY, &c.width, &c.height}) *v = r.u32();
      c.maskSet = getFlag(r);
      c.maskCheck = getFlag(r);
      for (float* v : {&c.srcFrac.x, &c.srcFrac.y, &c.dstFrac.x, &c.dstFrac.y, &c.sizeFrac.x, &c.sizeFrac.y}) {
        *v = getFloat(r);
      }
      c.slot = getSlot(r);
      out = c;
      return true;
    }
    case 3: {
      VramUpload u;
      for (std::int32_t* v : {&u.x, &u.y, &u.width, &u.height}) *v = getI32(r);
      u.maskSet = getFlag(r);
      u.maskCheck = getFlag(r);
      u.poolOffset = r.u32();
      u.wordAddress = r.u32();
      out = u;
      return true;
    }
    case 4: {
      ReadBackTexture t;
      for (std::int32_t* v : {&t.x, &t.y, &t.width, &t.height, &t.srcX, &t.srcY, &t.srcWidth, &t.srcHeight}) {
        *v = getI32(r);
      }
      t.depth = r.u32();
      for (std::uint8_t& b : t.weights) b = r.u8();
      out = t;
      return true;
    }
    default: return false;
  }
}

// Writes the halfword count and the byte count, then the halfwords; getPool requires the two to
// agree, e.g. 16 and 32.
void putPool(BlobWriter& w, const std::vector<std::uint16_t>& pool) {
  w.u32(static_cast<std::uint32_t>(pool.size()));
  w.u32(static_cast<std::uint32_t>(pool.size() * 2));
  for (std::uint16_t h : pool) w.u16(h);
}

// Empty text on success.
std::string_view getPool(BlobReader& r, std::vector<std::uint16_t>& pool) {
  const std::uint32_t count = r.u32();
  // The count is capped by kMaxPoolHalfwords and by what the reader has left before any storage is
  // sized for it.
  if (!r.ok() || count > FrameRecord::kMaxPoolHalfwords || count > r.remaining()) return "a pool's size does not decode";
  const std::uint32_t bytes = r.u32();
  // The byte count must equal twice the halfword count, compared in 64 bits so the doubling cannot
  // wrap.
  if (!r.ok() || bytes > r.remaining() || std::uint64_t{bytes} != std::uint64_t{count} * 2) {
    return "a pool's halfwords do not decode";
  }
  pool.resize(count);
  for (std::uint16_t& h : pool) h = r.u16();
  return {};
}

// A list count that is capped by the entry limit and by the bytes left.
bool getCount(BlobReader& r, std::uint32_t& count) {
  count = r.u32();
  // A count above kMaxEntries or above what the reader has left fails here instead of sizing a
  // huge list.
  return r.ok() && count <= FrameRecord::kMaxEntries && count <= r.remaining();
}

}  // namespace

// Layout: number, intact, field flag and value (0 when absent), four window limits, the counted
// entries each led by its kind byte, the CLUT pool, the upload pool, then the counted slot starts,
// table exits and chain runs; load reads exactly this order.
void FrameRecord::save(psx::platform::BlobWriter& w) const {
  w.u64(number);
  putFlag(w, intact);
  putFlag(w, drawEntryField.has_value());
  putI32(w, drawEntryField.value_or(0));
  putI32(w, windows.picture.left);
  putI32(w, windows.picture.right);
  putI32(w, windows.buffer.left);
  putI32(w, windows.buffer.right);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    w.u8(static_cast<std::uint8_t>(e.index()));
    std::visit(EntryWriter{w}, e);
  }
  putPool(w, clutPool);
  putPool(w, uploadPool);
  w.u32(static_cast<std::uint32_t>(slotStarts.size()));
  for (const SlotStart& s : slotStarts) {
    // A slot start always holds a slot, so its present flag is always 1.
    putSlot(w, s.slot);
    w.u64(s.entry);
    putFlag(w, s.descending);
    putState(w, s.state);
  }
  w.u32(static_cast<std::uint32_t>(tableExits.size()));
  for (const TableExit& t : tableExits) {
    w.u16(t.table);
    w.u64(t.entry);
    putState(w, t.state);
  }
  w.u32(static_cast<std::uint32_t>(chainRuns.size()));
  for (const ChainRun& c : chainRuns) {
    w.u32(c.head);
    w.u64(c.begin);
    w.u64(c.end);
    putState(w, c.state);
  }
}

bool FrameRecord::load(psx::platform::BlobReader& r, std::string& error) {
  // Resetting first keeps a failure from leaving parts of an earlier record; fail resets again, so
  // any failure ends with an empty intact record numbered 0.
  reset(0, true);
  const auto fail = [&](std::string_view text) {
    error = "frame record: ";
    error += text;
    reset(0, true);
    return false;
  };
  number = r.u64();
  intact = getFlag(r);
  const bool hasField = getFlag(r);
  const std::int32_t field = getI32(r);
  if (hasField) drawEntryField = field;
  windows.picture.left = getI32(r);
  windows.picture.right = getI32(r);
  windows.buffer.left = getI32(r);
  windows.buffer.right = getI32(r);

  std::uint32_t count = 0;
  if (!getCount(r, count)) return fail("its entry count does not decode");
  // The reservation is bounded because getCount has already capped the count.
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t kind = r.u8();
    Entry e;
    // r.ok() is tested after each entry, so the message names the first entry that ran short, e.g.
    // entry 3 of 10.
    if (!readEntry(r, kind, e) || !r.ok()) {
      return fail("entry " + std::to_string(i) + " of " + std::to_string(count) + " does not decode");
    }
    entries.push_back(e);
  }
  for (std::vector<std::uint16_t>* pool : {&clutPool, &uploadPool}) {
    const std::string_view text = getPool(r, *pool);
    if (!text.empty()) return fail(text);
  }
  if (!getCount(r, count)) return fail("its slot starts do not decode");
  // These items are read without per-field checks; the single ok() test after the chain runs
  // catches truncation in any of these three lists.
  slotStarts.resize(count);
  for (SlotStart& s : slotStarts) {
    s.slot = getSlot(r).value_or(OtSlot{});
    s.entry = r.u64();
    s.descending = getFlag(r);
    s.state = getState(r);
  }
  if (!getCount(r, count)) return fail("its table exits do not decode");
  tableExits.resize(count);
  for (TableExit& t : tableExits) {
    t.table = r.u16();
    t.entry = r.u64();
    t.state = getState(r);
  }
  if (!getCount(r, count)) return fail("its chain runs do not decode");
  chainRuns.resize(count);
  for (ChainRun& c : chainRuns) {
    c.head = r.u32();
    c.begin = r.u64();
    c.end = r.u64();
    c.state = getState(r);
  }
  if (!r.ok()) return fail("it is truncated");
  return validate(error);
}

// Checks what decoding cannot: each primitive's kind, vertex count and CLUT span, each upload's
// pixel span, and every structure index against the entry count. Fills, copies and read-backs pass
// unchecked. On failure the record is reset and the message carries its own prefix, since load's
// fail is not used.
bool FrameRecord::validate(std::string& error) {
  const auto fail = [&](const char* text) {
    error = text;
    reset(0, true);
    return false;
  };
  for (const Entry& e : entries) {
    if (const auto* p = std::get_if<DrawPrimitive>(&e)) {
      // The CLUT bound is the one clut() applies: 16 halfwords for mode 0, 256 otherwise, summed
      // in 64 bits.
      const bool ok = static_cast<std::uint8_t>(p->kind) <= 2 && p->vertexCount >= 1 && p->vertexCount <= 4 &&
                      (p->clutOffset == kNoClut ||
                       std::uint64_t{p->clutOffset} + (p->state.mode == 0 ? 16 : 256) <= clutPool.size());
      if (!ok) return fail("frame record: a primitive's kind, vertex count or CLUT does not decode");
    } else if (const auto* u = std::get_if<VramUpload>(&e)) {
      // In 64 bits: a loaded width and height may be anything.
      bool ok = u->width >= 0 && u->height >= 0;
      if (ok) {
        // E.g. 1024 by 512 needs 524288 halfwords from poolOffset; an upload with no pixels passes
        // at any offset.
        const std::uint64_t n = std::uint64_t(u->width) * std::uint64_t(u->height);
        ok = n == 0 || std::uint64_t{u->poolOffset} + n <= uploadPool.size();
      }
      if (!ok) return fail("frame record: an upload's pixels lie past the pool");
    }
  }
  // An index equal to the entry count is allowed: it marks the place after the last entry, as when
  // a slot began and nothing followed.
  const std::uint64_t n = entries.size();
  bool ok = true;
  for (const SlotStart& s : slotStarts) ok = ok && s.entry <= n;
  for (const TableExit& t : tableExits) ok = ok && t.entry <= n;
  // A chain run must also not end before it begins.
  for (const ChainRun& c : chainRuns) ok = ok && c.begin <= c.end && c.end <= n;
  if (!ok) return fail("frame record: a slot start, table exit or chain run lies past its entries");
  return true;
}

}  // namespace psx::present
