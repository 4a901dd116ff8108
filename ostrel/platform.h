// Host services that depend on the operating system: per-user directories,
// private directory creation, atomic file replacement, the executable's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// Environment values a resolver may read; empty when unset.
struct Environment {
  std::string_view home;
  std::string_view config_home;
  std::string_view data_home;
  std::string_view cache_home;
  std::string_view runtime_dir;
  std::string_view state_home;
};

std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view app, const Environment& env);
std::optional<std::filesystem::path> resolve_data_directory(std::string_view app, const Environment& env);
std::optional<std::filesystem::path> resolve_cache_directory(std::string_view app, const Environment& env);
std::optional<std::filesystem::path> resolve_state_directory(std::string_view app, const Environment& env);
std::optional<std::filesystem::path> resolve_runtime_directory(std::string_view app, const Environment& env);

// The override when set (used as it stands), otherwise the rules above applied to
// HOME and XDG_CONFIG_HOME read now.
std::optional<std::filesystem::path> user_data_directory(std::string_view app);
// False (and no change) for a non-empty relative path; an empty path removes the override.
bool set_user_data_directory(const std::filesystem::path& path);

// Creates the directory with its parents and sets its permissions to 0700.
bool ensure_user_data_directory(const std::filesystem::path& directory, std::string& error);

// Makes or takes a directory for private files (parents made as needed) and sets it to
// 0700. Refused, with the reason in error, when the path is a symbolic link, is not a
// directory or belongs to another user.
bool ensure_private_directory(const std::filesystem::path& directory, std::string& error);

// Replaces the file through a fresh temporary file in the same directory that is
// written, synced and renamed over the target; the directory is synced after. The
// temporary is named ".<name>.tvl-write." and eight letters or digits (see
// temporary_target). The writer holds a lock on its temporary until the rename, so a
// temporary nobody holds is an orphan. A link at the path is replaced, not followed; a
// FIFO, device, socket or directory there is refused, naming what it is, and left as it
// is. Temporaries of the same target that a killed writer left behind are removed
// first. The file takes mode when given (a secret is 0600 whatever stood there);
// otherwise a regular file of this user keeps its permissions and anything new is 0600.
// True once the rename is done; error is then empty, or holds a warning when only the
// directory sync failed.
//
// before_rename, when given, runs after the temporary is synced and just before the
// rename: a caller that must not replace a file another program changed meanwhile checks
// it there. False keeps the target as it stands, removes the temporary and fails with the
// reason it put in its argument.
using BeforeRename = std::function<bool(std::string& why)>;
bool write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                           std::string& error, const BeforeRename& before_rename = {},
                           std::optional<unsigned> mode = std::nullopt);
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                           const BeforeRename& before_rename = {}, std::optional<unsigned> mode = std::nullopt);
// The same for a name in a directory the caller holds open (any descriptor of it, O_PATH
// included): the temporary is made in that directory and renamed over the name there,
// so no path is looked up again. shown names the file in messages.
bool write_file_atomically_at(int directory, const std::string& name, std::span<const std::uint8_t> bytes,
                              const std::filesystem::path& shown, std::string& error,
                              const BeforeRename& before_rename = {}, std::optional<unsigned> mode = std::nullopt);

// Removes the temporary an atomic write of this process is filling, if any: a signal
// report that ends the process calls it so that nothing is left over. Safe in a signal
// handler.
void remove_temporary_in_progress() noexcept;

// Creates a new, empty file (mode 0644) under a fresh exclusive name beside the path and
// renames it over the path, returning its descriptor open for reading and writing. A
// file, hard link or symbolic link already at the path is replaced, never written
// through; anything else there (a device, a FIFO, a directory) is refused and left as
// it is. -1 with the reason in error on failure.
int create_fresh(const std::filesystem::path& path, std::string& error);
// The same for a name in a directory the caller holds open.
int create_fresh_at(int directory, const std::string& name, const std::filesystem::path& shown, std::string& error);

// What stands at the name in the directory when the writers above refuse to replace it
// ("a FIFO", "a character device", "a block device", "a socket", "a directory"); nothing
// when the name is free, a regular file or a symbolic link.
std::optional<std::string> refuse_replacing_at(int directory, const std::string& name);

// The name of the file that a temporary of the writers above replaces (a view into
// name), when name is one: ".<name>.tvl-write." and eight letters or digits. Nothing for
// any other name: no other file is ever taken for a temporary.
std::optional<std::string_view> temporary_target(std::string_view name);

// What a sweep for orphaned temporaries did: the orphans it removed; the files it kept
// that are named as temporaries were before they carried their mark ("<name>.tmp." and
// eight letters or digits), since a player's file may be named so too; and why a folder
// it was given was not looked in.
struct SweepReport {
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> older;
  std::vector<std::string> unswept;
  void add(SweepReport other);
};

// Removes the orphaned temporaries of the writers above (this user's, unlocked) in a
// folder the program owns and in its subdirectories down to depth levels. Neither the
// folder nor anything below it is entered through a symbolic link: a folder that is a
// link is left, and unswept says where it leads.
SweepReport remove_orphaned_temporaries(const std::filesystem::path& directory, int depth);
// The same beside one file in a folder that may be the player's: only the temporaries of
// the file and of names made from it ("<name>.<more>", such as its backups), in its
// folder and, when the path is a symbolic link, in the folder of the file it leads to. A
// path that names no file (an empty name, a directory) sweeps nothing.
SweepReport remove_orphaned_temporaries_beside(const std::filesystem::path& file);

// Reads a whole regular file of at most limit bytes without blocking: a FIFO, a device
// or a directory is refused, not waited on, and a larger file is not read. Nothing,
// with the reason (the system's own where it gave one) in error, otherwise.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::string& error);

std::optional<std::filesystem::path> executable_path();

// The login name of a user id, or "user N" when the system has none.
std::string user_name(unsigned uid);

// Why this user may not write a file or a folder: one rule for every writer of the
// player's files. A folder is written when a file is made, replaced or removed in it,
// which takes write and search permission. The system answers for the effective user
// and groups (owner, group and other bits, ACLs, a read-only file system); root, whom
// it lets write anything, is also held to the owner's write bit, so a mode set to keep
// a file as it is holds under sudo as well. none when it may, and when the path cannot
// be looked at (the write itself then says why). Links are followed.
enum class WriteDenial : std::uint8_t { none, permissions, read_only_file_system };
WriteDenial write_denial(const std::filesystem::path& path);

// Renames from to to only while nothing stands at to: renameat2 with RENAME_NOREPLACE,
// or where the file system refuses that, a hard link to the new name and the old name
// removed. 0, or -1 with errno (EEXIST when the name is taken).
int rename_no_replace_at(int from_directory, const std::string& from, int to_directory, const std::string& to);

// Writes the bytes as a new file in the directory under the first of the names that is
// free when the file is put in place: a temporary as the writers above make, synced,
// then renamed by rename_no_replace_at, so a file another program makes at a name
// meanwhile is passed over, never replaced. names(n) is the n-th name to try (0 first),
// empty when there is none left. The name taken in placed; false with the reason in error
// (and placed empty). shown names the directory in messages.
bool write_new_file_at(int directory, std::span<const std::uint8_t> bytes,
                       const std::function<std::string(int)>& names, const std::filesystem::path& shown,
                       std::string& placed, std::string& error);

}  // namespace ostrel::platform

extern "C" {
// Flat entry points. The returned string belongs to the calling thread and stays
// valid until its next call; null when app is null or nothing resolves.
const char* ostrel_platform_user_data_directory(const char* app);
int ostrel_platform_set_user_data_directory(const char* path);
int ostrel_platform_ensure_user_data_directory(const char* app);
}
