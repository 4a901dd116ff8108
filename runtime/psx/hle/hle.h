// The native BIOS of one machine: A0, B0 and C0 call dispatch, events, the kernel
// work area, the device table, the BIOS pad flags, the host-side heap, I_STAT and
// I_MASK with the interrupt chain and the custom exception exit, and LoadExec.
// There is no BIOS image; guest calls to the vectors land here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/log.h"
#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/registers.h"

class Core;
class DmaCallbackRegistry;
class Memcard;

namespace psx::cpu {
struct ExecutionResult;
}
namespace psx::cd {
class CdController;
}

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::hle {

class StockDmaCallbacks;

// One BIOS event record; the handle of record i is 0xF1000000 + i.
struct EventRecord {
  std::uint32_t used = 0;
  std::uint32_t enabled = 0;
  std::uint32_t ready = 0;
  std::uint32_t eventClass = 0;
  std::uint32_t spec = 0;
  std::uint32_t mode = 0;
  std::uint32_t handler = 0;
};

// One heap block; the blocks partition the heap range in address order.
struct HeapBlock {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t used = 0;
};

// Reads a file of the disc by its path into out; false when it cannot.
using FileReader = std::function<bool(std::string_view path, std::vector<std::uint8_t>& out)>;

// What loading a top-level PS-X EXE into the machine gives back.
struct LoadedExecutable {
  bool loaded = false;
  std::uint32_t entry = 0;
  std::uint32_t gp = 0;
  std::uint32_t loadAddress = 0;
  std::string message;  // the loader's reason when not loaded
};

// Loads a top-level PS-X EXE (header checks, text into RAM, code image, pc, gp,
// sp, fp and ra); the machine installs the title runtime's loader.
using ExecutableLoader =
    std::function<LoadedExecutable(Core& core, std::span<const std::uint8_t> bytes, std::string_view imageName)>;

// The native CD library (psx::cd::StockLibcd) as the interrupt poll sees it.
class CdInterruptDelivery {
 public:
  virtual ~CdInterruptDelivery() = default;
  virtual bool deliversOnInterrupt() const = 0;
  // 3 when its guest callback must stop the slice.
  virtual int deliverOnInterrupt(Core& core) = 0;
  // The controller whose owed completions wait while a poll runs; null for none.
  virtual psx::cd::CdController* owedCompletionController(Core& /*core*/) { return nullptr; }
};

inline constexpr std::uint32_t kEventHandleBase = 0xF1000000;
inline constexpr std::uint32_t kEventModeCall = 0x1000;
inline constexpr std::uint32_t kEventModeMark = 0x2000;
inline constexpr std::uint32_t kExceptionStackTop = 0x8000E000;
inline constexpr std::uint32_t kReturnSentinel = 0xDEAD0000;
inline constexpr std::uint32_t kRegisterFileBytes = psx::cpu::kRegisterFileWords * 4;

}  // namespace psx::hle

// The bookkeeping a save state carries, decoded and checked before it replaces
// the BIOS's own (the log-only counters stay out).
struct HleSaved {
  std::array<psx::hle::EventRecord, 16> events{};
  std::uint32_t istat = 0;
  std::uint32_t imask = 0;
  std::uint32_t chainCount = 0;
  std::array<std::uint32_t, 8> chainElements{};
  std::array<std::uint32_t, 8> chainPriorities{};
  std::uint32_t inInterrupt = 0;
  std::uint32_t nestedHandlers = 0;
  std::uint32_t customExit = 0;
  std::uint32_t irqEnabled = 1;
  std::uint32_t heapBase = 0;
  std::uint32_t heapSize = 0;
  bool heapInitialised = false;
  std::vector<psx::hle::HeapBlock> heap;
  bool workAreaInitialised = false;
  std::uint8_t padInitialised = 0;
  std::uint8_t padStarted = 0;
  std::uint32_t deviceCount = 0;
  std::array<GuestSpan, 2> padBuffers{};
};

class Hle {
 public:
  static constexpr std::size_t kEvents = 16;
  static constexpr std::size_t kHeapBlocks = 4096;
  static constexpr std::size_t kChainMax = 8;  // IRQ_CHAIN_MAX
  static constexpr std::size_t kDevices = 4;
  static constexpr std::uint32_t kDeviceTable = 0x8000F900;
  static constexpr std::uint32_t kDeviceBlockBytes = 80;
  static constexpr std::uint32_t kDeviceNames = 0x8000FA40;
  static constexpr std::uint32_t kPadSwitch = 0x000074B8;

  explicit Hle(Core& core);
  Hle(const Hle&) = delete;
  Hle& operator=(const Hle&) = delete;

  Core& core() { return core_; }

  // Wiring by the owning machine.
  void setMemcard(Memcard* card) { memcard_ = card; }
  void setFileReader(psx::hle::FileReader reader) { fileReader_ = std::move(reader); }
  const psx::hle::FileReader& fileReader() const { return fileReader_; }
  void setExecutableLoader(psx::hle::ExecutableLoader loader) { loader_ = std::move(loader); }
  void bindDmaCallbacks(const psx::hle::StockDmaCallbacks* table) { dmaTable_ = table; }
  void setDmaRegistry(const DmaCallbackRegistry* registry) { dmaRegistry_ = registry; }
  void bindCdDelivery(psx::hle::CdInterruptDelivery* libcd) { libcd_ = libcd; }

  // --- Save state: the "hle" section payload. decodeState checks every count
  // and flag that steers indexing; restoreState cannot fail. ---
  static constexpr std::uint8_t kStateLayout = 8;
  void saveState(psx::platform::BlobWriter& out) const;
  static bool decodeState(psx::platform::BlobReader& in, HleSaved& out, std::string& error);
  void restoreState(const HleSaved& saved);

  // --- Call dispatch. ---
  bool dispatchBios(char vector, std::uint32_t number);
  static bool biosCallKeepsHostState(char vector, std::uint32_t number);

  // --- Events. ---
  int eventIndex(std::uint32_t handle) const;
  std::uint32_t openEvent(std::uint32_t eventClass, std::uint32_t spec, std::uint32_t mode, std::uint32_t handler);
  std::uint32_t closeEvent(std::uint32_t handle);
  std::uint32_t waitEvent(std::uint32_t handle);
  std::uint32_t testEvent(std::uint32_t handle);
  std::uint32_t enableEvent(std::uint32_t handle, bool on);
  void deliverEvent(std::uint32_t eventClass, std::uint32_t spec);
  void unDeliverEvent(std::uint32_t eventClass, std::uint32_t spec);
  const psx::hle::EventRecord& event(std::size_t index) const { return events_[index]; }

  // --- Kernel work area, devices, pad flags. ---
  void workAreaInit();
  bool workAreaInitialised() const { return workAreaInitialised_; }
  std::uint32_t deviceFind(std::string_view name) const;
  void deviceAdd(std::string_view name);
  void deviceUnhook(std::uint32_t block);
  std::uint32_t deviceCount() const { return deviceCount_; }

  enum class PadWorkAreaAction : std::uint8_t { start = 0, stop = 1 };
  struct PadWorkAreaAnswer {
    bool valid = false;
    PadWorkAreaAction action = PadWorkAreaAction::start;
  };
  bool dispatchPadBios(std::uint32_t number);
  static bool isPadWorkAreaEntry(std::uint32_t address) { return (address & 0x1FFFFFEFu) == 0xE884; }
  PadWorkAreaAnswer padWorkAreaAction(std::uint32_t address) const;
  void applyPadWorkAreaAction(PadWorkAreaAction action);
  bool biosPadShouldService() const;
  // What the console's BIOS writes in its VBlank handler: each buffer registered
  // with InitPad (B0:12h) takes its port's status, id and button bytes; a port
  // with no pad reads status 0xFF.
  void fillPadBuffers(const std::array<std::array<std::uint8_t, 4>, 2>& ports, bool port2Connected);

  // --- Heap. ---
  void heapInit(GuestSpan span);
  std::uint32_t heapAlloc(std::uint32_t size);
  void heapFree(std::uint32_t address);
  std::uint32_t heapBlockSize(std::uint32_t address) const;
  void heapCoalesce();
  std::uint32_t heapRefusals() const { return heapRefusals_; }
  std::size_t heapBlockCount() const { return static_cast<std::size_t>(heapCount_); }
  const psx::hle::HeapBlock& heapBlock(std::size_t index) const { return heap_[index]; }

  // --- Interrupts, exceptions and syscalls. ---
  std::uint32_t& interruptStatus() { return istat_; }
  std::uint32_t& interruptMask() { return imask_; }
  std::uint32_t interruptsEnabled() const { return irqEnabled_; }
  void setInterruptsEnabled(std::uint32_t on) { irqEnabled_ = on; }
  std::uint32_t customExit() const { return customExit_; }
  bool inInterrupt() const { return inInterrupt_ != 0; }
  // For a title's native field callbacks, which run as interrupt code would.
  void setInInterrupt(bool on) { inInterrupt_ = on ? 1 : 0; }
  bool inCustomExit() const { return inCustomExit_ != 0; }
  std::size_t chainCount() const { return chainCount_; }
  std::uint32_t chainElement(std::size_t i) const { return chainElements_[i]; }
  std::uint32_t chainPriority(std::size_t i) const { return chainPriorities_[i]; }

  void irqEnq(std::uint32_t priority, std::uint32_t element);
  void irqDeq(std::uint32_t element);

  // Saves the register file and the in-interrupt flag, enters interrupt code;
  // the destructor restores both.
  class InterruptScope {
   public:
    InterruptScope(Hle& hle, Core& core);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

   private:
    Hle& hle_;
    Core& core_;
    std::array<std::uint32_t, psx::cpu::kRegisterFileWords> saved_;
    std::uint32_t savedFlag_;
  };

  static void enterExceptionStack(Core& core);
  psx::cpu::ExecutionResult runAsInterrupt(Core& core, std::uint32_t address);
  bool canDispatchInterrupt(const Core& core) const;
  bool irqDeliverable(Core& core, bool extra) const;
  void disarmIrqGateIfIdle(Core& core, bool extra);
  void irqPoll(Core* core);
  void countDecline(const Core& core);
  // The critical-section syscalls, after the journal admitted the call:
  // 0 served (resume at pc + 4), 1 a code that is not served.
  int serveSyscall(Core& core, std::uint32_t code, std::uint32_t pc);

 private:
  bool dispatchA(std::uint32_t number);
  bool dispatchB(std::uint32_t number);
  bool dispatchC(std::uint32_t number);
  std::uint32_t arg(std::uint32_t index) const;
  void setResult(std::uint32_t value);
  void heapRefuse(std::uint32_t size);
  void reportUnloadedEntry(Core& core, std::uint32_t element, std::string_view what, std::uint32_t address,
                           std::uint32_t wordAddress);
  void deliverOwedDmaCallbacks(Core& core, bool& stop);
  bool runCustomExit(Core& core);
  void returnFromException();

  Core& core_;
  std::array<psx::hle::EventRecord, kEvents> events_{};
  std::uint32_t nestedHandlers_ = 0;
  std::vector<psx::hle::HeapBlock> heap_;
  std::int32_t heapCount_ = 0;
  std::uint32_t heapBase_ = 0;
  std::uint32_t heapSize_ = 0;
  bool heapInitialised_ = false;
  std::uint32_t heapRefusals_ = 0;
  bool workAreaInitialised_ = false;
  std::uint8_t padInitialised_ = 0;
  std::uint8_t padStarted_ = 0;
  std::array<GuestSpan, 2> padBuffers_{};  // InitPad's buffers and sizes
  std::uint32_t deviceCount_ = 0;
  std::uint32_t customExit_ = 0;
  std::uint32_t irqEnabled_ = 1;
  psx::hle::FileReader fileReader_;
  psx::hle::ExecutableLoader loader_;
  std::uint32_t istat_ = 0;
  std::uint32_t imask_ = 0;
  std::array<std::uint32_t, kChainMax> chainElements_{};
  std::array<std::uint32_t, kChainMax> chainPriorities_{};
  std::size_t chainCount_ = 0;
  std::uint32_t inInterrupt_ = 0;
  std::uint32_t inCustomExit_ = 0;
  std::uint32_t declineCritical_ = 0;
  std::uint32_t declineNested_ = 0;
  std::uint32_t declineTransient_ = 0;
  std::uint32_t declineReports_ = 0;
  std::uint32_t lastUnclaimed_ = 0xFFFFFFFF;

  Memcard* memcard_ = nullptr;
  const psx::hle::StockDmaCallbacks* dmaTable_ = nullptr;
  const DmaCallbackRegistry* dmaRegistry_ = nullptr;
  psx::hle::CdInterruptDelivery* libcd_ = nullptr;
};
