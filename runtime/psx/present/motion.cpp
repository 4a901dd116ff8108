/*
 * Snapshots tables of moving records out of guest memory and writes an in-between state of each
 * record into a guest redraw. Each sample() turns the last snapshot into previous_ and reads a new
 * current_, storing every track's records, key words and field words flat, with trackEnd marking
 * where each track stops; sources then sample themselves. write() pairs records by address and key
 * across the two snapshots, blends their fields word by word or through the track's rule, and adds
 * to pending_, which settle() commits to totals_ or drops.
 */
#include "runtime/psx/present/motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/present/guest_redraw.h"

namespace psx::present {
namespace {

// Round to nearest, ties to even (the default floating-point mode).
std::int64_t nearestWhole(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// The blend is done in double and rounded, and the cast keeps the low 32 bits, so a negative
// result comes back in two's complement. Example: p 10, c 20, t 0.25 gives 12.5, which rounds to
// 12.
std::uint32_t linear(std::int64_t p, std::int64_t c, float t) {
  return static_cast<std::uint32_t>(nearestWhole(static_cast<double>(p) + static_cast<double>(c - p) * t));
}

// Shifting down and narrowing to 16 bits reads that half as signed, so 0xFFFF becomes -1.
std::int16_t signedHalf(std::uint32_t word, int shift) { return static_cast<std::int16_t>(word >> shift); }

// One half as an angle of 4096 units: the shortest way round, from p's whole half.
std::uint32_t angleHalf(std::uint32_t p, std::uint32_t c, int shift, float t) {
  // The step is taken on the low 12 bits modulo 4096 and moved into -2047..2048, but it is added
  // to p's whole half. Example: p 4000, c 100 gives a step of 196; at t 0.5 the result is 4098,
  // not wrapped below 4096.
  const std::uint32_t ph = (p >> shift) & 0xFFFF, ch = (c >> shift) & 0xFFFF;
  std::int32_t delta = static_cast<std::int32_t>(((ch & 0xFFF) - (ph & 0xFFF)) & 0xFFF);
  if (delta > 2048) delta -= 4096;
  return static_cast<std::uint32_t>(nearestWhole(static_cast<double>(ph) + static_cast<double>(delta) * t)) & 0xFFFF;
}

std::uint32_t linearHalf(std::uint32_t p, std::uint32_t c, int shift, float t) {
  return linear(signedHalf(p, shift), signedHalf(c, shift), t) & 0xFFFF;
}

}  // namespace

std::uint32_t blendedWord(Motion motion, std::uint32_t p, std::uint32_t c, float t) {
  const auto sp = static_cast<std::int32_t>(p), sc = static_cast<std::int32_t>(c);
  switch (motion) {
    case Motion::Linear:
      return linear(sp, sc, t);
    case Motion::Halves:
      return linearHalf(p, c, 16, t) << 16 | linearHalf(p, c, 0, t);
    case Motion::LowHalf:
      return (c & 0xFFFF0000) | linearHalf(p, c, 0, t);
    case Motion::Descending:
      // A rise from p to c is shown at once. Example: p 5, c 100 gives 100; p 100, c 5 at t 0.5
      // gives 52, since 52.5 rounds to even.
      return sc > sp ? c : linear(sp, sc, t);
    case Motion::Angles:
      return angleHalf(p, c, 16, t) << 16 | angleHalf(p, c, 0, t);
    case Motion::LowAngle:
      return (c & 0xFFFF0000) | angleHalf(p, c, 0, t);
    case Motion::Bytes: {
      std::uint32_t out = c & 0xFF000000;
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t pb = (p >> shift) & 0xFF, cb = (c >> shift) & 0xFF;
        // A step of exactly 128 goes forward. Example: byte 250 to 4 is a step of 10, so at t 0.5
        // the byte is 255.
        std::int32_t delta = static_cast<std::int32_t>((cb - pb) & 0xFF);
        if (delta > 128) delta -= 256;
        const auto v = static_cast<std::uint32_t>(nearestWhole(static_cast<double>(pb) + static_cast<double>(delta) * t));
        out |= (v & 0xFF) << shift;
      }
      return out;
    }
  }
  // A value outside the listed motions keeps the current word.
  return c;
}

std::uint32_t MotionTrack::extent() const {
  // Computed in 64 bits so an offset near 2^32 plus its width cannot wrap. Example: stride 0 and a
  // field at offset 12 give 16.
  std::uint64_t bytes = std::max<std::uint64_t>(stride, 4);
  for (const Field& f : fields) bytes = std::max<std::uint64_t>(bytes, std::uint64_t{f.offset} + 4);
  for (const Key& k : keys) bytes = std::max<std::uint64_t>(bytes, std::uint64_t{k.offset} + 4);
  for (const ByteTest* test : {&stop, &filter}) {
    if (test->on) bytes = std::max<std::uint64_t>(bytes, std::uint64_t{test->offset} + 1);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFF));
}

// totals_ and pending_ hold one count per track, then one per source, which is why sources are
// indexed after tracks_.size().
MotionSet::MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource* const> sources)
    : tracks_(tracks),
      sources_(sources),
      totals_(tracks.size() + sources.size()),
      pending_(tracks.size() + sources.size()),
      unsampleable_(tracks.size(), false) {}

void MotionSet::sample(Core& core) {
  // The swap makes the last snapshot the previous one and reuses the older snapshot's vectors,
  // whose clears keep their capacity.
  std::swap(previous_, current_);
  current_.records.clear();
  current_.wordStart.clear();
  current_.words.clear();
  current_.trackEnd.clear();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    sampleTrack(core, i, current_);
    // An end is pushed for every track even when its sampling stopped early, so trackEnd always
    // has one entry per track.
    current_.trackEnd.push_back(current_.records.size());
  }
  for (MotionSource* source : sources_) source->sample(core);
  // Snapshots held, capped at 2: 0 becomes 1, while 1 and 2 become 2.
  held_ = std::min(held_, 1) + 1;
}

void MotionSet::sampleTrack(Core& core, std::size_t index, Sample& sample) {
  const MotionTrack& track = tracks_[index];
  std::uint32_t base = track.address;
  const std::uint32_t extent = track.extent();
  // A record is read straight from guest storage, so every byte it reads must be
  // there: a table that runs into I/O space or off the end of RAM ends at that record.
  const auto unsampleable = [&](std::uint32_t at, std::uint32_t bytes) {
    // Warns only on the first failing pass, so a table that keeps running off memory logs once.
    if (!unsampleable_[index]) {
      ostrel::warn("motion", "{}: record 0x{:08X} is not guest memory for its {} bytes; the table ends there",
                   track.name, at, bytes);
    }
    unsampleable_[index] = true;
  };
  if (track.indirect) {
    const std::uint8_t* pointer = core.host_ptr({track.address, 4});
    if (pointer == nullptr) {
      unsampleable(track.address, 4);
      return;
    }
    std::memcpy(&base, pointer, 4);
  }
  if (track.liveness != nullptr) track.liveness->sample(core);
  const auto wordAt = [](const std::uint8_t* record, std::uint32_t offset) {
    std::uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
  };
  for (std::uint32_t i = 0; i < track.count; ++i) {
    // Addresses step by stride in 32-bit arithmetic; each record is fetched over extent bytes, so
    // every tested byte, key and field lies inside the pointer.
    const std::uint32_t rec = base + i * track.stride;
    const std::uint8_t* bytes = core.host_ptr({rec, extent});
    if (bytes == nullptr) {
      unsampleable(rec, extent);
      return;
    }
    if (track.stop.on && bytes[track.stop.offset] >= track.stop.low && bytes[track.stop.offset] <= track.stop.high) {
      break;
    }
    if (track.filter.on &&
        (bytes[track.filter.offset] < track.filter.low || bytes[track.filter.offset] > track.filter.high)) {
      continue;
    }
    if (track.liveness != nullptr && !track.liveness->live(rec)) continue;
    // The pairing walk in write steps both snapshots by ascending address, so it expects table
    // order to ascend.
    sample.records.push_back(rec);
    sample.wordStart.push_back(sample.words.size());
    // Words per record: masked keys, then the key-source word, then fields; keyWords counts the
    // leading ones.
    for (const MotionTrack::Key& key : track.keys) sample.words.push_back(wordAt(bytes, key.offset) & key.mask);
    if (track.keySource != nullptr) sample.words.push_back(track.keySource->key(core, rec));
    for (const MotionTrack::Field& field : track.fields) sample.words.push_back(wordAt(bytes, field.offset));
  }
  // Cleared only after a pass that met no unreadable record, one ended by a stop byte included.
  unsampleable_[index] = false;
}

std::uint32_t MotionSet::keyWords(const MotionTrack& track) const {
  return static_cast<std::uint32_t>(track.keys.size()) + (track.keySource != nullptr ? 1 : 0);
}

void MotionSet::write(GuestRedraw& redraw, float t, const JumpBounds& bounds) const {
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const MotionTrack& track = tracks_[i];
    const std::uint32_t k = keyWords(track);
    const std::size_t fields = track.fields.size();
    // With fewer than two snapshots the previous range stays empty, so nothing pairs and every
    // record counts as unpaired.
    std::uint64_t c = i == 0 ? 0 : current_.trackEnd[i - 1];
    const std::uint64_t cEnd = current_.trackEnd[i];
    std::uint64_t p = 0, pEnd = 0;
    if (held_ >= 2) {
      p = i == 0 ? 0 : previous_.trackEnd[i - 1];
      pEnd = previous_.trackEnd[i];
    }
    const std::uint64_t records = cEnd - c;
    std::uint64_t paired = 0, jumped = 0;
    // The lower address has no partner and is passed. Example: previous 0x100, 0x140 and current
    // 0x140, 0x180 pair only 0x140, so 1 of 2 records is paired.
    while (p < pEnd && c < cEnd) {
      const std::uint32_t pa = previous_.records[p], ca = current_.records[c];
      if (pa < ca) {
        ++p;
        continue;
      }
      if (ca < pa) {
        ++c;
        continue;
      }
      const std::uint32_t* pw = previous_.words.data() + previous_.wordStart[p];
      const std::uint32_t* cw = current_.words.data() + current_.wordStart[c];
      ++p;
      ++c;
      // Different keys mean the slot holds another object, so the record is left as drawn and
      // counts as unpaired.
      if (!std::equal(pw, pw + k, cw)) continue;
      ++paired;
      const std::span<const std::uint32_t> before(pw + k, fields), after(cw + k, fields);
      // A jump is shown where the earlier frame had the record, until the frame that moved it.
      if (track.rule != nullptr && bounds.on() && track.rule->jumps({ca, before, after}, bounds)) {
        ++jumped;
        for (std::size_t f = 0; f < fields; ++f) redraw.writeWord(ca + track.fields[f].offset, before[f]);
      } else if (track.rule != nullptr) {
        // Zeroed first, so a field the rule does not write goes out as 0.
        scratch_.assign(fields, 0);
        track.rule->blend({ca, before, after}, t, scratch_);
        for (std::size_t f = 0; f < fields; ++f) redraw.writeWord(ca + track.fields[f].offset, scratch_[f]);
      } else {
        for (std::size_t f = 0; f < fields; ++f) {
          redraw.writeWord(ca + track.fields[f].offset, blendedWord(track.fields[f].motion, before[f], after[f], t));
        }
      }
    }
    ostrel::debug("motion", "{}: {} of {} records paired at t={:.2f}", track.name, paired, records, t);
    if (jumped != 0) {
      ostrel::debug("motion", "{}: {} record(s) jumped beyond {:.1f} x {:.1f}; held where the earlier frame has them",
                    track.name, jumped, bounds.across, bounds.down);
    }
    // Counts wait in pending_ until settle decides whether this frame is kept.
    pending_[i].draws += records;
    pending_[i].unpaired += records - paired;
  }
  for (std::size_t j = 0; j < sources_.size(); ++j) {
    const MotionCount counted = sources_[j]->write(redraw, t);
    pending_[tracks_.size() + j].draws += counted.draws;
    pending_[tracks_.size() + j].unpaired += counted.unpaired;
  }
}

void MotionSet::settle(bool keep) {
  // Pending counts are always reset, so a dropped frame's writes never reach the totals.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (keep) {
      totals_[i].draws += pending_[i].draws;
      totals_[i].unpaired += pending_[i].unpaired;
    }
    pending_[i] = {};
  }
}

std::optional<MotionRule::Samples> MotionSet::pairedRecord(std::size_t track, std::uint32_t record) const {
  if (held_ < 2 || track >= tracks_.size()) return std::nullopt;
  const auto find = [&](const Sample& s) -> std::optional<std::uint64_t> {
    const std::uint64_t first = track == 0 ? 0 : s.trackEnd[track - 1];
    // A linear search of the track's slice in each snapshot.
    for (std::uint64_t r = first; r < s.trackEnd[track]; ++r) {
      if (s.records[r] == record) return r;
    }
    return std::nullopt;
  };
  const auto p = find(previous_), c = find(current_);
  if (!p || !c) return std::nullopt;
  const std::uint32_t k = keyWords(tracks_[track]);
  const std::size_t fields = tracks_[track].fields.size();
  const std::uint32_t* pw = previous_.words.data() + previous_.wordStart[*p];
  const std::uint32_t* cw = current_.words.data() + current_.wordStart[*c];
  // Same address with different keys is no pair, as in write; the spans point into the snapshot
  // word vectors.
  if (!std::equal(pw, pw + k, cw)) return std::nullopt;
  return MotionRule::Samples{record, {pw + k, fields}, {cw + k, fields}};
}

void MotionSet::report() const {
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    ostrel::info("motion", "run-end: {}: {} of {} record draw(s) unpaired", tracks_[i].name, totals_[i].unpaired,
                 totals_[i].draws);
  }
  for (std::size_t j = 0; j < sources_.size(); ++j) {
    const MotionCount& total = totals_[tracks_.size() + j];
    ostrel::info("motion", "run-end: {}: {} of {} item draw(s) unpaired", sources_[j]->name(), total.unpaired,
                 total.draws);
  }
}

void TransformRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
  // Eight words: the packed matrix, then three signed translation words.
  if (samples.previous.size() < 8 || samples.current.size() < 8 || out.size() < 8) {
    std::copy_n(samples.current.begin(), std::min(samples.current.size(), out.size()), out.begin());
    return;
  }
  ViewTransform a, b;
  for (std::size_t i = 0; i < 5; ++i) {
    a.matrix[i] = samples.previous[i];
    b.matrix[i] = samples.current[i];
  }
  for (std::size_t i = 0; i < 3; ++i) {
    a.translation[i] = static_cast<std::int32_t>(samples.previous[5 + i]);
    b.translation[i] = static_cast<std::int32_t>(samples.current[5 + i]);
  }
  // The blended matrix goes out first; with viewTranslation the translation is computed with it.
  const PackedMatrix m = scaledRows_ ? scaledRowsBetween(a.matrix, b.matrix, t) : rotationBetween(a.matrix, b.matrix, t);
  std::copy(m.begin(), m.end(), out.begin());
  if (viewTranslation_) {
    const auto moved = viewTranslationBetween(a, b, m, t);
    for (std::size_t i = 0; i < 3; ++i) out[5 + i] = static_cast<std::uint32_t>(moved[i]);
  } else {
    for (std::size_t i = 0; i < 3; ++i) out[5 + i] = linear(a.translation[i], b.translation[i], t);
  }
}

namespace {
ViewTransform transformOf(std::span<const std::uint32_t> words) {
  ViewTransform v;
  for (std::size_t i = 0; i < 5; ++i) v.matrix[i] = words[i];
  for (std::size_t i = 0; i < 3; ++i) v.translation[i] = static_cast<std::int32_t>(words[5 + i]);
  return v;
}
}  // namespace

bool TransformRule::jumps(const Samples& samples, const JumpBounds& bounds) const {
  // Too few words never counts as a jump.
  if (samples.previous.size() < 8 || samples.current.size() < 8) return false;
  const ViewTransform a = transformOf(samples.previous), b = transformOf(samples.current);
  if (viewTranslation_) return viewCut(a, b, bounds);
  // An object's place is its translation; how it turns is no jump.
  const auto delta = [&](std::size_t i) { return double(b.translation[i]) - double(a.translation[i]); };
  return bounds.jumps(delta(0), delta(1), delta(2));
}

std::uint32_t RingRule::periodsOf(const Samples& samples, std::size_t field) const {
  // In pair mode the periods word is the one after the value, taken from the current snapshot.
  return fixedPeriods_ ? periods_ : samples.current[field + 1];
}

std::optional<double> RingRule::exactHalf(const Samples& samples, std::size_t field, Halfword half, float t) const {
  const int shift = half == Halfword::high ? 16 : 0;
  const std::int64_t period = (periodsOf(samples, field) >> shift) & 0xFFFF;
  if (period == 0) return std::nullopt;
  const std::int64_t a = ((samples.previous[field] >> shift) & 0xFFFF) % period;
  const std::int64_t b = ((samples.current[field] >> shift) & 0xFFFF) % period;
  // Both ends are reduced into [0, period) and the step turned the shorter way. Example: period
  // 360, a 350, b 10 gives d 20; at t 0.5 that is 360, which fmod makes 0.
  std::int64_t d = (((b - a) % period) + period) % period;
  if (d > period / 2) d -= period;
  double v = std::fmod(static_cast<double>(a) + static_cast<double>(d) * t, static_cast<double>(period));
  if (v < 0) v += static_cast<double>(period);
  return v;
}

void RingRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
  // f + step <= fields keeps a trailing value without its periods word from being read; out keeps
  // whatever it held there.
  const std::size_t step = fixedPeriods_ ? 1 : 2;
  const std::size_t fields = std::min({samples.previous.size(), samples.current.size(), out.size()});
  for (std::size_t f = 0; f + step <= fields; f += step) {
    const std::uint32_t periods = periodsOf(samples, f);
    std::uint32_t word = 0;
    for (const Halfword half : {Halfword::low, Halfword::high}) {
      const int shift = half == Halfword::high ? 16 : 0;
      const auto v = exactHalf(samples, f, half, t);
      // A half with no period keeps its current value.
      std::uint32_t value = (samples.current[f] >> shift) & 0xFFFF;
      if (v) {
        const std::int64_t period = (periods >> shift) & 0xFFFF;
        // Rounding can reach the period, as 359.6 becomes 360, so the modulo brings it to 0.
        value = static_cast<std::uint32_t>(nearestWhole(*v) % period);
      }
      word |= value << shift;
    }
    out[f] = word;
    if (!fixedPeriods_) out[f + 1] = periods;
  }
}

}  // namespace psx::present
