/*
 * Serves the setup screen's two built-in documents from memory and every other path from disk,
 * behind the numeric handles the document layer passes back. Open appends each opened file to
 * files_ and returns its position plus one. Read, Seek and Tell look the handle up through find.
 * Close empties the slot without removing it, so later handles keep their positions. A zero,
 * unknown or closed handle reads nothing, reports position 0 and fails to seek.
 */
#include "setup-ui/file_interface.h"

#include <algorithm>
#include <cstring>

#include "setup-ui/assets.h"

namespace setup_ui {

// Holds its own copy of the text. Reads stop at its end, returning fewer bytes than asked, and 0
// once there.
class SetupFileInterface::MemoryFile : public Base {
 public:
  explicit MemoryFile(std::string_view text) : bytes_(text) {}
  std::size_t read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  bool seek(long offset, int origin) override {
    // Any origin other than SEEK_SET or SEEK_CUR counts from the end. A target before the start or
    // past the end fails and leaves the position as it was; in a 10-byte text, SEEK_END with -4
    // lands at 6.
    const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(position_) : long(bytes_.size());
    const long target = base + offset;
    if (target < 0 || target > long(bytes_.size())) return false;
    position_ = std::size_t(target);
    return true;
  }
  std::size_t tell() override { return position_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

class SetupFileInterface::FileFile : public Base {
 public:
  explicit FileFile(const std::string& path) : stream_(path, std::ios::binary) {}
  bool good() const { return bool(stream_); }
  std::size_t read(void* buffer, std::size_t size) override {
    stream_.read(static_cast<char*>(buffer), std::streamsize(size));
    return std::size_t(stream_.gcount());
  }
  bool seek(long offset, int origin) override {
    // Clears the fail and end-of-file flags first, since a stream left in that state by a short
    // read would refuse to seek.
    stream_.clear();
    const auto way = origin == SEEK_CUR ? std::ios::cur : origin == SEEK_END ? std::ios::end : std::ios::beg;
    stream_.seekg(offset, way);
    return !stream_.fail();
  }
  std::size_t tell() override {
    const auto position = stream_.tellg();
    // tellg gives -1 on a failed stream, which is reported as 0.
    return position < 0 ? 0 : std::size_t(position);
  }

 private:
  std::ifstream stream_;
};

Rml::FileHandle SetupFileInterface::Open(const Rml::String& path) {
  // Only the name after the last slash or backslash is matched, so "ui/setup.rml" also gets the
  // built-in text.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::unique_ptr<Base> file;
  if (name == "setup.rml") {
    file = std::make_unique<MemoryFile>(assets::kDocumentRml);
  } else if (name == "setup.rcss") {
    file = std::make_unique<MemoryFile>(assets::kDocumentRcss);
  } else {
    auto disk = std::make_unique<FileFile>(path);
    // A file that cannot be opened gets handle 0, which the other calls treat as no file.
    if (!disk->good()) return 0;
    file = std::move(disk);
  }
  files_.push_back(std::move(file));
  return files_.size();
}

SetupFileInterface::Base* SetupFileInterface::find(Rml::FileHandle file) const {
  if (file == 0 || file > files_.size()) return nullptr;
  return files_[file - 1].get();
}

void SetupFileInterface::Close(Rml::FileHandle file) {
  if (file == 0 || file > files_.size()) return;
  files_[file - 1].reset();
}

std::size_t SetupFileInterface::Read(void* buffer, std::size_t size, Rml::FileHandle file) {
  Base* f = find(file);
  return f ? f->read(buffer, size) : 0;
}

bool SetupFileInterface::Seek(Rml::FileHandle file, long offset, int origin) {
  Base* f = find(file);
  return f && f->seek(offset, origin);
}

std::size_t SetupFileInterface::Tell(Rml::FileHandle file) {
  Base* f = find(file);
  return f ? f->tell() : 0;
}

}  // namespace setup_ui
