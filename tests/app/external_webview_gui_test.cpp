#include <future>

#include <gtest/gtest.h>

#include "app/external_webview.h"
#include "support/window_shell.h"
#include "app/managed_state.h"
#include "app/monitors.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"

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
