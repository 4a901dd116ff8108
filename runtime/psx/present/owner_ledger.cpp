/*
 * Tracks which writer last stored to each 32-bit word of guest RAM. A writer is the tuple of kind,
 * last block address, current function and dispatch-stack top, read from the core's writer latch
 * and dispatch stack. port keeps the last tuple and its id; on a miss it interns the tuple through
 * an open-addressed slot table into writers_, whose 1-based index is the id, with 0 meaning no
 * writer. Each interned writer keeps the image its block resolved to, so the same code in a
 * reloaded image becomes a new writer. clear forgets word owners but keeps interned writers.
 */
#include "runtime/psx/core/owner_ledger.h"

#include <algorithm>
#include <optional>

#include "ostrel/log.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/core.h"

namespace psx::present {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// RAM is the 8 MiB of each segment that mirrors the 2 MiB: bits 23 to 28 clear.
bool isRam(std::uint32_t address) { return (address & 0x1F800000u) == 0; }
// Word index within the 2 MiB, so every mirror maps to the same word: 0x80001004 and 0x00201004
// both give word 0x401.
std::uint32_t wordOf(std::uint32_t address) { return (address >> 2) & 0x7FFFFu; }

bool sameKey(const GuestWriter& w, WriterKind kind, std::uint32_t block, std::uint32_t function,
             std::uint32_t dispatched) {
  return w.kind == kind && w.block == block && w.function == function && w.dispatched == dispatched;
}

// Where a writer's probe in the intern table starts.
std::uint32_t firstSlot(const GuestWriter& w) {
  // Mixes block, function and dispatched with one multiply per field, then folds high bits and the
  // kind into 32 bits. The final mask needs kSlots to be a power of two.
  std::uint64_t h = ((std::uint64_t{w.block} * kGolden) ^ w.function) * kGolden;
  h = (h ^ w.dispatched) * kGolden;
  return (static_cast<std::uint32_t>(h) ^ static_cast<std::uint32_t>(w.kind) ^ static_cast<std::uint32_t>(h >> 29)) &
         (OwnerLedger::kSlots - 1);
}

}  // namespace

std::string_view writerKindName(WriterKind kind) {
  switch (kind) {
    case WriterKind::guest: return "guest";
    case WriterKind::blockDma: return "block-dma";
    case WriterKind::cpuGp0: return "mmio-gp0";
    case WriterKind::loadImage: return "load-image";
  }
  // Values outside the listed kinds print as "?".
  return "?";
}

// Every word starts with writer 0 (none), and every slot starts empty.
OwnerLedger::OwnerLedger(Core& core) : core_(core), owners_(kRamWords, 0), slots_(kSlots, 0) {
  writers_.reserve(kMaxWriters);
}

void OwnerLedger::noteStore(GuestSpan span) {
  // A zero-length span stores nothing.
  if (span.length == 0) return;
  const std::uint32_t lastAddress = span.address + (span.length - 1);
  // Both ends must be RAM, and computing the last address must not wrap past 0xFFFFFFFF.
  if (!isRam(span.address) || !isRam(lastAddress) || lastAddress < span.address) return;
  const std::uint32_t first = wordOf(span.address);
  const std::uint32_t last = wordOf(lastAddress);
  if (last < first) return;  // wraps around the mirror
  // One writer lookup covers the whole span. For example, a 6-byte store at 0x80000002 stamps
  // words 0 and 1.
  const std::uint32_t id = port(WriterKind::guest);
  std::fill(owners_.begin() + first, owners_.begin() + last + 1, id);
}

std::uint32_t OwnerLedger::port(WriterKind kind) {
  const std::uint32_t block = core_.writerLatch.lastBlockPc();
  const std::uint32_t function = core_.writerLatch.currentFunction();
  const std::uint32_t dispatched = core_.dispatchStack.top();
  const std::uint64_t rev = core_.imageCatalog().revision();
  PortCache& c = portCache_;
  // A call with the same kind, block, function, dispatched address and catalogue revision as the
  // last one skips the hash probe. The id != 0 test keeps the default-constructed cache from ever
  // matching.
  if (c.id != 0 && c.revision == rev && c.kind == kind && c.block == block && c.function == function &&
      c.dispatched == dispatched) {
    return c.id;
  }
  c = PortCache{kind, block, function, dispatched, rev, 0};
  c.id = intern(GuestWriter{kind, block, function, dispatched, {}, 0});
  return c.id;
}

std::uint32_t OwnerLedger::ownerOf(std::uint32_t address) const {
  // Addresses outside RAM report writer 0.
  return isRam(address) ? owners_[wordOf(address)] : 0;
}

const GuestWriter* OwnerLedger::writer(std::uint32_t id) const {
  // Ids are 1-based, so 0 and any id past the list give null.
  return id == 0 || id > writers_.size() ? nullptr : &writers_[id - 1];
}

// Probes linearly from firstSlot until it reaches an empty slot. A key match already checked at
// the current catalogue revision is returned at once. Otherwise the block is resolved, at most
// once per call, and compared with the stored image; a match refreshes the revision. With no
// match, the empty slot that ended the probe receives the new id.
std::uint32_t OwnerLedger::intern(const GuestWriter& w) {
  const psx::cpu::ImageCatalog& catalog = core_.imageCatalog();
  const std::uint64_t rev = catalog.revision();
  std::uint32_t slot = firstSlot(w);

  std::optional<psx::cpu::ImageIdentity> image;  // resolved at most once per call
  auto resolved = [&] {
    if (!image) image = catalog.resolve(w.block).value_or(psx::cpu::ImageIdentity{});
    return *image;
  };
  for (;; slot = (slot + 1) & (kSlots - 1)) {
    const std::uint32_t id = slots_[slot];
    if (id == 0) break;
    GuestWriter& known = writers_[id - 1];
    if (!sameKey(known, w.kind, w.block, w.function, w.dispatched)) continue;
    if (known.revision == rev) return id;
    if (resolved() == known.image) {
      known.revision = rev;
      return id;
    }
    // The same code in another image is another writer.
  }
  // Beyond kMaxWriters, every new writer is reported as id 1, the first interned one, and a single
  // warning is logged.
  if (writers_.size() >= kMaxWriters) {
    if (!warned_) {
      warned_ = true;
      ostrel::warn("owners", "{} writers interned; later writers are reported as the first", kMaxWriters);
    }
    return 1;
  }
  writers_.push_back(GuestWriter{w.kind, w.block, w.function, w.dispatched, resolved(), rev});
  const auto id = static_cast<std::uint32_t>(writers_.size());
  slots_[slot] = id;
  return id;
}

// Rebuilds writers_ and slots_ in saved order, so each saved id (index plus one) keeps its
// meaning. Entries past kMaxWriters are dropped.
void OwnerLedger::adoptWriters(std::span<const GuestWriter> writers) {
  writers_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
  for (const GuestWriter& w : writers.first(std::min<std::size_t>(writers.size(), kMaxWriters))) {
    // No revision the catalogue has: the writer's image is compared at its next intern,
    // as it was in the run that saved it.
    writers_.push_back(GuestWriter{w.kind, w.block, w.function, w.dispatched, w.image, ~std::uint64_t{0}});
    // Probes to the first empty slot without comparing keys.
    std::uint32_t slot = firstSlot(w);
    while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    slots_[slot] = static_cast<std::uint32_t>(writers_.size());
  }
  // The cached id and the warning state are reset, since the writer table was replaced.
  portCache_ = PortCache{};
  warned_ = false;
}

void OwnerLedger::clear() {
  std::fill(owners_.begin(), owners_.end(), 0);
  core_.writerLatch.clear();
  portCache_ = PortCache{};
}

}  // namespace psx::present
