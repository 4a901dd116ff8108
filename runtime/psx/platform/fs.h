// File helpers for the outputs and inputs of every subsystem: dumps, captures,
// reports, save states, recordings. Failures come back as results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/unique_fd.h"

namespace psx::platform {

// A directory held open for the writers that use it, closed when the last one lets go:
// a capture armed now and written later still writes into the directory it was given.
class HeldDirectory {
 public:
  explicit HeldDirectory(int fd) noexcept : fd_(fd) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  ostrel::UniqueFd fd_;
};

// Where a writer puts a file: a name in a held directory, or a path looked up when the
// file is written (the program's own names and the console's paths). Either way the file
// is created fresh and renamed over the name, never written through what was there.
class Destination {
 public:
  Destination(std::string path) : name_(path), shown_(std::move(path)) {}  // NOLINT: a path is a destination
  // A null path is no destination: its name is empty and it shows as "(null)".
  Destination(const char* path)  // NOLINT: a path is a destination
      : name_(path != nullptr ? path : ""), shown_(path != nullptr ? path : "(null)") {}
  Destination(std::shared_ptr<const HeldDirectory> directory, std::string name, std::string shown)
      : directory_(std::move(directory)), name_(std::move(name)), shown_(std::move(shown)) {}

  // The path as the caller wrote it, for messages.
  const std::string& shown() const noexcept { return shown_; }
  // The held directory, or null for a plain path.
  const HeldDirectory* directory() const noexcept { return directory_.get(); }
  // The name in the held directory, or the whole plain path.
  const std::string& name() const noexcept { return name_; }
  // The same place with the suffix after its name ("ram.bin" -> "ram.bin.spad").
  Destination withSuffix(std::string_view suffix) const;

 private:
  std::shared_ptr<const HeldDirectory> directory_;
  std::string name_;
  std::string shown_;
};

// A file the running program holds (its memory card and the card's lock, the settings
// file, a state or recording it reads, a recording or capture it is writing), which no
// other writer of the run may write over. With a family suffix it stands for the names
// beside the path that begin with the path's name and a dot and end with the suffix
// (the card's backups, "<card>.<hash>.bak"), and every other name of those files.
struct HeldFile {
  std::string path;
  std::string what;  // "the memory card", for the refusal
  std::string family;
};

// The files held at the moment of asking: a writer asks just before it writes, so a
// capture started since is in the list. Empty: nothing is held.
using HeldFiles = std::function<std::vector<HeldFile>()>;

}  // namespace psx::platform

namespace psx::platform::Fs {

// True when something is there, following links; a dangling link or a path
// whose status cannot be read counts as missing.
bool exists(const std::string& path);

// Creates every missing directory above the path's last component.
bool ensureParentDirs(const std::string& path);

// Replaces the whole file atomically (a synced temporary renamed over it), creating
// parent directories of a plain path. A failed write leaves the old file as it was; a
// success may leave a warning in error when the directory could not be synced.
bool writeFile(const Destination& to, const void* data, std::size_t size, std::string& error);

// Why a file may not be written at the destination: something other than a regular
// file stands at its name (named: "a FIFO", "a character device", ...), or the name is
// one of the held files, the same file (device and inode) where it exists, the same
// canonical path where it does not. Nothing when it may be written.
std::optional<std::string> refuseTarget(const Destination& to, const std::vector<HeldFile>& held);

// The check every writer of a file makes before it writes: refuseTarget, worded as the
// one refusal of the program, "<who> FAILED: <why>; nothing written" (who: the verb's
// words, the setting, the writer's name). Nothing when the file may be written.
std::optional<std::string> refuseWrite(std::string_view who, const Destination& to,
                                       const std::vector<HeldFile>& held);
std::optional<std::string> refuseWrite(std::string_view who, const Destination& to, const HeldFiles& held);
// refuseWrite for the held files alone, for the writers that judge what stands at the
// name themselves as they write (the atomic writer, create_fresh) and say it their way.
std::optional<std::string> refuseHeld(std::string_view who, const Destination& to,
                                      const std::vector<HeldFile>& held);
std::optional<std::string> refuseHeld(std::string_view who, const Destination& to, const HeldFiles& held);

// A new empty file renamed over the destination's name, open for reading and writing
// (see ostrel::platform::create_fresh); -1 with the reason in error.
int createFresh(const Destination& to, std::string& error);

// The whole regular file; an empty file gives an empty vector, a failure nothing.
// Opened without blocking, so a FIFO or device is refused rather than waited on; a file
// larger than limit is refused before anything is read.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error,
                                                  std::uint64_t limit = UINT64_MAX);

// The first by name of the regular files (links followed) whose extension, dot
// included, matches case-insensitively; empty when none. Warns on channel "fs"
// when a second candidate exists.
std::string findFirstWithExtension(const std::string& directory, const std::string& extension);

}  // namespace psx::platform::Fs
