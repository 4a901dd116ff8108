// A bare HTTP client for the debug server tests: a connection to 127.0.0.1 and the
// raw response read until the server closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace psx::test {

// A connected socket, or -1.
inline int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One command line posted to a running program's debug server with its token; the
// response body, or nothing when no connection could be made.
inline std::string postCommand(std::uint16_t port, const std::string& token, const std::string& body) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  const std::string request = fmt::format(
      "POST /command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}", port,
      token, body.size(), body);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string response = readUntilClosed(fd);
  const std::size_t cut = response.find("\r\n\r\n");
  return cut == std::string::npos ? response : response.substr(cut + 4);
}

// The token file a program's debug server on the port writes under the runtime directory
// (its XDG_RUNTIME_DIR).
inline std::filesystem::path serverTokenFile(const std::filesystem::path& runtimeDirectory, std::uint16_t port) {
  return runtimeDirectory / "tvl" / ("debug-server-token-" + std::to_string(port));
}

// The token, once the starting program has written it: tries reads 50 ms apart; what was
// read last (not 64 characters) when the program never wrote it.
inline std::string waitForServerToken(const std::filesystem::path& runtimeDirectory, std::uint16_t port,
                                      int tries = 200) {
  std::string token;
  for (int i = 0; i < tries && token.size() != 64; ++i) {
    std::ifstream in(serverTokenFile(runtimeDirectory, port));
    std::getline(in, token);
    if (token.size() != 64) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return token;
}

}  // namespace psx::test
