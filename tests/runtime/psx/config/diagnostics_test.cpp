/*
 * Tests the diagnostic setting readers. Each reads one or more VARNELT_* values set for a block by
 * ScopedSetting and turns the text into frame lists, address ranges, forced pad input, guest pokes
 * or plain flags. Unset values give the defaults, and text that does not parse gives an empty or
 * absent result with a logged error. Numbers past a field's limit are held at the limit.
 * LogCapture checks the exact log text, and each block relies on the earlier ScopedSetting having
 * put its value back when it left scope.
 */
#include "runtime/psx/config/diagnostics.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/runtime/psx/config/test_support.h"

namespace psx::config {
namespace {

using testing::LogCapture;
using testing::ScopedSetting;

TEST(DiagnosticSettings, SnapshotSchedule) {
  {
    // Items may be split by commas, spaces or both, and each item takes its base from its prefix,
    // so 0x12C is 300.
    ScopedSetting at("VARNELT_SNAP_AT", "100, 200 0x12C");
    const SnapshotSchedule s = snapshot_schedule();
    EXPECT_EQ(s.frames, FrameList({100, 200, 300}));
    EXPECT_EQ(s.period, 0);
    EXPECT_EQ(s.maximum, 8);
  }
  {
    ScopedSetting at("VARNELT_SNAP_AT", "100,x");
    ScopedSetting every("VARNELT_SNAP_EVERY", "5000000000");  // held at the 32-bit limit, not wrapped
    // A negative maximum is held at 0.
    ScopedSetting max("VARNELT_SNAP_MAX", "-3");
    LogCapture log;
    const SnapshotSchedule s = snapshot_schedule();
    // One bad item drops the whole list rather than keeping the 100.
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.period, 2147483647);
    EXPECT_EQ(s.maximum, 0);
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[0].level, ostrel::Level::error);
    EXPECT_TRUE(log.contains(
        "[cfg:warn] VARNELT_SNAP_EVERY=5000000000 is above the largest count 2147483647; using 2147483647"));
    EXPECT_TRUE(
        log.contains("[cfg:error] VARNELT_SNAP_AT='100,x' is not a list of frame numbers; nothing is scheduled"));
  }
}

TEST(DiagnosticSettings, FrameListAccessors) {
  // The four readers share one frame-list parser, so each gets the same text and must give the
  // same answer.
  const std::pair<const char*, std::function<FrameList()>> accessors[] = {
      {"VARNELT_PRESENT_SHOT_AT", present_shot_frames},
      {"VARNELT_SHOT_AT", gpu_shot_frames},
      {"VARNELT_PAD_SHOT_AT", pad_shot_frames},
      {"VARNELT_PAD_DUMP_AT", pad_dump_frames},
  };
  for (const auto& [name, accessor] : accessors) {
    // This is read before the iteration sets a value, so it also shows that the previous
    // iteration's value is gone.
    EXPECT_TRUE(accessor().empty()) << name;
    ScopedSetting value(name, "1,,010");
    // The empty item is skipped, and the leading zero makes 010 octal, which is 8.
    EXPECT_EQ(accessor(), FrameList({1, 8})) << name;
  }
}

TEST(DiagnosticSettings, StoreWatch) {
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  {
    // Both bounds are hex with or without 0x, and an unset limit is 64.
    ScopedSetting cw("VARNELT_CW", "80010000,80020000");
    EXPECT_EQ(store_watch().range, Range(0x80010000, 0x80020000));
    EXPECT_EQ(store_watch().hit_limit, 64);
  }
  {
    ScopedSetting cw("VARNELT_CW", "0x80010000,0x80020000");
    // yes reads as true, and the backtrace flag keeps its default.
    ScopedSetting gpr("VARNELT_CW_GPR", "yes");
    const StoreWatchSettings w = store_watch();
    EXPECT_EQ(w.range, Range(0x80010000, 0x80020000));
    EXPECT_TRUE(w.registers);
    EXPECT_FALSE(w.backtrace);
  }
  {
    ScopedSetting cw("VARNELT_CW", "80010000");
    LogCapture log;
    const StoreWatchSettings w = store_watch();
    // One address is not a range, yet the raw text is kept and nothing is logged.
    EXPECT_EQ(w.range, std::nullopt);
    EXPECT_EQ(w.range_text, "80010000");
    EXPECT_TRUE(log.entries().empty());
  }
  for (const char* limit : {"0", "-3"}) {
    ScopedSetting max("VARNELT_CW_MAX", limit);
    // Zero and negative limits both come out as 0.
    EXPECT_EQ(store_watch().hit_limit, 0) << limit;
  }
}

TEST(DiagnosticSettings, ForcedInput) {
  const ForcedInput defaults = forced_input();
  EXPECT_EQ(defaults.buttons, std::nullopt);
  EXPECT_EQ(defaults.hold, std::nullopt);
  EXPECT_EQ(defaults.hold_start_frame, 0);
  EXPECT_EQ(defaults.stop_frame, -1);
  for (const char* text : {"FFFF", "0xffff"}) {
    ScopedSetting buttons("VARNELT_FORCE_BUTTONS", text);
    EXPECT_EQ(forced_input().buttons, 0xFFFF) << text;
  }
  {
    // 10000 is five hex digits, too wide for a 16-bit mask. Only the buttons are dropped; the
    // other three settings still apply.
    ScopedSetting buttons("VARNELT_FORCE_BUTTONS", "10000");
    ScopedSetting hold("VARNELT_FORCE_HOLD", "4000");
    ScopedSetting at("VARNELT_FORCE_HOLD_AT", "120");
    ScopedSetting stop("VARNELT_FORCE_STOP_AT", "9000000000");
    LogCapture log;
    const ForcedInput f = forced_input();
    EXPECT_EQ(f.buttons, std::nullopt);
    // The hold mask is hex, so 4000 is 0x4000, while the frame numbers are decimal.
    EXPECT_EQ(f.hold, 0x4000);
    EXPECT_EQ(f.hold_start_frame, 120);
    // The stop frame holds a value beyond 32 bits.
    EXPECT_EQ(f.stop_frame, 9000000000);
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_TRUE(log.contains("[cfg:error] VARNELT_FORCE_BUTTONS='10000' is not a hex pad mask; ignored"));
  }
}

TEST(DiagnosticSettings, GuestPoke) {
  struct Case {
    const char* text;
    std::optional<std::vector<GuestPoke>> want;
  };
  // Items are address:value[:width] in hex, and a poke without a width is one byte wide. Only
  // widths 1, 2 and 4 are taken. An address alone, four fields or an empty value are malformed. A
  // value must fit its width: 0x1ff needs two bytes and 0x10000 needs three.
  const Case cases[] = {
      {"", std::vector<GuestPoke>{}},
      {"80010000:1f", std::vector<GuestPoke>{{0x80010000, 0x1f, 1}}},
      {"80010000:1234:2,0x80010004:deadbeef:4",
       std::vector<GuestPoke>{{0x80010000, 0x1234, 2}, {0x80010004, 0xdeadbeef, 4}}},
      {"80010000:1:3", std::nullopt},
      {"80010000:1:2,80010004:1:3", std::nullopt},  // one bad item drops the whole list
      {"80010000", std::nullopt},
      {"80010000:1:2:3", std::nullopt},
      {"80010000::1", std::nullopt},
      {"80010000:1ff", std::nullopt},  // does not fit its one byte
      {"80010000:10000:2", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedSetting poke("VARNELT_GUEST_POKE", c.text);
    const auto got = guest_poke();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // The raw text is returned whether or not it parsed.
    EXPECT_EQ(guest_poke_text(), c.text);
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.text;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].address, (*c.want)[i].address) << c.text;
      EXPECT_EQ((*got)[i].value, (*c.want)[i].value) << c.text;
      EXPECT_EQ((*got)[i].width, (*c.want)[i].width) << c.text;
    }
  }
}

TEST(DiagnosticSettings, SpuWriteBacktrace) {
  EXPECT_EQ(spu_write_backtrace(), std::nullopt);
  {
    ScopedSetting spubt("VARNELT_SPUBT", "1c0");
    // The offset is hex without a prefix: 1c0 is 0x1C0.
    EXPECT_EQ(spu_write_backtrace(), 0x1C0u);
  }
  ScopedSetting spubt("VARNELT_SPUBT", "zz");
  LogCapture log;
  EXPECT_EQ(spu_write_backtrace(), std::nullopt);
  EXPECT_TRUE(log.contains("[config:error] VARNELT_SPUBT=zz is not a hex SPU register offset; ignored"));
}

TEST(DiagnosticSettings, PlainAccessorsAndDefaults) {
  EXPECT_EQ(gpu_scene_dump_frame(), -1);
  EXPECT_EQ(present_dump_first_fence(), 0);
  EXPECT_FALSE(memory_census());
  ScopedSetting census("VARNELT_MEMCENSUS", "on");
  // The output path is trimmed of the spaces around it, and on turns the census on.
  ScopedSetting out("VARNELT_MEMCENSUS_OUT", " /tmp/census.txt ");
  EXPECT_TRUE(memory_census());
  EXPECT_EQ(memory_census_path(), "/tmp/census.txt");
}

}  // namespace
}  // namespace psx::config
