#include "runtime/psx/hle/memcard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/libc.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::platform::card {

void SyscallLog::record(Vector vector, std::uint32_t number, bool handled) {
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
  return number > 255 ? 0 : called_[static_cast<std::size_t>(vector)][number];
}

std::uint32_t SyscallLog::unhandled(Vector vector, std::uint32_t number) const {
  return number > 255 ? 0 : unhandled_[static_cast<std::size_t>(vector)][number];
}

std::string SyscallLog::reportText(std::string_view label) const {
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

constexpr const char* kChannel = "card";
constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
using psx::platform::card::Vector;

std::uint8_t checkByte(const std::uint8_t* frame) {
  std::uint8_t x = 0;
  for (std::uint32_t i = 0; i < Memcard::kFrameBytes - 1; ++i) x ^= frame[i];
  return x;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The part of a name after its first ':' (the device prefix such as bu00 is dropped).
std::string_view withoutDevice(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string guestName(Core& core, std::uint32_t address) {
  char buffer[256];
  const std::size_t n = core.readCString(address, buffer, sizeof buffer);
  return std::string(withoutDevice(std::string_view(buffer, n)));
}

// "?" any one character, "*" any run (backtracking to the last "*").
bool wildcardMatch(std::string_view pattern, std::string_view name) {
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

}  // namespace

Memcard::Memcard(Core& core, Hle& hle, std::string identityCardPath)
    : core_(core), hle_(hle), identityCardPath_(std::move(identityCardPath)) {}

Memcard::~Memcard() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string Memcard::resolvePath(std::string_view identityCardPath) {
  std::string configured = psx::config::card_path();
  if (!configured.empty()) return configured;
  if (!identityCardPath.empty()) return std::string(identityCardPath);
  return "scratch/saves/card.mcr";
}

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

namespace {

// The file that a write of `path` must replace: the final target when the path is a
// symbolic link (a link the user made must keep pointing at the card), else the path.
std::optional<std::filesystem::path> writeTarget(const std::filesystem::path& path, std::string& error) {
  namespace stdfs = std::filesystem;
  stdfs::path at = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(at, ec))) return at;
    const stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) {
      error = "cannot read the link " + at.string() + ": " + ec.message();
      return std::nullopt;
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  error = path.string() + " goes through more than 40 symbolic links";
  return std::nullopt;
}

// A file at a card's name is read only when it has a card's size: anything else (a
// huge sparse file included) is refused before a byte is read, naming its size.
// wrongSize tells that refusal from a file that could not be read at all.
std::optional<std::vector<std::uint8_t>> readCardFile(const std::string& path, bool& wrongSize, std::string& error) {
  wrongSize = false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size != Memcard::kImageBytes) {
    wrongSize = true;
    error = fmt::format("{} is {} bytes; a raw card image is {} bytes", path, size, Memcard::kImageBytes);
    return std::nullopt;
  }
  // The limit holds even when the file grew since it was sized.
  auto bytes = psx::platform::Fs::readFile(path, error, Memcard::kImageBytes);
  if (bytes && bytes->size() != Memcard::kImageBytes) {
    wrongSize = true;
    error = fmt::format("{} is {} bytes; a raw card image is {} bytes", path, bytes->size(), Memcard::kImageBytes);
    return std::nullopt;
  }
  return bytes;
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The lock lives in a file of its own beside the card: the card itself is replaced by
// a rename on every change, and a lock on the replaced file would guard nothing. The
// lock file is never renamed or removed (removing it would let a third instance lock
// a new file while the second still holds the old one), so every instance that uses
// the card locks the same file.
bool Memcard::lockCard() {
  const std::string lockPath = writePath_ + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    // A folder this run cannot write to: the card cannot be written either, and its
    // writes say why.
    ostrel::warn(kChannel, "cannot open the card's lock {}: {}; the card is used without it", lockPath,
                 std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return true;
  }
  const int code = errno;
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  std::string holder(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  holder.erase(std::find_if(holder.begin(), holder.end(), [](char c) { return c < '0' || c > '9'; }), holder.end());
  if (code != EWOULDBLOCK) {
    ostrel::warn(kChannel, "cannot lock {}: {}; the card is used without the lock", lockPath, std::strerror(code));
    return true;
  }
  inUse_ = fmt::format("the memory card {} is in use by another running instance{}; this run plays on a copy in "
                       "memory and writes nothing to the card",
                       path_, holder.empty() ? std::string() : " (process " + holder + ")");
  return false;
}

void Memcard::refuse(std::string reason) {
  refusal_ = std::move(reason);
  ostrel::error(kChannel, "FAILED to open/create card image: {}", refusal_);
}

void Memcard::init() {
  if (open_) return;
  initTried_ = true;
  path_ = resolvePath(identityCardPath_);
  psx::platform::Fs::ensureParentDirs(path_);
  std::string error;
  const auto target = writeTarget(path_, error);
  if (!target) {
    refuse(fmt::format("{} ({})", path_, error));
    return;
  }
  writePath_ = target->string();
  std::vector<std::uint8_t> bytes;
  bool changed = false;
  if (psx::platform::Fs::exists(path_)) {
    bool wrongSize = false;
    auto read = readCardFile(path_, wrongSize, error);
    if (!read) {
      // Only a whole raw card is ever written back: anything else may be some other
      // file named as the card, or a card cut short whose rest is still to be found.
      // Never replace a card that could not be read either: it may hold saves.
      refuse(wrongSize ? error + ". It is not a memory card and is left untouched"
                       : fmt::format("{} ({})", path_, error));
      return;
    }
    bytes = std::move(*read);
    const bool blank = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    if ((bytes[0] != 'M' || bytes[1] != 'C') && !blank) {
      refuse(fmt::format("{} does not begin with the card header \"MC\". It is not a memory card and is left "
                         "untouched",
                         path_));
      return;
    }
  } else {
    bytes.assign(kImageBytes, 0);
    changed = true;
  }
  // Taken once the file is known to be a card (or there is none): nothing is made
  // beside a file that is not one.
  const bool owner = lockCard();
  if (!owner) ostrel::error(kChannel, "{}", inUse_);
  bool formatted = false;
  if (bytes[0] != 'M' || bytes[1] != 'C') {
    const auto blank = formattedDirectory();
    std::copy(blank.begin(), blank.end(), bytes.begin());
    changed = formatted = true;
  }
  if (changed && owner) {
    const psx::platform::Watchdog::HostWork work("writing the memory card");
    if (!ostrel::platform::write_file_atomically(writePath_, std::span<const std::uint8_t>(bytes), error)) {
      refuse(fmt::format("{} ({})", path_, error));
      return;
    }
    if (!error.empty()) ostrel::warn(kChannel, "card image {}: {}", path_, error);
  }
  image_ = std::move(bytes);
  open_ = true;
  if (formatted) ostrel::info(kChannel, "formatted blank card image (MC header + 15 free dir entries)");
  ostrel::info(kChannel, "{} ({} frames / 128 KB)", path_, kFrames);
}

bool Memcard::ensureOpen() {
  if (!open_ && !initTried_) init();
  return open_;
}

bool Memcard::writeImage(std::string& error) {
  const psx::platform::Watchdog::HostWork work("writing the memory card");
  if (!ostrel::platform::write_file_atomically(writePath_, std::span<const std::uint8_t>(image_), error)) return false;
  // The file holds the new image once the rename is done, even if its directory
  // could not be synced: keeping the image in step with the file matters more.
  if (!error.empty()) ostrel::warn(kChannel, "card image {}: {}", path_, error);
  return true;
}

bool Memcard::readHeld(std::optional<std::vector<std::uint8_t>>& held, std::string& error) {
  held.reset();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(writePath_, ec))) return true;
  const psx::platform::Watchdog::HostWork work("reading the memory card");
  bool wrongSize = false;
  held = readCardFile(writePath_, wrongSize, error);
  return held.has_value();
}

bool Memcard::writeBackup(std::span<const std::uint8_t> bytes, std::string& backup, std::string& error) {
  const std::string hex = ostrel::content::sha256_hex(ostrel::content::sha256(bytes));
  backup = fmt::format("{}.{}.bak", path_, hex.substr(0, 16));
  const psx::platform::Watchdog::HostWork work("backing up the memory card");
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(backup, ec);
  if (!ec && size != kImageBytes) {
    // Not a card, so not a backup of this one: something the player put there.
    error = fmt::format("backup's name {} is taken by a file of {} bytes, which is not a card image ({} bytes); "
                        "move it away",
                        backup, size, kImageBytes);
    return false;
  }
  if (!ec) {
    std::string why;
    const auto existing = psx::platform::Fs::readFile(backup, why, kImageBytes);
    if (existing && sameBytes(*existing, bytes)) return true;
  }
  std::string why;
  if (!ostrel::platform::write_file_atomically(backup, bytes, why)) {
    error = fmt::format("backup {} could not be written ({})", backup, why);
    return false;
  }
  return true;
}

bool Memcard::commit(const std::vector<std::uint8_t>& before) {
  // A second instance plays on its copy: the card belongs to the first.
  if (!inUse_.empty()) return true;
  std::string error;
  std::optional<std::vector<std::uint8_t>> held;
  if (!readHeld(held, error)) {
    ostrel::error(kChannel, "card image {} was not replaced, the change is dropped: what is there now cannot be "
                  "taken for a card ({})", path_, error);
    image_ = before;
    return false;
  }
  if (held && !sameBytes(*held, before)) {
    // Changed on disk since this run read or wrote it: what it holds now is kept first.
    std::string backup;
    if (!writeBackup(*held, backup, error)) {
      ostrel::error(kChannel, "card image {} was not replaced, the change is dropped: it was changed by another "
                    "program and its {}", path_, error);
      image_ = before;
      return false;
    }
    ostrel::warn(kChannel, "card image {} was changed by another program since this run read it; what it held is "
                 "kept in {}", path_, backup);
  }
  if (writeImage(error)) return true;
  ostrel::error(kChannel, "card image {} was not replaced, the change is dropped: {}", path_, error);
  image_ = before;
  return false;
}

bool Memcard::replaceImage(std::span<const std::uint8_t> image, std::vector<std::uint8_t>& before,
                           std::string& backup, std::string& error) {
  backup.clear();
  if (image.size() != kImageBytes) {
    error = fmt::format("a card image is {} bytes, not {}", kImageBytes, image.size());
    return false;
  }
  if (!ensureOpen()) {
    error = fmt::format("no card image is open ({})", path_);
    return false;
  }
  if (!inUse_.empty()) {
    before = image_;
    image_.assign(image.begin(), image.end());
    return true;
  }
  // What the replacement loses is what the file holds now, which another program may
  // have changed since this run read it; with no file there, this run's card.
  std::optional<std::vector<std::uint8_t>> held;
  if (!readHeld(held, error)) {
    error = fmt::format("the memory card {} cannot be read: {}", path_, error);
    return false;
  }
  before = held ? *held : image_;
  if (held && sameBytes(*held, image)) {
    image_.assign(image.begin(), image.end());
    return true;
  }
  if (!sameBytes(before, image) && !writeBackup(before, backup, error)) {
    error = "the memory card's " + error;
    backup.clear();
    return false;
  }
  std::vector<std::uint8_t> mine = image_;
  image_.assign(image.begin(), image.end());
  std::string why;
  if (!writeImage(why)) {
    image_ = std::move(mine);
    error = fmt::format("the memory card {} could not be replaced ({})", path_, why);
    return false;
  }
  return true;
}

bool Memcard::readFrame(std::uint32_t n, std::uint8_t* buffer) {
  std::memset(buffer, 0, kFrameBytes);
  if (n >= kFrames) {
    ostrel::error(kChannel, "read frame {} is past the end of a {}-frame card — refusing", n, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kChannel, "read frame {}: no card image is open ({})", n, path_);
    return false;
  }
  std::memcpy(buffer, frame(n), kFrameBytes);
  return true;
}

bool Memcard::writeFrame(std::uint32_t n, const std::uint8_t* bytes) {
  if (n >= kFrames) {
    ostrel::error(kChannel, "write frame {} is past the end of a {}-frame card — refusing", n, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kChannel, "write frame {}: no card image is open ({})", n, path_);
    return false;
  }
  const std::vector<std::uint8_t> before = image_;
  std::memcpy(frame(n), bytes, kFrameBytes);
  return commit(before);
}

bool Memcard::writeFrames(std::uint32_t first, std::span<const std::uint8_t> bytes) {
  const std::uint64_t frames = bytes.size() / kFrameBytes;
  if (bytes.size() % kFrameBytes != 0 || first >= kFrames || first + frames > kFrames) {
    ostrel::error(kChannel, "write of {} bytes from frame {} is not whole frames inside a {}-frame card — refusing",
                  bytes.size(), first, kFrames);
    return false;
  }
  if (!ensureOpen()) {
    ostrel::error(kChannel, "write frame {}: no card image is open ({})", first, path_);
    return false;
  }
  const std::vector<std::uint8_t> before = image_;
  std::copy(bytes.begin(), bytes.end(), image_.begin() + std::ptrdiff_t{first} * kFrameBytes);
  return commit(before);
}

void Memcard::install() { hle_.deviceAdd("bu"); }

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
  const char* p = reinterpret_cast<const char*>(frame(block) + 10);
  return std::string(p, strnlen(p, kNameMax));
}

void Memcard::writeDirEntry(std::uint32_t block, std::uint8_t state, std::uint32_t size, std::uint16_t next,
                            std::string_view name) {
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
  if (!ensureOpen() || name.size() > kNameMax) return -1;
  for (std::uint32_t b = 1; b <= kBlocks; ++b) {
    if (frame(b)[0] == kFirst && entryName(b) == name) return static_cast<int>(b);
  }
  return -1;
}

int Memcard::dirCreate(std::string_view name, std::uint32_t size) {
  if (!ensureOpen()) return -1;
  if (name.size() > kNameMax) {
    ostrel::error(kChannel, "create '{}': the name is {} characters; a card name holds at most {}", name,
                  name.size(), kNameMax);
    return -1;
  }
  const std::uint64_t needed =
      std::max<std::uint64_t>(1, (std::uint64_t{size} + kBlockDataBytes - 1) / kBlockDataBytes);
  std::vector<std::uint32_t> free;
  for (std::uint32_t b = 1; b <= kBlocks && free.size() < needed; ++b) {
    if (frame(b)[0] == kFree) free.push_back(b);
  }
  if (free.size() < needed) {
    ostrel::debug(kChannel, "create '{}' of {} bytes needs {} block(s); {} free", name, size, needed, free.size());
    return -1;
  }
  const std::vector<std::uint8_t> before = image_;
  for (std::size_t i = 0; i < free.size(); ++i) {
    const bool last = i + 1 == free.size();
    const std::uint8_t state = i == 0 ? kFirst : (last ? kLast : kMiddle);
    const std::uint16_t next = last ? kNoLink : static_cast<std::uint16_t>(free[i + 1] - 1);
    writeDirEntry(free[i], state, i == 0 ? size : 0, next, i == 0 ? name : std::string_view());
  }
  if (!commit(before)) return -1;
  return static_cast<int>(free[0]);
}

int Memcard::fdAlloc(int block) {
  for (std::uint32_t i = 0; i < kDescriptors; ++i) {
    if (fds_[i].open != 0) continue;
    fds_[i] = {1, static_cast<std::uint32_t>(block), 0, le32(frame(static_cast<std::uint32_t>(block)) + 4)};
    return static_cast<int>(i + kFirstDescriptor);
  }
  return -1;
}

Memcard::Descriptor* Memcard::cardDescriptor(std::uint32_t fd) {
  if (fd < kFirstDescriptor || fd >= kFirstDescriptor + kDescriptors) return nullptr;
  Descriptor& d = fds_[fd - kFirstDescriptor];
  return d.open != 0 ? &d : nullptr;
}

std::uint32_t Memcard::dataFrame(const std::vector<std::uint32_t>& blocks, std::uint32_t position) const {
  const std::uint32_t index = position / kBlockDataBytes;
  if (index >= blocks.size()) return 0;
  return blocks[index] * kFramesPerBlock + (position % kBlockDataBytes) / kFrameBytes + 1;
}

void Memcard::dirScanBegin(std::string_view pattern) {
  scanPattern_ = std::string(withoutDevice(pattern).substr(0, kPatternMax));
  scanPosition_ = 1;
}

void Memcard::restoreScanCursor(std::string_view pattern, std::uint32_t position) {
  scanPattern_ = std::string(pattern.substr(0, kPatternMax));
  scanPosition_ = std::clamp<std::uint32_t>(position, 1, kBlocks + 1);
}

bool Memcard::dirScanNext(Core& core, std::uint32_t entry) {
  if (entry == 0 || !ensureOpen()) return false;
  while (scanPosition_ <= kBlocks) {
    const std::uint32_t b = scanPosition_++;
    if (frame(b)[0] != kFirst) continue;
    const std::string name = entryName(b);
    if (!wildcardMatch(scanPattern_, name)) continue;
    const std::uint32_t size = le32(frame(b) + 4);
    for (std::uint32_t i = 0; i < kDirEntryBytes; ++i) core.mem_w8(entry + i, 0, kStore);
    for (std::size_t i = 0; i < std::min<std::size_t>(name.size(), 19); ++i) {
      core.mem_w8(entry + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(name[i]), kStore);
    }
    core.mem_w32(entry + 24, size, kStore);
    core.mem_w32(entry + 32, b, kStore);
    ostrel::debug(kChannel, "dir scan '{}' -> '{}' (block {}, {} bytes)", scanPattern_, name, b, size);
    return true;
  }
  ostrel::debug(kChannel, "dir scan '{}' -> no (further) match; {} directory block(s) examined", scanPattern_,
                kBlocks);
  return false;
}

void Memcard::deliverComplete(Core&) {
  hle_.deliverEvent(kEventClassCard, kSpecDone);
  hle_.deliverEvent(kEventClassBios, kSpecDone);
}

void Memcard::deliverError(Core&) {
  hle_.deliverEvent(kEventClassCard, kSpecError);
  hle_.deliverEvent(kEventClassBios, kSpecError);
}

int Memcard::dispatchBiosA0(std::uint32_t number, Core& core) {
  const bool handled = number == 0xAB || number == 0xAC;
  if (handled) {
    ostrel::debug(kChannel, "A0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, a(core, 0), a(core, 1), a(core, 2));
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
    case 0x4C: case 0x4E: case 0x4F: case 0x50: case 0x5C:
      ostrel::debug(kChannel, "B0:0x{:02X}(a0={:X} a1={:X} a2={:X})", number, a(core, 0), a(core, 1), a(core, 2));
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
    default: return 0;
  }
  core.regs[psx::cpu::kV0] = v0;
  return 1;
}

std::uint32_t Memcard::fileOpen(Core& core) {
  const std::string name = guestName(core, a(core, 0));
  const std::uint32_t mode = a(core, 1);
  int block = dirFind(name);
  if (block < 0 && (mode & 0x200) != 0) {
    const std::uint32_t blocks = mode >= 0x10001 ? mode >> 16 : 1;
    block = blocks > kBlocks ? -1 : dirCreate(name, blocks * kBlockDataBytes);
    if (blocks > kBlocks) {
      ostrel::error(kChannel, "open '{}' asks for {} blocks; a card holds {}", name, blocks, kBlocks);
    }
  }
  if (block < 0) {
    ostrel::debug(kChannel, "open '{}' mode={:X} -> FAIL", name, mode);
    return 0xFFFFFFFF;
  }
  const int fd = fdAlloc(block);
  ostrel::debug(kChannel, "open '{}' mode={:X} -> fd={} block={}", name, mode, fd, block);
  return static_cast<std::uint32_t>(fd);
}

std::uint32_t Memcard::fileSeek(Core& core) {
  const std::uint32_t fd = a(core, 0), offset = a(core, 1), whence = a(core, 2);
  if (fd <= 2) return 0;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr || whence > 2) return 0xFFFFFFFF;
  const std::uint32_t base = whence == 0 ? 0 : (whence == 1 ? d->position : d->size);
  d->position = base + offset;
  ostrel::debug(kChannel, "lseek fd={} off={} whence={} -> pos={}", fd, offset, whence, d->position);
  return d->position;
}

std::uint32_t Memcard::fileRead(Core& core) {
  const std::uint32_t fd = a(core, 0), destination = a(core, 1), length = a(core, 2);
  if (fd <= 2) return 0;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) {
    ostrel::debug(kChannel, "read on fd {}, not an open card file: -1", fd);
    return 0xFFFFFFFF;
  }
  bool ok = ensureOpen();
  const std::vector<std::uint32_t> blocks = ok ? chain(d->block) : std::vector<std::uint32_t>{};
  const std::uint64_t capacity = std::uint64_t{blocks.size()} * kBlockDataBytes;
  if (length > 0 && std::uint64_t{d->position} + length > capacity) {
    ostrel::error(kChannel, "read fd={} of {} bytes at {} runs past the file's {} bytes of blocks", fd, length,
                  d->position, capacity);
    ok = false;
  }
  if (ok) {
    for (std::uint32_t i = 0; i < length;) {
      const std::uint32_t pos = d->position + i;
      const std::uint8_t* f = frame(dataFrame(blocks, pos));
      const std::uint32_t offset = pos % kFrameBytes;
      const std::uint32_t run = std::min(length - i, kFrameBytes - offset);
      for (std::uint32_t k = 0; k < run; ++k) core.mem_w8(destination + i + k, f[offset + k], kStore);
      i += run;
    }
    d->position += length;
  }
  ostrel::debug(kChannel, "read  fd={} -> 0x{:08X} len={} (pos now {}) {}", fd, destination, length, d->position,
                ok ? "-> IOEND" : "-> ERROR");
  if (ok) {
    deliverComplete(core);
    return 0;
  }
  deliverError(core);
  return 0xFFFFFFFF;
}

std::uint32_t Memcard::fileWrite(Core& core) {
  const std::uint32_t fd = a(core, 0), source = a(core, 1), length = a(core, 2);
  if (fd == 1 || fd == 2) {
    std::string text(std::min<std::uint32_t>(length, psx::hle::kGuestTextMax), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>(core.mem_r8(source + static_cast<std::uint32_t>(i)));
    }
    if (fd == 1) {
      ostrel::info("guest-stdout", "{}", psx::hle::guestText(text));
    } else {
      ostrel::error("guest-stderr", "{}", psx::hle::guestText(text));
    }
    return length;
  }
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) {
    ostrel::error(kChannel, "write on fd {}, not an open card file: -1", fd);
    return 0xFFFFFFFF;
  }
  bool ok = ensureOpen();
  const std::vector<std::uint32_t> blocks = ok ? chain(d->block) : std::vector<std::uint32_t>{};
  const std::uint64_t capacity = std::uint64_t{blocks.size()} * kBlockDataBytes;
  if (length > 0 && std::uint64_t{d->position} + length > capacity) {
    ostrel::error(kChannel, "write fd={} of {} bytes at {} runs past the file's {} bytes of blocks", fd, length,
                  d->position, capacity);
    ok = false;
  }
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
  if (ok) d->position += length;
  ostrel::debug(kChannel, "write fd={} <- 0x{:08X} len={} (pos now {}) {}", fd, source, length, d->position,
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
  if (fd <= 2) return fd;
  Descriptor* d = cardDescriptor(fd);
  if (d == nullptr) return 0xFFFFFFFF;
  *d = Descriptor{};
  ostrel::debug(kChannel, "close fd={}", fd);
  return fd;
}

std::uint32_t Memcard::firstFile(Core& core) {
  char buffer[256];
  const std::size_t n = core.readCString(a(core, 0), buffer, sizeof buffer);
  const std::uint32_t entry = a(core, 1);
  dirScanBegin(std::string_view(buffer, n));
  hle_.deviceUnhook(hle_.deviceFind("bu"));
  const std::uint32_t found = dirScanNext(core, entry) ? entry : 0;
  ostrel::debug(kChannel, "firstfile '{}' dirent=0x{:08X} -> 0x{:08X}", std::string_view(buffer, n), entry, found);
  deliverComplete(core);
  return found;
}

std::uint32_t Memcard::nextFile(Core& core) {
  const std::uint32_t entry = a(core, 0);
  const std::uint32_t found = dirScanNext(core, entry) ? entry : 0;
  ostrel::debug(kChannel, "nextfile dirent=0x{:08X} -> 0x{:08X}", entry, found);
  deliverComplete(core);
  return found;
}

std::uint32_t Memcard::erase(Core& core) {
  const std::string name = guestName(core, a(core, 0));
  const int block = dirFind(name);
  if (block < 0) {
    ostrel::debug(kChannel, "erase '{}' -> not found", name);
    return 0;
  }
  std::vector<std::uint32_t> blocks = chain(static_cast<std::uint32_t>(block));
  if (blocks.empty()) blocks.push_back(static_cast<std::uint32_t>(block));
  const std::vector<std::uint8_t> before = image_;
  for (const std::uint32_t b : blocks) writeDirEntry(b, kFree, 0, kNoLink, {});
  if (!commit(before)) return 0;
  for (Descriptor& d : fds_) {
    if (d.open != 0 && d.block == static_cast<std::uint32_t>(block)) d = Descriptor{};
  }
  ostrel::debug(kChannel, "erase '{}' (block {}) -> ok", name, block);
  return 1;
}

std::uint32_t Memcard::rawWrite(Core& core) {
  const std::uint32_t n = a(core, 1), source = a(core, 2);
  if (source == 0) {
    ostrel::debug(kChannel, "write frame {} <- (probe, no source)", n);
    deliverComplete(core);
    return 1;
  }
  std::uint8_t bytes[kFrameBytes];
  for (std::uint32_t i = 0; i < kFrameBytes; ++i) bytes[i] = core.mem_r8(source + i);
  ostrel::debug(kChannel, "write frame {} <- 0x{:08X}", n, source);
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
  for (std::uint32_t i = 0; i < kFrameBytes; ++i) core.mem_w8(destination + i, bytes[i], kStore);
  ostrel::debug(kChannel, "read  frame {} -> 0x{:08X}{}", n, destination, ok ? "" : " — the frame could not be read");
  if (ok) {
    deliverComplete(core);
    return 1;
  }
  deliverError(core);
  return 0;
}

Memcard::Snapshot Memcard::snapshot() {
  Snapshot s;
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
        ostrel::error(kChannel, "cannot read the card image {}: {}", path, read ? "the file is empty" : error);
        return s;
      }
      s.bytes = std::move(*read);
    }
  }
  s.kind = 2;
  s.digest = ostrel::content::sha256(std::span<const std::uint8_t>(s.bytes));
  return s;
}
