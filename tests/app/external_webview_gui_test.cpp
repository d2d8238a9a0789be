#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/external_webview.h"
#include "support/window_shell.h"
#include "app/managed_state.h"
#include "app/monitors.h"
#include "playback/playlist.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_lines.h"
#include "support/screen_probe.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

using namespace std::chrono_literals;
using testing_support::pump_until;

namespace {

bool is_color(const testing_support::Screenshot& shot, int x, int y, int r, int g, int b) {
  const unsigned char* p = shot.at(x, y);
  return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40;
}

template <class T>
T wait(std::future<T>& f) {
  EXPECT_TRUE(pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }));
  return f.get();
}

}  // namespace

TEST(OverlayOnScreen, ShowsAWebPageOverMainAndHidesAgain) {
  testing_support::gui_init();
  testing_support::PageServer server;
  server.page("/red.html", "<!doctype html><html><body style=\"margin:0;background:#e00000\"></body></html>");

  auto runtime = std::make_shared<shell::Runtime>(2, 4);
  shell::App app(runtime);
  app.manage<app::ExternalWebviewState>();
  auto windows = shell::make_webkit_window_manager([](std::string_view) -> std::optional<shell::ServedAsset> {
    return shell::ServedAsset{"<!doctype html><html><body style=\"background:#000\"></body></html>", "text/html"};
  });
  ASSERT_TRUE(testing_support::start_window_shell(app, windows));
  auto main = windows->get("main");
  ASSERT_EQ(app::place_window(*main, std::nullopt), 0u);  // Xvfb: one monitor, full screen
  ASSERT_TRUE(app::preinit_external_webview(app));
  testing_support::pump_for(500ms);

  // As the page's command does: from another thread, waiting for the main thread.
  auto shown = std::async(std::launch::async, [&] {
    return app::show_external_webview(app, {server.url("/red.html"), std::nullopt, 100, 50, 400, 300});
  });
  auto result = wait(shown);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, 1u);
  EXPECT_FALSE(result->reused);

  // The overlay sits at main's corner + (100, 50), 400 x 300, over main's black page.
  EXPECT_TRUE(pump_until([&] {
    auto shot = testing_support::grab_screen();
    return is_color(shot, 110, 60, 0xe0, 0, 0) && is_color(shot, 490, 340, 0xe0, 0, 0) &&
           is_color(shot, 510, 360, 0, 0, 0) && is_color(shot, 90, 40, 0, 0, 0);
  })) << "see " << ORV_BUILD_DIR "/overlay_gui_test.png";
  testing_support::grab_screen(ORV_BUILD_DIR "/overlay_gui_test.png");

  auto destroyed = std::async(std::launch::async, [&] { return app::destroy_external_webview(app); });
  ASSERT_TRUE(wait(destroyed));
  EXPECT_EQ(windows->get("external")->is_visible(), false);
  EXPECT_TRUE(pump_until([&] { return is_color(testing_support::grab_screen(), 300, 200, 0, 0, 0); }));

  windows->set_event_listener(nullptr);
  (void)windows->get("external")->close();
  (void)main->close();
  testing_support::pump_for(100ms);
}

namespace {

using testing_support::Rgb;

constexpr Rgb kBlack{0, 0, 0}, kRed{0xe0, 0, 0}, kBlue{0, 0, 0xe0}, kGreen{0, 0xc0, 0};

std::string coloured(const char* colour, const std::string& script = {}) {
  return std::string("<!doctype html><html><body style=\"margin:0;background:") + colour + "\"><script>" + script +
         "</script></body></html>";
}

// The pages of webview messages: plain colours, one that answers late, one that hangs its web
// process once it has painted; each request counted by path.
class Pages {
 public:
  explicit Pages(httplib::Server& server) {
    server.Get(R"(/(\w+)\.html)", [this](const httplib::Request& req, httplib::Response& res) {
      ++asked_[req.matches[1] == "green" ? 1 : 0];
      if (req.matches[1] == "slow") std::this_thread::sleep_for(2500ms);
      if (req.matches[1] == "hang")
        res.set_content(coloured("#0000e0", "setTimeout(function () { for (;;) {} }, 1500);"), "text/html");
      else if (req.matches[1].str().starts_with("leave"))
        res.set_content(coloured("#0000e0", "addEventListener('pagehide', function () { for (;;) {} });"),
                        "text/html");
      else if (req.matches[1] == "green")
        res.set_content(coloured("#00c000"), "text/html");
      else
        res.set_content(coloured("#e00000"), "text/html");
    });
  }
  int green_asked() const { return asked_[1]; }

 private:
  std::atomic<int> asked_[2] = {0, 0};
};

class Served {
 public:
  explicit Served(httplib::Server& server) : server_(server), pages_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Served() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const Pages& pages() const { return pages_; }

 private:
  httplib::Server& server_;
  Pages pages_;
  int port_ = 0;
  std::thread thread_;
};

// The player's window shell over real web views: "main" black over the whole screen, the
// overlay created, and a playlist of webview messages, each announced as the page shows it.
class OverlayStage : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::gui_init();
    app_.manage<app::ExternalWebviewState>();
    app_.manage<app::Playlist>();
    windows_ = shell::make_webkit_window_manager([](std::string_view) -> std::optional<shell::ServedAsset> {
      return shell::ServedAsset{"<!doctype html><html><body style=\"background:#000\"></body></html>", "text/html"};
    });
    ASSERT_TRUE(testing_support::start_window_shell(app_, windows_));
    ASSERT_EQ(app::place_window(*windows_->get("main"), std::nullopt), 0u);
    ASSERT_TRUE(app::preinit_external_webview(app_));
    testing_support::pump_for(1s);
  }
  void TearDown() override {
    windows_->set_event_listener(nullptr);
    for (const char* label : {"external", "main"})
      if (auto w = windows_->get(label)) (void)w->close();
    testing_support::pump_for(100ms);
  }

  app::Playlist& playlist() { return app_.state<app::Playlist>(); }
  static app::Slide message(std::string id, std::string url) {
    return app::Slide{.id = std::move(id), .url = std::move(url), .kind = app::SlideKind::externalwebview};
  }
  // As the player page does: the slide announced, then its page shown over the whole screen.
  void show(const app::Slide& slide) {
    playback::note_announced(playlist(), slide);
    auto shown = std::async(std::launch::async, [&] {
      return app::show_external_webview(app_, {slide.url, std::nullopt, 0, 0, 1280, 1024});
    });
    auto result = wait(shown);
    ASSERT_TRUE(result) << result.error();
  }
  void leave() {
    auto destroyed = std::async(std::launch::async, [&] { return app::destroy_external_webview(app_); });
    ASSERT_TRUE(wait(destroyed));
  }
  // Samples the screen ten times a second for `for_`, or until `until` is seen. Fails on a white
  // pixel, or on any colour not in `allowed`; returns whether `until` was seen.
  bool watch(std::chrono::milliseconds for_, std::vector<Rgb> allowed, std::optional<Rgb> until = std::nullopt) {
    const auto end = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < end) {
      for (auto [x, y] : {std::pair{20, 20}, std::pair{640, 512}, std::pair{1200, 1000}}) {
        auto seen = testing_support::screen_pixel(x, y);
        if (!seen) continue;
        if (until && testing_support::near(*seen, *until, 8)) return true;
        const bool ok = std::ranges::any_of(allowed, [&](Rgb a) { return testing_support::near(*seen, a, 8); });
        EXPECT_TRUE(ok) << "the screen showed " << seen->text() << " at " << x << "," << y << "; see "
                        << ORV_BUILD_DIR "/overlay_stage_gui_test.png";
        if (!ok) {
          testing_support::grab_screen(ORV_BUILD_DIR "/overlay_stage_gui_test.png");
          return false;
        }
      }
      testing_support::pump_for(100ms);
    }
    return false;
  }

  std::shared_ptr<shell::Runtime> runtime_ = std::make_shared<shell::Runtime>(2, 4);
  shell::App app_{runtime_};
  std::shared_ptr<shell::WindowManager> windows_;
  testing_support::LogLines log_{"vorlinax_app_lib::playlist"};
};

}  // namespace

// A webview message is on screen only once its page has painted: a site slow to answer leaves
// the screen as it was (black here), never white; a site whose certificate is refused is never
// shown, at any of its showings, and one line names the message and why.
TEST_F(OverlayStage, AMessageShowsOnlyOncePaintedAndAFailedLoadNeverShows) {
  httplib::Server plain;
  Served site(plain);
  testing_support::TempDir keys;
  const auto tls = testing_support::make_test_tls(keys.path());
  httplib::SSLServer secure(tls.server_cert.c_str(), tls.server_key.c_str());
  Served refused(secure);

  show(message("7", site.url("http", "/slow.html")));
  EXPECT_TRUE(watch(8s, {kBlack}, kRed)) << "the slow page never came on screen";
  leave();
  EXPECT_TRUE(watch(1s, {kBlack, kRed}, kBlack));

  for (int showing = 0; showing < 3; ++showing) {
    show(message("8", refused.url("https", "/red.html")));
    watch(3s, {kBlack});
    EXPECT_EQ(windows_->get("external")->is_visible(), false);
    leave();
  }
  EXPECT_EQ(log_.count("slide 8 could not load its page"), 1u);
  EXPECT_TRUE(log_.contains("in the overlay (")) << testing::PrintToString(log_.lines());
}

// A message whose page hangs its web process does not blank the ones after it: the next message
// is really asked for and shows, and the one that hung is held out of the rotation.
TEST_F(OverlayStage, AMessageThatHangsTheOverlayIsHeldAndTheNextShows) {
  httplib::Server plain;
  Served site(plain);
  const auto hung = message("7", site.url("http", "/hang.html")), next = message("9", site.url("http", "/green.html"));
  playback::playlist_replace(playlist(), {hung, next});

  show(hung);
  ASSERT_TRUE(watch(8s, {kBlack}, kBlue));
  testing_support::pump_for(4s);  // hung since
  show(next);
  EXPECT_TRUE(watch(15s, {kBlack, kBlue}, kGreen)) << "the message after the hung one never showed";
  EXPECT_GE(site.pages().green_asked(), 1);
  EXPECT_TRUE(log_.contains("slide 7 hung the overlay: held out of the rotation"))
      << testing::PrintToString(log_.lines());
  std::vector<std::string> left;
  for (const auto& s : playback::playlist_view(playlist()).slides) left.push_back(s.id);
  EXPECT_EQ(left, std::vector<std::string>{"9"});

  // A page hung when its message leaves is ended there and then: the next one starts clean.
  leave();
  show(hung);
  ASSERT_TRUE(watch(8s, {kBlack, kGreen}, kBlue));
  testing_support::pump_for(3s);
  leave();
  const int asked = site.pages().green_asked();
  show(next);
  EXPECT_TRUE(watch(10s, {kBlack, kBlue}, kGreen));
  EXPECT_GT(site.pages().green_asked(), asked);
}

// A page that hangs as its message leaves is that message's fault: it is held, and the next one
// is loaded in a fresh process and shows within the short leave limit. Hidden with nothing after
// it, the hang is still blamed on the message, not on the blank page.
TEST_F(OverlayStage, AMessageThatHangsAsItLeavesIsHeldAndTheNextShows) {
  httplib::Server plain;
  Served site(plain);
  const auto left = message("7", site.url("http", "/leave.html")), hidden = message("8", site.url("http", "/leave2.html")),
             next = message("9", site.url("http", "/green.html"));
  playback::playlist_replace(playlist(), {left, hidden, next});

  show(left);
  ASSERT_TRUE(watch(8s, {kBlack}, kBlue));
  show(next);
  EXPECT_TRUE(watch(12s, {kBlack, kBlue}, kGreen)) << "the message after the one that hung leaving never showed";
  EXPECT_TRUE(log_.contains("slide 7 hung the overlay: held out of the rotation"))
      << testing::PrintToString(log_.lines());

  leave();
  show(hidden);
  ASSERT_TRUE(watch(8s, {kBlack, kGreen}, kBlue));
  leave();
  testing_support::pump_for(8s);
  EXPECT_TRUE(log_.contains("slide 8 hung the overlay: held out of the rotation"))
      << testing::PrintToString(log_.lines());
  std::vector<std::string> playing;
  for (const auto& s : playback::playlist_view(playlist()).slides) playing.push_back(s.id);
  EXPECT_EQ(playing, std::vector<std::string>{"9"});
  const int asked = site.pages().green_asked();
  show(next);
  EXPECT_TRUE(watch(10s, {kBlack}, kGreen));
  EXPECT_GT(site.pages().green_asked(), asked);
}
