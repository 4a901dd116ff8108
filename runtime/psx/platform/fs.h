// File helpers for the outputs and inputs of every subsystem: dumps, captures,
// reports, save states, recordings. Failures come back as results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psx::platform::Fs {

// True when something is there, following links; a dangling link or a path
// whose status cannot be read counts as missing.
bool exists(const std::string& path);

// Creates every missing directory above the path's last component.
bool ensureParentDirs(const std::string& path);

// Replaces the whole file atomically (a synced temporary renamed over it), creating
// parent directories. A failed write leaves the old file as it was; a success may
// leave a warning in error when the directory could not be synced.
bool writeFile(const std::string& path, const void* data, std::size_t size, std::string& error);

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
