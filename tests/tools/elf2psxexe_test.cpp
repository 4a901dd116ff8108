#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

int runTool(const std::string& args) {
  const int status = std::system((std::string(ELF2PSXEXE) + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Elf2PsxExe, HeaderDescribesTheLinkedProgram) {
  const auto exe = readFile(GUEST_CHECKSUM_EXE);
  ASSERT_GT(exe.size(), 2048u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(exe.data()), 8), "PS-X EXE");
  EXPECT_EQ(exe.size() % 2048, 0u);

  const std::uint32_t pc = word(exe, 0x10), gp = word(exe, 0x14);
  const std::uint32_t tAddr = word(exe, 0x18), tSize = word(exe, 0x1C);
  const std::uint32_t bAddr = word(exe, 0x28), bSize = word(exe, 0x2C);
  EXPECT_EQ(tAddr, 0x80010000u);
  EXPECT_EQ(tSize, exe.size() - 2048);
  EXPECT_EQ(pc, tAddr);  // crt0 is linked first
  EXPECT_NE(gp, 0u);
  // The 4 KiB scratch table in bss runs past the padded text image.
  EXPECT_EQ(bAddr, tAddr + tSize);
  EXPECT_GE(bSize, 2048u);
  EXPECT_LE(bSize, 4096u);

  // First instruction of crt0: addiu sp, sp, -8.
  EXPECT_EQ(word(exe, 2048 + (pc - tAddr)), 0x27BDFFF8u);
  const char marker[] = "Sony Computer Entertainment Inc.";
  EXPECT_EQ(std::memcmp(exe.data() + 0x4C, marker, sizeof marker - 1), 0);
}

TEST(Elf2PsxExe, StackOptionLandsInHeader) {
  const std::string out = ::testing::TempDir() + "stack.exe";
  ASSERT_EQ(runTool(std::string(GUEST_CHECKSUM_ELF) + " " + out + " --stack 0x801FFF00"), 0);
  const auto exe = readFile(out);
  ASSERT_GE(exe.size(), 2048u);
  EXPECT_EQ(word(exe, 0x30), 0x801FFF00u);
}

TEST(Elf2PsxExe, RefusesBadInput) {
  const std::string bogus = ::testing::TempDir() + "bogus.elf";
  std::ofstream(bogus) << "this is not an ELF file at all, just text padding it out";
  const std::string out = ::testing::TempDir() + "bogus.exe";
  EXPECT_EQ(runTool(bogus + " " + out), 1);
  EXPECT_EQ(runTool("/nonexistent.elf " + out), 1);
  EXPECT_EQ(runTool(std::string(GUEST_CHECKSUM_ELF) + " " + out + " --stack 0x1FFFFFFFF"), 2);
  EXPECT_EQ(runTool(""), 2);
}

}  // namespace
