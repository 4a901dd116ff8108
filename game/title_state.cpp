/*
 * Saves and restores the title's section of a save state: the frame driver's per-field owners plus
 * the session's scene-cut, disc-read, overlay and draw-replay bookkeeping. save copies the owners'
 * private fields into a TitleStaged and writes them in one fixed order. stage decodes and
 * validates bytes into a fresh TitleStaged without touching any owner. check compares the staged
 * overlay slots with the file's code images, and applyStaged writes everything back; both do
 * nothing until stage has succeeded. afterRestore then rebinds each loaded overlay slot to an
 * identity from the core's image catalogue.
 */
#include "game/title_state.h"

#include <typeinfo>

#include <fmt/format.h>

#include "game/debug/level_warp.h"
#include "game/title.h"
#include "game/title_runtime.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

namespace {
// The only nonzero continuation a staged resource-load wait may carry; read rejects any other.
constexpr std::uint32_t kLoadContinuation = 0x80032074;
// The only nonzero continuation a staged audio wait may carry.
constexpr std::uint32_t kAudioContinuation = 0x8003C94C;
// Byte written for an empty overlay index and decoded back as nullopt.
constexpr std::uint8_t kNone = 0xFF;
}  // namespace

// Every value of the section, as plain data: what a save reads off the owners
// and what a load decodes and checks before any owner changes.
struct TitleStaged {
  bool dispatched = false;
  std::uint64_t budgetExits = 0;
  std::uint32_t boundaryCompleted = 0;
  bool boundaryRequested = false;
  std::uint64_t fences = 0;
  PublishedProjection previous, current;
  bool planLatched = false;
  psx::present::GuestProjectionPlan plan;
  bool wideLatched = false;
  std::uint32_t loadContinuation = 0, loadWaited = 0;
  std::uint8_t pumpPhase = 0;
  std::uint32_t audioContinuation = 0;
  bool suffixPending = false;
  std::uint32_t warpLevel = 0;
  bool warpArmed = false;
  SceneIdentity scene;
  bool sceneSeen = false, sceneCut = false;
  bool owed = false;
  std::uint32_t owedSp = 0, delivered = 0, polled = 0;
  // held and pending are overlay indices, each stored as one byte that read bounds by
  // kOverlayCount.
  std::optional<std::size_t> held;
  std::optional<std::uint32_t> archiveStart;
  std::optional<std::size_t> pending;
  // A decoded section always carries exactly kOverlayCount slots; read fails the reader on any
  // other count.
  std::vector<OverlayImageOwner::Slot> slots;
  std::uint32_t older = 0, newer = 0;
};

namespace {

// Signed fields are stored as their 32-bit pattern and cast back on read, so a centreX of -8 goes
// out as 0xFFFFFFF8 and returns as -8.
void writeProjection(BlobWriter& out, const PublishedProjection& p) {
  out.u32(p.view);
  out.u32(static_cast<std::uint32_t>(p.width));
  out.u32(static_cast<std::uint32_t>(p.height));
  out.u32(static_cast<std::uint32_t>(p.centreX));
  out.u32(static_cast<std::uint32_t>(p.centreY));
  out.u32(p.distance);
  out.u64(p.sequence);
}

PublishedProjection readProjection(BlobReader& in) {
  PublishedProjection p;
  p.view = in.u32();
  p.width = static_cast<std::int32_t>(in.u32());
  p.height = static_cast<std::int32_t>(in.u32());
  p.centreX = static_cast<std::int32_t>(in.u32());
  p.centreY = static_cast<std::int32_t>(in.u32());
  p.distance = in.u32();
  p.sequence = in.u64();
  return p;
}

// Same bit-pattern round trip as the projection, for a width and height pair.
void writeSize(BlobWriter& out, psx::present::PixelSize s) {
  out.u32(static_cast<std::uint32_t>(s.width));
  out.u32(static_cast<std::uint32_t>(s.height));
}

psx::present::PixelSize readSize(BlobReader& in) {
  psx::present::PixelSize s;
  s.width = static_cast<std::int32_t>(in.u32());
  s.height = static_cast<std::int32_t>(in.u32());
  return s;
}

// The optional is narrowed to one byte, and kNone stands for "absent".
void writeIndex(BlobWriter& out, const std::optional<std::size_t>& index) {
  out.u8(index ? static_cast<std::uint8_t>(*index) : kNone);
}

// Byte order here must match read field for field; a field added to TitleStaged goes at the same
// place in both. Flags take one byte each, 0 or 1.
void write(BlobWriter& out, const TitleStaged& t) {
  out.u8(t.dispatched ? 1 : 0);
  out.u64(t.budgetExits);
  out.u32(t.boundaryCompleted);
  out.u8(t.boundaryRequested ? 1 : 0);
  out.u64(t.fences);
  writeProjection(out, t.previous);
  writeProjection(out, t.current);
  out.u8(t.planLatched ? 1 : 0);
  const psx::present::GuestProjectionPlan& p = t.plan;
  out.u8(static_cast<std::uint8_t>(p.aspect));
  for (psx::present::PixelSize s : {p.native, p.wideNative, p.projection, p.wideProjection}) writeSize(out, s);
  for (std::int32_t v : {p.draw, p.wideDraw, p.extension, p.projectionExtension, p.projectionHalf, p.projectionRight,
                         p.drawSlack, p.drawRight, p.band.numerator, p.band.denominator}) {
    out.u32(static_cast<std::uint32_t>(v));
  }
  out.u8(t.wideLatched ? 1 : 0);
  out.u32(t.loadContinuation);
  out.u32(t.loadWaited);
  out.u8(t.pumpPhase);
  out.u32(t.audioContinuation);
  out.u8(t.suffixPending ? 1 : 0);
  out.u32(t.warpLevel);
  out.u8(t.warpArmed ? 1 : 0);
  out.u32(t.scene.scene);
  out.u32(t.scene.subScene);
  out.u8(t.scene.flag ? 1 : 0);
  out.u8(t.sceneSeen ? 1 : 0);
  out.u8(t.sceneCut ? 1 : 0);
  out.u8(t.owed ? 1 : 0);
  out.u32(t.owedSp);
  out.u32(t.delivered);
  out.u32(t.polled);
  writeIndex(out, t.held);
  // The start address is written even when absent (as 0), so the section's length never depends on
  // it.
  out.u8(t.archiveStart ? 1 : 0);
  out.u32(t.archiveStart.value_or(0));
  writeIndex(out, t.pending);
  // A count prefix lets read reject a slot table of the wrong size before decoding its entries.
  out.u32(static_cast<std::uint32_t>(t.slots.size()));
  for (const OverlayImageOwner::Slot& s : t.slots) {
    out.u8(s.active ? 1 : 0);
    out.u32(s.range.begin);
    out.u32(s.range.end);
  }
  out.u32(t.older);
  out.u32(t.newer);
}

// Flags read as 0 or 1; any other byte marks the section malformed.
class FlagReader {
 public:
  // Records a bad byte instead of failing at once, so decoding runs to the end and read reports
  // the fault only after the trailing-byte check.
  explicit FlagReader(BlobReader& in) : in_(in) {}
  bool operator()() {
    const std::uint8_t v = in_.u8();
    if (v > 1) bad = true;
    return v == 1;
  }
  // A value at or past count marks the section bad but is still returned. With count 4, byte 5
  // comes back as 5 with bad set, and read then refuses the whole section.
  std::optional<std::size_t> index(std::size_t count) {
    const std::uint8_t v = in_.u8();
    if (v == kNone) return std::nullopt;
    if (v >= count) bad = true;
    return v;
  }
  bool bad = false;

 private:
  BlobReader& in_;
};

// Decodes every field first and then validates in a fixed order: decode state, trailing bytes,
// flags and aspect, resource wait, pump phase, audio wait, warp and overlay placement. The first
// failure sets error and returns false; the caller then drops t.
bool read(BlobReader& in, Core& core, TitleStaged& t, std::string& error) {
  FlagReader flag(in);
  t.dispatched = flag();
  t.budgetExits = in.u64();
  t.boundaryCompleted = in.u32();
  t.boundaryRequested = flag();
  t.fences = in.u64();
  t.previous = readProjection(in);
  t.current = readProjection(in);
  t.planLatched = flag();
  psx::present::GuestProjectionPlan& p = t.plan;
  // The raw byte is kept so the range check below runs on it rather than on the enum value.
  const std::uint8_t aspect = in.u8();
  p.aspect = static_cast<psx::present::PresentationAspect>(aspect);
  for (psx::present::PixelSize* s : {&p.native, &p.wideNative, &p.projection, &p.wideProjection}) *s = readSize(in);
  for (std::int32_t* v : {&p.draw, &p.wideDraw, &p.extension, &p.projectionExtension, &p.projectionHalf,
                          &p.projectionRight, &p.drawSlack, &p.drawRight, &p.band.numerator, &p.band.denominator}) {
    *v = static_cast<std::int32_t>(in.u32());
  }
  t.wideLatched = flag();
  t.loadContinuation = in.u32();
  t.loadWaited = in.u32();
  t.pumpPhase = in.u8();
  t.audioContinuation = in.u32();
  t.suffixPending = flag();
  t.warpLevel = in.u32();
  t.warpArmed = flag();
  t.scene.scene = in.u32();
  t.scene.subScene = in.u32();
  t.scene.flag = flag();
  t.sceneSeen = flag();
  t.sceneCut = flag();
  t.owed = flag();
  t.owedSp = in.u32();
  t.delivered = in.u32();
  t.polled = in.u32();
  t.held = flag.index(kOverlayCount);
  // The address word is always consumed, so the bytes after it stay aligned whether or not a start
  // is known.
  const bool archiveKnown = flag();
  const std::uint32_t archive = in.u32();
  if (archiveKnown) t.archiveStart = archive;
  t.pending = flag.index(kOverlayCount);
  const std::uint32_t slots = in.u32();
  // On a count mismatch no slot entries are read, and the reader is failed so the decode check
  // below rejects the section.
  if (slots != kOverlayCount) {
    in.fail();
  } else {
    t.slots.resize(slots);
    for (OverlayImageOwner::Slot& s : t.slots) {
      s.active = flag();
      s.range.begin = in.u32();
      s.range.end = in.u32();
    }
  }
  t.older = in.u32();
  t.newer = in.u32();
  // Decode failures are judged first, so the value checks below only see a fully read section.
  if (!in.decoded("title", error)) return false;
  // Extra bytes mean the writer's layout and this reader's disagree.
  if (in.remaining() != 0) {
    error = fmt::format("the title section carries {} bytes past its end", in.remaining());
    return false;
  }
  // Aspect values 0..3 are the only ones accepted.
  if (flag.bad || aspect > 3) {
    error = "the title section carries a flag, overlay index or aspect outside its values";
    return false;
  }
  // Accepted waits: continuation 0 with 0 waited fields, or kLoadContinuation with 0 or 1 waited
  // fields. Continuation 0 with 1 waited field is refused.
  if ((t.loadContinuation != 0 && t.loadContinuation != kLoadContinuation) || t.loadWaited > 1 ||
      (t.loadWaited != 0 && t.loadContinuation == 0)) {
    error = fmt::format("the title section's resource wait (continuation 0x{:08X}, {} waited fields) is not one the "
                        "title makes",
                        t.loadContinuation, t.loadWaited);
    return false;
  }
  if (t.pumpPhase > 2) {
    error = fmt::format("the title section's resource pump is in phase {}, outside 0..2", t.pumpPhase);
    return false;
  }
  if (t.audioContinuation != 0 && t.audioContinuation != kAudioContinuation) {
    error = fmt::format("the title section's audio wait continues at 0x{:08X}, not the title's 0x{:08X}",
                        t.audioContinuation, kAudioContinuation);
    return false;
  }
  // The level is bounded only when the warp is armed; an unarmed level may hold any value.
  if (t.warpArmed && t.warpLevel >= kLevelCount) {
    error = fmt::format("the title section arms a warp to level {}, outside 0..{}", t.warpLevel, kLevelCount - 1);
    return false;
  }
  // Each active slot must span exactly the main-RAM range the core maps for its descriptor's load
  // address and size. An unmappable descriptor fails any active slot, and inactive slots are not
  // checked.
  for (std::size_t i = 0; i < t.slots.size(); ++i) {
    const OverlayDescriptor& d = kOverlayDescriptors[i];
    const auto range = core.mappedMainRamRange(d.loadAddress, d.bytes);
    if (t.slots[i].active && (!range || t.slots[i].range != *range)) {
      error = fmt::format("the title section places overlay {} at [{:08X},{:08X}), not where the title loads it",
                          d.name, t.slots[i].range.begin, t.slots[i].range.end);
      return false;
    }
  }
  return true;
}

}  // namespace

TitleState::TitleState(Game& game, Session& session) : game_(game), session_(session) {}
TitleState::~TitleState() = default;

// Matches the exact dynamic type, so the title's section only ever reads or writes its own
// driver's members.
FrameDriver* TitleState::driver() const {
  if (game_.frameDriver == nullptr) return nullptr;
  psx::game::FrameDriver& d = *game_.frameDriver;
  return typeid(d) == typeid(FrameDriver) ? &static_cast<FrameDriver&>(d) : nullptr;
}

bool TitleState::save(BlobWriter& writer, std::string& error) {
  FrameDriver* d = driver();
  if (d == nullptr) {
    error = "the title's frame driver is not installed";
    return false;
  }
  // Owners are only consistent between steps; a modal wait inside a step leaves them mid-update.
  if (d->inStep_) {
    error = "the title is in the middle of a step (a modal wait holds it); a state is taken between steps";
    return false;
  }
  // Staging through TitleStaged keeps save and load on one layout, defined by write and read.
  TitleStaged t;
  t.dispatched = d->dispatched_;
  t.budgetExits = d->budgetExits_;
  t.boundaryCompleted = d->boundary_.completed_;
  t.boundaryRequested = d->boundary_.requested_;
  t.fences = d->presentation_.fences_;
  t.previous = d->projection_.previous_;
  t.current = d->projection_.current_;
  t.planLatched = d->projection_.planLatched_;
  t.plan = d->widescreen_.plan_;
  t.wideLatched = d->widescreen_.latched_;
  t.loadContinuation = d->load_.continuation_;
  t.loadWaited = d->load_.waited_;
  t.pumpPhase = d->pump_.phase_;
  t.audioContinuation = d->audioWait_.continuation_;
  t.suffixPending = d->suffix_.pending_;
  t.warpLevel = d->warp_.level_;
  t.warpArmed = d->warp_.armed_;
  const SceneCut& cut = session_.sceneCut;
  t.scene = cut.last_;
  t.sceneSeen = cut.seen_;
  t.sceneCut = cut.cut_;
  const DiscReadOwner& disc = session_.discRead;
  t.owed = disc.owed_;
  t.owedSp = disc.owedSp_;
  t.delivered = disc.delivered_;
  t.polled = disc.polled_;
  t.held = disc.heldPublication_;
  t.archiveStart = disc.overlays_.archiveStart_;
  t.pending = disc.overlays_.pending_;
  t.slots = disc.overlays_.slots_;
  t.older = session_.drawReplay.section_.older_;
  t.newer = session_.drawReplay.section_.newer_;
  write(writer, t);
  return true;
}

// The section is decoded into a new object and installed only on success, so a failed stage leaves
// owners and any earlier staged value untouched.
bool TitleState::stage(BlobReader& reader, std::string& error) {
  FrameDriver* d = driver();
  if (d == nullptr || d->inStep_) {
    error = d == nullptr ? "the title's frame driver is not installed"
                         : "the title is in the middle of a step (a modal wait holds it); a state is loaded between "
                           "steps";
    return false;
  }
  auto t = std::make_unique<TitleStaged>();
  if (!read(reader, game_.core, *t, error)) return false;
  staged_ = std::move(t);
  return true;
}

// Passes when nothing is staged. For each slot it counts the images named like its overlay. An
// active slot needs exactly one, holding a single range equal to the slot's. An inactive slot
// needs none, so two images of one active overlay's name fail.
bool TitleState::check(const std::vector<psx::cpu::ImageDescription>& images, std::string& error) {
  if (!staged_) return true;
  for (std::size_t i = 0; i < staged_->slots.size(); ++i) {
    const OverlayImageOwner::Slot& s = staged_->slots[i];
    const std::string_view name = kOverlayDescriptors[i].name;
    std::size_t named = 0;
    bool placed = false;
    for (const psx::cpu::ImageDescription& image : images) {
      if (image.name != name) continue;
      ++named;
      placed = placed || (image.ranges.size() == 1 && image.ranges[0] == s.range);
    }
    if (s.active ? (named != 1 || !placed) : named != 0) {
      error = fmt::format("the title's overlay {} is {} but the file's code images hold {} image(s) of that name{}",
                          name, s.active ? "loaded" : "not loaded", named,
                          s.active && named == 1 ? " at another place" : "");
      return false;
    }
  }
  return true;
}

// By this point the load has been accepted, so a missing driver is fatal rather than an error to
// report.
void TitleState::applyStaged() {
  if (!staged_) return;
  FrameDriver* d = driver();
  if (d == nullptr) psx::fatalStop("tvl-state", "the title's frame driver went away while a state was applied");
  const TitleStaged& t = *staged_;
  d->dispatched_ = t.dispatched;
  d->budgetExits_ = t.budgetExits;
  // Not part of the section; a restored run starts its next step with no fields counted.
  d->fieldsThisStep_ = 0;
  d->boundary_.completed_ = t.boundaryCompleted;
  d->boundary_.requested_ = t.boundaryRequested;
  d->presentation_.fences_ = t.fences;
  d->projection_.previous_ = t.previous;
  d->projection_.current_ = t.current;
  d->projection_.planLatched_ = t.planLatched;
  d->widescreen_.plan_ = t.plan;
  d->widescreen_.latched_ = t.wideLatched;
  d->load_.continuation_ = t.loadContinuation;
  d->load_.waited_ = t.loadWaited;
  d->pump_.phase_ = t.pumpPhase;
  d->audioWait_.continuation_ = t.audioContinuation;
  d->suffix_.pending_ = t.suffixPending;
  d->warp_.level_ = t.warpLevel;
  d->warp_.armed_ = t.warpArmed;
  // Makes the next step recompute the logic offset so frame numbering continues the saved run's.
  d->rebase_ = true;
  SceneCut& cut = session_.sceneCut;
  cut.last_ = t.scene;
  cut.seen_ = t.sceneSeen;
  cut.cut_ = t.sceneCut;
  DiscReadOwner& disc = session_.discRead;
  disc.owed_ = t.owed;
  disc.owedSp_ = t.owedSp;
  disc.delivered_ = t.delivered;
  disc.polled_ = t.polled;
  disc.heldPublication_ = t.held;
  disc.overlays_.archiveStart_ = t.archiveStart;
  disc.overlays_.pending_ = t.pending;
  // Slot identities are copied as they stand here; afterRestore replaces them from the restored
  // catalogue.
  disc.overlays_.slots_ = t.slots;
  session_.drawReplay.section_.older_ = t.older;
  session_.drawReplay.section_.newer_ = t.newer;
  // Clearing the stage makes a repeated call a no-op.
  staged_.reset();
}

void TitleState::dropStaged() { staged_.reset(); }

// The slots' identities are the catalogue's that adopted the state's images.
void TitleState::afterRestore(Core& core) {
  // Inactive slots lose their identity. Each active slot's range is resolved through the
  // catalogue, and it is fatal when no image resolves or the image carries another overlay's name.
  std::vector<OverlayImageOwner::Slot>& slots = session_.discRead.overlays_.slots_;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    OverlayImageOwner::Slot& s = slots[i];
    if (!s.active) {
      s.identity = {};
      continue;
    }
    const auto identity = core.imageCatalog().resolve(s.range);
    const auto image = identity ? core.imageCatalog().describe(*identity) : std::nullopt;
    if (!image || image->name != kOverlayDescriptors[i].name) {
      psx::fatalStop("tvl-state", fmt::format("the restored catalogue has no image for the loaded overlay {}",
                                              kOverlayDescriptors[i].name));
    }
    s.identity = *identity;
  }
}

}  // namespace tvl
