/*
 * Keeps the setup screen's state in a private Impl. place_selected either adopts each chosen path
 * where it lies or copies it into a fresh setup-<suffix> staging directory, records it as a staged
 * file, then recomputes the entries' flags and the ready status from the staged list. A lone spec
 * with no file name takes any one file, a single .zip may stand for the whole set when archives
 * are accepted, and otherwise each path is matched to a spec by file name. validate_if_ready hands
 * a complete set to the host's validator once; reset and the destructor remove the staging
 * directory.
 */
#include "setup-ui/session.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <system_error>

namespace setup_ui {
namespace fs = std::filesystem;

// Seeds a Mersenne Twister from sixteen bytes of /dev/urandom when that file opens, then draws
// eight uniform indices into kAlphabet; the result names staging directories and staged archives.
std::string random_suffix() {
  std::uint32_t seed[4] = {};
  if (std::ifstream urandom{"/dev/urandom", std::ios::binary}) urandom.read(reinterpret_cast<char*>(seed), sizeof seed);
  std::seed_seq sequence(std::begin(seed), std::end(seed));
  std::mt19937 generator(sequence);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(generator)];
  return suffix;
}

struct Session::Impl {
  Config config;
  SessionOptions options;
  Validator validator;
  std::vector<Entry> entries;
  std::vector<StagedFile> staged;
  SessionStatus status = SessionStatus::choosing;
  std::string message;
  std::string warning;  // the host's last warning; it is the tone while it is the message
  // Empty until ensure_staging makes the directory and again after remove_staging; in place mode
  // it stays empty.
  fs::path staging;
  double progress = 0;
  // Keeps frame-by-frame calls from running the validator twice on one set; reset and a rejection
  // clear it.
  bool validated = false;

  void rebuild_entries() {
    entries.clear();
    for (const FileSpec& spec : config.files) entries.push_back({spec, false, 0});
  }

  // Errors are discarded and the path is forgotten either way, so the next ensure_staging always
  // makes a new directory.
  void remove_staging() {
    if (staging.empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    staging.clear();
  }

  // Returns true at once in place mode or when a directory already exists. Otherwise it creates
  // the root, then setup-<suffix> under it only if that worked; either failure puts the system's
  // reason into message and leaves staging empty.
  bool ensure_staging() {
    if (config.use_in_place || !staging.empty()) return true;
    std::error_code ec;
    fs::create_directories(options.staging_root, ec);
    const fs::path directory = options.staging_root / ("setup-" + random_suffix());
    if (!ec) fs::create_directories(directory, ec);
    if (ec) {
      message = "The setup area could not be created: " + ec.message();
      return false;
    }
    staging = directory;
    return true;
  }

  // A directory is accepted with size zero; anything else must be a regular file. symlink_status
  // decides the wording, so a dangling link reads as "could not be read" rather than "does not
  // exist". A failed size query records zero.
  bool adopt_file(const FileSpec& spec, const fs::path& path, bool archive, std::string& error) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (!fs::is_directory(path, ec)) {
      if (!fs::is_regular_file(path, ec)) {
        std::error_code gone;
        error = fs::symlink_status(path, gone).type() == fs::file_type::not_found
                    ? path.string() + " does not exist"
                    : path.string() + " could not be read";
        return false;
      }
      const std::uintmax_t bytes = fs::file_size(path, ec);
      size = ec ? 0 : bytes;
    }
    staged.push_back({spec, path, size, archive});
    return true;
  }

  // Directories, unreadable paths and files above max_file_bytes are refused; with the default 64
  // << 20 limit a file of exactly 67108864 bytes still passes, since the test is strictly greater.
  bool copy_into_staging(const FileSpec& spec, const fs::path& path, bool archive, std::string& error) {
    std::error_code size_ec, type_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    const bool regular = fs::is_regular_file(path, type_ec);
    if (size_ec || type_ec || !regular) {
      error = "the selected file could not be read";
      return false;
    }
    if (size > options.max_file_bytes) {
      error = "the selected file is larger than this setup accepts";
      return false;
    }
    // A lone spec that takes any file keeps the chosen file's own name.
    const std::string name = archive                 ? "archive-" + random_suffix() + ".zip"
                             : spec.file_name.empty() ? path.filename().string()
                                                      : spec.file_name;
    const fs::path destination = staging / name;
    std::error_code ec;
    fs::copy_file(path, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "the selected file could not be copied: " + ec.message();
      return false;
    }
    // The recorded path is the copy, so the validator sees staged files rather than the originals.
    staged.push_back({spec, destination, size, archive});
    return true;
  }

  bool place_file(const FileSpec& spec, const fs::path& path, bool archive, std::string& error) {
    return config.use_in_place ? adopt_file(spec, path, archive, error) : copy_into_staging(spec, path, archive, error);
  }

  // Clears every entry's flags, refused included, then marks the entries sharing a staged file's
  // key as provided with that file's size. An archive marks no entry.
  void apply_staged_to_entries() {
    for (Entry& entry : entries) entry.provided = false, entry.size = 0, entry.refused = false;
    for (const StagedFile& file : staged) {
      if (file.archive) continue;
      for (Entry& entry : entries) {
        if (entry.spec.key == file.spec.key) entry.provided = true, entry.size = file.size;
      }
    }
  }

  // An archive counts as the whole set, otherwise the provided entries count. A complete set
  // becomes ready unless already accepted; the status is never lowered here. With three specs and
  // one provided, the message lists the other two file names after "Still needed: ".
  void refresh_ready() {
    const std::size_t n = config.files.size();
    std::size_t present = 0;
    if (std::any_of(staged.begin(), staged.end(), [](const StagedFile& f) { return f.archive; })) {
      present = n;
    } else if (entries.empty()) {
      message.clear();
      return;
    } else {
      present = std::size_t(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.provided; }));
    }
    if (present >= n && n >= 1) {
      if (status != SessionStatus::accepted) status = SessionStatus::ready;
    } else if (present == 0) {
      message.clear();
    } else {
      std::string missing;
      for (const Entry& entry : entries) {
        if (entry.provided) continue;
        if (!missing.empty()) missing += ", ";
        missing += entry.spec.file_name;
      }
      message = "Still needed: " + missing;
    }
  }

  // The next placement makes a fresh staging directory through ensure_staging.
  void reset() {
    remove_staging();
    staged.clear();
    validated = false;
    status = SessionStatus::choosing;
    message.clear();
    progress = 0;
    rebuild_entries();
  }
};

Session::Session(Config config, SessionOptions options, Validator validator) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->options = std::move(options);
  impl_->validator = std::move(validator);
  impl_->rebuild_entries();
}

Session::~Session() { impl_->remove_staging(); }

std::size_t Session::add_selected(const std::vector<fs::path>& paths, std::string& error) {
  const std::size_t placed = place_selected(paths, error);
  Impl& s = *impl_;
  // A choice that came to nothing says why on the screen, not only to the caller.
  if (placed == 0 && !error.empty() && s.status != SessionStatus::accepted) {
    s.message = error;
    // A sentence starts with a capital, but a file name keeps its own case.
    if (paths.empty() || !s.message.starts_with(paths.front().string()))
      s.message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s.message[0])));
    // A lone file was refused outright; a set keeps what it has and goes on choosing.
    if (s.config.files.size() == 1 && s.config.files[0].file_name.empty()) s.status = SessionStatus::rejected;
  }
  return placed;
}

// Only the warning tone stores the text; message_is_warning compares it with the message, so any
// later message ends the warning colour by itself.
void Session::set_message(std::string message, MessageTone tone) {
  impl_->warning = tone == MessageTone::warning ? message : std::string();
  impl_->message = std::move(message);
}

std::size_t Session::place_selected(const std::vector<fs::path>& paths, std::string& error) {
  Impl& s = *impl_;
  error.clear();
  if (paths.empty()) {
    error = "no files were selected";
    return 0;
  }
  if (!s.ensure_staging()) {
    error = s.message;
    return 0;
  }
  // Each choice for a lone any-file spec replaces the previous one. reset removes the staging
  // directory, hence the second ensure_staging before the file is placed.
  if (s.config.files.size() == 1 && s.config.files[0].file_name.empty()) {
    if (paths.size() > 1) {
      error = "choose a single file or folder";
      return 0;
    }
    s.reset();
    if (!s.ensure_staging()) {
      error = s.message;
      return 0;
    }
    if (!s.place_file(s.config.files[0], paths[0], false, error)) return 0;
    s.apply_staged_to_entries();
    s.refresh_ready();
    return 1;
  }
  // Only a single path ending in ".zip" (case-sensitive, with at least one character before it)
  // counts. It replaces everything staged and makes the session ready at once; the validator
  // judges it later.
  if (s.config.accept_archive && paths.size() == 1) {
    const std::string name = paths[0].filename().string();
    if (name.size() >= 5 && name.ends_with(".zip")) {
      s.reset();
      if (!s.ensure_staging()) {
        error = s.message;
        return 0;
      }
      if (!s.place_file(FileSpec{"archive", name, name}, paths[0], true, error)) return 0;
      s.status = SessionStatus::ready;
      s.message.clear();
      return 1;
    }
  }
  // Unknown names and failed placements are skipped while the rest are still placed; only the
  // first problem is kept in error.
  std::size_t placed = 0;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    const auto spec = std::find_if(s.config.files.begin(), s.config.files.end(),
                                   [&](const FileSpec& f) { return f.file_name == name; });
    if (spec == s.config.files.end()) {
      if (error.empty()) error = "the selection contains a file that is not part of the set: " + name;
      continue;
    }
    // A key that is already staged keeps its first file, and the repeat is not counted as placed.
    if (std::any_of(s.staged.begin(), s.staged.end(),
                    [&](const StagedFile& f) { return !f.archive && f.spec.key == spec->key; })) {
      continue;
    }
    std::string failure;
    if (s.place_file(*spec, path, false, failure)) {
      ++placed;
    } else if (error.empty()) {
      error = failure;
    }
  }
  s.apply_staged_to_entries();
  if (placed > 0 && error.empty()) s.message.clear();
  s.refresh_ready();
  // An incomplete set reports its "Still needed" text through error, so add_selected shows it when
  // nothing new was placed.
  if (error.empty() && s.status != SessionStatus::ready && s.status != SessionStatus::accepted) error = s.message;
  return placed;
}

void Session::reset() { impl_->reset(); }

// Without a validator the set is accepted outright. A non-empty answer rejects the set, becomes
// the message and marks every provided entry as refused. validated is cleared so a later ready set
// is checked again.
void Session::validate_if_ready() {
  Impl& s = *impl_;
  if (s.status != SessionStatus::ready || s.validated) return;
  if (s.config.files.empty() && s.staged.empty()) return;
  s.validated = true;
  if (!s.validator) {
    s.status = SessionStatus::accepted;
    return;
  }
  std::string answer = s.validator(s.staged);
  if (!answer.empty()) {
    s.status = SessionStatus::rejected;
    s.message = std::move(answer);
    s.validated = false;
    for (Entry& entry : s.entries) entry.refused = entry.provided;
  } else {
    s.status = SessionStatus::accepted;
    s.message = s.config.accepted_message;
  }
}

// Matches are collected before any removal so the iteration does not run over deleted entries.
// Files and directories alike are removed, and an unreadable root is skipped silently.
void Session::discard_stale_staging(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().filename().string().starts_with("setup-")) stale.push_back(entry.path());
  }
  for (const fs::path& path : stale) fs::remove_all(path, ec);
}

const Config& Session::config() const { return impl_->config; }
const std::vector<Entry>& Session::entries() const { return impl_->entries; }
SessionStatus Session::status() const { return impl_->status; }
const std::string& Session::message() const { return impl_->message; }
// Once refresh_ready writes a "Still needed" text, the comparison fails and the tone reverts to
// plain.
bool Session::message_is_warning() const { return !impl_->warning.empty() && impl_->warning == impl_->message; }
double Session::progress() const { return impl_->progress; }
// For example, 1.5 is stored as 1 and -0.2 as 0, so the view's fill stays between 0 and 100
// percent.
void Session::set_progress(double progress) { impl_->progress = std::clamp(progress, 0.0, 1.0); }
const fs::path& Session::staging_directory() const { return impl_->staging; }

}  // namespace setup_ui
