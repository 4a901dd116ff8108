#include "runtime/psx/host/title_disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"
#include "runtime/psx/host/executable_selection.h"

namespace psx::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiscChannel = "disc";
constexpr const char* kProvisionChannel = "provision";

std::filesystem::path pendingPath(const fs::path& path) {
  fs::path pending = path;
  pending += ".pending";
  return pending;
}

bool syncPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Whether the file at the path is the title's boot executable by size and, once
// pinned, digest; a directory or anything else is not.
bool provisionedFileMatches(const TitleIdentity& title, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size != title.executableSize) return false;
  if (title.executableSha256.empty()) return true;
  std::string error;
  const auto digest = ostrel::content::sha256_file(path.string(), error);
  return digest && ostrel::content::sha256_hex(*digest) == title.executableSha256;
}

// Writes the bytes beside the path and renames them over it; a directory in the
// way is removed only when it is empty.
std::optional<std::string> writeReplacing(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message());
  }
  const fs::path pending = pendingPath(path);
  {
    std::ofstream out(pending, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return fmt::format("cannot write {}", pending.string());
  }
  if (fs::is_directory(path, ec) && !fs::remove(path, ec)) {
    fs::remove(pending, ec);
    return fmt::format("cannot replace {}: it is a directory that is not empty", path.string());
  }
  fs::rename(pending, path, ec);
  if (ec) return fmt::format("cannot replace {}: {}", path.string(), ec.message());
  return std::nullopt;
}

}  // namespace

TitleUserFile::TitleUserFile(const TitleIdentity& title, std::string_view fileName) {
  if (auto directory = ostrel::platform::user_data_directory(title.shortId)) path_ = *directory / fileName;
}

std::optional<std::string> TitleUserFile::replace(std::ios::openmode mode,
                                                  const std::function<void(std::ostream&)>& writer) const {
  if (!path_) return std::string("the title has no user-data directory");
  const fs::path directory = path_->parent_path();
  std::string reason;
  if (!ostrel::platform::ensure_user_data_directory(directory, reason)) {
    return fmt::format("cannot create {}: {}", directory.string(), reason);
  }
  const fs::path pending = pendingPath(*path_);
  {
    std::ofstream out(pending, mode | std::ios::out | std::ios::trunc);
    if (out) writer(out);
    out.flush();
    if (!out) return fmt::format("cannot write {}", pending.string());
  }
  // On disk before the rename, so a crash leaves the old file or the new one whole.
  if (!syncPath(pending)) return fmt::format("cannot write {}", pending.string());
  std::error_code ec;
  fs::rename(pending, *path_, ec);
  if (ec) return fmt::format("cannot replace {}: {}", path_->string(), ec.message());
  syncPath(directory);
  return std::nullopt;
}

SavedDisc::SavedDisc(const TitleIdentity& title) : title_(title), file_(title, "disc-path") {}

std::optional<std::string> SavedDisc::load() const {
  if (!file_.path()) return std::nullopt;
  struct stat st {};
  if (::stat(file_.path()->c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // One path line; read without blocking so a FIFO or device in its place cannot hang start-up.
  constexpr std::uint64_t kMaxBytes = 64 * 1024;
  std::string error;
  const auto bytes = ostrel::platform::read_regular_file(*file_.path(), kMaxBytes, error);
  if (!bytes) {
    ostrel::warn(kDiscChannel, "the saved disc path is skipped: {}", error);
    return std::nullopt;
  }
  const std::string text(bytes->begin(), bytes->end());
  const std::string_view trimmed = ostrel::text::trim(std::string_view(text).substr(0, text.find('\n')));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool SavedDisc::save(const std::string& path) const {
  const std::optional<std::string> error = file_.replace(std::ios::out, [&](std::ostream& out) { out << path << '\n'; });
  if (error) {
    ostrel::error(kDiscChannel, "{} cannot remember its disc: {}", title_.title, *error);
    return false;
  }
  ostrel::info(kDiscChannel, "{} will read its disc from {}", title_.title, path);
  return true;
}

void SavedDisc::bind(psx::cd::Disc& disc) const {
  disc.setTitleDiscVariable(title_.discVariable);
  disc.setRememberedPath("");
  const std::optional<std::string> saved = load();
  if (!saved) return;
  if (saved->size() >= psx::cd::Disc::kPathCapacity) {
    ostrel::warn(kDiscChannel, "the saved disc path {} is too long to use", *saved);
    return;
  }
  disc.setRememberedPath(*saved);
}

TitleDisc::TitleDisc(const TitleIdentity& title) { SavedDisc(title).bind(disc_); }

TitleDisc::TitleDisc(const std::string& imagePath) { disc_.openImage(imagePath); }

bool TitleDisc::opened() { return disc_.isOpen() || disc_.open(); }

ProvisionOutcome provisionExecutable(const TitleIdentity& title, const fs::path& path) {
  if (provisionedFileMatches(title, path)) return ProvisionOutcome::present;
  if (title.bootExecutable.empty()) {
    ostrel::warn(kProvisionChannel, "{} is missing and {} names no executable on its disc", path.string(), title.title);
    return ProvisionOutcome::missing;
  }
  SelectionResult selected;
  {
    TitleDisc disc(title);
    selected = selectDiscExecutable(disc.disc(), title);
  }
  if (selected.kind != SelectionResult::selected) {
    ostrel::warn(kProvisionChannel, "{} is missing and {}'s disc did not supply it: {}", path.string(), title.title,
                 selected.text);
    return ProvisionOutcome::missing;
  }
  if (const std::optional<std::string> error = writeReplacing(path, selected.bytes)) {
    ostrel::error(kProvisionChannel, "{}", *error);
    return ProvisionOutcome::missing;
  }
  ostrel::info(kProvisionChannel, "extracted {} from {}'s disc to {}", title.bootExecutable, title.title,
               path.string());
  return ProvisionOutcome::extracted;
}

}  // namespace psx::host
