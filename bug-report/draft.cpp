#include "bug-report/draft.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "ostrel/platform.h"

namespace bug_report {

namespace fs = std::filesystem;

// The directory descriptor carries the lock that tells other instances this draft is
// live; the kernel drops it when the process ends, however it ends.
struct Draft::State {
  fs::path directory;
  std::string stamp;
  Report report;
  int lock = -1;
  ~State() {
    if (lock >= 0) ::close(lock);
  }
};

namespace {

std::string systemMessage(int err) { return std::strerror(err); }

bool isDraftName(const std::string& name) { return name.size() > 6 && std::string_view(name).ends_with(".draft"); }

// A draft directory: a real directory (not a link to one) with a ".draft" name and the
// marker as a regular file.
bool isDraftDirectory(const fs::path& dir) {
  std::error_code ec;
  if (!isDraftName(dir.filename().string())) return false;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  return fs::is_regular_file(fs::symlink_status(dir / Draft::kMarker, ec));
}

// A descriptor of the directory itself, locked exclusively; -1 when it is not a
// directory, is a link, or someone else holds the lock.
int lockDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeFile(const fs::path& path, std::string_view bytes, std::string& error) {
  std::string why;
  if (ostrel::platform::write_file_atomically(path, bytes, why)) return true;
  error = "cannot write " + path.string();
  return false;
}

bool formatTime(std::time_t seconds, const char* format, std::string& out) {
  std::tm utc{};
  if (!::gmtime_r(&seconds, &utc)) return false;
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &utc);
  if (n == 0) return false;
  out.assign(buffer, n);
  return true;
}

}  // namespace

std::string slugOf(const std::string& summary) {
  std::string slug;
  bool skipped = false;
  for (unsigned char c : summary) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      skipped = true;
      continue;
    }
    if (skipped && !slug.empty()) slug += '-';
    skipped = false;
    slug += char(letter && c <= 'Z' ? c - 'A' + 'a' : c);
    if (slug.size() >= 48) break;
  }
  return slug.empty() ? "report" : slug;
}

Draft::Draft(std::unique_ptr<State> state) : state_(std::move(state)) {}

Draft::Draft() = default;
Draft::~Draft() { discard(); }

Draft::Draft(Draft&& other) noexcept = default;

Draft& Draft::operator=(Draft&& other) noexcept {
  if (this != &other) {
    discard();
    state_ = std::move(other.state_);
  }
  return *this;
}

const fs::path& Draft::directory() const { return state_->directory; }
const Report& Draft::report() const { return state_->report; }

std::optional<Draft> Draft::open(const fs::path& root, const std::string& application,
                                 std::chrono::system_clock::time_point now, std::string& error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root, ec)) {
    error = "cannot create " + root.string() + ": " + (ec ? ec.message() : systemMessage(ENOTDIR));
    return std::nullopt;
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  auto state = std::make_unique<State>();
  if (!formatTime(seconds, "%Y%m%d-%H%M%S", state->stamp) ||
      !formatTime(seconds, "%Y-%m-%dT%H:%M:%SZ", state->report.created)) {
    error = "cannot format the creation time";
    return std::nullopt;
  }
  // mkdir itself decides which name is free, so two instances never share a directory.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? state->stamp + ".draft" : state->stamp + "-" + std::to_string(n) + ".draft";
    state->directory = root / name;
    if (::mkdir(state->directory.c_str(), 0777) == 0) break;
    if (errno != EEXIST) {
      error = "cannot create " + state->directory.string() + ": " + systemMessage(errno);
      return std::nullopt;
    }
  }
  // Locked before the marker exists: a prune never sees a marked draft unlocked.
  state->lock = lockDirectory(state->directory);
  if (state->lock < 0) {
    error = "cannot lock " + state->directory.string() + ": " + systemMessage(errno);
    fs::remove_all(state->directory, ec);
    return std::nullopt;
  }
  if (!writeFile(state->directory / kMarker, {}, error)) {
    fs::remove_all(state->directory, ec);
    return std::nullopt;
  }
  state->report.application = application;
  return Draft(std::move(state));
}

std::vector<Draft::Pruned> Draft::pruneAbandoned(const fs::path& root) {
  std::vector<Pruned> pruned;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return pruned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    if (!isDraftDirectory(dir)) continue;
    const int lock = lockDirectory(dir);
    if (lock < 0) continue;  // live in another draft, or not ours to judge
    Pruned gone{dir, {}, {}};
    // What the draft held, named before it goes (links listed, never followed).
    std::error_code walk;
    for (fs::recursive_directory_iterator entry(dir, walk), end; !walk && entry != end; entry.increment(walk)) {
      const fs::path relative = entry->path().lexically_relative(dir);
      if (relative != kMarker) gone.files.push_back(relative.string());
    }
    std::sort(gone.files.begin(), gone.files.end());
    std::error_code removed;
    fs::remove_all(dir, removed);
    if (removed) gone.error = removed.message();
    ::close(lock);
    pruned.push_back(std::move(gone));
  }
  return pruned;
}

std::optional<fs::path> Draft::pathFor(const std::string& name, std::string& error) const {
  const fs::path p(name);
  if (name.empty() || name == "." || name == ".." || p.has_parent_path() || p.has_root_path() ||
      name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    error = "attachment name must be one plain file name: '" + name + "'";
    return std::nullopt;
  }
  if (name == kJson || name == kReadme || name == kMarker) {
    error = "attachment name is reserved for the report itself: " + name;
    return std::nullopt;
  }
  return state_->directory / name;
}

bool Draft::attach(const std::string& name, AttachmentRole role, const std::string& label, std::string& error) {
  const auto path = pathFor(name, error);
  if (!path) return false;
  for (const Attachment& a : state_->report.attachments) {
    if (a.file == name) {
      error = "already attached: " + name;
      return false;
    }
  }
  // A link is not a file the report holds: it could point anywhere, or nowhere once
  // the report is copied.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*path, ec))) {
    error = "attachment was not written: " + path->string();
    return false;
  }
  state_->report.attachments.push_back(Attachment{name, role, label});
  return true;
}

void Draft::addFact(const std::string& name, const std::string& value) {
  state_->report.facts.push_back(Fact{name, value});
}

void Draft::setReproduction(Reproduction reproduction) { state_->report.reproduction = std::move(reproduction); }

std::optional<fs::path> Draft::commit(const PlayerText& text, std::string& error) {
  if (!state_) {
    error = "this draft was already committed or discarded";
    return std::nullopt;
  }
  if (text.summary.find_first_not_of(" \t\n\r") == std::string::npos) {
    error = "write a one-line summary first";
    return std::nullopt;
  }
  Report& report = state_->report;
  report.summary = text.summary;
  report.description = text.description;
  // Until the rename the directory keeps its marker and ".draft" name: a failure on the
  // way leaves a draft, never a report that looks finished.
  if (!writeFile(state_->directory / kJson, toJson(report), error)) return std::nullopt;
  if (!writeFile(state_->directory / kReadme, toMarkdown(report), error)) return std::nullopt;
  const fs::path root = state_->directory.parent_path();
  const std::string base = state_->stamp + "-" + slugOf(report.summary);
  fs::path target;
  for (int n = 1;; ++n) {
    target = root / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over an existing entry, not even an empty directory that rename would replace.
    if (::renameat2(AT_FDCWD, state_->directory.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) {
      error = "cannot move the report to " + target.string() + ": " + systemMessage(errno);
      return std::nullopt;
    }
  }
  std::error_code ignored;
  fs::remove(target / kMarker, ignored);
  syncDirectory(root);
  state_.reset();
  return target;
}

void Draft::discard() {
  if (!state_) return;
  if (isDraftDirectory(state_->directory)) {
    std::error_code ignored;
    fs::remove_all(state_->directory, ignored);
  }
  state_.reset();
}

}  // namespace bug_report
