// The setup screen's model: which required files the player has chosen, where each lies
// (in place, or copied into a private staging directory), what is still missing, and the
// host's verdict on the complete set. One thread only; failures are texts, never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

// One required file. An empty file name means any single file fulfils it.
struct FileSpec {
  std::string key;
  std::string file_name;
  std::string label;
};

struct Config {
  std::string title;
  std::string message;
  std::string hint;
  std::string footer;
  std::vector<FileSpec> files;
  bool accept_archive = false;  // one ".zip" may stand for the whole set
  bool use_in_place = false;    // nothing is copied; no staging directory is made
  std::string browse_label = "Choose files";
  std::string accepted_message = "Files accepted.";
};

struct SessionOptions {
  std::filesystem::path staging_root;
  std::uint64_t max_file_bytes = 64ull << 20;  // the largest file copied into staging
};

struct Entry {
  FileSpec spec;
  bool provided = false;
  std::uint64_t size = 0;
  bool refused = false;  // provided, and the host's check turned the set down
};

struct StagedFile {
  FileSpec spec;
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool archive = false;
};

enum class SessionStatus : std::uint8_t { choosing = 0, ready = 1, rejected = 2, accepted = 3 };

// How the host's note reads: a warning keeps the warning colour whatever the status.
enum class MessageTone : std::uint8_t { plain = 0, warning = 1 };

// Empty answer accepts the set; any other text rejects it and becomes the message.
using Validator = std::function<std::string(const std::vector<StagedFile>&)>;

class Session {
 public:
  Session(Config config, SessionOptions options, Validator validator);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Places the chosen paths; returns how many were placed, with the first error in `error`.
  // A choice that places nothing shows its error as the session's message.
  std::size_t add_selected(const std::vector<std::filesystem::path>& paths, std::string& error);
  // A note from the host for the player (a missing file dialog, say); the status stays.
  void set_message(std::string message, MessageTone tone = MessageTone::plain);
  void reset();
  // Runs the validator once per complete set.
  void validate_if_ready();
  // Removes every "setup-" entry under the root, ignoring errors.
  static void discard_stale_staging(const std::filesystem::path& root);

  const Config& config() const;
  const std::vector<Entry>& entries() const;
  SessionStatus status() const;
  const std::string& message() const;
  // The message is the host's warning: shown so until the message changes.
  bool message_is_warning() const;
  double progress() const;
  void set_progress(double progress);
  const std::filesystem::path& staging_directory() const;

 private:
  std::size_t place_selected(const std::vector<std::filesystem::path>& paths, std::string& error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Eight characters of an alphabet without look-alikes (no i, l, o, 0 or 1).
inline constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
std::string random_suffix();

}  // namespace setup_ui
