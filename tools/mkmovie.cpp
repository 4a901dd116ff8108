// mkmovie: writes the demo disc's movie file from the project's sprite picture, as
// mkdisc's payload and as the ISO image's stand-in of the same sector count.
//
//   mkmovie <SPRITE.BIN> <out payload> <out stand-in>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tools/movie_encoder.h"
#include "tools/xa_encoder.h"

namespace {

bool write(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out.flush()) return true;
  std::fprintf(stderr, "mkmovie: cannot write %s\n", path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <sprite> <payload> <stand-in>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> sprite{std::istreambuf_iterator<char>(in), {}};
  if (sprite.size() != 16 * 16 * 2) {
    std::fprintf(stderr, "mkmovie: %s holds %zu bytes; a 16 x 16 15-bit sprite is 512\n", argv[1], sprite.size());
    return 1;
  }
  std::vector<std::uint8_t> payload;
  try {
    payload = movie_encoder::moviePayload(sprite);
  } catch (const std::length_error& e) {
    std::fprintf(stderr, "mkmovie: %s\n", e.what());
    return 1;
  }
  const std::size_t sectors = payload.size() / xa_encoder::kPayloadBytes;
  return write(argv[2], payload) && write(argv[3], std::vector<std::uint8_t>(sectors * 2048, 0)) ? 0 : 1;
}
