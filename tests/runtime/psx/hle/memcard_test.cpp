// The memory card: a scripted session of BIOS card calls whose image file is
// checked byte for byte after every step.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "ostrel/content.h"
#include "tests/ostrel/permission_override.h"
#include "runtime/psx/config/settings.h"
#include "tests/runtime/psx/hle/fixture.h"
#include "tests/support/scoped_settings.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;
namespace fs = std::filesystem;

constexpr std::uint32_t kName = 0x80100000;
constexpr std::uint32_t kBuffer = 0x80110000;
constexpr std::uint32_t kEntry = 0x80108000;
constexpr std::uint32_t kBlockData = 8064;

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MemcardTest : public HleFixture {
 protected:
  void SetUp() override {
    HleFixture::SetUp();
    dir = fs::temp_directory_path() / fmt::format("tvl-card-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    path = dir / "saves" / "card.mcr";
    makeCard();
    // The card's own frame picture, kept alongside to compare the file against.
    expected.assign(Memcard::kImageBytes, 0);
    frame(0)[0] = 'M';
    frame(0)[1] = 'C';
    frame(0)[127] = 0x0E;
    for (std::uint32_t b = 1; b <= 15; ++b) freeEntry(b);
  }
  void TearDown() override {
    card.reset();
    fs::remove_all(dir);
    HleFixture::TearDown();
  }
  void makeCard() {
    card = std::make_unique<Memcard>(*core, hle(), path.string());
    hle().setMemcard(card.get());
  }

  std::uint8_t* frame(std::uint32_t n) { return expected.data() + n * 128; }
  void seal(std::uint32_t n) {
    std::uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= frame(n)[i];
    frame(n)[127] = x;
  }
  void freeEntry(std::uint32_t b) {
    std::memset(frame(b), 0, 128);
    frame(b)[0] = 0xA0;
    frame(b)[8] = frame(b)[9] = 0xFF;
    frame(b)[127] = 0xA0;
  }
  void entry(std::uint32_t b, std::uint8_t state, std::uint32_t size, std::uint16_t next, std::string_view name) {
    std::memset(frame(b), 0, 128);
    frame(b)[0] = state;
    std::memcpy(frame(b) + 4, &size, 4);
    std::memcpy(frame(b) + 8, &next, 2);
    std::memcpy(frame(b) + 10, name.data(), name.size());
    seal(b);
  }
  // File byte p of a file over the given blocks.
  std::uint8_t& fileByte(const std::vector<std::uint32_t>& blocks, std::uint32_t p) {
    return frame(blocks[p / kBlockData] * 64 + (p % kBlockData) / 128 + 1)[p % 128];
  }
  void expectImage(const char* step) {
    const std::vector<std::uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), Memcard::kImageBytes) << step;
    for (std::uint32_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(bytes[i], expected[i]) << step << ": byte " << i << " (frame " << i / 128 << ", offset " << i % 128 << ")";
    }
  }

  std::uint32_t open(std::string_view name, std::uint32_t mode) {
    putString(kName, name);
    return call('B', 0x32, kName, mode);
  }
  void fill(std::uint32_t length, std::uint8_t seed) {
    for (std::uint32_t i = 0; i < length; ++i) core->host_ptr({kBuffer + i, 1})[0] = static_cast<std::uint8_t>(seed + i * 7);
  }

  fs::path dir;
  fs::path path;
  std::unique_ptr<Memcard> card;
  std::vector<std::uint8_t> expected;
};

TEST_F(MemcardTest, ANewCardIsAFormattedImageOfExactly131072Bytes) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  expectImage("new card");
  EXPECT_TRUE(logged("formatted blank card image (MC header + 15 free dir entries)"));
  EXPECT_TRUE(logged("(1024 frames / 128 KB)"));
  const auto blank = Memcard::formattedDirectory();
  EXPECT_TRUE(std::equal(blank.begin(), blank.end(), expected.begin()));
}

TEST_F(MemcardTest, AFileThatIsNotAWholeCardIsRefusedAndLeftUntouched) {
  const auto blank = Memcard::formattedDirectory();
  std::vector<std::uint8_t> truncated(blank.begin(), blank.end());
  truncated.resize(5000, 0x11);  // a card cut short: its header is right, its saves are missing
  std::vector<std::uint8_t> foreignFull(Memcard::kImageBytes, 0);
  foreignFull[0] = 'P';
  foreignFull[1] = 'K';
  const std::string note = "notes: not a card, 38 bytes long.....\n";
  ASSERT_EQ(note.size(), 38u);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"a 38-byte foreign file", {note.begin(), note.end()}, "is 38 bytes; a raw card image is 131072 bytes"},
      {"a 100-byte file", std::vector<std::uint8_t>(100, 'x'), "is 100 bytes; a raw card image is 131072 bytes"},
      {"a truncated card", truncated, "is 5000 bytes; a raw card image is 131072 bytes"},
      {"a card-sized file without the header", foreignFull, "does not begin with the card header \"MC\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.reset();
    log = std::make_unique<psx::test::LogCapture>();
    fs::remove_all(dir);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    makeCard();
    card->init();
    EXPECT_FALSE(card->isOpen());
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(logged(path.string()));
    EXPECT_TRUE(logged("It is not a memory card and is left untouched"));
    std::uint8_t bytes[128];
    EXPECT_FALSE(card->writeFrame(0, bytes));
    EXPECT_EQ(readFile(path), c.bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(MemcardTest, AnAllZeroCardSizedFileIsFormatted) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(Memcard::kImageBytes, '\0');
  card->init();
  ASSERT_TRUE(card->isOpen());
  expectImage("formatted in place of zeros");
}

TEST_F(MemcardTest, AFifoNamedAsTheCardIsRefusedWithoutBlocking) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  card->init();  // would wait for a writer for ever if the FIFO were opened for blocking reads
  EXPECT_FALSE(card->isOpen());
  EXPECT_TRUE(logged("is not a regular file"));
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST_F(MemcardTest, ALinkedCardIsWrittenThroughToItsTarget) {
  const fs::path elsewhere = dir / "real" / "my-card.mcr";
  fs::create_directories(elsewhere.parent_path());
  fs::create_directories(path.parent_path());
  fs::create_symlink(fs::relative(elsewhere, path.parent_path()), path);  // a relative link, as users make them
  card->init();  // a dangling link: the new card is made at the target
  ASSERT_TRUE(card->isOpen());
  EXPECT_TRUE(fs::is_symlink(path));
  expectImage("new card through the link");
  ASSERT_EQ(open("bu00:LINKED", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "LINKED");
  EXPECT_TRUE(fs::is_symlink(path));
  expectImage("created through the link");
  EXPECT_EQ(readFile(elsewhere), expected);
  // Nothing was left beside the link, and only the card's lock beside the target, which
  // is where every instance that uses the card through any link looks for it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.parent_path()), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_regular_file(elsewhere.string() + ".lock"));
  // A card reopened through the link sees what was written.
  makeCard();
  card->init();
  ASSERT_TRUE(card->isOpen());
  EXPECT_EQ(card->dirFind("LINKED"), 1);
}

TEST_F(MemcardTest, AnImageLongerThanACardIsRefusedAndKept) {
  fs::create_directories(path.parent_path());
  const std::string longer(Memcard::kImageBytes + 1, 'x');
  std::ofstream(path, std::ios::binary) << longer;
  card->init();
  EXPECT_FALSE(card->isOpen());
  EXPECT_TRUE(logged("is 131073 bytes; a raw card image is 131072 bytes"));
  EXPECT_EQ(fs::file_size(path), Memcard::kImageBytes + 1);
}

TEST_F(MemcardTest, AnImageThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(path);  // a directory where the card should be
  card->init();
  EXPECT_FALSE(card->isOpen());
  EXPECT_TRUE(logged("FAILED to open/create card image"));
  EXPECT_EQ(open("bu00:A", 0x200), 0xFFFFFFFFu);
  std::uint8_t bytes[128];
  EXPECT_FALSE(card->readFrame(0, bytes));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(MemcardTest, ScriptedSessionWritesTheImageByteForByte) {
  const std::uint32_t ev = call('B', 0x08, Memcard::kEventClassCard, 0x0004, 0x2000, 0);
  call('B', 0x0C, ev);

  // One-block file, 300 bytes written across three frames, read back.
  ASSERT_EQ(open("bu00:SAVE1", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "SAVE1");
  expectImage("created SAVE1");
  fill(300, 1);
  EXPECT_EQ(call('B', 0x35, 3, kBuffer, 300), 0u);
  for (std::uint32_t i = 0; i < 300; ++i) fileByte({1}, i) = static_cast<std::uint8_t>(1 + i * 7);
  expectImage("wrote SAVE1");
  EXPECT_EQ(call('B', 0x0B, ev), 1u);  // the card's completion event
  EXPECT_EQ(call('B', 0x33, 3, 0, 2), kBlockData);  // whence 2: the file size
  EXPECT_EQ(call('B', 0x33, 3, 0, 0), 0u);
  EXPECT_EQ(call('B', 0x34, 3, kBuffer + 0x1000, 300), 0u);
  EXPECT_EQ(std::memcmp(core->host_ptr({kBuffer, 300}), core->host_ptr({kBuffer + 0x1000, 300}), 300), 0);
  EXPECT_EQ(card->descriptor(3).position, 300u);
  EXPECT_EQ(call('B', 0x34, 3, kBuffer, 0), 0u);  // length 0 leaves the position
  EXPECT_EQ(card->descriptor(3).position, 300u);
  EXPECT_EQ(call('B', 0x36, 3), 3u);
  EXPECT_EQ(call('B', 0x36, 3), 0xFFFFFFFFu);

  // A three-block file is three linked blocks; a write runs across two of them.
  ASSERT_EQ(open("bu00:BIG", (3u << 16) | 0x200), 3u);
  entry(2, 0x51, 3 * kBlockData, 2, "BIG");
  entry(3, 0x52, 0, 3, "");
  entry(4, 0x53, 0, 0xFFFF, "");
  expectImage("created BIG");
  const std::uint32_t start = kBlockData - 100, length = kBlockData + 200;
  fill(length, 9);
  EXPECT_EQ(call('B', 0x33, 3, start, 0), start);
  EXPECT_EQ(call('B', 0x35, 3, kBuffer, length), 0u);
  for (std::uint32_t i = 0; i < length; ++i) fileByte({2, 3, 4}, start + i) = static_cast<std::uint8_t>(9 + i * 7);
  expectImage("wrote BIG");
  // Nothing may run past the file's blocks.
  EXPECT_EQ(call('B', 0x33, 3, 3 * kBlockData - 10, 0), 3 * kBlockData - 10);
  EXPECT_EQ(call('B', 0x35, 3, kBuffer, 11), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', 0x34, 3, kBuffer, 11), 0xFFFFFFFFu);
  expectImage("refused overrun");

  // Filling the card: 11 free blocks take an 11-block file, then nothing fits.
  EXPECT_EQ(open("bu00:HUGE", (12u << 16) | 0x200), 0xFFFFFFFFu);
  ASSERT_EQ(open("bu00:FILL", (11u << 16) | 0x200), 4u);
  entry(5, 0x51, 11 * kBlockData, 5, "FILL");
  for (std::uint32_t b = 6; b <= 15; ++b) entry(b, b == 15 ? 0x53 : 0x52, 0, b == 15 ? 0xFFFF : b, "");
  expectImage("card full");
  EXPECT_EQ(open("bu00:ONE", 0x200), 0xFFFFFFFFu);
  expectImage("nothing created on a full card");

  // Erasing frees every linked block; a new file takes the first free ones.
  putString(kName, "bu00:BIG");
  EXPECT_EQ(call('B', 0x45, kName), 1u);
  EXPECT_EQ(call('B', 0x45, kName), 0u);
  for (std::uint32_t b = 2; b <= 4; ++b) freeEntry(b);
  expectImage("erased BIG");
  EXPECT_EQ(card->dirCreate("ONE", 0xFFFFFFFF), -1);  // the block count must not wrap to one
  expectImage("nothing created for a size beyond the card");
  ASSERT_EQ(open("bu00:TWO", (2u << 16) | 0x200), 3u);  // erasing BIG closed its descriptor
  entry(2, 0x51, 2 * kBlockData, 2, "TWO");
  entry(3, 0x53, 0, 0xFFFF, "");
  expectImage("created TWO");

  // Raw frames.
  fill(128, 200);
  EXPECT_EQ(call('B', 0x4E, 0, 1000, kBuffer), 1u);
  for (std::uint32_t i = 0; i < 128; ++i) frame(1000)[i] = static_cast<std::uint8_t>(200 + i * 7);
  expectImage("raw frame");
  EXPECT_EQ(call('B', 0x4F, 0, 1, kBuffer + 0x2000), 1u);
  EXPECT_EQ(std::memcmp(core->host_ptr({kBuffer + 0x2000, 128}), frame(1), 128), 0);
  EXPECT_EQ(call('B', 0x4E, 0, 1024, kBuffer), 0u);
  EXPECT_TRUE(logged("write frame 1024 is past the end of a 1024-frame card — refusing"));
  EXPECT_EQ(call('B', 0x4F, 0, 5000, kBuffer), 0u);
  expectImage("refused raw frames");
}

TEST_F(MemcardTest, AFailedWriteIsReportedAndTheImageIsUnchanged) {
  ASSERT_EQ(open("bu00:KEEP", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "KEEP");
  const std::uint32_t ev = call('B', 0x08, Memcard::kEventClassBios, 0x8000, 0x2000, 0);
  call('B', 0x0C, ev);
  // The directory goes away, so the image can no longer be replaced.
  const fs::path moved = dir / "moved";
  fs::rename(path.parent_path(), moved);
  fill(16, 3);
  EXPECT_EQ(call('B', 0x35, 3, kBuffer, 16), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', 0x0B, ev), 1u);  // the error event
  EXPECT_EQ(call('B', 0x4E, 0, 300, kBuffer), 0u);
  EXPECT_EQ(call('B', 0x0B, ev), 1u);
  fs::rename(moved, path.parent_path());
  expectImage("unchanged after failures");
  // The card's memory of itself was rolled back too.
  std::uint8_t bytes[128];
  ASSERT_TRUE(card->readFrame(65, bytes));
  EXPECT_EQ(bytes[0], 0);
}

TEST_F(MemcardTest, AWriteWhoseDirectorySyncFailsIsKeptWithAWarning) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  // The card's directory may be written and searched, not opened for reading: the
  // replacement's rename goes through, the directory sync that follows cannot.
  fs::permissions(path.parent_path(), fs::perms::owner_write | fs::perms::owner_exec);
  std::uint8_t bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<std::uint8_t>(0x80 + i);
  const int status = ostrel::test::runWithoutPermissionOverride([&] {
    if (!card->writeFrame(300, bytes)) return 1;
    std::uint8_t back[128];
    if (!card->readFrame(300, back) || std::memcmp(back, bytes, 128) != 0) return 2;  // not rolled back
    if (!logged("but could not flush " + path.parent_path().string())) return 3;
    return 0;
  });
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  std::memcpy(frame(300), bytes, 128);
  expectImage("the new frame is in the file");
}

TEST_F(MemcardTest, WholeImageRestoresAreOneReplacement) {
  std::vector<std::uint8_t> image(Memcard::kImageBytes);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_TRUE(card->writeFrames(0, image));
  expected = image;
  expectImage("restored");
  EXPECT_FALSE(card->writeFrames(1, image));  // past the end
  EXPECT_FALSE(card->writeFrames(0, std::span<const std::uint8_t>(image.data(), 100)));
  expectImage("refused restores");
}

TEST_F(MemcardTest, NamesAreStoredAndFoundWithTheSameLimit) {
  const std::string longest(Memcard::kNameMax, 'n');
  ASSERT_EQ(open("bu00:" + longest, 0x200), 3u);
  EXPECT_EQ(card->dirFind(longest), 1);
  entry(1, 0x51, kBlockData, 0xFFFF, longest);
  expectImage("longest name");
  EXPECT_EQ(open(longest + "x", 0x200), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("a card name holds at most 117"));
  EXPECT_EQ(open("NOCOLON", 0x200), 4u);
  EXPECT_EQ(card->dirFind("NOCOLON"), 2);
  EXPECT_EQ(open("bu00:nocolon", 0), 0xFFFFFFFFu);  // case-sensitive
}

TEST_F(MemcardTest, DirectorySearchListsMatchingFilesInBlockOrder) {
  for (const char* name : {"ABCDEF", "ACDEF", "XYZ"}) open(std::string("bu00:") + name, 0x200);
  for (std::uint32_t i = 0; i < 40; i += 4) poke32(kEntry + i, 0xEEEEEEEE);
  putString(kName, "bu00:A?C*");
  EXPECT_EQ(call('B', 0x42, kName, kEntry), kEntry);
  EXPECT_EQ(getString(kEntry), "ABCDEF");
  EXPECT_EQ(peek32(kEntry + 24), kBlockData);
  EXPECT_EQ(peek32(kEntry + 28), 0u);
  EXPECT_EQ(peek32(kEntry + 32), 1u);
  EXPECT_EQ(peek32(kEntry + 36), 0u);
  EXPECT_EQ(call('B', 0x43, kEntry), 0u);

  putString(kName, "bu00:*");
  EXPECT_EQ(call('B', 0x42, kName, kEntry), kEntry);
  std::vector<std::string> names{getString(kEntry)};
  while (call('B', 0x43, kEntry) == kEntry) names.push_back(getString(kEntry));
  EXPECT_EQ(names, (std::vector<std::string>{"ABCDEF", "ACDEF", "XYZ"}));
  EXPECT_EQ(call('B', 0x42, kName, 0), 0u);
}

TEST_F(MemcardTest, WildcardsMatchNamesThatHoldWildcardCharacters) {
  open("bu00:*aX", 0x200);
  const struct {
    const char* pattern;
    bool matches;
  } cases[] = {{"bu00:*", true}, {"bu00:*X", true}, {"bu00:?aX", true}, {"bu00:**aX", true}, {"bu00:*a", false}};
  for (const auto& c : cases) {
    putString(kName, c.pattern);
    EXPECT_EQ(call('B', 0x42, kName, kEntry), c.matches ? kEntry : 0u) << c.pattern;
  }
}

TEST_F(MemcardTest, StandardStreamsReachTheLog) {
  putString(kBuffer, "saved\x07 ok\nnext\tline\n");
  EXPECT_EQ(call('B', 0x35, 2, kBuffer, 20), 20u);
  // One entry a line, the tab kept, the bell escaped.
  EXPECT_TRUE(logged("[guest-stderr:error] saved\\x07 ok"));
  EXPECT_TRUE(logged("[guest-stderr:error] next\tline"));
  EXPECT_FALSE(logged("\\x0A"));
  EXPECT_EQ(call('B', 0x35, 1, kBuffer, 0x7FFFFFFF), 0x7FFFFFFFu);  // only 4,096 bytes are read
  EXPECT_TRUE(logged("[guest-stdout] saved"));
  EXPECT_EQ(call('B', 0x35, 9, kBuffer, 1), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', 0x33, 1, 5, 0), 0u);
  EXPECT_EQ(call('B', 0x36, 2), 2u);
}

TEST_F(MemcardTest, CallLogCountsAndReports) {
  call('B', 0x4C);
  call('B', 0x4C);
  call('A', 0xAB);
  EXPECT_FALSE(hle().dispatchBios('B', 0x99));
  EXPECT_EQ(card->syscallLog().reportText("at shutdown"),
            "BIOS card syscalls (at shutdown): 4 call(s), 1 unhandled. called: A0:0xAB=1, B0:0x4C=2, B0:0x99=1. "
            "unhandled: B0:0x99=1");
  psx::platform::card::SyscallLog empty;
  EXPECT_EQ(empty.reportText("x"), "BIOS card syscalls (x): 0 call(s), 0 unhandled. called: none. unhandled: none");
  card->syscallLog().report("at shutdown");
  EXPECT_TRUE(logged("[card] BIOS card syscalls (at shutdown)"));
}

TEST_F(MemcardTest, SnapshotIsTheImageWithItsDigest) {
  Memcard::Snapshot blank = card->snapshot();  // nothing on disk yet: a blank card
  EXPECT_EQ(blank.kind, 2);
  ASSERT_EQ(blank.bytes.size(), Memcard::kImageBytes);
  EXPECT_EQ(blank.bytes, expected);
  EXPECT_FALSE(fs::exists(path));
  open("bu00:S", 0x200);
  const Memcard::Snapshot taken = card->snapshot();
  EXPECT_EQ(taken.bytes, readFile(path));
  EXPECT_EQ(taken.digest, ostrel::content::sha256(std::span<const std::uint8_t>(taken.bytes)));
}

// Another program replaced the card since this run read it: what it put there goes to
// a backup named after its content before the title's save replaces the file.
TEST_F(MemcardTest, ACardChangedOnDiskIsKeptBeforeASaveReplacesIt) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  std::vector<std::uint8_t> other = expected;
  other[64 * 128 + 200] = 0x5A;  // a data byte of block 1 only the other program wrote
  const fs::path temp = dir / "saves" / "other.tmp";
  std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
  fs::rename(temp, path);
  ASSERT_EQ(open("bu00:AFTER", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "AFTER");
  expectImage("the save, over the card this run knew");
  const std::string backup =
      path.string() + "." + ostrel::content::sha256_hex(ostrel::content::sha256(other)).substr(0, 16) + ".bak";
  EXPECT_EQ(readFile(backup), other);
  EXPECT_TRUE(logged("was changed by another program since this run read it; what it held is kept in " + backup));
  // The next save finds the file as this run left it: no second backup.
  log = std::make_unique<psx::test::LogCapture>();
  ASSERT_EQ(open("bu00:NEXT", 0x200), 4u);
  EXPECT_FALSE(logged("was changed by another program"));
}

// A file put at the card's name that is no card (here larger than one) is not taken:
// the save is refused with the file's size named, and the file keeps its bytes.
TEST_F(MemcardTest, ACardReplacedByWhatIsNoCardRefusesTheSave) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  const std::string longer(Memcard::kImageBytes + 1, 'x');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << longer;
  const std::uint32_t ev = call('B', 0x08, Memcard::kEventClassBios, 0x8000, 0x2000, 0);
  call('B', 0x0C, ev);
  EXPECT_EQ(open("bu00:REFUSED", 0x200), 0xFFFFFFFFu);
  EXPECT_TRUE(logged("is 131073 bytes; a raw card image is 131072 bytes"));
  EXPECT_EQ(fs::file_size(path), Memcard::kImageBytes + 1);
  EXPECT_EQ(card->dirFind("REFUSED"), -1) << "the change was rolled back in memory too";
}

// Two cards over one file (two instances in one folder): the first holds the lock, the
// second is told at start, names the holder's process, plays on a copy and writes
// nothing, not even when its whole image is replaced. Once the first goes, the card is
// free for the next.
TEST_F(MemcardTest, ASecondCardOnTheSameFileIsToldItIsInUseAndWritesNothing) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  EXPECT_TRUE(card->inUse().empty());
  Memcard second(*core, hle(), path.string());
  second.init();
  ASSERT_TRUE(second.isOpen());
  EXPECT_EQ(second.inUse(), fmt::format("the memory card {} is in use by another running instance (process {}); this "
                                        "run plays on a copy in memory and writes nothing to the card",
                                        path.string(), ::getpid()));
  EXPECT_TRUE(logged(second.inUse()));
  EXPECT_EQ(second.dirCreate("SECOND", kBlockData), 1);
  std::vector<std::uint8_t> image(Memcard::kImageBytes, 0x33);
  Memcard::Replacement done;
  std::string error;
  EXPECT_TRUE(second.replaceImage(image, done, error)) << error;
  EXPECT_TRUE(done.backup.empty());
  EXPECT_FALSE(done.rewritten);
  expectImage("the first card's file");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);  // card, lock

  hle().setMemcard(nullptr);
  card.reset();
  Memcard third(*core, hle(), path.string());
  third.init();
  EXPECT_TRUE(third.inUse().empty());
  EXPECT_EQ(third.dirCreate("THIRD", kBlockData), 1);
  entry(1, 0x51, kBlockData, 0xFFFF, "THIRD");
  expectImage("written by the card that holds the lock");
}

// The notices a card gives the player, in order.
class ToldCard : public MemcardTest {
 protected:
  void watch(Memcard& c) {
    c.tellPlayerBy([this](const std::string& text) { told.push_back(text); });
  }
  // A state's card loaded over the protected card: played in memory, the file kept.
  void expectAStatesCardPlaysInMemory() {
    const std::vector<std::uint8_t> image(Memcard::kImageBytes, 0x44);
    Memcard::Replacement done;
    std::string error;
    ASSERT_TRUE(card->replaceImage(image, done, error)) << error;
    EXPECT_FALSE(done.rewritten);
    EXPECT_TRUE(done.backup.empty());
    EXPECT_EQ(done.kept, card->writeProtection() +
                             ": the file is kept as it is, and this run plays on the state's card in memory, which "
                             "the title cannot save to");
    std::uint8_t bytes[128];
    ASSERT_TRUE(card->readFrame(0, bytes));
    EXPECT_EQ(bytes[0], 0x44);
  }
  std::vector<std::string> told;
};

// A card whose file the player made read-only (no owner write bit, which holds for root
// too) is write-protected: the title's writes, creates and erases fail with the card's
// error event, the file and the image keep what they held, the player is told once, and
// a state's card is played in memory with the file kept as it is.
TEST_F(ToldCard, AWriteProtectedCardRefusesTheTitlesWritesAndIsToldOnce) {
  for (const bool fromStart : {true, false}) {
    SCOPED_TRACE(fromStart ? "read-only at start" : "made read-only during the run");
    told.clear();
    fs::remove_all(dir);
    makeCard();
    watch(*card);
    card->init();
    ASSERT_EQ(open("bu00:KEEP", 0x200), 3u);
    entry(1, 0x51, kBlockData, 0xFFFF, "KEEP");
    expectImage("before protection");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (fromStart) {
      hle().setMemcard(nullptr);
      card.reset();
      makeCard();
      watch(*card);
      card->init();
      ASSERT_TRUE(card->isOpen());
      EXPECT_EQ(told.size(), 1u) << "told at start";
      ASSERT_EQ(open("bu00:KEEP", 0), 3u);
    }
    EXPECT_TRUE(card->inUse().empty());
    EXPECT_EQ(card->writeProtection(),
              fmt::format("the memory card {} is write-protected (its file's mode is 0444)", path.string()));
    const std::uint32_t ev = call('B', 0x08, Memcard::kEventClassCard, 0x8000, 0x2000, 0);
    call('B', 0x0C, ev);
    fill(16, 3);
    EXPECT_EQ(call('B', 0x35, 3, kBuffer, 16), 0xFFFFFFFFu);
    EXPECT_EQ(call('B', 0x0B, ev), 1u) << "the card's error event";
    EXPECT_EQ(call('B', 0x4E, 0, 300, kBuffer), 0u);
    EXPECT_EQ(call('B', 0x0B, ev), 1u);
    EXPECT_EQ(open("bu00:NEW", 0x200), 0xFFFFFFFFu);
    putString(kName, "bu00:KEEP");
    EXPECT_EQ(call('B', 0x45, kName), 0u);
    EXPECT_EQ(card->dirFind("KEEP"), 1) << "the erase was rolled back in memory";
    EXPECT_EQ(card->dirFind("NEW"), -1);
    expectImage("a protected card keeps its file");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], fmt::format("The memory card {} is write-protected, so saves cannot be written to it. Make the "
                                   "file writable to save.",
                                   path.string()));
    EXPECT_TRUE(logged("is write-protected (its file's mode is 0444): the change is not written and the title is "
                       "told its write failed"));

    expectAStatesCardPlaysInMemory();
    expectImage("a state load keeps the protected file");
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);  // card, lock
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  }
}

// A card of another user that this user may not write (a new card is 0600) is protected
// as well, its owner named (checked where root's override of permissions is dropped).
TEST_F(MemcardTest, ACardThisUserMayNotWriteIsWriteProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the card to another user";
  card->init();
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const int status = ostrel::test::runWithoutPermissionOverride([&] {
    if (card->writeProtection() !=
        fmt::format("the memory card {} is write-protected (it belongs to nobody and its mode is 0600)", path.string())) {
      return 1;
    }
    std::uint8_t bytes[128] = {1};
    if (card->writeFrame(300, bytes)) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  expectImage("unchanged");
}

// A card of another owner that this user's group may write (0664) is written, as the
// settings file and the setup screen take it: one rule for all three.
TEST_F(MemcardTest, ACardThisUsersGroupMayWriteIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the card to another user";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kShared = 4242;
  card->init();
  ASSERT_EQ(::chown(path.c_str(), 0, kShared), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  ASSERT_EQ(::chown(path.parent_path().c_str(), 0, kShared), 0);
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0775), 0);
  std::uint8_t bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t groups[] = {kShared};
    if (::setgroups(1, groups) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(90);
    }
    if (!card->writeProtection().empty()) ::_exit(1);
    ::_exit(card->writeFrame(300, bytes) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::memcpy(frame(300), bytes, 128);
  expectImage("written by a member of the card's group");
}

// A writable card in a folder this user may not make files in (each change's new file
// is made there) is played as a write-protected card: the player is told once why (the
// folder), the title's writes fail with nothing tried in the folder, and a state's card
// is played in memory with the file kept as it is.
TEST_F(ToldCard, ACardInAFolderThisUserMayNotWriteIsWriteProtected) {
  watch(*card);
  card->init();
  ASSERT_EQ(open("bu00:KEEP", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "KEEP");
  const fs::path folder = path.parent_path();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(card->writeProtection(), fmt::format("the memory card {} cannot be written: this user may not make files "
                                                 "in its folder {} (its mode is 0555)",
                                                 path.string(), folder.string()));
  const std::uint32_t ev = call('B', 0x08, Memcard::kEventClassCard, 0x8000, 0x2000, 0);
  call('B', 0x0C, ev);
  fill(16, 3);
  EXPECT_EQ(call('B', 0x35, 3, kBuffer, 16), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', 0x0B, ev), 1u) << "the card's error event";
  EXPECT_EQ(call('B', 0x4E, 0, 300, kBuffer), 0u);
  EXPECT_FALSE(logged("could not create"));
  expectAStatesCardPlaysInMemory();
  EXPECT_EQ(told, std::vector<std::string>{fmt::format("The memory card {} cannot be saved to: you may not make files "
                                                       "in its folder {}. Make the folder writable to save.",
                                                       path.string(), folder.string())});
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  expectImage("the folder kept the card as it was");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);  // card, lock
}

// What stands at the lock's name and is no lock this run may use: it is never
// truncated or written, and the card is played on a copy in memory, the player told why.
TEST_F(ToldCard, ALockThatIsNoLockFileIsRefusedUntouchedAndTheCardPlaysInMemory) {
  const fs::path lock = path.string() + ".lock";
  const fs::path outside = dir / "outside.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a hard link", [&] { fs::create_hard_link(outside, lock); }, "it is a hard link (2 names share the file)"},
      {"a symbolic link", [&] { fs::create_symlink(outside, lock); }, "it is a symbolic link"},
      {"a directory", [&] { fs::create_directory(lock); }, "it is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    told.clear();
    fs::remove_all(dir);
    fs::create_directories(path.parent_path());
    std::ofstream(outside) << "another file\n";
    c.plant();
    makeCard();
    watch(*card);
    card->init();
    ASSERT_TRUE(card->isOpen());
    EXPECT_EQ(card->inUse(), fmt::format("the memory card {}'s lock {} cannot be taken ({}); this run plays on a copy "
                                         "in memory and writes nothing to the card",
                                         path.string(), lock.string(), c.why));
    EXPECT_TRUE(logged(card->inUse()));
    EXPECT_EQ(told, std::vector<std::string>{fmt::format("The memory card's lock file {} cannot be used ({}). You can "
                                                         "play, but saves made now are not written to the card.",
                                                         lock.string(), c.why)});
    EXPECT_EQ(card->dirCreate("MEMORY", kBlockData), 1);
    EXPECT_FALSE(fs::exists(path)) << "nothing is written to the card";
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file\n");
  }
}

// A lock file this run did not make is locked as it stands: its bytes are kept, and one
// this user may only read is locked through a read-only descriptor, so a second card on
// the same file still finds it in use. One this user cannot open at all leaves the card
// in memory. (Run where root's override of permissions is dropped.)
TEST_F(MemcardTest, ALockFileOnlyReadableStillLocksAndAnUnopenableOneLeavesTheCardInMemory) {
  const fs::path lock = path.string() + ".lock";
  fs::create_directories(path.parent_path());
  std::ofstream(lock) << "kept\n";
  fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int status = ostrel::test::runWithoutPermissionOverride([&] {
    Memcard first(*core, hle(), path.string());
    first.init();
    if (!first.isOpen() || !first.inUse().empty()) return 1;
    if (first.dirCreate("FIRST", kBlockData) != 1 || readFile(path).size() != Memcard::kImageBytes) return 2;
    Memcard second(*core, hle(), path.string());
    second.init();
    if (second.inUse() != fmt::format("the memory card {} is in use by another running instance (process {}); this "
                                      "run plays on a copy in memory and writes nothing to the card",
                                      path.string(), ::getpid())) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  std::ifstream in(lock);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the lock to another user";
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  fs::permissions(lock, fs::perms::none);
  const std::vector<std::uint8_t> before = readFile(path);
  const int unopenable = ostrel::test::runWithoutPermissionOverride([&] {
    Memcard other(*core, hle(), path.string());
    other.init();
    if (other.inUse() != fmt::format("the memory card {}'s lock {} cannot be taken (Permission denied); this run "
                                     "plays on a copy in memory and writes nothing to the card",
                                     path.string(), lock.string())) {
      return 1;
    }
    if (other.dirCreate("OTHER", kBlockData) < 0 || readFile(path) != before) return 2;
    return 0;
  });
  EXPECT_EQ(unopenable, 0);
}

// A backup whose name holds other bytes (the player edited it, or another file stands
// there) is never overwritten: the backup takes the first free numbered name, and a
// numbered name that already holds the same bytes is used as it is.
TEST_F(MemcardTest, ABackupNameHoldingOtherBytesIsKeptAndTheBackupTakesTheNextName) {
  card->init();
  ASSERT_TRUE(card->isOpen());
  std::vector<std::uint8_t> other = expected;
  other[64 * 128 + 200] = 0x5A;
  const std::string stem =
      path.string() + "." + ostrel::content::sha256_hex(ostrel::content::sha256(other)).substr(0, 16);
  std::vector<std::uint8_t> edited = other;
  edited[5000] = 0x77;
  const std::string shortNote = "the player's note\n";
  std::ofstream(stem + ".bak", std::ios::binary).write(reinterpret_cast<const char*>(edited.data()), std::streamsize(edited.size()));
  std::ofstream(stem + ".1.bak") << shortNote;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
  ASSERT_EQ(open("bu00:AFTER", 0x200), 3u);
  entry(1, 0x51, kBlockData, 0xFFFF, "AFTER");
  expectImage("the save");
  EXPECT_EQ(readFile(stem + ".bak"), edited);
  std::ifstream note(stem + ".1.bak");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), shortNote);
  EXPECT_EQ(readFile(stem + ".2.bak"), other);
  EXPECT_TRUE(logged("what it held is kept in " + stem + ".2.bak"));
  EXPECT_TRUE(logged(stem + ".bak, " + stem + ".1.bak hold other bytes and are kept as they are; the backup is " +
                     stem + ".2.bak"));

  // The same card again: its backup is there already, under the numbered name.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
  Memcard::Replacement done;
  std::string error;
  ASSERT_TRUE(card->replaceImage(expected, done, error)) << error;
  EXPECT_EQ(done.backup, stem + ".2.bak");
  EXPECT_TRUE(done.rewritten);
  EXPECT_FALSE(fs::exists(stem + ".3.bak"));
  expectImage("the state's card");
}

TEST(MemcardPath, SettingThenTitleThenDefault) {
  EXPECT_EQ(Memcard::resolvePath(""), "scratch/saves/card.mcr");
  EXPECT_EQ(Memcard::resolvePath("title.mcr"), "title.mcr");
  const psx::test::ScopedSetting card("VARNELT_CARD", "  /tmp/x.mcr ");
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(Memcard::resolvePath("title.mcr"), "/tmp/x.mcr");
}

}  // namespace
}  // namespace psx::hle::test
