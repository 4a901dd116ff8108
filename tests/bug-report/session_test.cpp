// The bug-report session over a machine double: the request, the held device picture,
// the screen shot of the same frame, the captures and facts, and the form held until
// the player saves or cancels.
#include <gtest/gtest.h>

#include <SDL_image.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "ostrel/log.h"
#include "runtime/psx/debug/bug_report_session.h"
#include "runtime/psx/platform/image_write.h"
#include "tests/rml/rml_fixture.h"
#include "tests/support/scoped_settings.h"

namespace {

namespace fs = std::filesystem;
using psx::debug::BugReportSession;
using State = BugReportSession::State;
using Outcome = bug_report::Form::Outcome;

// A ReportMachine double. Each capture hook writes small fixed content to the given path, so a
// test can see which files reach the draft. The shots and turns fields count calls. showBugReport
// builds a real Form in the Rml context and lists the draft directory at the moment the form
// opens.
struct FakeMachine : psx::debug::ReportMachine {
  explicit FakeMachine(Rml::Context& context) : context(context) {}
  std::string_view reportProductName() const override { return "Tarvolo"; }
  std::string_view hostIdentity() const override { return "tvl"; }
  psx::gpu::GpuDevice& gpuDevice() override { return gpu; }
  void presentShot(const psx::platform::Destination& to) override {
    ++shots;
    // Twelve bytes for a 2x2 image at three bytes per pixel, giving a 2x2 screen.png.
    const std::uint8_t rgb[2 * 2 * 3] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};
    psx::debug::writeImageRgb24(to, rgb, 2, 2);
  }
  // Returning false leaves no clip file, so motion.png never appears in these reports.
  bool writeClip(const std::string&) override { return false; }  // no presents recorded
  bool writeOwners(const std::string& path) override {
    std::ofstream(path) << "{\"row\":1}\n";
    return true;
  }
  bool savePadRecording(const std::string& path) override {
    std::ofstream(path) << "pad";
    return true;
  }
  // Reports built on this machine give pad frame 77, one less than this count, both in the facts
  // and as the replay shot frame.
  std::uint64_t padFrames() const override { return 78; }
  // When empty, no memcard.mcr is attached and the replay command asks for an empty card file. The
  // bytes {1, 2, 3} set in the first test come back unchanged from the saved memcard.mcr.
  std::span<const std::uint8_t> recordedCard() const override { return card; }
  // A non-empty stateError makes the save fail with that text. The report then records "not
  // captured: " plus the text, and neither state.bin nor a state.bin.part is left behind.
  bool saveState(const std::string& path, std::string& error) override {
    if (!stateError.empty()) {
      error = stateError;
      return false;
    }
    std::ofstream(path) << "PSXSTATE";
    return true;
  }
  std::uint64_t presentCount() const override { return 150; }
  int renderPathNumber() const override { return 1; }
  bug_report::Form* showBugReport(const bug_report::Draft& draft) override {
    // A null form stands for an overlay that cannot show it. The session then logs the fact and
    // deletes the draft.
    if (noOverlay) return nullptr;
    form = std::make_unique<bug_report::Form>(context, draft, bug_report::FormOptions{"DejaVu Sans", "Report a bug"});
    context.Update();
    draftFiles.clear();
    // Taking the listing here proves that every capture is written before the form shows, and that
    // no staging file is still present.
    for (const auto& e : fs::directory_iterator(draft.directory())) draftFiles.push_back(e.path().filename().string());
    std::sort(draftFiles.begin(), draftFiles.end());
    draftDirectory = draft.directory();
    return form.get();
  }
  void closeBugReport() override {
    form.reset();
    context.Update();
  }
  // The session calls this while the form is open. The cap of 10 turns turns an endless form loop
  // into a failure instead of a hang. The player callback acts by turn number.
  void idleTurn() override {
    ASSERT_LT(turns, 10) << "the form loop does not end";
    if (player) player(*this, turns);
    ++turns;
  }

  Rml::Context& context;
  psx::gpu::GpuDevice gpu;
  std::vector<std::uint8_t> card;
  std::string stateError;
  bool noOverlay = false;
  int shots = 0, turns = 0;
  std::unique_ptr<bug_report::Form> form;
  std::vector<std::string> draftFiles;
  fs::path draftDirectory;
  std::function<void(FakeMachine&, int)> player;
};

// Each test gets its own root under the temp directory, named by process id and test name. It is
// wiped before and after the test. Log lines are collected for logged().
class Session : public rml_test::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    root = fs::temp_directory_path() / ("bug-report-session-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    context = Rml::CreateContext("overlay", {1024, 768});
    ostrel::set_sink([this](ostrel::Level, std::string_view line) { log.emplace_back(line); });
  }
  void TearDown() override {
    // The sink is reset first because it captures this fixture, which is about to be torn down.
    ostrel::set_sink({});
    fs::remove_all(root);
    Library::TearDown();
  }
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (fs::exists(root))
      for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static nlohmann::json readJson(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
  }
  fs::path root;
  std::vector<std::string> log;
};

// GP0 02h fill of w x h at (x, y) with a 24-bit colour (BGR order in the word).
void fill(psx::gpu::GpuDevice& gpu, std::uint32_t bgr, int x, int y, int w, int h) {
  // The three GP0 words are: the command with the colour, then the position packed as y<<16|x,
  // then the size packed as h<<16|w.
  for (std::uint32_t word : {0x02000000u | bgr, std::uint32_t(x | (y << 16)), std::uint32_t(w | (h << 16))})
    gpu.gp0(word, psx::gpu::Gp0Origin{});
}

TEST_F(Session, SavedReportHoldsTheSameFrameTwiceAndEveryCapture) {
  psx::test::ScopedSetting dir("VARNELT_BUG_REPORT_DIR", root.string());
  ASSERT_TRUE(dir.ok());
  // A left-over draft holding only its marker file, which looks like a run that stopped before
  // saving anything.
  fs::create_directories(root / "20200101-000000.draft");
  std::ofstream(root / "20200101-000000.draft" / ".bug-report-draft");

  FakeMachine m(*context);
  m.card = {1, 2, 3};
  fill(m.gpu, 0x0000FF, 0, 0, 320, 240);  // red over the whole display area
  BugReportSession s;
  s.atFieldBoundary(m);  // the first boundary prunes the left-over draft
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(logged("removed the bug-report draft " + (root / "20200101-000000.draft").string() +
                     " that an earlier run left unfinished; it held nothing"));

  // A repeated request collapses into one. Nothing is created until the next field boundary.
  s.request();
  s.request();
  EXPECT_EQ(s.state(), State::requested);
  s.atFieldBoundary(m);
  ASSERT_EQ(s.state(), State::capturing);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(entries()[0].ends_with(".draft"));
  s.request();  // ignored while capturing
  EXPECT_EQ(s.state(), State::capturing);

  // Frame 7 is sealed and its device picture is held. Sealing frame 8 after the green fill must
  // not replace it, which the red check below confirms.
  s.frameSealed(m, 7);
  fill(m.gpu, 0x00FF00, 0, 0, 320, 240);  // later frames do not replace the held picture
  s.frameSealed(m, 8);
  psx::present::PresentNote blended;
  blended.shown = 7;
  blended.from = 6;
  // A note whose from is set to an earlier frame is a blend and takes no screen shot. The note
  // that shows frame 7 alone does.
  s.presented(m, blended);
  EXPECT_EQ(m.shots, 0);
  psx::present::PresentNote whole;
  whole.shown = 7;
  s.presented(m, whole);
  EXPECT_EQ(m.shots, 1);

  // On turn 0 a summary of only spaces is refused and the form stays open. On turn 1 a real
  // summary is saved.
  m.player = [](FakeMachine& fm, int turn) {
    if (turn == 0) {
      fm.form->fill({"  ", "It froze."});
      fm.form->requestSave();
    } else if (turn == 1) {
      EXPECT_EQ(fm.form->outcome(), Outcome::none);
      fm.form->fill({"Stuck in the menu", "It froze."});
      fm.form->requestSave();
    }
  };
  s.atFieldBoundary(m);
  EXPECT_EQ(s.state(), State::idle);
  EXPECT_TRUE(logged("save refused: write a one-line summary first"));
  EXPECT_EQ(m.turns, 2);  // none, then a refused save, then the saved one
  EXPECT_FALSE(m.form);
  // The form saw every capture in place, and no staging file.
  EXPECT_EQ(m.draftFiles, (std::vector<std::string>{".bug-report-draft", "memcard.mcr", "owners.jsonl", "psx.png",
                                                    "repro.pad", "screen.png", "state.bin"}));
  // After saving, the .draft directory ends up under a name ending in the summary's slug, and
  // nothing else is left in the root.
  ASSERT_EQ(entries().size(), 1u);
  const fs::path final = root / entries()[0];
  EXPECT_TRUE(entries()[0].ends_with("-stuck-in-the-menu"));
  EXPECT_TRUE(logged("report saved: " + final.string()));

  const auto json = readJson(final / "report.json");
  EXPECT_EQ(json["application"], "Tarvolo");
  EXPECT_EQ(json["summary"], "Stuck in the menu");
  std::vector<std::string> files;
  for (const auto& a : json["attachments"]) files.push_back(a["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"screen.png", "psx.png", "owners.jsonl", "repro.pad", "memcard.mcr", "state.bin"}));
  std::vector<std::pair<std::string, std::string>> facts;
  for (const auto& f : json["facts"]) facts.emplace_back(f["name"], f["value"]);
  ASSERT_EQ(facts.size(), 4u);
  EXPECT_EQ(facts[0], (std::pair<std::string, std::string>{"pad frame", "77"}));
  // The present frame comes from presentCount (150), and "device" from renderPathNumber 1.
  EXPECT_EQ(facts[1], (std::pair<std::string, std::string>{"present frame", "150"}));
  EXPECT_EQ(facts[2], (std::pair<std::string, std::string>{"render path", "device"}));
  EXPECT_EQ(facts[3].first, "build");
  EXPECT_EQ(json["reproduction"]["command"],
            "VARNELT_CARD=<copy of memcard.mcr> VARNELT_LOAD_STATE=<report>/state.bin VARNELT_PAD_SHOT_AT=30");

  // The device picture is the held frame: red, the display area's size.
  SDL_Surface* loaded = IMG_Load((final / "psx.png").c_str());
  ASSERT_TRUE(loaded) << IMG_GetError();
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(loaded);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->w, m.gpu.displayArea().width);
  EXPECT_EQ(rgb->h, m.gpu.displayArea().height);
  const auto* p = static_cast<const std::uint8_t*>(rgb->pixels);
  // The 0x0000FF fill is red in BGR word order. Using EXPECT_GE leaves room for low bits lost in
  // the stored colour, which may fall short of 0xFF.
  EXPECT_GE(p[0], 0xF8);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 0);
  SDL_FreeSurface(rgb);
  std::ifstream card(final / "memcard.mcr", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(card)), {}), std::string("\x01\x02\x03"));
}

// Frame 3 is sealed but only ever shown blended. At the fourth boundary after capture starts, the
// session stops waiting. It takes the screen shot anyway, drops the device picture, and states the
// reason as a fact.
TEST_F(Session, NoWholeShowMeansTheFourthBoundaryAndTheFactsSaySo) {
  psx::test::ScopedSetting dir("VARNELT_BUG_REPORT_DIR", root.string());
  FakeMachine m(*context);
  m.stateError = "disc section refused";
  BugReportSession s;
  s.request();
  s.atFieldBoundary(m);
  s.frameSealed(m, 3);
  psx::present::PresentNote blended;
  blended.shown = 3;
  blended.from = 2;
  for (int boundary = 1; boundary <= 3; ++boundary) {
    s.presented(m, blended);
    s.atFieldBoundary(m);
    EXPECT_EQ(s.state(), State::capturing) << boundary;
  }
  EXPECT_EQ(m.shots, 0);
  m.player = [](FakeMachine& fm, int) {
    // A one-word summary with an empty description is enough to save.
    fm.form->fill({"Lake", ""});
    fm.form->requestSave();
  };
  s.atFieldBoundary(m);
  EXPECT_EQ(s.state(), State::idle);
  EXPECT_EQ(m.shots, 1);
  ASSERT_EQ(entries().size(), 1u);
  const auto json = readJson(root / entries()[0] / "report.json");
  std::vector<std::string> files;
  for (const auto& a : json["attachments"]) files.push_back(a["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"screen.png", "owners.jsonl", "repro.pad"}));
  EXPECT_EQ(json["facts"][0]["name"], "Device render");
  EXPECT_EQ(json["facts"][0]["value"], "not captured (no frame was sealed and shown whole in 4 fields)");
  EXPECT_EQ(json["facts"][1]["name"], "Machine state");
  EXPECT_EQ(json["facts"][1]["value"], "not captured: disc section refused");
  EXPECT_EQ(json["reproduction"]["command"],
            "VARNELT_CARD=<empty card file> VARNELT_PAD_REPLAY=<report>/repro.pad VARNELT_PAD_SHOT_AT=77");
  EXPECT_FALSE(fs::exists(root / entries()[0] / "state.bin"));
  EXPECT_FALSE(fs::exists(root / entries()[0] / "state.bin.part"));
}

// Both paths must leave no draft and log the cancel line. Only the missing-overlay path also logs
// that the form could not be shown.
TEST_F(Session, CancelAndAMissingOverlayDeleteTheDraft) {
  psx::test::ScopedSetting dir("VARNELT_BUG_REPORT_DIR", root.string());
  for (bool overlay : {true, false}) {
    SCOPED_TRACE(overlay);
    log.clear();
    FakeMachine m(*context);
    m.noOverlay = !overlay;
    // Escape goes through the Rml context, so the form's own key handling produces the cancel.
    m.player = [this](FakeMachine&, int) { context->ProcessKeyDown(Rml::Input::KI_ESCAPE, 0); };
    BugReportSession s;
    s.request();
    s.atFieldBoundary(m);
    s.frameSealed(m, 1);
    psx::present::PresentNote whole;
    whole.shown = 1;
    s.presented(m, whole);
    s.atFieldBoundary(m);
    EXPECT_EQ(s.state(), State::idle);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(logged("report cancelled; nothing saved"));
    EXPECT_EQ(logged("the overlay cannot show the report form; nothing saved"), !overlay);
  }
}

TEST_F(Session, WithoutARootTheTitleRunsOn) {
  psx::test::ScopedSetting dir("VARNELT_BUG_REPORT_DIR", "");
  psx::test::ScopedEnv home("HOME", nullptr);
  psx::test::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  // With no override and neither HOME nor XDG_CONFIG_HOME set, no report root can be found.
  ASSERT_FALSE(BugReportSession::reportRoot("tvl"));
  FakeMachine m(*context);
  BugReportSession s;
  s.request();
  // The request is dropped at the boundary with a log line, and the session goes back to idle
  // instead of stopping the title.
  s.atFieldBoundary(m);
  EXPECT_EQ(s.state(), State::idle);
  EXPECT_TRUE(logged("no user-data directory on this host; set VARNELT_BUG_REPORT_DIR"));
}

}  // namespace
