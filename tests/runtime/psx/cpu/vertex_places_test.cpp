// Vertex places through their interface and through the Core's store path, with
// the write rollback undoing every table change of an armed run.
#include "runtime/psx/cpu/vertex_places.h"

#include <gtest/gtest.h>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::cpu::NotedPlace;

NotedPlace placeAt(float x, float y, float depth = 100.0f, std::uint32_t tag = 1) {
  NotedPlace p;
  p.place = GtePlace{x, y, depth, 0.0f, tag};
  p.site = 0x80012340;
  return p;
}

class VertexPlacesTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    places().track(true);
  }
  psx::cpu::VertexPlaces& places() { return core->vertexPlaces; }
  // Stores a word through the guest store path and notes its place, as the
  // executor does after a placed SW.
  void storePlaced(std::uint32_t address, std::uint32_t value, const NotedPlace& place) {
    core->mem_w32(address, value, ExecutableWriteSource::cpu);
    places().note(address, value, place);
  }
};

TEST_F(VertexPlacesTest, AWordKeepsItsPlaceWhileItHoldsTheNotedValue) {
  const NotedPlace p = placeAt(10.25f, 20.5f);
  storePlaced(0x80001000, 0x00140010, p);
  // Every segment and the RAM mirrors name the same word.
  for (std::uint32_t alias : {0x80001000u, 0x00001000u, 0xA0001000u, 0x00601000u}) {
    ASSERT_TRUE(places().at(alias, 0x00140010)) << std::hex << alias;
    EXPECT_EQ(*places().at(alias, 0x00140010), p);
  }
  EXPECT_FALSE(places().at(0x80001000, 0x00140011));
  EXPECT_FALSE(places().at(0x80001004, 0));
}

TEST_F(VertexPlacesTest, OnlyRamAndScratchpadWordsHoldPlaces) {
  struct Case {
    std::uint32_t address;
    bool holds;
  };
  const Case cases[] = {
      {0x801FFFFC, true},  {0x1F800000, true},  {0x1F8003FC, true}, {0x9F8003FC, true},
      {0x1F800400, false}, {0x1F801810, false}, {0xBFC00000, false},
  };
  for (const Case& c : cases) {
    places().note(c.address, 5, placeAt(1, 2));
    EXPECT_EQ(places().at(c.address, 5).has_value(), c.holds) << std::hex << c.address;
  }
}

TEST_F(VertexPlacesTest, GuestStoresIntoAPlacedWordClearIt) {
  struct Case {
    const char* what;
    void (*store)(Core&);
  };
  const Case cases[] = {
      {"word of another value", [](Core& c) { c.mem_w32(0x80002000, 0x99, ExecutableWriteSource::cpu); }},
      {"byte of the same value", [](Core& c) { c.mem_w8(0x80002000, 0x77, ExecutableWriteSource::cpu); }},
      {"halfword inside the word", [](Core& c) { c.mem_w16(0x80002002, 0, ExecutableWriteSource::cpu); }},
      {"block over the word", [](Core& c) {
         const std::uint8_t bytes[8] = {};
         c.mem_write(0x80001FFE, bytes, ExecutableWriteSource::debugger);
       }},
  };
  for (const Case& c : cases) {
    storePlaced(0x80002000, 0x77, placeAt(3, 4));
    storePlaced(0x80002008, 0x88, placeAt(5, 6));
    c.store(*core);
    EXPECT_FALSE(places().marked(0x80002000)) << c.what;
    EXPECT_FALSE(places().at(0x80002000, core->mem_r32(0x80002000))) << c.what;
    EXPECT_TRUE(places().at(0x80002008, 0x88)) << c.what;  // the neighbour keeps its place
  }
  // A word overwritten behind the store path's back no longer matches either.
  storePlaced(0x80002000, 0x77, placeAt(3, 4));
  poke32(0x2000, 0x78);
  EXPECT_FALSE(places().at(0x80002000, core->mem_r32(0x80002000)));
}

TEST_F(VertexPlacesTest, ForgettingASpanClearsEveryWordItTouches) {
  for (std::uint32_t a : {0x80010000u, 0x80010404u, 0x80010500u, 0x801FFFFCu, 0x80000000u, 0x80000004u}) {
    places().note(a, 1, placeAt(1, 1));
  }
  places().forgetSpan(0x8000FFFE, 0x408);  // the first two, across empty presence words
  EXPECT_FALSE(places().marked(0x80010000));
  EXPECT_FALSE(places().marked(0x80010404));
  EXPECT_TRUE(places().marked(0x80010500));
  places().forgetSpan(0x801FFFFF, 2);  // on through the next RAM mirror
  EXPECT_FALSE(places().marked(0x801FFFFC));
  EXPECT_FALSE(places().marked(0x80000000));
  EXPECT_TRUE(places().marked(0x80000004));
}

TEST_F(VertexPlacesTest, TrackingOffDropsEveryPlaceAndOnStartsFromNone) {
  storePlaced(0x80003000, 1, placeAt(1, 1));
  places().carry(4, 1, placeAt(1, 1));
  places().track(false);
  EXPECT_FALSE(places().hasTable());
  EXPECT_FALSE(places().carries(4));
  EXPECT_FALSE(places().at(0x80003000, 1));
  places().note(0x80003004, 2, placeAt(2, 2));  // ignored while off
  places().carry(5, 2, placeAt(2, 2));
  EXPECT_FALSE(places().hasTable());
  EXPECT_FALSE(places().carries(5));
  places().track(true);
  EXPECT_FALSE(places().at(0x80003000, 1));
  EXPECT_FALSE(places().hasTable());  // allocated again on first use
  places().track(true);               // unchanged: nothing happens
  places().note(0x80003000, 1, placeAt(1, 1));
  EXPECT_TRUE(places().at(0x80003000, 1));
}

TEST_F(VertexPlacesTest, RegistersCarryDropAndLoadPlaces) {
  const NotedPlace p = placeAt(7, 8);
  places().carry(0, 1, p);  // r0 never carries
  EXPECT_FALSE(places().carries(0));
  places().carry(9, 0x1234, p);
  EXPECT_TRUE(places().carries(9));
  EXPECT_FALSE(places().loaded(9));
  EXPECT_EQ(places().carried(9).value, 0x1234u);
  EXPECT_EQ(places().carried(9).place, p);

  places().loadedPlaced(10, p, 0x55);
  EXPECT_TRUE(places().carries(10));
  EXPECT_TRUE(places().loaded(10));
  places().carry(10, 0x56, p);  // a fresh carry is not a load
  EXPECT_FALSE(places().loaded(10));
  places().loadedPlaced(9, std::nullopt, 0);
  EXPECT_FALSE(places().carries(9));
  places().drop(10);
  places().drop(10);
  EXPECT_FALSE(places().carries(10));
}

TEST_F(VertexPlacesTest, FaceSortSitesScaleDepthOfLoadedPlaces) {
  int calls = 0;
  places().sortFaces({0x80040000, 0x8C820010, 3.0f, [&](std::uint32_t value, const psx::cpu::LoadedWord&) {
                        ++calls;
                        return static_cast<std::int32_t>(value);
                      }});
  // A second site for the same function is ignored.
  places().sortFaces({0x80040000, 0x8C820014, 9.0f, nullptr});
  EXPECT_TRUE(places().faceSortFiltered(0x8C820010));
  places().faceLoaded({0x80040000, 0x8C820014, 4});
  places().faceLoaded({0x80050000, 0x8C820010, 4});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(places().face().function, 0u);
  places().faceLoaded({0x80040000, 0x8C820010, 4});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(places().face().function, 0x80040000u);

  struct Case {
    float depth, w, depthOut, wOut;
  };
  const Case cases[] = {
      {100.0f, 2.0f, 80.0f, 22.0f},  // e = (3 + 2) * 4
      {10.0f, 2.0f, 0.0f, 22.0f},    // never below zero
      {0.0f, 2.0f, 0.0f, 2.0f},      // no depth: unchanged
  };
  for (const Case& c : cases) {
    NotedPlace p = placeAt(1, 1, c.depth);
    p.place.w = c.w;
    const NotedPlace out = places().inFace(p);
    EXPECT_FLOAT_EQ(out.place.depth, c.depthOut) << c.depth;
    EXPECT_FLOAT_EQ(out.place.w, c.wOut) << c.depth;
    EXPECT_EQ(out.place.x, 1.0f);
  }
  places().endFace();
  EXPECT_EQ(places().face().function, 0u);
  EXPECT_FLOAT_EQ(places().inFace(placeAt(1, 1, 100)).place.depth, 100.0f);
}

TEST_F(VertexPlacesTest, RollBackUndoesEveryTableChangeOfTheRun) {
  storePlaced(0x80004000, 1, placeAt(1, 1));
  places().carry(3, 1, placeAt(1, 1));
  places().sortFaces({0x80040000, 0x8C820010, 0.0f, [](std::uint32_t v, const psx::cpu::LoadedWord&) {
                        return static_cast<std::int32_t>(v);
                      }});
  places().faceLoaded({0x80040000, 0x8C820010, 2});

  core->rollback.arm();
  storePlaced(0x80004000, 2, placeAt(2, 2));  // replaces the place
  storePlaced(0x80004004, 3, placeAt(3, 3));  // a new one
  storePlaced(0x1F800010, 4, placeAt(4, 4));  // scratchpad
  places().drop(3);
  places().carry(6, 9, placeAt(9, 9));
  places().faceLoaded({0x80040000, 0x8C820010, 7});
  EXPECT_EQ(places().face().scale, 7.0f);
  core->rollback.rollBack();

  ASSERT_TRUE(places().at(0x80004000, 1));
  EXPECT_EQ(places().at(0x80004000, 1)->place.x, 1.0f);
  EXPECT_FALSE(places().marked(0x80004004));
  EXPECT_FALSE(places().marked(0x1F800010));
  EXPECT_TRUE(places().carries(3));
  EXPECT_FALSE(places().carries(6));
  EXPECT_EQ(places().face().scale, 2.0f);
}

TEST_F(VertexPlacesTest, TablePreImagesAreSavedOncePerRun) {
  for (std::uint32_t i = 0; i < 4; ++i) storePlaced(0x80005000 + 4 * i, i, placeAt(1, 1));
  const std::uint32_t first = core->rollback.arm();
  const std::size_t before = core->rollback.entries().size();
  // Four unplaced words of one presence word: one pre-image of that word.
  for (std::uint32_t i = 0; i < 4; ++i) places().unplace(*psx::cpu::VertexPlaces::wordIndex(0x80005000 + 4 * i));
  places().drop(1);
  places().carry(1, 1, placeAt(1, 1));
  places().carry(2, 1, placeAt(1, 1));
  places().drop(2);
  EXPECT_EQ(core->rollback.entries().size(), before + 2);  // presence word, carried set
  // A nested run saves its own.
  const std::uint32_t second = core->rollback.arm();
  EXPECT_NE(first, second);
  places().carry(4, 1, placeAt(1, 1));
  places().carry(5, 1, placeAt(1, 1));
  EXPECT_EQ(core->rollback.entries().size(), before + 3);
  core->rollback.rollBack();
  EXPECT_FALSE(places().carries(4));
  EXPECT_TRUE(places().carries(1));
  core->rollback.rollBack();
  EXPECT_FALSE(places().carries(1));
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(places().at(0x80005000 + 4 * i, i)) << i;
}

TEST_F(VertexPlacesTest, KeptStoresKeepTheirPlacesForTheRunThatKeepsThem) {
  core->rollback.arm();
  core->rollback.arm();
  core->keepStores({0x80006000, 8});
  storePlaced(0x80006000, 0xAA, placeAt(5, 5));
  storePlaced(0x80006100, 0xBB, placeAt(6, 6));  // outside the kept span
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x6000), 0xAAu);
  ASSERT_TRUE(places().at(0x80006000, 0xAA));
  EXPECT_EQ(places().at(0x80006000, 0xAA)->place.x, 5.0f);
  EXPECT_FALSE(places().at(0x80006100, 0xBB));
  // The outer run keeps nothing: the store and its place go.
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x6000), 0u);
  EXPECT_FALSE(places().marked(0x80006000));
}

TEST_F(VertexPlacesTest, KeepingPlacesNeedsTrackingAndGuestStorage) {
  places().track(false);
  core->rollback.arm();
  core->keepStores({0x80006000, 8});
  EXPECT_EQ(core->rollback.keptRanges().size(), 1u);  // the stored bytes only
  EXPECT_FALSE(places().hasTable());
  places().track(true);
  places().keepPlaces(0x1F801000, 4);  // device space
  EXPECT_EQ(core->rollback.keptRanges().size(), 1u);
  places().keepPlaces(0x1F8003FC, 4);
  EXPECT_EQ(core->rollback.keptRanges().size(), 3u);
  core->rollback.rollBack();
}

// Turning tracking off inside a redraw must not free tables that the armed
// rollback still restores into; the rollback finishes and tracking starts clean.
TEST_F(VertexPlacesTest, TrackingOffWhileARollbackIsArmedFreesNothingItRefersTo) {
  storePlaced(0x80007000, 1, placeAt(1, 1));
  core->rollback.arm();
  core->keepStores({0x80007100, 4});
  storePlaced(0x80007000, 2, placeAt(2, 2));
  storePlaced(0x80007100, 3, placeAt(3, 3));
  places().carry(7, 2, placeAt(2, 2));
  places().track(false);
  EXPECT_FALSE(places().hasTable());
  EXPECT_FALSE(places().at(0x80007000, 2));
  core->mem_w32(0x80007004, 5, ExecutableWriteSource::cpu);
  core->rollback.rollBack();  // writes pre-images into the retired tables
  EXPECT_EQ(peek32(0x7000), 1u);
  EXPECT_EQ(peek32(0x7004), 0u);
  EXPECT_FALSE(places().hasTable());

  places().track(true);
  EXPECT_FALSE(places().at(0x80007000, 1));
  EXPECT_FALSE(places().at(0x80007100, 3));
  // A second round, the tables allocated again inside the run.
  core->rollback.arm();
  storePlaced(0x80007000, 8, placeAt(8, 8));
  places().track(false);
  places().track(true);
  storePlaced(0x80007000, 9, placeAt(9, 9));
  core->rollback.rollBack();
  EXPECT_FALSE(places().marked(0x80007000));
  EXPECT_EQ(peek32(0x7000), 1u);
}

}  // namespace
}  // namespace psx::test
