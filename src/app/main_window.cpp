#include "app/main_window.h"

#include <fmt/format.h>

#include "shell/log.h"
#include "shell/page_bridge.h"
#include "shell/page_host.h"
#include "util/identity.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib";

}  // namespace

shell::WindowSettings main_window_settings() {
  shell::WindowSettings s;
  s.label = std::string(shell::kMainWindow);
  s.url = fmt::format("{}/index.html", shell::kAppOrigin);
  s.title = std::string(util::kProductName);
  s.size = {1920, 1080};
  s.decorations = false;
  s.resizable = false;
  s.browser_args = std::string(kBrowserArgs);
  return s;
}

std::expected<void, std::string> start_window_shell(const shell::App& app, std::shared_ptr<shell::WindowManager> windows) {
  app.manage_once<shell::WindowsState>(windows);
  app.manage_once<shell::PageHost>(windows, app.runtime());
  windows->set_event_listener([app](const std::shared_ptr<shell::Window>& window, const shell::WindowEvent& event) {
    on_main_window_event(app, window, event);
  });
  auto main = windows->create(main_window_settings());
  if (!main) return std::unexpected(fmt::format("main window: {}", main.error()));
  return {};
}

void on_main_window_event(const shell::App& app, const std::shared_ptr<shell::Window>& window,
                          const shell::WindowEvent& event) {
  if (window->label() != shell::kMainWindow || event.kind != shell::WindowEventKind::CloseRequested) return;
  shell::log::get(kTarget)->info("main window CloseRequested (Alt+F4 or close): exiting");
  if (auto windows = shell::window_manager(app)) windows->exit(0);
}

void bring_main_to_front(const shell::App& app) {
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->set_focus();
}

shell::Task<void> startup_window_sequence(shell::Runtime& rt, std::shared_ptr<shell::Window> main,
                                          shell::SleepFn sleep) {
  using namespace std::chrono_literals;
  // The window calls wait for the main thread: that wait belongs on the blocking pool, not on
  // a task worker. The closures capture by reference: g++ 12 destroys a co_await operand's
  // closure twice.
  co_await sleep(500ms);
  co_await rt.blocking([&main] {
    (void)main->unminimize();
    (void)main->set_always_on_top(true);
    (void)main->set_focus();
  });
  co_await sleep(2s);
  co_await rt.blocking([&main] { (void)main->set_always_on_top(false); });
}

}  // namespace app
