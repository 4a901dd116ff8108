// Writes the state fuzz target's starting corpus: a whole state of the fuzz machine
// and cut copies of it, and each machine section's payload behind its index.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/psx/state/fuzz_machine.h"

namespace {

bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::vector<std::uint8_t> whole = statefuzz::seed();
  if (whole.empty()) {
    std::fprintf(stderr, "the fuzz machine could not be saved\n");
    return 1;
  }
  bool ok = write(out / "whole.state", whole);
  ok = ok && write(out / "header.state", {whole.begin(), whole.begin() + 16});
  ok = ok && write(out / "half.state", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)});
  // One input per machine section: its index, then its payload.
  for (std::size_t i = 0; i < 15; ++i) {
    std::vector<std::uint8_t> input{static_cast<std::uint8_t>(i)};
    const auto payload = statefuzz::sectionOfSeed(i);
    input.insert(input.end(), payload.begin(), payload.end());
    ok = ok && write(out / ("section-" + std::to_string(i)), input);
  }
  return ok ? 0 : 1;
}
