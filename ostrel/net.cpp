/*
 * Carries bytes over IPv4 TCP sockets and converts IPv4 addresses between dotted text and 32-bit
 * numbers. An Endpoint holds the address with the first dotted part in the top byte, and connect
 * converts it to network order. TcpStream either owns its socket and closes it on destruction, or
 * borrows it and leaves it open. Moving a stream passes that ownership along, so exactly one
 * object closes a socket.
 */
#include "ostrel/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::net {

// Loops until every byte has been handed to the kernel. A short send only advances the offset, and
// the next call resumes from there.
bool send_bytes(int socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int socket, unsigned milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // Splits the milliseconds into whole seconds and leftover microseconds: 1500 gives 1 s and
  // 500000 µs, and 5000 gives 5 s and 0 µs.
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The stream is made non-owning, so its destructor leaves the socket open.
TcpStream TcpStream::borrow(int socket) { return TcpStream(socket, false); }

std::optional<TcpStream> TcpStream::connect(const Endpoint& endpoint, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a socket";
    return std::nullopt;
  }
  // The owning stream is created before the remaining steps, so every early return below closes
  // the socket through its destructor.
  TcpStream stream(fd, true);
  set_timeouts(fd, 5000);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.port);
  // The endpoint's address is in host order, so it is converted with htonl, just as the port is
  // with htons.
  addr.sin_addr.s_addr = htonl(endpoint.address);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = "cannot connect to " + format_ipv4(endpoint.address) + ":" + std::to_string(endpoint.port);
    return std::nullopt;
  }
  return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : socket_(other.socket_), owns_(other.owns_) {
  other.socket_ = -1;
  other.owns_ = false;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The self-check prevents closing the very socket that is being taken over.
    if (owns_ && socket_ >= 0) ::close(socket_);
    socket_ = other.socket_;
    owns_ = other.owns_;
    other.socket_ = -1;
    other.owns_ = false;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (owns_ && socket_ >= 0) ::close(socket_);
}

bool TcpStream::send_all(std::string_view bytes, std::string& error) {
  // An empty send succeeds without any system call.
  if (bytes.empty()) return true;
  if (send_bytes(socket_, bytes)) return true;
  error = "send failed";
  return false;
}

ReadOutcome TcpStream::read_some(std::string& buffer) {
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(socket_, piece, sizeof piece, 0);
    if (n > 0) {
      buffer.append(piece, static_cast<std::size_t>(n));
      return ReadOutcome::data;
    }
    if (n == 0) return ReadOutcome::closed;
    if (errno == EINTR) continue;
    // When a receive time-out set by set_timeouts expires, recv fails with EAGAIN or EWOULDBLOCK,
    // and this is reported as timed_out rather than failed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::timed_out;
    return ReadOutcome::failed;
  }
}

std::string describe(ReadOutcome outcome, std::string_view closed_text) {
  switch (outcome) {
    case ReadOutcome::timed_out: return "timed out";
    case ReadOutcome::closed: return std::string(closed_text);
    // Both data and failed fall through to this case.
    default: return "receive failed";
  }
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The limit of three digits keeps value at or below 999, so it cannot overflow before the
      // range check.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<Endpoint> resolve_endpoint(std::string_view text) {
  // The last colon splits host from port, and a leading colon means the host is empty.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits keeps the port at or below 99999 before the range check below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  const std::string host(text.substr(0, colon));
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(port);
  // Dotted text is used directly, and only other host text goes to the resolver.
  if (auto dotted = parse_ipv4(host)) {
    endpoint.address = *dotted;
    return endpoint;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 result of the lookup is used.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  endpoint.address = ntohl(in->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return endpoint;
}

bool private_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t base, int bits) { return (a >> (32 - bits)) == (base >> (32 - bits)); };
  return in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0x7F000000u, 8) || in(0xA9FE0000u, 16) ||
         in(0xAC100000u, 12) || in(0xC0A80000u, 16);
}

}  // namespace ostrel::net
