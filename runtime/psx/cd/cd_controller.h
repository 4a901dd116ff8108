// The console's CD-ROM controller at its four ports: index register, parameter, response
// and data FIFOs, interrupt enable and flags, the timed command engine, continuous reads
// paced sector by sector, XA audio routing, DMA channel 3 and the owed data-ready
// completions of native reads. Time comes from a bound tick source (emulated CPU ticks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/psx/cd/cd_port.h"

namespace psx::cd {

class Disc;

// Ports 0x1F801800 to 0x1F801803.
enum class CdcRegister : std::uint32_t { indexStatus = 0, commandResponse = 1, parameterData = 2, requestInterrupt = 3 };

// Response types: the interrupt number a response raises.
enum class CdcResponse : std::uint8_t { none = 0, dataReady = 1, complete = 2, acknowledge = 3, error = 5 };

// How a native read announces its completion: after the drive's time, or at once.
enum class ReadTiming : std::uint8_t { paced = 0, immediate = 1 };

// What one sector turned out to be when the drive reached it.
enum class SectorKind : std::uint8_t { unreadable = 0, data = 1, xaAudio = 2 };

// Where an XA audio sector goes under the current mode and filter.
enum class XaRoute : std::uint8_t { notAudio = 0, pass = 1, filtered = 2 };

struct CdcResponseEntry {
  static constexpr int kMaxBytes = 19;
  CdcResponse type = CdcResponse::none;
  std::array<std::uint8_t, kMaxBytes> bytes{};
  std::int32_t length = 0;
};

// Everything a save state carries; the bindings and the two holds live outside it.
struct CdcState {
  static constexpr int kParameterBytes = 16;
  static constexpr int kDataFifoBytes = 2340;
  static constexpr int kResponseSlots = 8;
  static constexpr int kMaxOwed = 4;

  std::uint32_t index = 0;
  std::array<std::uint8_t, kParameterBytes> parameterFifo{};
  std::int32_t parameterFifoCount = 0;
  std::array<std::uint8_t, kDataFifoBytes> dataFifo{};
  std::int32_t dataSize = 0;
  std::int32_t dataReadPosition = 0;
  std::uint8_t interruptEnable = 0x1F;
  std::uint8_t status = 0x02;
  std::uint32_t position = 0;
  std::uint32_t target = 0;
  std::array<std::uint8_t, 8> header{};
  bool headerValid = false;
  std::uint8_t mode = 0;
  std::uint8_t filterFile = 0;
  std::uint8_t filterChannel = 0;
  std::uint32_t reading = 0;
  bool firstSectorPending = false;
  bool dataRequest = false;
  bool sectorUntaken = false;
  bool sectorEventArmed = false;
  std::uint64_t sectorDeadline = 0;
  bool commandPending = false;
  std::uint8_t command = 0;
  std::uint8_t phase = 0;
  std::uint8_t currentParameter = 0;
  std::array<std::uint8_t, kParameterBytes> parameters{};
  std::uint8_t parameterCount = 0;
  std::uint64_t commandDeadline = 0;
  std::uint8_t owedCount = 0;
  std::array<std::uint64_t, kMaxOwed> owedDeadlines{};
  std::array<CdcResponseEntry, kResponseSlots> responses{};
  std::int32_t head = 0;
  std::int32_t tail = 0;
  std::int32_t responseIndex = 0;
  std::uint64_t responseCounter = 0;
  bool interruptEdge = false;
};

class CdController final : public CdPort {
 public:
  enum class ReadStop : std::uint8_t { quiet, announce };

  using TickFunction = std::uint64_t (*)(void* context);
  using RawSectorReader = std::function<bool(std::uint32_t lba, std::uint8_t* out, std::size_t length)>;
  using QPositionReader = std::function<bool(std::uint32_t lba, std::uint8_t* out)>;

  static constexpr std::uint32_t kRawSectorBytes = 2352;
  static constexpr std::uint64_t kCommandDelay = 12'315;
  static constexpr std::uint64_t kParameterDelay = 1'815;
  static constexpr std::uint64_t kExecuteDelay = 8'500;
  static constexpr std::uint64_t kSectorTicksSingle = 451'584;  // 1/75 s
  static constexpr std::uint64_t kSectorTicksDouble = 225'792;  // 1/150 s
  static constexpr std::uint8_t kStatusError = 0x01;
  static constexpr std::uint8_t kStatusMotor = 0x02;
  static constexpr std::uint8_t kStatusReading = 0x20;
  static constexpr std::uint8_t kStatusSeeking = 0x40;
  static constexpr std::uint8_t kModeFilter = 0x08;
  static constexpr std::uint8_t kModeForm2Payload = 0x10;
  static constexpr std::uint8_t kModeWholeSector = 0x20;
  static constexpr std::uint8_t kModeXaAdpcm = 0x40;
  static constexpr std::uint8_t kModeDoubleSpeed = 0x80;

  CdController();

  // Power-on state; keeps holdWhileUntaken, the disc, the XA stream and the tick source.
  void reset();
  void bindTickSource(void* context, TickFunction function);
  // Binding a disc installs readers over it.
  void bindDisc(Disc* disc);
  void bindXaStream(XaAudioSink* stream) { xaStream_ = stream; }
  // Replaces the sector readers (a disc double in tests, or another source).
  void setSectorReaders(RawSectorReader raw, QPositionReader qPosition);

  Disc* disc() const { return disc_; }
  XaAudioSink* xaStream() const { return xaStream_; }
  bool readRawSector(std::uint32_t lba, std::uint8_t* out, std::size_t length) const {
    return rawReader_ && rawReader_(lba, out, length);
  }

  // Guest register accesses.
  std::uint8_t read(std::uint32_t port) override;
  void write(std::uint32_t port, std::uint8_t value) override;

  // Advances to the current tick: sector events, owed completions, command phases.
  // True when a response became current meanwhile.
  bool service() override;
  // Earliest deadline that can make progress now; false when none.
  bool nextDeadlineTicks(std::uint64_t& out) const override;

  // Native command start: retires the pending command up to its second response first.
  void issueCommand(std::uint8_t command);
  // Runs the pending command's phases at once; with `includeSecondResponse` also its
  // second response.
  void retirePendingCommand(bool includeSecondResponse);

  CdcResponse currentIrqType() const;
  bool irqLine() const;
  bool queueEmpty() const { return st_.head == st_.tail; }
  int queuedResponses() const { return (st_.tail - st_.head + CdcState::kResponseSlots) % CdcState::kResponseSlots; }
  const CdcResponseEntry& resultsEntry() const;
  int takeCurrentResponse(std::uint8_t* buffer, int length);
  void raise(CdcResponse type, const std::uint8_t* bytes, int length);
  // Reads the current response's remaining bytes, clears the edge and acknowledges it
  // through port 3 (the index register restored). Answers its type.
  CdcResponse acknowledgeCurrent(std::uint8_t* buffer, int length);

  bool getlocL(std::uint8_t* out) const;
  bool getlocP(std::uint8_t* out) const;
  void setMode(std::uint8_t mode);
  void setFilter(std::uint8_t file, std::uint8_t channel);
  std::uint64_t seekTime(std::uint32_t lba) const;

  // Reading side.
  void startContinuousRead();
  void beginRead(std::uint32_t lba);
  bool stopContinuousRead(ReadStop how);
  void scheduleSectorEvent();
  void scheduleSectorEventAfter(std::uint64_t origin);
  void cancelDriveEvent() { st_.sectorEventArmed = false; }
  bool serviceDueSector(std::uint64_t now);
  bool serviceDriveEvent();
  bool reachNextSector();
  SectorKind consumeSector(std::uint32_t lba);
  bool loadSector(std::uint32_t lba);
  void fillDataFifo(const std::uint8_t* raw);
  SectorKind routeDriveSector(std::uint32_t lba, std::uint8_t* buffer);
  XaRoute sectorRoute(const std::uint8_t* raw) const {
    if ((st_.mode & kModeXaAdpcm) == 0 || !isXaAudioSector(raw)) return XaRoute::notAudio;
    if ((st_.mode & kModeFilter) == 0 || (raw[16] == st_.filterFile && raw[17] == st_.filterChannel)) {
      return XaRoute::pass;
    }
    return XaRoute::filtered;
  }
  static bool isXaAudioSector(const std::uint8_t* raw) { return raw[15] == 2 && (raw[18] & 0x64) == 0x64; }
  bool queueDataReady();
  bool postDataReady() { return queueDataReady(); }
  void sectorConsumed();
  std::uint32_t sectorPayloadBytes() const { return (st_.mode & kModeWholeSector) ? 2060 : 2048; }
  void writeRequestRegister(std::uint8_t value);
  std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) override;
  bool postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t mode, ReadTiming timing);
  bool serviceReadCompletions();

  // Interrupt edge, taken once by the machine's latch step.
  bool interruptEdge() const { return st_.interruptEdge; }
  bool takeInterruptEdge() override {
    const bool edge = st_.interruptEdge;
    st_.interruptEdge = false;
    return edge;
  }

  std::uint32_t bankIndex() const override { return st_.index; }
  std::uint32_t position() const override { return st_.position; }
  std::uint32_t target() const { return st_.target; }
  std::uint8_t mode() const { return st_.mode; }
  std::uint8_t status() const { return st_.status; }
  bool holdWhileUntaken() const { return holdWhileUntaken_; }
  void setHoldWhileUntaken(bool hold) { holdWhileUntaken_ = hold; }
  bool owedHeld() const { return owedHeld_; }
  void setOwedHeld(bool held) { owedHeld_ = held; }
  bool hasTickSource() const { return tickFunction_ != nullptr; }
  std::uint64_t now() const { return tickFunction_ ? tickFunction_(tickContext_) : 0; }
  std::uint64_t sectorTicks() const { return sectorTicksFor(st_.mode); }
  static std::uint64_t sectorTicksFor(std::uint8_t mode) {
    return (mode & kModeDoubleSpeed) ? kSectorTicksDouble : kSectorTicksSingle;
  }

  const CdcState& state() const { return st_; }
  void restoreState(const CdcState& state) { st_ = state; }

 private:
  bool startCommand(std::uint8_t command);
  // One phase step of the pending command; `force` ignores a waiting response queue.
  void stepCommand(bool force);
  // Executes the pending command; answers the delay of its second response (0: none).
  std::uint64_t executeCommand();
  void completeCommand();
  void queueStatus(CdcResponse type, std::uint8_t statusByte);
  void queueError(std::uint8_t reason);
  void makeCurrent();
  void acknowledge();
  void emptyDataFifo();
  void latchHeader(const std::uint8_t* raw);
  void pushAudio(const std::uint8_t* raw, std::uint32_t lba, XaRoute route);
  std::uint64_t seekTimeFrom(std::uint32_t lba, std::uint32_t from) const;

  CdcState st_;
  bool holdWhileUntaken_ = false;
  bool owedHeld_ = false;
  void* tickContext_ = nullptr;
  TickFunction tickFunction_ = nullptr;
  Disc* disc_ = nullptr;
  XaAudioSink* xaStream_ = nullptr;
  RawSectorReader rawReader_;
  QPositionReader qReader_;
};

// Keeps owed completions from being announced for its lifetime (the native BIOS's
// interrupt poll); on leaving, when it set the hold, runs `service` so that what fell
// due meanwhile is announced.
class OwedCompletionHold {
 public:
  OwedCompletionHold(CdController& controller, std::function<void()> service);
  ~OwedCompletionHold();
  OwedCompletionHold(const OwedCompletionHold&) = delete;
  OwedCompletionHold& operator=(const OwedCompletionHold&) = delete;

 private:
  CdController& controller_;
  std::function<void()> service_;
  bool setHere_;
};

}  // namespace psx::cd
