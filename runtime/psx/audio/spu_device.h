// SpuDevice is one machine's sound processor over the SPU emulation core: its own
// core state, the catch-up of the core to the emulated clock within each display
// field, key-on/key-off latching, interrupt line 9 and the field run a save state
// carries. The psx::audio::spu functions work on the bound device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chips/spu/spu.h"
#include "runtime/psx/audio/spu_port.h"
#include "runtime/psx/platform/chip_device_instance.h"

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::audio {

using SpuInstance = psx::platform::ChipDeviceInstance<SpuState, &SPU_NewState, &SPU_FreeState, &SPU_BindState,
                                                      &SPU_Power>;

// Where the core stands within the current display field. Key latches hold the
// last write of each key register since the core last produced a sample.
struct SpuFieldRun {
  enum Latch { kKeyOnLow, kKeyOnHigh, kKeyOffLow, kKeyOffHigh };
  std::array<std::uint16_t, 4> keyLatch{};
  bool inField = false;
  bool hasPreviousField = false;
  std::uint64_t fieldStart = 0;    // CPU tick at which this field's audio began
  std::int32_t fieldClocks = 0;    // CPU clocks of this field
  std::int32_t renderedClocks = 0; // clocks the core has been advanced within it
  std::int32_t clocksToSample = 0; // the core's last answer: clocks to its next sample
};

// Counters kept while the "spu" debug channel is on.
struct SpuDebugCounters {
  std::uint64_t writes = 0;
  std::uint64_t dataPortWrites = 0;
  std::uint64_t voiceWrites = 0;
  std::uint64_t keyOffWrites = 0;
  std::uint64_t mainVolumeWrites = 0;
  std::uint64_t cdVolumeWrites = 0;
  std::uint32_t transferAddress = 0;
  std::uint64_t dmaWriteCalls = 0;
  std::uint64_t dmaWords = 0;
};

class SpuDevice final : public SpuPort {
 public:
  static constexpr std::size_t kFieldPayloadBytes = 30;
  static constexpr const char* kFieldDecodeError = "chip.spu section: the SPU's field run does not decode";

  // Creates the core state and reads the backtrace register setting once.
  SpuDevice();
  ~SpuDevice();
  SpuDevice(const SpuDevice&) = delete;
  SpuDevice& operator=(const SpuDevice&) = delete;

  // Binds this machine's state, makes this the bound device for `machine` (which
  // must outlive the binding), and powers the state on at its first binding.
  void bind(SpuMachine& machine);
  // Gives up the bound role and the core binding when this device holds them.
  void release();
  static SpuDevice* bound() noexcept { return bound_; }
  // The machine this device was bound for; null before its first binding.
  SpuMachine* machine() const noexcept { return machine_; }

  bool powered() const noexcept { return instance_.powered(); }
  std::uint32_t irqLevel() const noexcept { return irqLevel_; }
  const SpuFieldRun& fieldRun() const noexcept { return run_; }
  const SpuDebugCounters& counters() const noexcept { return counters_; }

  // The 30-byte field-run payload of the "chip.spu" save-state section.
  void saveField(psx::platform::BlobWriter& writer) const;
  // Fails, leaving the run as it was, when the payload ends early or a clock
  // count is negative.
  bool loadField(psx::platform::BlobReader& reader, std::string& error);
  // The same in two steps: a decode that changes nothing, then a restore.
  static bool decodeField(psx::platform::BlobReader& reader, SpuFieldRun& out, std::string& error);
  void restoreField(const SpuFieldRun& run) { run_ = run; }
  // This machine's core state, for save states that bind it themselves.
  SpuInstance& instance() noexcept { return instance_; }

  // The operations behind psx::audio::spu, on this device.
  void catchUp();
  std::uint16_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint16_t value) override;
  void dmaWrite(const std::uint32_t* words, std::uint32_t count) override;
  std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) override;
  void beginField(std::uint64_t start, std::int32_t clocks);
  std::int32_t finishField(std::int32_t clocks);
  void setIrqLevel(SpuMachine& machine, int level);

 private:
  std::uint64_t now() const;
  // Advances the core; a produced sample clears the key latches.
  void advance(std::int32_t clocks);
  void latchKey(std::uint32_t offset, std::uint16_t value);
  void trace(std::uint32_t offset, std::uint16_t value);

  static inline SpuDevice* bound_ = nullptr;

  SpuInstance instance_;
  std::uint32_t irqLevel_ = 0;
  SpuDebugCounters counters_;
  std::optional<std::uint32_t> traceRegister_;
  SpuFieldRun run_;
  SpuMachine* machine_ = nullptr;
};

namespace spu {

// SPU_Init then SPU_Power, once per title session at boot.
void init();
// Register access; offsets are taken AND 0x3FF.
std::uint16_t read(std::uint32_t offset);
void write(std::uint32_t offset, std::uint16_t value);
// DMA channel 4, one core word per guest word.
void dmaWrite(const std::uint32_t* words, std::uint32_t count);
std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count);
// The display-field bracket; finishField answers the clocks carried into the next field.
void beginField(std::uint64_t start, std::int32_t clocks);
std::int32_t finishField(std::int32_t clocks);
// The stereo frames the core produced since the last call, at most `capacity`.
std::uint32_t render(std::int16_t* buffer, std::uint32_t capacity);
// Bit 9 of the bound device's interrupt level follows `level`; a rising edge raises
// interrupt 9 on the machine.
void raiseIrq(SpuMachine& machine, int level);

}  // namespace spu

}  // namespace psx::audio
