/*
 * Defines every save-state section's writer and stager, pairs them in sectionTable, and adds the
 * clock cross-check and the final apply. Each writer serialises one part of the StateMachine into
 * a BlobWriter. Each stager decodes its section into the shared Staged record and validates ranges
 * and flags; the stagers that need the machine use it to trial-load chip streams on scratch
 * instances, to stage the presenters, or to open the card. Older layouts of cpu, gpu, chip.spu and
 * cdc still load, with the parts they lack left at their live values. applyStaged installs Staged
 * in a fixed order, ending with RAM, code invalidation and the CPU registers.
 */
#include "runtime/psx/present/replay_frame.h"
#include "runtime/psx/state/sections.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "chips/mdec/mdec.h"
#include "chips/spu/spu.h"
#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/state/chip_device_state.h"

namespace psx::state {

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// ---- cpu ----

// The memory-control registers close the cpu section (layout 6 on).
void writeMemoryControl(StateMachine& m, BlobWriter& out) {
  // The block's length is written in bytes, four per word, because readWords refuses any other
  // length.
  out.u32(4 * psx::io::MemoryControl::kWords);
  for (std::uint32_t w : m.core.memoryControl.words()) out.u32(w);
}

bool writeCpu(StateMachine& m, BlobWriter& out, std::string&) {
  out.u8(kCpuLayout);
  // 128 is the byte length of the 32 general registers that follow, the value readWords<32>
  // requires.
  out.u32(128);
  for (int i = 0; i < 32; ++i) out.u32(m.core.regs[i]);
  out.u32(m.core.regs[psx::cpu::kHi]);
  out.u32(m.core.regs[psx::cpu::kLo]);
  out.u32(m.core.regs[psx::cpu::kPc]);
  // 64 is the byte length of the coprocessor-0 words; stageCpu reads them with
  // readWords<kCop0Words>, which demands four bytes per word.
  out.u32(64);
  for (std::uint32_t w : m.core.cop0) out.u32(w);
  out.u32(m.core.pendingWork);
  // The guest-call flag is 0 with no payload, or 1 followed by the call's own length-prefixed
  // bytes. The memory-control block follows in both cases.
  if (m.guestCall == nullptr) {
    out.u8(0);
    writeMemoryControl(m, out);
    return true;
  }
  BlobWriter call;
  m.guestCall->save(call);
  out.u8(1);
  out.sizedBytes(call.data());
  writeMemoryControl(m, out);
  return true;
}

// A block of u32 words behind a u32 length that must be 4 x the word count.
template <std::size_t N>
void readWords(BlobReader& in, std::uint32_t* words) {
  // A wrong length, or fewer bytes left than the block needs, marks the reader failed and leaves
  // the words unwritten; a later decoded() reports it. For N = 32 the length must read 128.
  if (in.u32() != 4 * N || in.remaining() < 4 * N) {
    in.fail();
    return;
  }
  for (std::size_t i = 0; i < N; ++i) words[i] = in.u32();
}

bool stageCpu(StateMachine& m, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  // Layout 5 (before the memory-control registers travelled) still loads with their start values.
  const std::uint8_t layout = in.u8();
  // Only layout 5 and the current layout are accepted. A short read reports through the same
  // message.
  if (!in.ok() || (layout != 5 && layout != kCpuLayout)) {
    error = fmt::format("cpu section layout {}, this build writes {}", layout, kCpuLayout);
    return false;
  }
  readWords<32>(in, s.regs.data());
  s.regs[psx::cpu::kHi] = in.u32();
  s.regs[psx::cpu::kLo] = in.u32();
  s.regs[psx::cpu::kPc] = in.u32();
  readWords<psx::cpu::kCop0Words>(in, s.cop0.data());
  s.pendingWork = in.u32();
  const std::uint8_t hasCall = in.u8();
  Bytes call;
  if (hasCall == 1) call = in.sizedBytes();
  // The memory-control block exists only in the current layout. It is read only when the call flag
  // is 0 or 1, since a larger flag is refused just below.
  if (layout == kCpuLayout && hasCall <= 1) readWords<psx::io::MemoryControl::kWords>(in, s.memoryControl.data());
  if (!in.decoded("cpu", error)) return false;
  if (hasCall > 1) {
    error = fmt::format("the cpu section's guest-call flag is {}, outside 0..1", hasCall);
    return false;
  }
  for (std::size_t n = 0; n < psx::io::MemoryControl::kWords; ++n) {
    // Each register is checked against the bits MemoryControl::holds allows for it; the message
    // prints the refused word in hex.
    if (!psx::io::MemoryControl::holds(n, s.memoryControl[n])) {
      error = fmt::format("the cpu section's memory-control register {} holds {:#010x}, which has bits the register "
                          "keeps fixed",
                          n, s.memoryControl[n]);
      return false;
    }
  }
  // Any value above the interrupt and host-turn bits ORed together is refused.
  if (s.pendingWork > (Core::kWorkInterrupt | Core::kWorkHostTurn)) {
    error = fmt::format("the cpu section's pending-work word {:#x} has bits this machine does not know", s.pendingWork);
    return false;
  }
  if (hasCall == 1) {
    if (m.guestCall == nullptr) {
      error = "the cpu section carries a suspended guest call and this machine keeps none to resume it";
      return false;
    }
    // The call is trial-loaded into a throwaway ResumableGuestCall to validate it against this
    // core. Only the raw bytes are kept; applyStaged later loads them into the machine's own call.
    psx::cpu::ResumableGuestCall check;
    BlobReader callIn(call);
    if (!check.load(m.core, callIn, error)) return false;
    s.guestCall = call;
  }
  // Register 0 is forced to zero, whatever the file holds.
  s.regs[0] = 0;
  return true;
}

// Reads a one-byte boolean. A value above 1 sets bad, which callers check once after reading
// several flags; the returned value is still true for any nonzero byte.
bool flag(BlobReader& in, bool& bad) {
  const std::uint8_t v = in.u8();
  if (v > 1) bad = true;
  return v != 0;
}

// ---- ram, scratchpad ----

bool writeRam(StateMachine& m, BlobWriter& out, std::string&) {
  // RAM is written as raw bytes with no length prefix; its size is fixed at Core::kRamSize.
  out.bytes(Bytes(m.core.ram(), Core::kRamSize));
  return true;
}

// Only the first kRamSize bytes are kept, so a longer payload's extra bytes are ignored. The span
// points into the file's buffer, which must outlive Staged.
bool stageRam(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  if (payload.size() < Core::kRamSize) {
    error = fmt::format("the ram section is {} bytes; {} were needed", payload.size(), Core::kRamSize);
    return false;
  }
  s.ram = payload.first(Core::kRamSize);
  return true;
}

bool writeScratchpad(StateMachine& m, BlobWriter& out, std::string&) {
  out.bytes(Bytes(m.core.scratchpad(), Core::kScratchpadSize));
  return true;
}

bool stageScratchpad(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  if (payload.size() < Core::kScratchpadSize) {
    error = fmt::format("the scratchpad section is {} bytes; {} were needed", payload.size(), Core::kScratchpadSize);
    return false;
  }
  s.scratchpad = payload.first(Core::kScratchpadSize);
  return true;
}

// ---- images ----

bool writeImages(StateMachine& m, BlobWriter& out, std::string&) {
  // Per residency, the order is: its name as sized bytes, its content key, its range count, then
  // each range's begin and end.
  out.u8(kImagesLayout);
  const auto images = m.core.imageCatalog().activeResidencies();
  out.u32(static_cast<std::uint32_t>(images.size()));
  for (const auto& image : images) {
    out.sizedBytes(Bytes(reinterpret_cast<const std::uint8_t*>(image.name.data()), image.name.size()));
    out.u64(image.contentKey);
    out.u32(static_cast<std::uint32_t>(image.ranges.size()));
    for (const GuestAddressRange& r : image.ranges) {
      out.u32(r.begin);
      out.u32(r.end);
    }
  }
  return true;
}

// Code lives in main RAM or the scratchpad (physical addresses).
bool codeRange(const GuestAddressRange& r) {
  // A range counts as code memory when it is non-empty and lies wholly in main RAM or wholly
  // inside the scratchpad. A range ending exactly at kRamSize passes; one with begin equal to end
  // is refused.
  if (r.begin >= r.end) return false;
  if (r.end <= Core::kRamSize) return true;
  return r.begin >= Core::kScratchpadBase && r.end <= Core::kScratchpadBase + Core::kScratchpadSize;
}

bool stageImages(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  if (!in.expectLayout("images", kImagesLayout, error)) return false;
  const std::uint32_t count = in.u32();
  // The count is capped before any residency is read, so a large count cannot make the loop
  // allocate past kMaxImages entries.
  if (count > kMaxImages) {
    error = fmt::format("images: {} residencies is past any machine's", count);
    return false;
  }
  std::vector<psx::cpu::ImageDescription> images;
  // The loop also stops once the reader has failed; decoded() after the loop reports the
  // shortfall.
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
    psx::cpu::ImageDescription image;
    const Bytes name = in.sizedBytes();
    if (name.size() > kMaxImageName) {
      error = fmt::format("images: a residency name of {} bytes is past the {} this build keeps", name.size(),
                          kMaxImageName);
      return false;
    }
    image.name.assign(name.begin(), name.end());
    image.contentKey = in.u64();
    const std::uint32_t ranges = in.u32();
    if (ranges > kMaxImageRanges) {
      error = fmt::format("images: a residency of {} ranges is malformed", ranges);
      return false;
    }
    // Each range takes 8 bytes. A count the remaining bytes cannot hold fails the reader before
    // the loop, so three ranges need at least 24 bytes left.
    if (std::uint64_t{ranges} * 8 > in.remaining()) {
      in.fail();
      break;
    }
    for (std::uint32_t r = 0; r < ranges; ++r) {
      GuestAddressRange range;
      range.begin = in.u32();
      range.end = in.u32();
      if (!codeRange(range)) {
        error = fmt::format("images: residency '{}' names the range [{:#x},{:#x}), which is not guest code memory",
                            image.name, range.begin, range.end);
        return false;
      }
      image.ranges.push_back(range);
    }
    images.push_back(std::move(image));
  }
  if (!in.decoded("images", error)) return false;
  s.images = std::move(images);
  return true;
}

// ---- gte ----

bool writeGte(StateMachine& m, BlobWriter& out, std::string&) {
  // 256 is the byte length of the 64 register words stageGte reads with readWords<64>; the flag
  // word follows.
  const GteRawState raw = m.core.gte.saveRaw();
  out.u32(256);
  for (std::uint32_t w : raw.regs) out.u32(w);
  out.u32(raw.coreWord);
  return true;
}

bool stageGte(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  // A wrong length leaves the registers unwritten and fails the reader, which decoded() then
  // reports under the gte name.
  readWords<64>(in, s.gteRegs.data());
  s.gteFlag = in.u32();
  return in.decoded("gte", error);
}

// ---- gpu ----

bool writeGpu(StateMachine& m, BlobWriter& out, std::string&) {
  psx::gpu::GpuDevice& gpu = m.core.gpuDevice();
  // The order is: layout, GPU chip stream, optional clock, host packets, record tap, optional
  // presenters, then the ledger's writers and the call stack. stageGpu reads them back in that
  // order.
  out.u8(kGpuLayout);
  out.sizedBytes(gpu.saveState());
  const auto clock = gpu.clockTicks();
  // The clock travels as a flag and a value; with no clock, a zero value keeps the layout the same
  // length.
  out.u8(clock ? 1 : 0);
  out.u64(clock ? *clock : 0);
  m.core.hostPackets.save(out);
  gpu.tap().save(out);
  if (m.presenters == nullptr) {
    out.u8(0);
  } else {
    BlobWriter presenters;
    m.presenters->save(presenters);
    out.u8(1);
    out.sizedBytes(presenters.data());
  }
  // The records' writer ids are the ledger's: its writers travel with them, each image
  // as its place among the active images (0 none).
  const std::vector<psx::cpu::ImageIdentity> active = m.core.imageCatalog().activeIdentities();
  // Writers go out as a u32 count, then each writer's kind, block, function, dispatched word and
  // image place.
  const auto writers = m.core.ownerLedger.writers();
  out.u32(static_cast<std::uint32_t>(writers.size()));
  for (const psx::present::GuestWriter& w : writers) {
    out.u8(static_cast<std::uint8_t>(w.kind));
    out.u32(w.block);
    out.u32(w.function);
    out.u32(w.dispatched);
    std::uint32_t image = 0;
    // A writer with no image writes 0. One whose image is active writes its 1-based place in the
    // active list, and any other writes kRetiredImage. With active images [A, B], a writer of B
    // writes 2.
    if (w.image != psx::cpu::ImageIdentity{}) {
      const auto at = std::find(active.begin(), active.end(), w.image);
      image = at != active.end() ? static_cast<std::uint32_t>(at - active.begin()) + 1 : kRetiredImage;
    }
    out.u32(image);
  }
  // The shadow call stack names the function of every later store: it goes on as it was.
  const dynarec_call_stack& calls = *m.core.writerLatch.storage();
  // Every frame slot is written, whatever the depth, so the block always has the same length.
  out.u64(calls.depth);
  out.u32(calls.last_ra);
  out.u32(calls.last_call_word);
  out.u32(calls.last_block_pc);
  for (const dynarec_call_frame& f : calls.frames) {
    out.u32(f.pc);
    out.u32(f.return_address);
  }
  return true;
}

// The ledger's writers after the presenters (layout 12 on).
bool stageWriters(BlobReader& in, Staged& s, std::string& error) {
  // 17 bytes per writer: the kind byte and four u32 fields, matching the loop below.
  constexpr std::size_t kWriterBytes = 17;
  const std::uint32_t count = in.u32();
  // A count past the ledger's capacity is refused before any writer is read.
  if (in.ok() && count > psx::present::OwnerLedger::kMaxWriters) {
    error = fmt::format("the gpu section carries {} owner-ledger writers, past the {} a ledger holds", count,
                        psx::present::OwnerLedger::kMaxWriters);
    return false;
  }
  // A short list is the section's own shortfall, which the caller reports.
  if (!in.ok() || std::size_t{count} * kWriterBytes > in.remaining()) {
    // The reader is marked failed and true is returned, so stageGpu's decoded() reports the short
    // section with the gpu message.
    in.fail();
    return true;
  }
  std::vector<StagedWriter> writers(count);
  for (StagedWriter& w : writers) {
    const std::uint8_t kind = in.u8();
    // Kinds above loadImage are refused; the message states the range as 0..3.
    if (kind > static_cast<std::uint8_t>(psx::present::WriterKind::loadImage)) {
      error = fmt::format("the gpu section names writer kind {}, outside 0..3", kind);
      return false;
    }
    w.writer.kind = static_cast<psx::present::WriterKind>(kind);
    w.writer.block = in.u32();
    w.writer.function = in.u32();
    w.writer.dispatched = in.u32();
    w.image = in.u32();
  }
  s.writers = std::move(writers);
  dynarec_call_stack calls;
  calls.depth = in.u64();
  calls.last_ra = in.u32();
  calls.last_call_word = in.u32();
  calls.last_block_pc = in.u32();
  for (dynarec_call_frame& f : calls.frames) {
    f.pc = in.u32();
    f.return_address = in.u32();
  }
  dynarec_call_stack_retop(calls);
  // The call stack is kept only if all its fields read; otherwise s.calls stays empty and
  // decoded() reports the shortfall.
  if (in.ok()) s.calls = calls;
  return true;
}

// The staged writers with their images as this machine's catalogue now names them.
std::vector<psx::present::GuestWriter> adoptedWriters(const Core& core, const std::vector<StagedWriter>& staged) {
  // This runs in applyStaged after imageCatalog().adopt, so the active list is the one built from
  // the file's images.
  const std::vector<psx::cpu::ImageIdentity> active = core.imageCatalog().activeIdentities();
  std::vector<psx::present::GuestWriter> out;
  out.reserve(staged.size());
  for (const StagedWriter& w : staged) {
    psx::present::GuestWriter writer = w.writer;
    // A nonzero image is the 1-based place writeGpu wrote; for example, place 2 maps to active[1].
    // A place past the current list gets the all-ones identity.
    if (w.image != 0) {
      // An image that is no longer active: one this machine never had, as it never matches again.
      writer.image = w.image <= active.size() ? active[w.image - 1] : psx::cpu::ImageIdentity{~0ull, ~0ull};
    }
    out.push_back(writer);
  }
  return out;
}

bool stageGpu(StateMachine& m, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  // Layout 11 (before the ledger's writers travelled) still loads; its records carry writer 0.
  const std::uint8_t layout = in.u8();
  // Only layout 11 and the current layout are accepted.
  if (!in.ok() || (layout != 11 && layout != kGpuLayout)) {
    error = fmt::format("gpu section layout {}, this build writes {}", layout, kGpuLayout);
    return false;
  }
  s.gpuChip = in.sizedBytes();
  const std::uint8_t clockFlag = in.u8();
  const std::uint64_t clock = in.u64();
  // An early decoded() reports a truncated head with the gpu message before the flag checks.
  if (!in.decoded("gpu", error)) return false;
  if (clockFlag > 1) {
    error = fmt::format("the gpu section's clock flag is {}, outside 0..1", clockFlag);
    return false;
  }
  if (s.gpuChip.empty()) {
    error = "the gpu section carries an empty GPU state stream";
    return false;
  }
  if (clockFlag == 1) s.gpuClock = clock;
  // The host packets are checked on a scratch set; the same bytes load into the machine later.
  const std::size_t packetsAt = in.position();
  {
    // The scratch set is heap-allocated and discarded. The machine's own packets are loaded only
    // in applyStaged, from the byte range recorded below.
    auto scratch = std::make_unique<psx::gpu::HostPackets>();
    if (!scratch->load(in, error)) return false;
  }
  // The range comes from the reader's position before and after the scratch load; positions 40 and
  // 100, for example, keep 60 bytes.
  s.hostPackets = payload.subspan(packetsAt, in.position() - packetsAt);
  if (!psx::gpu::Gp0RecordTap::read(in, s.tap, error)) return false;
  const std::uint8_t hasPresenters = in.u8();
  Bytes presenters;
  if (hasPresenters == 1) presenters = in.sizedBytes();
  // The writers block exists only in the current layout and is read only while the reader is
  // sound. In layout 11, s.writers and s.calls stay empty, so applyStaged only clears the ledger.
  if (layout == kGpuLayout && in.ok() && !stageWriters(in, s, error)) return false;
  if (!in.decoded("gpu", error)) return false;
  if (hasPresenters > 1) {
    error = fmt::format("the gpu section's presenter flag is {}, outside 0..1", hasPresenters);
    return false;
  }
  // Presenters stage only when the file carries them and the machine has them. Either side alone
  // is skipped without error, and presentersStaged stays false.
  if (hasPresenters == 1 && m.presenters != nullptr) {
    BlobReader part(presenters);
    // A failed presenter stage returns before presentersStaged is set, so restore's drop does not
    // call the presenters.
    if (!m.presenters->stage(part, error)) return false;
    s.presentersStaged = true;
  }
  return true;
}

// ---- chip.spu, chip.mdec ----

bool writeSpu(StateMachine& m, BlobWriter& out, std::string& error) {
  // The local ChipDeviceState owns the core's save buffer; its destructor frees the buffer when
  // this returns, after sizedBytes has written it.
  ChipDeviceState stream;
  if (!stream.saveSpu(m.spu, m.spuMachine, error)) return false;
  out.u8(kSpuLayout);
  out.sizedBytes(stream.bytes());
  m.spu.saveField(out);
  // The cadence flag is 1 only when the machine clocks its SPU through spuAudio; with 0, nothing
  // follows.
  out.u8(m.spuAudio != nullptr ? 1 : 0);
  if (m.spuAudio == nullptr) return true;
  const psx::audio::SpuAudio::CadenceState c = m.spuAudio->cadenceState();
  out.u32(c.cadence.rate.numerator);
  out.u32(c.cadence.rate.denominator);
  out.u8(c.cadence.started ? 1 : 0);
  out.u64(c.cadence.clockRemainder);
  out.u64(c.cadence.sampleRemainder);
  out.u32(c.ending.clocks);
  out.u32(c.ending.samples);
  out.u8(c.endingSet ? 1 : 0);
  return true;
}

// Layout 1 (before the cadence travelled) still loads; the live cadence stays.
bool stageSpu(StateMachine& m, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  const std::uint8_t layout = in.u8();
  if (!in.ok() || (layout != 1 && layout != kSpuLayout)) {
    error = fmt::format("chip.spu section layout {}, this build writes {}", layout, kSpuLayout);
    return false;
  }
  s.spuChip = in.sizedBytes();
  // The chip stream's framing is verified before the field decoder reads on.
  if (!in.decoded("chip.spu", error)) return false;
  if (!psx::audio::SpuDevice::decodeField(in, s.spuRun, error)) return false;
  if (layout == kSpuLayout) {
    bool bad = false;
    // carried is read before bad is examined, so a flag byte of 2 still counts as carried and the
    // cadence is read.
    const bool carried = flag(in, bad);
    if (!in.decoded("chip.spu", error)) return false;
    if (carried) {
      psx::audio::SpuAudio::CadenceState c;
      c.cadence.rate.numerator = in.u32();
      c.cadence.rate.denominator = in.u32();
      c.cadence.started = flag(in, bad);
      c.cadence.clockRemainder = in.u64();
      c.cadence.sampleRemainder = in.u64();
      c.ending.clocks = in.u32();
      c.ending.samples = in.u32();
      c.endingSet = flag(in, bad);
      using Cadence = psx::audio::SpuFieldCadence;
      // A started cadence must run at the NTSC or PAL rate, with both remainders below that rate's
      // numerator. The ending counts may not exceed kCpuHz clocks and kSampleHz samples, whether
      // or not the cadence started.
      const bool known = c.cadence.rate == Cadence::kNtsc || c.cadence.rate == Cadence::kPal;
      if (bad || (c.cadence.started && (!known || c.cadence.clockRemainder >= c.cadence.rate.numerator ||
                                        c.cadence.sampleRemainder >= c.cadence.rate.numerator)) ||
          c.ending.clocks > Cadence::kCpuHz || c.ending.samples > Cadence::kSampleHz) {
        error = "the chip.spu section's field cadence is not one the SPU keeps";
        return false;
      }
      s.spuCadence = c;
    }
    // A bad flag in the leading flag or in any cadence flag ends here, unless the cadence check
    // above already refused.
    if (bad) {
      error = "the chip.spu section's cadence flag is outside 0..1";
      return false;
    }
    if (!in.decoded("chip.spu", error)) return false;
  }
  // The chip stream is trial-loaded on a scratch SPU only after the cheaper checks pass. A
  // layout-1 file leaves s.spuCadence empty, so applyStaged keeps the live cadence.
  return ChipDeviceState::checkSpu(m.spu, m.spuMachine, s.spuChip, error);
}

bool writeMdec(StateMachine& m, BlobWriter& out, std::string& error) {
  ChipDeviceState stream;
  if (!stream.saveMdec(m.mdec, error)) return false;
  // The MDEC section is the core's stream alone, with no layout byte, so stageMdec hands the whole
  // payload to the core's check.
  out.bytes(stream.bytes());
  return true;
}

bool stageMdec(StateMachine& m, Bytes payload, Staged& s, std::string& error) {
  if (!ChipDeviceState::checkMdec(m.mdec, payload, error)) return false;
  // The span still points into the file's buffer; loadMdec reads it during applyStaged.
  s.mdecChip = payload;
  return true;
}

// ---- cdc ----

bool writeCdc(StateMachine& m, BlobWriter& out, std::string&) {
  // Fields go out in the exact order stageCdc reads them. Fixed arrays travel as sized blocks,
  // with their fill counts written separately, so stageCdc can bound each count by its array.
  const psx::cd::CdcState& c = m.cdc.state();
  out.u8(kCdcLayout);
  out.u32(c.index);
  out.sizedBytes(c.parameterFifo);
  out.u32(static_cast<std::uint32_t>(c.parameterFifoCount));
  out.sizedBytes(c.dataFifo);
  out.u32(static_cast<std::uint32_t>(c.dataSize));
  out.u32(static_cast<std::uint32_t>(c.dataReadPosition));
  out.u8(c.interruptEnable);
  out.u8(c.status);
  out.u32(c.position);
  out.u32(c.target);
  out.sizedBytes(c.header);
  out.u8(c.headerValid ? 1 : 0);
  out.u8(c.mode);
  out.u8(c.filterFile);
  out.u8(c.filterChannel);
  out.u32(c.reading);
  out.u8(c.firstSectorPending ? 1 : 0);
  out.u8(c.dataRequest ? 1 : 0);
  out.u8(c.sectorUntaken ? 1 : 0);
  out.u8(c.sectorEventArmed ? 1 : 0);
  out.u64(c.sectorDeadline);
  out.u8(c.commandPending ? 1 : 0);
  out.u8(c.command);
  out.u8(c.phase);
  out.u8(c.currentParameter);
  out.sizedBytes(c.parameters);
  out.u8(c.parameterCount);
  out.u64(c.commandDeadline);
  out.u8(c.owedCount);
  // The owed deadlines always fill kMaxOwed slots of 8 bytes, whatever owedCount says, behind a
  // byte length of 8 times that count.
  out.u32(8 * psx::cd::CdcState::kMaxOwed);
  for (std::uint64_t t : c.owedDeadlines) out.u64(t);
  out.u32(static_cast<std::uint32_t>(c.head));
  out.u32(static_cast<std::uint32_t>(c.tail));
  out.u32(static_cast<std::uint32_t>(c.responseIndex));
  out.u64(c.responseCounter);
  out.u8(c.interruptEdge ? 1 : 0);
  // Every response slot is written, used or not; each is its type, its bytes and its length.
  for (const psx::cd::CdcResponseEntry& r : c.responses) {
    out.u8(static_cast<std::uint8_t>(r.type));
    out.sizedBytes(r.bytes);
    out.u32(static_cast<std::uint32_t>(r.length));
  }
  // The XA flag is 1 only when the machine has an XA stream; with 0, the section ends here.
  out.u8(m.xa != nullptr ? 1 : 0);
  if (m.xa == nullptr) return true;
  const psx::audio::XaStream::Saved x = m.xa->saved();
  for (bool f : {x.active, x.fedByDrive, x.loop, x.primed}) out.u8(f ? 1 : 0);
  out.u32(x.lba);
  out.u32(x.clipEnd);
  out.u32(x.clipStart);
  out.u8(x.clipChannel);
  // The ring's elements go out as raw bytes, two per element, in host byte order; stageXa copies
  // them back with memcpy.
  out.sizedBytes(std::span(reinterpret_cast<const std::uint8_t*>(x.ring.data()), x.ring.size() * 2));
  out.u64(x.writeIndex);
  // The read position is a double, stored bit for bit as a u64 and restored with bit_cast.
  out.u64(std::bit_cast<std::uint64_t>(x.readPosition));
  for (const auto& channel : x.history.channel) {
    for (std::int16_t v : channel) out.u16(static_cast<std::uint16_t>(v));
  }
  for (std::uint32_t v : {x.sectorRate, x.pulls, x.decodedSectors, x.overflows, x.primePulls}) out.u32(v);
  return true;
}

// The XA stream after the controller (layout 10 on); false with the reason.
bool stageXa(BlobReader& in, Staged& s, std::string& error) {
  using psx::audio::XaStream;
  // The leading flag is checked on its own before the stream's fields are read.
  bool bad = false;
  const bool carried = flag(in, bad);
  if (!in.decoded("cdc", error)) return false;
  if (bad) {
    error = "the cdc section's XA flag is outside 0..1";
    return false;
  }
  if (!carried) return true;
  XaStream::Saved x;
  // The four stream flags share one bad marker, which is checked together with the ranges below.
  for (bool* f : {&x.active, &x.fedByDrive, &x.loop, &x.primed}) *f = flag(in, bad);
  x.lba = in.u32();
  x.clipEnd = in.u32();
  x.clipStart = in.u32();
  x.clipChannel = in.u8();
  const Bytes ring = in.sizedBytes();
  x.writeIndex = in.u64();
  x.readPosition = std::bit_cast<double>(in.u64());
  for (auto& channel : x.history.channel) {
    for (std::int16_t& v : channel) v = static_cast<std::int16_t>(in.u16());
  }
  for (std::uint32_t* v : {&x.sectorRate, &x.pulls, &x.decodedSectors, &x.overflows, &x.primePulls}) *v = in.u32();
  if (!in.decoded("cdc", error)) return false;
  const double r = x.readPosition;
  // The ring must be exactly kRingFrames*4 bytes, and the rate 37800 or 18900. The read position
  // must be finite, not negative, at most 4 past the write index, and no more than kRingFrames
  // behind it. With writeIndex 1000, a read position of 1003.5 passes and 1005 is refused.
  if (bad || ring.size() != std::size_t{XaStream::kRingFrames} * 4 || (x.sectorRate != 37'800 && x.sectorRate != 18'900) ||
      !std::isfinite(r) || r < 0 || r > static_cast<double>(x.writeIndex) + 4 ||
      static_cast<double>(x.writeIndex) - r > XaStream::kRingFrames) {
    error = fmt::format("the cdc section's XA stream (ring of {} bytes, rate {}, written {}, read {}) is not one the "
                        "stream keeps",
                        ring.size(), x.sectorRate, x.writeIndex, r);
    return false;
  }
  // The ring holds two 16-bit elements per frame, so the validated kRingFrames*4 bytes fill it
  // exactly.
  x.ring.resize(std::size_t{XaStream::kRingFrames} * 2);
  std::memcpy(x.ring.data(), ring.data(), ring.size());
  s.xa = std::move(x);
  return true;
}

bool stageCdc(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  using psx::cd::CdcState;
  BlobReader in(payload);
  // Layout 9 (before the XA stream travelled) still loads; the live stream stays.
  const std::uint8_t layout = in.u8();
  if (!in.ok() || (layout != 9 && layout != kCdcLayout)) {
    error = fmt::format("cdc section layout {}, this build writes {}", layout, kCdcLayout);
    return false;
  }
  CdcState c;
  // Every boolean in the controller state feeds badFlag, which is checked once after all the range
  // checks.
  bool badFlag = false;
  c.index = in.u32();
  in.block(c.parameterFifo);
  c.parameterFifoCount = static_cast<std::int32_t>(in.u32());
  in.block(c.dataFifo);
  c.dataSize = static_cast<std::int32_t>(in.u32());
  c.dataReadPosition = static_cast<std::int32_t>(in.u32());
  c.interruptEnable = in.u8();
  c.status = in.u8();
  c.position = in.u32();
  c.target = in.u32();
  in.block(c.header);
  c.headerValid = flag(in, badFlag);
  c.mode = in.u8();
  c.filterFile = in.u8();
  c.filterChannel = in.u8();
  c.reading = in.u32();
  c.firstSectorPending = flag(in, badFlag);
  c.dataRequest = flag(in, badFlag);
  c.sectorUntaken = flag(in, badFlag);
  c.sectorEventArmed = flag(in, badFlag);
  c.sectorDeadline = in.u64();
  c.commandPending = flag(in, badFlag);
  c.command = in.u8();
  c.phase = in.u8();
  c.currentParameter = in.u8();
  in.block(c.parameters);
  c.parameterCount = in.u8();
  c.commandDeadline = in.u64();
  c.owedCount = in.u8();
  std::array<std::uint8_t, 8 * CdcState::kMaxOwed> owed{};
  // Each deadline is assembled least significant byte first: byte 0 of a slot ends lowest and byte
  // 7 highest, so a slot of 01 followed by seven zero bytes gives 1. If the block fails, the
  // deadlines stay zero and decoded() reports it.
  if (in.block(owed)) {
    for (int i = 0; i < CdcState::kMaxOwed; ++i) {
      std::uint64_t t = 0;
      for (int b = 7; b >= 0; --b) t = t << 8 | owed[8 * i + b];
      c.owedDeadlines[i] = t;
    }
  }
  c.head = static_cast<std::int32_t>(in.u32());
  c.tail = static_cast<std::int32_t>(in.u32());
  c.responseIndex = static_cast<std::int32_t>(in.u32());
  c.responseCounter = in.u64();
  c.interruptEdge = flag(in, badFlag);
  bool badSlot = false;
  for (psx::cd::CdcResponseEntry& r : c.responses) {
    const std::uint8_t type = in.u8();
    in.block(r.bytes);
    r.length = static_cast<std::int32_t>(in.u32());
    // Type 4, any type above 5, and lengths outside 0..kMaxBytes mark the queue bad. Every slot is
    // still read, so decoded() can report a short section first.
    if (type > 5 || type == 4 || r.length < 0 || r.length > psx::cd::CdcResponseEntry::kMaxBytes) badSlot = true;
    r.type = static_cast<psx::cd::CdcResponse>(type);
  }
  if (!in.decoded("cdc", error)) return false;
  // The cursors are signed in the state but compared as unsigned, so a negative cursor such as -1
  // becomes 4294967295 and is refused along with cursors above 7.
  const auto head = static_cast<std::uint32_t>(c.head), tail = static_cast<std::uint32_t>(c.tail);
  if (head > 7 || tail > 7) {
    error = fmt::format("the cdc section carries queue cursors ({},{}) outside the 0..7 ring", head, tail);
    return false;
  }
  if (c.owedCount > CdcState::kMaxOwed) {
    error = fmt::format("the cdc section owes {} read completions; the model holds {}", c.owedCount,
                        CdcState::kMaxOwed);
    return false;
  }
  if (c.index > 3) {
    error = fmt::format("the cdc section selects register bank {}, outside 0..3", c.index);
    return false;
  }
  if (c.parameterFifoCount < 0 || c.parameterFifoCount > CdcState::kParameterBytes ||
      c.parameterCount > CdcState::kParameterBytes) {
    error = fmt::format("the cdc section holds {} parameter bytes and {} arguments, outside 0..{}",
                        c.parameterFifoCount, c.parameterCount, CdcState::kParameterBytes);
    return false;
  }
  if (c.dataSize < 0 || c.dataSize > CdcState::kDataFifoBytes || c.dataReadPosition < 0 ||
      c.dataReadPosition > c.dataSize) {
    error = fmt::format("the cdc section's data FIFO holds {} bytes read to {}, outside 0..{}", c.dataSize,
                        c.dataReadPosition, CdcState::kDataFifoBytes);
    return false;
  }
  // The read offset outlives an acknowledged response, so it is bounded by the slot size.
  if (badSlot || c.responseIndex < 0 || c.responseIndex > psx::cd::CdcResponseEntry::kMaxBytes) {
    error = fmt::format("the cdc section's response queue is malformed (read offset {})", c.responseIndex);
    return false;
  }
  // reading must be 0 or 1, and the command phase 0, 1, 2 or 255.
  if (badFlag || c.reading > 1 || (c.phase > 2 && c.phase != 255)) {
    error = "the cdc section carries a flag, read state or command phase outside its values";
    return false;
  }
  // The XA stream follows only in the current layout; s.xa stays empty for layout 9.
  if (layout == kCdcLayout && !stageXa(in, s, error)) return false;
  s.cdc = c;
  return true;
}

// ---- timing ----

bool writeTiming(StateMachine& m, BlobWriter& out, std::string&) {
  // The layout byte is followed by the clock snapshot in the form readClockSnapshot expects.
  out.u8(kTimingLayout);
  psx::frame::writeClockSnapshot(out, m.timing.clockSnapshot());
  return true;
}

bool stageTiming(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  if (!in.expectLayout("timing", kTimingLayout, error)) return false;
  // The snapshot reader's own message is kept, with the section's name put in front.
  if (psx::frame::readClockSnapshot(in, s.clock, error)) return true;
  error = "timing section: " + error;
  return false;
}

// ---- dma ----

bool writeDma(StateMachine& m, BlobWriter& out, std::string&) {
  const psx::dma::DmaRegisters& d = m.core.dma;
  out.u8(kDmaLayout);
  for (const psx::dma::ChannelRegisters& c : d.channel) {
    out.u32(c.madr);
    out.u32(c.bcr);
    out.u32(c.chcr);
  }
  out.u32(d.mdecInCursor);
  out.u32(static_cast<std::uint32_t>(d.mdecInRemaining));
  out.u32(d.mdecOutCursor);
  out.u32(static_cast<std::uint32_t>(d.mdecOutRemaining));
  out.u32(d.spuTransferAddress);
  out.u32(d.dpcr);
  out.u32(d.dicr);
  out.u32(d.owedCallbacks);
  return true;
}

// A transfer fits when its cursor is a 24-bit address and its remaining words, at 4 bytes each,
// fit between the cursor's word-aligned RAM offset (cursor & 0x1FFFFC) and the end of RAM. Zero or
// negative remaining counts always fit. For example, cursor 0x1000 with 16 words needs 64 bytes
// within kRamSize - 0x1000.
bool transferFits(std::uint32_t cursor, std::int32_t remaining) {
  if (cursor > 0xFFFFFF) return false;
  return remaining <= 0 || std::uint64_t(remaining) * 4 <= Core::kRamSize - (cursor & 0x1FFFFC);
}

bool stageDma(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  if (!in.expectLayout("dma", kDmaLayout, error)) return false;
  psx::dma::DmaRegisters d;
  for (psx::dma::ChannelRegisters& c : d.channel) {
    c.madr = in.u32();
    c.bcr = in.u32();
    c.chcr = in.u32();
  }
  d.mdecInCursor = in.u32();
  d.mdecInRemaining = static_cast<std::int32_t>(in.u32());
  d.mdecOutCursor = in.u32();
  d.mdecOutRemaining = static_cast<std::int32_t>(in.u32());
  d.spuTransferAddress = in.u32();
  d.dpcr = in.u32();
  d.dicr = in.u32();
  d.owedCallbacks = in.u32();
  if (!in.decoded("dma", error)) return false;
  for (std::uint32_t c = 0; c < psx::dma::kChannels; ++c) {
    if (d.channel[c].madr > 0xFFFFFF) {
      error = fmt::format("the dma section's channel {} address {:#x} is past the 24-bit bus", c, d.channel[c].madr);
      return false;
    }
  }
  if (!transferFits(d.mdecInCursor, d.mdecInRemaining) || !transferFits(d.mdecOutCursor, d.mdecOutRemaining)) {
    error = fmt::format("the dma section's MDEC transfers ({:#x}+{}, {:#x}+{} words) run past main RAM",
                        d.mdecInCursor, d.mdecInRemaining, d.mdecOutCursor, d.mdecOutRemaining);
    return false;
  }
  // Only bits 0 to 6 may be set, one per channel 0 to 6; 0x80 or above is refused.
  if (d.owedCallbacks > 0x7F) {
    error = fmt::format("the dma section owes callbacks {:#x} for channels past 6", d.owedCallbacks);
    return false;
  }
  s.dma = d;
  return true;
}

// ---- hle, sio ----

bool writeHle(StateMachine& m, BlobWriter& out, std::string&) {
  m.hle.saveState(out);
  return true;
}

// Hle decodes and validates its own part; the result lands in s.hle.
bool stageHle(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  return Hle::decodeState(in, s.hle, error);
}

bool writeSio(StateMachine& m, BlobWriter& out, std::string&) {
  // With no pad-mask source, the saved mask is 0xFFFF: every button released, since the mask is
  // active low.
  m.sio.save(out, m.padMask ? m.padMask() : 0xFFFF);
  return true;
}

bool stageSio(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  return psx::input::Sio0::decode(in, s.sio, error);
}

// ---- card ----

constexpr std::uint32_t kCardDescriptors = Memcard::kFirstDescriptor + Memcard::kDescriptors;
// The pattern slot holds the longest pattern plus its terminating zero byte.
constexpr std::uint32_t kPatternSlot = Memcard::kPatternMax + 1;

bool writeCard(StateMachine& m, BlobWriter& out, std::string& error) {
  Memcard& card = m.card;
  // The card is opened here if it is not open already; a card that cannot open makes the capture
  // fail.
  card.init();
  if (!card.isOpen()) {
    error = fmt::format("the memory card is not open ({}), so this run has no card state to save", card.path());
    return false;
  }
  // The image is read frame by frame into a zeroed buffer of kImageBytes. Any frame that fails
  // ends the save with its index.
  std::vector<std::uint8_t> image(Memcard::kImageBytes, 0);
  for (std::uint32_t i = 0; i < Memcard::kFrames; ++i) {
    if (!card.readFrame(i, image.data() + std::size_t{i} * Memcard::kFrameBytes)) {
      error = fmt::format("memory card frame {} of {} could not be read from {}", i, Memcard::kFrames, card.path());
      return false;
    }
  }
  out.u8(kCardLayout);
  out.sizedBytes(image);
  out.u32(kCardDescriptors);
  for (std::uint32_t fd = 0; fd < kCardDescriptors; ++fd) {
    // Descriptors below kFirstDescriptor are written as empty defaults, so the table always
    // carries kCardDescriptors entries and stageCard can require those low entries to be closed.
    const Memcard::Descriptor d = fd < Memcard::kFirstDescriptor ? Memcard::Descriptor{} : card.descriptor(fd);
    out.u8(d.open != 0 ? 1 : 0);
    out.u32(d.block);
    out.u32(d.position);
    out.u32(d.size);
  }
  const std::string& pattern = card.scanPattern();
  // The length counts the zero terminator, which is written as its own byte, so an empty pattern
  // writes length 1 followed by one zero.
  out.u32(static_cast<std::uint32_t>(pattern.size() + 1));
  out.bytes(Bytes(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()));
  out.u8(0);
  out.u32(card.scanPosition());
  return true;
}

bool stageCard(StateMachine& m, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  if (!in.expectLayout("card", kCardLayout, error)) return false;
  // A card that cannot open refuses the load during staging, before restore replaces the card's
  // contents.
  m.card.init();
  if (!m.card.isOpen()) {
    error = fmt::format("the memory card is not open ({}), so a state carrying card contents cannot be loaded",
                        m.card.path());
    return false;
  }
  const Bytes image = in.sizedBytes();
  if (image.size() != Memcard::kImageBytes) {
    error = fmt::format("the card section carries {} bytes of card image; {} were needed", image.size(),
                        Memcard::kImageBytes);
    return false;
  }
  const std::uint32_t count = in.u32();
  if (!in.ok() || count != kCardDescriptors) {
    error = fmt::format("the card section declares {} descriptors; this build has {}", count, kCardDescriptors);
    return false;
  }
  std::array<Memcard::Descriptor, kCardDescriptors> all{};
  for (Memcard::Descriptor& d : all) {
    d.open = in.u8();
    d.block = in.u32();
    d.position = in.u32();
    d.size = in.u32();
  }
  if (!in.ok()) {
    error = "the card section's descriptor table did not decode";
    return false;
  }
  constexpr std::uint32_t kMaxFileBytes = Memcard::kBlocks * Memcard::kBlockDataBytes;
  for (std::uint32_t fd = 0; fd < kCardDescriptors; ++fd) {
    const Memcard::Descriptor& d = all[fd];
    // A descriptor is refused if its open byte is above 1, if a reserved low descriptor is open,
    // or if an open one names a block outside 1..kBlocks, a size past the card's total file bytes,
    // or a position past its size.
    const bool bad = d.open > 1 || (fd < Memcard::kFirstDescriptor && d.open != 0) ||
                     (d.open == 1 && (d.block < 1 || d.block > Memcard::kBlocks || d.size > kMaxFileBytes ||
                                      d.position > d.size));
    if (bad) {
      error = fmt::format("the card section's descriptor {} (open {}, block {}, position {}, size {}) is out of range",
                          fd, d.open, d.block, d.position, d.size);
      return false;
    }
  }
  const std::uint32_t patternBytes = in.u32();
  // The length must cover at least the terminator and fit the slot; an empty pattern arrives as 1.
  if (!in.ok() || patternBytes < 1 || patternBytes > kPatternSlot) {
    error = fmt::format("the card section's enumeration cursor names a {}-byte pattern; this build's slot is {}",
                        patternBytes, kPatternSlot);
    return false;
  }
  std::array<std::uint8_t, kPatternSlot> pattern{};
  // Exactly patternBytes are read and the last must be zero, so the string built below stops at
  // that terminator or at an earlier zero byte.
  if (!in.bytes(std::span<std::uint8_t>(pattern.data(), patternBytes)) || pattern[patternBytes - 1] != 0) {
    error = "the card section's enumeration pattern did not decode";
    return false;
  }
  const std::uint32_t cursor = in.u32();
  if (!in.ok()) {
    error = "the card section did not decode to its end";
    return false;
  }
  // The cursor must lie in 1..kBlocks+1.
  if (cursor < 1 || cursor > Memcard::kBlocks + 1) {
    error = fmt::format("the card section's search cursor {} is outside 1..{}", cursor, Memcard::kBlocks + 1);
    return false;
  }
  s.cardImage = image;
  // Only descriptors from kFirstDescriptor on are staged; the reserved ones were already required
  // to be closed.
  std::copy(all.begin() + Memcard::kFirstDescriptor, all.end(), s.cardFiles.begin());
  s.cardPattern = std::string(reinterpret_cast<const char*>(pattern.data()));
  s.cardCursor = cursor;
  return true;
}

// ---- cd ----

bool writeCd(StateMachine& m, BlobWriter& out, std::string&) {
  const psx::cd::LibcdState& l = m.libcd;
  out.u8(kCdLayout);
  out.sizedBytes(l.lastResponse.bytes);
  out.u8(l.responseHeld ? 1 : 0);
  out.u32(static_cast<std::uint32_t>(l.stockPosition));
  out.u8(l.readyLoopActive ? 1 : 0);
  out.u8(l.finiteReadRunning ? 1 : 0);
  out.u8(l.streaming ? 1 : 0);
  out.u64(l.streamField);
  out.u32(l.streamPosition);
  out.u8(l.streamProgressSet ? 1 : 0);
  out.sizedBytes(l.sectorBuffer);
  out.u32(static_cast<std::uint32_t>(l.sectorCursor));
  out.u32(static_cast<std::uint32_t>(l.sectorLimit));
  out.u32(static_cast<std::uint32_t>(l.sectorLba));
  return true;
}

bool stageCd(StateMachine&, Bytes payload, Staged& s, std::string& error) {
  BlobReader in(payload);
  if (!in.expectLayout("cd", kCdLayout, error)) return false;
  StagedLibcd l;
  bool badFlag = false;
  in.block(l.response);
  l.responseHeld = flag(in, badFlag);
  l.stockPosition = static_cast<std::int32_t>(in.u32());
  l.readyLoopActive = flag(in, badFlag);
  const bool running = flag(in, badFlag);
  l.streaming = flag(in, badFlag);
  l.streamField = in.u64();
  l.streamPosition = in.u32();
  l.streamProgressSet = flag(in, badFlag);
  in.block(l.sectorBuffer);
  l.sectorCursor = static_cast<std::int32_t>(in.u32());
  l.sectorLimit = static_cast<std::int32_t>(in.u32());
  l.sectorLba = static_cast<std::int32_t>(in.u32());
  if (!in.decoded("cd", error)) return false;
  // The running flag is read only to refuse a state that sets it; applyStaged always clears it.
  if (running) {
    error = "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is inside "
            "the read call, and a state cannot be taken there";
    return false;
  }
  // The stock position and the LBA may be -1 or above. The sector cursor must be at least 0, and
  // the limit must lie between the cursor and a raw sector's size.
  if (badFlag || l.stockPosition < -1 || l.sectorLba < -1 || l.sectorCursor < 0 || l.sectorLimit < l.sectorCursor ||
      l.sectorLimit > static_cast<std::int32_t>(psx::cd::CdController::kRawSectorBytes)) {
    error = fmt::format("the cd section's read position or sector cursor ({}, {}..{}) is out of range",
                        l.stockPosition, l.sectorCursor, l.sectorLimit);
    return false;
  }
  // A response that is not held is zeroed, so its bytes never reach the live state.
  if (!l.responseHeld) l.response = {};
  s.libcd = l;
  return true;
}

}  // namespace

// The order here is the write order in capture, and in reverse it is the staging order in restore.
// Each row pairs a section name with its writer and stager. The table is a static local, built
// once on first use.
const std::array<SectionRow, 15>& sectionTable() {
  static const std::array<SectionRow, 15> table = {{
      {"cpu", writeCpu, stageCpu},
      {"ram", writeRam, stageRam},
      {"images", writeImages, stageImages},
      {"scratchpad", writeScratchpad, stageScratchpad},
      {"gte", writeGte, stageGte},
      {"gpu", writeGpu, stageGpu},
      {"chip.spu", writeSpu, stageSpu},
      {"chip.mdec", writeMdec, stageMdec},
      {"cdc", writeCdc, stageCdc},
      {"timing", writeTiming, stageTiming},
      {"dma", writeDma, stageDma},
      {"hle", writeHle, stageHle},
      {"sio", writeSio, stageSio},
      {"card", writeCard, stageCard},
      {"cd", writeCd, stageCd},
  }};
  return table;
}

namespace {

// SXY0..SXY2 whose word changes get their precise slot reset to the integer
// place, as a guest write of the register does; the depth override is cleared.
void applyGte(Core& core, const Staged& s) {
  // The live raw state is read first, so each SXY word is compared with the machine's current one;
  // a slot whose word is unchanged keeps its precise values.
  GteRawState raw = core.gte.saveRaw();
  for (int slot = 0; slot < 3; ++slot) {
    const std::uint32_t word = s.gteRegs[12 + slot];
    if (word == raw.regs[12 + slot]) continue;
    // x is the low 11 bits sign-extended, and y is bits 16 to 26 sign-extended. The word
    // 0x07FF0001 gives x = 1 and y = -1.
    const auto x = static_cast<std::int32_t>(word << 21) >> 21;
    const auto y = static_cast<std::int32_t>((word >> 16) << 21) >> 21;
    raw.fifo[slot] = GtePreciseSlot{static_cast<float>(x), static_cast<float>(y), 0.0f, 0.0f, 0};
  }
  std::copy(s.gteRegs.begin(), s.gteRegs.end(), raw.regs);
  raw.coreWord = s.gteFlag;
  raw.overrideScale = raw.overrideOffset = raw.overrideWAdd = 0.0f;
  raw.overrideTag = raw.overrideActive = 0;
  core.gte.restoreRaw(raw);
}

}  // namespace

bool checkClocks(const Staged& s, std::string& error) {
  // kSecond is the tick count these limits treat as one second.
  constexpr std::uint64_t kSecond = 33'868'800;
  // Devices look ahead by a few sector or command times at most.
  constexpr std::uint64_t kAhead = 10 * kSecond;
  const psx::frame::Timing::ClockSnapshot& c = s.clock;
  // Times carry 32 fraction bits, so the integer tick is the value shifted right by 32. Any value
  // at or above 2^96 would not fit 64 integer bits and is refused.
  if ((c.time.now >> 96) != 0 || (c.time.boundary >> 96) != 0) {
    error = "the timing section's clock lies past 2^64 ticks";
    return false;
  }
  const auto now = static_cast<std::uint64_t>(c.time.now >> 32);
  const auto boundary = static_cast<std::uint64_t>(c.time.boundary >> 32);
  if (boundary > now) {
    error = fmt::format("the timing section's last field boundary (tick {}) lies after its time (tick {})", boundary,
                        now);
    return false;
  }
  if (c.instructionTicks > now) {
    error = fmt::format("the timing section counts {} ticks of guest instructions, more than the clock's {}",
                        c.instructionTicks, now);
    return false;
  }
  if (c.rc2Base > now || c.rc2FlagTick > now) {
    error = fmt::format("the timing section's root counter 2 (ticks {} and {}) runs ahead of the clock's {}",
                        c.rc2Base, c.rc2FlagTick, now);
    return false;
  }
  // A GPU clock must be at or before the machine's tick and no more than kSecond ticks behind it.
  if (s.gpuClock && (*s.gpuClock > now || now - *s.gpuClock > kSecond)) {
    error = fmt::format("the GPU's clock (tick {}) is not within a second before the machine's (tick {})", *s.gpuClock,
                        now);
    return false;
  }
  // Past deadlines pass; only those more than kAhead ticks in the future are refused. With now at
  // 100, a deadline of 100 + kAhead passes and one tick later fails.
  const auto ahead = [&](std::uint64_t tick) { return tick > now && tick - now > kAhead; };
  bool cdcAhead = (s.cdc.sectorEventArmed && ahead(s.cdc.sectorDeadline)) ||
                  (s.cdc.commandPending && ahead(s.cdc.commandDeadline));
  // Only the first owedCount slots are checked; stageCdc already bounded owedCount by kMaxOwed.
  for (int i = 0; i < s.cdc.owedCount; ++i) cdcAhead = cdcAhead || ahead(s.cdc.owedDeadlines[i]);
  if (cdcAhead) {
    error = fmt::format("the cdc section's deadlines lie more than 10 seconds past the clock's tick {}", now);
    return false;
  }
  if (ahead(s.sio.rxReadyAt) || ahead(s.sio.ackAt) || ahead(s.sio.ackUntil)) {
    error = fmt::format("the sio section's ticks lie more than 10 seconds past the clock's tick {}", now);
    return false;
  }
  return true;
}

// This runs only after every stager and checkClocks have passed. The order further down matters:
// the image catalogue is adopted before the ledger's writers are mapped, and RAM and the
// scratchpad are written before the code-invalidation notices and the CPU registers.
bool applyStaged(StateMachine& m, Staged& s, std::string& error) {
  Core& core = m.core;
  // The one step that may still refuse: the GPU chip's own stream.
  if (!core.gpuDevice().loadState(s.gpuChip, s.gpuClock)) {
    error = fmt::format("the GPU device did not accept its {}-byte state stream", s.gpuChip.size());
    return false;
  }
  {
    // The same bytes already loaded into a scratch set in stageGpu; the error text here is
    // discarded.
    BlobReader packets(s.hostPackets);
    std::string ignored;
    core.hostPackets.load(packets, ignored);
  }
  core.gpuDevice().tap().resume(std::move(s.tap));
  if (s.presentersStaged) m.presenters->applyStaged();

  // The SPU chip stream was accepted by checkSpu during staging. The field state and, when
  // carried, the cadence are applied on top of it.
  ChipDeviceState::loadSpu(m.spu, m.spuMachine, s.spuChip);
  m.spu.restoreField(s.spuRun);
  if (m.spuAudio != nullptr && s.spuCadence) m.spuAudio->restoreCadence(*s.spuCadence);
  ChipDeviceState::loadMdec(m.mdec, s.mdecChip);

  m.cdc.restoreState(s.cdc);
  if (m.xa != nullptr && s.xa) m.xa->restore(std::move(*s.xa));
  m.timing.restoreClockSnapshot(s.clock);
  core.dma = s.dma;
  core.mdecWedgeReported = 0;
  core.mdecDeferredState = 0;
  m.hle.restoreState(s.hle);
  m.sio.restore(s.sio);
  if (m.restorePadMask) m.restorePadMask(s.sio.padMask);
  m.card.restoreDescriptors(s.cardFiles);
  m.card.restoreScanCursor(s.cardPattern, s.cardCursor);
  {
    // Every libcd field comes from the staged copy except finiteReadRunning, which is always
    // cleared, since stageCd refuses a state that sets it.
    psx::cd::LibcdState& l = m.libcd;
    l.lastResponse.bytes = s.libcd.response;
    l.responseHeld = s.libcd.responseHeld;
    l.stockPosition = s.libcd.stockPosition;
    l.finiteReadRunning = false;
    l.readyLoopActive = s.libcd.readyLoopActive;
    l.streaming = s.libcd.streaming;
    l.streamField = s.libcd.streamField;
    l.streamPosition = s.libcd.streamPosition;
    l.streamProgressSet = s.libcd.streamProgressSet;
    l.sectorBuffer = s.libcd.sectorBuffer;
    l.sectorCursor = s.libcd.sectorCursor;
    l.sectorLimit = s.libcd.sectorLimit;
    l.sectorLba = s.libcd.sectorLba;
  }

  applyGte(core, s);
  std::memcpy(core.scratchpad(), s.scratchpad.data(), Core::kScratchpadSize);
  // The catalogue adopts the file's images before adoptedWriters maps the writers' image places
  // against it.
  core.imageCatalog().adopt(s.images);
  std::memcpy(core.ram(), s.ram.data(), Core::kRamSize);
  core.ownerLedger.clear();
  if (s.writers) core.ownerLedger.adoptWriters(adoptedWriters(core, *s.writers));
  if (s.calls) *core.writerLatch.storage() = *s.calls;
  // Both RAM and the scratchpad are reported as written by a save state, so code derived from
  // their old contents is invalidated.
  psx::cpu::notifyExecutableWrite(core, {0, Core::kRamSize}, psx::cpu::ExecutableWriteSource::savestate);
  psx::cpu::notifyExecutableWrite(core, {Core::kScratchpadBase, Core::kScratchpadBase + Core::kScratchpadSize},
                                  psx::cpu::ExecutableWriteSource::savestate);

  std::copy(s.regs.begin(), s.regs.end(), core.regs.begin());
  core.cop0 = s.cop0;
  core.pendingWork = s.pendingWork;
  core.memoryControl.restore(s.memoryControl);
  // nativeEntry is cleared on every restore, before the guest call is loaded.
  core.nativeEntry = 0;
  if (m.guestCall != nullptr) {
    std::string ignored;
    // A file with a call loads its checked bytes into the machine's call. A file without one gives
    // the machine's call an idle state.
    if (s.guestCall) {
      BlobReader call(*s.guestCall);
      m.guestCall->load(core, call, ignored);
    } else {
      // The file's machine held no call: the machine's goes idle.
      psx::cpu::ResumableGuestCall idle;
      // The idle state comes from saving a default-constructed call and loading those bytes, so
      // both cases go through the same load path.
      BlobWriter blank;
      idle.save(blank);
      BlobReader call(blank.data());
      m.guestCall->load(core, call, ignored);
    }
  }
  return true;
}

}  // namespace psx::state
