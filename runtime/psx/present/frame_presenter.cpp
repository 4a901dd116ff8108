/*
 * Takes each committed frame's draw record into a free slot and seals it. It keeps a ring of
 * recent drawing records with cut and continuity flags, plus the VRAM writes of records that drew
 * nothing. Without in-between frames, each commit builds and schedules one picture. With them, it
 * finds which sealed record the screen shows and fills the extra fields with pictures from an
 * InBetweenSource, placed between the previous and current shown records. Every picture is
 * scheduled through DisplayPresenter::showAt at a deadline from the host. The ring and counters
 * are saved, then loaded in two steps: decode() fills a Staged copy and apply() swaps it in.
 */
#include "runtime/psx/present/frame_presenter.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/record/draw_area.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::frame {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::HeldCause;
using psx::present::OwnerFinding;
using psx::present::OwnerReason;
using psx::present::PresentCompletion;
using psx::present::PresentNote;

namespace {

// Gates dumpPresent(); while it is off, the dump count is reset.
ostrel::Channel kDumpChannel{"fps60dump"};

// Only records that hold a draw primitive enter the ring. Others add only their VRAM writes to
// undrawn_.
bool draws(const FrameRecord& record) {
  return std::any_of(record.entries.begin(), record.entries.end(),
                     [](const psx::present::Entry& e) { return std::holds_alternative<DrawPrimitive>(e); });
}

// Returns 0 without a timing clock, so field differences become 0 rather than failing.
std::int64_t displayField(Core& core) {
  return core.clock() != nullptr ? static_cast<std::int64_t>(core.clock()->displayField().field) : 0;
}

psx::gpu::RecordRect recordRect(const psx::gpu::VramRect& r) { return psx::gpu::clampedVramRect(r); }

OwnerFinding held(HeldCause cause) {
  OwnerFinding f;
  f.reason = OwnerReason::intervalHeld;
  f.cause = cause;
  return f;
}

// Always writes a flag byte and an 8-byte value, with zero when absent. That keeps the layout
// fixed for readOptional() in decode().
void writeOptional(psx::platform::BlobWriter& out, bool present, std::uint64_t value) {
  out.u8(present ? 1 : 0);
  out.u64(present ? value : 0);
}

}  // namespace

FramePresenter::FramePresenter(psx::present::DisplayPresenter& display, PresentHost& host,
                               psx::present::OwnerJournal& journal)
    : display_(display), host_(host), journal_(journal) {}

// Returns 0 without a timing clock.
std::int32_t FramePresenter::logic(Core& core) const {
  const Timing* clock = core.clock();
  return clock != nullptr ? static_cast<std::int32_t>(clock->logicFrame()) : 0;
}

// The pending show is finished before the record is sealed, so the earlier picture reaches the
// screen before the presenter's state moves on. The record then receives windows and crop classes
// from the host's plan before commitSealed().
void FramePresenter::commit(Core* core, int fields) {
  if (core == nullptr || core->owner() == nullptr) {
    psx::fatalStop("presentation", "FramePresenter::commit requires a bound Core/Game");
  }
  display_.finishShow();
  FrameRecord& record = freeSlot();
  core->gpuDevice().sealRecord(record);
  const psx::present::GuestProjectionPlan& plan = host_.projectionPlan();
  record.windows = psx::present::frameWindows(plan, host_.pictureLimits(*core));
  psx::present::classifyCropLayers(plan, host_.cropUiLayers(*core), record.entries);
  host_.recordSealed(*core, record);
  commitSealed(*core, record, fields);
}

// A slot is free when it is neither current_ nor referenced from the ring. Running out is fatal
// rather than overwriting a held record.
FrameRecord& FramePresenter::freeSlot() {
  for (FrameRecord& slot : slots_) {
    if (&slot == current_) continue;
    if (std::any_of(ring_.begin(), ring_.end(), [&](const SealedRecord& s) { return s.record == &slot; })) continue;
    return slot;
  }
  psx::fatalStop("presentation", "every record slot is held");
}

void FramePresenter::commitSealed(Core& core, FrameRecord& record, int fields) {
  const bool inBetweens = host_.inBetweenFrames();
  // A cut is only asked for when in-between frames are on.
  const bool cut = inBetweens && core.runtime().sealedFrameIsCut(core);

  current_ = &record;
  // Cut and break flags build up across records that draw nothing, and the next drawing record
  // takes them. A break follows when no record was sealed before, when numbers skip (41 then 43),
  // or when a record is not intact.
  pendingCut_ = pendingCut_ || cut;
  pendingBreak_ = pendingBreak_ || !lastSealed_ || record.number != *lastSealed_ + 1 || !record.intact;
  lastSealed_ = record.number;

  const bool drawing = draws(record);
  if (drawing) {
    // The oldest entry drops off the front and the new one goes to the back, so the ring stays
    // ordered from oldest to newest.
    std::rotate(ring_.begin(), ring_.begin() + 1, ring_.end());
    ring_.back() = {&record, pendingCut_, !pendingBreak_, core.runtime().debugMenu().screenKey(core)};
    pendingCut_ = false;
    pendingBreak_ = false;
  }
  if (InBetweenSource* source = host_.inBetweens(core)) source->sealed(core, record.number, drawing);
  holdUndrawnWrites(record);
  // The fence rises once per commit and tags every note and dump name of that commit.
  fence_ += 1;

  if (inBetweens) {
    presentRecords(core, fields);
    return;
  }
  // Without in-between frames, the interpolation state is dropped, so turning them on later starts
  // with no previous shown record.
  lastShown_.reset();
  lastPresentedDrawField_.reset();
  inBetween_ = nullptr;
  display_.build(PresentCompletion::frame);
  dumpPresent(false);
  PresentNote note;
  note.fence = fence_;
  note.fields = fields;
  note.parts = 1;
  note.logic = logic(core);
  display_.showAt(host_.presentDeadline(core, {fields, 1}), note);
}

// Keeps the VRAM rectangles written by records that drew nothing, with the newest record number
// per identical rectangle. Writes older than the oldest ring record are dropped. shownRecord()
// uses these to reject a candidate whose picture was overwritten after it was drawn.
void FramePresenter::holdUndrawnWrites(const FrameRecord& record) {
  const auto oldest = std::find_if(ring_.begin(), ring_.end(), [](const SealedRecord& s) { return s.record != nullptr; });
  if (oldest == ring_.end()) {
    undrawn_.clear();
    return;
  }
  const std::uint64_t floor = oldest->record->number;
  std::erase_if(undrawn_, [&](const UndrawnWrite& w) { return w.number < floor; });
  if (draws(record)) return;
  for (const psx::present::Entry& e : record.entries) {
    const std::optional<psx::gpu::RecordRect> written = psx::gpu::entryWrittenRect(e);
    if (!written) continue;
    const psx::gpu::VramRect rect{written->left, written->top, written->right - written->left,
                                  written->bottom - written->top};
    auto same = std::find_if(undrawn_.begin(), undrawn_.end(), [&](const UndrawnWrite& w) {
      return w.rect.x == rect.x && w.rect.y == rect.y && w.rect.width == rect.width && w.rect.height == rect.height;
    });
    if (same != undrawn_.end()) {
      same->number = record.number;
    } else {
      undrawn_.push_back({rect, record.number});
    }
  }
}

const FramePresenter::SealedRecord* FramePresenter::sealed(std::uint64_t number) const {
  for (const SealedRecord& s : ring_) {
    if (s.record != nullptr && s.record->number == number) return &s;
  }
  return nullptr;
}

// True when a < b and every ring record numbered in (a, b] continues from its predecessor. For
// example, a = 10 and b = 12 need records 11 and 12 both marked as continuing.
bool FramePresenter::continuesTo(std::uint64_t a, std::uint64_t b) const {
  if (a >= b) return false;
  return std::none_of(ring_.begin(), ring_.end(), [&](const SealedRecord& s) {
    return s.record != nullptr && s.record->number > a && s.record->number <= b && !s.continues;
  });
}

std::optional<std::uint64_t> FramePresenter::cutBetween(std::uint64_t a, std::uint64_t b) const {
  for (const SealedRecord& s : ring_) {
    if (s.record != nullptr && s.record->number > a && s.record->number <= b && s.cut) return s.record->number;
  }
  return std::nullopt;
}

// Fields between the record's draw entry and now, kept only in 0..8. For example, entry 100 and
// now 102 give 2; a gap that is negative or 9 or more gives 0.
std::int64_t FramePresenter::fieldsSinceDrawEntry(Core& core, const FrameRecord& record) const {
  if (!record.drawEntryField) return 0;
  const std::int64_t since = displayField(core) - *record.drawEntryField;
  return since >= 0 && since < 9 ? since : 0;
}

// Draw-entry gap between two records, accepted only in 1..8. Otherwise the fallback is returned,
// which presentRecords() passes as the field count.
std::int64_t FramePresenter::intervalFields(const FrameRecord& earlier, const FrameRecord& later,
                                            std::int64_t fallback) {
  if (!earlier.drawEntryField || !later.drawEntryField) return fallback;
  const std::int64_t gap = std::int64_t{*later.drawEntryField} - *earlier.drawEntryField;
  return gap > 0 && gap < 9 ? gap : fallback;
}

// Picks the newest ring record whose draw area spans the shown rectangle. It returns null if a
// newer ring record, a newer undrawn write, or a newer current record writes inside that
// rectangle, since the screen then no longer shows that record's drawing.
const FramePresenter::SealedRecord* FramePresenter::shownRecord(const psx::gpu::RecordRect& rect) const {
  const SealedRecord* candidate = nullptr;
  for (auto it = ring_.rbegin(); it != ring_.rend() && candidate == nullptr; ++it) {
    if (it->record == nullptr) continue;
    for (const psx::present::Entry& e : it->record->entries) {
      const auto* p = std::get_if<DrawPrimitive>(&e);
      if (p != nullptr && psx::gpu::drawAreaSpansBuffer(p->state, rect)) {
        candidate = &*it;
        break;
      }
    }
  }
  if (candidate == nullptr) return nullptr;
  const std::uint64_t number = candidate->record->number;
  auto writesInside = [&](const FrameRecord& r) {
    return std::any_of(r.entries.begin(), r.entries.end(),
                       [&](const psx::present::Entry& e) { return psx::gpu::entryWritesRect(e, rect); });
  };
  for (const SealedRecord& s : ring_) {
    if (s.record != nullptr && s.record->number > number && writesInside(*s.record)) return nullptr;
  }
  for (const UndrawnWrite& w : undrawn_) {
    if (w.number > number && psx::gpu::rectsOverlap(recordRect(w.rect), rect)) return nullptr;
  }
  // current_ is set by commitSealed() before presentRecords() runs. When current_ is the candidate
  // itself, its number is not greater and it is not tested.
  if (current_->number > number && writesInside(*current_)) return nullptr;
  return candidate;
}

// F is the number of fields to fill, D the display field now, and S how many fields ago the shown
// record was drawn. drawField, D - S, is the field its picture belongs to.
void FramePresenter::presentRecords(Core& core, int fields) {
  const std::int64_t F = fields;
  const std::int64_t D = displayField(core);
  const psx::gpu::RecordRect rect = recordRect(display_.presentedRect());
  const SealedRecord* shown = shownRecord(rect);

  const std::optional<std::uint64_t> before = lastShown_;
  const SealedRecord* previous = before ? sealed(*before) : nullptr;
  // Cleared first, so a present with no shown record leaves no previous record for the next one.
  lastShown_.reset();

  counters_.presents += 1;
  // Logs the running counters every 600 presents.
  if (counters_.presents % 600 == 0) {
    ostrel::debug("playcheck", "records so far: presents={} in_betweens={} without_in_between={} repeats={} backwards={} stalled={}",
                  counters_.presents, counters_.inBetweens, counters_.withoutInBetween, counters_.repeats,
                  counters_.backwards, counters_.stalled);
  }

  std::int64_t S = 0;
  if (shown != nullptr) {
    const std::uint64_t number = shown->record->number;
    lastShown_ = number;
    if (before) {
      if (number == *before) counters_.repeats += 1;
      if (number < *before) counters_.backwards += 1;
    }
    journal_.observeScreen(core, shown->screen);
    S = fieldsSinceDrawEntry(core, *shown->record);
  } else {
    journal_.observeScreen(core, core.runtime().debugMenu().screenKey(core));
  }
  const std::int64_t drawField = D - S;

  auto presentDrawn = [&] {
    presentCurrent(core, {fields, 1}, shown, nullptr, nullptr, 1.0f, 0);
    lastPresentedDrawField_ = drawField;
  };
  // With one field or fewer there is nothing to place in between, and the shown record is
  // presented as is.
  if (F <= 1) {
    presentDrawn();
    return;
  }
  // Checked in order: no shown record, no previous one, or a previous record that is not older or
  // does not continue to it. Any of these presents the shown record alone and records why.
  HeldCause failure = HeldCause::none;
  if (shown == nullptr) {
    failure = HeldCause::staleShown;
  } else if (previous == nullptr) {
    failure = HeldCause::noPrevious;
  } else if (previous->record->number >= shown->record->number ||
             !continuesTo(previous->record->number, shown->record->number)) {
    failure = HeldCause::chainBreak;
  }
  if (failure != HeldCause::none) {
    counters_.withoutInBetween += 1;
    journal_.record(core, held(failure), true);
    presentDrawn();
    return;
  }

  counters_.inBetweens += 1;
  const std::uint64_t shownNumber = shown->record->number;
  const std::uint64_t previousNumber = previous->record->number;
  const bool cut = cutBetween(previousNumber, shownNumber).has_value();
  // L is the draw-interval length in fields between the two records, falling back to F.
  const std::int64_t L = intervalFields(*previous->record, *shown->record, F);

  InBetweenSource* source = host_.inBetweens(core);
  const bool replays = source != nullptr && source->replays(shownNumber);
  bool used = false;
  bool refused = false;
  bool latencyRule = false;
  // Four cases. A replaying source that covers the interval is used. A replaying source that
  // cannot cover it is refused. A cut is recorded and refuses only when the source replays.
  // Otherwise the verdict judges the pair, and its findings are journaled.
  if (replays && !cut && source->covers(shownNumber, previousNumber, static_cast<std::uint32_t>(L))) {
    used = true;
    latencyRule = true;
  } else if (replays && !cut) {
    journal_.record(core, held(HeldCause::notReplayed), true);
    refused = true;
  } else if (cut) {
    journal_.record(core, held(HeldCause::cut), false);
    refused = replays;
  } else {
    const bool still = verdict_.judge(*previous->record, *shown->record, core.ownerLedger);
    for (const OwnerFinding& f : verdict_.findings()) journal_.record(core, f, !still);
    refused = !still;
    latencyRule = still;
  }
  // Latency starts as S + F - 1 but never below the last latency. It is capped at one field after
  // the last presented draw field, and at L + S. For example, with S = 0, F = 2, L = 2 and a last
  // presentation 2 fields ago, latency is 1, so positions are 1 and 2 and t goes 0.5, then 1.
  if (latencyRule) {
    std::int64_t latency = std::max(S + F - 1, std::int64_t{latency_});
    if (lastPresentedDrawField_) latency = std::min(latency, D - *lastPresentedDrawField_ - 1);
    latency = std::min(latency, L + S);
    latency_ = static_cast<std::int32_t>(latency);
  } else {
    latency_ = static_cast<std::int32_t>(S + F - 1);
  }

  std::vector<const FrameRecord*> records(static_cast<std::size_t>(F), nullptr);
  // position(i) is field i's place in the interval. t is that place divided by L, clamped to 0..1.
  auto position = [&](std::int64_t i) { return S + L + i - latency_; };
  auto tOf = [&](std::int64_t i) {
    return std::clamp(static_cast<float>(position(i)) / static_cast<float>(L), 0.0f, 1.0f);
  };
  const std::span<const std::uint16_t> vram = core.gpuDevice().vram();
  // A composed record is asked for only when the source is used, nothing has been refused, and the
  // position lies strictly inside the interval. A null answer refuses every later field.
  auto request = [&](std::int64_t i) {
    const std::int64_t p = position(i);
    if (!used || refused || p <= 0 || p >= L) return;
    records[static_cast<std::size_t>(i)] =
        source->at(*shown->record, *previous->record, static_cast<std::int32_t>(p), vram);
    if (records[static_cast<std::size_t>(i)] == nullptr) refused = true;
  };
  // The final field is asked for first, then the earlier fields from last to second. If the final
  // record cannot be made, none of the in-between records are used.
  request(F - 1);
  if (F >= 3) {
    for (std::int64_t i = F - 2; i >= 1 && !refused; --i) request(i);
  }

  float previousT = -1.0f;
  // Every field except the last gets an in-between picture, with parts equal to fields for its
  // deadline. inBetween_ is set only while that picture is built.
  for (std::int64_t i = 0; i + 1 < F; ++i) {
    request(i);
    const FrameRecord* between = refused ? nullptr : records[static_cast<std::size_t>(i)];
    const float t = tOf(i);
    inBetween_ = between;
    inBetweenIsFinal_ = false;
    display_.buildInBetween();
    inBetween_ = nullptr;
    dumpPresent(true);
    PresentNote note;
    note.fence = fence_;
    note.shown = shownNumber;
    note.from = previousNumber;
    note.t = t;
    note.n = static_cast<std::int32_t>(L);
    note.fields = fields;
    note.parts = fields;
    note.composed = between != nullptr;
    note.cut = cut;
    note.logic = logic(core);
    display_.showAt(host_.presentDeadline(core, {fields, fields}), note);
    // Counts a field whose t did not advance past the previous one.
    if (between != nullptr && t <= previousT) counters_.stalled += 1;
    previousT = t;
  }

  const float t = tOf(F - 1);
  if (!refused && t <= previousT) counters_.stalled += 1;
  // The last field presents the shown record, with the composed record unless refused and with the
  // previous record as its source unless a cut lies between them.
  presentCurrent(core, {fields, fields}, shown, refused ? nullptr : records.back(), cut ? nullptr : previous, t,
                 static_cast<std::int32_t>(L));
  // When interpolation went through, the field is moved back by the latency so the next latency
  // cap matches what was shown.
  lastPresentedDrawField_ = !cut && !refused ? std::min(drawField, D + F - 1 - latency_) : drawField;
}

// inBetweenIsFinal_ marks that the composed record stands in for a full build. The note names a
// source record and t only while the picture is still between the two records, that is, while t <
// 1.
void FramePresenter::presentCurrent(Core& core, FieldCadence cadence, const SealedRecord* shown,
                                    const FrameRecord* between, const SealedRecord* from, float t, std::int32_t n) {
  inBetween_ = between;
  inBetweenIsFinal_ = between != nullptr;
  display_.build(PresentCompletion::frame);
  inBetween_ = nullptr;
  inBetweenIsFinal_ = false;
  dumpPresent(false);
  PresentNote note;
  note.fence = fence_;
  if (shown != nullptr) note.shown = shown->record->number;
  if (between != nullptr && from != nullptr && t < 1.0f) {
    note.from = from->record->number;
    note.t = t;
  }
  note.n = n;
  note.fields = cadence.fields;
  note.parts = cadence.parts;
  note.composed = between != nullptr;
  note.logic = logic(core);
  display_.showAt(host_.presentDeadline(core, cadence), note);
}

// dumped_ of -1 stops dumping after the cap until the channel is switched off, which resets it to
// 0. Nothing is written before the configured first fence, and paths of 192 bytes or more are
// skipped.
void FramePresenter::dumpPresent(bool interp) {
  if (!kDumpChannel.on()) {
    dumped_ = 0;
    return;
  }
  if (dumped_ < 0) return;
  const long from = psx::config::present_dump_first_fence();
  if (from > 0 && fence_ < static_cast<std::uint64_t>(from)) return;
  if (dumped_ >= kDumpMax) {
    ostrel::info("fps60dump", "cap ({} files) reached, capture stopped", kDumpMax);
    dumped_ = -1;
    return;
  }
  const std::string path = fmt::format("scratch/framedump/f{:06}_{:04}_{}.png", fence_, dumped_, interp ? "interp" : "real");
  if (path.size() >= 192) return;
  if (!psx::platform::Fs::ensureParentDirs(path)) return;
  display_.shot(path);
  dumped_ += 1;
}

void FramePresenter::reportStability() const {
  ostrel::info("playcheck", "records: presents={} in_betweens={} without_in_between={} repeats={} backwards={} stalled={}",
               counters_.presents, counters_.inBetweens, counters_.withoutInBetween, counters_.repeats,
               counters_.backwards, counters_.stalled);
}

// Each distinct record held by the ring, plus current_, ordered by record number.
std::vector<const FrameRecord*> FramePresenter::heldRecords() const {
  std::vector<const FrameRecord*> held;
  for (const SealedRecord& s : ring_) {
    if (s.record != nullptr && std::find(held.begin(), held.end(), s.record) == held.end()) held.push_back(s.record);
  }
  if (std::find(held.begin(), held.end(), current_) == held.end()) held.push_back(current_);
  std::sort(held.begin(), held.end(), [](const FrameRecord* a, const FrameRecord* b) { return a->number < b->number; });
  return held;
}

void FramePresenter::save(psx::platform::BlobWriter& out) const {
  std::vector<const SealedRecord*> saved;
  // Only the two newest ring entries are saved, preceded by their count. The current record is
  // written separately only when it is not the newest saved one, so it is never stored twice.
  for (std::size_t i = kRing - 2; i < kRing; ++i) {
    if (ring_[i].record != nullptr) saved.push_back(&ring_[i]);
  }
  out.u8(static_cast<std::uint8_t>(saved.size()));
  for (const SealedRecord* s : saved) {
    out.u8(s->cut ? 1 : 0);
    out.u8(s->continues ? 1 : 0);
    out.u64(s->screen);
    s->record->save(out);
  }
  const bool currentIsNewest = !saved.empty() && saved.back()->record == current_;
  out.u8(currentIsNewest ? 1 : 0);
  if (!currentIsNewest) current_->save(out);
  writeOptional(out, lastSealed_.has_value(), lastSealed_.value_or(0));
  writeOptional(out, lastShown_.has_value(), lastShown_.value_or(0));
  writeOptional(out, lastPresentedDrawField_.has_value(),
                static_cast<std::uint64_t>(lastPresentedDrawField_.value_or(0)));
  out.u32(static_cast<std::uint32_t>(latency_));
  out.u8(pendingCut_ ? 1 : 0);
  out.u8(pendingBreak_ ? 1 : 0);
  out.u32(static_cast<std::uint32_t>(undrawn_.size()));
  for (const UndrawnWrite& w : undrawn_) {
    out.u32(static_cast<std::uint32_t>(w.rect.x));
    out.u32(static_cast<std::uint32_t>(w.rect.y));
    out.u32(static_cast<std::uint32_t>(w.rect.width));
    out.u32(static_cast<std::uint32_t>(w.rect.height));
    out.u64(w.number);
  }
}

// Reads what save() wrote, in the same order. Saved entries go to the tail of the staged ring and
// records fill staged.records from index 0. Each block is checked with in.ok(), so truncated data
// fails with a message. Undrawn writes are rejected when there are not 24 bytes per entry left, or
// when a rectangle lies outside VRAM.
bool FramePresenter::decode(psx::platform::BlobReader& in, Staged& staged, std::string& error) {
  const std::uint8_t count = in.u8();
  if (!in.ok() || count >= kRing) {
    error = "presenter: its drawing record count does not decode";
    return false;
  }
  auto& records = staged.records;
  auto& ring = staged.ring;
  for (std::uint8_t i = 0; i < count; ++i) {
    SealedRecord& s = ring[kRing - count + i];
    s.cut = in.u8() != 0;
    s.continues = in.u8() != 0;
    s.screen = in.u64();
    if (!in.ok()) {
      error = "presenter: its state is truncated";
      return false;
    }
    if (!records[i].load(in, error)) return false;
    s.record = &records[i];
  }
  const bool currentIsNewest = in.u8() != 0;
  if (!in.ok()) {
    error = "presenter: its state is truncated";
    return false;
  }
  if (currentIsNewest) {
    if (count == 0) {
      error = "presenter: the current record is held with no drawing record";
      return false;
    }
    // The current record is the last ring record decoded, and is otherwise the next record read
    // from the input.
    staged.current = count - 1u;
  } else {
    if (!records[count].load(in, error)) return false;
    staged.current = count;
  }
  auto readOptional = [&](bool& present) {
    present = in.u8() != 0;
    return in.u64();
  };
  bool haveSealed = false, haveShown = false, haveDrawField = false;
  const std::uint64_t lastSealed = readOptional(haveSealed);
  const std::uint64_t lastShown = readOptional(haveShown);
  const std::uint64_t drawField = readOptional(haveDrawField);
  staged.latency = static_cast<std::int32_t>(in.u32());
  if (!in.ok()) {
    error = "presenter: its state is truncated";
    return false;
  }
  // Field numbers take part in signed differences; keep them far from overflow.
  constexpr std::int64_t kFieldLimit = std::int64_t{1} << 62;
  const auto field = static_cast<std::int64_t>(drawField);
  if (haveDrawField && (field > kFieldLimit || field < -kFieldLimit)) {
    error = fmt::format("presenter: its last presented draw field {} lies outside -2^62..2^62", field);
    return false;
  }
  staged.lastSealed = haveSealed ? std::optional<std::uint64_t>(lastSealed) : std::nullopt;
  staged.lastShown = haveShown ? std::optional<std::uint64_t>(lastShown) : std::nullopt;
  staged.lastPresentedDrawField = haveDrawField ? std::optional<std::int64_t>(field) : std::nullopt;
  staged.pendingCut = in.u8() != 0;
  staged.pendingBreak = in.u8() != 0;
  const std::uint32_t writes = in.u32();
  // Each undrawn write takes four u32 fields and one u64, 24 bytes. The count is checked against
  // what remains before any memory is allocated.
  if (!in.ok() || std::uint64_t{writes} * 24 > in.remaining()) {
    error = "presenter: its undrawn writes do not decode";
    return false;
  }
  staged.undrawn.assign(writes, UndrawnWrite{});
  for (UndrawnWrite& w : staged.undrawn) {
    w.rect.x = static_cast<std::int32_t>(in.u32());
    w.rect.y = static_cast<std::int32_t>(in.u32());
    w.rect.width = static_cast<std::int32_t>(in.u32());
    w.rect.height = static_cast<std::int32_t>(in.u32());
    w.number = in.u64();
    // What a record writes is clipped to VRAM, so a held write is too.
    const psx::gpu::VramRect& r = w.rect;
    if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 ||
        std::int64_t{r.x} + r.width > psx::gpu::kVramWidth || std::int64_t{r.y} + r.height > psx::gpu::kVramHeight) {
      error = fmt::format("presenter: an undrawn write of {}x{} at ({}, {}) lies outside the 1024x512 VRAM", r.width,
                          r.height, r.x, r.y);
      return false;
    }
  }
  if (!in.ok()) {
    error = "presenter: its state is truncated";
    return false;
  }
  return true;
}

void FramePresenter::apply(Staged& staged) {
  for (std::size_t i = 0; i < kSlots; ++i) std::swap(slots_[i], staged.records[i]);
  for (std::size_t i = 0; i < kRing; ++i) {
    ring_[i] = staged.ring[i];
    if (ring_[i].record != nullptr)
      ring_[i].record = &slots_[static_cast<std::size_t>(staged.ring[i].record - staged.records.data())];
    staged.ring[i].record = nullptr;
  }
  current_ = &slots_[staged.current];
  lastSealed_ = staged.lastSealed;
  lastShown_ = staged.lastShown;
  lastPresentedDrawField_ = staged.lastPresentedDrawField;
  latency_ = staged.latency;
  pendingCut_ = staged.pendingCut;
  pendingBreak_ = staged.pendingBreak;
  undrawn_ = std::move(staged.undrawn);
  inBetween_ = nullptr;
  inBetweenIsFinal_ = false;
  verdict_.forget();  // restored numbers must not meet groups of records from before
}

// Staging on the heap keeps the presenter untouched when decode() fails, since apply() runs only
// after a full decode.
bool FramePresenter::load(psx::platform::BlobReader& in, std::string& error) {
  auto staged = std::make_unique<Staged>();
  if (!decode(in, *staged, error)) return false;
  apply(*staged);
  return true;
}

}  // namespace psx::frame
