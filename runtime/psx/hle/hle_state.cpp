/*
 * Serialises the BIOS bookkeeping into the "hle" save-state section and reads it back in two
 * stages. saveState writes a layout byte, the sixteen event records, I_STAT and I_MASK, the chain
 * count and two length-prefixed chain blocks, the nesting and enable flags, a heap table padded to
 * kHeapBlocks entries, the pad and device fields, and finally the pad buffers. decodeState reads
 * the same order into an HleSaved and rejects any count, flag or heap layout that would index out
 * of range or break the heap's address-order partition. restoreState then copies the checked
 * values in and cannot fail.
 */
#include <fmt/format.h>

#include "runtime/psx/hle/hle.h"
#include "runtime/psx/platform/blob_codec.h"

namespace {

// A chain block is the eight words of kChainMax, so its byte count is 32.
constexpr std::uint32_t kChainBlockBytes = Hle::kChainMax * 4;

// The byte count goes first because readBlock reads the words back as one block of exactly that
// size.
void writeBlock(psx::platform::BlobWriter& out, const std::array<std::uint32_t, Hle::kChainMax>& words) {
  out.u32(kChainBlockBytes);
  for (std::uint32_t w : words) out.u32(w);
}

void readBlock(psx::platform::BlobReader& in, std::array<std::uint32_t, Hle::kChainMax>& words) {
  std::array<std::uint8_t, kChainBlockBytes> raw{};
  // On a failed block read the words keep what they held, which for a fresh HleSaved is zero.
  if (!in.block(raw)) return;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Bytes are assembled little-endian: raw 78 56 34 12 gives 0x12345678. The top byte is cast
    // first so the shift by 24 happens on an unsigned value.
    words[i] = raw[4 * i] | raw[4 * i + 1] << 8 | raw[4 * i + 2] << 16 | static_cast<std::uint32_t>(raw[4 * i + 3]) << 24;
  }
}

}  // namespace

void Hle::saveState(psx::platform::BlobWriter& out) const {
  out.u8(kStateLayout);
  for (const psx::hle::EventRecord& e : events_) {
    out.u32(e.used);
    out.u32(e.enabled);
    out.u32(e.ready);
    out.u32(e.eventClass);
    out.u32(e.spec);
    out.u32(e.mode);
    out.u32(e.handler);
  }
  out.u32(istat_);
  out.u32(imask_);
  out.u32(static_cast<std::uint32_t>(chainCount_));
  writeBlock(out, chainElements_);
  writeBlock(out, chainPriorities_);
  out.u32(inInterrupt_);
  out.u32(nestedHandlers_);
  out.u32(customExit_);
  out.u32(irqEnabled_);
  out.u32(heapBase_);
  out.u32(heapSize_);
  out.u32(heapInitialised_ ? 1 : 0);
  out.u32(static_cast<std::uint32_t>(heap_.size()));
  // Every one of the kHeapBlocks slots is written, with zero blocks past heap_.size(), so the
  // section size never depends on the heap; the count written just before says how many slots
  // matter.
  for (std::size_t i = 0; i < kHeapBlocks; ++i) {
    const psx::hle::HeapBlock b = i < heap_.size() ? heap_[i] : psx::hle::HeapBlock{};
    out.u32(b.address);
    out.u32(b.size);
    out.u32(b.used);
  }
  out.u32(workAreaInitialised_ ? 1 : 0);
  out.u8(padInitialised_);
  out.u8(padStarted_);
  out.u32(deviceCount_);
  // Appended; a section from before them has none.
  for (const GuestSpan& b : padBuffers_) {
    out.u32(b.address);
    out.u32(b.length);
  }
}

bool Hle::decodeState(psx::platform::BlobReader& in, HleSaved& out, std::string& error) {
  if (!in.expectLayout("hle", kStateLayout, error)) return false;
  HleSaved s;
  for (psx::hle::EventRecord& e : s.events) {
    e.used = in.u32();
    e.enabled = in.u32();
    e.ready = in.u32();
    e.eventClass = in.u32();
    e.spec = in.u32();
    e.mode = in.u32();
    e.handler = in.u32();
  }
  s.istat = in.u32();
  s.imask = in.u32();
  s.chainCount = in.u32();
  readBlock(in, s.chainElements);
  readBlock(in, s.chainPriorities);
  s.inInterrupt = in.u32();
  s.nestedHandlers = in.u32();
  s.customExit = in.u32();
  s.irqEnabled = in.u32();
  s.heapBase = in.u32();
  s.heapSize = in.u32();
  // These two stay raw words until the flag checks below have passed.
  const std::uint32_t heapInitialised = in.u32();
  const std::uint32_t heapCount = in.u32();
  // The whole padded table is read to match saveState, but only the first heapCount entries are
  // kept.
  std::array<psx::hle::HeapBlock, kHeapBlocks> table{};
  for (psx::hle::HeapBlock& b : table) {
    b.address = in.u32();
    b.size = in.u32();
    b.used = in.u32();
  }
  const std::uint32_t workArea = in.u32();
  s.padInitialised = in.u8();
  s.padStarted = in.u8();
  s.deviceCount = in.u32();
  // The pad buffers are read only while bytes remain; otherwise they stay zero.
  if (in.ok() && in.remaining() > 0) {
    for (GuestSpan& b : s.padBuffers) {
      b.address = in.u32();
      b.length = in.u32();
    }
  }
  // Every field is read before any check, so a short or broken section fails here before its
  // values are judged.
  if (!in.decoded("hle", error)) return false;

  // chainCount becomes chainCount_, which bounds the loops over the eight-slot chain arrays.
  if (s.chainCount > kChainMax) {
    error = fmt::format("the hle section carries {} registered interrupt elements, outside 0..{}",
                        static_cast<std::int32_t>(s.chainCount), kChainMax);
    return false;
  }
  // heapCount becomes the signed heapCount_ and the length of the slice kept at the end. The
  // kHeapBlocks bound already rejects every value the signed test catches.
  if (static_cast<std::int32_t>(heapCount) < 0 || heapCount > kHeapBlocks) {
    error = fmt::format("the hle section carries {} heap blocks, outside 0..{}", static_cast<std::int32_t>(heapCount),
                        kHeapBlocks);
    return false;
  }
  if (s.deviceCount > kDevices) {
    error = fmt::format("the hle section carries {} BIOS devices, outside 0..{}", s.deviceCount, kDevices);
    return false;
  }
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const psx::hle::EventRecord& e = s.events[i];
    if (e.used > 1 || e.enabled > 1 || e.ready > 1) {
      error = fmt::format("the hle section's event {} has flags ({},{},{}) outside 0..1", i, e.used, e.enabled,
                          e.ready);
      return false;
    }
  }
  if (s.inInterrupt > 1 || s.nestedHandlers > 1 || s.irqEnabled > 1 || heapInitialised > 1 || workArea > 1 ||
      s.padInitialised > 1 || s.padStarted > 1) {
    error = "the hle section carries a nesting or start flag outside 0..1";
    return false;
  }
  // The blocks must partition the heap in address order, as allocation assumes.
  if (heapInitialised == 0 ? heapCount != 0 : heapCount == 0) {
    error = fmt::format("the hle section carries {} heap blocks for a heap that is {}initialised", heapCount,
                        heapInitialised == 0 ? "not " : "");
    return false;
  }
  // The sum is kept in 64 bits so block sizes cannot wrap past 2^32. For example, base 0x80100000
  // with sizes 0x1000 and 0x3000 expects blocks at 0x80100000 and 0x80101000, ending at
  // 0x80104000, which must equal base + heapSize.
  std::uint64_t next = s.heapBase;
  for (std::uint32_t i = 0; i < heapCount; ++i) {
    const psx::hle::HeapBlock& b = table[i];
    if (b.address != next || b.used > 1) {
      error = fmt::format("the hle section's heap block {} does not follow its neighbour", i);
      return false;
    }
    next += b.size;
  }
  if (heapCount != 0 && next != std::uint64_t{s.heapBase} + s.heapSize) {
    error = "the hle section's heap blocks do not cover the heap";
    return false;
  }
  s.heapInitialised = heapInitialised != 0;
  s.workAreaInitialised = workArea != 0;
  s.heap.assign(table.begin(), table.begin() + heapCount);
  // out is written only on success; on any error the caller's HleSaved is left as it was.
  out = std::move(s);
  return true;
}

void Hle::restoreState(const HleSaved& s) {
  events_ = s.events;
  istat_ = s.istat;
  imask_ = s.imask;
  chainCount_ = s.chainCount;
  chainElements_ = s.chainElements;
  chainPriorities_ = s.chainPriorities;
  inInterrupt_ = s.inInterrupt;
  nestedHandlers_ = s.nestedHandlers;
  customExit_ = s.customExit;
  irqEnabled_ = s.irqEnabled;
  heapBase_ = s.heapBase;
  heapSize_ = s.heapSize;
  heapInitialised_ = s.heapInitialised;
  heap_ = s.heap;
  heap_.reserve(kHeapBlocks);
  // heapCount_ is kept equal to heap_.size(), the count that saveState writes.
  heapCount_ = static_cast<std::int32_t>(s.heap.size());
  workAreaInitialised_ = s.workAreaInitialised;
  padInitialised_ = s.padInitialised;
  padStarted_ = s.padStarted;
  deviceCount_ = s.deviceCount;
  padBuffers_ = s.padBuffers;
}
