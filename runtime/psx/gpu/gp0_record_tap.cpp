/*
 * Shadows the chip's GP0 stream word by word, rebuilding packets and turning them into entries of
 * the frame record in progress. onGp0 collects words into words_ with their GTE places, and the
 * current State decides how each word is consumed: command framing, the second half of a quad,
 * poly-line vertices, or upload pixels. Completed packets go through executeCommand, which updates
 * draw_ and appends polygons, lines, sprites, fills, copies and uploads. After each word verify
 * compares framing, commands run and draw registers with the chip's probe; a framing mismatch
 * desyncs the tap, which ignores GP0 words until the chip is idle and then rebuilds draw_ from the
 * chip's registers. Other device events, seal, and save, read and resume keep the record,
 * numbering and texture feedback consistent across frames and save states.
 */
#include "runtime/psx/gpu/gp0_record_tap.h"

#include <fmt/format.h>

#include "chips/gpu/commands.h"
#include "runtime/psx/gpu/gp0_decode.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::kNoClut;
using psx::present::PrimitiveKind;
using psx::present::RecordVertex;

namespace {

constexpr std::string_view kChannel = "record-tap";

// Only with no multi-word mode active and an empty FIFO is the next word known to start a packet,
// so this is the resync condition.
bool idle(const DeviceProbe& probe) { return probe.mode == ProbeMode::none && probe.fifoDepth == 0; }

}  // namespace

// The first record is number 1 and intact, which is why nextNumber_ starts at 2.
Gp0RecordTap::Gp0RecordTap() {
  record_.reset(1, true);
  draw_.softReset();
}

// Stores the place of the word about to be pushed, at its index in words_. Only the first 16 words
// are tracked; an unplaced word clears its slot so a place from an earlier packet cannot apply to
// it.
void Gp0RecordTap::notePlace(const Gp0Origin& origin) {
  const std::size_t n = words_.size();
  if (n >= kPlacedWords) return;
  if (origin.place) {
    places_[n] = origin.place->place;
    sites_[n] = origin.place->site;
  } else {
    places_[n].reset();
    sites_[n] = 0;
  }
}

PacketView Gp0RecordTap::view() const {
  return {words_, std::span<const std::optional<GtePlace>>(places_.data(), std::min(words_.size(), kPlacedWords))};
}

// executed_ is cleared for every word and set to 1 only when this word completes a command, so
// verify can match it against the chip's commandsRun.
void Gp0RecordTap::onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe) {
  if (!synced_) {
    resyncIfIdle(probe);
    return;
  }
  executed_ = 0;
  switch (state_) {
    case State::command:
      if (words_.empty()) {
        // Origin and expected length are taken once, from the first word of the packet.
        origin_ = {origin.wordAddress, origin.nodeAddress, origin.writer, static_cast<std::uint8_t>(word >> 24)};
        packetLength_ = chips::gpu::commandLength(word);
      }
      notePlace(origin);
      words_.push_back(word);
      if (words_.size() == packetLength_) executeCommand(probe);
      break;
    case State::quadSecondHalf:
      notePlace(origin);
      words_.push_back(word);
      if (words_.size() == packetLength_) finishQuad(probe);
      break;
    case State::polyLine:
      notePlace(origin);
      consumePolyLineWord(word, probe);
      break;
    case State::upload: consumeUploadWord(word); break;
    // A GP0 write while the chip should be sending VRAM to the CPU breaks framing.
    case State::download: desync(); return;
  }
  verify(probe);
}

void Gp0RecordTap::executeCommand(const DeviceProbe& probe) {
  executed_ = 1;
  const std::uint32_t command = words_[0];
  lastCommand_ = command;
  // Runs before recording so a textured polygon's texture page is in draw_ when it is stamped.
  draw_.execute(words_);
  feedback_.texturePage(draw_.state(), draw_.registers().texDisable);
  const std::uint32_t op = command >> 24;
  if (op >= 0x20 && op < 0x40) {
    recordPolygon(probe);
    if (command & 0x08000000) {
      state_ = State::quadSecondHalf;
      quadCommand_ = command;
      // The first three vertices are recorded as a triangle; the fourth needs 1 word plus one for
      // UV when textured and one for colour when gouraud. Example: 3Ch has bits 26 and 28 set, so
      // 3 words.
      packetLength_ = 1 + (command >> 26 & 1) + (command >> 28 & 1);
    } else {
      // Quads settle only once finishQuad has added the fourth vertex.
      settleLast(probe);
    }
  } else if (op >= 0x40 && op < 0x60) {
    recordLine(probe);
  } else if (op >= 0x60 && op < 0x80) {
    recordSprite(probe);
  } else if (op == 0x02) {
    const psx::present::VramFill f = decodeFill(words_, draw_.state());
    feedback_.written({f.x, f.y, f.x + f.width, f.y + f.height});
    record_.append(f);
  } else if (op >= 0x80 && op < 0xA0) {
    psx::present::VramCopy c = decodeCopy(view(), draw_.state());
    c.slot = slot_;
    feedback_.invalidate();
    // The chip reloads its palette after a copy, which may have rewritten it.
    forgetClut();
    record_.append(c);
  } else if (op >= 0xA0 && op < 0xC0) {
    upload_.x = static_cast<std::int32_t>(words_[1] & 0x3FF);
    upload_.y = static_cast<std::int32_t>((words_[1] >> 16) & 0x1FF);
    const std::uint32_t w = words_[2] & 0x3FF, h = (words_[2] >> 16) & 0x1FF;
    // A zero dimension means the full VRAM size. Example: width field 0 and height 2 give 1024*2 =
    // 2048 halfwords, or 1024 words.
    upload_.width = w == 0 ? 1024 : static_cast<std::int32_t>(w);
    upload_.height = h == 0 ? 512 : static_cast<std::int32_t>(h);
    upload_.maskSet = draw_.state().maskSet != 0;
    upload_.maskCheck = draw_.state().maskCheck != 0;
    upload_.wordAddress = origin_.wordAddress;
    upload_.remaining = static_cast<std::uint32_t>(upload_.width * upload_.height);
    upload_.collected.clear();
    feedback_.invalidate();
    // Likewise after an upload, which may bring new palette entries.
    forgetClut();
    state_ = State::upload;
  } else if (op >= 0xC0 && op < 0xE0) {
    feedback_.invalidate();
    // Enters download only if the chip really entered VRAM-to-CPU mode; otherwise framing
    // continues at the next command.
    state_ = probe.mode == ProbeMode::vramToCpu ? State::download : State::command;
  } else if (op == 0x01) {
    forgetClut();
    feedback_.invalidate();
  }
  // Cleared for every command; the quad, poly-line and upload states then fill words_ from empty.
  words_.clear();
}

// Stamps origin_ on the primitive, so callers must have set origin_ for the packet being recorded.
void Gp0RecordTap::appendPrimitive(DrawPrimitive p, std::uint32_t site) {
  p.wordAddress = origin_.wordAddress;
  p.packetAddress = origin_.nodeAddress;
  p.writer = origin_.writer;
  p.command = origin_.command;
  p.site = site;
  p.slot = slot_;
  record_.append(p);
}

void Gp0RecordTap::recordPolygon(const DeviceProbe& probe) {
  const std::uint32_t command = words_[0];
  const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(command);
  DrawPrimitive p;
  p.kind = PrimitiveKind::polygon;
  p.vertexCount = 3;
  p.textured = f.textured;
  p.gouraud = f.gouraud;
  p.semiTransparent = f.semiTransparent;
  p.modulated = f.textured && !f.raw;
  std::uint64_t cursor = 0;
  std::uint32_t site = 0;
  // The site is kept only when each of the three vertices is placed and all share one site; any
  // unplaced vertex has site 0 and so clears it.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint64_t pos = polygonPositionWord(cursor, f, i == 0);
    RecordVertex v = polygonVertex(words_, cursor, f, p.vertices[0], i == 0);
    std::uint32_t vertexSite = 0;
    // A vertex whose position word lies past the 16 tracked words, or has no place, keeps its
    // decoded coordinates.
    if (pos < kPlacedWords && places_[pos]) {
      v = applyPlace(v, *places_[pos]);
      vertexSite = sites_[pos];
    }
    if (i == 0) {
      site = vertexSite;
    } else if (vertexSite != site) {
      site = 0;
    }
    p.vertices[i] = v;
  }
  p = draw_.apply(p);
  if (f.textured) {
    // The top bit is masked off, leaving the 15-bit palette word.
    p.clutWord = static_cast<std::uint16_t>(polygonTexture(words_) & 0x7FFF);
    p.clutOffset = captureClut(p.clutWord, probe);
  }
  appendPrimitive(p, site);
}

void Gp0RecordTap::finishQuad(const DeviceProbe& probe) {
  executed_ = 1;
  psx::present::Entry* last = record_.last();
  DrawPrimitive* p = last ? std::get_if<DrawPrimitive>(last) : nullptr;
  // The second half is applied only when the last entry is still the three-vertex polygon from the
  // first half; otherwise its words are dropped and framing still returns to command.
  if (p && p->kind == PrimitiveKind::polygon && p->vertexCount == 3) {
    const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(quadCommand_);
    std::uint64_t cursor = 0;
    RecordVertex v = polygonVertex(words_, cursor, f, p->vertices[0], false);
    // In gouraud quads a colour word precedes the position, moving it to index 1.
    const std::size_t pos = f.gouraud ? 1 : 0;
    std::uint32_t vertexSite = 0;
    if (places_[pos]) {
      v = applyPlace(v, *places_[pos]);
      vertexSite = sites_[pos];
    }
    if (vertexSite != p->site) p->site = 0;
    // offset only, not apply, since the triangle already carries its state.
    p->vertices[3] = draw_.offset(v);
    p->vertexCount = 4;
    settleLast(probe);
  }
  state_ = State::command;
  words_.clear();
}

std::uint32_t Gp0RecordTap::siteConsensus() const {
  std::uint32_t site = 0;
  bool any = false;
  // Unlike recordPolygon, unplaced words are skipped here, so one placed word is enough for a
  // site.
  for (std::size_t i = 0; i < std::min(words_.size(), kPlacedWords); ++i) {
    if (!places_[i]) continue;
    if (any && sites_[i] != site) return 0;
    site = sites_[i];
    any = true;
  }
  return site;
}

void Gp0RecordTap::recordLine(const DeviceProbe& probe) {
  const std::uint32_t command = words_[0];
  const auto ends = decodePlacedLineEnds(view());
  const std::size_t lastIndex = words_.size() - 1;
  const std::uint32_t site = siteConsensus();
  // Ends are offset directly and the state copied in, rather than going through apply.
  DrawPrimitive p = lineSegment(command, draw_.offset(ends[0]), draw_.offset(ends[1]));
  p.state = draw_.state();
  appendPrimitive(p, site);
  settleLast(probe);
  if (isPolyLine(command)) {
    state_ = State::polyLine;
    polyLine_.previous = p.vertices[1];
    // Taken from the last word of the first segment, which holds the second endpoint's position.
    polyLine_.previousSite = places_[lastIndex] ? sites_[lastIndex] : 0;
    polyLine_.command = command;
    polyLine_.wordAddress = origin_.wordAddress;
    polyLine_.writer = origin_.writer;
    polyLine_.nodeAddress = origin_.nodeAddress;
    // Each later vertex needs 2 words when gouraud (colour, position) and 1 when flat.
    packetLength_ = (command >> 28 & 1) ? 2 : 1;
  }
}

void Gp0RecordTap::consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe) {
  // A terminator is recognised only at the start of a vertex group, never as the position word of
  // a gouraud vertex.
  if (words_.empty() && isPolyLineTerminator(word)) {
    state_ = State::command;
    return;
  }
  words_.push_back(word);
  if (words_.size() < packetLength_) return;
  const std::size_t pos = packetLength_ == 2 ? 1 : 0;
  const RecordVertex next = draw_.offset(polyLinePoint(view(), 0, pos, polyLine_.previous));
  const std::uint32_t site = places_[pos] ? sites_[pos] : 0;
  // A segment keeps a site only when both of its ends share it.
  const std::uint32_t segmentSite = site == polyLine_.previousSite ? site : 0;
  polyLine_.previousSite = site;
  executed_ = 1;
  // Restored so every segment carries the address, writer and command of the packet's first word.
  origin_ = {polyLine_.wordAddress, polyLine_.nodeAddress, polyLine_.writer,
             static_cast<std::uint8_t>(polyLine_.command >> 24)};
  DrawPrimitive p = lineSegment(polyLine_.command, polyLine_.previous, next);
  p.state = draw_.state();
  appendPrimitive(p, segmentSite);
  settleLast(probe);
  polyLine_.previous = next;
  words_.clear();
}

void Gp0RecordTap::consumeUploadWord(std::uint32_t word) {
  // Each word holds two pixels, low half first; when the pixel count is odd the high half of the
  // last word is ignored. Example: a 3x1 upload takes 2 words, the second contributing one pixel.
  for (int half = 0; half < 2 && upload_.remaining > 0; ++half) {
    upload_.collected.push_back(static_cast<std::uint16_t>(word >> (16 * half)));
    --upload_.remaining;
  }
  if (upload_.remaining != 0) return;
  const psx::present::VramUpload u{upload_.x,        upload_.y, upload_.width, upload_.height, upload_.maskSet,
                                   upload_.maskCheck, 0,         upload_.wordAddress};
  record_.appendUpload(u, upload_.collected);
  upload_.collected.clear();
  state_ = State::command;
}

void Gp0RecordTap::recordSprite(const DeviceProbe& probe) {
  std::optional<DrawPrimitive> p = decodePacketPrimitive(view());
  // A sprite that cannot be decoded desyncs the tap rather than stopping.
  if (!p) {
    desync();
    return;
  }
  const std::uint32_t site = siteConsensus();
  *p = draw_.apply(*p);
  if (p->textured) p->clutOffset = captureClut(p->clutWord, probe);
  appendPrimitive(*p, site);
  settleLast(probe);
}

void Gp0RecordTap::settleLast(const DeviceProbe& probe) {
  psx::present::Entry* last = record_.last();
  const DrawPrimitive* p = last ? std::get_if<DrawPrimitive>(last) : nullptr;
  // Only primitives that feedback_ reports as drawn are replaced, by an upload of the pixels the
  // chip produced inside their bounds.
  if (!p || !feedback_.drawn(*p)) return;
  const RecordRect b = drawBounds(*p);
  if (b.empty()) return;
  scratch_.clear();
  for (std::int32_t row = b.top; row < b.bottom; ++row) {
    // Reads the chip's VRAM after the draw, row by row. Example: bounds (10,20)-(14,22) copy 2
    // rows of 4 = 8 halfwords.
    const auto line = probe.vram.subspan(static_cast<std::size_t>(row) * kVramWidth + b.left, b.right - b.left);
    scratch_.insert(scratch_.end(), line.begin(), line.end());
  }
  const std::uint32_t wordAddress = p->wordAddress;
  // The upload keeps the primitive's word address, with mask flags off.
  record_.dropLast();
  record_.appendUpload({b.left, b.top, b.right - b.left, b.bottom - b.top, false, false, 0, wordAddress}, scratch_);
}

std::uint32_t Gp0RecordTap::captureClut(std::uint16_t clutWord, const DeviceProbe& probe) {
  // Mode 2 uses no palette, so it records none.
  const std::int32_t depth = draw_.state().mode;
  if (depth == 2) return kNoClut;
  // Example: mode 1 and palette word 0x1234 give key 0x00011234, which must equal the chip's
  // cached key or the run stops.
  const std::uint32_t key = (static_cast<std::uint32_t>(depth) << 16) | clutWord;
  if (key != probe.cachedClut) {
    psx::fatalStop(kChannel, fmt::format("CLUT 0x{:04X} at texture mode {} decoded but the device cached 0x{:08X}",
                                         clutWord, depth, probe.cachedClut));
  }
  if (key == clutKey_ && clutIndex_ != kNoClut) return clutIndex_;
  // A repeated key reuses the palette already in the record; otherwise 16 entries are appended for
  // mode 0 and 256 for mode 1.
  const std::size_t count = depth == 0 ? 16 : 256;
  clutKey_ = key;
  clutIndex_ = record_.appendClut(probe.clutCache.first(count));
  return clutIndex_;
}

void Gp0RecordTap::verify(const DeviceProbe& probe) {
  if (!synced_) return;
  const bool ok = !probe.dropped && executed_ == probe.commandsRun;
  // In command, quad and poly-line states the chip's FIFO must hold exactly the words the tap is
  // still collecting.
  const auto depthMatches = [&] { return probe.fifoDepth == words_.size(); };
  bool inSync = false;
  switch (state_) {
    case State::command: inSync = ok && probe.mode == ProbeMode::none && depthMatches(); break;
    case State::quadSecondHalf: inSync = ok && probe.mode == ProbeMode::quad && depthMatches(); break;
    case State::polyLine: inSync = ok && probe.mode == ProbeMode::polyLine && depthMatches(); break;
    case State::upload: inSync = ok && probe.mode == ProbeMode::cpuToVram && probe.fifoDepth == 0; break;
    case State::download: inSync = ok && probe.mode == ProbeMode::vramToCpu; break;
  }
  // A framing mismatch desyncs, then resyncs at once if the chip is already idle, and skips the
  // draw-state check.
  if (!inSync) {
    desync();
    resyncIfIdle(probe);
    return;
  }
  checkDrawState(probe);
}

void Gp0RecordTap::checkDrawState(const DeviceProbe& probe) const {
  // Compares every register, skip and displaySkip included; any difference while in step is fatal.
  if (draw_.registers() == probe.registers) return;
  psx::fatalStop(kChannel, fmt::format("draw state after GP0 0x{:08X} decodes as [{}] but the device holds [{}]",
                                       lastCommand_, describe(draw_.registers()), describe(probe.registers)));
}

// Drops partial packet framing only; draw_, synced_ and the record stay as they are.
void Gp0RecordTap::resetFraming() {
  state_ = State::command;
  words_.clear();
  packetLength_ = 0;
  upload_.remaining = 0;
  upload_.collected.clear();
}

void Gp0RecordTap::desync() {
  record_.markIncomplete();
  feedback_.invalidateAll();
  synced_ = false;
  resetFraming();
}

void Gp0RecordTap::resync(const DeviceProbe& probe) {
  synced_ = true;
  resetFraming();
  // Decoding resumes from the chip's own registers, since words skipped while desynced may have
  // changed them.
  draw_ = Gp0DrawState(probe.registers);
}

void Gp0RecordTap::resyncIfIdle(const DeviceProbe& probe) {
  if (idle(probe)) resync(probe);
}

void Gp0RecordTap::onDeviceStep(const DeviceProbe& probe) {
  if (!synced_) {
    resyncIfIdle(probe);
    return;
  }
  // Framing leaves download once the chip has left VRAM-to-CPU mode.
  if (state_ == State::download && probe.mode != ProbeMode::vramToCpu) state_ = State::command;
  // GP1 commands and field changes can alter these two controls, and the skip parity follows from
  // them.
  draw_.setControl(probe.registers.texDisableAllowed, probe.registers.displaySkip);
  executed_ = 0;
  verify(probe);
}

// Checks draw state whether or not the tap is in step; the device calls onCommandReset right after
// this.
void Gp0RecordTap::onSoftReset(const DeviceProbe& probe) {
  feedback_.invalidate();
  draw_.softReset();
  feedback_.texturePage(draw_.state(), draw_.registers().texDisable);
  checkDrawState(probe);
}

void Gp0RecordTap::onCommandReset(const DeviceProbe& probe) {
  // An upload cut off midway loses pixels, so the record is marked incomplete.
  if (state_ == State::upload && !upload_.collected.empty()) record_.markIncomplete();
  resetFraming();
  forgetClut();
  // The clock advance before the reset may have changed field, as for a device step.
  draw_.setControl(probe.registers.texDisableAllowed, probe.registers.displaySkip);
  if (!synced_) resyncIfIdle(probe);
}

void Gp0RecordTap::onStateReplaced(const DeviceProbe& probe) {
  record_.markIncomplete();
  feedback_.invalidateAll();
  draw_ = Gp0DrawState(probe.registers);
  feedback_.texturePage(draw_.state(), draw_.registers().texDisable);
  resetFraming();
  forgetClut();
  synced_ = false;
  resyncIfIdle(probe);
}

void Gp0RecordTap::enterSlot(std::optional<psx::present::OtSlot> slot, bool descending,
                             const psx::present::RecordDrawState& state) {
  if (slot == slot_) return;
  // An exit is recorded when leaving a slot for none or for a slot of a different table, but not
  // when moving within one table.
  if (slot_ && (!slot || slot->table != slot_->table)) record_.exitTable(slot_->table, state);
  slot_ = slot;
  if (slot) record_.beginSlot(*slot, descending, state);
}

void Gp0RecordTap::noteDrawEntry(std::uint64_t field) {
  // The field is stored as a 32-bit signed value.
  if (!record_.drawEntryField) record_.drawEntryField = static_cast<std::int32_t>(field);
}

void Gp0RecordTap::seal(FrameRecord& out) {
  std::swap(record_, out);
  if (state_ == State::upload && !upload_.collected.empty()) out.markIncomplete();
  // The new record starts intact only when in step and not waiting for a quad's second half, whose
  // triangle went out with the handed-over record.
  record_.reset(nextNumber_++, synced_ && state_ != State::quadSecondHalf);
  forgetClut();
}

void Gp0RecordTap::save(psx::platform::BlobWriter& w) const {
  w.u64(record_.number);
  w.u64(nextNumber_);
  // The record is saved only at a packet boundary with an intact record; otherwise only the two
  // numbers are written.
  const bool hasRecord = synced_ && state_ == State::command && words_.empty() && record_.intact;
  w.u8(hasRecord ? 1 : 0);
  if (!hasRecord) return;
  record_.save(w);
  feedback_.save(w);
}

bool Gp0RecordTap::read(psx::platform::BlobReader& r, TapResume& out, std::string& error) {
  out.recordNumber = r.u64();
  out.nextNumber = r.u64();
  // A record number not below the next number is rejected.
  if (!r.ok() || out.recordNumber >= out.nextNumber) {
    error = "record tap: its sequences do not decode";
    return false;
  }
  const std::uint8_t hasRecord = r.u8();
  if (!r.ok()) return false;
  out.record.reset();
  // With no record saved, out.record stays empty and out.feedback is left as it was.
  if (hasRecord == 0) return true;
  FrameRecord record;
  if (!record.load(r, error)) return false;
  if (record.number != out.recordNumber || !out.feedback.load(r)) {
    error = "record tap: the record in progress or its texture writes do not decode";
    return false;
  }
  out.record = std::move(record);
  return true;
}

void Gp0RecordTap::resume(TapResume&& r) {
  nextNumber_ = r.nextNumber;
  // A saved record is installed only while in step; otherwise a record with the saved number
  // starts not intact.
  if (r.record && synced_) {
    record_ = std::move(*r.record);
    feedback_ = r.feedback;
  } else {
    record_.reset(r.recordNumber, false);
  }
}

}  // namespace psx::gpu
