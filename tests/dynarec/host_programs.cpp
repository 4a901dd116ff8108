// The C guest programs compiled for the host: their return values are the
// expected results of the guest runs.
#include <cstdint>

namespace dyntest::host {

namespace sort {
#define main sort_main
#include "tests/guest/programs/sort.c"
#undef main
}  // namespace sort

namespace recursion {
#define main recursion_main
#include "tests/guest/programs/recursion.c"
#undef main
}  // namespace recursion

namespace checksum {
#define main checksum_main
#include "tests/guest/programs/checksum.c"
#undef main
}  // namespace checksum

uint32_t sortResult() { return sort::sort_main(); }
uint32_t recursionResult() { return recursion::recursion_main(); }
uint32_t checksumResult() { return checksum::checksum_main(); }

}  // namespace dyntest::host
