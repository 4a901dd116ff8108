/*
 * Emulates BIOS calls at a high level: dispatchBios routes A0, B0 and C0 numbers to handlers that
 * read a0..a3 and write v0, and a false return means the call was not handled. Behind the handlers
 * sits host-side state: an event table whose handles start at kEventHandleBase, a first-fit heap
 * of 8-byte-rounded blocks, pad buffers and flags, a device table mirrored into guest memory, and
 * a kernel work area written once. File calls go to memcard_, and A0 and B0 numbers with no case
 * here fall back to it as well; without it they report unhandled.
 */
#include "runtime/psx/hle/hle.h"

#include <fmt/format.h>

#include "runtime/cpu/execution_control.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/hle/libc.h"
#include "runtime/psx/hle/load_exec.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/platform/fatal.h"

namespace {

using namespace psx::cpu;
using psx::hle::kEventHandleBase;
// The write source passed to each mem_w8 and mem_w32 in this file.
constexpr auto kStore = ExecutableWriteSource::mapped_store;
const ostrel::Channel kBios{"bios"};
const ostrel::Channel kEv{"ev"};

}  // namespace

// heapAlloc stops splitting once heap_ holds kHeapBlocks entries, so this reservation keeps the
// vector from reallocating.
Hle::Hle(Core& core) : core_(core) { heap_.reserve(kHeapBlocks); }

// Index 0 to 3 selects a0 to a3 by register order.
std::uint32_t Hle::arg(std::uint32_t index) const { return core_.regs[kA0 + index]; }
void Hle::setResult(std::uint32_t value) { core_.regs[kV0] = value; }

// --- Dispatch. ---

bool Hle::dispatchBios(char vector, std::uint32_t number) {
  ostrel::debug(kBios, "{}0:0x{:02X}(0x{:08X}, 0x{:08X}, 0x{:08X}, 0x{:08X}) from 0x{:08X}", vector, number, arg(0),
                arg(1), arg(2), arg(3), core_.regs[kRa]);
  switch (vector) {
    case 'A': return dispatchA(number);
    case 'B': return dispatchB(number);
    case 'C': return dispatchC(number);
    default: return false;
  }
}

// Only A0 numbers served by a libc leaf report false here; every other call reports true.
bool Hle::biosCallKeepsHostState(char vector, std::uint32_t number) {
  return !(vector == 'A' && psx::hle::libcLeaf(number) != nullptr);
}

bool Hle::dispatchA(std::uint32_t number) {
  // A leaf takes precedence, so a number that has one never reaches the switch below.
  if (psx::hle::LibcLeaf leaf = psx::hle::libcLeaf(number)) {
    leaf(core_);
    return true;
  }
  switch (number) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04:
      // open, lseek, read, write, close: the same services as B0:32h to 36h, on the
      // console device (fds 0 and 1) and the memory cards.
      return memcard_ != nullptr && memcard_->dispatchBiosB0(0x32 + number, core_) != 0;
    case 0x13:
      psx::hle::saveJmpBuf(core_, arg(0));
      setResult(0);
      return true;
    case 0x14:
      psx::fatalStop("hle", fmt::format("A0:0x14 longjmp(buf=0x{:08X}, val={}) — varnelt has no guest unwind "
                                        "mechanism. Faking a return here would resume the wrong continuation with "
                                        "the failed operation's state live. Refusing.",
                                        arg(0), arg(1)));
    case 0x33:
      setResult(heapAlloc(arg(0)));
      return true;
    case 0x34:
      heapFree(arg(0));
      setResult(0);
      return true;
    case 0x37: {
      // The 64-bit product catches overflow: 0x10000 times 0x10000 gives 2^32, which is refused,
      // logged as size 0xFFFFFFFF, and returns 0.
      const std::uint64_t product = std::uint64_t{arg(0)} * arg(1);
      if (product > 0xFFFFFFFFu) {
        heapRefuse(0xFFFFFFFF);
        setResult(0);
        return true;
      }
      const auto n = static_cast<std::uint32_t>(product);
      const std::uint32_t p = heapAlloc(n);
      if (p != 0 && n != 0) {
        // Only the n requested bytes are zeroed, not the rounded-up block.
        for (std::uint32_t i = 0; i < n; ++i) core_.mem_w8(p + i, 0, kStore);
      }
      setResult(p);
      return true;
    }
    case 0x38: {
      const std::uint32_t old = arg(0), size = arg(1);
      // With a null old pointer this acts as malloc, and with size 0 as free; otherwise it copies
      // the smaller of the old block size and the new size, then frees old. If allocation fails,
      // old stays allocated and 0 is returned.
      if (old == 0) {
        setResult(heapAlloc(size));
      } else if (size == 0) {
        heapFree(old);
        setResult(0);
      } else {
        const std::uint32_t q = heapAlloc(size);
        if (q != 0) {
          psx::hle::guestCopy(core_, q, old, std::min(heapBlockSize(old), size), psx::hle::CopyOrder::forward);
          heapFree(old);
        }
        setResult(q);
      }
      return true;
    }
    case 0x39:
      ostrel::info("hle", "InitHeap(base=0x{:08X}, size=0x{:X} = {} bytes) from guest a0/a1", arg(0), arg(1), arg(1));
      heapInit({arg(0), arg(1)});
      setResult(0);
      return true;
    case 0x3F:
      psx::hle::logGuestLine(psx::hle::guestPrintf(core_));
      setResult(0);
      return true;
    case 0x44: case 0x49: case 0x70: case 0x71: case 0x72:
      setResult(0);
      return true;
    case 0x51:
      // LoadExec sets the registers itself, so no result is written here.
      psx::hle::dispatchLoadExec(core_, fileReader_, loader_);
      return true;
    default:
      return memcard_ != nullptr && memcard_->dispatchBiosA0(number, core_) != 0;
  }
}

bool Hle::dispatchB(std::uint32_t number) {
  // Pad numbers 0x12 to 0x14 are checked before the switch.
  if (dispatchPadBios(number)) return true;
  switch (number) {
    case 0x07:
      deliverEvent(arg(0), arg(1));
      setResult(0);
      return true;
    case 0x08: setResult(openEvent(arg(0), arg(1), arg(2), arg(3))); return true;
    case 0x09: setResult(closeEvent(arg(0))); return true;
    case 0x0A: setResult(waitEvent(arg(0))); return true;
    case 0x0B: setResult(testEvent(arg(0))); return true;
    case 0x0C: setResult(enableEvent(arg(0), true)); return true;
    case 0x0D: setResult(enableEvent(arg(0), false)); return true;
    case 0x0E: setResult(0xFF000000); return true;
    case 0x0F: setResult(1); return true;
    case 0x10: setResult(arg(0)); return true;
    case 0x15: case 0x16: case 0x4A: case 0x5B:
      setResult(0);
      return true;
    case 0x17:
      returnFromException();
      return true;
    case 0x18:
      customExit_ = 0;
      setResult(0);
      return true;
    case 0x19: {
      customExit_ = arg(0);
      const std::uint32_t b = arg(0);
      if (b != 0 && kBios.on()) {
        // The dump reads ra, sp and fp at +0, +4 and +8, s0 to s7 from +12, and gp at +44 of the
        // buffer.
        ostrel::debug(kBios, "B0:0x19 custom-exit buf=0x{:08X}: ra=0x{:08X} sp=0x{:08X} fp=0x{:08X} gp=0x{:08X}", b,
                      core_.mem_r32(b), core_.mem_r32(b + 4), core_.mem_r32(b + 8), core_.mem_r32(b + 44));
        for (std::uint32_t i = 0; i < 8; ++i) ostrel::debug(kBios, "  s{} = 0x{:08X}", i, core_.mem_r32(b + 12 + 4 * i));
      }
      setResult(0);
      return true;
    }
    case 0x20:
      unDeliverEvent(arg(0), arg(1));
      setResult(0);
      return true;
    case 0x3F: {
      char buffer[512];
      // readCString bounds the guest string by the 512-byte buffer, and n is what it copied.
      const std::size_t n = core_.readCString(arg(0), buffer, sizeof buffer);
      psx::hle::logGuestLine(std::string_view(buffer, n));
      setResult(0);
      return true;
    }
    case 0x4B: setResult(1); return true;
    case 0x56:
      // Both calls make sure the work area is written, then return a fixed address each:
      // 0x8000F800 or 0x8000F000.
      workAreaInit();
      setResult(0x8000F800);
      return true;
    case 0x57:
      workAreaInit();
      setResult(0x8000F000);
      return true;
    default:
      return memcard_ != nullptr && memcard_->dispatchBiosB0(number, core_) != 0;
  }
}

bool Hle::dispatchC(std::uint32_t number) {
  // Numbers above 0x1C report unhandled before the switch is reached.
  if (number > 0x1C) return false;
  switch (number) {
    case 0x02:
    case 0x03: {
      const std::uint32_t element = arg(1);
      if (kBios.on()) {
        ostrel::debug(kBios, "{} prio={} elem=0x{:08X} -> [+0]=0x{:08X} [+4]=0x{:08X} [+8]=0x{:08X} [+C]=0x{:08X}",
                      number == 2 ? "SysEnqIntRP" : "SysDeqIntRP", arg(0), element, core_.mem_r32(element),
                      core_.mem_r32(element + 4), core_.mem_r32(element + 8), core_.mem_r32(element + 12));
      }
      if (number == 2) {
        irqEnq(arg(0), element);
      } else {
        irqDeq(element);
      }
      // Both enqueue (2) and dequeue (3) return the element address they were given.
      setResult(element);
      return true;
    }
    case 0x00: case 0x01: case 0x07: case 0x08: case 0x0A: case 0x0C: case 0x12: case 0x1C:
      setResult(0);
      return true;
    default:
      return false;
  }
}

// --- Events. ---

int Hle::eventIndex(std::uint32_t handle) const {
  // Unsigned subtraction turns a handle below the base into a huge index, so one comparison
  // rejects handles on both sides, as well as slots not in use.
  const std::uint32_t i = handle - kEventHandleBase;
  if (i >= kEvents || events_[i].used == 0) return -1;
  return static_cast<int>(i);
}

std::uint32_t Hle::openEvent(std::uint32_t eventClass, std::uint32_t spec, std::uint32_t mode, std::uint32_t handler) {
  // Takes the first free slot; when all kEvents slots are used, 0xFFFFFFFF is returned.
  for (std::size_t i = 0; i < kEvents; ++i) {
    if (events_[i].used != 0) continue;
    events_[i] = {1, 0, 0, eventClass, spec, mode, handler};
    const std::uint32_t handle = kEventHandleBase + static_cast<std::uint32_t>(i);
    ostrel::debug(kEv, "OpenEvent class=0x{:08X} spec=0x{:08X} mode=0x{:08X} handler=0x{:08X} -> handle=0x{:08X}",
                  eventClass, spec, mode, handler, handle);
    return handle;
  }
  return 0xFFFFFFFF;
}

std::uint32_t Hle::closeEvent(std::uint32_t handle) {
  const int i = eventIndex(handle);
  if (i < 0) return 0;
  events_[static_cast<std::size_t>(i)].used = 0;
  return 1;
}

std::uint32_t Hle::waitEvent(std::uint32_t handle) {
  const int i = eventIndex(handle);
  if (i < 0) return 0;
  // Clears readiness and returns 1 at once; nothing blocks.
  events_[static_cast<std::size_t>(i)].ready = 0;
  return 1;
}

std::uint32_t Hle::testEvent(std::uint32_t handle) {
  const int i = eventIndex(handle);
  // A successful test consumes readiness, so a second test returns 0 until the event is delivered
  // again.
  if (i < 0 || events_[static_cast<std::size_t>(i)].ready == 0) return 0;
  events_[static_cast<std::size_t>(i)].ready = 0;
  return 1;
}

std::uint32_t Hle::enableEvent(std::uint32_t handle, bool on) {
  const int i = eventIndex(handle);
  if (i < 0) return 0;
  events_[static_cast<std::size_t>(i)].enabled = on ? 1 : 0;
  return 1;
}

void Hle::deliverEvent(std::uint32_t eventClass, std::uint32_t spec) {
  for (psx::hle::EventRecord& e : events_) {
    // A record matches when it is in use and enabled, has the same class, and shares at least one
    // spec bit.
    if (e.used == 0 || e.enabled == 0 || e.eventClass != eventClass || (e.spec & spec) == 0) continue;
    e.ready = 1;
    // Every match is marked ready, but a handler runs only for call mode with a non-zero handler.
    if (e.mode != psx::hle::kEventModeCall || e.handler == 0) continue;
    if (nestedHandlers_ != 0) {
      ostrel::warn("ev",
                   "nested delivery of class=0x{:08X} spec=0x{:08X} dropped (handler 0x{:08X}): the BIOS runs these "
                   "with interrupts masked, so re-entry is not faithful",
                   eventClass, spec, e.handler);
      continue;
    }
    // The flag stays set while the handler runs, so a delivery made from inside it is dropped with
    // a warning.
    nestedHandlers_ = 1;
    ExecutionResult result = runAsInterrupt(core_, e.handler);
    --nestedHandlers_;
    // When completeOrPropagate returns false, the remaining records are not visited.
    if (!completeOrPropagate(core_, std::move(result))) return;
  }
}

void Hle::unDeliverEvent(std::uint32_t eventClass, std::uint32_t spec) {
  for (psx::hle::EventRecord& e : events_) {
    // Only mark-mode events lose readiness; call-mode events are left as they are.
    if (e.used != 0 && e.mode == psx::hle::kEventModeMark && e.eventClass == eventClass && (e.spec & spec) != 0) {
      e.ready = 0;
    }
  }
}

// --- Kernel work area, devices, pad flags. ---

void Hle::workAreaInit() {
  // Runs only once, so later calls keep whatever the guest has written there since.
  if (workAreaInitialised_) return;
  workAreaInitialised_ = true;
  core_.mem_w32(0x8000F16C, 0x8000E000, kStore);
  core_.mem_w32(0x8000F800, 0x03E00008, kStore);
  core_.mem_w32(0x8000F804, 0, kStore);
  core_.mem_w32(0x8000F818, 0x00000C80, kStore);
}

std::uint32_t Hle::deviceFind(std::string_view name) const {
  for (std::uint32_t i = 0; i < deviceCount_; ++i) {
    char buffer[16];
    // Name slots are 16 bytes apart, and at most 15 characters plus a terminator are stored in
    // each.
    const std::size_t n = core_.readCString(kDeviceNames + 16 * i, buffer, sizeof buffer);
    if (std::string_view(buffer, n) == name) return kDeviceTable + kDeviceBlockBytes * i;
  }
  return 0;
}

void Hle::deviceAdd(std::string_view name) {
  // Names are stored cut to 15 characters, so a longer one is found by its stored form.
  if (deviceFind(name.substr(0, 15)) != 0) return;
  if (deviceCount_ >= kDevices) {
    ostrel::warn("hle",
                 "device table full ({} entries) — '{}' NOT installed. Guest code resolving that prefix will find no "
                 "device and its open/firstfile will fail.",
                 kDevices, name);
    return;
  }
  const std::uint32_t i = deviceCount_;
  const std::uint32_t block = kDeviceTable + kDeviceBlockBytes * i;
  const std::uint32_t nameAddress = kDeviceNames + 16 * i;
  // Zeroes the whole block, writes the name and its terminator into slot i, then points the
  // block's first word at that name.
  for (std::uint32_t k = 0; k < kDeviceBlockBytes; ++k) core_.mem_w8(block + k, 0, kStore);
  const std::string_view stored = name.substr(0, 15);
  for (std::size_t k = 0; k < stored.size(); ++k) {
    core_.mem_w8(nameAddress + static_cast<std::uint32_t>(k), static_cast<std::uint8_t>(stored[k]), kStore);
  }
  core_.mem_w8(nameAddress + static_cast<std::uint32_t>(stored.size()), 0, kStore);
  core_.mem_w32(block, nameAddress, kStore);
  ++deviceCount_;
  // The table address and its total byte size are rewritten after each add, e.g. three devices
  // give 3 * kDeviceBlockBytes at 0x154.
  core_.mem_w32(0x00000150, kDeviceTable, kStore);
  core_.mem_w32(0x00000154, kDeviceBlockBytes * deviceCount_, kStore);
  ostrel::info("hle", "BIOS device '{}' installed: DCB 0x{:08X} (table 0x{:08X}, {} device(s), {} bytes at kernel "
               "0x150/0x154)",
               stored, block, kDeviceTable, deviceCount_, kDeviceBlockBytes * deviceCount_);
}

void Hle::deviceUnhook(std::uint32_t block) {
  // A null block is ignored; otherwise the words at +52 and +56 are cleared.
  if (block == 0) return;
  core_.mem_w32(block + 52, 0, kStore);
  core_.mem_w32(block + 56, 0, kStore);
}

bool Hle::dispatchPadBios(std::uint32_t number) {
  switch (number) {
    case 0x12:
      padInitialised_ = 1;
      padStarted_ = 0;
      // a0/a1 and a2/a3 give the buffer address and length for ports 1 and 2; starting is reset,
      // and the switch word is set to 1.
      padBuffers_ = {GuestSpan{arg(0), arg(1)}, GuestSpan{arg(2), arg(3)}};
      core_.mem_w32(kPadSwitch, 1, kStore);
      break;
    case 0x13: padStarted_ = 1; break;
    case 0x14: padStarted_ = 0; break;
    default: return false;
  }
  setResult(0);
  return true;
}

Hle::PadWorkAreaAnswer Hle::padWorkAreaAction(std::uint32_t address) const {
  // Answers only after workAreaInit and while 0x8000F16C still holds the value it wrote; address
  // bit 0x10 selects stop over start.
  if (!isPadWorkAreaEntry(address) || !workAreaInitialised_ || core_.mem_r32(0x8000F16C) != 0x8000E000) return {};
  return {true, (address & 0x10) != 0 ? PadWorkAreaAction::stop : PadWorkAreaAction::start};
}

void Hle::applyPadWorkAreaAction(PadWorkAreaAction action) {
  core_.mem_w32(kPadSwitch, action == PadWorkAreaAction::start ? 1 : 0, kStore);
}

void Hle::fillPadBuffers(const std::array<std::array<std::uint8_t, 4>, 2>& ports, bool port2Connected) {
  for (std::size_t port = 0; port < 2; ++port) {
    const GuestSpan buffer = padBuffers_[port];
    if (buffer.address == 0 || buffer.length == 0) continue;
    // A disconnected port 2 gets 0xFF in its first byte only.
    if (port == 1 && !port2Connected) {
      core_.mem_w8(buffer.address, 0xFF, kStore);
      continue;
    }
    const std::uint32_t n = std::min<std::uint32_t>(buffer.length, 4);
    for (std::uint32_t i = 0; i < n; ++i) core_.mem_w8(buffer.address + i, ports[port][i], kStore);
  }
}

bool Hle::biosPadShouldService() const {
  // Before B0:12 the pad is always serviced; after it, only when it is started and the switch word
  // is non-zero.
  if (padInitialised_ == 0) return true;
  if (padStarted_ == 0) return false;
  return core_.mem_r32(kPadSwitch) != 0;
}

// --- Heap. ---

void Hle::heapInit(GuestSpan span) {
  heapBase_ = span.address;
  heapSize_ = span.length;
  heap_.assign(1, {span.address, span.length, 0});
  heapCount_ = 1;
  heapInitialised_ = true;
}

void Hle::heapRefuse(std::uint32_t size) {
  ++heapRefusals_;
  // True for refusal counts 1, 2, 4, 8 and so on, so repeated refusals log ever more rarely.
  if ((heapRefusals_ & (heapRefusals_ - 1)) == 0) {
    ostrel::warn("hle",
                 "malloc({}) REFUSED — heap base=0x{:08X} size=0x{:X} ({} block(s)); refusal #{}. A size of 0 here "
                 "means InitHeap was called with a wrong a1.",
                 size, heapBase_, heapSize_, heapCount_, heapRefusals_);
  }
}

std::uint32_t Hle::heapAlloc(std::uint32_t size) {
  if (size == 0 || !heapInitialised_) return 0;
  // Above this bound the rounding below would wrap, e.g. 0xFFFFFFF9 + 7 overflows to 0.
  if (size > 0xFFFFFFF8u) {
    heapRefuse(size);
    return 0;
  }
  // Rounds up to a multiple of 8, e.g. 13 becomes 16.
  const std::uint32_t request = (size + 7) & ~7u;
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    psx::hle::HeapBlock& b = heap_[i];
    if (b.used != 0 || b.size < request) continue;
    // The block is split only when it is larger than the request and the table has room; otherwise
    // the whole larger block is handed out.
    if (b.size > request && heap_.size() < kHeapBlocks) {
      const psx::hle::HeapBlock rest{b.address + request, b.size - request, 0};
      b.size = request;
      heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
      ++heapCount_;
    }
    heap_[i].used = 1;
    return heap_[i].address;
  }
  heapRefuse(request);
  return 0;
}

void Hle::heapFree(std::uint32_t address) {
  if (address == 0) return;
  for (psx::hle::HeapBlock& b : heap_) {
    if (b.address == address && b.used != 0) {
      b.used = 0;
      heapCoalesce();
      return;
    }
  }
}

std::uint32_t Hle::heapBlockSize(std::uint32_t address) const {
  for (const psx::hle::HeapBlock& b : heap_) {
    // Only allocated blocks report a size; free or unknown addresses give 0.
    if (b.address == address && b.used != 0) return b.size;
  }
  return 0;
}

void Hle::heapCoalesce() {
  // Blocks are kept in address order because a split inserts right after its block; i does not
  // advance after a merge, so a run of three free blocks becomes one.
  for (std::size_t i = 0; i + 1 < heap_.size();) {
    if (heap_[i].used == 0 && heap_[i + 1].used == 0) {
      heap_[i].size += heap_[i + 1].size;
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      --heapCount_;
    } else {
      ++i;
    }
  }
}
