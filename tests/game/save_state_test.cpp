// Save states of the demo disc through the Game: states taken in every phase of the
// run (boot steps, the resource pump, overlay loads, the race) go on exactly as the
// run they were taken in, wherever they are loaded; the player's memory card stays
// recoverable; damaged files are refused with nothing changed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/content.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/state/state_file.h"
#include "tests/game/skeleton_session.h"

namespace {

using psx::state::StateFile;
using Bytes = std::vector<std::uint8_t>;

class SaveState : public tvl::test::SkeletonSession {
 protected:
  // A card of this test's own: the default lies under the working directory, which
  // tests running side by side share.
  psx::test::ScopedSetting card{"VARNELT_CARD", (home.path() / "card.mcr").string()};

  // A booted session stepped to the step given.
  std::unique_ptr<psx::host::TitleSession> bootAt(std::uint32_t steps) {
    auto s = session();
    EXPECT_TRUE(s->boot()) << log.all();
    for (std::uint32_t i = 0; i < steps; ++i) s->step();
    return s;
  }
  static Bytes capture(Game& game) {
    psx::state::StateMachine machine = game.stateMachine();
    psx::state::MachineState state(machine);
    std::string error;
    auto bytes = state.capture(error);
    EXPECT_TRUE(bytes) << error;
    return bytes.value_or(Bytes{});
  }
  static std::optional<psx::state::StateOutcome> restore(Game& game, const Bytes& bytes, std::string& error) {
    psx::state::StateMachine machine = game.stateMachine();
    psx::state::MachineState state(machine);
    return state.restore(bytes, error);
  }
  std::string path(const std::string& name) const { return (home.path() / name).string(); }
  static void write(const std::string& file, const Bytes& bytes) {
    std::string error;
    ASSERT_TRUE(psx::platform::Fs::writeFile(file, bytes.data(), bytes.size(), error)) << error;
  }
  static std::string console(Game& game, const std::string& line) {
    std::string reply;
    game.debugCommands.run(game.core, psx::debug::CommandArgs(line), [&](std::string_view r) { reply += r; });
    return reply;
  }
};

StateFile open(const Bytes& bytes) {
  StateFile::OpenError error;
  auto file = StateFile::open(bytes, error);
  EXPECT_TRUE(file) << error.text;
  return std::move(*file);
}

// The first section whose payload differs, and where; empty when the states agree.
std::string difference(const Bytes& a, const Bytes& b) {
  const StateFile fa = open(a), fb = open(b);
  if (fa.names() != fb.names()) return "the files carry different sections";
  for (const std::string& name : fa.names()) {
    const auto pa = *fa.section(name), pb = *fb.section(name);
    const std::size_t n = std::min(pa.size(), pb.size());
    std::size_t at = 0;
    while (at < n && pa[at] == pb[at]) ++at;
    if (at < n || pa.size() != pb.size()) {
      return fmt::format("section '{}' differs at byte {} of {} / {}", name, at, pa.size(), pb.size());
    }
  }
  return {};
}

// The file rebuilt with its sections (some replaced), with a fresh digest as the
// writer makes it or with none as earlier writers did.
Bytes reseal(const Bytes& bytes, const std::map<std::string, Bytes>& replaced, bool digest = true) {
  const StateFile file = open(bytes);
  psx::state::StateImage image;
  for (const std::string& name : file.names()) {
    if (name == psx::state::kDigestSection) continue;
    const auto it = replaced.find(name);
    EXPECT_TRUE(image.add(name, it != replaced.end() ? std::span<const std::uint8_t>(it->second) : *file.section(name)));
  }
  if (digest) {
    EXPECT_TRUE(image.addDigest());
  }
  return image.take();
}

// States saved at six steps of one run (the GPU setup step 1, the resource pump at
// step 6, the program's frames before, during and after overlay loads, the race) are
// each loaded into runs at steps 0, 3, 10 and 20. Thirty fields after the load the
// state equals the one the original run had thirty fields after its save, section
// by section (the machine, the title's own state, the presenters' records and the
// picture in VRAM); the run then goes on for thirty fields more.
TEST_F(SaveState, StatesFromEveryPhaseContinueAsTheirRunWhereverTheyAreLoaded) {
  constexpr std::array<std::uint32_t, 6> kSaves{1, 6, 12, 14, 20, 27};
  constexpr std::array<std::uint32_t, 4> kLoads{0, 3, 10, 20};
  constexpr std::uint32_t kCompareAfter = 30, kRunAfter = 60;
  std::map<std::uint32_t, Bytes> later;  // the original run's state 30 fields after each save
  {
    auto s = bootAt(0);
    Game& game = *s->game();
    for (std::uint32_t step = 1; step <= kSaves.back() + kCompareAfter; ++step) {
      s->step();
      for (std::uint32_t save : kSaves) {
        if (step == save) {
          const std::string reply = console(game, "state save " + path(fmt::format("step{}.state", save)));
          ASSERT_EQ(reply, "state saved " + path(fmt::format("step{}.state", save))) << log.all();
        }
        if (step == save + kCompareAfter) later[save] = capture(game);
      }
    }
    EXPECT_EQ(status(game, DEMO_STATUS_OVERLAY_LOADS), 4u) << "the run went through its four overlay loads";
  }
  for (std::uint32_t save : kSaves) {
    for (std::uint32_t load : kLoads) {
      SCOPED_TRACE(fmt::format("saved at step {}, loaded at step {}", save, load));
      auto s = bootAt(load);
      Game& game = *s->game();
      const std::string file = path(fmt::format("step{}.state", save));
      ASSERT_EQ(console(game, "state load " + file), "state loaded " + file) << log.all();
      EXPECT_EQ(game.timing.displayField().field, save);
      for (std::uint32_t i = 0; i < kCompareAfter; ++i) s->step();
      EXPECT_EQ(difference(capture(game), later[save]), "");
      for (std::uint32_t i = kCompareAfter; i < kRunAfter; ++i) s->step();
      EXPECT_EQ(s->endCode(), psx::host::EndCode::running);
      EXPECT_EQ(game.timing.displayField().field, save + kRunAfter);
    }
  }
}

// The player's card holds a marker. Two states whose cards differ from it and from
// each other are loaded one after the other: the log and the console name the file
// the player's card went to, and the marker is there after both loads. Loading the
// second state again writes no further backup.
TEST_F(SaveState, ThePlayersCardIsKeptThroughAnyNumberOfLoads) {
  auto s = bootAt(12);
  Game& game = *s->game();
  Memcard& memcard = game.memcard;
  const auto mark = [&](std::uint8_t value) {
    Bytes frame(Memcard::kFrameBytes, value);
    ASSERT_TRUE(memcard.writeFrames(700, frame));
  };
  mark(0xA1);
  ASSERT_EQ(console(game, "state save " + path("a.state")), "state saved " + path("a.state"));
  mark(0xB2);
  ASSERT_EQ(console(game, "state save " + path("b.state")), "state saved " + path("b.state"));
  mark(0x5C);  // the player's own card
  Bytes player(Memcard::kImageBytes);
  for (std::uint32_t f = 0; f < Memcard::kFrames; ++f) ASSERT_TRUE(memcard.readFrame(f, player.data() + f * 128));

  const std::string first = console(game, "state load " + path("a.state"));
  const std::string marker = "; the player's previous memory card is kept in ";
  ASSERT_NE(first.find(marker), std::string::npos) << first;
  const std::string backup = first.substr(first.find(marker) + marker.size());
  EXPECT_TRUE(log.contains("the player's previous card is kept in " + backup)) << log.all();
  const std::string second = console(game, "state load " + path("b.state"));
  EXPECT_NE(second.find(marker), std::string::npos) << second;
  EXPECT_EQ(second.find(backup), std::string::npos) << "the card of state a has a backup of its own: " << second;
  EXPECT_EQ(console(game, "state load " + path("b.state")), "state loaded " + path("b.state"))
      << "the card already holds state b's card";

  std::string error;
  const auto kept = psx::platform::Fs::readFile(backup, error);
  ASSERT_TRUE(kept) << error;
  EXPECT_EQ(*kept, player) << "the marker 0x5C is in the file the log named";
  std::uint8_t frame[128];
  ASSERT_TRUE(memcard.readFrame(700, frame));
  EXPECT_EQ(frame[0], 0xB2) << "the card holds state b's card";
  for (int i = 0; i < 5; ++i) s->step();
  EXPECT_EQ(s->endCode(), psx::host::EndCode::running);
}

// A card that cannot be replaced refuses the load before anything is applied: the
// console says REFUSED and the machine and the card are as they were.
TEST_F(SaveState, ACardThatCannotBeWrittenRefusesTheLoadWithNothingApplied) {
  auto s = bootAt(12);
  Game& game = *s->game();
  ASSERT_EQ(console(game, "state save " + path("a.state")), "state saved " + path("a.state"));
  for (int i = 0; i < 4; ++i) s->step();
  Bytes other(Memcard::kFrameBytes, 0x77);
  ASSERT_TRUE(game.memcard.writeFrames(700, other));
  const Bytes before = capture(game);
  // Every name the backup may take is held by a directory, which a backup never replaces.
  Bytes player(Memcard::kImageBytes);
  for (std::uint32_t f = 0; f < Memcard::kFrames; ++f) ASSERT_TRUE(game.memcard.readFrame(f, player.data() + f * 128));
  const std::string hex = ostrel::content::sha256_hex(ostrel::content::sha256(player)).substr(0, 16);
  std::filesystem::create_directories(fmt::format("{}.{}.bak/x", game.memcard.path(), hex));
  for (int n = 1; n < 1000; ++n) std::filesystem::create_directory(fmt::format("{}.{}.{}.bak", game.memcard.path(), hex, n));
  const std::string reply = console(game, "state load " + path("a.state"));
  EXPECT_EQ(reply.rfind(fmt::format("state load REFUSED: the memory card's backup could not be written: {}.{}.bak and "
                                    "the 999 names after it hold other files",
                                    game.memcard.path(), hex),
                        0),
            0u)
      << reply;
  EXPECT_NE(reply.find("the card and the machine are unchanged"), std::string::npos) << reply;
  EXPECT_EQ(difference(capture(game), before), "");
  EXPECT_EQ(capture(game), before);
}

// Single bit flips across a valid state (every bit of the header, the heads of
// every section, bytes at the start, middle and end of every payload) and cuts at
// every section boundary are each refused, and the refusal changes nothing.
TEST_F(SaveState, DamagedFilesAreRefusedWithNothingApplied) {
  auto source = bootAt(21);
  const Bytes good = capture(*source->game());
  source.reset();
  auto s = bootAt(9);
  Game& game = *s->game();
  const Bytes before = capture(game);
  const StateFile file = open(good);

  std::vector<std::size_t> bits;
  for (std::size_t bit = 0; bit < 16 * 8; ++bit) bits.push_back(bit);
  std::vector<std::size_t> cuts{0, 15, 16, 17, good.size() - 1};
  for (const StateFile::Entry& e : file.entries()) {
    const std::size_t head = e.offset - 36;
    for (std::size_t at : {head, head + 31, head + 32, head + 35}) bits.push_back(8 * at + (at % 8));
    for (std::size_t at : {std::size_t{0}, std::size_t{e.length / 2}, std::size_t{e.length - 1}}) {
      if (e.length != 0) bits.push_back(8 * (e.offset + at) + ((e.offset + at) % 8));
    }
    for (std::size_t at : {head, head + 1, std::size_t{e.offset + e.length - 1}}) cuts.push_back(at);
  }
  std::size_t refused = 0;
  for (std::size_t bit : bits) {
    Bytes damaged = good;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::string error;
    EXPECT_FALSE(restore(game, damaged, error)) << "bit " << bit << " flipped was accepted";
    refused += error.empty() ? 0 : 1;
  }
  for (std::size_t cut : cuts) {
    Bytes damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string error;
    EXPECT_FALSE(restore(game, damaged, error)) << "the file cut to " << cut << " bytes was accepted";
  }
  EXPECT_EQ(refused, bits.size()) << "every refusal says why";
  EXPECT_EQ(difference(capture(game), before), "");

  std::string error;
  Bytes flipped = good;
  const StateFile::Entry& cpu = file.entries()[0];
  flipped[cpu.offset + 5 + 28 * 4] ^= 0x10;  // gp, inside the "cpu" section
  EXPECT_FALSE(restore(game, flipped, error));
  EXPECT_EQ(error, "section 'cpu' does not match its digest: the file is damaged");
  EXPECT_EQ(difference(capture(game), before), "");
  for (int i = 0; i < 3; ++i) s->step();
  EXPECT_EQ(s->endCode(), psx::host::EndCode::running);
}

// A file written before states carried a digest still loads, with a warning in the
// log and the console; without a digest, its clock is still checked against the
// devices': a time far ahead of the GPU's is refused with nothing applied.
TEST_F(SaveState, FilesWithoutADigestLoadWithAWarningAndTheirClocksAreChecked) {
  auto s = bootAt(21);
  Game& game = *s->game();
  const Bytes good = capture(game);
  const Bytes old = reseal(good, {}, false);
  write(path("old.state"), old);
  const std::string reply = console(game, "state load " + path("old.state"));
  EXPECT_EQ(reply, "state loaded " + path("old.state") +
                       "; warning: the file was written before states carried a digest: damage to it cannot be "
                       "detected");
  EXPECT_TRUE(log.contains("the file was written before states carried a digest")) << log.all();

  for (int i = 0; i < 3; ++i) s->step();
  const Bytes before = capture(game);
  const StateFile file = open(good);
  Bytes timing(file.section("timing")->begin(), file.section("timing")->end());
  timing[2 + 8] += 1;  // the clock's time, 2^32 ticks (about two minutes) ahead of the devices
  std::string error;
  EXPECT_FALSE(restore(game, reseal(good, {{"timing", timing}}, false), error));
  EXPECT_EQ(error.rfind("the GPU's clock (tick ", 0), 0u) << error;
  EXPECT_NE(error.find("is not within a second before the machine's"), std::string::npos) << error;
  EXPECT_EQ(difference(capture(game), before), "");
  for (int i = 0; i < 3; ++i) s->step();
  EXPECT_EQ(s->endCode(), psx::host::EndCode::running);
}

// Guest stores to RAM_SIZE, cache control and the SPU's delay/size register travel
// with the state: a run loaded from it reads back what was written, less the bits
// each register holds fixed. A file of the cpu section's previous layout loads with
// the registers' start values, and a word with a fixed bit changed is refused.
TEST_F(SaveState, MemoryControlRegistersTravelWithTheState) {
  constexpr std::uint32_t kRamSize = 0x1F801060, kCache = 0xFFFE0130, kSpuDelay = 0x1F801014;
  Bytes saved;
  {
    auto s = bootAt(12);
    Core& core = s->game()->core;
    core.io_write(kRamSize, 0x00000888, 4);
    core.io_write(kCache, 0x00000CC4, 4);        // bits 6 and 10 read 0
    core.io_write(kSpuDelay, 0x3FE01234, 4);     // bits 21-23 and 28 read 0
    core.io_write(kSpuDelay + 3, 0x00000041, 1);  // a byte store changes its byte alone
    saved = capture(*s->game());
  }
  const struct {
    std::uint32_t address, width, want;
  } kReads[] = {{kRamSize, 4, 0x00000888}, {kCache, 4, 0x00000884}, {kSpuDelay, 4, 0x41001234}};
  auto s = bootAt(3);
  Core& core = s->game()->core;
  std::string error;
  ASSERT_TRUE(restore(*s->game(), saved, error)) << error;
  s->step();
  for (const auto& r : kReads) EXPECT_EQ(core.io_read(r.address, r.width), r.want) << std::hex << r.address;
  EXPECT_EQ(s->endCode(), psx::host::EndCode::running);

  // The cpu section's layout 5 ends before the eleven words (a length and 44 bytes).
  const StateFile file = open(saved);
  const auto cpu = *file.section("cpu");
  Bytes older(cpu.begin(), cpu.end() - 48);
  older[0] = 5;
  ASSERT_TRUE(restore(*s->game(), reseal(saved, {{"cpu", older}}), error)) << error;
  const std::uint32_t start[] = {0x00000B88, 0x0001E988, 0x200931E1};
  for (std::size_t i = 0; i < std::size(kReads); ++i) EXPECT_EQ(core.io_read(kReads[i].address, 4), start[i]) << i;

  const Bytes before = capture(*s->game());
  Bytes bad(cpu.begin(), cpu.end());
  bad[cpu.size() - 44 + 3] = 0x1E;  // expansion 1's base: bits 24-31 read 0x1F
  EXPECT_FALSE(restore(*s->game(), reseal(saved, {{"cpu", bad}}), error));
  EXPECT_EQ(error, "the cpu section's memory-control register 0 holds 0x1e000000, which has bits the register keeps "
                   "fixed");
  EXPECT_EQ(difference(capture(*s->game()), before), "");
}

// The writers of every primitive the presenters hold, record by record number, as the
// owner ledger names them.
std::map<std::uint64_t, std::vector<std::string>> heldWriters(Game& game) {
  std::map<std::uint64_t, std::vector<std::string>> out;
  for (const psx::present::FrameRecord* record : game.framePresenter.heldRecords()) {
    std::vector<std::string>& writers = out[record->number];
    for (const psx::present::Entry& entry : record->entries) {
      const auto* p = std::get_if<psx::present::DrawPrimitive>(&entry);
      if (p == nullptr) continue;
      const psx::present::GuestWriter* w = game.core.ownerLedger.writer(p->writer);
      writers.push_back(w == nullptr ? fmt::format("{}: none", p->writer)
                                     : fmt::format("{}: {} block {:08X} function {:08X} dispatched {:08X}", p->writer,
                                                   psx::present::writerKindName(w->kind), w->block, w->function,
                                                   w->dispatched));
    }
  }
  return out;
}

// Every record the loading Game holds is one the saving Game held, with the same writers.
void expectSameWriters(const std::map<std::uint64_t, std::vector<std::string>>& loaded,
                       const std::map<std::uint64_t, std::vector<std::string>>& saved) {
  std::size_t primitives = 0;
  for (const auto& [number, writers] : loaded) {
    const auto it = saved.find(number);
    ASSERT_NE(it, saved.end()) << "record " << number;
    EXPECT_EQ(writers, it->second) << "record " << number;
    primitives += writers.size();
  }
  EXPECT_GT(primitives, 0u);
}

// The records the presenters hold keep their primitives' writer ids through a save and
// a load, and the ids name the same guest code in the Game that loads them: the Game
// that saved (five fields later) and a fresh one (that has run other code meanwhile).
TEST_F(SaveState, HeldRecordsKeepTheirWritersThroughSaveAndLoad) {
  auto saver = bootAt(30);
  const auto saved = heldWriters(*saver->game());
  for (const auto& [number, writers] : saved) {
    for (const std::string& w : writers) EXPECT_EQ(w.find("none"), w.npos) << "record " << number << ": " << w;
  }
  const Bytes bytes = capture(*saver->game());
  std::string error;
  for (int i = 0; i < 5; ++i) saver->step();
  ASSERT_TRUE(restore(*saver->game(), bytes, error)) << error;
  expectSameWriters(heldWriters(*saver->game()), saved);
  saver.reset();

  auto loader = bootAt(3);
  ASSERT_TRUE(restore(*loader->game(), bytes, error)) << error;
  expectSameWriters(heldWriters(*loader->game()), saved);
  EXPECT_EQ(difference(capture(*loader->game()), bytes), "") << "saved again at once, the state is the same";
  for (int i = 0; i < 10; ++i) loader->step();
  EXPECT_EQ(loader->endCode(), psx::host::EndCode::running);
}

// A state saved mid-movie (two of the frames shown, at most four allowed) and loaded
// into a run that never played it goes on as the saved run: the movie stops after
// its fourth frame, and twenty fields on the two states are equal byte for byte. A
// file without the movie's section loads with the movie idle; a movie section that
// the routine could not hold is refused.
TEST_F(SaveState, AStateSavedMidMovieKeepsTheMoviesFrameCount) {
  psx::test::ScopedSetting start{"VARNELT_FORCE_HOLD", "FFF7"};  // Start held on pad 1
  psx::test::ScopedSetting limit{"VARNELT_FMV_MAXFRAMES", "4"};
  constexpr int kAfter = 20;
  const auto frames = [](Game& game) { return game.core.mem_r32(DEMO_MOVIE + DEMO_MOVIE_FRAMES); };
  const auto state = [](Game& game) { return game.core.mem_r32(DEMO_MOVIE + DEMO_MOVIE_STATE); };
  Bytes saved, later;
  {
    auto s = bootAt(0);
    Game& game = *s->game();
    for (int i = 0; i < 120 && frames(game) < 2; ++i) s->step();
    ASSERT_EQ(frames(game), 2u);
    ASSERT_EQ(state(game), DEMO_MOVIE_PLAYING);
    ASSERT_EQ(console(game, "state save " + path("movie.state")), "state saved " + path("movie.state"));
    saved = capture(game);
    for (int i = 0; i < kAfter; ++i) s->step();
    ASSERT_EQ(state(game), DEMO_MOVIE_STOPPED) << "the saved run stops after four frames";
    later = capture(game);
  }
  auto s = bootAt(3);
  Game& game = *s->game();
  ASSERT_EQ(console(game, "state load " + path("movie.state")), "state loaded " + path("movie.state")) << log.all();
  EXPECT_EQ(game.fmv.framesDecoded(), 2u);
  for (int i = 0; i < kAfter; ++i) s->step();
  EXPECT_EQ(state(game), DEMO_MOVIE_STOPPED);
  EXPECT_EQ(frames(game), 4u);
  EXPECT_EQ(game.fmv.framesDecoded(), 4u);
  EXPECT_EQ(difference(capture(game), later), "");

  // Older files carry no "fmv" section: the movie routine goes idle.
  const StateFile file = open(saved);
  psx::state::StateImage image;
  for (const std::string& name : file.names()) {
    if (name != psx::state::kDigestSection && name != psx::state::kMovieSection) {
      ASSERT_TRUE(image.add(name, *file.section(name)));
    }
  }
  ASSERT_TRUE(image.addDigest());
  std::string error;
  ASSERT_TRUE(restore(game, image.take(), error)) << error;
  EXPECT_EQ(game.fmv.framesDecoded(), 0u);
  for (int i = 0; i < 4; ++i) s->step();
  EXPECT_EQ(s->endCode(), psx::host::EndCode::running);

  const Bytes before = capture(game);
  Bytes movie(file.section("fmv")->begin(), file.section("fmv")->end());
  movie[1] = 5;  // five frames shown of at most four
  EXPECT_FALSE(restore(game, reseal(saved, {{"fmv", movie}}), error));
  EXPECT_EQ(error.rfind("the fmv section's movie (5 frame(s) of at most 4, 4 field(s) a frame", 0), 0u) << error;
  EXPECT_EQ(difference(capture(game), before), "");
}

// Host packets whose word ranges overlap would walk the word pool past its end when
// the next display list is compacted: a state carrying them is refused.
TEST_F(SaveState, OverlappingHostPacketRangesAreRefused) {
  auto s = bootAt(21);
  Game& game = *s->game();
  const Bytes good = capture(game);
  const StateFile file = open(good);
  const auto gpu = *file.section("gpu");
  psx::platform::BlobReader in(gpu);
  in.u8();
  in.sizedBytes();
  in.u8();
  in.u64();
  const std::size_t from = in.position();
  {
    psx::gpu::HostPackets scratch;
    std::string error;
    ASSERT_TRUE(scratch.load(in, error)) << error;
  }
  const std::size_t to = in.position();
  // Two packets on words [0,3) and [2,4) of a four-word pool.
  psx::platform::BlobWriter packets;
  packets.u32(2);
  for (std::uint32_t start : {0u, 2u}) {
    for (std::uint32_t v : {0x100u, 0x200u + 0x10 * start, start, start == 0 ? 3u : 2u, 0u}) packets.u32(v);
    packets.u16(0);
  }
  packets.u32(0);
  packets.u32(4);
  for (int i = 0; i < 4; ++i) {
    packets.u32(0);
    packets.u8(0);
  }
  packets.u32(0);
  Bytes section(gpu.begin(), gpu.begin() + static_cast<std::ptrdiff_t>(from));
  section.insert(section.end(), packets.data().begin(), packets.data().end());
  section.insert(section.end(), gpu.begin() + static_cast<std::ptrdiff_t>(to), gpu.end());
  const Bytes before = capture(game);
  std::string error;
  EXPECT_FALSE(restore(game, reseal(good, {{"gpu", section}}), error));
  EXPECT_EQ(error,
            "host packets: the words [2,4) of the packet at node 0x80000220 overlap the words [0,3) of the packet at "
            "node 0x80000200");
  EXPECT_EQ(difference(capture(game), before), "");
}

// What the host turn below did inside a step, for the test that armed it.
struct InsideStep {
  Game* game = nullptr;
  std::string savePath, loadPath;
  bool done = false;
  std::string saveReply, loadReply;
  bool ramUnchanged = false;
  bool fileWritten = false;
};
InsideStep* insideStep = nullptr;

// A host turn runs while the guest executes, in the middle of the frame driver's
// step: the console's save and load are asked for there, once.
void stateCommandsInsideAStep(Core& core) {
  InsideStep& t = *insideStep;
  if (t.done || core.owner() != t.game) return;
  t.done = true;
  const Bytes before(core.ram(), core.ram() + Core::kRamSize + Core::kScratchpadSize);
  const auto run = [&](const std::string& line) {
    std::string reply;
    t.game->debugCommands.run(core, psx::debug::CommandArgs(line), [&](std::string_view r) { reply += r; });
    return reply;
  };
  t.saveReply = run("state save " + t.savePath);
  t.loadReply = run("state load " + t.loadPath);
  t.ramUnchanged = Bytes(core.ram(), core.ram() + Core::kRamSize + Core::kScratchpadSize) == before;
  t.fileWritten = std::filesystem::exists(t.savePath);
}

void noHostWork(Core&) {}

// Save and load asked for inside a step (here from a host turn while the guest runs
// in the middle of its field) are refused with the reason: no file is written, the
// state is not applied and the card is not touched. The run then goes on exactly as
// a run whose host turns did nothing, and between steps both work again.
TEST_F(SaveState, SaveAndLoadInsideAStepAreRefusedWithNothingChanged) {
  const auto run = [&](psx::cpu::HostTurnClock::Handler handler) {
    auto s = bootAt(12);
    Game& game = *s->game();
    const std::string other = path("step12.state");
    if (!std::filesystem::exists(other)) {
      EXPECT_EQ(console(game, "state save " + other), "state saved " + other);
    }
    for (int i = 0; i < 4; ++i) s->step();
    // A card unlike the state's: an applied load would first back it up.
    EXPECT_TRUE(game.memcard.writeFrames(700, Bytes(Memcard::kFrameBytes, 0x5C)));
    InsideStep t{&game, path("inside.state"), other};
    insideStep = &t;
    // Many turns a field, so one comes while the guest runs its part of it.
    game.core.hostTurnClock.arm(game.core, handler, 200 * 59940);
    s->step();
    game.core.hostTurnClock.reset();
    for (int i = 0; i < 10; ++i) s->step();
    insideStep = nullptr;
    EXPECT_EQ(s->endCode(), psx::host::EndCode::running);
    EXPECT_EQ(game.timing.displayField().field, 27u);
    return std::pair{t, capture(game)};
  };
  const auto [quiet, expected] = run(&noHostWork);
  const auto [t, after] = run(&stateCommandsInsideAStep);
  ASSERT_TRUE(t.done) << "no host turn came inside the step";
  const std::string why = "the title is in the middle of a step (a modal wait holds it); a state is ";
  EXPECT_EQ(t.saveReply, "state save REFUSED: the title's native state refused to save: " + why + "taken between steps");
  EXPECT_EQ(t.loadReply,
            "state load REFUSED: the title's native state refused to load: " + why + "loaded between steps");
  EXPECT_FALSE(t.fileWritten);
  EXPECT_TRUE(t.ramUnchanged);
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    EXPECT_NE(entry.path().extension(), ".bak") << entry.path() << ": the refused load wrote no card backup";
  }
  EXPECT_EQ(difference(after, expected), "");
  EXPECT_EQ(after, expected);
}

}  // namespace
