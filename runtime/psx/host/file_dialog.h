// The desktop's open-file dialog for one file: zenity, started with an argument vector
// and no shell, so no chosen text can change what runs. The caller polls it while it
// keeps its own window alive; nothing here blocks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace psx::host {

struct FileFilter {
  std::string name;     // "Disc image (CHD)"
  std::string pattern;  // an extension ("chd") or "*"
};

class FileDialog {
 public:
  enum class State : std::uint8_t { running, chosen, cancelled, failed };

  // The dialog program on PATH, or none when it is not installed.
  static std::optional<std::filesystem::path> find();

  FileDialog() = default;
  ~FileDialog();
  FileDialog(const FileDialog&) = delete;
  FileDialog& operator=(const FileDialog&) = delete;

  // Starts the program; false with the reason in error() when it cannot start.
  bool start(const std::filesystem::path& program, const std::string& title, const std::vector<FileFilter>& filters,
             const std::filesystem::path& folder);
  // Reads what the dialog wrote and whether it ended; running until it has.
  State poll();
  const std::string& chosen() const { return chosen_; }
  const std::string& error() const { return error_; }

  // The argument vector given to the program (without the program itself).
  static std::vector<std::string> arguments(const std::string& title, const std::vector<FileFilter>& filters,
                                            const std::filesystem::path& folder);

 private:
  void finish(int status);

  pid_t child_ = -1;
  int output_ = -1;
  std::string read_;
  State state_ = State::failed;
  std::string chosen_;
  std::string error_;
};

}  // namespace psx::host
