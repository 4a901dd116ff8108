// mkmovie: writes the demo disc's movie file from the project's sprite picture.
//
//   mkmovie <SPRITE.BIN> <out MOVIE.STR>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/movie_encoder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sprite> <movie>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> sprite{std::istreambuf_iterator<char>(in), {}};
  if (sprite.size() != 16 * 16 * 2) {
    std::fprintf(stderr, "mkmovie: %s holds %zu bytes; a 16 x 16 15-bit sprite is 512\n", argv[1], sprite.size());
    return 1;
  }
  const std::vector<std::uint8_t> movie = movie_encoder::movieFile(sprite);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "mkmovie: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
