// The title's disc as the emulated machine sees it: a CHD image of CD frames opened on
// first need, with its track table, sector and subchannel reads, table-of-contents
// answers and ISO 9660 file lookup.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chd/chd.h"
#include "runtime/psx/cd/iso9660.h"

namespace psx::cd {

class HunkReader;

// One track. Addresses are logical block addresses: 0 is the frame at 00:02:00.
struct DiscTrackInfo {
  std::uint8_t number = 0;        // 1 to 99
  std::uint32_t start = 0;        // address of index 1
  std::uint32_t frames = 0;       // frames after the stored pregap
  std::uint32_t pregap = 0;       // pregap frames not stored in the image (150 for track 1)
  std::uint32_t storedPregap = 0; // pregap frames stored in the image
  std::uint32_t postgap = 0;
  std::uint32_t imageFrame = 0;   // image frame holding address start − storedPregap
  bool audio = false;             // CD-DA: the image keeps its samples big-endian
};

struct HunkStats {
  std::uint64_t lookups = 0;
  std::uint64_t hits = 0;
  std::uint64_t fills = 0;
  std::uint64_t fillWaitNs = 0;
  std::uint64_t worstFillNs = 0;
};

class Disc {
public:
  static constexpr std::size_t kMaxTracks = 99;
  static constexpr std::size_t kPathCapacity = 1024;
  static constexpr std::uint32_t kFrameBytes = 2448;
  static constexpr std::uint32_t kRawSectorBytes = 2352;
  // Frames an image can hold: 100 minutes of CD, plus chdman's padding of up to three
  // frames after each of 99 tracks. A hunk holds at least one frame, so this bounds
  // the hunk count too, before the image's map is decoded.
  static constexpr std::uint32_t kMaxImageFrames = 100 * 60 * 75 + 99 * 3;

  Disc();
  ~Disc();
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  // The title's own disc variable (VARNELT_TVL_DISC for this title); null for none.
  void setTitleDiscVariable(const char* name);
  const char* titleDiscVariable() const { return titleDiscVariable_; }
  // The path chosen on the first-run screen; false (and unchanged) at 1,024 characters or more.
  bool setRememberedPath(std::string_view path);
  const char* rememberedPath() const { return rememberedPath_; }

  // Open already, or open the first disc candidate found.
  bool open();
  bool openImage(const std::string& path);
  void close();
  bool isOpen() const { return chd_ != nullptr; }
  // The image opened, as it was named.
  const std::string& imagePath() const { return path_; }

  // The 2,048 user-data bytes at `lba` (Mode 2 from byte 24, else from byte 16).
  bool readSector(std::uint32_t lba, std::uint8_t* out);
  // The first min(length, 2,352) bytes of the raw sector at `lba`; audio little-endian.
  bool readRaw(std::uint32_t lba, std::uint8_t* out, std::size_t length);
  // Q-subchannel position: track, index, relative M S F, absolute M S F, all BCD.
  bool subqPosition(std::uint32_t lba, std::uint8_t* out);
  std::optional<iso9660::FileExtent> findFile(std::string_view path);
  void readReport(std::string_view label) const;

  std::uint32_t framesPerHunk() const { return framesPerHunk_; }
  std::uint32_t totalHunks() const { return totalHunks_; }
  std::uint32_t hunkBytes() const { return hunkBytes_; }
  std::uint64_t sectorCount() const { return std::uint64_t(totalHunks_) * framesPerHunk_; }
  std::span<const DiscTrackInfo> tracks() const { return {tracks_.data(), trackCount_}; }
  std::uint8_t trackCount() const { return trackCount_; }
  const HunkStats& stats() const { return stats_; }
  // Uncompressed images carry no hunk checksums: their data SHA-1, when the header
  // has one, is checked in the background from open, and reads wait for the verdict.
  // False (logged once) when the image failed it.
  bool dataIntact();

  // A sector met while running whose stored data could not be decoded (a damaged hunk):
  // the first one, with the image's reason. A run cannot go on from it.
  struct Damage {
    std::uint32_t lba = 0;
    std::string why;
  };
  std::optional<Damage> damage() const;
  // Position text for a player: "minute M, second S, frame F (sector L)".
  static std::string describePosition(std::uint32_t lba);

private:
  enum class Where { stored, blank, none };
  struct Place {
    Where where = Where::none;
    std::uint32_t frame = 0;  // image frame when stored
    const DiscTrackInfo* track = nullptr;
  };

  Place locate(std::uint32_t lba) const;
  // The frame's 2,448 bytes in the hunk cache, valid until the next lookup.
  const std::uint8_t* residentFrame(std::uint32_t frame, std::uint32_t lba, const char* by);
  bool readTracks(const std::string& path);
  void startDataCheck(const std::string& path);
  void stopDataCheck();

  // The identity of the last image whose data passed its check, so it is checked once.
  struct FileIdentity {
    std::string path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static std::optional<FileIdentity> identify(const std::string& path);
  enum class Check { none, pending, intact, damaged };

  chd_handle chd_;
  std::unique_ptr<HunkReader> reader_;
  std::uint32_t framesPerHunk_ = 0;
  std::uint32_t totalHunks_ = 0;
  std::uint32_t hunkBytes_ = 0;
  HunkStats stats_;
  const char* titleDiscVariable_ = nullptr;
  char rememberedPath_[kPathCapacity] = {};
  std::vector<DiscTrackInfo> tracks_;
  std::uint8_t trackCount_ = 0;
  bool warnedNoDisc_ = false;
  std::uint32_t lastFailedHunk_ = UINT32_MAX;
  mutable std::mutex damageMutex_;
  std::optional<Damage> damage_;  // under damageMutex_
  std::string path_;

  std::mutex checkMutex_;
  std::condition_variable checkDone_;
  Check check_ = Check::none;  // under checkMutex_
  std::string checkWhy_;       // under checkMutex_
  std::atomic<bool> cancelCheck_{false};
  std::thread checker_;
  std::optional<FileIdentity> checkedGood_;
  bool reportedDamage_ = false;
};

// Parses one CHT2 (or, with cht2 false, CHTR) record; `running` is the address after
// the previous track, −150 before the first.
bool parseTrackMetadata(std::string_view text, bool cht2, std::int64_t& running, DiscTrackInfo& out);

// The whole file at an ISO 9660 path (1 byte to 2 MiB); false with an empty vector otherwise.
bool readDiscFile(Disc& disc, std::string_view path, std::vector<std::uint8_t>& out);

// The first "*.chd" file in the working directory, when it fits `capacity` with its NUL.
bool findDropinImage(char* buffer, std::size_t capacity);

}  // namespace psx::cd

namespace psx::disc_toc {

// Two BCD bytes: first and last track, or minutes and seconds.
struct BcdPair {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
};

// First and last track numbers (the controller's GetTN).
bool track_range(psx::cd::Disc& disc, BcdPair& out);
// Start of a BCD-numbered track, or of the lead-out for 00 (the controller's GetTD).
bool track_start(psx::cd::Disc& disc, std::uint8_t bcdTrack, BcdPair& out);

}  // namespace psx::disc_toc
