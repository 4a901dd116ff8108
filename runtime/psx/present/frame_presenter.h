// Turns the GPU capture of each guest frame into what each display field shows.
// Once per guest frame the title commits: the record in progress is sealed into
// one of five slots, drawing records are kept in a ring of three, and either the
// new record is shown once (plain path) or, with in-between frames on, every
// display field of the frame shows the drawn record or an in-between record the
// title's replay synthesises. Every show goes through the display presenter, due
// at the time the title's pacing gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/frame/timing.h"
#include "runtime/psx/present/display_presenter.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/ownership_verdict.h"
#include "runtime/psx/present/widescreen.h"
#include "runtime/psx/record/frame_record.h"

class Core;
class GpuPerf;

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::frame {

// The title's in-between source (its replay of the draw section).
class InBetweenSource {
 public:
  virtual ~InBetweenSource() = default;
  virtual void sealed(Core& core, std::uint64_t record, bool draws) = 0;
  virtual bool replays(std::uint64_t record) const = 0;
  virtual bool covers(std::uint64_t record, std::uint64_t previous, std::uint32_t fields) const = 0;
  // The in-between record at position (0 < position < interval), or null; valid until the next sealed.
  virtual const psx::present::FrameRecord* at(const psx::present::FrameRecord& shown,
                                              const psx::present::FrameRecord& previous, std::int32_t position,
                                              std::span<const std::uint16_t> vram) = 0;
  // After a save state is loaded: what was sampled before belongs to another past.
  virtual void forget() {}
};

// What a commit needs of the Game and the title; the Game implements it.
class PresentHost {
 public:
  virtual ~PresentHost() = default;
  // The render path is "record" and the in-between setting is on.
  virtual bool inBetweenFrames() = 0;
  virtual const psx::present::GuestProjectionPlan& projectionPlan() = 0;
  virtual psx::present::PictureLimits pictureLimits(Core& core) = 0;
  virtual const psx::present::CropUiLayers* cropUiLayers(Core& core) = 0;
  // Outline text marks the record's glyphs; the bug report looks at the sealed record.
  virtual void recordSealed(Core& core, psx::present::FrameRecord& record) = 0;
  // The title's due time of a show (its pacing also advances the emulated clock).
  virtual std::optional<double> presentDeadline(Core& core, FieldCadence cadence) = 0;
  // Null when the title makes no in-betweens.
  virtual InBetweenSource* inBetweens(Core& core) = 0;
  // The machine's frame-cost meter; null where none is kept.
  virtual GpuPerf* costMeter() { return nullptr; }
};

class FramePresenter {
 public:
  static constexpr std::size_t kSlots = 5;
  static constexpr std::size_t kRing = 3;
  static constexpr std::int32_t kDumpMax = 600;

  struct SealedRecord {
    psx::present::FrameRecord* record = nullptr;
    bool cut = false;
    bool continues = false;
    std::uint64_t screen = 0;
  };
  struct UndrawnWrite {
    psx::gpu::VramRect rect;
    std::uint64_t number = 0;
  };
  struct Counters {
    std::uint64_t presents = 0, inBetweens = 0, withoutInBetween = 0, repeats = 0, backwards = 0, stalled = 0;
  };

  FramePresenter(psx::present::DisplayPresenter& display, PresentHost& host, psx::present::OwnerJournal& journal);
  FramePresenter(const FramePresenter&) = delete;
  FramePresenter& operator=(const FramePresenter&) = delete;

  void commit(Core* core, int fields);
  void commitUnpresented() { ++fence_; }
  // Completes the scheduled show (the pacer takes a field deadline after it).
  void finishShow() { display_.finishShow(); }
  void reportStability() const;
  // The save-state part. decode checks a part into staging and changes nothing;
  // apply installs it. load is both.
  struct Staged {
    std::array<psx::present::FrameRecord, kSlots> records;
    std::array<SealedRecord, kRing> ring{};  // records point into records above
    std::size_t current = 0;
    std::optional<std::uint64_t> lastSealed, lastShown;
    std::optional<std::int64_t> lastPresentedDrawField;
    std::int32_t latency = 1;
    bool pendingCut = false, pendingBreak = false;
    std::vector<UndrawnWrite> undrawn;

    Staged() = default;
    Staged(const Staged&) = delete;  // the ring points into this object
    Staged& operator=(const Staged&) = delete;
  };
  void save(psx::platform::BlobWriter& out) const;
  static bool decode(psx::platform::BlobReader& in, Staged& staged, std::string& error);
  void apply(Staged& staged);
  bool load(psx::platform::BlobReader& in, std::string& error);
  std::vector<const psx::present::FrameRecord*> heldRecords() const;

  // Read by the record render path while a picture is built.
  const psx::present::FrameRecord* current() const { return current_; }
  const psx::present::FrameRecord* inBetween() const { return inBetween_; }
  bool inBetweenIsFinal() const { return inBetweenIsFinal_; }

  // Interval queries.
  const SealedRecord* sealed(std::uint64_t number) const;
  bool continuesTo(std::uint64_t a, std::uint64_t b) const;
  std::optional<std::uint64_t> cutBetween(std::uint64_t a, std::uint64_t b) const;
  std::int64_t fieldsSinceDrawEntry(Core& core, const psx::present::FrameRecord& record) const;
  static std::int64_t intervalFields(const psx::present::FrameRecord& earlier, const psx::present::FrameRecord& later,
                                     std::int64_t fallback);
  const SealedRecord* shownRecord(const psx::gpu::RecordRect& rect) const;

  std::uint64_t fence() const { return fence_; }
  std::int32_t latency() const { return latency_; }
  const Counters& counters() const { return counters_; }
  const std::array<SealedRecord, kRing>& ring() const { return ring_; }
  const std::vector<UndrawnWrite>& undrawn() const { return undrawn_; }
  std::optional<std::uint64_t> lastShown() const { return lastShown_; }
  std::int32_t dumped() const { return dumped_; }

 private:
  psx::present::FrameRecord& freeSlot();
  void commitSealed(Core& core, psx::present::FrameRecord& record, int fields);
  void holdUndrawnWrites(const psx::present::FrameRecord& record);
  void presentRecords(Core& core, int fields);
  void presentCurrent(Core& core, FieldCadence cadence, const SealedRecord* shown,
                      const psx::present::FrameRecord* between, const SealedRecord* from, float t, std::int32_t n);
  void dumpPresent(bool interp);
  std::int32_t logic(Core& core) const;

  psx::present::DisplayPresenter& display_;
  PresentHost& host_;
  psx::present::OwnerJournal& journal_;

  std::uint64_t fence_ = 0;
  std::int32_t dumped_ = 0;
  std::int32_t latency_ = 1;
  std::optional<std::int64_t> lastPresentedDrawField_;
  std::array<psx::present::FrameRecord, kSlots> slots_;
  psx::present::FrameRecord* current_ = &slots_[0];
  std::array<SealedRecord, kRing> ring_{};  // oldest first
  std::vector<UndrawnWrite> undrawn_;
  std::optional<std::uint64_t> lastSealed_;
  bool pendingCut_ = false;
  bool pendingBreak_ = false;
  std::optional<std::uint64_t> lastShown_;
  psx::present::OwnershipVerdict verdict_;
  const psx::present::FrameRecord* inBetween_ = nullptr;
  bool inBetweenIsFinal_ = false;
  Counters counters_;
};

}  // namespace psx::frame
