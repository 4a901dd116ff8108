// Invariant violations of the machine model and its hosts: an error line, a host
// backtrace, abort.
#pragma once

#include <string_view>

namespace psx {

[[noreturn]] void fatalStop(std::string_view channel, std::string_view message);

}  // namespace psx
