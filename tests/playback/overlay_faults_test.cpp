#include "playback/overlay_faults.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/external_webview.h"
#include "playback/page_dialog_log.h"
#include "playback/playlist.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Kind = shell::WindowEventKind;

class OverlayFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    app.manage_once<app::Playlist>();
    app.manage_once<app::ExternalWebviewState>();
    app.manage_once<playback::OverlayFaults>();
    playback::playlist_replace(playlist(), {message("7", kSite), message("8", kOther), slide("9")});
    for (const auto& s : playback::playlist_view(playlist()).slides) playback::note_announced(playlist(), s);
  }
  void TearDown() override { app.runtime().stop(); }

  static constexpr const char* kSite = "https://news.example/";
  static constexpr const char* kOther = "https://other.example/";
  static app::Slide message(std::string id, std::string url) {
    return {.id = std::move(id), .url = std::move(url), .kind = app::SlideKind::externalwebview};
  }
  static app::Slide slide(std::string id) { return {.id = std::move(id), .url = "http://127.0.0.1:9443/x.html"}; }
  app::Playlist& playlist() { return app.state<app::Playlist>(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : playback::playlist_view(playlist()).slides) out.push_back(s.id);
    return out;
  }
  void fault(Kind kind, std::string address, std::chrono::steady_clock::time_point at, std::string cause = {}) {
    playback::on_overlay_event(app, shell::WindowEvent{.kind = kind, .address = std::move(address), .cause = std::move(cause)},
                               at);
  }

  testing_support::LogCapture log;
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

// A hang holds the message at once; crashes hold it at the second within 30 min, and a crash
// of one page never counts against another.
TEST_F(OverlayFaultsTest, AHangHoldsAtOnceAndCrashesAtTheSecondWithinHalfAnHour) {
  struct Case {
    const char* name;
    std::vector<std::pair<Kind, std::chrono::minutes>> faults;  // of the message at kSite
    bool held;
  };
  const std::vector<Case> cases = {
      {"one hang", {{Kind::Unresponsive, 0min}}, true},
      {"one crash", {{Kind::Crashed, 0min}}, false},
      {"two crashes 29 min apart", {{Kind::Crashed, 0min}, {Kind::Crashed, 29min}}, true},
      {"two crashes 31 min apart", {{Kind::Crashed, 0min}, {Kind::Crashed, 31min}}, false},
      {"crashes 31 then 20 min apart", {{Kind::Crashed, 0min}, {Kind::Crashed, 31min}, {Kind::Crashed, 51min}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playlist().with([](app::SlideList& l) { l.held.clear(); });
    app.state<playback::OverlayFaults>().record.set({});
    playback::playlist_replace(playlist(), {message("7", kSite), message("8", kOther), slide("9")});
    fault(Kind::Crashed, kOther, t0);  // another page's crash
    for (auto [kind, at] : c.faults) fault(kind, kSite, t0 + at);
    const std::vector<std::string> left = c.held ? std::vector<std::string>{"8", "9"} : std::vector<std::string>{"7", "8", "9"};
    EXPECT_EQ(ids(), left);
  }
  EXPECT_NE(log.text().find("slide 7 hung the overlay: held out of the rotation"), std::string::npos) << log.text();
  // A page no message names (the blank page between messages) holds nothing.
  fault(Kind::Unresponsive, "about:blank", t0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"8", "9"}));
}

// Crashes may come from the machine: the last slide that can play is never held for them. A
// hang still is.
TEST_F(OverlayFaultsTest, CrashesNeverHoldTheLastSlideThatCanPlay) {
  playback::playlist_replace(playlist(), {message("7", kSite)});
  fault(Kind::Crashed, kSite, t0);
  fault(Kind::Crashed, kSite, t0 + 1min);
  EXPECT_EQ(ids(), std::vector<std::string>{"7"});
  EXPECT_NE(log.text().find("slide 7 crashed the overlay's web process twice within 30 min: not held, as no other "
                            "slide can play"),
            std::string::npos)
      << log.text();
  fault(Kind::Unresponsive, kSite, t0 + 2min);
  EXPECT_EQ(ids(), std::vector<std::string>{});
}

// A message that hangs at every showing is held twice as long each time, as a slide is; at
// another address it starts over.
TEST_F(OverlayFaultsTest, EachFurtherHangOfTheSameAddressHoldsTwiceAsLong) {
  auto hold_of_7 = [&] {
    return playlist().with([](const app::SlideList& l) {
      auto it = std::ranges::find_if(l.held, [](const app::HeldSlide& h) { return h.slide.id == "7"; });
      return it == l.held.end() ? std::chrono::seconds(0) : it->hold;
    });
  };
  fault(Kind::Unresponsive, kSite, t0);
  EXPECT_EQ(hold_of_7(), 5min);
  fault(Kind::Unresponsive, kSite, t0 + 6min);
  EXPECT_EQ(hold_of_7(), 10min);
  playback::note_announced(playlist(), message("7", "https://news.example/b"));
  fault(Kind::Unresponsive, "https://news.example/b", t0 + 20min);
  EXPECT_EQ(hold_of_7(), 5min);
}

// A load that fails is one line per message and cause, however often it is shown; a download
// refused in the overlay names the message it shows.
TEST_F(OverlayFaultsTest, AFailedLoadIsOneLinePerMessageAndCause) {
  for (int i = 0; i < 5; ++i) fault(Kind::LoadFailed, kSite, t0, "Unacceptable TLS certificate");
  fault(Kind::LoadFailed, kSite, t0, "HTTP 503");
  fault(Kind::LoadFailed, kOther, t0, "HTTP 503");
  EXPECT_EQ(log.count("slide 7 could not load its page \"https://news.example/\" in the overlay (Unacceptable TLS "
                      "certificate): nothing shown; the rotation goes on"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("could not load its page"), 3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"7", "8", "9"}));

  app.state<app::ExternalWebviewState>().set({kOther, 1});
  for (int i = 0; i < 3; ++i)
    playback::log_page_dialog(app, app::kOverlayWindow, {shell::PageDialogKind::Download, "https://other.example/a.csv"});
  EXPECT_EQ(log.count("slide 8 asked for a download of \"https://other.example/a.csv\": refused, nothing written"), 1u)
      << log.text();
}

}  // namespace
