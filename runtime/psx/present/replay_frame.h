// In-between frames of a title that draws every second to fourth field: before each
// real draw the title's moving records are sampled, and for every in-between
// position of the interval since the previous draw the title's draw section runs
// again in a guest redraw with the records blended, its packet chain captured. When
// the presenter needs an in-between picture, a copy of the drawn record is made
// with the section's chain replaced by the decoded capture. Any refusal shows the
// drawn record instead and logs one warning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/gpu/gp0_draw_state.h"
#include "runtime/psx/present/frame_presenter.h"
#include "runtime/psx/present/motion.h"
#include "runtime/psx/present/record_cluts.h"
#include "runtime/psx/present/residual_motion.h"
#include "runtime/psx/record/frame_record.h"

class Core;

namespace psx::present {

class GuestRedraw;

// The title's draw section.
class ReplaySection {
 public:
  ReplaySection() = default;
  virtual ~ReplaySection() = default;
  // Runs the draw code for one frame inside the sandbox; the guest address of the
  // head link of the chain it built, none when the draw failed.
  virtual std::optional<std::uint32_t> draw(Core& core, GuestRedraw& redraw) const = 0;
  // Whether a chain head is one the section built recently.
  virtual bool linked(std::uint32_t head) const = 0;
  // Whether the chain drawn in one guest frame reaches the GPU only in the next.
  virtual bool submitsAfterWait() const { return false; }

 protected:
  ReplaySection(const ReplaySection&) = default;
  ReplaySection& operator=(const ReplaySection&) = default;
};

class ReplayFrame final : public psx::frame::InBetweenSource {
 public:
  struct Relinked {
    std::uint32_t head = 0;
    std::uint64_t first = 0, end = 0;
  };
  struct FontPacket {
    std::uint32_t address = 0;
    std::uint8_t font = 0;
    friend auto operator<=>(const FontPacket&, const FontPacket&) = default;
  };
  // One replayed position's capture.
  struct Capture {
    std::vector<psx::gpu::CapturedPacket> packets;
    std::vector<std::uint32_t> words;
    std::vector<std::optional<GtePlace>> places;
    RecordWindows windows;
    std::vector<std::uint32_t> uiPackets;  // sorted
    std::vector<FontPacket> fontPackets;   // sorted
    std::uint64_t sectionPackets = 0;
    std::vector<Relinked> relinked;
    JumpBounds bounds;  // of the replayed frame's display
  };
  // One sealed drawing record's replay.
  struct Set {
    std::optional<std::uint64_t> record;
    std::optional<std::uint64_t> from;  // the previous drawing record, when fully replayed
    std::uint32_t count = 0;            // fields of the replayed interval, 0 when none
    bool replays = false;
    std::vector<Capture> captures;  // position i at i - 1
    CycledRows rows;
  };
  struct Run {
    Set set;
    bool complete = false;
    std::optional<std::uint32_t> drawField;
  };
  struct Interval {
    std::uint64_t record = 0, previous = 0;
    std::uint32_t fields = 0;
  };
  enum Counter : std::size_t {
    intervalsReplayed,
    intervalsRefused,
    inBetweensReplayed,
    inBetweensShown,
    inBetweensHeld,
    kCounters
  };

  // Borrows the section, tracks, sources and cycles; they must outlive the frame.
  ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks,
              std::span<MotionSource* const> sources, const PaletteCycles* cycles);

  // Before the title's draw section runs for real; host answers whether in-betweens
  // are on and gives the frame windows, crop layers and outline classifier.
  void beforeDraw(Core& core, psx::frame::PresentHost& host);
  // After a save state is loaded: the next interval is not replayed, and nothing
  // replayed or assembled before the load is shown again (the restored records
  // reuse the numbers of records drawn before it).
  void forget() override;
  // A title's draw code reports another chain head it linked during a replay.
  void relink(std::uint32_t head);

  // --- psx::frame::InBetweenSource ---
  void sealed(Core& core, std::uint64_t record, bool draws) override;
  bool replays(std::uint64_t record) const override;
  bool covers(std::uint64_t record, std::uint64_t previous, std::uint32_t fields) const override;
  const FrameRecord* at(const FrameRecord& shown, const FrameRecord& previous, std::int32_t position,
                        std::span<const std::uint16_t> vram) override;

  const Set* setFor(std::uint64_t record) const;
  bool covers(const Interval& interval) const { return covers(interval.record, interval.previous, interval.fields); }
  void report() const;

  const std::array<std::uint64_t, kCounters>& counters() const { return counters_; }
  const MotionSet& motion() const { return motion_; }
  const Run& current() const { return current_; }
  std::optional<std::uint32_t> lastDrawField() const { return lastDrawField_; }

 private:
  bool replay(Core& core, psx::frame::PresentHost& host, float t, Capture& capture);
  const FrameRecord* assemble(const FrameRecord& shown, const RecordCluts::Between& between, const Capture& capture,
                              std::int32_t position, std::span<const std::uint16_t> vram);
  bool spliceRun(const FrameRecord& shown, const ChainRun& run, const Capture& capture, std::uint64_t first,
                 std::uint64_t end, std::int32_t position);
  // Moves what the replay drew where the drawn frame has it (draw code animated from
  // state no motion track holds) from where the previous frame had it.
  void blendResidual(const FrameRecord& shown, const FrameRecord& previous, const ChainRun& run, FrameRecord& out,
                     float t, const JumpBounds& bounds);

  const ReplaySection& section_;
  MotionSet motion_;
  const PaletteCycles* cycles_;
  std::optional<std::uint32_t> lastDrawField_;
  std::optional<float> replayingAt_;
  std::vector<std::uint32_t> relinked_;
  Run current_;
  Run pending_;
  std::optional<std::uint64_t> lastSealed_;
  std::array<Set, 3> ring_;
  std::uint64_t next_ = 0;
  std::array<FrameRecord, 3> inBetweens_;
  std::array<std::optional<std::uint64_t>, 3> cachedFor_;
  std::array<bool, 3> failed_{};
  RecordCluts cluts_;
  ResidualMotion residual_;
  std::vector<Entry> scratch_;
  std::vector<ChainSplice> splices_;
  std::vector<std::uint64_t> starts_;
  std::array<std::uint64_t, kCounters> counters_{};
};

}  // namespace psx::present
