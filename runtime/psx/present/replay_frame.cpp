/*
 * Produces in-between pictures for a title whose draws are two to four fields apart. `beforeDraw`
 * samples the motion tracks and measures the interval since the last draw. When the interval is 2
 * to 4 fields and two motion samples are held, it reruns the draw section at each fraction i/count
 * and captures the packet chain it builds. `sealed` then moves that run into a three-slot ring
 * keyed by record number. `at` finds the slot and assembles a copy of the drawn record with the
 * section's chains replaced by decoded capture entries, caching it per position until the next
 * seal or `forget`. A section that submits after a wait routes its run through `pending_`, so it
 * is sealed one draw later.
 */
#include "runtime/psx/present/replay_frame.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/present/gpu_perf.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/present/packet_chain.h"
#include "runtime/psx/present/widescreen.h"

namespace psx::present {

namespace {
// At most three in-between positions exist, because a four-field interval has positions 1 to 3;
// the arrays of assembled records, caches and failures are sized to match.
constexpr std::size_t kPositions = 3;
// Used as the walker's packet limit, so a chain is never cut short by its length.
constexpr std::uint32_t kNoPacketLimit = 0xFFFFFFFF;

// With no clock the field reads 0, so the interval count in `beforeDraw` comes out 0 and nothing
// is replayed.
std::uint32_t displayField(Core& core) {
  return core.clock() != nullptr ? static_cast<std::uint32_t>(core.clock()->displayField().field) : 0;
}
}  // namespace

ReplayFrame::ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks,
                         std::span<MotionSource* const> sources, const PaletteCycles* cycles)
    : section_(section), motion_(tracks, sources), cycles_(cycles) {}

void ReplayFrame::beforeDraw(Core& core, psx::frame::PresentHost& host) {
  // Outside in-between mode the held motion samples are dropped, so a later interval never blends
  // across the gap. The run is marked incomplete, so `sealed` stores a count of 0.
  if (!host.inBetweenFrames()) {
    motion_.forget();
    current_.complete = false;
    return;
  }
  // The scope times the rest of this call under the replay phase; it stays empty when the host has
  // no cost meter.
  std::optional<GpuPerf::PhaseScope> phase;
  if (GpuPerf* perf = host.costMeter()) phase.emplace(*perf, GpuPerf::replay);
  current_.set.replays = true;
  const std::uint32_t f = displayField(core);
  // A section that submits after a wait keeps the field with its run, and `sealed` writes it to
  // the tap once the run is swapped into `pending_`. Otherwise the draw entry field is written
  // now.
  if (section_.submitsAfterWait()) {
    current_.drawField = f;
  } else {
    core.gpuDevice().tap().record().drawEntryField = static_cast<std::int32_t>(f);
  }
  // For example, a last draw at field 10 and this one at 13 give a count of 3: two in-betweens, at
  // t=1/3 and t=2/3. The first draw, or a field that went backwards, gives 0.
  const std::uint32_t count = lastDrawField_ && f >= *lastDrawField_ ? f - *lastDrawField_ : 0;
  lastDrawField_ = f;
  motion_.sample(core);
  current_.complete = false;
  // One field needs no in-between; five or more are never replayed.
  if (motion_.held() != 2 || count < 2 || count > 4) return;

  // The count is stored before replaying, but `sealed` only uses it once `complete` is set below.
  current_.set.count = count;
  current_.set.rows.sample(core, cycles_);
  // One capture per in-between position, with position i kept at index i - 1; a four-field
  // interval fills three, the most `at` reads.
  current_.set.captures.resize(count - 1);
  for (std::uint32_t i = 1; i < count; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(count);
    // A refused position leaves `complete` false, so `sealed` records a count of 0 and `at` never
    // shows any position of this interval.
    if (!replay(core, host, t, current_.set.captures[i - 1])) {
      counters_[intervalsRefused] += 1;
      motion_.settle(false);
      ostrel::warn("replay", "the draw section's replay at {}/{} refused; the interval is shown as drawn", i, count);
      return;
    }
  }
  counters_[intervalsReplayed] += 1;
  counters_[inBetweensReplayed] += count - 1;
  motion_.settle(true);
  current_.complete = true;
}

// Writes the motion blended at t into a guest redraw, reruns the section, and captures its chain
// and any relinked chains into `capture`. It returns false when the draw or a walk fails.
bool ReplayFrame::replay(Core& core, psx::frame::PresentHost& host, float t, Capture& capture) {
  const PixelSize display = nativeSizeOr320x240(host.projectionPlan().native);
  const JumpBounds bounds = JumpBounds::ofDisplay(display.width, display.height);
  GuestRedraw redraw(core);
  motion_.write(redraw, t, bounds);
  // `replayingAt_` is set only while the section draws, so `relink` accepts heads only then.
  // `relinked_` is cleared first, so heads from the previous position never carry over.
  replayingAt_ = t;
  relinked_.clear();
  const std::optional<std::uint32_t> head = section_.draw(core, redraw);
  replayingAt_.reset();
  // The walk is ended whether or not the draw produced a head.
  core.otTables.endWalk();
  if (!head) return false;

  // Captures come back from ring slots through the swap in `sealed`, so every list still holds an
  // older interval's data and must be emptied.
  capture.packets.clear();
  capture.words.clear();
  capture.places.clear();
  capture.uiPackets.clear();
  capture.fontPackets.clear();
  capture.relinked.clear();
  // A walk that meets a cycle leaves a truncated capture: the position is refused
  // and the capture is never assembled.
  PacketChainWalker walker(EmitMemory(core), kNoPacketLimit);
  if (!walker.capture(*head, capture.packets, capture.words, capture.places)) return false;
  // Packets before `sectionPackets` belong to the section's own chain; each relinked chain is
  // appended after them with its [first, end) range, which `assemble` uses to splice it
  // separately.
  capture.sectionPackets = capture.packets.size();
  for (const std::uint32_t other : relinked_) {
    const std::uint64_t first = capture.packets.size();
    if (!walker.capture(other, capture.packets, capture.words, capture.places)) return false;
    capture.relinked.push_back({other, first, capture.packets.size()});
  }
  // The windows and bounds are kept with the capture so `assemble` can run later without the host.
  capture.windows = frameWindows(host.projectionPlan(), host.pictureLimits(core));
  capture.bounds = bounds;

  // The crop's UI tagging holds for every title; the font tagging only for one with
  // outline fonts.
  const CropUiLayers* crop = host.cropUiLayers(core);
  const OutlineGlyphs* glyphs =
      core.runtime().outlineFonts(core).empty() ? nullptr : core.runtime().outlineGlyphs(core);
  // A packet is tagged UI when the crop layers say so. It is tagged as a font packet when the
  // classifier's result has bit 8 set, and the low byte is taken as the font.
  for (const psx::gpu::CapturedPacket& packet : capture.packets) {
    if (crop != nullptr && crop->showsUi(packet.address)) capture.uiPackets.push_back(packet.address);
    if (glyphs == nullptr) continue;
    const std::optional<std::uint16_t> font = glyphs->classify(packet.address);
    if (font && (*font & 0x100) != 0) {
      capture.fontPackets.push_back({packet.address, static_cast<std::uint8_t>(*font & 0xFF)});
    }
  }
  // Both lists are sorted so `assemble` can look packets up with `binary_search` and
  // `lower_bound`.
  std::sort(capture.uiPackets.begin(), capture.uiPackets.end());
  std::sort(capture.fontPackets.begin(), capture.fontPackets.end());
  return true;
}

// Clearing every slot's record means `setFor` cannot match a restored record that reuses an old
// number. Clearing `cachedFor_` drops every assembled in-between.
void ReplayFrame::forget() {
  motion_.forget();
  for (Run* run : {&current_, &pending_}) {
    run->complete = false;
    run->set.replays = false;
    run->drawField.reset();
  }
  for (Set& set : ring_) {
    set.record.reset();
    set.from.reset();
    set.count = 0;
    set.replays = false;
  }
  lastSealed_.reset();
  lastDrawField_.reset();
  cachedFor_.fill(std::nullopt);
}

void ReplayFrame::relink(std::uint32_t head) {
  // A relink outside `replay` would attach a chain to no capture, so it stops the run.
  if (!replayingAt_) psx::fatalStop("replay", fmt::format("chain 0x{:08X} relinked outside a replay", head));
  relinked_.push_back(head);
}

void ReplayFrame::sealed(Core& core, std::uint64_t record, bool draws) {
  // Records that do not draw neither take a slot nor change `lastSealed_`.
  if (!draws) return;
  const bool waits = section_.submitsAfterWait();
  Run& src = waits ? pending_ : current_;
  // The ring is filled round-robin, so this overwrites the oldest of the three sealed sets.
  Set& slot = ring_[next_];
  next_ = (next_ + 1) % ring_.size();
  slot.record = record;
  // Only a complete run names the previous sealed record and its field count. `covers` and `at`
  // match on these, so an incomplete run is never shown.
  slot.from = src.complete ? lastSealed_ : std::nullopt;
  slot.count = src.complete ? src.set.count : 0;
  slot.replays = src.set.replays;
  // Swapping rather than copying hands the slot's old vectors back to the run for reuse; `replay`
  // clears them.
  std::swap(slot.captures, src.set.captures);
  std::swap(slot.rows, src.set.rows);
  src.complete = false;
  src.set.replays = false;
  src.drawField.reset();
  if (waits) {
    // With a wait, the just-finished run in `current_` becomes `pending_` and is sealed with the
    // next record. Its draw field is written to the tap at that point.
    std::swap(pending_, current_);
    if (pending_.drawField) {
      core.gpuDevice().tap().record().drawEntryField = static_cast<std::int32_t>(*pending_.drawField);
    }
  }
  lastSealed_ = record;
  // A slot was overwritten, so any assembled in-between may now be stale.
  cachedFor_.fill(std::nullopt);
}

// This is a linear search of the three slots. A slot with no record never compares equal, so it
// cannot match.
const ReplayFrame::Set* ReplayFrame::setFor(std::uint64_t record) const {
  for (const Set& set : ring_) {
    if (set.record == record) return &set;
  }
  return nullptr;
}

bool ReplayFrame::replays(std::uint64_t record) const {
  const Set* set = setFor(record);
  return set != nullptr && set->replays;
}

bool ReplayFrame::covers(std::uint64_t record, std::uint64_t previous, std::uint32_t fields) const {
  const Set* set = setFor(record);
  // A set with no `from` never equals `previous`, so an incomplete run never covers an interval.
  return set != nullptr && set->from == previous && set->count == fields;
}

const FrameRecord* ReplayFrame::at(const FrameRecord& shown, const FrameRecord& previous, std::int32_t position,
                                   std::span<const std::uint16_t> vram) {
  const Set* set = setFor(shown.number);
  // Valid positions are 1 to count - 1. For example, count 3 gives positions 1 and 2, and position
  // 2 uses capture index 1 with t = 2/3.
  if (set == nullptr || position <= 0 || static_cast<std::uint32_t>(position) >= set->count) return nullptr;
  const std::size_t k = static_cast<std::size_t>(position - 1);
  if (k >= kPositions || k >= set->captures.size()) return nullptr;
  // A cached result is reused for the same record, including a failure, so a failed assembly is
  // not retried or counted again.
  if (cachedFor_[k] == shown.number) return failed_[k] ? nullptr : &inBetweens_[k];
  const RecordCluts::Between between{&previous, static_cast<float>(position) / static_cast<float>(set->count),
                                     &set->rows};
  const FrameRecord* out = assemble(shown, between, set->captures[k], position, vram);
  cachedFor_[k] = shown.number;
  failed_[k] = out == nullptr;
  counters_[out != nullptr ? inBetweensShown : inBetweensHeld] += 1;
  return out;
}

// Refuses a drawn run that contains a VRAM upload, then decodes capture packets [first, end) into
// `scratch_` with the run's draw state. The splice's replacement span is filled in by `assemble`.
bool ReplayFrame::spliceRun(const FrameRecord& shown, const ChainRun& run, const Capture& capture,
                            std::uint64_t first, std::uint64_t end, std::int32_t position) {
  for (std::uint64_t i = run.begin; i < run.end && i < shown.entries.size(); ++i) {
    if (std::holds_alternative<VramUpload>(shown.entries[i])) {
      ostrel::warn("replay", "record {}'s chain 0x{:08X} bakes an upload the replay cannot redraw", shown.number,
                   run.head);
      return false;
    }
  }
  // The replacement is left empty because later decoding can reallocate `scratch_`; only the start
  // offset is recorded here.
  splices_.push_back({run, {}, 0});
  starts_.push_back(scratch_.size());
  const std::span<const psx::gpu::CapturedPacket> packets =
      std::span(capture.packets).subspan(first, end - first);
  if (!psx::gpu::decodePackets(capture.words, capture.places, packets, run.state, scratch_)) {
    ostrel::warn("replay", "record {}'s in-between {} links a packet that does not draw", shown.number, position);
    return false;
  }
  return true;
}

const FrameRecord* ReplayFrame::assemble(const FrameRecord& shown, const RecordCluts::Between& between,
                                         const Capture& capture, std::int32_t position,
                                         std::span<const std::uint16_t> vram) {
  const ChainRun* sectionRun = nullptr;
  std::size_t accepted = 0;
  // Exactly one chain of the drawn record must be the section's, or the capture could not be
  // placed.
  for (const ChainRun& run : shown.chainRuns) {
    if (section_.linked(run.head)) {
      sectionRun = &run;
      accepted += 1;
    }
  }
  if (accepted != 1) {
    ostrel::warn("replay", "record {} walked {} chains, not exactly one of them the section's", shown.number,
                 shown.chainRuns.size());
    return nullptr;
  }
  scratch_.clear();
  splices_.clear();
  starts_.clear();
  if (!spliceRun(shown, *sectionRun, capture, 0, capture.sectionPackets, position)) return nullptr;
  for (const Relinked& r : capture.relinked) {
    const ChainRun* match = nullptr;
    std::size_t matches = 0;
    for (const ChainRun& run : shown.chainRuns) {
      if (run.head == r.head) {
        match = &run;
        matches += 1;
      }
    }
    // A relinked head must match exactly one drawn chain, and that chain must not be the
    // section's, which is spliced above.
    if (matches != 1 || section_.linked(r.head)) {
      ostrel::warn("replay", "record {} walked no single chain from the relinked head 0x{:08X}", shown.number,
                   r.head);
      return nullptr;
    }
    if (!spliceRun(shown, *match, capture, r.first, r.end, position)) return nullptr;
  }
  const std::span<const Entry> all(scratch_);
  // Spans are taken only after all decoding is done, so `scratch_` can no longer move. Each splice
  // ends where the next one starts, and the last ends at the end of `scratch_`.
  for (std::size_t j = 0; j < splices_.size(); ++j) {
    const std::uint64_t end = j + 1 < splices_.size() ? starts_[j + 1] : scratch_.size();
    splices_[j].replacement = all.subspan(starts_[j], end - starts_[j]);
  }
  // Splices are ordered by where their run begins in the drawn record.
  std::sort(splices_.begin(), splices_.end(),
            [](const ChainSplice& a, const ChainSplice& b) { return a.run.begin < b.run.begin; });

  // The result lives in the slot for this position, so the returned pointer stays valid until that
  // position is assembled again or the frame is destroyed.
  FrameRecord& out = inBetweens_[static_cast<std::size_t>(position - 1)];
  out.splice(shown, splices_);
  out.windows = capture.windows;
  if (between.previous != nullptr) {
    // Moves primitives that the replay left exactly where the drawn frame has them.
    blendResidual(shown, *between.previous, *sectionRun, out, between.t, capture.bounds);
  }

  // The replacement entries now lie in out at each splice's place.
  cluts_.index(shown, between);
  // Each replaced primitive gets its CLUT resolved, and its UI and font tags are taken from the
  // capture's sorted lists. A full CLUT pool refuses the whole in-between.
  for (const ChainSplice& splice : splices_) {
    for (std::uint64_t i = 0; i < splice.replacement.size(); ++i) {
      auto* primitive = std::get_if<DrawPrimitive>(&out.entries[splice.placedAt + i]);
      if (primitive == nullptr) continue;
      if (!cluts_.resolve(out, *primitive, vram)) {
        ostrel::warn("replay", "record {}'s in-between {} filled the CLUT pool", shown.number, position);
        return nullptr;
      }
      primitive->uiLayer = std::binary_search(capture.uiPackets.begin(), capture.uiPackets.end(),
                                              primitive->packetAddress);
      primitive->font.reset();
      if (primitive->textured) {
        const auto font = std::lower_bound(capture.fontPackets.begin(), capture.fontPackets.end(),
                                           FontPacket{primitive->packetAddress, 0});
        if (font != capture.fontPackets.end() && font->address == primitive->packetAddress) {
          primitive->font = font->font;
        }
      }
    }
  }
  return &out;
}

void ReplayFrame::blendResidual(const FrameRecord& shown, const FrameRecord& previous, const ChainRun& run,
                                FrameRecord& out, float t, const JumpBounds& bounds) {
  const ChainRun* earlier = nullptr;
  // The previous record must hold exactly one section chain; with none or several, nothing is
  // blended.
  for (const ChainRun& r : previous.chainRuns) {
    if (!section_.linked(r.head)) continue;
    if (earlier != nullptr) return;  // which of them is the section's is not known
    earlier = &r;
  }
  const auto splice = std::find_if(splices_.begin(), splices_.end(),
                                   [&](const ChainSplice& s) { return s.run.begin == run.begin; });
  if (earlier == nullptr || splice == splices_.end()) return;
  // Clamps both ends to the span's size, so a run beyond the entries gives a shortened or empty
  // span instead of an out-of-range subspan.
  const auto range = [](std::span<const Entry> all, std::uint64_t begin, std::uint64_t end) {
    return all.subspan(std::min<std::uint64_t>(begin, all.size()), std::min<std::uint64_t>(end, all.size()) -
                                                                         std::min<std::uint64_t>(begin, all.size()));
  };
  // This is the section's replacement inside `out`, the only entries the blend may move.
  const std::span<Entry> replayed = std::span(out.entries).subspan(splice->placedAt, splice->replacement.size());
  const std::size_t moved = residual_.blend(replayed, range(shown.entries, run.begin, run.end),
                                            range(previous.entries, earlier->begin, earlier->end), t, bounds);
  ostrel::debug("replay", "record {}'s in-between at t={:.2f}: {} primitive(s) moved at the record", shown.number, t,
                moved);
}

void ReplayFrame::report() const {
  // Logs the five counters once and then the motion set's own report.
  ostrel::info("replay",
               "run-end: {} interval(s) replayed ({} in-between(s)), {} refused by the section; {} in-between(s) "
               "shown, {} held at assembly",
               counters_[intervalsReplayed], counters_[inBetweensReplayed], counters_[intervalsRefused],
               counters_[inBetweensShown], counters_[inBetweensHeld]);
  motion_.report();
}

}  // namespace psx::present
