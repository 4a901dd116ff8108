// The PS-X EXE header checks, one hostile header per row with the exact refusal,
// and loading into a machine: text, BSS, registers and the code image.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "runtime/psx/boot/psx_exe.h"
#include "tests/runtime/psx/boot/exe_builder.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::boot::test {
namespace {

using psx::cpu::PsxExeImage;
using psx::cpu::parsePsxExeImage;

// Each refusal is compared as an exact string, so a change of wording in the parser fails every
// row that names these constants.
constexpr const char* kSizeRule = "PS-X EXE size must contain the 0x800-byte header and fit main RAM";
constexpr const char* kMagicRule = "invalid PS-X EXE magic";
constexpr const char* kTextRule = "PS-X EXE text must be aligned and fit contiguous main RAM";
constexpr const char* kTruncated = "truncated PS-X EXE text payload";
constexpr const char* kEntryRule = "PS-X EXE entry instruction must lie inside its loaded text";
constexpr const char* kGpRule = "PS-X EXE global pointer is not null or mapped main RAM";
constexpr const char* kStackRule = "PS-X EXE stack base plus offset must be aligned and inside main RAM";
constexpr const char* kStackNoBase = "PS-X EXE stack offset has no stack base";

// An accepted image yields the empty string, which is why an empty want in the tables below means
// the header passes every rule.
std::string refusal(const std::vector<std::uint8_t>& bytes) {
  const auto parsed = parsePsxExeImage(bytes);
  return std::holds_alternative<std::string>(parsed) ? std::get<std::string>(parsed) : "";
}

// Starts from the default spec (entry and text at 0x80010000, 0x800 bytes of text, payload as long
// as the text) and applies one edit, so each row differs from the plain image only in the fields
// it sets.
ExeSpec with(void (*edit)(ExeSpec&)) {
  ExeSpec s;
  edit(s);
  return s;
}

// Rows that move the text also move the entry to the same address, so the entry stays at the
// text's first word and the refusal comes from the rule the row is about.
TEST(PsxExeParse, HostileHeadersAreRefusedWithTheRuleTheyBreak) {
  struct Case {
    const char* what;
    ExeSpec spec;
    std::string want;  // empty: accepted
  };
  // Worked bounds: 0x801FFFF0 plus 0x20 ends at 0x80200010, past RAM's end at 0x80200000;
  // 0x80010000 plus 0x1F0000 ends exactly at 0x80200000 and is accepted; a stack top of 0x801FFFF0
  // plus 0x10 equals the end and passes, plus 0x14 does not; 0x80100000 plus 0x80000000 wraps to
  // 0x00100000 in 32 bits and is still refused; a BSS of size 0 is accepted at any address.
  const Case cases[] = {
      {"plain image", ExeSpec{}, ""},
      {"bad magic", with([](ExeSpec& s) { s.magic = "PS-X EXF"; }), kMagicRule},
      {"text in KSEG2", with([](ExeSpec& s) { s.textAddress = 0xC0010000; s.entry = 0xC0010000; }), kTextRule},
      {"text unaligned", with([](ExeSpec& s) { s.textAddress = 0x80010002; }), kTextRule},
      {"text of 3 bytes", with([](ExeSpec& s) { s.textSize = 3; }), kTextRule},
      {"text past the end of RAM",
       with([](ExeSpec& s) { s.textAddress = 0x801FFFF0; s.textSize = 0x20; s.entry = 0x801FFFF0; }), kTextRule},
      {"text beyond 2 MiB physical",
       with([](ExeSpec& s) { s.textAddress = 0x80200000; s.entry = 0x80200000; }), kTextRule},
      {"text over the kernel area",
       with([](ExeSpec& s) { s.textAddress = 0x80000000; s.entry = 0x80000000; }),
       "PS-X EXE text at 0x80000000 lies below user RAM, which starts at 0x80010000"},
      {"text ending inside user RAM but starting below it",
       with([](ExeSpec& s) { s.textAddress = 0x8000FFFC; s.entry = 0x8000FFFC; }),
       "PS-X EXE text at 0x8000FFFC lies below user RAM, which starts at 0x80010000"},
      {"text in KUSEG", with([](ExeSpec& s) { s.textAddress = 0x00010000; s.entry = 0x00010000; }), ""},
      {"text in KSEG1", with([](ExeSpec& s) { s.textAddress = 0xA0010000; s.entry = 0xA0010000; }), ""},
      {"text filling user RAM to the end",
       with([](ExeSpec& s) { s.textSize = 0x1F0000; s.entry = 0x801FFFFC; }), ""},
      {"payload one word short", with([](ExeSpec& s) { s.payloadBytes = 0x7FC; }), kTruncated},
      {"entry at the last text word", with([](ExeSpec& s) { s.entry = 0x800107FC; }), ""},
      {"entry just past the text", with([](ExeSpec& s) { s.entry = 0x80010800; }), kEntryRule},
      {"entry below the text", with([](ExeSpec& s) { s.entry = 0x8000FFFC; }), kEntryRule},
      {"entry unaligned", with([](ExeSpec& s) { s.entry = 0x80010002; }), kEntryRule},
      {"entry through KUSEG", with([](ExeSpec& s) { s.entry = 0x00010010; }), ""},
      {"gp unaligned in RAM", with([](ExeSpec& s) { s.gp = 0x80018001; }), ""},
      {"gp in the scratchpad", with([](ExeSpec& s) { s.gp = 0x1F800000; }), kGpRule},
      {"gp in KSEG2", with([](ExeSpec& s) { s.gp = 0xC0000000; }), kGpRule},
      {"stack base at the end of RAM", with([](ExeSpec& s) { s.stackBase = 0x80200000; }), ""},
      {"stack base a word past the end", with([](ExeSpec& s) { s.stackBase = 0x80200004; }), kStackRule},
      {"stack top exactly the end",
       with([](ExeSpec& s) { s.stackBase = 0x801FFFF0; s.stackOffset = 0x10; }), ""},
      {"stack top past the end",
       with([](ExeSpec& s) { s.stackBase = 0x801FFFF0; s.stackOffset = 0x14; }), kStackRule},
      {"stack top unaligned",
       with([](ExeSpec& s) { s.stackBase = 0x801FFF00; s.stackOffset = 2; }), kStackRule},
      {"stack offset wrapping 32 bits",
       with([](ExeSpec& s) { s.stackBase = 0x80100000; s.stackOffset = 0x80000000; }), kStackRule},
      {"stack offset without base", with([](ExeSpec& s) { s.stackOffset = 4; }), kStackNoBase},
      {"BSS in user RAM", with([](ExeSpec& s) { s.bssAddress = 0x80100000; s.bssSize = 0x100; }), ""},
      {"empty BSS anywhere", with([](ExeSpec& s) { s.bssAddress = 0xFFFFFFF0; s.bssSize = 0; }), ""},
      {"BSS over the kernel area",
       with([](ExeSpec& s) { s.bssAddress = 0x80000000; s.bssSize = 0x10; }),
       "PS-X EXE BSS at 0x80000000 of 0x10 bytes must lie in user RAM 0x80010000 to 0x80200000"},
      {"BSS past the end of RAM",
       with([](ExeSpec& s) { s.bssAddress = 0x801FFF00; s.bssSize = 0x101; }),
       "PS-X EXE BSS at 0x801FFF00 of 0x101 bytes must lie in user RAM 0x80010000 to 0x80200000"},
      {"BSS wrapping the address space",
       with([](ExeSpec& s) { s.bssAddress = 0x80010000; s.bssSize = 0xFFFFFFFF; }),
       "PS-X EXE BSS at 0x80010000 of 0xFFFFFFFF bytes must lie in user RAM 0x80010000 to 0x80200000"},
  };
  // The row's description is streamed into the failure message, so a failing expectation names the
  // header that broke.
  for (const Case& c : cases) EXPECT_EQ(refusal(buildExe(c.spec)), c.want) << c.what;
}

TEST(PsxExeParse, SizeLimitsCountTheHeaderAndMainRam) {
  // 0x7FF bytes is one short of the header, and the empty input is refused by the same size rule.
  EXPECT_EQ(refusal(std::vector<std::uint8_t>(0x7FF, 0)), kSizeRule);
  EXPECT_EQ(refusal({}), kSizeRule);
  // Exactly a header: past the size check, refused at the text (4 bytes at least).
  std::vector<std::uint8_t> header = buildExe(with([](ExeSpec& s) { s.textSize = 0; }));
  // With a text size of 0 the builder writes no payload, so the image is exactly the 0x800-byte
  // header.
  ASSERT_EQ(header.size(), 0x800u);
  EXPECT_EQ(refusal(header), kTextRule);
  // The largest payload passes (the text need not use all of it); one byte more fails.
  std::vector<std::uint8_t> largest = buildExe(with([](ExeSpec& s) { s.payloadBytes = 0x200000; }));
  // 0x800 header bytes plus 0x200000 payload bytes is the largest size accepted, while the text
  // itself stays 0x800 bytes long.
  EXPECT_EQ(refusal(largest), "");
  // One more byte makes 0x200801, over the limit, so the same payload is now refused by the size
  // rule.
  largest.push_back(0);
  EXPECT_EQ(refusal(largest), kSizeRule);
}

// The raw fields keep their virtual addresses while the start and end fields are physical offsets
// into main RAM: text at KUSEG 0x00010000 maps to 0x10000, BSS at KSEG1 0xA0100000 maps to
// 0x100000, and an entry in KSEG0 is accepted for text given in KUSEG because both map to the same
// offsets.
TEST(PsxExeParse, ParsedValuesAndRamOffsets) {
  const ExeSpec spec = with([](ExeSpec& s) {
    s.entry = 0x80010100;
    s.gp = 0x80018000;
    s.textAddress = 0x00010000;
    s.bssAddress = 0xA0100000;
    s.bssSize = 0x40;
    s.stackBase = 0x801FF000;
    s.stackOffset = 0xF00;
  });
  const auto parsed = parsePsxExeImage(buildExe(spec));
  ASSERT_TRUE(std::holds_alternative<PsxExeImage>(parsed));
  const PsxExeImage& image = std::get<PsxExeImage>(parsed);
  EXPECT_EQ(image.entry, 0x80010100u);
  EXPECT_EQ(image.gp, 0x80018000u);
  EXPECT_EQ(image.textAddress, 0x00010000u);
  EXPECT_EQ(image.textSize, 0x800u);
  // The initial stack pointer is base plus offset: 0x801FF000 + 0xF00 = 0x801FFF00.
  EXPECT_EQ(image.initialSp, 0x801FFF00u);
  EXPECT_EQ(image.textStart, 0x10000u);
  EXPECT_EQ(image.textEnd, 0x10800u);
  EXPECT_EQ(image.bssStart, 0x100000u);
  EXPECT_EQ(image.bssEnd, 0x100040u);
}

class PsxExeLoadTest : public psx::test::CoreFixture {
 protected:
  // Reads one byte of the machine's main RAM by physical offset, not by virtual address.
  std::uint8_t ram(std::uint32_t offset) { return core->ram()[offset]; }
};

TEST_F(PsxExeLoadTest, CopiesTextClearsBssAndRegistersTheImage) {
  // Filling the area around the BSS with 0xAA makes both the cleared bytes and the untouched bytes
  // at each edge visible.
  std::fill_n(core->ram() + 0x20000, 0x200, std::uint8_t{0xAA});
  const auto bytes = buildExe(with([](ExeSpec& s) {
    s.entry = 0x80010040;
    s.gp = 0x80018000;
    // BSS at 0x80020010 of 0x100 bytes covers offsets 0x20010 to 0x2010F, so 0x2000F and 0x20110
    // must keep 0xAA.
    s.bssAddress = 0x80020010;
    s.bssSize = 0x100;
    s.stackBase = 0x801FF000;
    s.stackOffset = 0x800;
  }));
  const psx::cpu::PsxExeLoad load = psx::cpu::loadPsxExeImage(*core, bytes, "child");
  ASSERT_TRUE(load.loaded) << load.message;
  for (std::uint32_t i = 0; i < 0x800; ++i) ASSERT_EQ(ram(0x10000 + i), payloadByte(i, 1)) << i;
  EXPECT_EQ(ram(0xFFFF), 0u) << "the byte before the text";
  EXPECT_EQ(ram(0x10800), 0u) << "the byte after the text";
  EXPECT_EQ(ram(0x2000F), 0xAA) << "the byte before the BSS";
  for (std::uint32_t i = 0x20010; i < 0x20110; ++i) ASSERT_EQ(ram(i), 0u) << std::hex << i;
  EXPECT_EQ(ram(0x20110), 0xAA) << "the byte after the BSS";

  const auto& notices = psx::test::seams().notices;
  // Two notices are expected, the text first and then the BSS, both as physical ranges; only the
  // text's source is checked.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].range.begin, 0x10000u);
  EXPECT_EQ(notices[0].range.end, 0x10800u);
  EXPECT_EQ(notices[0].source, psx::cpu::ExecutableWriteSource::module_load);
  EXPECT_EQ(notices[1].range.begin, 0x20010u);
  EXPECT_EQ(notices[1].range.end, 0x20110u);

  const auto described = core->imageCatalog().describe(load.identity);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->name, "child");
  // Only the text range is registered with the image, not the BSS.
  ASSERT_EQ(described->ranges.size(), 1u);
  EXPECT_EQ(described->ranges[0].begin, 0x10000u);
  EXPECT_EQ(described->ranges[0].end, 0x10800u);

  EXPECT_EQ(core->regs[psx::cpu::kPc], 0x80010040u);
  EXPECT_EQ(core->regs[psx::cpu::kGp], 0x80018000u);
  // sp and fp both get base plus offset, 0x801FF000 + 0x800 = 0x801FF800.
  EXPECT_EQ(core->regs[psx::cpu::kSp], 0x801FF800u);
  EXPECT_EQ(core->regs[psx::cpu::kFp], 0x801FF800u);
}

TEST_F(PsxExeLoadTest, TopLevelProgramsGetTheDefaultStackAndTheReturnSentinel) {
  core->regs[psx::cpu::kSp] = 0x12345678;
  core->regs[psx::cpu::kRa] = 0x11111111;
  const auto bytes = buildExe(ExeSpec{});
  // A plain load of an image with no stack base leaves sp and ra as the caller set them.
  ASSERT_TRUE(psx::cpu::loadPsxExeImage(*core, bytes, "child").loaded);
  EXPECT_EQ(core->regs[psx::cpu::kSp], 0x12345678u) << "a child without a stack keeps the caller's";
  EXPECT_EQ(core->regs[psx::cpu::kRa], 0x11111111u);

  // The top-level load of the same image sets sp and fp to 0x801FFFF0 when the header gives no
  // stack base, and sets ra to 0xDEAD0000.
  ASSERT_TRUE(psx::cpu::loadTopLevelPsxExe(*core, bytes, "boot executable").loaded);
  EXPECT_EQ(core->regs[psx::cpu::kSp], 0x801FFFF0u);
  EXPECT_EQ(core->regs[psx::cpu::kFp], 0x801FFFF0u);
  EXPECT_EQ(core->regs[psx::cpu::kRa], 0xDEAD0000u);

  const auto stacked = buildExe(with([](ExeSpec& s) { s.stackBase = 0x80100000; }));
  // With a stack base of 0x80100000 and offset 0, sp is the base itself, and ra is set again.
  ASSERT_TRUE(psx::cpu::loadTopLevelPsxExe(*core, stacked, "boot executable").loaded);
  EXPECT_EQ(core->regs[psx::cpu::kSp], 0x80100000u);
  EXPECT_EQ(core->regs[psx::cpu::kRa], 0xDEAD0000u);
}

TEST_F(PsxExeLoadTest, RefusalsWriteNothing) {
  // The text area is filled with 0x5C so that any byte written by a refused load would show at the
  // end.
  std::fill_n(core->ram() + 0x10000, 0x800, std::uint8_t{0x5C});
  const auto good = buildExe(ExeSpec{});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"no image name", good, "", "PS-X EXE requires an image name"},
      {"a header rule", buildExe(with([](ExeSpec& s) { s.entry = 0x80010800; })), "x", kEntryRule},
  };
  for (const Case& c : cases) {
    const auto load = psx::cpu::loadTopLevelPsxExe(*core, c.bytes, c.name);
    EXPECT_FALSE(load.loaded) << c.what;
    EXPECT_EQ(load.message, c.want) << c.what;
  }
  // Input that lies in the machine's own RAM would be overwritten while it is copied.
  std::copy(good.begin(), good.end(), core->ram() + 0x100000);
  // The copy sits at offset 0x100000, clear of the text's 0x10000 to 0x10800, and is still
  // refused.
  const auto aliased =
      psx::cpu::loadPsxExeImage(*core, std::span<const std::uint8_t>(core->ram() + 0x100000, good.size()), "x");
  EXPECT_FALSE(aliased.loaded);
  EXPECT_EQ(aliased.message, "PS-X EXE input span aliases destination RAM or overflows its address range");

  // After all three refusals the text area, the notices and the catalog are exactly as before any
  // load.
  for (std::uint32_t i = 0; i < 0x800; ++i) ASSERT_EQ(ram(0x10000 + i), 0x5C) << i;
  EXPECT_TRUE(psx::test::seams().notices.empty());
  EXPECT_EQ(core->imageCatalog().activeCount(), 0u);
}

// Three loads into one machine: the same payload under two names gives one key, and seed 2 changes
// every payload byte's value and so the key.
TEST_F(PsxExeLoadTest, EqualPayloadsGiveEqualKeysWhateverTheName) {
  const auto a = psx::cpu::loadPsxExeImage(*core, buildExe(ExeSpec{}), "first");
  const auto b = psx::cpu::loadPsxExeImage(*core, buildExe(ExeSpec{}), "second");
  const auto c = psx::cpu::loadPsxExeImage(*core, buildExe(with([](ExeSpec& s) { s.seed = 2; })), "first");
  ASSERT_TRUE(a.loaded && b.loaded && c.loaded);
  const auto keyOf = [&](const psx::cpu::PsxExeLoad& l) { return core->imageCatalog().describe(l.identity)->contentKey; };
  EXPECT_EQ(keyOf(a), keyOf(b));
  EXPECT_NE(keyOf(a), keyOf(c));
}

}  // namespace
}  // namespace psx::boot::test
