// The title's CD library (libcd) served natively: reads go straight from the disc
// image into guest RAM, commands to the controller model, file lookups to the ISO
// 9660 directory. Completions reach the title's ready callback either by a native
// call (StockLibcd) or through the guest's CD interrupt (GuestInterruptLibcd).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/cpu/execution_control.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/cd_protocol.h"
#include "runtime/psx/cd/stock_read_landing.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/hle/hle.h"

class Core;

namespace psx::audio {
class XaStream;
}

namespace psx::cd {

// Guest addresses where libcd keeps its own copies (0 = none).
struct StockCommandWorkArea {
  std::uint32_t position = 0;  // last Setloc position, 4 bytes
  std::uint32_t mode = 0;      // last Setmode byte
  std::uint32_t command = 0;   // last command byte
};

struct StockCdCommand {
  std::uint8_t command = 0;
  std::uint32_t parameters = 0;  // guest address of the parameter bytes, 0 = none
};

// The result of the last native command.
struct StockResponse {
  std::array<std::uint8_t, 8> bytes{};
  // The 8 bytes to a guest address; nothing for address 0.
  void publish(Core& core, std::uint32_t address) const;
};

struct StreamProgress {
  std::uint64_t fields = 0;   // display fields elapsed since the stream started
  std::uint32_t sectors = 0;  // sectors the head passed meanwhile
};

class StockLibcd;

// The native libcd state a machine keeps for its bound StockLibcd.
struct LibcdState {
  StockResponse lastResponse;
  bool responseHeld = false;
  std::int32_t stockPosition = -1;  // LBA of the next native read, -1 none
  bool finiteReadRunning = false;
  bool readyLoopActive = false;
  bool streaming = false;
  std::uint64_t streamField = 0;
  std::uint32_t streamPosition = 0;
  bool streamProgressSet = false;
  std::array<std::uint8_t, CdController::kRawSectorBytes> sectorBuffer{};
  std::int32_t sectorCursor = 0;
  std::int32_t sectorLimit = 0;
  std::int32_t sectorLba = -1;
  // Ready completions the interrupt path delivered to a callback, and those it could not.
  std::uint32_t readyDelivered = 0;
  std::uint32_t readyUndelivered = 0;
  StockLibcd* libcd = nullptr;  // not owned
};

// What the native libcd works with: the machine's members, bound on its Core
// (Core::bindLibcd) so that the native entries, which are given only the Core, reach them.
struct LibcdHost {
  CdController& controller;
  psx::audio::XaStream* xa = nullptr;  // null when the machine plays no XA audio
  Hle& hle;
  LibcdState& state;
};

// The LibcdHost bound on the Core; a fatal stop when none is.
LibcdHost& libcdHostOf(Core& core);

// Results of delivering a data-ready completion to a guest callback.
inline constexpr int kReadyNotDelivered = 1;
inline constexpr int kReadyCallbackReturned = 2;
inline constexpr int kReadyCallbackStopped = 3;

class StockLibcd : public psx::hle::CdInterruptDelivery {
 public:
  static constexpr std::uint32_t kReadyLoopLimit = 65'536;

  // Guest routine addresses; 0 = not replaced.
  std::uint32_t read = 0;
  std::uint32_t readSync = 0;
  std::uint32_t command = 0;
  std::uint32_t control = 0;
  std::uint32_t controlSecond = 0;  // a second routine served as `control`
  std::uint32_t controlFire = 0;
  std::uint32_t sync = 0;
  std::uint32_t searchFile = 0;
  std::uint32_t getSector = 0;
  StockCommandWorkArea workArea;
  std::uint32_t readySlot = 0;  // guest variable holding the title's ready callback
  std::uint8_t readyArgument = 0;
  bool deliverLandedReads = false;
  ReadTiming landedReadTiming = ReadTiming::paced;

  // Records itself as the machine's libcd, sets the controller's hold and binds the
  // non-zero routines as native stock routines.
  void bind(Core& core);

  virtual void pumpStream(Core& core, std::uint32_t fields);
  bool deliversOnInterrupt() const override { return false; }
  int deliverOnInterrupt(Core& /*core*/) override { return 0; }
  virtual psx::cpu::ExecutionResult callReady(Core& core, std::uint32_t callback);
  virtual void readStarted(Core& core);
  virtual void readLanded(Core& /*core*/, const StockReadLanding& /*landing*/, std::uint8_t /*mode*/) {}
  psx::cd::CdController* owedCompletionController(Core& core) override;

  // The native entries; arguments in a0 to a3, result in v0.
  static void serveRead(Core& core);
  static void serveReadSync(Core& core);
  static void serveCommand(Core& core);
  static void serveControl(Core& core);
  static void serveControlFire(Core& core);
  static void serveSync(Core& core);
  static void serveSearchFile(Core& core);
  static void serveGetSector(Core& core);

 protected:
  // Runs the ready callback until the guest stops the read.
  void driveFiniteRead(Core& core);
};

class GuestInterruptLibcd : public StockLibcd {
 public:
  void pumpStream(Core& core, std::uint32_t fields) override;
  bool deliversOnInterrupt() const override { return readySlot != 0; }
  int deliverOnInterrupt(Core& core) override;
  void readStarted(Core& /*core*/) override {}
  void readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) override;
};

// Publishes the command to libcd's work area, follows it in the native state and
// passes what the controller must see to it (before command, control, controlFire).
void applyCommand(Core& core, const StockCdCommand& command);
void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, const StockCdCommand& command);
// The command's result to the result address (0 = none); false when refused.
bool beginStockCommand(Core& core, const StockCdCommand& command, std::uint32_t resultAddress);
bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode,
                              ReadTiming timing);
// Sets I_MASK bit 2; true when it changed.
bool armCdInterrupt(Core& core);
// Sectors a stream pump may serve now (at most 3; 1 to start a stream).
std::uint32_t streamSectorsDue(const StreamProgress& progress, std::uint32_t sectorsPerSecond,
                               psx::frame::DisplayFieldRate fieldRate);

// Delivery of a data-ready completion to a guest callback.
bool readyCompletionOwed(Core& core);
// kReadyNotDelivered, kReadyCallbackReturned or kReadyCallbackStopped.
int deliverReadyCompletion(Core& core, std::uint32_t slotAddress, std::uint32_t firstArgument);
// Takes the current response into the buffer and acknowledges it; its type, none when none.
CdcResponse acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> buffer);

}  // namespace psx::cd
