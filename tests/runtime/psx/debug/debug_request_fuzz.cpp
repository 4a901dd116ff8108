// Fuzzes the debug server's request screening and the command-line parser: the
// input is cut into header lines and a body, screened, and every word of the body
// goes through each typed getter and the pad-button and path rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/http.h"
#include "runtime/psx/debug/debug_commands.h"
#include "runtime/psx/debug/request_gate.h"
#include "runtime/psx/game/command_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n\n");
  const std::string_view head = input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  ostrel::http::Request request;
  request.method = "POST";
  request.target = "/command";
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    const std::string_view line = rest.substr(0, cut);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  request.body = std::string(body);
  (void)psx::debug::screenRequest(request, "0123456789abcdef", 5959);

  const std::string_view line = psx::debug::commandLineOf(request.body);
  (void)psx::debug::isQuitLine(line);
  const psx::debug::CommandArgs args(line);
  for (std::size_t i = 0; i <= args.count() + 1; ++i) {
    (void)args.word(i);
    (void)args.rest(i);
    (void)args.hex(i);
    (void)args.number(i);
    (void)args.integer(i);
    (void)args.decimal(i);
    (void)psx::debug::padButtonBit(args.word(i));
    if (args.word(i).starts_with("scratch/")) {
      (void)psx::debug::refuseVerbPath(psx::debug::Caller::server, args.word(i));
    }
  }
  return 0;
}
