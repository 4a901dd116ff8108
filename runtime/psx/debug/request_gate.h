// The debug server's checks on a request before any command runs, kept apart from
// the server so that they can be fuzzed alone: a request from a web page (an Origin
// header), for another host name, or without this run's token is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/http.h"

namespace psx::debug {

// The header that carries the token: "Authorization: Bearer <token>".
inline constexpr std::string_view kTokenScheme = "Bearer ";

// The refusal of a request, or nothing when it may go on to the command path.
std::optional<ostrel::http::Response> screenRequest(const ostrel::http::Request& request, std::string_view token,
                                                    std::uint16_t port);

// The command line of a body: trailing CR and LF cut, nothing else trimmed.
std::string_view commandLineOf(std::string_view body);
// The lines the connection thread answers itself.
bool isQuitLine(std::string_view line);

// 64 hexadecimal digits from the system's random source; empty when it has none.
std::string makeToken();

}  // namespace psx::debug
