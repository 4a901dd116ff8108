/*
 * Finds, remembers and checks a title's disc image and copies its boot executable out of it.
 * TitleUserFile::replace builds a per-title file in memory and writes it atomically into the
 * user-data directory. SavedDisc keeps the "disc-path" file, whose first line is the image path
 * and whose optional second line notes a damaged sector, and binds that path into a Disc.
 * configuredDisc picks an image and discImageProblem vets one. provisionExecutable compares any
 * existing boot executable with the one selected from the disc and writes the disc's copy when the
 * file is absent or differs.
 */
#include "runtime/psx/host/title_disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/host/executable_selection.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiscChannel = "disc";
constexpr const char* kProvisionChannel = "provision";

// Whether the file at the path is the title's boot executable by size and, once
// pinned, digest; a directory or anything else is not.
bool provisionedFileMatches(const TitleIdentity& title, const fs::path& path) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file passes; a directory, a missing path
  // or a stat error fails.
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  // The size is checked before any digest, so a file of the wrong size is never hashed.
  if (ec || size != title.executableSize) return false;
  // With no pinned digest, a matching size is enough.
  if (title.executableSha256.empty()) return true;
  std::string error;
  const auto digest = ostrel::content::sha256_file(path.string(), error);
  // A hashing failure gives no digest and so no match; its error text is dropped.
  return digest && ostrel::content::sha256_hex(*digest) == title.executableSha256;
}

// Writes the boot executable's bytes beside the path and renames them over it; a
// directory in the way is removed only when it is empty.
std::optional<std::string> writeReplacing(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    // Missing parent folders are made first; a path with no parent part goes straight to the
    // write.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message());
  }
  // fs::remove fails on a non-empty directory, so only an empty one is cleared; for a
  // non-directory, remove is never called.
  if (fs::is_directory(path, ec) && !fs::remove(path, ec)) {
    return fmt::format("cannot replace {}: it is a directory that is not empty", path.string());
  }
  std::string error;
  // The HostWork object lives until the function returns, so it spans the atomic write.
  const psx::platform::Watchdog::HostWork work("extracting the boot executable");
  if (!ostrel::platform::write_file_atomically(path, std::span<const std::uint8_t>(bytes), error)) return error;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> folderWriteProblem(const fs::path& folder) {
  fs::path at = folder;
  struct stat st {};
  // Walks up to the nearest path that stat can see. For example, with /srv/a/b asked and only /srv
  // present, at ends at /srv and missing is true.
  while (::stat(at.c_str(), &st) != 0) {
    // Any other stat error, or reaching the root with nothing found, gives no verdict rather than
    // a guess.
    if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path()) return std::nullopt;
    at = at.parent_path();
  }
  const bool missing = at != folder;
  // A non-directory was found: either the folder itself is a file, or an ancestor is a file and
  // nothing below it can be made.
  if (!S_ISDIR(st.st_mode)) {
    if (!missing) return fmt::format("the folder {} cannot be made: a file is in its place", folder.string());
    return fmt::format("the folder {} cannot be made: {} is a file, not a folder", folder.string(), at.string());
  }
  const std::string lead = fmt::format("the folder {} cannot be {}", folder.string(), missing ? "made" : "written");
  // The folder itself is made private by its owner only; one above it needs only room.
  if (!missing && st.st_uid != ::geteuid()) return fmt::format("{}: it belongs to {}, not to you", lead, ostrel::platform::user_name(st.st_uid));
  // Permissions are asked of the nearest existing folder, so a missing folder only needs its first
  // existing ancestor to be writable.
  if (ostrel::platform::write_denial(at) == ostrel::platform::WriteDenial::none) return std::nullopt;
  if (!missing) return fmt::format("{}: its permissions do not let you write in it", lead);
  // For a missing folder, the ancestor's owner is named only after its permissions have refused
  // the write.
  if (st.st_uid != ::geteuid()) return fmt::format("{}: {} belongs to {}, not to you", lead, at.string(), ostrel::platform::user_name(st.st_uid));
  return fmt::format("{}: the permissions of {} do not let you write in it", lead, at.string());
}

TitleUserFile::TitleUserFile(const TitleIdentity& title, std::string_view fileName) {
  // With no user-data directory, path_ stays empty; loads then return nothing and replace returns
  // an error.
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
  // Built in memory, then written fresh and renamed over the file: a crash leaves the old
  // file or the new one whole, and a link at the name is replaced, never written through.
  std::ostringstream out(mode | std::ios::out);
  writer(out);
  // A writer that left the stream failed produces no write, and the old file stays as it was.
  if (!out) return fmt::format("cannot write {}", path_->string());
  std::string error;
  const psx::platform::Watchdog::HostWork work("writing a title's file");
  if (!ostrel::platform::write_file_atomically(*path_, out.str(), error)) return error;
  return std::nullopt;
}

SavedDisc::SavedDisc(const TitleIdentity& title) : title_(title), file_(title, "disc-path") {}

std::optional<std::string> SavedDisc::load() const {
  // Only ENOENT counts as a silent absence; any other stat failure falls through to the read,
  // which warns about it.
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
  // Only the first line is taken, trimmed of surrounding whitespace; a damaged-sector line after
  // it is ignored here.
  const std::string_view trimmed = ostrel::text::trim(std::string_view(text).substr(0, text.find('\n')));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {
// The key includes its trailing space, so "damaged-sector12" does not match.
constexpr std::string_view kDamageKey = "damaged-sector ";

// The file's lines after the first.
std::optional<std::string> fileText(const TitleUserFile& file) {
  // Returns the whole file under the same 64 KiB cap as load; damagedSector skips the first line
  // itself. A failed read is silent.
  if (!file.path()) return std::nullopt;
  std::string error;
  const auto bytes = ostrel::platform::read_regular_file(*file.path(), 64 * 1024, error);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}
}  // namespace

bool SavedDisc::save(const std::string& path, std::string* why) const {
  // Only the path line is written, so a damaged-sector note left from before is dropped.
  const std::optional<std::string> error = file_.replace(std::ios::out, [&](std::ostream& out) { out << path << '\n'; });
  if (error) {
    ostrel::error(kDiscChannel, "{} cannot remember its disc: {}", title_.title, *error);
    if (why) {
      // The folder check is preferred for why because it names an owner or permissions; when it
      // finds nothing, the system's error text is used.
      const std::optional<std::string> plain = file_.path() ? folderWriteProblem(file_.path()->parent_path()) : std::nullopt;
      *why = plain.value_or(*error);
    }
    return false;
  }
  ostrel::info(kDiscChannel, "{} will read its disc from {}", title_.title, path);
  return true;
}

void SavedDisc::noteDamage(const std::string& path, std::uint32_t lba) const {
  // The note is written only against the image this title remembers; a disc given any other way
  // leaves the file untouched.
  if (load() != path) return;
  const std::optional<std::string> error = file_.replace(
      std::ios::out, [&](std::ostream& out) { out << path << '\n' << kDamageKey << lba << '\n'; });
  if (error) ostrel::warn(kDiscChannel, "the damaged sector is not noted for the next start: {}", *error);
}

std::optional<std::uint32_t> SavedDisc::damagedSector() const {
  const std::optional<std::string> text = fileText(file_);
  if (!text) return std::nullopt;
  const std::size_t line = text->find('\n');
  // A file of one line carries no note.
  if (line == std::string::npos) return std::nullopt;
  const std::string_view rest = ostrel::text::trim(std::string_view(*text).substr(line + 1));
  if (!rest.starts_with(kDamageKey)) return std::nullopt;
  // The digits run up to the next newline; with none, find gives npos and substr takes the rest.
  // For example, "damaged-sector 1234" gives 1234.
  const std::string digits(ostrel::text::trim(rest.substr(kDamageKey.size(), rest.find('\n') - kDamageKey.size())));
  char* end = nullptr;
  const unsigned long lba = std::strtoul(digits.c_str(), &end, 10);
  // Empty digits, any trailing non-digit character, or a value above 32 bits yields no sector.
  if (digits.empty() || *end != '\0' || lba > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(lba);
}

std::optional<std::string> rememberedDamage(const TitleIdentity& title, const std::string& path) {
  const std::optional<std::uint32_t> lba = SavedDisc(title).damagedSector();
  if (!lba) return std::nullopt;
  psx::cd::Disc disc;
  std::uint8_t sector[2048];
  // The noted sector is read again from the image. If the image opens and the read succeeds, the
  // damage no longer stands, though the note stays in the file.
  if (disc.openImage(path) && disc.readSector(*lba, sector)) return std::nullopt;
  return fmt::format("has a damaged sector at {}", psx::cd::Disc::describePosition(*lba));
}

void SavedDisc::bind(psx::cd::Disc& disc) const {
  disc.setTitleDiscVariable(title_.discVariable);
  // The path is cleared before loading, so when nothing usable is saved the Disc keeps no path
  // from an earlier bind.
  disc.setRememberedPath("");
  const std::optional<std::string> saved = load();
  if (!saved) return;
  // A path of kPathCapacity characters or more is refused and logged, and the disc is left with no
  // remembered path.
  if (saved->size() >= psx::cd::Disc::kPathCapacity) {
    ostrel::warn(kDiscChannel, "the saved disc path {} is too long to use", *saved);
    return;
  }
  disc.setRememberedPath(*saved);
}

TitleDisc::TitleDisc(const TitleIdentity& title) { SavedDisc(title).bind(disc_); }

TitleDisc::TitleDisc(const std::string& imagePath) { disc_.openImage(imagePath); }

// The first call on a title's disc does its search through open(); later calls see isOpen(). An
// explicit image that failed to open also falls back to open().
bool TitleDisc::opened() { return disc_.isOpen() || disc_.open(); }

std::optional<std::string> discImageProblem(const std::string& path) {
  if (path.empty()) return std::string("is an empty path, not a disc image");
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Not-found is tested before ec, so a missing file reads "does not exist" rather than an error
  // message.
  if (status.type() == fs::file_type::not_found) return std::string("does not exist");
  if (ec) return fmt::format("cannot be read: {}", ec.message());
  if (status.type() == fs::file_type::directory) return std::string("is a directory, not a disc image");
  if (status.type() != fs::file_type::regular) return std::string("is not a regular file, not a disc image");
  // Every CHD file starts with this tag; anything else is no disc image of ours.
  constexpr std::string_view kChdTag = "MComprHD";
  char head[8] = {};
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fmt::format("cannot be read: {}", std::strerror(errno));
    in.read(head, sizeof head);
    // A file shorter than eight bytes, or whose first eight bytes differ from the tag, is refused
    // before a full open is tried.
    if (in.gcount() != static_cast<std::streamsize>(sizeof head) || std::string_view(head, sizeof head) != kChdTag)
      return std::string("is not a disc image (not a CHD file)");
  }
  psx::cd::Disc disc;
  // The header alone does not prove the image is readable; the full open is the final check.
  if (!disc.openImage(path)) return std::string("is a damaged or unsupported CHD disc image");
  return std::nullopt;
}

std::optional<ConfiguredDisc> configuredDisc(const TitleIdentity& title) {
  const std::string named = psx::config::launch_setting({title.discVariable, "VARNELT_DISC"});
  if (!named.empty()) {
    // The source is empty when either variable is in the process environment; otherwise the
    // setting must have come from ./.env.
    const bool fromEnvironment = (title.discVariable && std::getenv(title.discVariable)) || std::getenv("VARNELT_DISC");
    return ConfiguredDisc{named, fromEnvironment ? "" : "./.env", false};
  }
  if (const std::optional<std::string> saved = SavedDisc(title).load())
    return ConfiguredDisc{*saved, "the disc chosen on the setup screen", true};
  char dropin[psx::cd::Disc::kPathCapacity];
  // The drop-in search writes into a buffer of the disc's path capacity.
  if (psx::cd::findDropinImage(dropin, sizeof dropin)) return ConfiguredDisc{dropin, "the working directory", false};
  return std::nullopt;
}

ProvisionOutcome provisionExecutable(const TitleIdentity& title, const fs::path& path, const std::string& discImage) {
  const bool present = provisionedFileMatches(title, path);
  // With no boot executable named on the disc, a matching file already in place is the only way to
  // be present.
  if (title.bootExecutable.empty()) {
    if (present) return ProvisionOutcome::present;
    ostrel::warn(kProvisionChannel, "{} is missing and {} names no executable on its disc", path.string(), title.title);
    return ProvisionOutcome::missing;
  }
  SelectionResult selected;
  {
    // The disc exists only inside this block; only the selection result leaves it.
    std::optional<TitleDisc> disc;
    if (discImage.empty()) disc.emplace(title);
    else disc.emplace(discImage);
    selected = selectDiscExecutable(disc->disc(), title);
  }
  // Any result other than selected counts as missing, even when a file of the right size and
  // digest is present.
  if (selected.kind != SelectionResult::selected) {
    ostrel::warn(kProvisionChannel, "{} is {} and {}'s disc did not supply it: {}", path.string(),
                 present ? "not used" : "missing", title.title, selected.text);
    return ProvisionOutcome::missing;
  }
  if (present) {
    // The held file is read whole and compared byte for byte with the disc's copy; an identical
    // file is not rewritten.
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held == selected.bytes) return ProvisionOutcome::present;
    ostrel::info(kProvisionChannel, "{} came from another disc; taking {} from this one", path.string(),
                 title.bootExecutable);
  }
  // Any write failure, including a non-empty directory in the way, leaves the outcome missing.
  if (const std::optional<std::string> error = writeReplacing(path, selected.bytes)) {
    ostrel::error(kProvisionChannel, "{}", *error);
    return ProvisionOutcome::missing;
  }
  ostrel::info(kProvisionChannel, "extracted {} from {}'s disc to {}", title.bootExecutable, title.title,
               path.string());
  return ProvisionOutcome::extracted;
}

}  // namespace psx::host
