// Saving the settings file with what became of the save, and whether this user may
// write the file at all.
//
// A settings line is "name = value", blanks around both allowed; a "#" after a blank in
// the value starts a comment (so "fps60 = true # mine" is true, while "a#b" and a value
// that begins with "#" are values as written); lines starting with "#" are comments.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::cvar {

// What became of a save; converts to true when the file was replaced.
struct SaveResult {
  bool saved = false;
  // The file or its folder is write-protected for this user: nothing was written and
  // the values stay in memory. Not logged by the save; the caller tells the user.
  bool write_protected = false;
  // Why it was not saved, in plain words naming the file or folder; empty when saved.
  std::string reason;
  explicit operator bool() const noexcept { return saved; }
};

// save_file with its outcome: the file as it stands is kept line for line (a rewritten
// line keeps its CRLF end and a comment after its value; added lines end as the file's
// last line does). Not saved, with an error logged, for a file load_file could not read
// or one that cannot be read or written now; not saved and not logged for a file or
// folder this user may not write (write_protection). save_file is its saved flag.
SaveResult rewrite_file(const std::filesystem::path& path);

// Why this user may not replace the settings file at path (a link followed) in its
// folder, in plain words; empty when nothing forbids it. Decided by the file's and the
// folder's modes: root, whom permissions do not stop, is held to the owner's write bit,
// so a file the user made read-only is not replaced by a run under sudo either.
std::string write_protection(const std::filesystem::path& path);

}  // namespace ostrel::cvar
