/*
 * Emulates the BIOS memory-card calls on an in-memory card image backed by a file. The card opens
 * on first use: ensureOpen runs init once, which reads or formats the image through CardFile,
 * takes the file lock, and raises protection or in-use notices. The A0 and B0 dispatchers route
 * each call to file, directory or raw-frame handlers built on chain, dirFind, dirCreate and the
 * frame accessors. Every change copies image_, edits it, and then calls commit, which writes the
 * file or restores the copy. Results reach the guest in v0 and as card and BIOS events, and
 * SyscallLog counts every call and whether it was served.
 */
#include "runtime/psx/hle/memcard.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/libc.h"
#include "runtime/psx/platform/fs.h"

namespace psx::platform::card {

void SyscallLog::record(Vector vector, std::uint32_t number, bool handled) {
  // Numbers above 255 are dropped entirely, neither counted nor logged, because each vector's
  // tables hold 256 entries.
  if (number > 255) return;
  const auto v = static_cast<std::size_t>(vector);
  ++called_[v][number];
  ++totalCalls_;
  if (!handled) {
    ++unhandled_[v][number];
    ++totalUnhandled_;
  }
  ostrel::debug("card", "{}:0x{:02X} {}", vector == Vector::A0 ? "A0" : "B0", number,
                handled ? "handled" : "NOT HANDLED — the guest is being told this call was not taken");
}

std::uint32_t SyscallLog::called(Vector vector, std::uint32_t number) const {
  // Numbers out of range read as 0, matching record's refusal to count them.
  return number > 255 ? 0 : called_[static_cast<std::size_t>(vector)][number];
}

std::uint32_t SyscallLog::unhandled(Vector vector, std::uint32_t number) const {
  return number > 255 ? 0 : unhandled_[static_cast<std::size_t>(vector)][number];
}

std::string SyscallLog::reportText(std::string_view label) const {
  // Lists every nonzero count as vector, number and count, for example "A0:0xAB=2", joined by
  // commas, or "none" when the table is empty.
  auto list = [](const std::array<std::array<std::uint32_t, 256>, 2>& counts) {
    std::string out;
    for (std::size_t v = 0; v < 2; ++v) {
      for (std::size_t n = 0; n < 256; ++n) {
        if (counts[v][n] == 0) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("{}:0x{:02X}={}", v == 0 ? "A0" : "B0", n, counts[v][n]);
      }
    }
    return out.empty() ? std::string("none") : out;
  };
  return fmt::format("BIOS card syscalls ({}): {} call(s), {} unhandled. called: {}. unhandled: {}", label,
                     totalCalls_, totalUnhandled_, list(called_), list(unhandled_));
}

void SyscallLog::report(std::string_view label) const { ostrel::info("card", "{}", reportText(label)); }

}  // namespace psx::platform::card

namespace {

using psx::hle::kCardChannel;
constexpr auto kCardStore = psx::cpu::ExecutableWriteSource::mapped_store;
using psx::platform::card::Vector;

// XOR of every byte of a frame except the last, which stores the result. Every writer here
// recomputes it after editing a frame.
std::uint8_t checkByte(const std::uint8_t* frame) {
  std::uint8_t x = 0;
  for (std::uint32_t i = 0; i < Memcard::kFrameBytes - 1; ++i) x ^= frame[i];
  return x;
}

std::uint32_t le32(const std::uint8_t* p) {
  // Little-endian 32-bit read from host bytes.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The part of a name after its first ':' (the device prefix such as bu00 is dropped).
std::string_view withoutDevice(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string guestName(Core& core, std::uint32_t address) {
  char buffer[256];
  // Reads up to 255 characters and then drops the device prefix, so "bu00:SAVE" becomes "SAVE".
  const std::size_t n = core.readCString(address, buffer, sizeof buffer);
  return std::string(withoutDevice(std::string_view(buffer, n)));
}

// "?" any one character, "*" any run (backtracking to the last "*").
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // star and mark record the last '*' and the name position it was tried at, so a mismatch retries
  // with that '*' taking one more character. For example, pattern "A*C" against "ABXC" backtracks
  // twice and matches. An empty pattern matches only an empty name.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    // '*' first: a name may hold a '*' of its own, which the wildcard must not take literally.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::uint32_t a(Core& core, std::uint32_t i) { return core.regs[psx::cpu::kA0 + i]; }

bool sameCard(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The spans must match in length as well as in every byte.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Memcard::Memcard(Core& core, Hle& hle, std::string identityCardPath)
    : core_(core), hle_(hle), identityCardPath_(std::move(identityCardPath)) {}

Memcard::~Memcard() = default;

std::string Memcard::resolvePath(std::string_view identityCardPath) {
  // The configured card path wins, then the identity card path, then the fixed scratch path.
  std::string configured = psx::config::card_path();
  if (!configured.empty()) return configured;
  if (!identityCardPath.empty()) return std::string(identityCardPath);
  return "scratch/saves/card.mcr";
}

// Frame 0 gets the "MC" header and its check byte. Each of the kBlocks directory frames is marked
// free with link 0xFFFF and its own check byte. Everything else is zero.
std::array<std::uint8_t, 16 * Memcard::kFrameBytes> Memcard::formattedDirectory() {
  std::array<std::uint8_t, 16 * kFrameBytes> d{};
  d[0] = 'M';
  d[1] = 'C';
  d[kFrameBytes - 1] = checkByte(d.data());
  for (std::uint32_t b = 1; b <= kBlocks; ++b) {
    std::uint8_t* f = d.data() + b * kFrameBytes;
    f[0] = kFree;
    f[8] = 0xFF;
    f[9] = 0xFF;
    f[kFrameBytes - 1] = checkByte(f);
  }
  return d;
}

const std::string& Memcard::path() const {
  // The static empty string lets callers keep a reference even before any CardFile exists.
  static const std::string none;
  return file_ ? file_->path() : none;
}

const std::string& Memcard::inUse() const {
  static const std::string none;
  return file_ ? file_->inUse() : none;
}

void Memcard::tellOnce(unsigned told, const std::string& text) {
  // told_ is a bitmask, so each kTold notice is shown at most once per Memcard. The bit is set
  // even when no tell_ callback is installed.
  if ((told_ & told) != 0) return;
  told_ |= told;
  if (tell_) tell_(text);
}

std::string Memcard::writeProtection() const { return file_ ? file_->protection().reason : std::string(); }

void Memcard::refuse(std::string reason) {
  // The reason is kept in refusal_, and open_ stays false.
  refusal_ = std::move(reason);
  ostrel::error(kCardChannel, "FAILED to open/create card image: {}", refusal_);
  tellOnce(kToldRefused, "The memory card cannot be used, so saves made now are not kept: " + refusal_);
}

void Memcard::init() {
  if (open_) return;
  // Set before any work is done, so ensureOpen never retries a failed init. An explicit init()
  // call can still try again.
  initTried_ = true;
  file_ = std::make_unique<psx::hle::CardFile>(resolvePath(identityCardPath_));
  const std::string& path = file_->path();
  // Parent directories are created first so that a new card file can be written beside them.
  psx::platform::Fs::ensureParentDirs(path);
  std::string error;
  // nullopt is a failure, with the reason in error. An empty vector means there is no file yet,
  // and a zeroed image of kImageBytes is used.
  std::optional<std::vector<std::uint8_t>> read = file_->open(error);
  if (!read) {
    refuse(std::move(error));
    return;
  }
  const bool existed = !read->empty();
  std::vector<std::uint8_t> bytes = existed ? std::move(*read) : std::vector<std::uint8_t>(kImageBytes, 0);
  // The bytes as read are kept as the baseline for replace, so it can tell what another program
  // changed in the file afterwards.
  const std::vector<std::uint8_t> found = bytes;
  // Taken once the file is known to be a card (or there is none): nothing is made
  // beside a file that is not one.
  const bool owner = file_->lock();
  if (!owner) ostrel::error(kCardChannel, "{}", file_->inUse());
  const psx::hle::CardFile::Protection protection = file_->protection();
  if (!protection.reason.empty()) {
    ostrel::warn(kCardChannel, "{}: the title's saves to it will fail, and a state load keeps the file as it is",
                 protection.reason);
    tellOnce(kToldProtected, protection.notice);
  } else if (!owner) {
    tellOnce(kToldInUse, file_->inUseNotice());
  }
  bool formatted = false;
  // An image without the "MC" header, including a new zeroed one, gets a fresh directory over its
  // first 16 frames. The save frames after those are kept.
  if (bytes[0] != 'M' || bytes[1] != 'C') {
    const auto blank = formattedDirectory();
    std::copy(blank.begin(), blank.end(), bytes.begin());
    formatted = true;
  }
  // The file is written now only when a new or formatted image must reach it, and only by the lock
  // owner of an unprotected file. Otherwise the image lives in memory.
  if ((formatted || !existed) && owner && protection.reason.empty()) {
    psx::hle::CardFile::Replaced done;
    if (!file_->replace(bytes, found, psx::hle::CardFile::Keep::othersChanges, done, error)) {
      refuse(fmt::format("{} ({})", path, error));
      return;
    }
  }
  // image_ and open_ are set only after any write succeeded, so a refused init leaves the card
  // closed.
  image_ = std::move(bytes);
  open_ = true;
  if (formatted) ostrel::info(kCardChannel, "formatted blank card image (MC header + 15 free dir entries)");
  ostrel::info(kCardChannel, "{} ({} frames / 128 KB)", path, kFrames);
}

bool Memcard::ensureOpen() {
  if (!open_ && !initTried_) init();
  return open_;
}

// before is image_ as it was before the caller's edit. Every failure puts image_ back to it so
// memory matches what the file holds.
bool Memcard::commit(const std::vector<std::uint8_t>& before) {
  // A protected card refuses the write as the console's card answers a failed write:
  // the title gets the error event of the card's calls.
  if (const psx::hle::CardFile::Protection protection = file_->protection(); !protection.reason.empty()) {
    ostrel::error(kCardChannel, "{}: the change is not written and the title is told its write failed",
                  protection.reason);
    tellOnce(kToldProtected, protection.notice);
    image_ = before;
    return false;
  }
  // A second instance plays on its copy: the card belongs to the first.
  if (!file_->inUse().empty()) return true;
  // What another program put in the file since this run read or wrote it is kept first.
  psx::hle::CardFile::Replaced done;
  std::string error;
  // before is the baseline that tells replace which bytes this run last saw, so changes made by
  // another program since then are kept first.
  if (file_->replace(image_, before, psx::hle::CardFile::Keep::othersChanges, done, error)) return true;
  using Failed = psx::hle::CardFile::Replaced::Failed;
  if (done.failed == Failed::unreadable) {
    ostrel::error(kCardChannel, "card image {} was not replaced, the change is dropped: what is there now cannot be "
                  "taken for a card ({})", path(), error);
  } else if (done.failed == Failed::backup) {
    ostrel::error(kCardChannel, "card image {} was not replaced, the change is dropped: it was changed by another "
                  "program and its {}", path(), error);
  } else {
    ostrel::error(kCardChannel, "card image {} was not replaced, the change is dropped: {}", path(), error);
  }
  image_ = before;
  return false;
}

bool Memcard::replaceImage(std::span<const std::uint8_t> image, Replacement& done, std::string& error) {
  // Resetting done means a failed call leaves a Replacement with no before, which undoReplacement
  // treats as nothing to undo.
  done = Replacement{};
  if (image.size() != kImageBytes) {
    error = fmt::format("a card image is {} bytes, not {}", kImageBytes, image.size());
    return false;
  }
  if (!ensureOpen()) {
    error = fmt::format("no card image is open ({})", path());
    return false;
  }
  if (const psx::hle::CardFile::Protection protection = file_->protection(); !protection.reason.empty()) {
    // The player's protected file is theirs: the state's card is played in memory.
    done.before = image_;
    // The warning and notice come only when the state's card actually differs from the one in
    // memory.
    if (!sameCard(image_, image)) {
      done.kept = protection.reason + ": the file is kept as it is, and this run plays on the state's card in "
                                      "memory, which the title cannot save to";
      ostrel::warn(kCardChannel, "{}", done.kept);
      tellOnce(kToldProtected, protection.notice);
    }
    image_.assign(image.begin(), image.end());
    return true;
  }
  // A second instance swaps only its in-memory copy and never touches the file.
  if (!file_->inUse().empty()) {
    done.before = image_;
    image_.assign(image.begin(), image.end());
    return true;
  }
  // What the replacement loses is what the file holds now, which another program may
  // have changed since this run read it (or changes while the new card is synced); with
  // no file there, this run's card.
  psx::hle::CardFile::Replaced replaced;
  std::string why;
  // image_ goes in as what this run believes the file holds. replaced reports what it really held,
  // any backup made, and whether the file was written.
  if (!file_->replace(image, image_, psx::hle::CardFile::Keep::everything, replaced, why)) {
    using Failed = psx::hle::CardFile::Replaced::Failed;
    if (replaced.failed == Failed::unreadable) {
      error = fmt::format("the memory card {} cannot be read: {}", path(), why);
    } else if (replaced.failed == Failed::backup) {
      error = "the memory card's " + why;
    } else {
      error = fmt::format("the memory card {} could not be replaced ({})", path(), why);
    }
    return false;
  }
  // done.before is what an undo restores: the file's actual contents when replace reports them,
  // otherwise this run's card.
  done.before = replaced.held ? std::move(*replaced.held) : image_;
  done.backup = std::move(replaced.backup);
  done.rewritten = replaced.written;
  image_.assign(image.begin(), image.end());
  return true;
}
bool Memcard::undoReplacement(const Replacement& done) {
  // A Replacement with no before, such as one from a failed or reset call, undoes as a success. A
  // rewritten file gets its old bytes back through writeFrames and commit. Otherwise only memory
  // is restored.
  if (done.before.size() != kImageBytes) return true;
  if (done.rewritten) return writeFrames(0, done.before);
  image_ = done.before;
  return true;
}

bool Memcard::readFrame(std::uint32_t n, std::uint8_t* buffer) {
  // The buffer is zeroed first, so a failed read hands back zeros rather than stale bytes.
  std::memset(buffer, 0, kFrameBytes);
  if (n >= kFrames) {
    ostrel::error(kCardChannel, "read frame {} is past the end of a {}-frame card — refusing", n, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kCardChannel, "read frame {}: no card image is open ({})", n, path());
    return false;
  }
  std::memcpy(buffer, frame(n), kFrameBytes);
  return true;
}

bool Memcard::writeFrame(std::uint32_t n, const std::uint8_t* bytes) {
  if (n >= kFrames) {
    ostrel::error(kCardChannel, "write frame {} is past the end of a {}-frame card — refusing", n, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kCardChannel, "write frame {}: no card image is open ({})", n, path());
    return false;
  }
  const std::vector<std::uint8_t> before = image_;
  // The frame is edited in image_ first, and commit either persists it or rolls it back to before.
  std::memcpy(frame(n), bytes, kFrameBytes);
  return commit(before);
}

bool Memcard::writeFrames(std::uint32_t first, std::span<const std::uint8_t> bytes) {
  const std::uint64_t frames = bytes.size() / kFrameBytes;
  // The data must be whole frames that fit inside the card. frames is 64-bit so first + frames
  // cannot wrap. undoReplacement passes a whole image from frame 0.
  if (bytes.size() % kFrameBytes != 0 || first >= kFrames || first + frames > kFrames) {
    ostrel::error(kCardChannel, "write of {} bytes from frame {} is not whole frames inside a {}-frame card — refusing",
                  bytes.size(), first, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kCardChannel, "write frame {}: no card image is open ({})", first, path());
    return false;
  }
  const std::vector<std::uint8_t> before = image_;
  std::copy(bytes.begin(), bytes.end(), image_.begin() + std::ptrdiff_t{first} * kFrameBytes);
  return commit(before);
}

void Memcard::install() { hle_.deviceAdd("bu"); }

// Follows a file's blocks from its first directory entry. The stored link is the next block minus
// one, matching what dirCreate writes, so b = next + 1. For example, a file in blocks 3 and 7 has
// link 6 in entry 3 and kNoLink in entry 7, giving {3, 7}. A repeated block, a wrong entry state,
// a link off the card or an overlong run gives an empty chain.
std::vector<std::uint32_t> Memcard::chain(std::uint32_t first) {
  std::vector<std::uint32_t> blocks;
  std::uint32_t b = first;
  while (b >= 1 && b <= kBlocks && blocks.size() < kBlocks) {
    if (std::find(blocks.begin(), blocks.end(), b) != blocks.end()) return {};
    const std::uint8_t* f = frame(b);
    const std::uint8_t state = f[0];
    if (blocks.empty() ? state != kFirst : (state != kMiddle && state != kLast)) return {};
    blocks.push_back(b);
    const std::uint16_t next = static_cast<std::uint16_t>(f[8] | f[9] << 8);
    if (next == kNoLink) return blocks;
    b = std::uint32_t{next} + 1;
  }
  return {};
}

std::string Memcard::entryName(std::uint32_t block) {
  // The name sits at byte 10 of the entry and runs to its first NUL or kNameMax bytes.
  const char* p = reinterpret_cast<const char*>(frame(block) + 10);
  return std::string(p, strnlen(p, kNameMax));
}

void Memcard::writeDirEntry(std::uint32_t block, std::uint8_t state, std::uint32_t size, std::uint16_t next,
                            std::string_view name) {
  // The frame is cleared first: state at byte 0, little-endian size at bytes 4 to 7, link at bytes
  // 8 and 9, name from byte 10, and the check byte last.
  std::uint8_t* f = frame(block);
  std::memset(f, 0, kFrameBytes);
  f[0] = state;
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  f[8] = static_cast<std::uint8_t>(next);
  f[9] = static_cast<std::uint8_t>(next >> 8);
  if (!name.empty()) std::memcpy(f + 10, name.data(), std::min<std::size_t>(name.size(), kNameMax));
  f[kFrameBytes - 1] = checkByte(f);
}

int Memcard::dirFind(std::string_view name) {
  // Only first-block entries are compared. A name longer than kNameMax could never have been
  // stored, so it is not searched.
  if (!ensureOpen() || name.size() > kNameMax) return -1;
  for (std::uint32_t b = 1; b <= kBlocks; ++b) {
    if (frame(b)[0] == kFirst && entryName(b) == name) return static_cast<int>(b);
  }
  return -1;
}

int Memcard::dirCreate(std::string_view name, std::uint32_t size) {
  if (!ensureOpen()) return -1;
  if (name.size() > kNameMax) {
    ostrel::error(kCardChannel, "create '{}': the name is {} characters; a card name holds at most {}", name,
                  name.size(), kNameMax);
    return -1;
  }
  // Ceiling division with a minimum of one block. A size of 0 takes 1 block, and kBlockDataBytes +
  // 1 bytes take 2.
  const std::uint64_t needed =
      std::max<std::uint64_t>(1, (std::uint64_t{size} + kBlockDataBytes - 1) / kBlockDataBytes);
  std::vector<std::uint32_t> free;
  // The lowest-numbered free blocks are taken, and they need not be contiguous.
  for (std::uint32_t b = 1; b <= kBlocks && free.size() < needed; ++b) {
    if (frame(b)[0] == kFree) free.push_back(b);
  }
  if (free.size() < needed) {
    ostrel::debug(kCardChannel, "create '{}' of {} bytes needs {} block(s); {} free", name, size, needed, free.size());
    return -1;
  }
  const std::vector<std::uint8_t> before = image_;
  for (std::size_t i = 0; i < free.size(); ++i) {
    const bool last = i + 1 == free.size();
    const std::uint8_t state = i == 0 ? kFirst : (last ? kLast : kMiddle);
    const std::uint16_t next = last ? kNoLink : static_cast<std::uint16_t>(free[i + 1] - 1);
    // Only the first entry carries the size and name. The others are middle or last links in the
    // chain.
    writeDirEntry(free[i], state, i == 0 ? size : 0, next, i == 0 ? name : std::string_view());
  }
  // A failed commit has already restored image_, so no blocks stay allocated.
  if (!commit(before)) return -1;
  return static_cast<int>(free[0]);
}

int Memcard::fdAlloc(int block) {
  for (std::uint32_t i = 0; i < kDescriptors; ++i) {
    if (fds_[i].open != 0) continue;
    // A new descriptor starts at position 0 and takes its size from bytes 4 to 7 of the file's
    // first entry. A full table gives -1.
    fds_[i] = {1, static_cast<std::uint32_t>(block), 0, le32(frame(static_cast<std::uint32_t>(block)) + 4)};
    return static_cast<int>(i + kFirstDescriptor);
  }
  return -1;
}

Memcard::Descriptor* Memcard::cardDescriptor(std::uint32_t fd) {
  // Numbers outside the descriptor range, and closed slots, give null.
  if (fd < kFirstDescriptor || fd >= kFirstDescriptor + kDescriptors) return nullptr;
  Descriptor& d = fds_[fd - kFirstDescriptor];
  return d.open != 0 ? &d : nullptr;
}

std::uint32_t Memcard::dataFrame(const std::vector<std::uint32_t>& blocks, std::uint32_t position) const {
  const std::uint32_t index = position / kBlockDataBytes;
  if (index >= blocks.size()) return 0;
  // position / kBlockDataBytes picks the block in the chain, and the remainder picks the frame
  // within it. A position past the chain gives 0.
  return blocks[index] * kFramesPerBlock + (position % kBlockDataBytes) / kFrameBytes + 1;
}

void Memcard::dirScanBegin(std::string_view pattern) {
  // The device prefix is removed and the pattern is cut to kPatternMax. The scan restarts at block
  // 1.
  scanPattern_ = std::string(withoutDevice(pattern).substr(0, kPatternMax));
  scanPosition_ = 1;
}

void Memcard::restoreScanCursor(std::string_view pattern, std::uint32_t position) {
  // The pattern is used as given, and the position is clamped to 1 through kBlocks + 1. kBlocks +
  // 1 means the scan is finished, so the next dirScanNext returns false.
  scanPattern_ = std::string(pattern.substr(0, kPatternMax));
  scanPosition_ = std::clamp<std::uint32_t>(position, 1, kBlocks + 1);
}

bool Memcard::dirScanNext(Core& core, std::uint32_t entry) {
  // A null entry pointer ends the call without moving the cursor.
  if (entry == 0 || !ensureOpen()) return false;
  while (scanPosition_ <= kBlocks) {
    // The cursor moves past each block before it is tested, so a match is returned once and the
    // next call resumes after it.
    const std::uint32_t b = scanPosition_++;
    if (frame(b)[0] != kFirst) continue;
    const std::string name = entryName(b);
    if (!wildcardMatch(scanPattern_, name)) continue;
    const std::uint32_t size = le32(frame(b) + 4);
    // The guest entry is zeroed, so the name of up to 19 characters at offset 0 stays
    // NUL-terminated. The size goes at offset 24 and the first block at offset 32.
    for (std::uint32_t i = 0; i < kDirEntryBytes; ++i) core.mem_w8(entry + i, 0, kCardStore);
    for (std::size_t i = 0; i < std::min<std::size_t>(name.size(), 19); ++i) {
      core.mem_w8(entry + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(name[i]), kCardStore);
    }
    core.mem_w32(entry + 24, size, kCardStore);
    core.mem_w32(entry + 32, b, kCardStore);
    ostrel::debug(kCardChannel, "dir scan '{}' -> '{}' (block {}, {} bytes)", scanPattern_, name, b, size);
    return true;
  }
  ostrel::debug(kCardChannel, "dir scan '{}' -> no (further) match; {} directory block(s) examined", scanPattern_,
                kBlocks);
  return false;
}

void Memcard::deliverComplete(Core&) {
  // A completion raises the done spec on both the card event class and the BIOS event class.
  // deliverError does the same with the error spec.
  hle_.deliverEvent(kEventClassCard, kSpecDone);
  hle_.deliverEvent(kEventClassBios, kSpecDone);
}

void Memcard::deliverError(Core&) {
  hle_.deliverEvent(kEventClassCard, kSpecError);
  hle_.deliverEvent(kEventClassBios, kSpecError);
}

int Memcard::dispatchBiosA0(std::uint32_t number, Core& core) {
  // Only 0xAB and 0xAC are served: they get v0 = 1 and completion events. Any other number returns
  // 0 with v0 untouched and is logged as unhandled.
  const bool handled = number == 0xAB || number == 0xAC;
  if (handled) {
    ostrel::debug(kCardChannel, "A0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, a(core, 0), a(core, 1), a(core, 2));
    core.regs[psx::cpu::kV0] = 1;
  }
  log_.record(Vector::A0, number, handled);
  if (handled) deliverComplete(core);
  return handled ? 1 : 0;
}

int Memcard::dispatchBiosB0(std::uint32_t number, Core& core) {
  const int handled = dispatchB0(number, core);
  log_.record(Vector::B0, number, handled != 0);
  return handled;
}

int Memcard::dispatchB0(std::uint32_t number, Core& core) {
  switch (number) {
    // This first switch only logs arguments for the raw-card calls. The second one does the work.
    case 0x4C: case 0x4E: case 0x4F: case 0x50: case 0x5C:
      ostrel::debug(kCardChannel, "B0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, a(core, 0), a(core, 1), a(core, 2));
      break;
    default:
      break;
  }
  std::uint32_t v0 = 0;
  switch (number) {
    case 0x32: v0 = fileOpen(core); break;
    case 0x33: v0 = fileSeek(core); break;
    case 0x34: v0 = fileRead(core); break;
    case 0x35: v0 = fileWrite(core); break;
    case 0x36: v0 = fileClose(core); break;
    case 0x42: v0 = firstFile(core); break;
    case 0x43: v0 = nextFile(core); break;
    case 0x45: v0 = erase(core); break;
    case 0x4C:
      v0 = 1;
      deliverComplete(core);
      break;
    case 0x4E: v0 = rawWrite(core); break;
    case 0x4F: v0 = rawRead(core); break;
    case 0x50: v0 = 0; break;
    case 0x5C: v0 = 1; break;
    // An unknown number returns 0 without touching v0, and dispatchBiosB0 records it as unhandled.
    default: return 0;
  }
  core.regs[psx::cpu::kV0] = v0;
  return 1;
}

std::uint32_t Memcard::fileOpen(Core& core) {
  const std::string name = guestName(core, a(core, 0));
  const std::uint32_t mode = a(core, 1);
  int block = dirFind(name);
  // When the file is missing and mode has bit 0x200 set, it is created. Its size in blocks comes
  // from mode >> 16 once mode is at least 0x10001, and is otherwise one block. For example, mode
  // 0x30200 asks for 3 blocks of kBlockDataBytes each. More than kBlocks blocks is refused.
  if (block < 0 && (mode & 0x200) != 0) {
    const std::uint32_t blocks = mode >= 0x10001 ? mode >> 16 : 1;
    block = blocks > kBlocks ? -1 : dirCreate(name, blocks * kBlockDataBytes);
    if (blocks > kBlocks) {
      ostrel::error(kCardChannel, "open '{}' asks for {} blocks; a card holds {}", name, blocks, kBlocks);
    }
  }
  if (block < 0) {
    ostrel::debug(kCardChannel, "open '{}' mode={:X} -> FAIL", name, mode);
    return 0xFFFFFFFF;
  }
  // A full descriptor table makes fd -1, returned as 0xFFFFFFFF, and a file created just above
  // stays on the card.
  const int fd = fdAlloc(block);
  ostrel::debug(kCardChannel, "open '{}' mode={:X} -> fd={} block={}", name, mode, fd, block);
  return static_cast<std::uint32_t>(fd);
}

std::uint32_t Memcard::fileSeek(Core& core) {
  const std::uint32_t fd = a(core, 0), offset = a(core, 1), whence = a(core, 2);
  // Descriptors 0 to 2 are not card files, so seek answers 0 for them.
  if (fd <= 2) return 0;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr || whence > 2) return 0xFFFFFFFF;
  // whence 0, 1 and 2 count from the start, the current position and the file size. The sum wraps
  // in 32 bits and is not bounds-checked here, because read and write check it.
  const std::uint32_t base = whence == 0 ? 0 : (whence == 1 ? d->position : d->size);
  d->position = base + offset;
  ostrel::debug(kCardChannel, "lseek fd={} off={} whence={} -> pos={}", fd, offset, whence, d->position);
  return d->position;
}

std::uint32_t Memcard::fileRead(Core& core) {
  const std::uint32_t fd = a(core, 0), destination = a(core, 1), length = a(core, 2);
  // Reads on descriptors 0 to 2 answer 0 and deliver no event.
  if (fd <= 2) return 0;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) {
    ostrel::debug(kCardChannel, "read on fd {}, not an open card file: -1", fd);
    return 0xFFFFFFFF;
  }
  bool ok = ensureOpen();
  const std::vector<std::uint32_t> blocks = ok ? chain(d->block) : std::vector<std::uint32_t>{};
  const std::uint64_t capacity = std::uint64_t{blocks.size()} * kBlockDataBytes;
  // The whole request must fit in the bytes the chain's blocks hold. A broken chain gives capacity
  // 0, so any nonzero read fails. A zero-length read succeeds.
  if (length > 0 && std::uint64_t{d->position} + length > capacity) {
    ostrel::error(kCardChannel, "read fd={} of {} bytes at {} runs past the file's {} bytes of blocks", fd, length,
                  d->position, capacity);
    ok = false;
  }
  if (ok) {
    // Each run stops at a frame boundary, because dataFrame recomputes the source frame for the
    // next position.
    for (std::uint32_t i = 0; i < length;) {
      const std::uint32_t pos = d->position + i;
      const std::uint8_t* f = frame(dataFrame(blocks, pos));
      const std::uint32_t offset = pos % kFrameBytes;
      const std::uint32_t run = std::min(length - i, kFrameBytes - offset);
      for (std::uint32_t k = 0; k < run; ++k) core.mem_w8(destination + i + k, f[offset + k], kCardStore);
      i += run;
    }
    // The position advances only after a successful copy.
    d->position += length;
  }
  ostrel::debug(kCardChannel, "read  fd={} -> 0x{:08X} len={} (pos now {}) {}", fd, destination, length, d->position,
                ok ? "-> IOEND" : "-> ERROR");
  // Success answers 0, not a byte count, and the outcome is also reported through the card and
  // BIOS events.
  if (ok) {
    deliverComplete(core);
    return 0;
  }
  deliverError(core);
  return 0xFFFFFFFF;
}

std::uint32_t Memcard::fileWrite(Core& core) {
  const std::uint32_t fd = a(core, 0), source = a(core, 1), length = a(core, 2);
  // Descriptors 1 and 2 go to the log as stdout at info level and stderr at error level. The text
  // is capped at kGuestTextMax, but the full length is returned and no event is raised.
  if (fd == 1 || fd == 2) {
    std::string text(std::min<std::uint32_t>(length, psx::hle::kGuestTextMax), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>(core.mem_r8(source + static_cast<std::uint32_t>(i)));
    }
    // One entry per line with the guest's tabs; the log escapes whatever else could act
    // on a terminal.
    std::string_view lines = text;
    if (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
    if (fd == 1) {
      ostrel::log_lines(ostrel::Level::info, "guest-stdout", lines);
    } else {
      ostrel::log_lines(ostrel::Level::error, "guest-stderr", lines);
    }
    return length;
  }
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) {
    ostrel::error(kCardChannel, "write on fd {}, not an open card file: -1", fd);
    return 0xFFFFFFFF;
  }
  bool ok = ensureOpen();
  const std::vector<std::uint32_t> blocks = ok ? chain(d->block) : std::vector<std::uint32_t>{};
  const std::uint64_t capacity = std::uint64_t{blocks.size()} * kBlockDataBytes;
  if (length > 0 && std::uint64_t{d->position} + length > capacity) {
    ostrel::error(kCardChannel, "write fd={} of {} bytes at {} runs past the file's {} bytes of blocks", fd, length,
                  d->position, capacity);
    ok = false;
  }
  // A zero-length write skips the copy and the commit but still completes.
  if (ok && length > 0) {
    const std::vector<std::uint8_t> before = image_;
    for (std::uint32_t i = 0; i < length;) {
      const std::uint32_t pos = d->position + i;
      std::uint8_t* f = frame(dataFrame(blocks, pos));
      const std::uint32_t offset = pos % kFrameBytes;
      const std::uint32_t run = std::min(length - i, kFrameBytes - offset);
      for (std::uint32_t k = 0; k < run; ++k) f[offset + k] = core.mem_r8(source + i + k);
      i += run;
    }
    ok = commit(before);
  }
  // The position moves only once the commit succeeded.
  if (ok) d->position += length;
  ostrel::debug(kCardChannel, "write fd={} <- 0x{:08X} len={} (pos now {}) {}", fd, source, length, d->position,
                ok ? "-> IOEND" : "-> ERROR");
  if (ok) {
    deliverComplete(core);
    return 0;
  }
  deliverError(core);
  return 0xFFFFFFFF;
}

std::uint32_t Memcard::fileClose(Core& core) {
  const std::uint32_t fd = a(core, 0);
  // Closing descriptors 0 to 2 returns the descriptor unchanged. An unknown descriptor returns -1.
  if (fd <= 2) return fd;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) return 0xFFFFFFFF;
  *d = Descriptor{};
  ostrel::debug(kCardChannel, "close fd={}", fd);
  return fd;
}

std::uint32_t Memcard::firstFile(Core& core) {
  char buffer[256];
  // a0 holds the pattern and a1 the guest entry buffer. The result is the entry address on a match
  // and 0 otherwise, with a completion event either way.
  const std::size_t n = core.readCString(a(core, 0), buffer, sizeof buffer);
  const std::uint32_t entry = a(core, 1);
  dirScanBegin(std::string_view(buffer, n));
  hle_.deviceUnhook(hle_.deviceFind("bu"));
  const std::uint32_t found = dirScanNext(core, entry) ? entry : 0;
  ostrel::debug(kCardChannel, "firstfile '{}' dirent=0x{:08X} -> 0x{:08X}", std::string_view(buffer, n), entry, found);
  deliverComplete(core);
  return found;
}

std::uint32_t Memcard::nextFile(Core& core) {
  const std::uint32_t entry = a(core, 0);
  // Continues from the cursor left by firstFile, or by restoreScanCursor.
  const std::uint32_t found = dirScanNext(core, entry) ? entry : 0;
  ostrel::debug(kCardChannel, "nextfile dirent=0x{:08X} -> 0x{:08X}", entry, found);
  deliverComplete(core);
  return found;
}

std::uint32_t Memcard::erase(Core& core) {
  const std::string name = guestName(core, a(core, 0));
  const int block = dirFind(name);
  if (block < 0) {
    ostrel::debug(kCardChannel, "erase '{}' -> not found", name);
    return 0;
  }
  std::vector<std::uint32_t> blocks = chain(static_cast<std::uint32_t>(block));
  // If the chain is broken, only the first block is freed. The result is 1 on success and 0 when
  // the name is missing or the commit fails.
  if (blocks.empty()) blocks.push_back(static_cast<std::uint32_t>(block));
  const std::vector<std::uint8_t> before = image_;
  for (const std::uint32_t b : blocks) writeDirEntry(b, kFree, 0, kNoLink, {});
  if (!commit(before)) return 0;
  // Descriptors on the erased file close only after the commit, so a failed erase leaves them
  // open.
  for (Descriptor& d : fds_) {
    if (d.open != 0 && d.block == static_cast<std::uint32_t>(block)) d = Descriptor{};
  }
  ostrel::debug(kCardChannel, "erase '{}' (block {}) -> ok", name, block);
  return 1;
}

std::uint32_t Memcard::rawWrite(Core& core) {
  const std::uint32_t n = a(core, 1), source = a(core, 2);
  // a1 is the frame and a2 the guest source. A null source is a probe: it completes and answers 1
  // without writing.
  if (source == 0) {
    ostrel::debug(kCardChannel, "write frame {} <- (probe, no source)", n);
    deliverComplete(core);
    return 1;
  }
  std::uint8_t bytes[kFrameBytes];
  for (std::uint32_t i = 0; i < kFrameBytes; ++i) bytes[i] = core.mem_r8(source + i);
  ostrel::debug(kCardChannel, "write frame {} <- 0x{:08X}", n, source);
  if (writeFrame(n, bytes)) {
    deliverComplete(core);
    return 1;
  }
  deliverError(core);
  return 0;
}

std::uint32_t Memcard::rawRead(Core& core) {
  const std::uint32_t n = a(core, 1), destination = a(core, 2);
  std::uint8_t bytes[kFrameBytes];
  const bool ok = readFrame(n, bytes);
  // The buffer reaches the guest even on failure, when it holds the zeros readFrame left in it.
  for (std::uint32_t i = 0; i < kFrameBytes; ++i) core.mem_w8(destination + i, bytes[i], kCardStore);
  ostrel::debug(kCardChannel, "read  frame {} -> 0x{:08X}{}", n, destination,
                ok ? "" : " — the frame could not be read");
  if (ok) {
    deliverComplete(core);
    return 1;
  }
  deliverError(core);
  return 0;
}

Memcard::Snapshot Memcard::snapshot() {
  Snapshot s;
  // An open card gives a copy of image_. Otherwise the file is read directly without opening or
  // locking it, and a missing file gives a freshly formatted blank image. An unreadable or empty
  // file returns the Snapshot as default-constructed, with no bytes or digest.
  if (open_) {
    s.bytes = image_;
  } else {
    const std::string path = resolvePath(identityCardPath_);
    if (!psx::platform::Fs::exists(path)) {
      s.bytes.assign(kImageBytes, 0);
      const auto blank = formattedDirectory();
      std::copy(blank.begin(), blank.end(), s.bytes.begin());
    } else {
      // A shorter file gives what it holds; a larger one is refused unread.
      std::string error;
      auto read = psx::platform::Fs::readFile(path, error, kImageBytes);
      if (!read || read->empty()) {
        ostrel::error(kCardChannel, "cannot read the card image {}: {}", path, read ? "the file is empty" : error);
        return s;
      }
      s.bytes = std::move(*read);
    }
  }
  s.kind = 2;
  s.digest = ostrel::content::sha256(std::span<const std::uint8_t>(s.bytes));
  return s;
}
