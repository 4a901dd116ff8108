/*
 * Builds the summary, steps and environment command for reproducing a report. It prefers the saved
 * machine state and falls back to the pad recording from boot; with neither, the Reproduction
 * stays default-constructed. The card step and VARNELT_CARD always point outside the report, and
 * they name the card copy only when the report holds one.
 */
#include "runtime/psx/debug/bug_report_reproduction.h"

#include <string>

namespace psx::debug {

namespace {

constexpr const char* kState = "state.bin";
constexpr const char* kPad = "repro.pad";
constexpr const char* kCard = "memcard.mcr";

// Whatever the report holds, the run gets a card file of its own outside the report:
// a state load and the game both write to it, and the player's own card must not be it.
std::string cardStep(bool card, const char* why) {
  // With a card, the step says to copy memcard.mcr; without one, it says to create an empty file.
  return card ? std::string("Copy ") + kCard + " to a writable place outside the report: " + why
              : std::string("Create an empty file outside the report for the memory card: ") + why;
}

std::string cardVariable(bool card) {
  return card ? std::string("VARNELT_CARD=<copy of ") + kCard + ">" : std::string("VARNELT_CARD=<empty card file>");
}

}  // namespace

bug_report::Reproduction reportReproduction(const ReportHolds& holds, std::uint64_t padFrame) {
  const std::string n = std::to_string(padFrame);
  bug_report::Reproduction r;
  if (holds.state) {
    r.summary = "Load the machine state saved at the reported frame and run on from it without input.";
    if (holds.pad)
      r.summary += " The pad recording replays the same session from boot only on the build that recorded it (pad frame " + n + ").";
    r.steps.push_back(cardStep(holds.card, holds.card ? "the state restores the card it held at the reported frame into that copy."
                                                      : "the state restores the card it held at the reported frame into it."));
    // From a state, the shot is taken 30 pad frames after the load, so the command uses 30 and not
    // the reported frame.
    r.steps.push_back("Run the title with the variables below. It screenshots the reported scene 30 pad frames after the load to scratch/screenshots/padshot_30.ppm.");
    r.command = cardVariable(holds.card) + " VARNELT_LOAD_STATE=<report>/" + kState + " VARNELT_PAD_SHOT_AT=30";
  } else if (holds.pad) {
    r.summary = std::string("Replay the pad recording from boot on ") +
                (holds.card ? "the memory card it started from" : "an empty memory card") + "; pad frame " + n + " is the reported frame.";
    r.steps.push_back(cardStep(holds.card, "the game writes to its card."));
    r.steps.push_back("Run the title with the variables below. The replay runs at real speed and screenshots the reported frame to scratch/screenshots/padshot_" + n + ".ppm.");
    // From boot, the shot frame is the reported pad frame itself: padFrame 1200 gives
    // VARNELT_PAD_SHOT_AT=1200 and padshot_1200.ppm.
    r.command = cardVariable(holds.card) + " VARNELT_PAD_REPLAY=<report>/" + kPad + " VARNELT_PAD_SHOT_AT=" + n;
  }
  return r;
}

}  // namespace psx::debug
