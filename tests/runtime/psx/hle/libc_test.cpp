// The A0 string, memory and printf services, and the B0/C0 dispatch table.
#include <deque>

#include "runtime/psx/hle/libc.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

// Two guest string buffers 256 bytes apart, used as source and destination.
constexpr std::uint32_t kS1 = 0x80100000;
constexpr std::uint32_t kS2 = 0x80100100;

class LibcTest : public HleFixture {};

// A0:0x10 and A0:0x11 must agree on every case. "-12" yields two's-complement 0xFFFFFFF4, and
// "4294967297" is 2^32+1, which wraps to 1.
TEST_F(LibcTest, AtoiSkipsSpaceTakesSignAndStopsAtTheFirstNonDigit) {
  const struct {
    const char* text;
    std::uint32_t value;
  } cases[] = {{"  -12x", 0xFFFFFFF4}, {"+7", 7}, {"abc", 0}, {"\t\n\v\f\r 42", 42}, {"4294967297", 1}, {"-", 0}};
  for (const auto& c : cases) {
    putString(kS1, c.text);
    EXPECT_EQ(call('A', 0x10, kS1), c.value) << c.text;
    EXPECT_EQ(call('A', 0x11, kS1), c.value) << c.text;
  }
}

// Results are byte differences taken as unsigned. "ab" against "abc" gives 0 - 'c' = -99, and
// "\xff" against "a" gives 255 - 97 = 158, positive rather than negative. With n = 3, "abcX" and
// "abcY" stop before the differing byte and compare 0.
TEST_F(LibcTest, StringComparesAnswerTheUnsignedByteDifference) {
  const struct {
    const char* a;
    const char* b;
    std::uint32_t n;
    std::int32_t cmp;
    std::int32_t ncmp;
  } cases[] = {{"abc", "abd", 3, -1, -1},     {"ab", "abc", 3, -99, -99}, {"abc", "abc", 9, 0, 0},
               {"abcX", "abcY", 3, -1, 0},     {"\xff", "a", 1, 0xFF - 'a', 0xFF - 'a'}, {"", "", 0, 0, 0}};
  for (const auto& c : cases) {
    putString(kS1, c.a);
    putString(kS2, c.b);
    EXPECT_EQ(static_cast<std::int32_t>(call('A', 0x17, kS1, kS2)), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(static_cast<std::int32_t>(call('A', 0x18, kS1, kS2, c.n)), c.ncmp) << c.a << " " << c.b;
  }
}

TEST_F(LibcTest, CopiesAppendsAndMeasuresStrings) {
  putString(kS1, "tar");
  putString(kS2, "volo");
  // A0:0x15 appends and returns the destination; A0:0x1B then measures 7, and A0:0x19 copies and
  // returns its destination.
  EXPECT_EQ(call('A', 0x15, kS1, kS2), kS1);
  EXPECT_EQ(getString(kS1), "tarvolo");
  EXPECT_EQ(call('A', 0x1B, kS1), 7u);
  EXPECT_EQ(call('A', 0x19, kS2 + 16, kS1), kS2 + 16);
  EXPECT_EQ(getString(kS2 + 16), "tarvolo");
  EXPECT_EQ(call('A', 0x25, 'q'), static_cast<std::uint32_t>('Q'));
  // 0x161 is not 'a' (0x61) as a whole word, so it comes back unchanged.
  EXPECT_EQ(call('A', 0x25, 0x161), 0x161u);  // the whole word is compared
}

TEST_F(LibcTest, MemoryMovesHandleOverlapInBothDirections) {
  putString(kS1, "0123456789");
  EXPECT_EQ(call('A', 0x27, kS1 + 2, kS1, 5), kS1 + 2);  // forward overlap copies from the end
  EXPECT_EQ(getString(kS1), "0101234789");
  putString(kS1, "0123456789");
  // The backward-overlapping move copies "23456" to the start, giving "2345656789".
  call('A', 0x2C, kS1, kS1 + 2, 5);
  EXPECT_EQ(getString(kS1), "2345656789");
  putString(kS1, "0123456789");
  call('A', 0x2A, kS1 + 1, kS1, 4);  // memcpy copies from the start
  // A front-to-back copy onto an overlapping destination repeats '0' into each of the next four
  // bytes.
  EXPECT_EQ(getString(kS1), "0000056789");
  call('A', 0x2B, kS1, 'z', 3);
  EXPECT_EQ(getString(kS1), "zzz0056789");
  // Zeroing 20 bytes from kS1+3 cuts the string to "zzz".
  call('A', 0x28, kS1 + 3, 20);
  EXPECT_EQ(getString(kS1), "zzz");
  EXPECT_EQ(call('A', 0x1A, kS1, kS2, 0), 0u);
  putString(kS2, "zzy");
  // "zzz" against "zzy" over 3 bytes gives 'z' - 'y' = 1; length 0 gave 0.
  EXPECT_EQ(call('A', 0x1A, kS1, kS2, 3), 1u);
}

// Seeding with 1 and stepping once stores 1*1103515245 + 12345 = 1103527590 in the seed word at
// 0x80009010. The result is (1103527590 >> 16) & 0x7FFF = 16838.
TEST_F(LibcTest, RandFollowsTheSeedWord) {
  EXPECT_EQ(call('A', 0x30, 1), 0u);
  EXPECT_EQ(call('A', 0x2F), 16838u);
  EXPECT_EQ(peek32(0x80009010), 1103527590u);
}

TEST_F(LibcTest, SetjmpSavesTheCalleeSavedRegisters) {
  reg(kRa) = 0x80010100;
  reg(kSp) = 0x801FFF00;
  reg(kFp) = 0x801FFF10;
  reg(kGp) = 0x80020000;
  for (std::uint32_t i = 0; i < 8; ++i) reg(kS0 + i) = 0x5000 + i;
  // A0:0x13 returns 0 and stores ra, sp, fp, s0..s7 and gp at offsets 0, 4, 8, 12..40 and 44.
  EXPECT_EQ(call('A', 0x13, kS1), 0u);
  EXPECT_EQ(peek32(kS1), 0x80010100u);
  EXPECT_EQ(peek32(kS1 + 4), 0x801FFF00u);
  EXPECT_EQ(peek32(kS1 + 8), 0x801FFF10u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(peek32(kS1 + 12 + 4 * i), 0x5000 + i);
  EXPECT_EQ(peek32(kS1 + 44), 0x80020000u);
}

TEST_F(LibcTest, OnlyLibcLeavesLeaveHostStateAlone) {
  // A0:0x17 is reported as not keeping host state while A0:0x33 and B0:0x17 are, and libcLeaf
  // gives no entry for 0x16 or 0x31.
  EXPECT_FALSE(Hle::biosCallKeepsHostState('A', 0x17));
  EXPECT_TRUE(Hle::biosCallKeepsHostState('A', 0x33));
  EXPECT_TRUE(Hle::biosCallKeepsHostState('B', 0x17));
  EXPECT_EQ(libcLeaf(0x16), nullptr);
  EXPECT_EQ(libcLeaf(0x31), nullptr);
}

// Arguments are consumed front to back, and a missing one reads as 0. A string argument at address
// 1 reads "hi"; any other address reads "?".
std::string guestFormat(std::string_view format, std::deque<std::uint32_t> args) {
  auto next = [&]() -> std::uint32_t {
    if (args.empty()) return 0;
    const std::uint32_t v = args.front();
    args.pop_front();
    return v;
  };
  auto str = [](std::uint32_t address) { return address == 1 ? std::string("hi") : std::string("?"); };
  return formatGuestPrintf(format, next, str);
}

// %c prints only the low byte, so 0x141 gives 'A', and %.2f turns the integer 3 into "3.00". A
// refused conversion is copied as text without consuming an argument: in "%*d|%d" the %d takes 9,
// and in "%65d|%64d" the %64d takes 1.
TEST(GuestPrintf, FormatsTheAcceptedConversionsAndCopiesEverythingElse) {
  const struct {
    const char* format;
    std::deque<std::uint32_t> args;
    const char* line;
  } cases[] = {
      {"%d %s", {0xFFFFFFFF, 1}, "-1 hi"},
      {"%u|%x|%X|%o|%i", {0xFFFFFFFF, 255, 255, 8, 5}, "4294967295|ff|FF|10|5"},
      {"%-4d|%04x|%+d|% d|%#x", {7, 0xA, 3, 3, 16}, "7   |000a|+3| 3|0x10"},
      {"[%5s][%.1s][%c]", {1, 1, 0x141}, "[   hi][h][A]"},
      {"100%%", {}, "100%"},
      {"%.2f %g", {3, 10}, "3.00 10"},
      // No length modifier, star, %n or pointer reaches the host formatter.
      {"%ld", {5}, "%ld"},
      {"%*d|%d", {9, 4}, "%*d|9"},
      {"%n%d", {6}, "%n%d"},
      {"%p", {6}, "%p"},
      {"%hhx", {6}, "%hhx"},
      // Widths and precisions above 64 are refused as text.
      {"%65d|%64d", {1, 2}, "%65d|                                                               1"},
      {"%.65s", {1}, "%.65s"},
      {"%99999999999d", {1}, "%99999999999d"},
      // A format that ends inside a conversion ends the line there.
      {"ab%", {}, "ab"},
      {"ab%-----------------------------------", {}, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(guestFormat(c.format, c.args), c.line) << c.format;
}

// Seventeen width-64 fields make 1088 characters and 2000 literal x's make 2000; both are cut to
// 1023.
TEST(GuestPrintf, TheLineStopsAt1023Characters) {
  EXPECT_EQ(guestFormat("%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d%64d", {}).size(), 1023u);
  EXPECT_EQ(guestFormat(std::string(2000, 'x'), {}).size(), 1023u);
}

// The format pointer occupies a0, so a1..a3 carry 1, 2, 3. The fourth and fifth values come from
// sp+16 and sp+20, past the 16 bytes reserved for the four register arguments. The trailing
// newline ends the entry and is not logged.
TEST_F(LibcTest, PrintfTakesArgumentsFromRegistersThenTheStack) {
  putString(kS1, "%d %d %d %d %d\n");
  reg(kSp) = 0x801FFE00;
  poke32(0x801FFE00 + 16, 4);
  poke32(0x801FFE00 + 20, 5);
  call('A', 0x3F, kS1, 1, 2, 3);
  EXPECT_TRUE(logged("[guest] 1 2 3 4 5"));
  EXPECT_FALSE(logged("5\n"));
}

// B0:0x3F returns 0 and logs the ESC byte as \x1B, so it cannot act on the terminal.
TEST_F(LibcTest, PutsLogsTheGuestLineEscaped) {
  putString(kS1, "hello\x1b world\n");
  EXPECT_EQ(call('B', 0x3F, kS1), 0u);
  EXPECT_TRUE(logged("hello\\x1B world"));
}

// The guest's lines are the log's lines: its own line end is taken, every other newline
// starts an entry, tabs stay and what could act on the terminal does not.
TEST_F(LibcTest, GuestTextOfSeveralLinesIsOneEntryPerLine) {
  const struct {
    char vector;
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {'A', "text\n\n", {"[guest] text", "[guest] "}},
      {'A', "score\t%d\nlives\t%d\n", {"[guest] score\t1", "[guest] lives\t2"}},
      {'B', "a\r\nb\x1b[2J", {"[guest] a\\x0D", "[guest] b\\x1B[2J"}},
      {'B', "\n", {"[guest] "}},
  };
  for (const auto& c : cases) {
    log.reset();  // one sink at a time
    log = std::make_unique<psx::test::LogCapture>();
    putString(kS1, c.text);
    call(c.vector, 0x3F, kS1, 1, 2);
    std::vector<std::string> bodies;
    for (const auto& entry : log->entries()) {
      // Each entry's text carries a 27-character prefix before its body; only bodies beginning
      // "[guest]" are compared.
      if (entry.text.substr(27).starts_with("[guest]")) bodies.push_back(entry.text.substr(27));
    }
    EXPECT_EQ(bodies, c.lines) << c.text;
  }
}

TEST_F(LibcTest, DispatchTableAnswers) {
  // B0:0x0E answers 0xFF000000 and logs its four arguments in hex with the caller address.
  EXPECT_EQ(call('B', 0x0E, 1, 2, 3, 4), 0xFF000000u);
  EXPECT_EQ(call('B', 0x0F), 1u);
  EXPECT_EQ(call('B', 0x10, 0x1234), 0x1234u);
  EXPECT_EQ(call('B', 0x4B), 1u);
  EXPECT_EQ(call('C', 0x08), 0u);
  EXPECT_EQ(call('A', 0x44), 0u);
  // C0 0x05, 0x1D and 0x04, and the unassigned numbers below, are not served: dispatchBios returns
  // false.
  for (const std::uint32_t n : {0x05u, 0x1Du, 0x04u}) EXPECT_FALSE(hle().dispatchBios('C', n)) << n;
  EXPECT_FALSE(hle().dispatchBios('A', 0x99));  // no card wired: not served
  EXPECT_FALSE(hle().dispatchBios('B', 0x99));
  EXPECT_FALSE(hle().dispatchBios('D', 0x00));
  EXPECT_TRUE(logged("B0:0x0E(0x00000001, 0x00000002, 0x00000003, 0x00000004) from 0x"));
}

TEST_F(LibcTest, LongjmpIsRefused) {
  // A0:0x14 is fatal with "no guest unwind mechanism" instead of returning to the setjmp point.
  EXPECT_DEATH(
      {
        log.reset();
        call('A', 0x14, kS1, 1);
      },
      "no guest unwind mechanism");
}

}  // namespace
}  // namespace psx::hle::test
