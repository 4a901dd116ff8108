// Guest memory access: device reads and writes through the side-effect journal,
// typed stores with their booking, block copies and kept spans.
#include <algorithm>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/execution_port.h"
#include "runtime/psx/platform/fatal.h"

using psx::cpu::ExecutableWriteSource;

namespace {

// Cached per generation, so a store pays one compare while other channels are on.
const ostrel::Channel kOtAttrChannel{"otattr"};

// The vertex-place word index of a one-word span; none for device space.
std::optional<std::uint32_t> wordIndex(std::uint32_t address) {
  // The mask folds the 2 MiB mirrors: 0x80201004 and 0x80001004 both give index 0x401. Scratchpad
  // words are numbered from 0x80000, after RAM's 0x80000 words.
  if ((address & 0x1F800000u) == 0) return (address >> 2) & 0x7FFFF;
  const std::uint32_t phys = address & 0x1FFFFFFF;
  if (phys >= Core::kScratchpadBase && phys < Core::kScratchpadBase + Core::kScratchpadSize) {
    return 0x80000 + ((phys - Core::kScratchpadBase) >> 2);
  }
  return std::nullopt;
}

}  // namespace

std::optional<GuestAddressRange> Core::mappedMainRamRange(std::uint32_t address, std::uint32_t length) const {
  // Yields RAM offsets, not addresses. The 64-bit sum refuses a span that would run past the end
  // of RAM into the next mirror, and the sum itself cannot overflow.
  if (length == 0 || (address & 0x1F800000u) != 0) return std::nullopt;
  const std::uint32_t offset = address & (kRamSize - 1);
  if (std::uint64_t{offset} + length > kRamSize) return std::nullopt;
  return GuestAddressRange{offset, offset + length};
}

std::uint32_t Core::deviceRead(std::uint32_t address, std::uint32_t width) {
  // Without a journal, the read goes straight to the device; with one, the journal decides how it
  // is served.
  if (journal == nullptr) return io_read(address, width);
  return psx::cpu::journaledDeviceRead(*this, *journal, address, width);
}

std::size_t Core::readCString(std::uint32_t address, char* buffer, std::size_t capacity) {
  std::size_t length = 0;
  // Copies at most capacity - 1 bytes and terminates whenever capacity > 0. A capacity of 0 writes
  // nothing and returns 0. Byte-wise mem_r8 reads let the string cross regions.
  while (length + 1 < capacity) {
    const char c = static_cast<char>(mem_r8(address + static_cast<std::uint32_t>(length)));
    if (c == '\0') break;
    buffer[length++] = c;
  }
  if (capacity > 0) buffer[length] = '\0';
  return length;
}

void Core::readBytes(std::uint32_t address, std::span<std::uint8_t> destination) {
  if (destination.empty()) return;
  // The size check keeps the 32-bit cast from truncating. When no single host pointer covers the
  // span, the byte loop reads it.
  if (destination.size() <= 0xFFFFFFFFu) {
    if (const std::uint8_t* p = host_ptr({address, static_cast<std::uint32_t>(destination.size())})) {
      std::memcpy(destination.data(), p, destination.size());
      return;
    }
  }
  for (std::size_t i = 0; i < destination.size(); ++i) {
    destination[i] = mem_r8(address + static_cast<std::uint32_t>(i));
  }
}

void Core::deviceWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  // A device write the journal refuses is dropped silently.
  if (journal != nullptr && !psx::cpu::journalAdmitsDeviceWrite(*journal, address, width, value)) return;
  io_write(address, value, width);
}

bool Core::bookStore(std::uint8_t* host, GuestSpan span) {
  // Vertex places are cleared first. A store within one word unplaces that word; a store spanning
  // two words, such as 2 bytes at offset 3 (3 + 2 > 4), forgets the whole span.
  if (vertexPlaces.hasTable()) {
    if ((span.address & 3) + span.length <= 4) {
      if (const auto index = wordIndex(span.address); index && vertexPlaces.hasPlace(*index)) {
        vertexPlaces.unplace(*index);
      }
    } else {
      vertexPlaces.forgetSpan(span.address, span.length);
    }
  }
  // If the rollback cannot note the store, booking stops here and the OT-attribute tracker and
  // owners ledger never see it.
  if (host != nullptr && rollback.armed() && !rollback.note(host, span.length)) return false;
  if (otAttr.hasWatches() || kOtAttrChannel.on()) otAttr.trackStoreSlow(this, span);
  ownerLedger.noteStore(span);
  return true;
}

void Core::writeGuestMemory(std::uint32_t address, std::uint32_t value, std::uint32_t width, bool notify,
                            ExecutableWriteSource source) {
  std::uint8_t* host = host_ptr({address, width});
  // The store watch sees the store before it is booked or applied.
  if (storeWatch.armed()) storeWatch.observe(*this, GuestStore{address, value, width});
  bookStore(host, {address, width});
  if (host != nullptr) {
    std::memcpy(host, &value, width);  // little-endian host
    // Stores a rollback will undo still change code now: notify them too.
    if (notify) psx::cpu::notifyExecutableWrite(*this, {address, address + width}, source);
    return;
  }
  // Narrow device stores are masked to their width: width 1 keeps value & 0xFF.
  const std::uint32_t masked = width >= 4 ? value : value & ((1u << (8 * width)) - 1);
  if (journal == nullptr || psx::cpu::journalAdmitsDeviceWrite(*journal, address, width, masked)) {
    io_write(address, masked, width);
  }
}

void Core::mem_write(std::uint32_t address, std::span<const std::uint8_t> bytes, ExecutableWriteSource source) {
  if (bytes.empty()) return;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // On the direct path the watch sees every byte, and one notification covers the whole range. The
  // fallback stores byte by byte without notifying, then sends the same single notification.
  if (std::uint8_t* host = bytes.size() <= 0xFFFFFFFFu ? host_ptr({address, length}) : nullptr) {
    if (storeWatch.armed()) {
      for (std::uint32_t i = 0; i < length; ++i) storeWatch.observe(*this, GuestStore{address + i, bytes[i], 1});
    }
    bookStore(host, {address, length});
    std::memcpy(host, bytes.data(), bytes.size());
    psx::cpu::notifyExecutableWrite(*this, {address, address + length}, source);
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) mem_w8_unnotified(address + static_cast<std::uint32_t>(i), bytes[i]);
  psx::cpu::notifyExecutableWrite(*this, {address, address + length}, source);
}

void Core::notifyRestored(void* opaque, const std::uint8_t* pointer, std::uint32_t length) {
  Core& core = *static_cast<Core*>(opaque);
  // The rollback also restores host tables that follow it (vertex places).
  const auto at = reinterpret_cast<std::uintptr_t>(pointer), ram = reinterpret_cast<std::uintptr_t>(core.ram());
  if (at < ram || at - ram >= std::uintptr_t{kRamSize} + kScratchpadSize) return;
  const auto offset = static_cast<std::uint32_t>(at - ram);
  // Offsets past RAM map onto the scratchpad: offset kRamSize + 0x10 becomes kScratchpadBase +
  // 0x10. RAM offsets are reported through the 0x80000000 segment.
  const std::uint32_t address = offset < kRamSize ? 0x80000000u + offset : kScratchpadBase + (offset - kRamSize);
  psx::cpu::notifyExecutableWrite(core, {address, address + length}, ExecutableWriteSource::native);
}

void Core::keepStores(GuestSpan span) {
  const std::uint8_t* host = host_ptr(span);
  // A kept span must lie in guest storage, or the process stops. The rollback and the vertex
  // places keep the same span together.
  if (host == nullptr) {
    psx::fatalStop("redraw", ostrel::detail::message("kept span 0x{:08X}+0x{:X} is not guest storage",
                                                     span.address, span.length));
  }
  rollback.keep(host, span.length);
  vertexPlaces.keepPlaces(span.address, span.length);
}
