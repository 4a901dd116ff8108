// The memory card, served at BIOS level: the card's file calls (open, seek, read,
// write, close, directory search, erase) and raw frame access over the card image in
// memory, which every change writes to the card's file (psx::hle::CardFile: its lock,
// backups and protection). A write-protected card (or one whose folder this user may
// not write) fails the title's writes; a card another instance holds is played on a copy
// in memory. And the count of every BIOS call that reaches the card.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/hle/card_file.h"

class Core;
class Hle;

namespace psx::platform::card {

enum class Vector : std::uint8_t { A0 = 0, B0 = 1 };

// Calls that reached the card, per vector and number, and how many it did not handle.
class SyscallLog {
 public:
  void record(Vector vector, std::uint32_t number, bool handled);
  // "BIOS card syscalls ({label}): ..." on channel "card".
  void report(std::string_view label) const;
  std::string reportText(std::string_view label) const;

  std::uint32_t called(Vector vector, std::uint32_t number) const;
  std::uint32_t unhandled(Vector vector, std::uint32_t number) const;
  std::uint32_t totalCalls() const { return totalCalls_; }
  std::uint32_t totalUnhandled() const { return totalUnhandled_; }

 private:
  std::array<std::array<std::uint32_t, 256>, 2> called_{};
  std::array<std::array<std::uint32_t, 256>, 2> unhandled_{};
  std::uint32_t totalCalls_ = 0;
  std::uint32_t totalUnhandled_ = 0;
};

}  // namespace psx::platform::card

class Memcard {
 public:
  static constexpr std::uint32_t kFrames = 1024;
  static constexpr std::uint32_t kFrameBytes = 128;
  static constexpr std::uint32_t kImageBytes = kFrames * kFrameBytes;
  static_assert(kImageBytes == psx::hle::CardFile::kImageBytes);
  static constexpr std::uint32_t kBlocks = 15;
  static constexpr std::uint32_t kFramesPerBlock = 64;
  static constexpr std::uint32_t kBlockDataBytes = 63 * kFrameBytes;  // frame b * 64 is never used
  static constexpr std::uint32_t kNameMax = 117;                      // bytes 10 to 126 of a directory frame
  static constexpr std::uint32_t kPatternMax = 63;
  static constexpr std::uint32_t kDescriptors = 8;
  static constexpr std::uint32_t kFirstDescriptor = 3;
  static constexpr std::uint32_t kDirEntryBytes = 40;

  // Directory frame byte 0.
  static constexpr std::uint8_t kFree = 0xA0;
  static constexpr std::uint8_t kFirst = 0x51;   // in use, the file's first block
  static constexpr std::uint8_t kMiddle = 0x52;  // in use, a linked block
  static constexpr std::uint8_t kLast = 0x53;    // in use, the last linked block
  static constexpr std::uint16_t kNoLink = 0xFFFF;

  static constexpr std::uint32_t kEventClassCard = 0xF4000001;
  static constexpr std::uint32_t kEventClassBios = 0xF0000011;
  static constexpr std::uint32_t kSpecDone = 0x0004;
  static constexpr std::uint32_t kSpecError = 0x8000;

  struct Descriptor {
    std::uint32_t open = 0;
    std::uint32_t block = 0;  // first directory block, 1 to 15
    std::uint32_t position = 0;
    std::uint32_t size = 0;
  };

  // The card bytes and their identity, for a recording's stamp.
  struct Snapshot {
    std::uint8_t kind = 0;  // 0 unknown, 2 SHA-256
    std::array<std::uint8_t, 32> digest{};
    std::vector<std::uint8_t> bytes;
  };

  // identityCardPath: the title's memory-card path, empty when it names none.
  Memcard(Core& core, Hle& hle, std::string identityCardPath = {});
  ~Memcard();
  Memcard(const Memcard&) = delete;
  Memcard& operator=(const Memcard&) = delete;

  // VARNELT_CARD, else the title's card path, else "scratch/saves/card.mcr".
  static std::string resolvePath(std::string_view identityCardPath);
  void init();
  bool isOpen() const { return open_; }
  // The card's path once init has resolved it; empty before.
  const std::string& path() const;
  // Why this run does not write the card (another instance holds its lock, or no lock
  // could be taken); empty when it does.
  const std::string& inUse() const;
  // Why this user may not write the card (its file, or the folder a change's new file is
  // made in); empty when it may, or no card is open.
  std::string writeProtection() const;
  // Where the player is told, in the window, what keeps saves off the card: an
  // instance holding the card, a lock that cannot be taken, a card that cannot be used,
  // a write-protected card or folder. Each is told once; a session without a window sets none.
  void tellPlayerBy(std::function<void(const std::string&)> tell) { tell_ = std::move(tell); }
  // Why the card could not be opened; empty when it is open or was not tried.
  const std::string& refusal() const { return refusal_; }

  bool readFrame(std::uint32_t frame, std::uint8_t* buffer);
  bool writeFrame(std::uint32_t frame, const std::uint8_t* bytes);
  // Whole frames from `first` on, replacing the image once (a save state restores
  // the card this way rather than frame by frame).
  bool writeFrames(std::uint32_t first, std::span<const std::uint8_t> bytes);
  // What making a whole image the card did.
  struct Replacement {
    std::vector<std::uint8_t> before;  // what the card was, for putting it back
    std::string backup;                // the backup it went to; empty when none was made
    bool rewritten = false;            // the card file now holds the image
    std::string kept;                  // why the file was kept as it is; empty when it was not
  };
  // Makes a whole image the card (a state's card). What the file held (this run's
  // card when there is no file) goes to a backup first unless it is the same image.
  // A write-protected card keeps its file and plays on the image in memory, saying so
  // in `kept`. False, with nothing changed, when the file cannot be read or the backup
  // cannot be written.
  bool replaceImage(std::span<const std::uint8_t> image, Replacement& done, std::string& error);
  // Puts back the card a replacement replaced: the file too when it was rewritten.
  bool undoReplacement(const Replacement& done);

  void install();
  int dispatchBiosA0(std::uint32_t number, Core& core);
  int dispatchBiosB0(std::uint32_t number, Core& core);

  Snapshot snapshot();
  void restoreScanCursor(std::string_view pattern, std::uint32_t position);
  const std::string& scanPattern() const { return scanPattern_; }
  std::uint32_t scanPosition() const { return scanPosition_; }
  bool dirScanNext(Core& core, std::uint32_t entry);
  // First block of a new file of that many bytes, -1 when refused.
  int dirCreate(std::string_view name, std::uint32_t size);
  // First block of the file, -1 when there is none.
  int dirFind(std::string_view name);
  void dirScanBegin(std::string_view pattern);
  int fdAlloc(int block);
  static std::array<std::uint8_t, 16 * kFrameBytes> formattedDirectory();
  void deliverComplete(Core& core);
  void deliverError(Core& core);

  const psx::platform::card::SyscallLog& syscallLog() const { return log_; }
  const Descriptor& descriptor(std::uint32_t fd) const { return fds_[fd - kFirstDescriptor]; }
  // The open files of a restored state (descriptors 3 to 10).
  void restoreDescriptors(const std::array<Descriptor, kDescriptors>& descriptors) { fds_ = descriptors; }

 private:
  int dispatchB0(std::uint32_t number, Core& core);
  std::uint8_t* frame(std::uint32_t n) { return image_.data() + std::size_t{n} * kFrameBytes; }
  // Directory blocks of the file starting at first, in link order; empty when broken.
  std::vector<std::uint32_t> chain(std::uint32_t first);
  std::string entryName(std::uint32_t block);
  void writeDirEntry(std::uint32_t block, std::uint8_t state, std::uint32_t size, std::uint16_t next,
                     std::string_view name);
  // Frame holding file byte `position`, 0 when it lies past the file's blocks.
  std::uint32_t dataFrame(const std::vector<std::uint32_t>& blocks, std::uint32_t position) const;
  // Makes the image the file's content; on failure the image returns to `before`.
  bool commit(const std::vector<std::uint8_t>& before);
  void refuse(std::string reason);
  // Tells the player once per kind of trouble (the Told bit).
  void tellOnce(unsigned told, const std::string& text);
  static constexpr unsigned kToldInUse = 1, kToldRefused = 2, kToldProtected = 4;
  bool ensureOpen();
  Descriptor* cardDescriptor(std::uint32_t fd);

  std::uint32_t fileOpen(Core& core);
  std::uint32_t fileSeek(Core& core);
  std::uint32_t fileRead(Core& core);
  std::uint32_t fileWrite(Core& core);
  std::uint32_t fileClose(Core& core);
  std::uint32_t firstFile(Core& core);
  std::uint32_t nextFile(Core& core);
  std::uint32_t erase(Core& core);
  std::uint32_t rawWrite(Core& core);
  std::uint32_t rawRead(Core& core);

  Core& core_;
  Hle& hle_;
  std::string identityCardPath_;
  bool open_ = false;
  bool initTried_ = false;  // a card that could not be opened is not retried on every call
  std::unique_ptr<psx::hle::CardFile> file_;  // made by init
  std::string refusal_;
  std::function<void(const std::string&)> tell_;
  unsigned told_ = 0;
  psx::platform::card::SyscallLog log_;
  std::array<Descriptor, kDescriptors> fds_{};
  std::string scanPattern_;
  std::uint32_t scanPosition_ = 1;
  std::vector<std::uint8_t> image_;
};
