#include "app/main_window.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib";

}  // namespace

void on_main_window_event(const shell::App& app, const std::shared_ptr<shell::Window>& window,
                          const shell::WindowEvent& event) {
  if (window->label() != shell::kMainWindow || event.kind != shell::WindowEventKind::CloseRequested) return;
  logging::get(kTarget)->info("main window CloseRequested (Alt+F4 or close): exiting");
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
