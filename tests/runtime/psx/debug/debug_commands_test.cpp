// The debug command table on a test machine: dispatch, help, the memory, register
// and watch verbs, scene and display dumps, ordering-table lookups and the refusals
// that keep lines from the debug server inside scratch/.
#include "runtime/psx/debug/debug_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/pacing/user_settings.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

using psx::debug::Caller;
using psx::debug::CommandArgs;
using psx::debug::DebugCommands;

// Each test gets a fresh command table over the fixture's core. `handled` keeps the verdict of the
// latest run, so a test can check it after reading the reply.
class DebugCommandsTest : public CoreFixture {
 protected:
  // The reply lines of one command line, and whether it was handled.
  std::vector<std::string> run(const std::string& line, Caller caller = Caller::console) {
    std::vector<std::string> lines;
    const CommandArgs args(line);
    // The sink copies each string_view at once, because the view need not outlive the callback.
    // Replies land in `lines` in the order the verb emits them.
    handled = commands.run(*core, args, [&](std::string_view text) { lines.emplace_back(text); }, caller);
    return lines;
  }
  // A count other than one flags the offending command line. On zero lines an empty string is
  // returned, so the comparison that follows fails plainly instead of indexing past the end.
  std::string one(const std::string& line, Caller caller = Caller::console) {
    const std::vector<std::string> lines = run(line, caller);
    EXPECT_EQ(lines.size(), 1u) << line;
    return lines.empty() ? std::string() : lines[0];
  }

  Mods mods;
  // Of the seven services only &mods is set; the rest are null. The tests below expect verbs that
  // need the pad, host input, render state or a disc to refuse rather than act, while setires can
  // still change mods.ires.
  DebugCommands commands{psx::debug::MachineServices{nullptr, nullptr, nullptr, nullptr, nullptr, &mods, nullptr}};
  bool handled = false;
};

TEST_F(DebugCommandsTest, TheTableHoldsFortySixVerbsAndHelpListsThemAligned) {
  // Pinning the count makes adding or removing a verb fail here until the help expectations below
  // are updated with it.
  EXPECT_EQ(DebugCommands::verbs().size(), 46u);
  const std::vector<std::string> help = [&] {
    std::vector<std::string> lines;
    // An empty extra list yields one help line per table verb.
    DebugCommands::help(*core, {}, [&](std::string_view text) { lines.emplace_back(text); });
    return lines;
  }();
  ASSERT_EQ(help.size(), 46u);  // the test title's menu is empty
  // Each usage is padded to one shared column, so every description starts at the same place.
  EXPECT_EQ(help[0], "  r <hex> [n]                              read n bytes of guest RAM (default 16, at most 256)");
  EXPECT_EQ(help[44],
            "  gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make "
            "<xbox|playstation|nintendo|generic> an SDL virtual gamepad, attached on first use, of a make SDL types "
            "by its USB ids");
  // Caller-supplied verbs are listed ahead of the table with the same padding, so help grows from
  // 46 to 47 lines and the extra one comes first.
  const psx::debug::VerbUsage extra[] = {{"pause", "freeze"}};
  std::vector<std::string> withExtra;
  DebugCommands::help(*core, extra, [&](std::string_view text) { withExtra.emplace_back(text); });
  ASSERT_EQ(withExtra.size(), 47u);
  EXPECT_EQ(withExtra[0], "  pause                                    freeze");
}

TEST_F(DebugCommandsTest, VerbsMatchExactlyAndUnknownOnesAreNotHandled) {
  // Verbs match case-sensitively: "R" is not "r", so it is left unhandled. An empty line is
  // likewise unhandled.
  run("R 80010000");
  EXPECT_FALSE(handled);
  run("");
  EXPECT_FALSE(handled);
  run("r 80010000 1");
  EXPECT_TRUE(handled);
  run("r");  // a usage reply is still handled
  EXPECT_TRUE(handled);
  // press and cvar are known not to reach the machine. An unknown verb such as nosuchverb is
  // answered true.
  EXPECT_FALSE(DebugCommands::reachesMachine("press"));
  EXPECT_FALSE(DebugCommands::reachesMachine("cvar"));
  EXPECT_TRUE(DebugCommands::reachesMachine("r"));
  EXPECT_TRUE(DebugCommands::reachesMachine("nosuchverb"));
}

TEST_F(DebugCommandsTest, ReplyLinesSplitAtLineFeedsWithoutATrailingEmptyLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Only '\n' splits. A '\r' before it stays in the line, an empty middle line is kept, and a
  // single trailing '\n' adds no empty last line; empty text gives no lines at all.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\n", {"a\r", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    psx::debug::replyLines(c.text, [&](std::string_view t) { got.emplace_back(t); });
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST_F(DebugCommandsTest, MemoryReadsAndWrites) {
  // The bytes A0..A3 at 0x80010000 are the known data that the read cases show through each mirror
  // of the address.
  for (std::uint32_t i = 0; i < 4; ++i) core->mem_w8(0x80010000 + i, static_cast<std::uint8_t>(0xA0 + i), {});
  struct Case {
    std::string line;
    std::vector<std::string> reply;
  };
  // 00010002 and A0010001 reach the same bytes as 8001xxxx, and a count of 0 prints only the
  // address. A read that crosses the scratchpad end (1F8003FF+2 passes 1F800400) or the RAM end
  // (801FFFFF+2 passes 80200000) is refused whole. A write keeps only the low bytes of its value:
  // 1234 as a byte is 34 and ABCDE as a halfword is BCDE. The last rw reads bytes 34 A1 DE BC
  // little-endian, giving BCDEA134.
  const Case cases[] = {
      {"r", {"usage: r <hex> [n]"}},
      {"r zz", {"usage: r <hex> [n]"}},
      {"r 80010000 0", {"80010000:"}},
      {"r 80010000 4", {"80010000: A0 A1 A2 A3"}},
      {"r 00010002 2", {"00010002: A2 A3"}},
      {"r A0010001 1", {"A0010001: A1"}},
      {"r 1F800000 1", {"1F800000: 00"}},
      {"r 1F8003FF 2", {"[r] refused: 1F8003FF+2 is not guest RAM or scratchpad"}},
      {"r 801FFFFF 2", {"[r] refused: 801FFFFF+2 is not guest RAM or scratchpad"}},
      {"rw 1FFFF0 8", {"[rw] refused: 001FFFF0+8 word(s) is not guest RAM or scratchpad"}},
      {"rw 80010000 1", {"80010000: A3A2A1A0"}},
      {"rw", {"usage: rw <hex> [n]"}},
      {"w8 80010000 1234", {"[80010000] <- 34"}},
      {"w16 80010002 ABCDE", {"[80010002] <- BCDE"}},
      {"w32 80010004 0xDEADBEEF", {"[80010004] <- DEADBEEF"}},
      {"w32 80010004", {"usage: w32 <hex-address> <hex-value>"}},
      {"w8 zz 1", {"usage: w8 <hex-address> <hex-value>"}},
      {"rw 80010000 2", {"80010000: BCDEA134 DEADBEEF"}},
  };
  // The cases run in table order, so the writes land before the final rw reads them back.
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;

  // The count of 1000 is capped at 256 bytes. Each byte prints as " XX", so the line is the prefix
  // plus 256 * 3 characters.
  const std::vector<std::string> big = run("r 80010000 1000");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].size(), std::string("80010000:").size() + 256 * 3);

  // Word reads are capped at 64 per reply, each printed as " XXXXXXXX" (9 characters), and a
  // second line reports what was not served.
  const std::vector<std::string> shortAnswer = run("rw 80000000 100");
  ASSERT_EQ(shortAnswer.size(), 2u);
  EXPECT_EQ(shortAnswer[0].size(), std::string("80000000:").size() + 64 * 9);
  // The unread span runs from 0x80000000 + 64*4 = 0x80000100 to the start of the last requested
  // word, 0x80000000 + 99*4 = 0x8000018C.
  EXPECT_EQ(shortAnswer[1], "[rw] SHORT ANSWER: served 64 of 100 word(s); 0x80000100..0x8000018C were NOT read");
}

TEST_F(DebugCommandsTest, RegistersShowEightRowsThenHiAndLo) {
  // Register i holds i in every byte, so a misplaced register shows at once. regs[32] and regs[33]
  // print as hi and lo.
  for (std::uint32_t i = 0; i < 32; ++i) core->regs[i] = i * 0x01010101u;
  core->regs[32] = 0xCAFEF00D;
  core->regs[33] = 0x0BADBEEF;
  const std::vector<std::string> lines = run("regs");
  ASSERT_EQ(lines.size(), 9u);
  // Names are padded to three characters ("r0 =", "r10="), so the columns stay aligned. Four
  // registers per row gives eight rows for 32.
  EXPECT_EQ(lines[0], " r0 =00000000 r1 =01010101 r2 =02020202 r3 =03030303");
  EXPECT_EQ(lines[2], " r8 =08080808 r9 =09090909 r10=0A0A0A0A r11=0B0B0B0B");
  EXPECT_EQ(lines[7], " r28=1C1C1C1C r29=1D1D1D1D r30=1E1E1E1E r31=1F1F1F1F");
  EXPECT_EQ(lines[8], " hi=CAFEF00D lo=0BADBEEF");
}

TEST_F(DebugCommandsTest, StoreWatchArmsCountsAndKeepsItsRangeOnAUsageError) {
  EXPECT_EQ(one("watch 80010000 80010008"), "watch [80010000,80010008)");
  // 0x00010004 and 0xA0010000 are mirrors of addresses inside the half-open range and count as
  // hits. 0x80010008 is the excluded end and does not.
  core->mem_w32(0x00010004, 1, psx::cpu::ExecutableWriteSource::mapped_store);
  core->mem_w32(0xA0010000, 2, psx::cpu::ExecutableWriteSource::mapped_store);
  core->mem_w32(0x80010008, 3, psx::cpu::ExecutableWriteSource::mapped_store);  // just past the range
  EXPECT_EQ(one("hits"), "watch hits=2");
  // A malformed watch only prints usage. The armed range stays in place, as armed() then confirms.
  EXPECT_EQ(one("watch 80010000"), "usage: watch <lo-hex> <hi-hex>");
  EXPECT_TRUE(core->storeWatch.armed());
  EXPECT_EQ(one("unwatch"), "unwatch");
  EXPECT_FALSE(core->storeWatch.armed());
}

// A display list: an empty head, a fill, a quad + triangle + rectangle node, a
// line node and an environment node.
class DisplayListTest : public DebugCommandsTest {
 protected:
  void SetUp() override {
    DebugCommandsTest::SetUp();
    // A node header holds a word count in its top byte and the next node's address in its low 24
    // bits. The head 0x00010010 has no words and links to n1 at 0x80010010. A link of 0xFFFFFF
    // ends the chain, as in n4.
    poke32(0x80010000, 0x00010010);
    // The header says 3 words follow and links to n2. Then comes the fill command 0x02 with colour
    // bytes 40 80 FF, i.e. (64,128,255), then y=0x10 and x=0x20, then height 8 and width 4,
    // matching "at(32,16) 4x8".
    std::vector<std::uint32_t> n1 = {0x03010020, 0x02FF8040, 0x00100020, 0x00080004};
    // The header's 0x14 counts 20 words: 12 for the quad, 4 for the triangle and 4 for the
    // rectangle. The walker must step over each primitive by its own size to land on the next
    // command.
    std::vector<std::uint32_t> n2 = {0x14010080, 0x3C000000};  // textured Gouraud quad: 12 words
    for (int i = 0; i < 11; ++i) n2.push_back(0x20000000);      // would count as polygons if misread
    n2.push_back(0x22102030);                                   // semi-transparent flat triangle: 4
    for (int i = 0; i < 3; ++i) n2.push_back(0x20000000);
    n2.push_back(0x64000000);  // textured rectangle of variable size: 4
    for (int i = 0; i < 3; ++i) n2.push_back(0x20000000);
    // n3 holds a line command (0x40) in 3 words and links to n4. n4 holds one environment word
    // (0xE1) and ends the chain.
    std::vector<std::uint32_t> n3 = {0x03010090, 0x40000000, 0x02000000, 0x02000000};
    std::vector<std::uint32_t> n4 = {0x01FFFFFF, 0xE1000000};
    place(0x80010010, n1);
    place(0x80010020, n2);
    place(0x80010080, n3);
    place(0x80010090, n4);
    core->lastDisplayListHead = 0x80010000;
  }
  void place(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) poke32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
};

// Only the fill and the semi-transparent triangle get lines of their own; the quad, rectangle,
// line and environment appear only in the totals. The triangle's colour (48,32,16) is the low
// three bytes 30 20 10 of 0x22102030.
TEST_F(DisplayListTest, SceneClassifiesEachCommandAndAdvancesByItsSize) {
  const std::vector<std::string> lines = run("scene");
  const std::vector<std::string> expected = {
      "[scene] f0 OT@0x80010000 \xE2\x80\x94 classified display list:",
      "  FILL rgb=(64,128,255) at(32,16) 4x8",
      "  POLY semi flat rgb=(48,32,16) [fade/overlay?]",
      "[scene] f0 totals: poly=2 rect=1 line=1 fill=1 vramcopy=0 upload=0 env=1 host-packets=0",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(DisplayListTest, SceneOfAnEmptyTableIsHeaderAndZeroTotals) {
  // A head of 0x00FFFFFF has no words and the end link, so the walk stops at once.
  poke32(0x80010000, 0x00FFFFFF);
  const std::vector<std::string> lines = run("scene");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[scene] f0 totals: poly=0 rect=0 line=0 fill=0 vramcopy=0 upload=0 env=0 host-packets=0");
}

// The list submission logs the scene of the frame VARNELT_SCENEDUMP names (the
// fixture's owner has built no picture: frame 0), and only that frame's.
TEST_F(DisplayListTest, TheListSubmissionLogsTheSceneOfTheNamedFrame) {
  {
    const psx::test::ScopedSetting other("VARNELT_SCENEDUMP", "1");
    // The submission is for frame 0, so naming frame 1 logs no scene.
    psx::gpu::dma2LinkedList(*core, 0x00010000);
    EXPECT_FALSE(logged("classified display list"));
  }
  const psx::test::ScopedSetting named("VARNELT_SCENEDUMP", "0");
  // The list address is given without the 0x80 segment bits; the walk still reaches the same
  // nodes.
  psx::gpu::dma2LinkedList(*core, 0x00010000);
  std::vector<std::string> scene;
  for (const auto& e : log->entries()) {
    // Each logged line carries a "[scene] " tag before the reply text. Cutting at the first tag
    // plus its 8 characters leaves exactly the lines the scene verb replies, some of which begin
    // with their own "[scene] ".
    if (e.text.find("[scene] ") != std::string::npos) scene.push_back(e.text.substr(e.text.find("[scene] ") + 8));
  }
  const std::vector<std::string> expected = {
      "[scene] f0 OT@0x80010000 \xE2\x80\x94 classified display list:",
      "  FILL rgb=(64,128,255) at(32,16) 4x8",
      "  POLY semi flat rgb=(48,32,16) [fade/overlay?]",
      "[scene] f0 totals: poly=2 rect=1 line=1 fill=1 vramcopy=0 upload=0 env=1 host-packets=0",
  };
  EXPECT_EQ(scene, expected);
  // The submission records the head exactly as it was passed, without segment bits.
  EXPECT_EQ(core->lastDisplayListHead, 0x00010000u);
}

TEST_F(DisplayListTest, OtWhereFindsBucketPositionAndChainIndex) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // chainIdx 3 is n3's place after the head, n1 and n2. A packet given as 00010080 is reported as
  // 0x80010080. An address outside the walked chain gets the not-in-table reply, and a missing
  // base gets usage.
  const Case cases[] = {
      {"otwhere 80010080 80010000 4",
       "otwhere 0x80010080: bucket=0 posInBucket=3 chainIdx=3 hdr=0x03010090 hostPacketsBefore=0 movedX=0"},
      {"otwhere 80010080 80010000 0",
       "otwhere 0x80010080: bucket=-1 posInBucket=4 chainIdx=3 hdr=0x03010090 hostPacketsBefore=0 movedX=0"},
      {"otwhere 00010080 80010000 5",
       "otwhere 0x80010080: bucket=4 posInBucket=2 chainIdx=3 hdr=0x03010090 hostPacketsBefore=0 movedX=0"},
      {"otwhere 12345678 80010000", "otwhere 0x12345678: not in the last-walked ordering table"},
      {"otwhere 80010080", "usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]"},
      {"otwhere 80010080 80010000 FFFFFFFF",
       "otwhere 0x80010080: bucket=32 posInBucket=0 chainIdx=3 hdr=0x03010090 hostPacketsBefore=0 movedX=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.line), c.reply) << c.line;
  // With the head cleared, no ordering table counts as walked.
  core->lastDisplayListHead = 0;
  EXPECT_EQ(one("otwhere 80010080 80010000"), "otwhere: no ordering table walked yet");
}

TEST_F(DisplayListTest, OtAttrTableCountsDrawingNodes) {
  // The 4 drawing nodes are n1 to n4, since the head carries no words. Nothing has been
  // attributed, so all four are reported as unattributed.
  EXPECT_EQ(one("otattr"),
            "frame 4294967295 OT@0x80010000: 4 drawing nodes, 0 attributed, 4 UNATTRIBUTED, 0 host packets (0 spans); "
            "watch slots 0/8 words 0/16384");
  // An argument that does not parse as hex falls back to the plain summary.
  EXPECT_EQ(one("otattr zz"), one("otattr"));
  EXPECT_EQ(one("otattr 8001A000"), "0x8001A000: no span covers it (0 spans this frame)");
  // Four packet lines, one per node, are followed by the GTE header with no functions listed under
  // it.
  const std::vector<std::string> packets = run("otattr packets");
  ASSERT_EQ(packets.size(), 5u);
  // n=3 and v0=(32,16) come from the fill's header count and its x,y word.
  EXPECT_EQ(packets[0],
            "  [   1] packet=0x80010010 op=0x02 n=3 v0=(32,16) moved=0 fn=0x00000000 caller=0x00000000");
  EXPECT_EQ(packets[3], "  [   4] packet=0x80010090 op=0xE1 n=1 v0=(0,0) moved=0 fn=0x00000000 caller=0x00000000");
  EXPECT_EQ(packets[4], "GTE RTPS/RTPT calls this frame by fn (0 fn(s)):");
}

TEST_F(DebugCommandsTest, OtAttrBeforeAnyListAndItsWatches) {
  EXPECT_EQ(one("otattr"),
            "frame 4294967295 OT@0x80000000: 0 drawing nodes, 0 attributed, 0 UNATTRIBUTED, 0 host packets (0 spans); "
            "watch slots 0/8 words 0/16384");
  // With no list walked, packets refuses while the summary above still prints zero counts.
  EXPECT_EQ(one("otattr packets"), "no ordering table walked yet this run");
  EXPECT_EQ(one("otattr watch 80100000"), "usage: otattr watch <addr-hex> <len-hex>");
  // A zero length is refused in the same way as a missing one.
  EXPECT_EQ(one("otattr watch 80100000 0"), "usage: otattr watch <addr-hex> <len-hex>");
  // The 6-byte region touches two words, so the budget grows by 2. These are the same two words
  // the who query below lists as watched.
  EXPECT_EQ(one("otattr watch 80100000 6"),
            "watch[0] = [0x80100000,0x80100006) (1 words) \xE2\x80\x94 slots 1/8, 2/16384 words used");
  EXPECT_EQ(one("otattr trace 80100000"), "trace 0x80100000: watched, but NEVER WRITTEN since registration");
  EXPECT_EQ(one("otattr trace 80200000"),
            "trace 0x80200000: NOT in any watched region \xE2\x80\x94 `otattr watch <addr> <len>` first");
  // A zero length makes an empty range.
  EXPECT_EQ(run("otattr who 80100000 0"),
            (std::vector<std::string>{"who 0x80100000..0x80100000 (word-granular, coalesced runs):",
                                      "  (nothing in range)"}));
  // The query walks word by word and merges neighbours that share a state. The two watched words
  // form one never-written run, printed as 0x00100000; the unwatched word after them keeps its
  // 0x80 bits.
  EXPECT_EQ(run("otattr who 80100000 C"),
            (std::vector<std::string>{"who 0x80100000..0x8010000C (word-granular, coalesced runs):",
                                      "  [0x00100000,0x00100008) NEVER WRITTEN since watch registered",
                                      "  [0x80100008,0x8010000C) NOT WATCHED \xE2\x80\x94 run `otattr watch` first"}));
  // Words past the cap are refused in 64-bit arithmetic: a length near 2^32 cannot wrap.
  EXPECT_EQ(one("otattr watch 80100000 FFFFFFFF"),
            "watch REJECTED (slots=1/8 wordsUsed=2/16384 overflow=1) \xE2\x80\x94 free a slot or shrink the region");
  // Seven 4-byte watches fill slots 2 to 8 and add one word each, so 2 + 7 = 9 words. The next
  // request fails on slots and raises overflow to 2, counting both rejections.
  for (int i = 1; i < 8; ++i) one("otattr watch 80110000 4");
  EXPECT_EQ(one("otattr watch 80120000 4"),
            "watch REJECTED (slots=8/8 wordsUsed=9/16384 overflow=2) \xE2\x80\x94 free a slot or shrink the region");
}

TEST_F(DebugCommandsTest, SettingsSessionAndVideoVerbs) {
  struct Case {
    std::string line;
    std::vector<std::string> reply;
  };
  // The renderpath value matches case-insensitively. An unknown path lists the valid ones and then
  // the current path. An out-of-range setires keeps the previous value, and 4294967295 is refused
  // as it stands rather than wrapping. The input verbs here reply with usage for malformed
  // arguments.
  const Case cases[] = {
      {"debug", {"debug channels = (none)"}},
      {"cvar", {"cvar <VARNELT_NAME> <value> sets it for this run; `cvar <name>` clears it"}},
      {"cvar VARNELT_NO_SUCH_THING 1", {"cvar VARNELT_NO_SUCH_THING = 1 -> REJECTED"}},
      {"state save", {"usage: state save <path> | state load <path>"}},
      {"state restore x", {"usage: state save <path> | state load <path>"}},
      {"session return", {"session return REFUSED: this product has no title selector"}},
      {"session", {"usage: session return"}},
      {"renderpath DEVICE", {"render path = device"}},
      {"renderpath gpu", {"renderpath: 'gpu' is not a path; valid: record | device", "render path = device"}},
      {"renderpath", {"render path = device"}},
      {"setires 4", {"mods.ires = 4"}},
      {"setires 5", {"refused: internal resolution 5 is not from 0 to 4; it stays 4"}},
      {"setires 0", {"mods.ires = 0"}},
      {"setires 4294967295", {"refused: internal resolution 4294967295 is not from 0 to 4; it stays 0"}},
      {"setires", {"setires <0..4> (0 = auto)"}},
      {"preseq 0", {"preseq <N> [dir]"}},
      {"preseq", {"preseq <N> [dir]"}},
      {"xadump 1 20000", {"usage: xadump <channel> <lba> <path> [seconds]"}},
      {"xadump 1 20000 scratch/x.wav", {"xadump: no disc is open"}},
      {"press p2", {"usage: press <button> [p2]"}},
      {"tap", {"usage: tap <button> [frames] [p2]"}},
      {"hold", {"usage: hold <active-low-hex> [p2]"}},
      {"key Return sideways", {"usage: key <name|scancode> [down|up|tap] [frames]"}},
      {"mouse wheel", {"usage: mouse wheel <dy> [dx]"}},
      {"touch 0 up 10", {"usage: touch <finger> <down|move|up|tap> <x> <y> [frames]"}},
      {"gamepad axis leftx", {"usage: gamepad axis <name> <value>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  // The accepted setires values ran in order, so the last one, 0, remains.
  EXPECT_EQ(mods.ires, 0u);
  EXPECT_EQ(core->renderPath, psx::present::RenderPath::device);
}

// A call that stores and then meets a reserved instruction (no guest exception
// handler at 0x80000080) ends in a fault: the reply names it and the whole machine is
// put back, the stored word, the exception's COP0 writes (EPC, Cause, Status), the
// registers, the pending-work bits, and no exit request is left pending.
TEST_F(DebugCommandsTest, AFaultingCallLeavesTheWholeMachineAsItWas) {
  // Activates an image over the physical range where the call's code is placed.
  core->imageCatalog().activate("call test", {0x00100000, 0x00100100}, 0);
  poke32(0x80100000, 0xAC850000);  // sw a1, 0(a0)
  poke32(0x80100004, 0x0000001E);  // reserved instruction
  // The call passes 80100100 and 22222222, so the store changes this word before the fault.
  // Reading 0x11111111 afterwards shows the store was undone.
  poke32(0x80100100, 0x11111111);
  // Status, Cause and EPC get distinct values, so a restore can be told apart from a reset.
  core->cop0[12] = 0x40000401;
  core->cop0[13] = 0x00000400;
  core->cop0[14] = 0x80012345;
  core->regs[4] = 0xAAAA0004;
  core->regs[31] = 0x80011110;
  core->pendingWork = Core::kWorkHostTurn;
  // These copies, taken before the call, are the baseline for every check after it.
  const auto registers = core->regs;
  const auto cop0 = core->cop0;
  const std::vector<std::string> reply = run("call 80100000 80100100 22222222");
  ASSERT_EQ(reply.size(), 1u);
  // Only the fault address 0x80100004, where the reserved instruction sits, and the closing
  // sentence are fixed; the middle of the reply is not checked.
  EXPECT_TRUE(reply[0].starts_with("call 80100000 exited fault at 80100004 ")) << reply[0];
  EXPECT_TRUE(reply[0].ends_with("; the machine is as it was before the call")) << reply[0];
  std::uint32_t stored = 0;
  // Reads the word straight from host memory.
  std::memcpy(&stored, core->host_ptr({0x80100100, 4}), 4);
  EXPECT_EQ(stored, 0x11111111u);
  EXPECT_EQ(core->cop0, cop0);
  EXPECT_EQ(core->regs, registers);
  EXPECT_EQ(core->pendingWork, Core::kWorkHostTurn);
  EXPECT_FALSE(core->executionControl().pending().has_value());
}

// Tap counts are whole numbers from 0 to 3600: anything else is refused naming the
// value and the limit before any input is reached (this machine has none, so a count
// that passes meets the missing pad or host input instead).
TEST_F(DebugCommandsTest, TapCountsOutsideTheirRangeAreRefusedBeforeAnyInputIsReached) {
  // Builds the exact refusal for a word, so each case names the raw text it rejected.
  const auto refusal = [](std::string_view word) {
    return fmt::format("refused: tap count '{}' is not a whole number from 0 to 3600; nothing pressed", word);
  };
  // The counts 3600 and 0 pass the range check and then meet the missing host input or pad, which
  // shows the range is checked first. With move, the -1 is not refused as a tap count, and the
  // line reaches host input instead. "tap x p2" uses the default count.
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"key x tap -1", refusal("-1")},
      {"key x tap 3601", refusal("3601")},
      {"key x down 4294967295", refusal("4294967295")},
      {"key x tap many", refusal("many")},
      {"mouse left tap -5", refusal("-5")},
      {"gamepad a tap 99999", refusal("99999")},
      {"touch 0 tap 10 10 -1", refusal("-1")},
      {"tap x -1", refusal("-1")},
      {"tap x 3601 p2", refusal("3601")},
      {"key x tap 3600", "refused: host input is not built in this program"},
      {"key x tap 0", "refused: host input is not built in this program"},
      {"touch 0 move 10 10 -1", "refused: host input is not built in this program"},
      {"tap x 3600 p2", "refused: the pad is not built in this program"},
      {"tap x p2", "refused: the pad is not built in this program"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), std::vector<std::string>{c.reply}) << c.line;
}

// VRAM read-back in a scratch working directory. Two words at the right edge of row 1
// and two at its left edge, put there by a CPU-to-VRAM transfer.
class VramVerbsTest : public DebugCommandsTest {
 protected:
  void SetUp() override {
    DebugCommandsTest::SetUp();
    previous = std::filesystem::current_path();
    // The verbs write relative to the working directory, so each test runs in a temp directory and
    // TearDown moves back.
    std::filesystem::current_path(dir.path());
    // Command 0xA0 starts a CPU-to-VRAM copy at x=1022, y=1 (low halfword x), 4 wide and 1 high.
    // Two data words follow with four pixels, low halfword first: 1111, 2222, 3333, 4444. Pixels
    // past x=1023 wrap to columns 0 and 1 of the same row.
    for (std::uint32_t w : {0xA0000000u, (1u << 16) | 1022u, (1u << 16) | 4u, 0x22221111u, 0x44443333u}) {
      core->gpuDevice().gp0(w, {});
    }
  }
  void TearDown() override {
    std::filesystem::current_path(previous);
    DebugCommandsTest::TearDown();
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  psx::test::TempDir dir{"vram-verbs"};
  std::filesystem::path previous;
};

TEST_F(VramVerbsTest, PixelsWrapAtTheRowEndAndAreCappedAtSixtyFour) {
  EXPECT_EQ(one("vkpix 1022 1 4"), "vkpix (1022,1 x4): 1111 2222 3333 4444");
  // y=513 wraps to row 1. x=1023 holds 2222, and the next pixel wraps to column 0, which holds
  // 3333.
  EXPECT_EQ(one("vkpix 1023 513 2"), "vkpix (1023,513 x2): 2222 3333");
  // With no arguments the verb reads one pixel at (0,0).
  EXPECT_EQ(one("vkpix"), "vkpix (0,0 x1): 0000");
  const std::string many = one("vkpix 0 0 100");
  EXPECT_TRUE(many.starts_with("vkpix (0,0 x64): ")) << many;
  // The count is capped at 64, and each pixel prints as " XXXX" (5 characters).
  EXPECT_EQ(many.size(), std::string("vkpix (0,0 x64):").size() + 64 * 5);
}

TEST_F(VramVerbsTest, PicturesAndRawWordsAreWrittenAndFailuresSaySo) {
  EXPECT_EQ(one("vram"), "usage: vram <path> [x y w h] (VRAM is 1024x512)");
  EXPECT_EQ(one("vramraw"), "usage: vramraw <path>");
  // x and y alone keep the whole width and height.
  EXPECT_EQ(one("vram scratch/v.ppm 0 0"), "vram (0,0 1024x512) -> scratch/v.ppm");
  EXPECT_EQ(readAll("scratch/v.ppm").size(), 16u + 1024u * 512u * 3u);  // "P6\n1024 512\n255\n"
  // The server may write here because the path is under scratch/. The 4-wide box is clipped at the
  // edge instead of wrapping as vkpix does.
  EXPECT_EQ(one("vram scratch/r.ppm 1022 1 4 1", Caller::server), "vram (1022,1 4x1) -> scratch/r.ppm");
  const std::string r = readAll("scratch/r.ppm");
  ASSERT_EQ(r.size(), 11u + 2u * 3u);  // "P6\n2 1\n255\n": clipped at column 1024
  // 0x1111: red 17, green 8, blue 4 in five bits, each expanded to eight.
  EXPECT_EQ(r.substr(0, 11), "P6\n2 1\n255\n");
  // Each byte matches (v<<3)|(v>>2): 17 gives 136|4 = 0x8C, 8 gives 64|2 = 0x42, and 4 gives 32|1
  // = 0x21.
  EXPECT_EQ(static_cast<unsigned char>(r[11]), 0x8C);
  EXPECT_EQ(static_cast<unsigned char>(r[12]), 0x42);
  EXPECT_EQ(static_cast<unsigned char>(r[13]), 0x21);

  EXPECT_EQ(one("vramraw scratch/vram.bin"), "vramraw -> scratch/vram.bin");
  const std::string raw = readAll("scratch/vram.bin");
  ASSERT_EQ(raw.size(), 1024u * 512u * 2u);
  // Row 1 starts 1024 pixels in, at two bytes each. Pixels are stored little-endian, so 0x1111
  // then 0x2222 appear as 11 11 22 22.
  EXPECT_EQ(raw.substr((1024 + 1022) * 2, 4), std::string("\x11\x11\x22\x22", 4));
  // Below a regular file nothing can be written, and the reply says so.
  EXPECT_EQ(one("vramraw scratch/vram.bin/x"), "vramraw -> scratch/vram.bin/x FAILED");
  EXPECT_EQ(one("vram scratch/vram.bin/x.png"), "vram (0,0 1024x512) -> scratch/vram.bin/x.png FAILED");
  // The two failed writes left the earlier file whole, and the loop below finds no leftover .part
  // file.
  EXPECT_EQ(readAll("scratch/vram.bin").size(), 1024u * 512u * 2u);
  for (const auto& e : std::filesystem::directory_iterator("scratch")) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(VramVerbsTest, ServerPathsAndMissingPicturePathsAreRefused) {
  // Each server path is refused before anything is written.
  EXPECT_EQ(one("vram /tmp/v.png", Caller::server),
            "refused: '/tmp/v.png' is absolute; the debug server writes only under scratch/");
  EXPECT_EQ(one("vramraw scratch/../v.bin", Caller::server), "refused: 'scratch/../v.bin' climbs out with '..'");
  EXPECT_EQ(one("vkshot /tmp/s.png", Caller::server),
            "refused: '/tmp/s.png' is absolute; the debug server writes only under scratch/");
  // preseq's directory must be a file path under scratch/.
  EXPECT_EQ(one("preseq 3 ../seq", Caller::server), "refused: '../seq' is not a file under scratch/");
  // This machine has no render state.
  EXPECT_EQ(one("vkshot"), "refused: the render state is not built in this program");
  EXPECT_EQ(one("pshot"), "refused: the render state is not built in this program");
  EXPECT_EQ(one("preseq 3"), "refused: the render state is not built in this program");
  // The picture limit is checked before the missing render state, so 601 gets its own refusal.
  EXPECT_EQ(one("preseq 601"), "preseq: 601 pictures is more than the limit of 600");
  // A directory name over 127 characters is refused before anything is made.
  const std::string longName = "scratch/" + std::string(120, 'd');
  EXPECT_EQ(one("preseq 3 " + longName, Caller::server),
            "preseq: the directory name is 128 characters, more than the limit of 127; nothing armed");
  // The trailing slash is not counted, so the name is still 128. The limit holds for the console
  // too.
  EXPECT_EQ(one("preseq 3 " + longName + "/"),
            "preseq: the directory name is 128 characters, more than the limit of 127; nothing armed");
  EXPECT_FALSE(std::filesystem::exists(longName));
}

TEST_F(DebugCommandsTest, TheServerMayNotPointTextSettings) {
  // A server may not set these settings. The second case, with no value, is refused as well.
  EXPECT_EQ(one("cvar VARNELT_LOG_FILE /tmp/elsewhere", Caller::server),
            "cvar VARNELT_LOG_FILE refused: text settings name files; set it from the console");
  EXPECT_EQ(one("cvar VARNELT_CARD", Caller::server),
            "cvar VARNELT_CARD refused: text settings name files; set it from the console");
}

class VerbPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("scratch/real");
    // scratch/link points outside scratch to /tmp, so the cases can check that a path through a
    // link is refused.
    std::filesystem::create_symlink("/tmp", "scratch/link");
  }
  void TearDown() override { std::filesystem::current_path(previous); }
  psx::test::TempDir dir{"verb-paths"};
  std::filesystem::path previous;
};

TEST_F(VerbPathTest, ServerPathsStayUnderScratchWithoutClimbingOrLinks) {
  struct Case {
    Caller caller;
    std::string path;
    bool allowed;
  };
  // Any non-empty console path passes. A server path must begin with scratch/ and name a file
  // below it. A prefix such as scratchy/, the directory itself with a trailing slash, any '..',
  // and any path through the link are refused. Directories not yet made, like real/new, are
  // allowed.
  const Case cases[] = {
      {Caller::console, "/tmp/anything.bin", true},
      {Caller::console, "out.bin", true},
      {Caller::console, "", false},
      {Caller::server, "scratch/a.bin", true},
      {Caller::server, "scratch/real/new/a.bin", true},
      {Caller::server, "/tmp/a.bin", false},
      {Caller::server, "/work/scratch/a.bin", false},
      {Caller::server, "out.bin", false},
      {Caller::server, "scratchy/a.bin", false},
      {Caller::server, "scratch/", false},
      {Caller::server, "scratch/real/", false},
      {Caller::server, "scratch/../a.bin", false},
      {Caller::server, "scratch/real/../../a.bin", false},
      {Caller::server, "scratch/link/a.bin", false},
      {Caller::server, "scratch/link", false},
      {Caller::server, "", false},
  };
  for (const Case& c : cases) {
    // A refusal text means the path is refused, so its absence means it is allowed.
    EXPECT_EQ(!psx::debug::refuseVerbPath(c.caller, c.path).has_value(), c.allowed)
        << c.path << " from " << (c.caller == Caller::server ? "server" : "console");
  }
  EXPECT_EQ(*psx::debug::refuseVerbPath(Caller::server, "scratch/../a.bin"),
            "refused: 'scratch/../a.bin' climbs out with '..'");
}

// A refusal says which way the file would go, and a load makes no directory on its way.
TEST_F(VerbPathTest, ALoadIsRefusedInItsOwnWordsAndMakesNoDirectory) {
  // The same absolute path is refused in different words for a load and for a write.
  EXPECT_EQ(*psx::debug::refuseVerbPath(Caller::server, "/etc/passwd", psx::debug::PathUse::loadState),
            "refused: '/etc/passwd' is absolute; the debug server loads states only from under scratch/");
  EXPECT_EQ(*psx::debug::refuseVerbPath(Caller::server, "/etc/passwd", psx::debug::PathUse::write),
            "refused: '/etc/passwd' is absolute; the debug server writes only under scratch/");
  // A load opens the directory without creating it, so a missing one is refused with the
  // directory's name and the ENOENT message.
  const auto load = psx::debug::VerbPath::open(Caller::server, "scratch/none/x.state", psx::debug::PathUse::loadState);
  ASSERT_TRUE(std::holds_alternative<std::string>(load));
  EXPECT_EQ(std::get<std::string>(load), "refused: 'scratch/none' cannot be opened as a directory: " +
                                             std::string(std::strerror(ENOENT)));
  EXPECT_FALSE(std::filesystem::exists("scratch/none"));
  // A write creates the missing directory on its way.
  EXPECT_TRUE(std::holds_alternative<psx::debug::VerbPath>(
      psx::debug::VerbPath::open(Caller::server, "scratch/made/x.state", psx::debug::PathUse::write)));
  EXPECT_TRUE(std::filesystem::is_directory("scratch/made"));
}

TEST_F(DebugCommandsTest, ServerPathRefusalsStopVerbsBeforeTheyAct) {
  // Each path refusal returns before the verb touches the machine or a file.
  EXPECT_EQ(one("state save /tmp/x.state", Caller::server),
            "refused: '/tmp/x.state' is absolute; the debug server writes only under scratch/");
  EXPECT_EQ(one("state load /etc/passwd", Caller::server),
            "refused: '/etc/passwd' is absolute; the debug server loads states only from under scratch/");
  EXPECT_EQ(one("dumpram /tmp/ram.bin", Caller::server),
            "refused: '/tmp/ram.bin' is absolute; the debug server writes only under scratch/");
  EXPECT_EQ(one("wav scratch/../x.wav", Caller::server), "refused: 'scratch/../x.wav' climbs out with '..'");
}

}  // namespace
}  // namespace psx::test
