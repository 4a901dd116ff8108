// A byte stream over a TCP socket and IPv4 address text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::net {

enum class ReadOutcome : int { data = 0, closed = 1, timed_out = 2, failed = 3 };

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends every byte; false with "send failed" when the peer stops accepting.
  virtual bool send_all(std::string_view bytes, std::string& error) = 0;
  // One receive of up to 4096 bytes, appended to buffer.
  virtual ReadOutcome read_some(std::string& buffer) = 0;
};

// First dotted part in the top byte.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

class TcpStream final : public ByteStream {
 public:
  // A stream over a socket that stays open when the stream goes away.
  static TcpStream borrow(int socket);
  // An owning stream with 5-second receive and send time-outs.
  static std::optional<TcpStream> connect(const Endpoint& endpoint, std::string& error);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() override;

  int native() const { return socket_; }
  bool send_all(std::string_view bytes, std::string& error) override;
  ReadOutcome read_some(std::string& buffer) override;

 private:
  TcpStream(int socket, bool owns) : socket_(socket), owns_(owns) {}

  int socket_ = -1;
  bool owns_ = false;
};

// "timed out", the caller's closed text, or "receive failed".
std::string describe(ReadOutcome outcome, std::string_view closed_text);

// Exactly four parts of one to three decimal digits, each at most 255.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);
// "host:port" with a dotted address or an IPv4 host name.
std::optional<Endpoint> resolve_endpoint(std::string_view text);
// 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12 and 192.168/16.
bool private_ipv4(std::uint32_t address);

// Sends without raising SIGPIPE, retrying interrupts and partial writes; false
// when the peer accepts nothing or the send fails.
bool send_bytes(int socket, std::string_view bytes);
// Applies receive and send time-outs to a socket.
void set_timeouts(int socket, unsigned milliseconds);

}  // namespace ostrel::net
