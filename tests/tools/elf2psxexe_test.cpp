/*
 * Tests the elf2psxexe tool from outside: one case reads a prebuilt EXE, and the others run the
 * tool through the shell on the same program's ELF or on small hand-built ELFs. They compare the
 * exit status, the standard-error text and the header words of the file the tool writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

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

// Reads four bytes in host order. The EXE's header words are little-endian, so the two agree on a
// little-endian host; callers must keep at + 4 within b.
std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A one-segment MIPS ELF: the segment's file bytes sit at offset 0x100.
struct Segment {
  // The defaults place 16 file bytes in 16 bytes of memory at the start of user RAM, read from
  // file offset 0x100.
  std::uint32_t vaddr = 0x80010000;
  std::uint32_t filesz = 0x10;
  std::uint32_t memsz = 0x10;
  std::uint32_t offset = 0x100;
};

// Builds a 0x140-byte file: a 52-byte ELF header, one 32-byte program header at 52, and 0x40
// segment bytes from 0x100, each equal to the low byte of its offset, so 0x100 holds 0x00 and
// 0x10F holds 0x0F. The section header offset stays zero, so the converter finds no _gp.
std::vector<std::uint8_t> tinyElf(const Segment& seg) {
  std::vector<std::uint8_t> b(0x100 + 0x40, 0);
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  // Class 1, data 1, version 1: a 32-bit little-endian ELF, the only kind the converter accepts.
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(b.data(), ident, sizeof ident);
  put16(0x10, 2);      // executable
  put16(0x12, 8);      // MIPS
  put32(0x14, 1);
  put32(0x18, seg.vaddr);
  put32(0x1C, 52);     // program headers right after the ELF header
  put16(0x28, 52);
  put16(0x2A, 32);
  put16(0x2C, 1);
  put16(0x2E, 40);
  put32(52 + 0, 1);    // PT_LOAD
  put32(52 + 4, seg.offset);
  put32(52 + 8, seg.vaddr);
  put32(52 + 12, seg.vaddr);
  put32(52 + 16, seg.filesz);
  put32(52 + 20, seg.memsz);
  put32(52 + 24, 7);
  put32(52 + 28, 4);
  for (std::size_t i = 0x100; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool; its exit status, and what it wrote to standard error in `message`.
int runToolSaying(const std::string& args, std::string& message) {
  // Per process: ctest runs the cases of this file side by side.
  const std::string errors = ::testing::TempDir() + "elf2psxexe." + std::to_string(::getpid()) + ".stderr";
  // The shell sends the tool's standard error to the per-process file, which is then read whole,
  // trailing newline included.
  const int status = std::system((std::string(ELF2PSXEXE) + " " + args + " 2>" + errors).c_str());
  const auto text = [&] {
    std::ifstream in(errors);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  message = text;
  // -1 when the tool did not exit normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  // PS-X EXE header words: pc at 0x10, gp at 0x14, text address and size at 0x18/0x1C, bss address
  // and size at 0x28/0x2C.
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
  // Compares only the first 32 characters; the converter writes a longer marker at 0x4C.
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
  // Plain text fails the ELF magic check, and a missing input cannot be opened; both exit with 1.
  EXPECT_EQ(runTool(bogus + " " + out), 1);
  EXPECT_EQ(runTool("/nonexistent.elf " + out), 1);
  // 0x1FFFFFFFF does not fit in 32 bits, and like an empty argument list it is a usage error with
  // exit 2.
  EXPECT_EQ(runTool(std::string(GUEST_CHECKSUM_ELF) + " " + out + " --stack 0x1FFFFFFFF"), 2);
  EXPECT_EQ(runTool(""), 2);
}

TEST(Elf2PsxExe, SegmentsMustLieInUserRam) {
  struct Case {
    const char* what;
    Segment seg;
    const char* message;  // null: converted
  };
  // The converter's check order decides each message: file size against memory size, then the RAM
  // range, then the file range. For example, 0x100 + 0x100 = 0x200 runs past the 0x140-byte file.
  const Case cases[] = {
      {"end wraps past 4 GiB", {0x80010000, 0x10, 0xFFFFFFF0},
       "ELF segment 0 at 0x80010000 of 4294967280 bytes lies outside user RAM 0x80010000 to 0x80200000"},
      {"file size above memory size", {0x80010000, 0x40, 0x20},
       "ELF segment 0 holds 64 file bytes, more than its 32 bytes in memory"},
      {"below user RAM", {0x8000FFF0, 0x10, 0x10},
       "ELF segment 0 at 0x8000FFF0 of 16 bytes lies outside user RAM 0x80010000 to 0x80200000"},
      {"a mirror of user RAM", {0xA0010000, 0x10, 0x10},
       "ELF segment 0 at 0xA0010000 of 16 bytes lies outside user RAM 0x80010000 to 0x80200000"},
      {"one byte past the end of RAM", {0x801FF000, 0x10, 0x1001},
       "ELF segment 0 at 0x801FF000 of 4097 bytes lies outside user RAM 0x80010000 to 0x80200000"},
      {"file bytes past the end of the file", {0x80010000, 0x100, 0x100, 0x100},
       "ELF segment 0 lies outside the file"},
      {"ending exactly at the end of RAM", {0x801FF000, 0x10, 0x1000}, nullptr},
  };
  // The names carry the process id because ctest runs this file's cases side by side.
  const std::string in = ::testing::TempDir() + "segment." + std::to_string(::getpid()) + ".elf";
  const std::string out = ::testing::TempDir() + "segment." + std::to_string(::getpid()) + ".exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(in, tinyElf(c.seg));
    // Cleared before each case, so a refused case shows that the tool wrote nothing, not that the
    // previous case's output is still there.
    std::filesystem::remove(out);
    std::string message;
    const int status = runToolSaying(in + " " + out, message);
    if (c.message) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(message, "elf2psxexe: " + in + ": " + c.message + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(status, 0) << message;
    const auto exe = readFile(out);
    // 16 file bytes pad to one 2,048-byte page; the rest of the 4 KiB is bss up to 0x80200000.
    ASSERT_EQ(exe.size(), 2048u + 2048u);
    EXPECT_EQ(word(exe, 0x18), 0x801FF000u);
    EXPECT_EQ(word(exe, 0x1C), 2048u);
    // The bss starts after the padded page, at 0x801FF000 + 0x800, and runs 0x800 bytes up to
    // 0x80200000.
    EXPECT_EQ(word(exe, 0x28), 0x801FF800u);
    EXPECT_EQ(word(exe, 0x2C), 0x800u);
    EXPECT_EQ(exe[2048], 0x00);  // file byte 0x100 of the ELF
    EXPECT_EQ(exe[2048 + 15], 0x0F);
    EXPECT_EQ(exe[2048 + 16], 0x00);
  }
}

TEST(Elf2PsxExe, AnOversizedFileIsRefusedBeforeItIsRead) {
  // 64 MiB and one byte, sparse: the size alone refuses it.
  const std::string in = ::testing::TempDir() + "huge." + std::to_string(::getpid()) + ".elf";
  writeBytes(in, tinyElf({}));
  // One byte past kMaxElfBytes, which is 64u << 20, i.e. 67,108,864.
  std::filesystem::resize_file(in, (64u << 20) + 1);
  std::string message;
  EXPECT_EQ(runToolSaying(in + " " + ::testing::TempDir() + "huge.exe", message), 1);
  EXPECT_EQ(message, "elf2psxexe: " + in + ": ELF of 67108865 bytes exceeds the limit 67108864\n");
  std::filesystem::remove(in);
  std::filesystem::remove(::testing::TempDir() + "elf2psxexe." + std::to_string(::getpid()) + ".stderr");
}

}  // namespace
