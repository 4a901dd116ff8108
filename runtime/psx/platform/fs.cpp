#include "runtime/psx/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ostrel/log.h"

namespace psx::platform::Fs {

namespace stdfs = std::filesystem;

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::path(path), ec) && !ec;
}

bool ensureParentDirs(const std::string& path) {
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  return !ec;
}

bool writeFile(const std::string& path, const void* data, std::size_t size, std::string& error) {
  if (!ensureParentDirs(path)) {
    error = "cannot create the directory for '" + path + "'";
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot open '" + path + "' for writing";
    return false;
  }
  const bool wrote = writeAll(fd, static_cast<const std::uint8_t*>(data), size);
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    ::unlink(path.c_str());
    error = "writing " + std::to_string(size) + " bytes to '" + path + "' failed";
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open '" + path + "' for reading";
    return std::nullopt;
  }
  struct stat st {};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // A directory opens but has no byte size worth reading.
  if (end < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    error = "cannot size '" + path + "'";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) {
    error = "read of '" + path + "' failed part way through";
    return std::nullopt;
  }
  return bytes;
}

std::string findFirstWithExtension(const std::string& directory, const std::string& extension) {
  const std::string wanted = lowerAscii(extension);
  std::vector<std::string> found;
  std::error_code ec;
  stdfs::directory_iterator it(stdfs::path(directory), ec);
  if (ec) return {};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || lowerAscii(name.substr(dot)) != wanted) continue;
    found.push_back(it->path().string());
  }
  if (found.empty()) return {};
  // Directory order is the file system's; name order is the same on every run.
  std::sort(found.begin(), found.end());
  if (found.size() > 1) ostrel::warn("fs", "multiple {} candidates in {}; using {}", extension, directory, found[0]);
  return found[0];
}

}  // namespace psx::platform::Fs
