#include "runtime/psx/hle/card_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/unique_fd.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::hle {
namespace {

namespace stdfs = std::filesystem;

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}


// The file that a write of `path` must replace: the final target when the path is a
// symbolic link (a link the user made must keep pointing at the card), else the path.
std::optional<stdfs::path> writeTarget(const stdfs::path& path, std::string& error) {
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

// The process that holds an flock on the file open at fd, from the kernel's table of
// locks; empty when it cannot be told.
std::string lockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return {};
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string holder;
  char line[256];
  while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiting locks show "->" and are skipped.
    char kind[16] = {}, advisory[16] = {}, mode[16] = {}, at[64] = {};
    long pid = 0;
    if (std::strstr(line, "->") == nullptr &&
        std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, advisory, mode, &pid, at) == 5 &&
        std::string_view(kind) == "FLOCK" && file == at && pid > 0) {
      holder = std::to_string(pid);
    }
  }
  std::fclose(locks);
  if (!holder.empty()) return holder;
  // Else the number the holder wrote when it made the file, if that process still runs.
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  if (got > 0 && std::sscanf(text, "%ld", &pid) == 1 && pid > 0 &&
      (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
    return std::to_string(pid);
  }
  return {};
}

// What stands at the lock's name, when it cannot serve as the lock.
std::string unusableLock(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink != 1) return fmt::format("it is a hard link ({} names share the file)", st.st_nlink);
  return {};
}

// The folder a path's file is made in, for messages and checks.
stdfs::path folderOf(const std::string& path) {
  const stdfs::path folder = stdfs::path(path).parent_path();
  return folder.empty() ? stdfs::path(".") : folder;
}

// Why this user may not write a file or folder, for the player: the file system, its
// owner, or its mode (ownMode names the mode where the file is this user's own).
std::string whyDenied(ostrel::platform::WriteDenial denial, const struct stat& st, std::string_view ownMode) {
  if (denial == ostrel::platform::WriteDenial::read_only_file_system) return "it is on a read-only file system";
  if (st.st_uid != ::geteuid())
    return fmt::format("it belongs to {} and its mode is {:04o}", ostrel::platform::user_name(st.st_uid),
                       st.st_mode & 07777);
  return fmt::format("{} is {:04o}", ownMode, st.st_mode & 07777);
}

}  // namespace

CardFile::CardFile(std::string path) : path_(std::move(path)) {}

CardFile::~CardFile() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::optional<std::vector<std::uint8_t>> CardFile::open(std::string& error) {
  const auto target = writeTarget(path_, error);
  if (!target) {
    error = fmt::format("{} ({})", path_, error);
    return std::nullopt;
  }
  writePath_ = target->string();
  std::optional<Held> held;
  bool wrongSize = false;
  if (!readHeld(held, wrongSize, error)) {
    // Only a whole raw card is ever written back: anything else may be some other file
    // named as the card, or a card cut short whose rest is still to be found. Never
    // replace a card that could not be read either: it may hold saves.
    error = wrongSize ? error + ". It is not a memory card and is left untouched" : fmt::format("{} ({})", path_, error);
    return std::nullopt;
  }
  if (!held) return std::vector<std::uint8_t>{};
  const std::vector<std::uint8_t>& bytes = held->bytes;
  const bool blank = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  if ((bytes[0] != 'M' || bytes[1] != 'C') && !blank) {
    error = fmt::format("{} does not begin with the card header \"MC\". It is not a memory card and is left untouched",
                        path_);
    return std::nullopt;
  }
  return std::move(held->bytes);
}

bool CardFile::readHeld(std::optional<Held>& held, bool& wrongSize, std::string& error) const {
  held.reset();
  wrongSize = false;
  const psx::platform::Watchdog::HostWork work("reading the memory card");
  // Without blocking: a FIFO at the card's name must not hang the run.
  ostrel::UniqueFd fd(::open(writePath_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat at {};
    if (code == ENOENT && ::lstat(writePath_.c_str(), &at) != 0) return true;  // no file yet
    error = fmt::format("cannot open '{}' for reading: {}", path_, std::strerror(code));
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = fmt::format("cannot size '{}': {}", path_, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = fmt::format("'{}' is a directory", path_);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = fmt::format("'{}' is not a regular file", path_);
    return false;
  }
  // Sized before a byte is read: a huge file (a sparse one too) is refused unread.
  auto wrong = [&](std::uintmax_t size) {
    wrongSize = true;
    error = fmt::format("{} is {} bytes; a raw card image is {} bytes", path_, size, kImageBytes);
    return false;
  };
  if (static_cast<std::uintmax_t>(st.st_size) != kImageBytes) return wrong(static_cast<std::uintmax_t>(st.st_size));
  Held read{st.st_dev, st.st_ino, std::vector<std::uint8_t>(kImageBytes + 1)};
  std::size_t got = 0;
  // One byte past a card tells a file that grew since it was sized.
  while (got < read.bytes.size()) {
    const ssize_t n = ::read(fd.get(), read.bytes.data() + got, read.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("read of '{}' failed part way through: {}", path_, std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kImageBytes) return wrong(got);
  read.bytes.resize(kImageBytes);
  held = std::move(read);
  return true;
}

// The lock lives in a file of its own beside the card: the card itself is replaced by
// a rename on every change, and a lock on the replaced file would guard nothing. The
// lock file is never renamed or removed (removing it would let a third instance lock
// a new file while the second still holds the old one), so every instance that uses
// the card locks the same file. A lock file this run did not make is only opened and
// locked, never truncated or written: it may be another file linked there. Any
// descriptor holds an flock, so a lock file this user may only read still locks.
bool CardFile::lock() {
  const std::string lockPath = writePath_ + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  const bool made = fd >= 0;
  int code = errno;
  struct stat at {};
  if (!made && code == EEXIST && ::lstat(lockPath.c_str(), &at) == 0 && !S_ISLNK(at.st_mode) &&
      !S_ISREG(at.st_mode)) {
    // Not opened at all: opening a device node or a FIFO may do something of its own.
    fd = -1;
    code = 0;
  } else if (!made && code == EEXIST) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EISDIR)) {
      fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }
    code = errno;
  }
  std::string why;
  if (fd < 0 && code == 0) {
    why = unusableLock(at);
  } else if (fd < 0) {
    why = code == ELOOP ? "it is a symbolic link" : std::strerror(code);
  } else {
    struct stat st {};
    why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : unusableLock(st);
  }
  if (why.empty() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    if (made) {
      // Who holds the card, for a person looking at the file; other instances ask the kernel.
      const std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return true;
  }
  if (why.empty()) {
    code = errno;
    if (code == EWOULDBLOCK) {
      std::string holder = lockHolder(fd);
      ::close(fd);
      inUse_ = fmt::format("the memory card {} is in use by another running instance{}; this run plays on a copy in "
                           "memory and writes nothing to the card",
                           path_, holder.empty() ? std::string() : " (process " + holder + ")");
      inUseNotice_ = "The memory card is in use by another copy of the game. You can play, but saves made now are "
                     "not written to the card.";
      return false;
    }
    why = std::strerror(code);
  }
  if (fd >= 0) ::close(fd);
  // Without the lock two instances could each write the card over the other's saves.
  inUse_ = fmt::format("the memory card {}'s lock {} cannot be taken ({}); this run plays on a copy in memory and "
                       "writes nothing to the card",
                       path_, lockPath, why);
  inUseNotice_ = fmt::format("The memory card's lock file {} cannot be used ({}). You can play, but saves made now "
                             "are not written to the card.",
                             lockPath, why);
  return false;
}

// A rename would replace the card whatever its mode, so the platform's rule for "may
// this user write it" is honoured here, for the file and for the folder the change's new
// file is made in.
CardFile::Protection CardFile::protection() const {
  using ostrel::platform::WriteDenial;
  if (writePath_.empty()) return {};
  struct stat st {};
  if (::stat(writePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const WriteDenial denial = ostrel::platform::write_denial(writePath_);
    if (denial != WriteDenial::none) {
      const std::string why = whyDenied(denial, st, "its file's mode");
      return {fmt::format("the memory card {} is write-protected ({})", path_, why),
              fmt::format("The memory card {} is write-protected, so saves cannot be written to it. Make the file "
                          "writable to save.",
                          path_)};
    }
  }
  const stdfs::path folder = folderOf(writePath_);
  const WriteDenial denial = ostrel::platform::write_denial(folder);
  if (denial == WriteDenial::none || ::stat(folder.c_str(), &st) != 0) return {};
  const std::string why = whyDenied(denial, st, "its mode");
  return {fmt::format("the memory card {} cannot be written: this user may not make files in its folder {} ({})",
                      path_, folder.string(), why),
          fmt::format("The memory card {} cannot be saved to: you may not make files in its folder {}. Make the "
                      "folder writable to save.",
                      path_, folder.string())};
}

bool CardFile::spare(std::span<const std::uint8_t> held, std::span<const std::uint8_t> image,
                     std::span<const std::uint8_t> own, Keep keep) {
  return sameBytes(held, image) || (keep == Keep::othersChanges && sameBytes(held, own));
}

bool CardFile::replace(std::span<const std::uint8_t> image, std::span<const std::uint8_t> own, Keep keep,
                       Replaced& done, std::string& error) {
  using Failed = Replaced::Failed;
  done = Replaced{};
  std::optional<Held> start;
  bool wrongSize = false;
  if (!readHeld(start, wrongSize, error)) {
    done.failed = Failed::unreadable;
    return false;
  }
  if (start) done.held = start->bytes;
  if (start && sameBytes(start->bytes, image)) return true;
  if (start && !spare(start->bytes, image, own, keep)) {
    if (!backUp(start->bytes, done.backup, error)) {
      done.failed = Failed::backup;
      return false;
    }
    if (keep == Keep::othersChanges) {
      ostrel::warn(kCardChannel, "card image {} was changed by another program since this run read it; what it held is "
                   "kept in {}", path_, done.backup);
    }
  } else if (!start && keep == Keep::everything && !sameBytes(own, image)) {
    // No file: what the state's card replaces is this run's own card.
    if (!backUp(own, done.backup, error)) {
      done.failed = Failed::backup;
      return false;
    }
  }
  // Looked at again once the new card is synced, which may have taken long enough for
  // another program to put its own card there: it is kept as one found before would be.
  auto stillOurs = [&](std::string& why) {
    std::optional<Held> now;
    bool nowWrongSize = false;
    if (!readHeld(now, nowWrongSize, why)) {
      done.failed = Failed::unreadable;
      return false;
    }
    const bool same = start && now && start->device == now->device && start->inode == now->inode &&
                      sameBytes(start->bytes, now->bytes);
    if (same || !now) return true;
    done.held = now->bytes;
    if ((start && sameBytes(now->bytes, start->bytes)) || spare(now->bytes, image, own, keep)) return true;
    const std::string earlier = done.backup;
    if (!backUp(now->bytes, done.backup, why)) {
      done.failed = Failed::backup;
      return false;
    }
    ostrel::warn(kCardChannel, "card image {} was changed by another program while this run wrote it; what it held is "
                 "kept in {}{}", path_, done.backup,
                 earlier.empty() || earlier == done.backup ? std::string()
                                                           : fmt::format(" (what it held before is kept in {})", earlier));
    return true;
  };
  const psx::platform::Watchdog::HostWork work("writing the memory card");
  if (!ostrel::platform::write_file_atomically(writePath_, image, error, stillOurs)) {
    if (done.failed == Failed::nothing) done.failed = Failed::write;
    return false;
  }
  // The file holds the new image once the rename is done, even if its directory could
  // not be synced: keeping the image in step with the file matters more.
  if (!error.empty()) ostrel::warn(kCardChannel, "card image {}: {}", path_, error);
  error.clear();
  done.written = true;
  return true;
}

bool CardFile::backUp(std::span<const std::uint8_t> bytes, std::string& backup, std::string& error) {
  const std::string hex = ostrel::content::sha256_hex(ostrel::content::sha256(bytes)).substr(0, 16);
  const psx::platform::Watchdog::HostWork work("backing up the memory card");
  const stdfs::path folder = folderOf(path_);
  const std::string stem = stdfs::path(path_).filename().string();
  auto nameAt = [&](int n) { return n == 0 ? fmt::format("{}.{}.bak", stem, hex) : fmt::format("{}.{}.{}.bak", stem, hex, n); };
  auto shown = [&](int n) { return fmt::format("{}.{}", path_, nameAt(n).substr(stem.size() + 1)); };
  // A backup is never overwritten: a file at the name that holds anything else (a
  // player's edit, another file) is kept, and the backup takes the next free name.
  constexpr int kNames = 1000;
  int first = 0;
  for (; first < kNames; ++first) {
    backup = shown(first);
    std::error_code ec;
    const auto status = stdfs::symlink_status(backup, ec);
    if (status.type() == stdfs::file_type::not_found) break;
    if (status.type() == stdfs::file_type::regular && stdfs::file_size(backup, ec) == kImageBytes && !ec) {
      std::string why;
      const auto existing = psx::platform::Fs::readFile(backup, why, kImageBytes);
      if (existing && sameBytes(*existing, bytes)) return true;
    }
  }
  if (first == kNames) {
    error = fmt::format("backup could not be written: {} and the {} names after it hold other files", shown(0),
                        kNames - 1);
    return false;
  }
  ostrel::UniqueFd directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string placed, why;
  if (directory.get() < 0) why = fmt::format("could not open {}: {}", folder.string(), std::strerror(errno));
  const bool written =
      directory.get() >= 0 &&
      ostrel::platform::write_new_file_at(
          directory.get(), bytes, [&](int n) { return first + n < kNames ? nameAt(first + n) : std::string(); },
          folder, placed, why);
  if (!written) {
    error = fmt::format("backup {} could not be written ({})", shown(first), why);
    return false;
  }
  if (!why.empty()) ostrel::warn(kCardChannel, "card backup: {}", why);
  int at = first;
  while (nameAt(at) != placed) ++at;
  backup = shown(at);
  std::vector<std::string> kept;
  for (int n = 0; n < at; ++n) kept.push_back(shown(n));
  if (kept.size() == 1) {
    ostrel::warn(kCardChannel, "{} holds other bytes and is kept as it is; the backup is {}", kept.front(), backup);
  } else if (!kept.empty()) {
    ostrel::warn(kCardChannel, "{} hold other bytes and are kept as they are; the backup is {}", fmt::join(kept, ", "),
                 backup);
  }
  return true;
}

}  // namespace psx::hle
