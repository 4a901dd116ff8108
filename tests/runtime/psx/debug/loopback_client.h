// A bare HTTP client for the debug server tests: a connection to 127.0.0.1 and the
// raw response read until the server closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace psx::test {

// A connected socket, or -1; with a patience in milliseconds, also -1 when the listen
// queue keeps the connection waiting longer.
inline int connectLoopback(std::uint16_t port, long patienceMs = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (patienceMs > 0) {
    const timeval patience{patienceMs / 1000, (patienceMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; closes the socket.
inline std::string readUntilClosed(int fd) {
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return raw;
}

// A loopback port that nothing listens on now, as the kernel hands out for a bind to
// port 0: tests that run side by side (and other programs) do not pick the same one,
// as ports worked out from process ids could.
inline std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// One command line posted to a running program's debug server with its token; the
// response body, or nothing when no connection could be made. A busy machine's game
// thread may not take the line within the server's wait, which then answers that the
// game is busy: the line is sent again, for up to three minutes.
inline std::string postCommand(std::uint16_t port, const std::string& token, const std::string& body) {
  const std::string request = fmt::format(
      "POST /command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}", port,
      token, body.size(), body);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string response = readUntilClosed(fd);
    const std::size_t cut = response.find("\r\n\r\n");
    const std::string reply = cut == std::string::npos ? response : response.substr(cut + 4);
    if (reply != "(debug server: command timed out; game frozen or busy)\n" || std::chrono::steady_clock::now() >= end)
      return reply;
  }
}

// The token file a program's debug server on the port writes under the runtime directory
// (its XDG_RUNTIME_DIR).
inline std::filesystem::path serverTokenFile(const std::filesystem::path& runtimeDirectory, std::uint16_t port) {
  return runtimeDirectory / "tvl" / ("debug-server-token-" + std::to_string(port));
}

// The token, once the starting program has written it: read every 50 ms until the
// limit (generous: a busy machine starts the program slowly); what was read last (not
// 64 characters) when the program never wrote it.
inline std::string waitForServerToken(const std::filesystem::path& runtimeDirectory, std::uint16_t port,
                                      std::chrono::seconds limit = std::chrono::seconds(180)) {
  std::string token;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(serverTokenFile(runtimeDirectory, port));
    std::getline(in, token);
    if (token.size() == 64 || std::chrono::steady_clock::now() >= end) return token;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Polls the program's "frame" verb until its frame count reaches the given one; false
// when it did not within the limit.
inline bool waitForFrame(std::uint16_t port, const std::string& token, long frame,
                         std::chrono::seconds limit = std::chrono::seconds(180)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string reply = postCommand(port, token, "frame");
    if (reply.starts_with("frame=") && std::stol(reply.substr(6)) >= frame) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace psx::test
