#include "ostrel/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "ostrel/unique_fd.h"

namespace ostrel::platform {
namespace fs = std::filesystem;
namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> join(std::string_view base, std::string_view name) {
  if (base.empty() || !valid_name(name)) return std::nullopt;
  fs::path p(base);
  if (!p.is_absolute()) return std::nullopt;
  return p / name;
}

// First choice: xdg joined with app; fallback: home + suffix joined with app.
std::optional<fs::path> resolve(std::string_view app, std::string_view xdg, std::string_view home,
                                std::string_view home_suffix) {
  if (auto p = join(xdg, app)) return p;
  if (home.empty() || !valid_name(app)) return std::nullopt;
  std::string base(home);
  if (!fs::path(base).is_absolute()) return std::nullopt;
  // The suffix's first component goes through the same join as any name.
  const std::size_t slash = home_suffix.find('/');
  auto first = join(base, home_suffix.substr(0, slash));
  if (!first) return std::nullopt;
  fs::path dir = *first;
  if (slash != std::string_view::npos) dir += home_suffix.substr(slash);
  return join(dir.native(), app);
}

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

fs::path& override_path() {
  static fs::path p;
  return p;
}

std::string_view env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}


constexpr std::size_t kSuffixLength = 8;

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[kSuffixLength] = {};
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Fall back to address and time bits; O_EXCL still guarantees uniqueness.
    const auto seed = static_cast<unsigned long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&raw) ^
                      static_cast<unsigned long>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string out;
  for (const unsigned char b : raw) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

// A temporary's name: hidden, the exact name of the file it replaces, this program's
// mark and a fresh suffix (".card.mcr.tvl-write.Ab12Cd34"). The sweeps take only names
// of this form, which no player's file carries.
constexpr std::string_view kTempLead = ".";
constexpr std::string_view kTempMark = ".tvl-write.";
// How temporaries were named before they carried the mark ("card.mcr.tmp.Ab12Cd34"): a
// player's file can be named so too, so those are only ever reported, never removed.
constexpr std::string_view kOlderInfix = ".tmp.";

std::string temporary_name(std::string_view target, std::string_view suffix) {
  std::string name(kTempLead);
  name += target;
  name += kTempMark;
  name += suffix;
  return name;
}

bool is_suffix(std::string_view text) {
  if (text.size() != kSuffixLength) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The target in "<lead><target><infix><suffix>", when the name has that form.
std::optional<std::string_view> target_between(std::string_view name, std::string_view lead, std::string_view infix) {
  if (name.size() <= lead.size() + infix.size() + kSuffixLength || !name.starts_with(lead)) return std::nullopt;
  const std::size_t at = name.size() - kSuffixLength - infix.size();
  if (name.substr(at, infix.size()) != infix || !is_suffix(name.substr(at + infix.size()))) return std::nullopt;
  return name.substr(lead.size(), at - lead.size());
}

std::optional<std::string_view> older_temporary_target(std::string_view name) {
  return target_between(name, "", kOlderInfix);
}

// The target itself, or a name made from it ("card.mcr.<digest>.bak", its backups).
bool belongs_to(std::string_view target, std::string_view file) {
  return target == file || (target.size() > file.size() + 1 && target.starts_with(file) && target[file.size()] == '.');
}

// Removes the temporary when its writer is gone: every writer holds a lock on its
// temporary from before the name exists until the rename, and the lock dies with the
// writer. Only this user's regular files are opened, and only the file locked is removed.
bool remove_if_orphan(int directory, const char* name) {
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid())
    return false;
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino)
    return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been taken by another file since it was looked at.
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino)
    return false;
  return ::unlinkat(directory, name, 0) == 0;
}

// A regular file of this user at the name.
bool own_regular_file(int directory, const char* name) {
  struct stat st {};
  return ::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// A listing of the directory through its own descriptor (the caller's stays open);
// null when it cannot be read. The caller closes it with closedir.
DIR* open_listing(int directory) {
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return nullptr;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) ::close(listed);
  return listing;
}

// Temporaries of `name` in the directory left by a writer that died before its rename.
void remove_stale_temporaries(int directory, const std::string& name) {
  DIR* listing = open_listing(directory);
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (temporary_target(entry->d_name) == name) remove_if_orphan(directory, entry->d_name);
  }
  ::closedir(listing);
}

// Which temporaries a sweep takes: those of every target, or of one file and the names
// made from it.
struct SweepScope {
  int depth = 0;
  std::string_view file;  // empty: every target
  bool takes(std::string_view target) const { return file.empty() || belongs_to(target, file); }
};

// The orphaned temporaries in the directory (and in its subdirectories, never through a
// link, while depth lasts) go into report.removed as shown/name; files named as the
// older temporaries were go into report.older.
void sweep_directory(int directory, const fs::path& shown, const SweepScope& scope, SweepReport& report) {
  DIR* listing = open_listing(directory);
  if (listing == nullptr) return;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::optional<std::string_view> target = temporary_target(name);
    const std::optional<std::string_view> older = target ? std::nullopt : older_temporary_target(name);
    if (target && scope.takes(*target) && remove_if_orphan(directory, entry->d_name)) {
      report.removed.push_back(shown / name);
    } else if (older && scope.takes(*older) && own_regular_file(directory, entry->d_name)) {
      report.older.push_back(shown / name);
    } else if (scope.depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
      below.emplace_back(name);  // a folder, whatever its name
    }
  }
  ::closedir(listing);
  for (const std::string& name : below) {
    UniqueFd sub(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) sweep_directory(sub.get(), shown / name, {scope.depth - 1, scope.file}, report);
  }
}

// What stands at the name when the writers may not replace it, as "a FIFO".
std::optional<std::string> unreplaceable(const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "a special file";
}

// A name that stays in the directory it is given: one component, not "." or "..".
bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The directory a plain path's file goes in, held for the write (links followed: the
// caller chose the path), or -1 with errno set.
int open_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A fresh temporary beside name, created exclusively and never through a link, locked
// so that a sweep sees it is alive; -1 with temp naming the last try. Where the file
// system can, the file is made without a name, locked, then linked in, so no sweep can
// ever find it unlocked.
int create_temporary(int directory, const std::string& name, int access, mode_t mode, std::string& temp) {
  int fd = -1;
  UniqueFd unnamed(::openat(directory, ".", access | O_TMPFILE | O_CLOEXEC, mode));
  if (unnamed.get() >= 0) ::flock(unnamed.get(), LOCK_EX | LOCK_NB);
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temporary_name(name, random_suffix());
    if (unnamed.get() >= 0) {
      if (::linkat(AT_FDCWD, self.c_str(), directory, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fd = unnamed.release();
        break;
      }
      if (errno == EEXIST) continue;
      ::close(unnamed.release());  // no /proc, or a file system that cannot link it: a named file then
    }
    fd = ::openat(directory, temp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The temporary an atomic write is filling, for a signal report to remove: the name is
// written first, then published by its directory's descriptor. One write at a time is
// tracked; another thread's meanwhile goes untracked.
struct TemporaryInProgress {
  std::atomic<int> owned{0};
  std::atomic<int> directory{-1};
  char name[NAME_MAX + 1] = {};
};
TemporaryInProgress g_temporary;
static_assert(std::atomic<int>::is_always_lock_free);

class TrackTemporary {
 public:
  TrackTemporary(int directory, const std::string& name) {
    int free = 0;
    if (name.size() > NAME_MAX || !g_temporary.owned.compare_exchange_strong(free, 1)) return;
    std::memcpy(g_temporary.name, name.c_str(), name.size() + 1);
    g_temporary.directory.store(directory, std::memory_order_release);
    held_ = true;
  }
  TrackTemporary(const TrackTemporary&) = delete;
  TrackTemporary& operator=(const TrackTemporary&) = delete;
  ~TrackTemporary() { done(); }
  // The temporary is renamed or removed: nothing of it is left to remove.
  void done() {
    if (!held_) return;
    g_temporary.directory.store(-1, std::memory_order_release);
    g_temporary.owned.store(0, std::memory_order_release);
    held_ = false;
  }

 private:
  bool held_ = false;
};

std::string shown_beside(const fs::path& shown, const std::string& temp) {
  return (shown.parent_path() / temp).string();
}

// A temporary being filled beside a name: made exclusively, tracked for a signal report,
// written whole and synced. Any failure removes it; renamed(), once it holds its name.
class FilledTemporary {
 public:
  FilledTemporary(int directory, fs::path shown_directory)
      : directory_(directory), shown_directory_(std::move(shown_directory)) {}
  FilledTemporary(const FilledTemporary&) = delete;
  FilledTemporary& operator=(const FilledTemporary&) = delete;
  ~FilledTemporary() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlinkat(directory_, name_.c_str(), 0);
  }

  // Made beside target and written with bytes; false with error set, and nothing left.
  bool write(const std::string& target, std::span<const std::uint8_t> bytes, std::string& error) {
    fd_ = create_temporary(directory_, target, O_WRONLY, 0600, name_);
    if (fd_ < 0) {
      error = "could not create " + shown() + ": " + std::strerror(errno);
      return false;
    }
    tracked_.emplace(directory_, name_);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return fail("could not write " + shown() + ": " + (n < 0 ? std::strerror(errno) : "no space was taken"),
                    error);
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sync(std::string& error) {
    if (::fsync(fd_) == 0) return true;
    return fail("could not flush " + shown() + ": " + std::strerror(errno), error);
  }
  // Removes the temporary; always false, for a caller to return.
  bool fail(std::string message, std::string& error) {
    ::close(std::exchange(fd_, -1));
    ::unlinkat(directory_, name_.c_str(), 0);
    tracked_.reset();
    error = std::move(message);
    return false;
  }
  // The temporary now holds its name: nothing of it is left to remove. False when the
  // close failed (the data was synced before the rename).
  bool renamed() {
    tracked_.reset();
    return ::close(std::exchange(fd_, -1)) == 0;
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  std::string shown() const { return (shown_directory_ / name_).string(); }

 private:
  int directory_;
  fs::path shown_directory_;
  std::string name_;
  int fd_ = -1;
  std::optional<TrackTemporary> tracked_;
};

}  // namespace

std::optional<fs::path> resolve_user_data_directory(std::string_view app, const Environment& env) {
  return resolve(app, env.config_home, env.home, ".config");
}

std::optional<fs::path> resolve_data_directory(std::string_view app, const Environment& env) {
  return resolve(app, env.data_home, env.home, ".local/share");
}

std::optional<fs::path> resolve_cache_directory(std::string_view app, const Environment& env) {
  return resolve(app, env.cache_home, env.home, ".cache");
}

std::optional<fs::path> resolve_state_directory(std::string_view app, const Environment& env) {
  return resolve(app, env.state_home, env.home, ".local/state");
}

std::optional<fs::path> resolve_runtime_directory(std::string_view app, const Environment& env) {
  if (auto p = join(env.runtime_dir, app)) return p;
  const std::string base = "/run/user/" + std::to_string(::getuid());
  return join(base, app);
}

std::optional<fs::path> user_data_directory(std::string_view app) {
  {
    std::lock_guard lock(override_mutex());
    if (!override_path().empty()) return override_path();
  }
  Environment env;
  env.home = env_or_empty("HOME");
  env.config_home = env_or_empty("XDG_CONFIG_HOME");
  return resolve_user_data_directory(app, env);
}

bool set_user_data_directory(const fs::path& path) {
  if (!path.empty() && !path.is_absolute()) return false;
  std::lock_guard lock(override_mutex());
  override_path() = path;
  return true;
}

bool ensure_user_data_directory(const fs::path& directory, std::string& error) {
  if (directory.empty() || !directory.is_absolute()) {
    error = "directory must be an absolute path";
    return false;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(directory, ec);
  if (fs::exists(st) && !fs::is_directory(st)) {
    error = ec ? ec.message() : "path exists but is not a directory";
    return false;
  }
  if (!fs::is_directory(st)) {
    std::error_code create_ec;
    fs::create_directories(directory, create_ec);
    if (create_ec) {
      error = create_ec.message();
      return false;
    }
  }
  if (::chmod(directory.c_str(), 0700) != 0) {
    error = std::string("could not apply private directory permissions: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ensure_private_directory(const fs::path& directory, std::string& error) {
  if (directory.empty() || !directory.is_absolute()) {
    error = "directory must be an absolute path";
    return false;
  }
  std::error_code ec;
  if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), ec);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "could not create " + directory.string() + ": " + std::strerror(errno);
    return false;
  }
  // Opened without following a link, and judged by what was opened.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      error = directory.string() + " is a symbolic link; a private directory must be a directory of its own";
    } else if (code == ENOTDIR) {
      error = directory.string() + " exists but is not a directory";
    } else {
      error = "could not open " + directory.string() + ": " + std::strerror(code);
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = "could not query " + directory.string() + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = directory.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
            std::to_string(::geteuid()) + ")";
    return false;
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    error = std::string("could not apply private directory permissions: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool write_file_atomically_at(int directory, const std::string& name, std::span<const std::uint8_t> bytes,
                              const fs::path& shown, std::string& error, const BeforeRename& before_rename,
                              std::optional<unsigned> mode) {
  error.clear();
  if (!single_component(name)) {
    error = "could not replace " + shown.string() + ": '" + name + "' is not a name within its directory";
    return false;
  }
  // A FIFO, device, socket or directory at the name is never replaced by a file.
  if (std::optional<std::string> kind = refuse_replacing_at(directory, name)) {
    error = "could not replace " + shown.string() + ": it is " + *kind + ", not a regular file";
    return false;
  }
  remove_stale_temporaries(directory, name);
  // A fresh name created exclusively, never through a symbolic link, so a planted
  // link or a concurrent writer cannot redirect the data.
  FilledTemporary temp(directory, shown.parent_path());
  if (!temp.write(name, bytes, error)) return false;
  // A file of ours that is replaced keeps the permissions its owner gave it (a settings
  // file shared 0644 stays so) unless the caller names them; a new one, or another's, is
  // private.
  struct stat old {};
  if (mode) {
    if (::fchmod(temp.fd(), static_cast<mode_t>(*mode & 07777)) != 0)
      return temp.fail("could not set the permissions of " + temp.shown() + ": " + std::strerror(errno), error);
  } else if (::fstatat(directory, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
             old.st_uid == ::geteuid()) {
    ::fchmod(temp.fd(), old.st_mode & 0777);
  }
  if (!temp.sync(error)) return false;
  // Looked at again: the sync may have taken long enough for something to be put there.
  if (std::optional<std::string> kind = refuse_replacing_at(directory, name))
    return temp.fail("could not replace " + shown.string() + ": it is " + *kind + ", not a regular file", error);
  if (before_rename) {
    std::string why;
    if (!before_rename(why)) return temp.fail(std::move(why), error);
  }
  if (::renameat(directory, temp.name().c_str(), directory, name.c_str()) != 0)
    return temp.fail("could not replace " + shown.string() + ": " + std::strerror(errno), error);
  // The data was synced before the rename; the file is in place.
  if (!temp.renamed()) error = "closing " + temp.shown() + " after the replacement failed";
  // Make the rename itself durable. The file is already replaced, so a failure here
  // is a warning for the caller, not a failed write.
  UniqueFd dir_fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || (::fsync(dir_fd.get()) != 0 && errno != EINVAL)) {
    fs::path dir = shown.parent_path();
    if (dir.empty()) dir = ".";
    error = "replaced " + shown.string() + " but could not flush " + dir.string();
  }
  return true;
}

void remove_temporary_in_progress() noexcept {
  const int directory = g_temporary.directory.exchange(-1, std::memory_order_acquire);
  if (directory >= 0) ::unlinkat(directory, g_temporary.name, 0);
}

bool write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, std::string& error,
                           const BeforeRename& before_rename, std::optional<unsigned> mode) {
  error.clear();
  UniqueFd directory(open_parent(path));
  if (directory.get() < 0) {
    error = "could not create " + shown_beside(path, temporary_name(path.filename().string(), random_suffix())) +
            ": " + std::strerror(errno);
    return false;
  }
  return write_file_atomically_at(directory.get(), path.filename().string(), bytes, path, error, before_rename, mode);
}

bool write_file_atomically(const fs::path& path, std::string_view bytes, std::string& error,
                           const BeforeRename& before_rename, std::optional<unsigned> mode) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), error,
      before_rename, mode);
}

int create_fresh_at(int directory, const std::string& name, const fs::path& shown, std::string& error) {
  error.clear();
  if (!single_component(name)) {
    error = "could not replace " + shown.string() + ": '" + name + "' is not a name within its directory";
    return -1;
  }
  // Only a file or a link is ever replaced: a device, FIFO or directory at the name stays.
  if (std::optional<std::string> kind = refuse_replacing_at(directory, name)) {
    error = "'" + shown.string() + "' is " + *kind + ", not a regular file";
    return -1;
  }
  remove_stale_temporaries(directory, name);
  std::string temp;
  const int fd = create_temporary(directory, name, O_RDWR, 0644, temp);
  if (fd < 0) {
    error = "could not create " + shown_beside(shown, temp) + ": " + std::strerror(errno);
    return -1;
  }
  // The new file takes the name; whatever was there (a link, or a file other names
  // share) is replaced, not written through.
  if (::renameat(directory, temp.c_str(), directory, name.c_str()) != 0) {
    error = "could not replace " + shown.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlinkat(directory, temp.c_str(), 0);
    return -1;
  }
  return fd;
}

int create_fresh(const fs::path& path, std::string& error) {
  error.clear();
  UniqueFd directory(open_parent(path));
  if (directory.get() < 0) {
    error = "could not create " + shown_beside(path, temporary_name(path.filename().string(), random_suffix())) +
            ": " + std::strerror(errno);
    return -1;
  }
  return create_fresh_at(directory.get(), path.filename().string(), path, error);
}

std::optional<std::string_view> temporary_target(std::string_view name) {
  return target_between(name, kTempLead, kTempMark);
}

void SweepReport::add(SweepReport other) {
  for (fs::path& p : other.removed) removed.push_back(std::move(p));
  for (fs::path& p : other.older) older.push_back(std::move(p));
  for (std::string& s : other.unswept) unswept.push_back(std::move(s));
}

SweepReport remove_orphaned_temporaries(const fs::path& directory, int depth) {
  SweepReport report;
  UniqueFd held(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() >= 0) {
    sweep_directory(held.get(), directory, {depth, {}}, report);
  } else if (std::error_code ec; fs::is_symlink(fs::symlink_status(directory, ec))) {
    const fs::path to = fs::read_symlink(directory, ec);
    report.unswept.push_back(directory.string() + " is a symbolic link (to " + to.string() +
                             "): the folder it leads to is not searched for temporaries");
  }
  return report;
}

SweepReport remove_orphaned_temporaries_beside(const fs::path& file) {
  SweepReport report;
  const auto folder_of = [](const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); };
  const auto sweep_beside = [&](const fs::path& at) {
    const std::string name = at.filename().string();
    if (name.empty() || name == "." || name == "..") return;
    const fs::path folder = folder_of(at);
    UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.get() >= 0) sweep_directory(held.get(), folder, {0, name}, report);
  };
  // A name for a folder is no file of the program's.
  if (std::error_code ec; file.filename().empty() || fs::is_directory(file, ec)) return report;
  sweep_beside(file);
  // A link's writes go where it leads (a chain followed hop by hop, a relative target
  // from its link's folder), even when nothing is there yet.
  fs::path at = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return report;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  std::error_code ec;
  if (at == file || fs::is_symlink(fs::symlink_status(at, ec))) return report;  // no link, or a loop
  // The same folder and name reached another way was swept already.
  const bool same = at.filename() == file.filename() && fs::equivalent(folder_of(at), folder_of(file), ec);
  if (!same) sweep_beside(at);
  return report;
}

std::optional<std::string> refuse_replacing_at(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return unreplaceable(st);
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, std::uint64_t limit,
                                                          std::string& error) {
  // Without blocking: a FIFO or a device named as the file must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "cannot open '" + path.string() + "' for reading: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = "cannot size '" + path.string() + "': " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "'" + path.string() + "' is a directory";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "'" + path.string() + "' is not a regular file";
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    error = "'" + path.string() + "' is " + std::to_string(st.st_size) + " bytes, more than the limit of " +
            std::to_string(limit);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read of '" + path.string() + "' failed part way through: " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != bytes.size()) {
    error = "read of '" + path.string() + "' failed part way through: the file shrank while it was read";
    return std::nullopt;
  }
  return bytes;
}

std::string user_name(unsigned uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "user " + std::to_string(uid);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

WriteDenial write_denial(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return WriteDenial::none;
  const int wanted = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
  if (::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) != 0) {
    if (errno == EROFS) return WriteDenial::read_only_file_system;
    return errno == EACCES || errno == EPERM ? WriteDenial::permissions : WriteDenial::none;
  }
  if (::geteuid() == 0 && (st.st_mode & S_IWUSR) == 0) return WriteDenial::permissions;
  return WriteDenial::none;
}

int rename_no_replace_at(int from_directory, const std::string& from, int to_directory, const std::string& to) {
  if (::renameat2(from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A link never replaces a name either; the old name goes once the new one holds the file.
  if (::linkat(from_directory, from.c_str(), to_directory, to.c_str(), 0) != 0) return -1;
  ::unlinkat(from_directory, from.c_str(), 0);
  return 0;
}

bool write_new_file_at(int directory, std::span<const std::uint8_t> bytes,
                       const std::function<std::string(int)>& names, const fs::path& shown, std::string& placed,
                       std::string& error) {
  placed.clear();
  error.clear();
  const std::string first = names(0);
  if (!single_component(first)) {
    error = "could not write into " + shown.string() + ": '" + first + "' is not a name within it";
    return false;
  }
  FilledTemporary temp(directory, shown);
  if (!temp.write(first, bytes, error) || !temp.sync(error)) return false;
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? first : names(n);
    if (name.empty()) {
      return temp.fail("could not write into " + shown.string() + ": every name to try is taken", error);
    }
    if (!single_component(name)) {
      return temp.fail("could not write into " + shown.string() + ": '" + name + "' is not a name within it", error);
    }
    if (rename_no_replace_at(directory, temp.name(), directory, name) == 0) {
      placed = name;
      break;
    }
    if (errno != EEXIST) {
      return temp.fail("could not name " + (shown / name).string() + ": " + std::strerror(errno), error);
    }
  }
  temp.renamed();
  UniqueFd dir_fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || (::fsync(dir_fd.get()) != 0 && errno != EINVAL)) {
    error = "wrote " + (shown / placed).string() + " but could not flush " + shown.string();
  }
  return true;
}

}  // namespace ostrel::platform

extern "C" {

const char* ostrel_platform_user_data_directory(const char* app) {
  thread_local std::string result;
  if (app == nullptr) return nullptr;
  auto dir = ostrel::platform::user_data_directory(app);
  if (!dir) return nullptr;
  result = dir->string();
  return result.c_str();
}

int ostrel_platform_set_user_data_directory(const char* path) {
  return ostrel::platform::set_user_data_directory(path ? path : "") ? 1 : 0;
}

int ostrel_platform_ensure_user_data_directory(const char* app) {
  if (app == nullptr) return 0;
  auto dir = ostrel::platform::user_data_directory(app);
  if (!dir) return 0;
  std::string error;
  return ostrel::platform::ensure_user_data_directory(*dir, error) ? 1 : 0;
}
}
