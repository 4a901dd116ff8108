/*
 * Serves the emulated CD drive from a CHD image. open() picks a path from the launch setting, the
 * remembered first-run choice or a *.chd drop-in, and openImage() reads the header geometry and
 * each track's metadata into a table of logical addresses. Every read goes through locate(), which
 * maps an address to a stored image frame or a blank gap, and then through residentFrame(), which
 * takes the holding hunk from the HunkReader cache and counts hits and fills. Uncompressed images
 * are checked against their SHA-1 on a second thread, and reads block in dataIntact() until the
 * verdict. The disc_toc functions answer GetTN and GetTD from the same track table.
 */
#include "runtime/psx/cd/disc.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "ostrel/log.h"
#include "runtime/psx/cd/cd_protocol.h"
#include "runtime/psx/cd/hunk_reader.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/platform/fs.h"

namespace psx::cd {
namespace {

constexpr const char* kChannel = "disc";
const ostrel::Channel kHunkChannel("dischunk");

// Two seconds at 75 frames a second: address 0 lies this far into the program area, and track 1
// always gets this as its unstored pregap.
constexpr std::uint32_t kLeadInFrames = 150;
constexpr std::size_t kMetadataBytes = 256;
constexpr std::size_t kDropinCapacity = 512;
// readDiscFile refuses files above this size.
constexpr std::size_t kMaxDiscFileBytes = 2097152;
// chdman pads every track to a multiple of this many frames.
constexpr std::uint32_t kTrackPadding = 4;

using Clock = std::chrono::steady_clock;

// The value after `key` when `word` begins with it.
std::optional<std::string_view> keyed(std::string_view word, std::string_view key) {
  // The value must not be empty: "TRACK:" alone is rejected because its size equals the key's.
  if (word.size() <= key.size() || word.substr(0, key.size()) != key) return std::nullopt;
  return word.substr(key.size());
}

// Runs of spaces, tabs, CR and LF count as one separator, so no empty word is produced.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !space(text[end])) ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

// The keys must be the first words, in this order; CHTR records carry only the first four.
// Example: track 1 with running −150, FRAMES:1000 and no stored pregap gives start −150+150 = 0
// and running 1000. Track 2 AUDIO with FRAMES:500, PREGAP:150 and PGTYPE starting with V gives
// start 1000+150 = 1150, frames 350 and running 1500.
bool parseTrackMetadata(std::string_view text, bool cht2, std::int64_t& running, DiscTrackInfo& out) {
  static constexpr std::string_view kKeys[] = {"TRACK:", "TYPE:", "SUBTYPE:", "FRAMES:",
                                               "PREGAP:", "PGTYPE:", "PGSUB:", "POSTGAP:"};
  const std::size_t keyCount = cht2 ? 8 : 4;
  const auto list = words(text);
  if (list.size() < keyCount) return false;
  std::string_view value[8];
  for (std::size_t i = 0; i < keyCount; ++i) {
    const auto v = keyed(list[i], kKeys[i]);
    if (!v) return false;
    value[i] = *v;
  }
  const auto track = psx::config::parseUnsigned(value[0], 10);
  const auto frames = psx::config::parseUnsigned(value[3], 10);
  if (!track || *track < 1 || *track > 99 || !frames || *frames == 0) return false;
  if (value[1] != "MODE2_RAW" && value[1] != "AUDIO") return false;
  if (value[2] != "NONE") return false;
  std::uint32_t pregapValue = 0, postgap = 0;
  bool pregapStored = false;
  if (cht2) {
    const auto pre = psx::config::parseUnsigned(value[4], 10);
    const auto post = psx::config::parseUnsigned(value[7], 10);
    if (!pre || !post) return false;
    pregapValue = *pre;
    postgap = *post;
    // keyed() never returns an empty value, so front() is valid. A PGTYPE starting with V marks
    // the pregap as stored in the image.
    pregapStored = value[5].front() == 'V';
  }
  // Stored pregap frames are counted inside FRAMES, so they cannot outnumber it.
  if (pregapStored && *frames < pregapValue) return false;
  const std::uint32_t stored = pregapStored ? pregapValue : 0;
  const std::uint32_t unstored = pregapStored ? 0 : pregapValue;
  // Track 1's pregap is always the 150 lead-in frames, whatever PREGAP holds.
  const std::uint32_t pregap = *track == 1 ? kLeadInFrames : unstored;
  const std::int64_t start = running + pregap + stored;
  const std::int64_t next = start + postgap + (*frames - stored);
  // Addresses are unsigned from the first track on; the end must stay a signed 32-bit value.
  if (start < 0 || start > std::numeric_limits<std::int32_t>::max() ||
      next > std::numeric_limits<std::int32_t>::max())
    return false;
  out = DiscTrackInfo{};
  out.number = std::uint8_t(*track);
  out.start = std::uint32_t(start);
  out.frames = *frames - stored;
  out.pregap = pregap;
  out.storedPregap = stored;
  out.postgap = postgap;
  out.audio = value[1] == "AUDIO";
  running = next;
  return true;
}

Disc::Disc() = default;

Disc::~Disc() { close(); }

// Clears the warning flag so that a failing open under the new name is logged again.
void Disc::setTitleDiscVariable(const char* name) {
  titleDiscVariable_ = name;
  warnedNoDisc_ = false;
}

bool Disc::setRememberedPath(std::string_view path) {
  // One byte is kept for the terminating NUL, so at most 1,023 characters fit.
  if (path.size() >= kPathCapacity) return false;
  std::memcpy(rememberedPath_, path.data(), path.size());
  rememberedPath_[path.size()] = '\0';
  warnedNoDisc_ = false;
  return true;
}

bool findDropinImage(char* buffer, std::size_t capacity) {
  if (!buffer || capacity == 0) return false;
  const std::string found = psx::platform::Fs::findFirstWithExtension(".", ".chd");
  // The size check includes the NUL that memcpy copies.
  if (found.empty() || found.size() + 1 > capacity) return false;
  std::memcpy(buffer, found.c_str(), found.size() + 1);
  return true;
}

bool Disc::open() {
  if (isOpen()) return true;
  // Candidates in order: the launch setting under the title variable or VARNELT_DISC, then the
  // remembered path, then a drop-in image.
  std::string candidate = psx::config::launch_setting({titleDiscVariable_, "VARNELT_DISC"});
  if (candidate.empty()) candidate = rememberedPath_;
  if (candidate.empty()) {
    char dropin[kDropinCapacity];
    if (findDropinImage(dropin, sizeof dropin)) candidate = dropin;
  }
  if (candidate.empty()) {
    // Said once: reads keep looking for a disc, but the log need not hear it each time.
    if (!warnedNoDisc_) {
      const std::string tried =
          titleDiscVariable_ && *titleDiscVariable_ ? fmt::format("{}, VARNELT_DISC", titleDiscVariable_) : "VARNELT_DISC";
      ostrel::warn(kChannel,
                   "no disc image: tried {} (env and ./.env), the first-run choice and a *.chd "
                   "drop-in in the working directory. The CD model will run with NO MEDIA.",
                   tried);
      warnedNoDisc_ = true;
    }
    return false;
  }
  return openImage(candidate);
}

bool Disc::openImage(const std::string& path) {
  // Closing first means any failure below leaves no disc open.
  close();
  const auto began = Clock::now();
  chd_file* raw = nullptr;
  std::string why;
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &raw, &why, kMaxImageFrames) != CHDERR_NONE) {
    ostrel::error(kChannel, "failed to open CHD: {}", path + " (" + why + ")");
    return false;
  }
  chd_.reset(raw);
  const chd_header* header = chd_get_header(raw);
  // A hunk smaller than a frame would make framesPerHunk_ zero, and residentFrame divides by it.
  if (header->hunkbytes < kFrameBytes) {
    ostrel::error(kChannel, "invalid CHD hunk geometry: {}",
                  fmt::format("{} (hunk of {} bytes, a frame needs {})", path, header->hunkbytes, kFrameBytes));
    close();
    return false;
  }
  hunkBytes_ = header->hunkbytes;
  totalHunks_ = header->totalhunks;
  // Integer division drops any tail: a hunk of 19,584 bytes holds 8 frames.
  framesPerHunk_ = hunkBytes_ / kFrameBytes;
  if (!readTracks(path)) {
    close();
    return false;
  }
  reader_ = std::make_unique<HunkReader>(raw, path);
  path_ = path;
  // Only images stored without compression get the background data check.
  if (header->compression[0] == CHD_CODEC_NONE) {
    // chdman leaves the data SHA-1 of an uncompressed image empty: then nothing can be checked.
    if (std::all_of(std::begin(header->rawsha1), std::end(header->rawsha1), [](std::uint8_t b) { return b == 0; }))
      ostrel::warn(kChannel, "disc image {} is uncompressed and carries no data SHA-1: its data cannot be checked",
                   path);
    else
      startDataCheck(path);
  }
  warnedNoDisc_ = false;
  // Reset so the first failing hunk of this image is logged.
  lastFailedHunk_ = UINT32_MAX;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
  ostrel::info(kChannel, "opened {} ({} hunks, {} frames/hunk) in {} us", path, totalHunks_, framesPerHunk_, us);
  return true;
}

bool Disc::readTracks(const std::string& path) {
  tracks_.clear();
  trackCount_ = 0;
  // Starting at −150 lets track 1's 150 lead-in frames bring its start to address 0.
  std::int64_t running = -std::int64_t(kLeadInFrames);
  std::uint64_t imageFrame = 0;
  for (std::uint32_t index = 0; index < kMaxTracks; ++index) {
    char text[kMetadataBytes] = {};
    std::uint32_t length = 0;
    bool cht2 = true;
    // Tries the CHT2 record for this index, then CHTR; the first index with neither ends the
    // table. Reading at most 255 bytes into a zeroed buffer keeps the text NUL-terminated.
    if (chd_get_metadata(chd_.get(), CDROM_TRACK_METADATA2_TAG, index, text, kMetadataBytes - 1, &length, nullptr,
                         nullptr) != CHDERR_NONE) {
      cht2 = false;
      if (chd_get_metadata(chd_.get(), CDROM_TRACK_METADATA_TAG, index, text, kMetadataBytes - 1, &length, nullptr,
                           nullptr) != CHDERR_NONE)
        break;
    }
    DiscTrackInfo track;
    if (!parseTrackMetadata(text, cht2, running, track)) {
      ostrel::error(kChannel, "invalid or unsupported CHD track metadata {}: {}", index, text);
      return false;
    }
    track.imageFrame = std::uint32_t(imageFrame);
    // chdman stores each track padded to whole groups of four frames.
    const std::uint64_t stored = std::uint64_t(track.storedPregap) + track.frames;
    // Example: 1,001 stored frames take 1,004 image frames, and the next track's data starts
    // there.
    imageFrame += (stored + kTrackPadding - 1) / kTrackPadding * kTrackPadding;
    // The unpadded end must lie inside the image's frames.
    if (track.imageFrame + stored > sectorCount()) {
      ostrel::error(kChannel, "CHD track metadata {} ends at image frame {}, the image holds {} frames: {}", index,
                    track.imageFrame + stored, sectorCount(), path);
      return false;
    }
    tracks_.push_back(track);
  }
  if (tracks_.empty()) {
    ostrel::error(kChannel, "CHD contains no CD track metadata");
    return false;
  }
  // Fits a byte: the loop stops at kMaxTracks.
  trackCount_ = std::uint8_t(tracks_.size());
  return true;
}

void Disc::close() {
  // The checker thread, which holds a handle opened shared with chd_, is joined before chd_ is
  // released.
  stopDataCheck();
  reader_.reset();
  chd_.reset();
  framesPerHunk_ = totalHunks_ = hunkBytes_ = 0;
  tracks_.clear();
  trackCount_ = 0;
  std::lock_guard lock(damageMutex_);
  damage_.reset();
}

// Device, inode, size and nanosecond modification time all count, so a replaced or rewritten file
// at the same path is checked again.
std::optional<Disc::FileIdentity> Disc::identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{path, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                      std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void Disc::startDataCheck(const std::string& path) {
  const auto identity = identify(path);
  {
    std::lock_guard lock(checkMutex_);
    reportedDamage_ = false;
    checkWhy_.clear();
    // An image already verified with the same identity is passed without checking it again.
    if (identity && checkedGood_ == identity) {
      check_ = Check::intact;
      return;
    }
    check_ = Check::pending;
  }
  chd_file* raw = nullptr;
  std::string why;
  // If the shared handle cannot be opened, the image is marked damaged and reads refuse it.
  if (chd_open_shared(path.c_str(), chd_.get(), &raw, &why) != CHDERR_NONE) {
    std::lock_guard lock(checkMutex_);
    check_ = Check::damaged;
    checkWhy_ = why;
    return;
  }
  // Cleared before the thread starts; stopDataCheck sets it to cut a running verification short.
  cancelCheck_ = false;
  // The thread owns its handle, records the verdict under checkMutex_ and wakes any reader waiting
  // in dataIntact.
  checker_ = std::thread([this, handle = chd_handle(raw), identity] {
    std::string failure;
    const chd_error err = chd_verify_data(handle.get(), &failure, &cancelCheck_);
    std::lock_guard lock(checkMutex_);
    if (err == CHDERR_NONE) {
      check_ = Check::intact;
      checkedGood_ = identity;
    } else {
      check_ = Check::damaged;
      checkWhy_ = failure;
    }
    checkDone_.notify_all();
  });
}

// Also runs from close() on a disc with no check, where there is no thread to join.
void Disc::stopDataCheck() {
  cancelCheck_ = true;
  if (checker_.joinable()) checker_.join();
  std::lock_guard lock(checkMutex_);
  check_ = Check::none;
}

bool Disc::dataIntact() {
  std::unique_lock lock(checkMutex_);
  // Blocks until the verdict is known. A state of none or intact passes, so images without a check
  // are read at once.
  checkDone_.wait(lock, [&] { return check_ != Check::pending; });
  if (check_ != Check::damaged) return true;
  if (!reportedDamage_) {
    reportedDamage_ = true;
    ostrel::error(kChannel, "disc image {} is damaged and is refused: {}", path_, checkWhy_);
  }
  return false;
}

std::optional<Disc::Damage> Disc::damage() const {
  std::lock_guard lock(damageMutex_);
  return damage_;
}

// Example: lba 0 becomes absolute 150, minute 0, second 2, frame 0.
std::string Disc::describePosition(std::uint32_t lba) {
  // Positions a player sees count from the start of the program area, two seconds in.
  const std::uint64_t absolute = std::uint64_t(lba) + kLeadInFrames;
  return fmt::format("minute {}, second {}, frame {} (sector {})", absolute / 4500, (absolute / 75) % 60,
                     absolute % 75, lba);
}

// A track covers start − storedPregap − pregap up to start + frames + postgap. Only the stored
// part maps to an image frame; the rest reads as blank. Tracks are searched in order and the first
// match wins. Example: track 2 from above, with imageFrame 1000: lba 1000 maps to image frame
// 1000, lba 900 is blank.
Disc::Place Disc::locate(std::uint32_t lba) const {
  for (const DiscTrackInfo& t : tracks_) {
    const std::int64_t storedFrom = std::int64_t(t.start) - t.storedPregap;
    const std::int64_t from = storedFrom - t.pregap;
    const std::int64_t storedTo = std::int64_t(t.start) + t.frames;
    const std::int64_t to = storedTo + t.postgap;
    if (lba < from || lba >= to) continue;
    if (lba >= storedFrom && lba < storedTo)
      return {Where::stored, t.imageFrame + std::uint32_t(lba - storedFrom), &t};
    return {Where::blank, 0, &t};
  }
  return {};
}

const std::uint8_t* Disc::residentFrame(std::uint32_t frame, std::uint32_t lba, const char* by) {
  // Example with 8 frames per hunk: frame 1003 lies in hunk 125, at byte 3 × 2,448 = 7,344.
  const std::uint32_t index = frame / framesPerHunk_;
  if (index >= totalHunks_) return nullptr;
  ++stats_.lookups;
  const auto began = Clock::now();
  const HunkReader::Lookup got = reader_->hunk(index);
  if (got.hit) {
    ++stats_.hits;
  } else {
    const auto ns = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count());
    ++stats_.fills;
    stats_.fillWaitNs += ns;
    stats_.worstFillNs = std::max(stats_.worstFillNs, ns);
    ostrel::debug(kHunkChannel, "fill hunk={} lba={} by={} us={} lookups={} fills={}", index, lba, by, ns / 1000,
                  stats_.lookups, stats_.fills);
  }
  if (!got.data) {
    // Once per damaged hunk, not on every retry of it.
    if (index != lastFailedHunk_)
      ostrel::error(kChannel, "cannot read hunk {}: {}", index, chd_last_message(chd_.get()));
    lastFailedHunk_ = index;
    std::lock_guard lock(damageMutex_);
    // Only the first damaged sector is kept.
    if (!damage_) damage_ = Damage{lba, chd_last_message(chd_.get())};
    return nullptr;
  }
  return got.data + std::size_t(frame % framesPerHunk_) * kFrameBytes;
}

// The disc opens on demand. Blank gaps read as zeros and count as success; addresses outside every
// track fail.
bool Disc::readSector(std::uint32_t lba, std::uint8_t* out) {
  if (!out || (!isOpen() && !open()) || !dataIntact()) return false;
  const Place place = locate(lba);
  if (place.where == Where::blank) {
    std::memset(out, 0, iso9660::kSectorBytes);
    return true;
  }
  if (place.where == Where::none) {
    ostrel::info(kChannel, "LBA {} out of range", lba);
    return false;
  }
  const std::uint8_t* frame = residentFrame(place.frame, lba, "sector");
  if (!frame) return false;
  // Byte 15 of the raw sector header is the mode byte; Mode 2 data follows an 8-byte subheader,
  // hence 24 rather than 16.
  std::memcpy(out, frame + (frame[15] == 2 ? 24 : 16), iso9660::kSectorBytes);
  return true;
}

bool Disc::readRaw(std::uint32_t lba, std::uint8_t* out, std::size_t length) {
  if (!out || (!isOpen() && !open()) || !dataIntact()) return false;
  // At most one raw sector's bytes are copied, even when the frame holds more.
  const std::size_t n = std::min<std::size_t>(length, kRawSectorBytes);
  const Place place = locate(lba);
  if (place.where == Where::none) return false;
  if (place.where == Where::blank) {
    std::memset(out, 0, n);
    return true;
  }
  const std::uint8_t* frame = residentFrame(place.frame, lba, "raw");
  if (!frame) return false;
  if (!place.track->audio) {
    std::memcpy(out, frame, n);
    return true;
  }
  // CHD keeps CD-DA samples big-endian; the drive hands them out little-endian.
  for (std::size_t i = 0; i < n; ++i) out[i] = frame[i ^ 1];
  return true;
}

// Needs no data check. An address outside every track is reported against the first track.
bool Disc::subqPosition(std::uint32_t lba, std::uint8_t* out) {
  if (!out || (!isOpen() && !open())) return false;
  const Place place = locate(lba);
  const DiscTrackInfo& t = place.track ? *place.track : tracks_.front();
  const bool inPregap = lba < t.start;
  // In a pregap the relative time counts down to the track's start. Example: lba 1100 in a track
  // starting at 1150 gives relative 00:00:50 with index 00, and absolute 1250 gives 00:16:50.
  const std::uint32_t relative = inPregap ? t.start - lba : lba - t.start;
  const std::uint64_t absolute = std::uint64_t(lba) + kLeadInFrames;
  out[0] = toBcd(t.number);
  out[1] = inPregap ? 0x00 : 0x01;
  out[2] = toBcd(relative / 4500);
  out[3] = toBcd((relative / 75) % 60);
  out[4] = toBcd(relative % 75);
  out[5] = toBcd(std::uint32_t(absolute / 4500));
  out[6] = toBcd(std::uint32_t((absolute / 75) % 60));
  out[7] = toBcd(std::uint32_t(absolute % 75));
  return true;
}

std::optional<iso9660::FileExtent> Disc::findFile(std::string_view path) {
  if (!isOpen() && !open()) return std::nullopt;
  // Each directory or record sector goes through readSector, so gaps and the data check apply.
  return iso9660::find([this](std::uint32_t lba, std::uint8_t* out) { return readSector(lba, out); }, path);
}

void Disc::readReport(std::string_view label) const {
  // No lookups report a miss rate of 0 rather than dividing by zero.
  const double miss = stats_.lookups ? double(stats_.fills) * 100.0 / double(stats_.lookups) : 0.0;
  ostrel::info(kChannel,
               "{}: {} hunk lookup(s), {} hit(s), {} fill(s) ({:.1f}% miss), {:.1f} ms waiting on fills, worst fill "
               "{:.1f} ms",
               label, stats_.lookups, stats_.hits, stats_.fills, miss, double(stats_.fillWaitNs) / 1e6,
               double(stats_.worstFillNs) / 1e6);
}

// The file's sectors are read one after another from its first address; only the last is cut
// short. Example: 5,000 bytes take 2,048, 2,048 and 904.
bool readDiscFile(Disc& disc, std::string_view path, std::vector<std::uint8_t>& out) {
  out.clear();
  const auto file = disc.findFile(path);
  if (!file || file->size == 0 || file->size > kMaxDiscFileBytes) return false;
  out.assign(file->size, 0);
  std::uint8_t sector[iso9660::kSectorBytes];
  for (std::uint32_t done = 0, i = 0; done < file->size; ++i) {
    if (!disc.readSector(file->lba + i, sector)) {
      out.clear();
      return false;
    }
    const std::uint32_t take = std::min<std::uint32_t>(iso9660::kSectorBytes, file->size - done);
    std::memcpy(out.data() + done, sector, take);
    done += take;
  }
  return true;
}

}  // namespace psx::cd

namespace psx::disc_toc {
namespace {

constexpr std::uint32_t kMaxPosition = 449849;  // 99:59:74 once the lead-in is added

// The track table the controller can answer from: numbered 1, 2, 3, … in order,
// each starting after the previous one ends.
bool tableUsable(const psx::cd::Disc& disc) {
  // Numbers must run 1 to n with no frameless track. Gaps between tracks are allowed, overlaps are
  // not, and ends must fit a signed 32-bit value.
  const auto tracks = disc.tracks();
  if (tracks.empty() || tracks.size() > psx::cd::Disc::kMaxTracks) return false;
  std::int64_t previousEnd = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (t.number != i + 1 || t.frames == 0) return false;
    if (i > 0 && std::int64_t(t.start) < previousEnd) return false;
    previousEnd = std::int64_t(t.start) + t.frames + t.postgap;
    if (previousEnd > std::numeric_limits<std::int32_t>::max()) return false;
  }
  return true;
}

}  // namespace

// Fails when no disc opens or the table does not pass tableUsable.
bool track_range(psx::cd::Disc& disc, BcdPair& out) {
  if (!disc.isOpen() && !disc.open()) return false;
  if (!tableUsable(disc)) return false;
  out.first = psx::cd::toBcd(disc.tracks().front().number);
  out.second = psx::cd::toBcd(disc.tracks().back().number);
  return true;
}

bool track_start(psx::cd::Disc& disc, std::uint8_t bcdTrack, BcdPair& out) {
  if (!disc.isOpen() && !disc.open()) return false;
  if (!tableUsable(disc)) return false;
  // Bytes with a nibble above 9 are not BCD and are refused.
  if ((bcdTrack & 0x0f) > 9 || (bcdTrack >> 4) > 9) return false;
  const std::uint32_t number = (bcdTrack >> 4) * 10 + (bcdTrack & 0x0f);
  const auto tracks = disc.tracks();
  std::uint64_t position = 0;
  // Track 00 means the lead-out, just after the last track's postgap.
  if (number == 0) {
    const auto& last = tracks.back();
    position = std::uint64_t(last.start) + last.frames + last.postgap;
  } else {
    const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.number == number; });
    if (it == tracks.end()) return false;
    position = it->start;
  }
  // The cap keeps the minute within two BCD digits once 150 is added.
  if (position > kMaxPosition) return false;
  position += 150;
  // Only minutes and seconds are answered; the frame is dropped. Example: start 1150 becomes 1300,
  // giving 0x00 and 0x17.
  out.first = psx::cd::toBcd(std::uint32_t(position / 4500));
  out.second = psx::cd::toBcd(std::uint32_t((position / 75) % 60));
  return true;
}

}  // namespace psx::disc_toc
