// The sections of a save state: each has a writer and a stage step that decodes
// and checks its payload into Staged without touching the machine. MachineState
// applies the staged values only once every section has passed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/core/dma.h"
#include "runtime/psx/core/memory_control.h"
#include "runtime/psx/core/guest_writer_latch.h"
#include "runtime/psx/core/owner_ledger.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/gpu/gp0_record_tap.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/state/machine_state.h"

namespace psx::state {

using Bytes = std::span<const std::uint8_t>;

struct StagedLibcd {
  std::array<std::uint8_t, 8> response{};
  bool responseHeld = false;
  std::int32_t stockPosition = -1;
  bool readyLoopActive = false;
  bool streaming = false;
  std::uint64_t streamField = 0;
  std::uint32_t streamPosition = 0;
  bool streamProgressSet = false;
  std::array<std::uint8_t, psx::cd::CdController::kRawSectorBytes> sectorBuffer{};
  std::int32_t sectorCursor = 0;
  std::int32_t sectorLimit = 0;
  std::int32_t sectorLba = -1;
};

// An owner-ledger writer as a state carries it: its image as its place among the
// state's active images (0 none, kRetiredImage one no longer active).
struct StagedWriter {
  psx::present::GuestWriter writer;
  std::uint32_t image = 0;
};
inline constexpr std::uint32_t kRetiredImage = 0xFFFFFFFF;

struct Staged {
  // cpu
  std::array<std::uint32_t, psx::cpu::kRegisterFileWords> regs{};
  std::array<std::uint32_t, psx::cpu::kCop0Words> cop0{};
  std::uint32_t pendingWork = 0;
  std::array<std::uint32_t, psx::io::MemoryControl::kWords> memoryControl = psx::io::MemoryControl::kStart;
  std::optional<Bytes> guestCall;  // the call record, when the file carries one
  Bytes ram, scratchpad;
  std::vector<psx::cpu::ImageDescription> images;
  std::array<std::uint32_t, 64> gteRegs{};
  std::uint32_t gteFlag = 0;
  // gpu
  Bytes gpuChip;
  std::optional<std::uint64_t> gpuClock;
  Bytes hostPackets;
  psx::gpu::TapResume tap;
  bool presentersStaged = false;
  // The owner ledger's writers, which the frame records' writer ids name (none before layout 12).
  std::optional<std::vector<StagedWriter>> writers;
  std::optional<dynarec_call_stack> calls;  // the shadow call stack, with the writers
  // chips
  Bytes spuChip;
  psx::audio::SpuFieldRun spuRun;
  std::optional<psx::audio::SpuAudio::CadenceState> spuCadence;
  Bytes mdecChip;
  // devices
  psx::cd::CdcState cdc;
  std::optional<psx::audio::XaStream::Saved> xa;
  psx::frame::Timing::ClockSnapshot clock;
  psx::dma::DmaRegisters dma;
  HleSaved hle;
  psx::input::Sio0Saved sio;
  Bytes cardImage;
  std::array<Memcard::Descriptor, Memcard::kDescriptors> cardFiles{};
  std::string cardPattern;
  std::uint32_t cardCursor = 1;
  StagedLibcd libcd;
};

inline constexpr std::uint8_t kCpuLayout = 6;
inline constexpr std::uint8_t kImagesLayout = 1;
inline constexpr std::uint8_t kGpuLayout = 12;
inline constexpr std::uint8_t kSpuLayout = 2;
inline constexpr std::uint8_t kCdcLayout = 10;
inline constexpr std::uint8_t kTimingLayout = 9;
inline constexpr std::uint8_t kDmaLayout = 8;
inline constexpr std::uint8_t kCardLayout = 8;
inline constexpr std::uint8_t kCdLayout = 9;
inline constexpr std::uint32_t kMaxImages = 4096;
inline constexpr std::uint32_t kMaxImageRanges = 4096;
inline constexpr std::uint32_t kMaxImageName = 4096;

// One row per section: its writer (false with the error text when it refuses)
// and its stage step.
struct SectionRow {
  const char* name;
  bool (*write)(StateMachine& machine, psx::platform::BlobWriter& out, std::string& error);
  bool (*stage)(StateMachine& machine, Bytes payload, Staged& staged, std::string& error);
};

const std::array<SectionRow, 15>& sectionTable();

// The staged clocks against each other: the time, its field boundary, the
// instructions run, root counter 2, and the GPU's, CD controller's and serial
// port's ticks, which a damaged file could put far from the machine's time.
bool checkClocks(const Staged& staged, std::string& error);

// Makes the machine the staged one. Only the GPU chip can still refuse its
// stream; that comes first, so a refusal leaves the machine as it was.
bool applyStaged(StateMachine& machine, Staged& staged, std::string& error);

}  // namespace psx::state
