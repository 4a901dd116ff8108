// The GP0 record tap: a shadow GP0 decoder inside the GPU device. The chip runs
// every word; the tap decodes the same words packet by packet into the frame record
// in progress, and after every word compares its framing and draw state with the
// chip's probe. A framing mismatch only marks the record incomplete until the chip
// is idle again; a draw-state or palette mismatch while in step is fatal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/gpu/device_probe.h"
#include "runtime/psx/gpu/gp0_decode.h"
#include "runtime/psx/gpu/gp0_draw_state.h"
#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/record/texture_feedback.h"

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::gpu {

// What a saved tap section decodes to, installed by resume.
struct TapResume {
  std::uint64_t recordNumber = 0;
  std::uint64_t nextNumber = 0;
  std::optional<psx::present::FrameRecord> record;
  TextureFeedback feedback;
};

class Gp0RecordTap {
 public:
  enum class State : std::uint8_t { command = 0, quadSecondHalf = 1, polyLine = 2, upload = 3, download = 4 };

  Gp0RecordTap();

  // Called by the device after the chip handled the access.
  void onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe);
  // After GPUREAD, GPUSTAT and GP1 commands other than 00h and 01h.
  void onDeviceStep(const DeviceProbe& probe);
  void onSoftReset(const DeviceProbe& probe);
  void onCommandReset(const DeviceProbe& probe);
  void onStateReplaced(const DeviceProbe& probe);
  void enterSlot(std::optional<psx::present::OtSlot> slot, bool descending, const psx::present::RecordDrawState& state);
  void beginChain(std::uint32_t head, const psx::present::RecordDrawState& state) { record_.beginChain(head, state); }
  void endChain() { record_.endChain(); }
  // The first note after a seal wins.
  void noteDrawEntry(std::uint64_t field);
  // Hands over the record in progress and starts the next.
  void seal(psx::present::FrameRecord& out);
  bool hasPendingWork() const { return !record_.entries.empty() || !record_.intact; }

  // Save-state section.
  void save(psx::platform::BlobWriter& writer) const;
  static bool read(psx::platform::BlobReader& reader, TapResume& out, std::string& error);
  void resume(TapResume&& resume);

  const psx::present::FrameRecord& record() const { return record_; }
  psx::present::FrameRecord& record() { return record_; }
  bool synced() const { return synced_; }
  State state() const { return state_; }
  const Gp0DrawState& drawState() const { return draw_; }
  const TextureFeedback& feedback() const { return feedback_; }

 private:
  static constexpr std::size_t kPlacedWords = 16;

  struct PacketOrigin {
    std::uint32_t wordAddress = 0, nodeAddress = 0, writer = 0;
    std::uint8_t command = 0;
  };
  struct PolyLine {
    psx::present::RecordVertex previous;
    std::uint32_t previousSite = 0;
    std::uint32_t command = 0, wordAddress = 0, writer = 0, nodeAddress = 0;
  };
  struct Upload {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool maskSet = false, maskCheck = false;
    std::uint32_t wordAddress = 0;
    std::uint32_t remaining = 0;
    std::vector<std::uint16_t> collected;
  };

  void notePlace(const Gp0Origin& origin);
  PacketView view() const;
  void executeCommand(const DeviceProbe& probe);
  void finishQuad(const DeviceProbe& probe);
  void consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe);
  void consumeUploadWord(std::uint32_t word);
  void recordPolygon(const DeviceProbe& probe);
  void recordLine(const DeviceProbe& probe);
  void recordSprite(const DeviceProbe& probe);
  void appendPrimitive(psx::present::DrawPrimitive p, std::uint32_t site);
  void settleLast(const DeviceProbe& probe);
  std::uint32_t captureClut(std::uint16_t clutWord, const DeviceProbe& probe);
  // The common site of the placed words among the first 16; 0 when none or two differ.
  std::uint32_t siteConsensus() const;
  void verify(const DeviceProbe& probe);
  void checkDrawState(const DeviceProbe& probe) const;
  void desync();
  void resync(const DeviceProbe& probe);
  void resyncIfIdle(const DeviceProbe& probe);
  void resetFraming();
  void forgetClut() { clutKey_ = clutIndex_ = psx::present::kNoClut; }

  std::uint64_t nextNumber_ = 2;
  psx::present::FrameRecord record_;
  bool synced_ = true;
  State state_ = State::command;
  std::vector<std::uint32_t> words_;
  std::array<std::optional<GtePlace>, kPlacedWords> places_{};
  std::array<std::uint32_t, kPlacedWords> sites_{};
  std::uint32_t packetLength_ = 0;
  PacketOrigin origin_;
  std::optional<psx::present::OtSlot> slot_;
  std::uint32_t executed_ = 0;
  std::uint32_t quadCommand_ = 0;
  PolyLine polyLine_;
  Upload upload_;
  std::vector<std::uint16_t> scratch_;
  TextureFeedback feedback_;
  Gp0DrawState draw_;
  std::uint32_t lastCommand_ = 0;
  std::uint32_t clutKey_ = psx::present::kNoClut;
  std::uint32_t clutIndex_ = psx::present::kNoClut;
};

}  // namespace psx::gpu
