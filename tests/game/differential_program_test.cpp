// The program on the skeleton disc with the override differential on each of the
// title's nine owners in turn: every run ends normally with a report or a refusal.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tests/game/program_launch.h"

namespace {

using tvl::test::Outcome;
using tvl::test::Program;

// Each of the title's nine owners selected on its own in the override differential:
// the run ends normally with a summary of that owner, or with its refusal when the
// owner carries guest time across fields in the frame driver (the three VSync bridges,
// the boot resource wait and pump, the audio wait: each may end its call in a field
// boundary), which a rerun of its guest body would put out of step.
// A name with blanks is selected in double quotes.
TEST_F(Program, EveryOwnerSelectedInTheDifferentialGivesAReportOrARefusal) {
  struct Row {
    const char* selector;
    const char* name;
    const char* address;
    bool refused;
    int called;  // keys the summary counts as called: the demo never shuts its display down
  };
  const Row rows[] = {
      {"0x8003D7D8", "startup GPU VSync owner", "0x8003D7D8", true, 1},
      {"0x800251AC", "startup display VSync owner", "0x800251AC", true, 1},
      {"0x80031FDC", "boot resource wait owner", "0x80031FDC", true, 1},
      {"0x8002DD24", "boot resource pump owner", "0x8002DD24", true, 1},
      {"0x8001D06C", "startup audio wait owner", "0x8001D06C", true, 1},
      {"\"shutdown VSync owner\"", "shutdown VSync owner", "0x80025208", true, 0},
      {"\"frame timing owner\"", "frame timing owner", "0x8004B3A4", false, 1},
      {"0x80042910", "projection owner", "0x80042910", false, 1},
      {"\"DMA callback registration owner\"", "DMA callback registration owner", "0x8008044C", false, 1},
  };
  for (const Row& row : rows) {
    const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "60"},
                                  {"VARNELT_OVERRIDE_DIFF", row.selector}});
    ASSERT_TRUE(r.result.exited) << row.selector << ": signal " << r.result.status << "\n" << r.log;
    EXPECT_EQ(r.result.status, 0) << row.selector << "\n" << r.log;
    EXPECT_TRUE(r.says("[override-diff] ARMED for 1 selector(s)")) << row.selector << "\n" << r.log;
    EXPECT_TRUE(r.says("run complete: product_steps=60")) << row.selector << "\n" << r.log;
    const std::string owner = std::string(row.name) + " @" + row.address;
    if (row.refused) {
      EXPECT_TRUE(r.says("[override-diff:error] REFUSED " + owner + ": it simulates guest time natively across fields"))
          << row.selector << "\n" << r.log;
      EXPECT_TRUE(r.says("summary " + owner + ": refused (")) << row.selector << "\n" << r.log;
    } else {
      EXPECT_FALSE(r.says("REFUSED")) << row.selector << "\n" << r.log;
    }
    EXPECT_TRUE(r.says(fmt::format("[override-diff] summary: 1 selector(s), {} override key(s) called", row.called)))
        << row.selector << "\n" << r.log;
  }
}

}  // namespace
