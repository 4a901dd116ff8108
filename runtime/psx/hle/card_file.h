// The memory card's file on the host: one raw 131,072-byte card image, opened, checked,
// locked for the run and replaced whole. Its invariant: the file is only ever replaced by
// a whole card image, and never over bytes that would then be lost: what another program
// put there (before a change, or while the change was being synced) goes to a backup
// first, and a backup is never overwritten.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psx::hle {

// The log channel of the memory card, its file and its calls.
inline constexpr const char* kCardChannel = "card";

class CardFile {
 public:
  static constexpr std::uint32_t kImageBytes = 131072;

  // path: the card as the player names it; a symbolic link there is followed to the file,
  // which every change replaces (the link keeps pointing at the card).
  explicit CardFile(std::string path);
  ~CardFile();
  CardFile(const CardFile&) = delete;
  CardFile& operator=(const CardFile&) = delete;

  const std::string& path() const { return path_; }

  // What the file holds: an empty vector when there is no file yet. Nothing, with the
  // reason in error, when the path leads nowhere usable, the file cannot be read, or it
  // is no card (another size, or neither the "MC" header nor all zeros): such a file may
  // be something else, or a card cut short, and is left untouched.
  std::optional<std::vector<std::uint8_t>> open(std::string& error);

  // Takes the lock beside the file for the run. False when another instance holds it or
  // no lock can be taken: inUse() says why for the log, inUseNotice() for the player.
  bool lock();
  const std::string& inUse() const { return inUse_; }
  const std::string& inUseNotice() const { return inUseNotice_; }

  // Why this user may not write the card (ostrel::platform::write_denial): its file, or
  // its folder, where each change's new file is made. Empty when it may.
  struct Protection {
    std::string reason;  // for the log
    std::string notice;  // for the player
  };
  Protection protection() const;

  // What a replacement may lose without a backup besides the image itself: the run's own
  // card before the change (a title's save), or nothing (a state's card, which replaces
  // the player's card; with no file there, the run's own card is kept instead).
  enum class Keep { othersChanges, everything };
  struct Replaced {
    std::optional<std::vector<std::uint8_t>> held;  // the file just before it was replaced; nothing: no file
    std::string backup;    // where what it held is kept; empty when nothing needed keeping
    bool written = false;  // false when the file held the image already
    enum class Failed { nothing, unreadable, backup, write } failed = Failed::nothing;
  };
  // Replaces the file with the image; what would be lost goes to a backup first. Just
  // before the rename the file is looked at again (device, inode and bytes): what another
  // program put there meanwhile is kept the same way, and a file there that is no card
  // stops the change. False, with the file as it stands, when the file cannot be taken
  // for a card, a backup cannot be written or the write fails (done.failed says which).
  bool replace(std::span<const std::uint8_t> image, std::span<const std::uint8_t> own, Keep keep, Replaced& done,
               std::string& error);

  // The bytes to "<card>.<first 16 hex of their SHA-256>.bak", unless that file holds
  // them. A file at that name that holds anything else is kept: the backup then takes the
  // first free "<card>.<hex>.<n>.bak", put in place by a rename that never replaces, so a
  // name taken meanwhile is passed over too.
  bool backUp(std::span<const std::uint8_t> bytes, std::string& backup, std::string& error);

 private:
  struct Held {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::uint8_t> bytes;
  };
  // What the file holds now: nothing when there is no file. False when it cannot be read
  // or is not a card's size (wrongSize).
  bool readHeld(std::optional<Held>& held, bool& wrongSize, std::string& error) const;
  // Whether replacing the file holding these bytes with the image loses nothing.
  static bool spare(std::span<const std::uint8_t> held, std::span<const std::uint8_t> image,
                    std::span<const std::uint8_t> own, Keep keep);

  std::string path_;
  std::string writePath_;  // the file a change replaces: the link's target when path_ is a link
  int lockFd_ = -1;        // "<writePath_>.lock", locked for the run
  std::string inUse_;
  std::string inUseNotice_;
};

}  // namespace psx::hle
