/*
 * Checks a CHD image's data against the SHA-1 stored in its header. It reads hunks in order
 * through chd_read and hashes only the first logicalbytes bytes. The optional cancel flag is
 * polled before each hunk, and why receives the reason for any failure.
 */
#include <nettle/sha1.h>

#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "chd/chd.h"

chd_error chd_verify_data(chd_file* chd, std::string* why, const std::atomic<bool>* cancel) {
  const chd_header* h = chd_get_header(chd);
  if (!h) return CHDERR_INVALID_PARAMETER;
  std::vector<std::uint8_t> hunk(h->hunkbytes);
  sha1_ctx ctx;
  sha1_init(&ctx);
  std::uint64_t left = h->logicalbytes;
  for (std::uint32_t n = 0; n < h->totalhunks && left > 0; ++n) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      if (why) *why = "the check was cancelled";
      return CHDERR_INVALID_PARAMETER;
    }
    const chd_error err = chd_read(chd, n, hunk.data());
    if (err != CHDERR_NONE) {
      if (why) *why = chd_last_message(chd);
      return err;
    }
    // The last hunk may run past the logical size: 10000 logical bytes in 4096-byte hunks hash
    // 4096, 4096, then 1808.
    const std::size_t take = left < hunk.size() ? std::size_t(left) : hunk.size();
    sha1_update(&ctx, take, hunk.data());
    left -= take;
  }
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof digest, digest);
  if (std::memcmp(digest, h->rawsha1, sizeof digest) != 0) {
    if (why)
      *why = fmt::format("data SHA-1 {:02x} does not match the header's {:02x}", fmt::join(digest, ""),
                         fmt::join(h->rawsha1, ""));
    return CHDERR_INVALID_DATA;
  }
  return CHDERR_NONE;
}
