/*
 * Exercises the overlay window that is shown over "main": its one-time hidden pre-initialisation,
 * showing at a scaled offset, reuse of the same page, reset on destroy, URL filtering, error texts
 * and the bounded wait for the main thread. The fixture gives a shell::App a fake window manager
 * and the overlay state, then creates "main" at (100, 200) with scale factor 1.5. Most tests call
 * preinit_external_webview first, because show_overlay reports an error until the "external"
 * window exists. Results are std::expected values compared whole, so the exact error text is part
 * of what is checked.
 */
#include <future>

#include <gtest/gtest.h>

#include "app/external_webview.h"
#include "app/managed_state.h"
#include "shell/fake_windows.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

class Overlay : public ::testing::Test {
 protected:
  Overlay() {
    app_.manage<shell::WindowsState>(windows_);
    app_.manage<app::ExternalWebviewState>();
    shell::WindowSettings main;
    main.label = "main";
    main.position = shell::LogicalPosition{100, 200};
    (void)windows_->create(main);
    windows_->fake("main")->set_scale_factor(1.5);
  }

  std::shared_ptr<shell::FakeWindow> overlay() { return windows_->fake("external"); }
  // Besides the URL, the options carry an empty second field, the offset 10.5 and -3, and the size
  // 640 by 360. The fractional and negative offset exercise the rounding that the show test
  // checks.
  app::ShowOptions options(std::string url) { return {std::move(url), std::nullopt, 10.5, -3, 640, 360}; }
  // Reads the overlay record kept in managed state; the tests compare its url and token after each
  // call.
  app::ExternalWebview state() { return app_.state<app::ExternalWebviewState>().get(); }

  // Declared before app_, so it is initialised before the constructor hands it to the app.
  std::shared_ptr<shell::FakeWindowManager> windows_ = std::make_shared<shell::FakeWindowManager>();
  shell::App app_;
};

}  // namespace

TEST_F(Overlay, PreinitCreatesTheHiddenOverlayOnce) {
  ASSERT_TRUE(app::preinit_external_webview(app_));
  ASSERT_TRUE(app::preinit_external_webview(app_));
  auto created = windows_->created();
  // Two windows in total, "main" from the fixture and one overlay, so the second preinit created
  // nothing new.
  ASSERT_EQ(created.size(), 2u);
  const auto& s = created[1];
  EXPECT_EQ(s.label, "external");
  EXPECT_EQ(s.url, "about:blank");
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.focus);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_TRUE(shell::allows_autoplay(s.browser_args));
  EXPECT_EQ(s.size.width, 1);
  // A window 1 pixel wide at x -32000 keeps the pre-initialised overlay off screen.
  EXPECT_EQ(s.position->x, -32000);

  shell::App other;
  auto fresh = std::make_shared<shell::FakeWindowManager>();
  other.manage<shell::WindowsState>(fresh);
  // A separate app whose window manager refuses creation gets the failure text wrapped with the
  // preinit prefix.
  fresh->fail_create("no display");
  EXPECT_EQ(app::preinit_external_webview(other), std::unexpected(std::string("preinit build failed: no display")));
}

TEST_F(Overlay, ShowReuseDestroyAndTokens) {
  ASSERT_TRUE(app::preinit_external_webview(app_));
  // Both windows now report 1.5, so the expected physical numbers below do not depend on which
  // window's scale the conversion reads.
  overlay()->set_scale_factor(1.5);
  auto first = app::show_overlay(app_, options("https://example.com/a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(app::to_json(*first).dump(), R"({"token":1,"reused":false})");
  auto s = overlay()->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  // main's corner plus the offset in physical pixels (x 1.5, rounded half away from zero).
  EXPECT_EQ(s.position, (shell::PhysicalPosition{116, 195}));
  // The size is 640 x 1.5 = 960 by 360 x 1.5 = 540. For the position, 10.5 x 1.5 = 15.75 rounds to
  // 16 and -3 x 1.5 = -4.5 rounds to -5.
  EXPECT_EQ(s.size, (shell::PhysicalSize{960, 540}));
  EXPECT_EQ(s.loads.back(), "https://example.com/a");

  auto again = app::show_overlay(app_, options("https://example.com/a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(app::to_json(*again).dump(), R"({"token":1,"reused":true})");
  EXPECT_EQ(overlay()->state().loads.size(), s.loads.size()) << "no reload for the same page";

  ASSERT_TRUE(app::destroy_overlay(app_));
  s = overlay()->state();
  EXPECT_FALSE(s.visible);
  // Destroy hides the overlay and navigates it to about:blank; the window itself stays, since
  // overlay() still finds it.
  EXPECT_EQ(s.loads.back(), "about:blank");
  EXPECT_EQ(state().url, std::nullopt);

  auto after = app::show_overlay(app_, options("https://example.com/a"));
  ASSERT_TRUE(after);
  // The token jumps from 1 to 3, so the destroy in between also advanced it, and the show after
  // destroy is reported as not reused.
  EXPECT_EQ(app::to_json(*after).dump(), R"({"token":3,"reused":false})");
  EXPECT_EQ(state().token, 3u);
  // The overlay is only navigated, never fed a script.
  EXPECT_TRUE(overlay()->state().evals.empty());
}

TEST_F(Overlay, OnlyWebPagesAreShownExactly) {
  ASSERT_TRUE(app::preinit_external_webview(app_));
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "about:blank", "ftp://example.com/",
                          "http://", "https:///path", "example.com", "http://exa mple.com/", "http://a.com/\nx"}) {
    auto r = app::show_overlay(app_, options(bad));
    ASSERT_FALSE(r) << bad;
    // The rejected text is echoed in full after the fixed prefix.
    EXPECT_EQ(r.error(), std::string("unsupported url (http or https only): ") + bad);
  }
  EXPECT_FALSE(overlay()->state().visible);
  // Rejected URLs leave the overlay hidden and take no token.
  EXPECT_EQ(state().token, 0u);

  // An upper-case scheme is accepted, and the quotes and the backslash reach the load call
  // unchanged.
  const std::string odd = R"(HTTPS://example.com/it's\here?q='a'#"b")";
  ASSERT_TRUE(app::show_overlay(app_, options(odd)));
  EXPECT_EQ(overlay()->state().loads.back(), odd);
}

TEST_F(Overlay, MissingWindowsAndFailedQueries) {
  EXPECT_EQ(app::show_overlay(app_, options("http://a.example/")),
            std::unexpected(std::string("external overlay not pre-initialised")));
  ASSERT_TRUE(app::preinit_external_webview(app_));
  windows_->fake("main")->fail("outer_position", "unknown");
  // A failed query on "main" is passed through, prefixed with the query's name.
  EXPECT_EQ(app::show_overlay(app_, options("http://a.example/")), std::unexpected(std::string("outer_position: unknown")));
  windows_->user_close("main");
  EXPECT_EQ(app::show_overlay(app_, options("http://a.example/")), std::unexpected(std::string("main window missing")));
  // None of the three failures used up a token or showed the overlay.
  EXPECT_EQ(state().token, 0u);
  EXPECT_FALSE(overlay()->state().visible);
}

TEST_F(Overlay, Reload) {
  EXPECT_TRUE(app::reload_overlay(app_)) << "no overlay: nothing to do";
  ASSERT_TRUE(app::preinit_external_webview(app_));
  ASSERT_TRUE(app::reload_overlay(app_));
  // The reload is done by evaluating a script in the overlay page.
  EXPECT_EQ(overlay()->state().evals, std::vector<std::string>{"window.location.reload()"});
  overlay()->fail("eval", "page gone");
  EXPECT_EQ(app::reload_overlay(app_), std::unexpected(std::string("reload failed: page gone")));
}

TEST_F(Overlay, CommandsWaitForTheMainThreadAtMostTheBound) {
  testing_support::LogCapture log;
  ASSERT_TRUE(app::preinit_external_webview(app_));
  windows_->set_queued_main(true);  // the main thread is busy
  auto shown = app::show_external_webview(app_, options("https://example.com/"), 50ms);
  // With the main thread busy, the 50 ms bound runs out and the command reports a timeout.
  EXPECT_EQ(shown, std::unexpected(std::string("main-thread call timed out")));
  EXPECT_NE(log.text().find("[WARN][vorlinax_app_lib::external_webview] [ExternalWebView] run_on_main timed out after 5s (UI thread busy?)"),
            std::string::npos);
  // The operation was not cancelled: it runs when the main thread gets to it.
  EXPECT_EQ(windows_->drain_main(), 1u);
  // The queued show ran when it was drained, so the state now holds its token 1.
  EXPECT_EQ(state().token, 1u);

  // A main thread that answers in time.
  auto pending = std::async(std::launch::async, [&] { return app::destroy_external_webview(app_, 5s); });
  while (windows_->drain_main() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(state().url, std::nullopt);

  windows_->set_post_fails(true);
  // When posting to the main loop fails, the error comes back at once with the dispatch prefix.
  EXPECT_EQ(app::reload_external_webview(app_), std::unexpected(std::string("run_on_main dispatch failed: main loop unavailable")));
  shell::App bare;
  // An app with no window manager registered fails the same way, but with its own reason.
  EXPECT_EQ(app::reload_external_webview(bare), std::unexpected(std::string("run_on_main dispatch failed: no window layer")));
}
