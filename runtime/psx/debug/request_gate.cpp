/*
 * Screens debug server requests in a fixed order (Origin, then Host, then token) and returns the
 * first refusal met; it also trims command bodies and makes the per-run token. Every refusal body
 * begins "refused: ".
 */
#include "runtime/psx/debug/request_gate.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace psx::debug {
namespace {

// Compares without an early exit, so the time taken does not tell how much matched.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

ostrel::http::Response refused(int status, std::string reason, std::string_view why) {
  return ostrel::http::Response::text(status, std::move(reason), std::string("refused: ") + std::string(why) + "\n");
}

}  // namespace

std::optional<ostrel::http::Response> screenRequest(const ostrel::http::Request& request, std::string_view token,
                                                    std::uint16_t port) {
  if (request.header("Origin")) return refused(403, "Forbidden", "requests from web pages are not served");
  const std::string portText = std::to_string(port);
  const std::optional<std::string_view> host = request.header("Host");
  if (!host || (*host != "127.0.0.1:" + portText && *host != "localhost:" + portText)) {
    return refused(403, "Forbidden", "the Host header must name 127.0.0.1 or localhost with this port");
  }
  const std::optional<std::string_view> authorization = request.header("Authorization");
  // An empty token refuses every request. Otherwise the text after the case-sensitive scheme must
  // equal the token byte for byte, with nothing trimmed.
  if (token.empty() || !authorization || !authorization->starts_with(kTokenScheme) ||
      !sameSecret(authorization->substr(kTokenScheme.size()), token)) {
    return refused(401, "Unauthorized", "send 'Authorization: Bearer <token>' with the token file's text");
  }
  return std::nullopt;
}

std::string_view commandLineOf(std::string_view body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  return body;
}

bool isQuitLine(std::string_view line) { return line == "q" || line == "quit" || line == "exit"; }

std::string makeToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom can return fewer bytes than asked, so filling resumes at the offset reached. EINTR
  // retries; any other error gives the empty token.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    // High nibble first: byte 0x3A gives "3a", so 32 bytes make 64 digits.
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return token;
}

}  // namespace psx::debug
