// The memory map's device side: port decoding for reads and writes, the pad,
// interrupt, root-counter and memory-control ports, and the fatal stop for
// unmapped RAM.
#include <cctype>
#include <string>

#include "chips/mdec/mdec.h"
#include "runtime/psx/audio/spu_port.h"
#include "runtime/psx/cd/cd_port.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/core/io_ports.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/pad_port.h"
#include "runtime/psx/frame/clock_port.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/movie/mdec_port.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/host_backtrace.h"

using namespace psx::cpu;

namespace {

using namespace psx::io;

// Half-open range of 16 bytes; the reads and writes below pick the register from bits 1 to 3 of
// the address, so each halfword slot is one register.
constexpr bool inSio0(std::uint32_t phys) { return phys >= kSio0Base && phys < kSio0End; }
// Counter n's value, mode and target at 0x1F801100 + 16 * n + 4 * reg; the fourth word of each is not served.
constexpr bool inRootCounter(std::uint32_t phys) { return phys >= kRcBase && phys < kRcEnd && ((phys >> 2) & 3) != 3; }
// The range spans 16 bytes, but the accessors take the register from address & 3, so 0x1F801805
// reaches register 1 just as 0x1F801801 does.
constexpr bool inCd(std::uint32_t phys) { return phys >= kCdBase && phys < kCdEnd; }
// The MDEC's data and control words, each at every one of its bytes.
constexpr bool inMdec(std::uint32_t phys) { return (phys & ~7u) == kMdecData; }
// The whole SPU window goes to spuRead and spuWrite.
constexpr bool inSpu(std::uint32_t phys) { return phys >= kSpuBase && phys < kSpuEnd; }
// Expansion regions 1, 2 and 3, empty on the console.
constexpr bool inExpansion(std::uint32_t phys) {
  // Consulted only by unmapped, after every device has declined the address, to pick the all-ones
  // read.
  return (phys >= 0x1F000000 && phys < 0x1F800000) || (phys >= 0x1F802000 && phys < 0x1F804000) ||
         (phys >= 0x1FA00000 && phys < 0x1FC00000);
}

// A log label keyed by address & 3 alone; the bank is printed beside it, not folded in, and any
// value above 2 is labelled irq.
constexpr const char* cdRegisterName(std::uint32_t reg) {
  switch (reg) {
    case 0: return "status";
    case 1: return "resp";
    case 2: return "DATA-FIFO";
    default: return "irq";
  }
}

}  // namespace

namespace psx::platform {

// Masking with 0x1FFFFFFF folds the segment mirrors together, so 0x9F801070 and 0xBF801070 both
// reach I_STAT. A false return sends io_read on to the other devices.
bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  if (inSio0(phys)) {
    psx::PadPort& pad = core.requirePad("a pad port read");
    // Halfword slot index: 0x...40 gives 0 (data), 0x...44 gives 2 (status), 0x...48 gives 4
    // (mode), 0x...4A gives 5 (control) and 0x...4E gives 7 (baud). Slots 1, 3 and 6 read as 0 and
    // still count as handled.
    switch ((address >> 1) & 7) {
      case 0: value = pad.dataRead(); break;
      case 2: value = pad.status(); break;
      case 4: value = pad.mode(); break;
      case 5: value = pad.ctrl(); break;
      case 7: value = pad.baud(); break;
      default: value = 0; break;
    }
    return true;
  }
  // I_STAT is served from core.irqStatLatch() and I_MASK straight from the owner. The debug line
  // prints the owner's raw status beside the value returned.
  if (phys == kIStat || phys == kIMask) {
    psx::MachineOwner& owner = core.requireOwner(phys == kIStat ? "an I_STAT read" : "an I_MASK read");
    value = phys == kIStat ? core.irqStatLatch() : owner.interruptMask();
    ostrel::debug("irq", "r {} = 0x{:03X} (stat=0x{:03X} mask=0x{:03X}) ra={:08X}",
                  phys == kIStat ? "I_STAT" : "I_MASK", value, owner.interruptStatus(), owner.interruptMask(),
                  core.reg(kRa));
    return true;
  }
  if (inRootCounter(phys)) {
    // Counter from bits 4 to 5 and register from bits 2 to 3: 0x1F801124 gives counter 2, register
    // 1 (mode).
    value = psx::frame::rootCounterRead(core.requireClock("a root counter read"), (phys >> 4) & 3, (phys >> 2) & 3);
    return true;
  }
  // None of these ports: the caller keeps searching.
  return false;
}

bool writeIoPeripheral(Core& core, GuestStore store) {
  const std::uint32_t phys = store.address & 0x1FFFFFFF;
  const std::uint32_t value = store.value;
  if (inSio0(phys)) {
    psx::PadPort& pad = core.requirePad("a pad port write");
    // A store to status (slot 2) or to an unused slot is dropped, but it still returns true, so it
    // never reaches unmapped.
    switch ((store.address >> 1) & 7) {
      case 0: pad.dataWrite(static_cast<std::uint8_t>(value)); break;
      // Only bits 0 to 5 and bit 8 of the mode are kept: a store of 0xFFFF leaves 0x13F.
      case 4: pad.mode() = static_cast<std::uint16_t>(value & 0x13F); break;
      case 5:
        pad.ctrlWrite(static_cast<std::uint16_t>(value));
        ostrel::debug("sio", "w CTRL {:04X} (raw {:04X}) ra={:08X}", pad.ctrl(), value, core.reg(kRa));
        break;
      case 7: pad.baud() = static_cast<std::uint16_t>(value); break;
      default: break;
    }
    return true;
  }
  if (phys == kIStat) {
    psx::MachineOwner& owner = core.requireOwner("an I_STAT write");
    const std::uint32_t old = core.irqStatLatch();
    // Writing acknowledges rather than sets: the new status is old AND value, so a 0 bit clears
    // and a 1 bit keeps. With old 0x005 and a write of 0x7FE, the result is 0x004.
    owner.interruptStatus() = old & (value & 0x7FF);
    ostrel::debug("irq", "w I_STAT 0x{:03X}: 0x{:03X} -> 0x{:03X} ra={:08X}", value, old, owner.interruptStatus(),
                  core.reg(kRa));
    return true;
  }
  if (phys == kIMask) {
    core.requireOwner("an I_MASK write").interruptMask() = value & 0x7FF;
    // A new mask can unmask a bit that is already set in the status, so the interrupt work bit is
    // raised now rather than left until the next status change.
    core.pendingWork |= Core::kWorkInterrupt;
    ostrel::debug("irq", "w I_MASK 0x{:03X} ra={:08X}", value & 0x7FF, core.reg(kRa));
    return true;
  }
  if (inRootCounter(phys)) {
    // Same counter and register decode as the read.
    psx::frame::rootCounterWrite(core.requireClock("a root counter write"), (phys >> 4) & 3, (phys >> 2) & 3, value);
    return true;
  }
  return false;
}

}  // namespace psx::platform

// Byte and halfword widths return the single halfword read unmasked. Only width 4 adds a second
// read.
std::uint32_t Core::spuRead(std::uint32_t address, std::uint32_t width) {
  psx::audio::SpuPort& spu = requireSpu("an SPU register read");
  const std::uint32_t low = spu.read(address);
  if (width != 4) return low;
  // A word read joins two halfword reads, as on the console.
  const std::uint32_t high = spu.read(address + 2);
  // A word read at 0x1F801C00 yields read(0x1F801C00) | read(0x1F801C02) << 16.
  return low | high << 16;
}

void Core::spuWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  psx::audio::SpuPort& spu = requireSpu("an SPU register write");
  // The low half goes first and is cut to 16 bits, so a byte store also arrives as a halfword
  // write.
  spu.write(address & 0xFFFF, static_cast<std::uint16_t>(value));
  // A word store is two halfword stores, the high half at the address plus 2.
  if (width == 4) {
    // A word store at 0x1F801DA4 puts its high half on the transfer-address register, which
    // io_write's direct check cannot see. The DMA copy is in bytes: 0x0100 becomes 0x800.
    if (((address + 2) & 0x1FFFFFFF) == kSpuTransferAddress) dma.spuTransferAddress = (value >> 16) * 8;
    spu.write((address + 2) & 0xFFFF, static_cast<std::uint16_t>(value >> 16));
  }
}

// Devices are tried in a fixed order and the first to claim the address answers; unmapped is
// reached only after DMA and memory control decline.
std::uint32_t Core::io_read(std::uint32_t address, std::uint32_t width) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  std::uint32_t value = 0;
  if (psx::platform::readIoPeripheral(*this, address, value)) return value;
  // A byte or halfword load of GPUSTAT or GPUREAD reads the whole register (GPUREAD takes a
  // word) and keeps its lanes, so the status's ready bits poll by a halfword load too.
  if ((phys & ~3u) == kGp1) {
    // The shift keeps the addressed lanes, so a halfword load at GP1's address plus 2 returns the
    // status's upper 16 bits. The status is computed for the clock's current CPU tick.
    return gpu_->status(psx::frame::cpuTicksOf(requireClock("a GPUSTAT read"))) >> (8 * (phys & 3));
  }
  if (inCd(phys)) {
    psx::cd::CdPort& cd = requireCd("a CD register read");
    const std::uint32_t reg = address & 3;
    const std::uint8_t byte = cd.read(reg);
    // The returned value is dropped. The call follows every CD access, read or write, once the
    // port has acted.
    irqStatLatch();
    ostrel::debug("cdcr", "r[{:04X}]={:02X} bank={} {} pc={:08X} ra={:08X}", address & 0x180F, byte,
                  cd.bankIndex(), cdRegisterName(reg), regs[kPc], regs[kRa]);
    return byte;
  }
  // GPUREAD takes the same lane shift as GPUSTAT.
  if ((phys & ~3u) == kGp0) return gpu_->read() >> (8 * (phys & 3));
  if (inMdec(phys)) {
    psx::movie::MdecPort& decoder = requireMdec("an MDEC register read");
    // A pending MDEC transfer is pumped before the read, so the read sees the decoder after that
    // transfer.
    if (mdecTransferPending()) mdec_dma_pump();
    // A byte or halfword load reads the whole register (a data port read takes a word)
    // and keeps its lanes, so the status's top bits poll by a byte load too.
    return decoder.read(phys & ~3u) >> (8 * (phys & 3));
  }
  if (inSpu(phys)) return spuRead(address, width);
  if (dmaRead(address, width, value)) return value;
  if (memoryControl.read(address, width, value)) return value;
  return unmapped(false, address, 0, width);
}

// Same device order as io_read. Unlike the reads, GP1 and GP0 match only their exact address, so a
// narrow store at a higher lane falls through.
void Core::io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  if (psx::platform::writeIoPeripheral(*this, GuestStore{address, value, width})) return;
  if (inCd(phys)) {
    psx::cd::CdPort& cd = requireCd("a CD register write");
    const std::uint32_t reg = address & 3;
    const std::uint32_t bank = cd.bankIndex();
    ostrel::debug("cdcw", "w[{:04X}]={:02X} bank={} a0={:08X} s1={:08X} pc={:08X} ra={:08X}", address & 0x180F,
                  value & 0xFF, bank, regs[kA0], regs[kS1], regs[kPc], regs[kRa]);
    // The backtrace is logged only for register 1 in bank 0, and only when both channels are on.
    if (reg == 1 && bank == 0 && ostrel::channel_on("cdcbt") && ostrel::channel_on("cdcw")) {
      varnelt::host::logBacktrace(24);
    }
    cd.write(reg, static_cast<std::uint8_t>(value));
    irqStatLatch();
    return;
  }
  if (phys == kGp1) {
    psx::gpu::gp1Write(*this, value);
    return;
  }
  if (phys == kGp0) {
    // The draw entry is noted with the current display field before the word reaches GP0, and the
    // word is tagged as coming from the CPU's GP0 port in the owners ledger.
    gpu_->noteDrawEntry(psx::frame::displayFieldOf(requireClock("a GP0 write")));
    psx::gpu::Gp0Origin origin;
    origin.writer = ownerLedger.port(psx::present::WriterKind::cpuGp0);
    gpu_->gp0(value, origin);
    return;
  }
  if (inMdec(phys)) {
    // A narrow store lands in its lanes: the control bits sit in the top byte.
    const std::uint32_t lanes = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    requireMdec("an MDEC register write").write(phys & ~3u, (value & lanes) << (8 * (phys & 3)));
    // The pump runs after the store, so a transfer the store makes ready starts at once.
    if (mdecTransferPending()) mdec_dma_pump();
    return;
  }
  if (inSpu(phys)) {
    // A direct store to the transfer address sets the DMA copy in bytes, so 0x1000 becomes 0x8000.
    // It is set before the SPU sees the store.
    if (phys == kSpuTransferAddress) dma.spuTransferAddress = (value & 0xFFFF) * 8;
    spuWrite(address, value, width);
    return;
  }
  if (dmaWrite(address, value, width)) return;
  if (memoryControl.write(address, value, width)) return;
  unmapped(true, address, value, width);
}

// Anything below 0x1F000000 (RAM and its mirrors) stops the process, because unmappedRamStop
// aborts. Above that, writes are logged and dropped and reads log their result.
std::uint32_t Core::unmapped(bool write, std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  if (phys < 0x1F000000) unmappedRamStop(write ? "write" : "read", address, width);
  if (write) {
    ostrel::debug("io", "write{} @ 0x{:08X} = 0x{:08X}", width * 8, address, value);
    return 0;
  }
  // Nothing drives the data bus on an empty expansion region: every bit reads 1.
  const std::uint32_t result = inExpansion(phys) ? (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) : 0;
  ostrel::debug("io", "read{} @ 0x{:08X} -> {:X} (ra={:08X} pc={:08X})", width * 8, address, result, regs[kRa],
                regs[kPc]);
  return result;
}

// Logs the registers, any string-like pointers, the fault and a backtrace, then aborts; it never
// returns.
void Core::unmappedRamStop(const char* kind, std::uint32_t address, std::uint32_t width) {
  ostrel::error("mem",
                "  guest: executor-pc=0x{:08X} (not necessarily the later host fault site) ra=0x{:08X} "
                "sp=0x{:08X} gp=0x{:08X} fp=0x{:08X}",
                regs[kPc], regs[kRa], regs[kSp], regs[kGp], regs[kFp]);
  ostrel::error("mem", "  args : a0=0x{:08X} a1=0x{:08X} a2=0x{:08X} a3=0x{:08X}  v0=0x{:08X} v1=0x{:08X}",
                regs[kA0], regs[kA1], regs[kA2], regs[kA3], regs[kV0], regs[kV1]);
  ostrel::error("mem", "  temps: t0=0x{:08X} t1=0x{:08X} t2=0x{:08X} t3=0x{:08X}  s0=0x{:08X} s1=0x{:08X}",
                regs[kT0], regs[kT1], regs[kT2], regs[kT3], regs[kS0], regs[kS1]);
  dumpStringishRegs();
  ostrel::error("mem",
                "FATAL: UNMAPPED RAM {}{} @ 0x{:08X} (phys 0x{:08X}): the memory model does not map it, so the "
                "access cannot be honoured. Backtrace:",
                kind, width * 8, address, address & 0x1FFFFFFF);
  varnelt::host::logBacktrace(32);
  std::abort();
}

void Core::dumpStringishRegs() {
  unsigned examined = 0;
  unsigned resolved = 0;
  unsigned strings = 0;
  // r0 is skipped by starting at 1, and gp, sp and fp are skipped too, so examined always ends at
  // 28.
  for (std::uint32_t r = 1; r < 32; ++r) {
    if (r == kGp || r == kSp || r == kFp) continue;
    ++examined;
    const std::uint32_t value = regs[r];
    if (host_ptr({value, 1}) == nullptr) continue;
    ++resolved;
    std::string text;
    bool terminated = false;
    // Reads at most 63 characters. It stops at a NUL or an unmapped byte, both of which count as
    // terminated, or at a non-printable byte, which does not.
    for (std::uint32_t i = 0; i < 63; ++i) {
      const std::uint8_t* p = host_ptr({value + i, 1});
      if (p == nullptr) {
        terminated = true;  // the end of mapped memory ends the string like a NUL
        break;
      }
      if (*p == 0) {
        terminated = true;
        break;
      }
      if (*p < 0x20 || *p > 0x7E) break;
      text.push_back(static_cast<char>(*p));
    }
    // "abcd" followed by NUL is reported, "abc" followed by NUL is not, and 63 printable bytes are
    // reported with no terminator.
    if ((terminated && text.size() >= 4) || text.size() == 63) {
      ++strings;
      ostrel::error("mem", "  string: {}=0x{:08X} -> \"{}\"", kGprNames[r], value, text);
    }
    std::string hex;
    std::string chars;
    // The 16-byte dump is printed for each register that maps, whether or not it looked like a
    // string, and stops at the first unmapped byte.
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint8_t* p = host_ptr({value + i, 1});
      if (p == nullptr) break;
      hex += fmt::format("{:02X} ", *p);
      chars.push_back(*p >= 0x20 && *p <= 0x7E ? static_cast<char>(*p) : '.');
    }
    ostrel::error("mem", "  bytes : {:<4}=0x{:08X}  {:<48} |{}|", kGprNames[r], value, hex, chars);
  }
  ostrel::error("mem",
                "  strings: examined {} GPRs (excl gp/sp/fp), {} resolved into mapped RAM, {} looked like C strings. "
                "BLIND SPOT: only sees a string whose pointer is still live in a GPR here — one reached via a stack "
                "buffer or a struct field is NOT visible, so {} does not mean there was no name.",
                examined, resolved, strings, strings == 0 ? "an empty list" : "this list");
}
