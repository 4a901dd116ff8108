/*
 * Computes SHA-256 and SHA-512 with one Hasher template whose Traits supply the word type, round
 * count, constant tables and rotation amounts. Hasher keeps eight state words, a partial-block
 * buffer and a byte count. update fills the buffer and compresses each full block; finish pads,
 * appends the bit length and emits the state big-endian. finish pads the buffer in place, so it
 * comes once, after the last update. The public functions wrap Hasher for spans, string views and
 * files. File hashing streams 64 KiB reads and reports open and read failures through error.
 */
#include "ostrel/content.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ostrel/text.h"

namespace ostrel::content {
namespace {

// Added one per round in compress through Sha256Traits::kK.
constexpr std::uint32_t kK256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// Copied into h_ by the Hasher constructor as the SHA-256 starting state.
constexpr std::uint32_t kH256[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// Added one per round in compress through Sha512Traits::kK.
constexpr std::uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// Copied into h_ by the Hasher constructor as the SHA-512 starting state.
constexpr std::uint64_t kH512[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

template <typename W>
constexpr W rotr(W x, int n) {
  // n must lie between 1 and the word width minus 1, because a shift by the full width is
  // undefined in C++. Every call site passes a constant inside that range.
  return static_cast<W>((x >> n) | (x << (sizeof(W) * 8 - n)));
}

// The two algorithms share everything but word width, round count and the
// sigma rotations; Traits supplies those.
struct Sha256Traits {
  using Word = std::uint32_t;
  static constexpr int kRounds = 64;
  static constexpr const Word* kK = kK256;
  static constexpr const Word* kH = kH256;
  static Word big_sigma0(Word x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
  static Word big_sigma1(Word x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
  static Word small_sigma0(Word x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
  static Word small_sigma1(Word x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
};

struct Sha512Traits {
  using Word = std::uint64_t;
  static constexpr int kRounds = 80;
  static constexpr const Word* kK = kK512;
  static constexpr const Word* kH = kH512;
  static Word big_sigma0(Word x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
  static Word big_sigma1(Word x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
  static Word small_sigma0(Word x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
  static Word small_sigma1(Word x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
};

template <typename Traits>
class Hasher {
 public:
  using Word = typename Traits::Word;
  // SHA-256 gives 4-byte words, 64-byte blocks and a 32-byte digest; SHA-512 gives 8, 128 and 64.
  static constexpr std::size_t kWordBytes = sizeof(Word);
  static constexpr std::size_t kBlock = 16 * kWordBytes;
  static constexpr std::size_t kDigest = 8 * kWordBytes;

  Hasher() {
    for (int i = 0; i < 8; ++i) h_[i] = Traits::kH[i];
  }

  // Example with SHA-256: with used_ = 10, adding 100 bytes takes 54 to complete the buffered
  // block and compresses it. The remaining 46 are less than a block, so they are buffered and
  // used_ becomes 46.
  void update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    if (used_ > 0) {
      const std::size_t take = std::min(size, kBlock - used_);
      std::memcpy(buffer_ + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
      // Here take equalled size, so all input is buffered and nothing is left to compress.
      if (used_ < kBlock) return;
      compress(buffer_);
      used_ = 0;
    }
    // Whole blocks are compressed straight from the caller's data without copying.
    while (size >= kBlock) {
      compress(data);
      data += kBlock;
      size -= kBlock;
    }
    if (size > 0) {
      std::memcpy(buffer_, data, size);
      used_ = size;
    }
  }

  std::array<std::uint8_t, kDigest> finish() {
    // The message length in bits, kept modulo 2^64.
    const std::uint64_t bits = total_ * 8;
    // Always fits, because update never leaves used_ equal to kBlock.
    buffer_[used_++] = 0x80;
    const std::size_t length_field = 2 * kWordBytes;  // 64 or 128 bits
    // Example with SHA-256: 60 buffered bytes plus the 0x80 make used_ 61, above 56. That block is
    // zero-filled and compressed, and the length goes into a second, all-zero block.
    if (used_ > kBlock - length_field) {
      std::memset(buffer_ + used_, 0, kBlock - used_);
      compress(buffer_);
      used_ = 0;
    }
    std::memset(buffer_ + used_, 0, kBlock - used_);
    // The high half of SHA-512's 128-bit length stays zero.
    for (int i = 0; i < 8; ++i) {
      // Writes the 64-bit bit count big-endian into the block's last 8 bytes.
      buffer_[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    compress(buffer_);
    std::array<std::uint8_t, kDigest> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t b = 0; b < kWordBytes; ++b) {
        // Each state word is emitted most significant byte first.
        out[i * kWordBytes + b] = static_cast<std::uint8_t>(h_[i] >> (8 * (kWordBytes - 1 - b)));
      }
    }
    return out;
  }

 private:
  void compress(const std::uint8_t* block) {
    Word w[Traits::kRounds];
    for (int i = 0; i < 16; ++i) {
      Word v = 0;
      // Loads each message word big-endian.
      for (std::size_t b = 0; b < kWordBytes; ++b) v = static_cast<Word>((v << 8) | block[i * kWordBytes + b]);
      w[i] = v;
    }
    for (int i = 16; i < Traits::kRounds; ++i) {
      // Expands the 16 loaded words into one schedule word per round.
      w[i] = Traits::small_sigma1(w[i - 2]) + w[i - 7] + Traits::small_sigma0(w[i - 15]) + w[i - 16];
    }
    Word a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < Traits::kRounds; ++i) {
      // ch takes each bit from f where e has a 1 and from g where e has a 0; maj takes the
      // majority of a, b and c.
      const Word ch = (e & f) ^ (~e & g);
      const Word maj = (a & b) ^ (a & c) ^ (b & c);
      const Word t1 = h + Traits::big_sigma1(e) + ch + Traits::kK[i] + w[i];
      const Word t2 = Traits::big_sigma0(a) + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      // Shifts the eight working words down by one, with e and a receiving the new mixed values.
      a = t1 + t2;
    }
    // Adds the block's result into the running state. Unsigned wraparound gives addition modulo
    // 2^32 or 2^64.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  // h_ is the running state. buffer_ holds used_ bytes of an incomplete block, and used_ stays
  // below kBlock between calls. total_ counts every byte passed to update.
  Word h_[8];
  std::uint8_t buffer_[kBlock];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

template <typename Traits>
auto digest_span(std::span<const std::uint8_t> bytes) {
  Hasher<Traits> hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finish();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

template <typename Traits>
auto digest_file(const std::string& path, std::string& error, const char* name)
    -> std::optional<std::array<std::uint8_t, Hasher<Traits>::kDigest>> {
  // The unique_ptr closes the file on every return path.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = std::string("cannot open file for ") + name + ": " + path;
    return std::nullopt;
  }
  Hasher<Traits> hasher;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got > 0) hasher.update(buffer.data(), got);
    // A short read ends the loop. A file of exactly 65536 bytes needs a second read that returns
    // 0.
    if (got < buffer.size()) break;
  }
  // A short read caused by an error rather than end of file fails the whole digest.
  if (!std::feof(file.get()) || std::ferror(file.get())) {
    error = std::string("cannot read file for ") + name + ": " + path;
    return std::nullopt;
  }
  // Cleared so that a caller reusing the string sees no stale reason after success.
  error.clear();
  return hasher.finish();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  // Views the characters as bytes without copying. Only the view's own bytes are hashed, with no
  // terminator.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return digest_span<Sha256Traits>(bytes); }
Sha512Digest sha512(std::span<const std::uint8_t> bytes) { return digest_span<Sha512Traits>(bytes); }
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
Sha512Digest sha512(std::string_view bytes) { return sha512(as_bytes(bytes)); }

std::optional<Sha256Digest> sha256_file(const std::string& path, std::string& error) {
  return digest_file<Sha256Traits>(path, error, "SHA-256");
}

std::optional<Sha512Digest> sha512_file(const std::string& path, std::string& error) {
  return digest_file<Sha512Traits>(path, error, "SHA-512");
}

// Both hex functions delegate to text::hex.
std::string sha256_hex(const Sha256Digest& digest) { return text::hex(digest); }
std::string sha512_hex(const Sha512Digest& digest) { return text::hex(digest); }

}  // namespace ostrel::content
