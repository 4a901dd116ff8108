// The emulated console as one object: guest registers, main RAM and scratchpad,
// the memory map and I/O dispatch, DMA, the interrupt latch, the tables that
// follow guest stores, and the members that later layers run on (GPU device,
// GTE, executor, dispatcher, code-image catalogue). One Core per machine; the
// owning machine is reached through psx::MachineOwner.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/clock_binding.h"
#include "runtime/psx/core/dma.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/execution_port.h"
#include "runtime/psx/core/guest_call_census.h"
#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/guest_writer_latch.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/host_turn_clock.h"
#include "runtime/psx/core/memory_control.h"
#include "runtime/psx/core/ot_attr.h"
#include "runtime/psx/core/owner_ledger.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/core/store_watch.h"
#include "runtime/psx/cpu/gte.h"
#include "runtime/psx/cpu/vertex_places.h"
#include "runtime/psx/gpu/ot_tables.h"
#include "runtime/psx/platform/spin_detector.h"
#include "runtime/psx/platform/write_rollback.h"

class PlatformHle;

namespace psx {
class MachineOwner;
class PadPort;
}  // namespace psx
namespace psx::audio {
class SpuPort;
}
namespace psx::cd {
class CdPort;
struct LibcdHost;
}  // namespace psx::cd
namespace psx::frame {
class Timing;
}
namespace psx::movie {
class MdecPort;
}
namespace psx::game {
class GameRuntime;
}
namespace psx::gpu {
class GpuDevice;
}

namespace psx {

// The devices and clock a Core works with, handed over by the machine that owns
// them. A null member is one this machine lacks; reaching it is a fatal stop.
struct MachineDevices {
  psx::cd::CdPort* cd = nullptr;
  psx::audio::SpuPort* spu = nullptr;
  psx::movie::MdecPort* mdec = nullptr;
  PadPort* pad = nullptr;
  psx::frame::Timing* clock = nullptr;
};

}  // namespace psx

class Core {
 public:
  static constexpr std::uint32_t kRamSize = 0x200000;
  static constexpr std::uint32_t kScratchpadBase = 0x1F800000;
  static constexpr std::uint32_t kScratchpadSize = 0x400;
  static constexpr std::uint32_t kBounceWords = 65536;
  static constexpr std::uint32_t kDispatchStackSize = 256;

  // Pending-work bits.
  static constexpr std::uint32_t kWorkInterrupt = 1;
  static constexpr std::uint32_t kWorkHostTurn = 2;

  struct DispatchStack {
    std::array<std::uint32_t, kDispatchStackSize> pcs{};
    std::uint32_t depth = 0;

    void push(std::uint32_t pc) {
      if (depth < kDispatchStackSize) pcs[depth] = pc;
      ++depth;
    }
    void pop() {
      if (depth > 0) --depth;
    }
    std::uint32_t top() const { return depth == 0 || depth > kDispatchStackSize ? 0 : pcs[depth - 1]; }
  };

  // Projection values recorded by the native libgte entry points, for presentation.
  struct Projection {
    float offsetX = 0;
    float offsetY = 0;
    float screenDistance = 0;
    bool offsetSet = false;
    bool screenSet = false;
  };

  explicit Core(psx::game::GameRuntime& runtime);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Wiring. The owning machine and its devices are null until it wires itself.
  void setOwner(psx::MachineOwner* owner) { owner_ = owner; }
  psx::MachineOwner* owner() const { return owner_; }
  void bindDevices(const psx::MachineDevices& devices) { devices_ = devices; }
  const psx::MachineDevices& devices() const { return devices_; }
  // The machine's clock; null when it keeps no guest time.
  psx::frame::Timing* clock() const { return devices_.clock; }
  // This Core as the machine a clock drives (Timing::setMachine).
  psx::CoreClockBinding& clockBinding() { return clockBinding_; }
  // Host objects that native routines, which are given only the Core, work with.
  void bindPlatform(PlatformHle* platform) { platform_ = platform; }
  PlatformHle* platform() const { return platform_; }
  void bindLibcd(psx::cd::LibcdHost* libcd) { libcd_ = libcd; }
  psx::cd::LibcdHost* libcd() const { return libcd_; }

  // The owning machine or a bound device, or a fatal stop naming the access that needed it.
  psx::MachineOwner& requireOwner(std::string_view access);
  psx::frame::Timing& requireClock(std::string_view access);
  psx::cd::CdPort& requireCd(std::string_view access);
  psx::audio::SpuPort& requireSpu(std::string_view access);
  psx::movie::MdecPort& requireMdec(std::string_view access);
  psx::PadPort& requirePad(std::string_view access);
  psx::game::GameRuntime& runtime() const { return runtime_; }

  psx::cpu::ExecutionControl& executionControl() { return *execution_.control; }
  const psx::cpu::ExecutionControl& executionControl() const { return *execution_.control; }
  psx::cpu::ImageCatalog& imageCatalog() { return *execution_.catalog; }
  const psx::cpu::ImageCatalog& imageCatalog() const { return *execution_.catalog; }
  psx::cpu::DynarecExecutor& dynarecExecutor() { return *execution_.executor; }
  psx::cpu::NativeDispatcher& nativeDispatcher() { return *execution_.dispatcher; }
  psx::gpu::GpuDevice& gpuDevice() { return *gpu_; }

  // Interrupts. I_STAT and I_MASK live in the owner's native BIOS.
  void raiseInterrupt(IrqBit line);
  std::uint32_t irqStatLatch();
  std::uint32_t irqPendingEnabled();
  bool irqPendingEnabled(IrqBit line);

  // Host pointers into guest storage.
  std::uint8_t* host_ptr(GuestSpan span) {
    const std::uint32_t a = span.address;
    if ((a & 0x1F800000u) == 0) {
      const std::uint32_t offset = a & (kRamSize - 1);
      return std::uint64_t{offset} + span.length <= kRamSize ? memory_.data() + offset : nullptr;
    }
    const std::uint32_t phys = a & 0x1FFFFFFFu;
    if (phys >= kScratchpadBase && std::uint64_t{phys} + span.length <= kScratchpadBase + kScratchpadSize) {
      return memory_.data() + kRamSize + (phys - kScratchpadBase);
    }
    return nullptr;
  }
  // RAM offsets [begin, end) of a non-empty span that lies wholly in main RAM.
  std::optional<GuestAddressRange> mappedMainRamRange(std::uint32_t address, std::uint32_t length) const;

  std::uint8_t* ram() { return memory_.data(); }
  std::uint8_t* scratchpad() { return memory_.data() + kRamSize; }

  // Guest reads: mapped storage directly, everything else through the device path.
  std::uint8_t mem_r8(std::uint32_t address) {
    if (const std::uint8_t* p = host_ptr({address, 1})) return *p;
    return static_cast<std::uint8_t>(deviceRead(address, 1));
  }
  std::uint16_t mem_r16(std::uint32_t address) {
    if (const std::uint8_t* p = host_ptr({address, 2})) {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    return static_cast<std::uint16_t>(deviceRead(address, 2));
  }
  std::uint32_t mem_r32(std::uint32_t address) {
    if (const std::uint8_t* p = host_ptr({address, 4})) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    return deviceRead(address, 4);
  }
  std::uint32_t deviceRead(std::uint32_t address, std::uint32_t width);
  // Copies a NUL-terminated string of at most capacity - 1 bytes; returns its length.
  std::size_t readCString(std::uint32_t address, char* buffer, std::size_t capacity);
  void readBytes(std::uint32_t address, std::span<std::uint8_t> destination);

  // Guest writes.
  void mem_w8(std::uint32_t address, std::uint8_t value, psx::cpu::ExecutableWriteSource source) {
    writeGuestMemory(address, value, 1, true, source);
  }
  void mem_w16(std::uint32_t address, std::uint16_t value, psx::cpu::ExecutableWriteSource source) {
    writeGuestMemory(address, value, 2, true, source);
  }
  void mem_w32(std::uint32_t address, std::uint32_t value, psx::cpu::ExecutableWriteSource source) {
    writeGuestMemory(address, value, 4, true, source);
  }
  void mem_w8_unnotified(std::uint32_t address, std::uint8_t value) {
    writeGuestMemory(address, value, 1, false, psx::cpu::ExecutableWriteSource::cpu);
  }
  void mem_w32_unnotified(std::uint32_t address, std::uint32_t value) {
    writeGuestMemory(address, value, 4, false, psx::cpu::ExecutableWriteSource::cpu);
  }
  void mem_write(std::uint32_t address, std::span<const std::uint8_t> bytes, psx::cpu::ExecutableWriteSource source);
  void deviceWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width);
  void writeGuestMemory(std::uint32_t address, std::uint32_t value, std::uint32_t width, bool notify,
                        psx::cpu::ExecutableWriteSource source);
  // Books a store's side effects; answers whether it lasts past every armed rollback run.
  bool bookStore(std::uint8_t* host, GuestSpan span);
  // Marks a span as kept by the innermost rollback run; fatal outside guest storage.
  void keepStores(GuestSpan span);
  // Revokes code compiled from bytes the rollback restored.
  static void notifyRestored(void* core, const std::uint8_t* pointer, std::uint32_t length);

  // I/O dispatch for everything that is not RAM or scratchpad.
  std::uint32_t io_read(std::uint32_t address, std::uint32_t width);
  void io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width);
  // Logs the general registers that point at readable guest strings.
  void dumpStringishRegs();

  // Advances the MDEC transfers as far as the decoder allows.
  void mdec_dma_pump();
  bool mdecTransferPending() const { return dma.mdecInRemaining > 0 || dma.mdecOutRemaining > 0; }

  // DMA register block access (0x1F801080 to 0x1F8010FF); false when not served.
  bool dmaRead(std::uint32_t address, std::uint32_t width, std::uint32_t& value);
  bool dmaWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width);

  std::uint32_t reg(std::uint32_t index) const { return regs[index]; }

  // --- Machine state, in declaration order. ---
  std::array<std::uint32_t, psx::cpu::kRegisterFileWords> regs{};

 private:
  alignas(64) std::array<std::uint8_t, kRamSize + kScratchpadSize> memory_{};
  psx::MachineOwner* owner_ = nullptr;
  psx::MachineDevices devices_;
  PlatformHle* platform_ = nullptr;
  psx::cd::LibcdHost* libcd_ = nullptr;
  psx::game::GameRuntime& runtime_;

 public:
  OtAttr otAttr;
  Projection projection;
  std::uint32_t lastDisplayListHead = 0;
  psx::present::RenderPath renderPath = psx::present::RenderPath::record;
  DispatchStack dispatchStack;
  psx::dma::DmaRegisters dma;
  psx::io::MemoryControl memoryControl;
  psx::cpu::GuestWriterLatch writerLatch;
  std::uint64_t codeRevision = 1;
  psx::present::OwnerLedger ownerLedger;
  psx::gpu::OtTables otTables;
  psx::gpu::HostPackets hostPackets;
  std::uint32_t nativeEntry = 0;
  psx::cpu::SideEffectJournal* journal = nullptr;
  // Sees each executable-write notice; null when nothing watches.
  psx::cpu::ExecutableWriteObserver* writeObserver = nullptr;
  psx::WriteRollback rollback;
  psx::cpu::VertexPlaces vertexPlaces;
  std::uint32_t pendingWork = 0;
  psx::cpu::HostTurnClock hostTurnClock;
  psx::platform::SpinDetectorState spinDetector;
  psx::cpu::GuestCallCensus guestCallCensus;
  psx::debug::StoreWatch storeWatch;
  std::array<std::uint32_t, psx::cpu::kCop0Words> cop0{};
  psx::cpu::Gte gte;

 private:
  void latchStep();
  void logRaised(unsigned line);
  [[noreturn]] void unmappedRamStop(const char* kind, std::uint32_t address, std::uint32_t width);
  // Answers what a read of the address gives (0, or all bits set on an empty expansion region).
  std::uint32_t unmapped(bool write, std::uint32_t address, std::uint32_t value, std::uint32_t width);
  std::uint32_t spuRead(std::uint32_t address, std::uint32_t width);
  void spuWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width);

  // DMA transfers.
  void chcrWritten(std::uint32_t channel);
  void complete(std::uint32_t channel);
  std::uint64_t fitRam(std::uint32_t channel, std::uint32_t start, std::uint64_t words);
  void cdBlock(std::uint32_t start, std::uint64_t words);
  void cdChain();
  void spuTransfer();
  void otcClear();
  void logVabCallers();

  std::unique_ptr<psx::gpu::GpuDevice> gpu_;
  psx::cpu::ExecutionMembers execution_;

 public:
  std::uint8_t mdecWedgeReported = 0;
  std::uint32_t mdecDeferredState = 0;

 private:
  std::array<std::uint32_t, kBounceWords> bounce_{};
  ostrel::Channel spudma_{"spudma"};
  psx::CoreClockBinding clockBinding_{*this};
};
