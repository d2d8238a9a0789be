/*
 * Tests the window shell against a fake window manager: it checks which windows start, which page
 * files the layer serves, which page commands are allowed, and how a hung player page holds a
 * slide out of the playlist. Each Fixture owns its own runtime, app and fake manager. The factory
 * passed to start_window_shell gives the layer content to that manager and returns the same shared
 * object, so every test reads back through `windows` what the shell created.
 */
#include "player/window_shell.h"

#include <future>

#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "playback/playlist.h"
#include "shell/fake_windows.h"
#include "shell/page_host.h"
#include "support/eventually.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>(1, 1);
  shell::App app{runtime};
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  // Only "/index.html" resolves; every other path yields nullopt, which the check of
  // "/elsewhere.html" relies on.
  bundle::AppContext context = bundle::app_context([](std::string_view path) -> std::optional<shell::ServedAsset> {
    if (path != "/index.html") return std::nullopt;
    return shell::ServedAsset{"<title>Orvanteel</title>", "text/html"};
  });

  std::expected<void, std::string> start() {
    // The factory returns the fixture's own manager, so created(), fake() and serve() show what
    // the shell did with it.
    return player::start_window_shell(app, context, [this](shell::WindowLayerContent content) {
      windows->set_content(std::move(content));
      return windows;
    });
  }

  // Sends a command as the page would and waits up to five seconds for the answer callback; if no
  // answer comes in that time, the expectation fails.
  shell::IpcAnswer page_call(std::string command) {
    std::promise<shell::IpcAnswer> answer;
    EXPECT_TRUE(windows->page_call({std::move(command), {}, ""}, [&](shell::IpcAnswer a) { answer.set_value(a); }));
    auto got = answer.get_future();
    EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
    return got.get();
  }
};

}  // namespace

TEST(WindowShell, CreatesMainFromTheContextWithItsIconAndPageFiles) {
  Fixture f;
  ASSERT_TRUE(f.start());
  EXPECT_EQ(f.windows->created().size(), 1u);
  auto main = f.windows->fake("main");
  ASSERT_TRUE(main);
  auto state = main->state();
  EXPECT_EQ(state.settings.url, "app://localhost/index.html");
  EXPECT_FALSE(state.decorations);
  EXPECT_FALSE(state.resizable);
  EXPECT_EQ(state.icon.width, 32u);
  // Comparing data pointers rather than bytes asserts that the window icon uses the context's
  // pixel buffer itself.
  EXPECT_EQ(state.icon.rgba.data(), f.context.default_window_icon.rgba.data());
  // The layer serves the context's page files.
  auto page = f.windows->serve("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<title>Orvanteel</title>");
  EXPECT_FALSE(f.windows->serve("/elsewhere.html"));

  // The page host holds the context's grants: a built-in is checked, an own command goes on.
  ASSERT_NE(f.app.try_state<shell::PageHost>(), nullptr);
  // A built-in plugin command needs a grant from the context; event unlisten is granted; a command
  // nobody registered is answered "not found" rather than "not allowed".
  EXPECT_EQ(f.page_call("plugin:window|set_fullscreen"),
            std::unexpected(std::string("command plugin:window|set_fullscreen not allowed")));
  EXPECT_TRUE(f.page_call("plugin:event|unlisten"));
  EXPECT_EQ(f.page_call("anything"), std::unexpected(std::string("Command anything not found")));
}

TEST(WindowShell, OnlyWindowsMarkedForStartAreCreatedAndAFailureNamesTheWindow) {
  Fixture f;
  // The second member is false, so this config is kept in the context but not created at start.
  bundle::WindowConfig later{bundle::main_window_settings(), false};
  later.settings.label = "later";
  f.context.windows.push_back(later);
  ASSERT_TRUE(f.start());
  EXPECT_EQ(f.windows->created().size(), 1u);
  EXPECT_EQ(f.windows->get("later"), nullptr);

  Fixture failing;
  failing.windows->fail_create("no display");
  // A creation failure is reported with the window's label in front of the manager's own message.
  EXPECT_EQ(failing.start(), std::unexpected(std::string("main window: no display")));
}

// The web process of "main" ended for a hang: the slide it showed is held out, so the page
// loaded again is told the next one; a hang of another window holds out nothing.
TEST(WindowShell, AHungMainWindowHoldsOutTheCurrentSlide) {
  testing_support::LogCapture log;
  Fixture f;
  auto& playlist = f.app.manage_once<app::Playlist>();
  playback::playlist_replace(playlist, {app::Slide{.id = "1", .url = "http://127.0.0.1:9443/1/1.html?id=1"},
                                        app::Slide{.id = "2", .url = "http://127.0.0.1:9443/2/2.html?id=2"}});
  ASSERT_TRUE(f.start());
  shell::WindowSettings other;
  other.label = "external";
  ASSERT_TRUE(f.windows->create(other));

  // A hang in any window other than "main" leaves the current slide at "1".
  f.windows->web_process_hung("external");
  EXPECT_EQ(playback::playlist_current(playlist)->id, "1");

  f.windows->web_process_hung("main");
  // Judged on the page's call lane, after what the page told before it stopped.
  EXPECT_TRUE(testing_support::eventually([&] { return playback::playlist_current(playlist)->id == "2"; }));
  EXPECT_EQ(playback::playlist_view(playlist).slides.size(), 1u);
  EXPECT_EQ(log.count("slide 1 hung the player page: held out of the rotation until its page changes or for 5 min; "
                      "slide 2 is next"),
            1u)
      << log.text();
  // Exactly one hang message in total shows that the earlier "external" hang logged nothing.
  EXPECT_EQ(log.count("hung the player page"), 1u);
}

// The slide held is the one announced before the page went silent, not the one current when
// the watchdog acts.
TEST(WindowShell, TheSlideHeldIsTheOneAnnouncedBeforeThePageWentSilent) {
  Fixture f;
  auto& playlist = f.app.manage_once<app::Playlist>();
  playback::playlist_replace(playlist, {app::Slide{.id = "1", .url = "http://127.0.0.1:9443/1/1.html?id=1"},
                                        app::Slide{.id = "2", .url = "http://127.0.0.1:9443/2/2.html?id=2"},
                                        app::Slide{.id = "3", .url = "http://127.0.0.1:9443/3/3.html?id=3"}});
  ASSERT_TRUE(f.start());
  const auto t0 = std::chrono::steady_clock::now();
  // Stepping +1 from slide 1 makes slide 2 current, announced at t0; the next step makes 3
  // current, announced at t0+2s. The hang at t0+1s falls between the two, so slide 2 must be held
  // even though 3 is current.
  playback::note_announced(playlist, *playback::playlist_step(playlist, +1).slide, t0);  // 2 shows
  playback::note_announced(playlist, *playback::playlist_step(playlist, +1).slide, t0 + std::chrono::seconds(2));
  f.windows->web_process_hung("main", t0 + std::chrono::seconds(1));
  ASSERT_TRUE(testing_support::eventually([&] { return !playlist.get().held.empty(); }));
  EXPECT_EQ(playlist.get().held.at(0).slide.id, "2");
  EXPECT_EQ(playback::playlist_current(playlist)->id, "3");
}
