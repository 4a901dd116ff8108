// Hunk decoding per CD codec, and streaming through the disc's hunk cache. The images
// are made once by chdman from a text-like data track and a tone audio track.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "runtime/psx/cd/hunk_reader.h"

// Passed to posix_spawnp so that chdman inherits this process's environment.
extern char** environ;

namespace {

// Each track holds this many 2352-byte frames; an audio frame is 588 stereo 16-bit samples, which
// is also 2352 bytes (588 × 4).
constexpr std::uint32_t kFrames = 2000;

// Built once, on first use through images(). It writes both tracks and a cue sheet into a fresh
// temporary directory, then runs chdman once per codec. paths maps each codec name to its output
// file whether or not chdman succeeded, so a missing image shows up only when open() returns an
// empty handle.
struct Images {
  std::filesystem::path dir;
  std::map<std::string, std::string> paths;

  Images() {
    char pattern[] = "/tmp/tvl-chd-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::ofstream data(dir / "d.bin", std::ios::binary), audio(dir / "a.bin", std::ios::binary);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      std::string s;
      while (s.size() < 2352) s += "sector " + std::to_string(i) + " of the data track, quick brown fox\n";
      data.write(s.data(), 2352);
      for (std::uint32_t k = 0; k < 588; ++k) {
        // t counts samples across the whole track, so the two tones run on unbroken from one frame
        // to the next.
        const double t = double(i) * 588 + k;
        const std::int16_t v[2] = {std::int16_t(9000 * std::sin(t * 0.031)), std::int16_t(7000 * std::sin(t * 0.017))};
        audio.write(reinterpret_cast<const char*>(v), 4);
      }
    }
    data.close();
    audio.close();
    std::ofstream(dir / "p.cue") << "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                    "FILE \"a.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    for (const char* codec : {"cdlz", "cdzl", "cdfl"}) {
      const std::string out = (dir / (std::string(codec) + ".chd")).string();
      const std::string cue = (dir / "p.cue").string();
      const char* argv[] = {"chdman", "createcd", "-i", cue.c_str(), "-o", out.c_str(), "-c", codec, "-f", nullptr};
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      // stdout and stderr go to /dev/null so chdman's progress output does not mix with the
      // benchmark report.
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      const int started = posix_spawnp(&pid, "chdman", &quiet, nullptr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&quiet);
      // If chdman cannot be started there is nothing to wait for, and the path is recorded anyway.
      if (started == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
      }
      paths[codec] = out;
    }
  }
  // Runs at static destruction and removes the directory with every image in it.
  ~Images() { std::filesystem::remove_all(dir); }
};

const Images& images() {
  static Images set;
  return set;
}

// f starts null, so the handle is empty unless chd_open fills it in; decode tests for that.
chd_handle open(const std::string& path) {
  chd_file* f = nullptr;
  chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f);
  return chd_handle(f);
}

// range(0): 0 data hunks, 1 audio hunks.
void decode(benchmark::State& state, const char* codec) {
  const chd_handle chd = open(images().paths.at(codec));
  if (!chd) {
    state.SkipWithError("no image");
    return;
  }
  // Both tracks have the same frame count, so the code treats the first half of the hunks as data
  // and the second half as audio; range(0) picks which half first points at.
  const std::uint32_t hunks = chd_get_header(chd.get())->totalhunks / 2;
  const std::uint32_t first = state.range(0) ? hunks : 0;
  std::vector<std::uint8_t> buffer(chd_get_header(chd.get())->hunkbytes);
  std::uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chd_read(chd.get(), first + n, buffer.data()));
    // n cycles through 0 to hunks - 2: with 100 hunks per half it reads offsets 0 to 98, then
    // wraps to 0.
    n = (n + 1) % (hunks - 1);
  }
  // Counts one full decoded hunk per read.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buffer.size()));
}
BENCHMARK_CAPTURE(decode, cdlz, "cdlz")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(decode, cdzl, "cdzl")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(decode, cdfl, "cdfl")->Arg(0)->Arg(1);

// Sequential lookups through the cache with its four read-ahead workers.
void stream(benchmark::State& state) {
  const std::string path = images().paths.at("cdzl");
  const chd_handle chd = open(path);
  psx::cd::HunkReader reader(chd.get(), path);
  const std::uint32_t hunks = reader.totalHunks();
  std::uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.hunk(n).data);
    // Walks the hunks in order and wraps to 0 after the last, so the read-ahead always has a next
    // hunk to fetch.
    n = (n + 1) % hunks;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * reader.hunkBytes());
}
BENCHMARK(stream);

}  // namespace
