#include "player/window_shell.h"

#include <fmt/format.h>

#include "app/external_webview.h"
#include "app/main_window.h"
#include "playback/hang_hold.h"
#include "playback/overlay_faults.h"
#include "playback/page_dialog_log.h"
#include "shell/page_host.h"

namespace player {

std::expected<void, std::string> start_window_shell(const shell::App& app, const bundle::AppContext& context,
                                                    const WindowLayerFactory& make_windows) {
  auto windows = make_windows({context.assets, context.default_window_icon});
  app.manage_once<shell::WindowsState>(windows);
  app.manage_once<shell::PageHost>(windows, app.runtime(), context.permissions);
  // The window layer lives in the registry: a strong handle here would keep it alive for ever.
  windows->set_event_listener(
      [weak = shell::WeakApp(app)](const std::shared_ptr<shell::Window>& window, const shell::WindowEvent& event) {
        auto app = weak.lock();
        if (!app) return;
        app::on_main_window_event(*app, window, event);
        if (event.kind == shell::WindowEventKind::Dialog) playback::log_page_dialog(*app, window->label(), event.dialog);
        // The overlay is a stage of its own: a page that faults there is held like a slide.
        if (window->label() == app::kOverlayWindow) playback::on_overlay_event(*app, event);
        if (window->label() != shell::kMainWindow) return;
        // Judged after what the page told before its process went, and before the page loaded
        // again asks for a slide: both go through the page's call lane.
        auto in_page_order = [&app](std::function<void()> fn) {
          if (auto* host = app->try_state<shell::PageHost>()) host->after_calls(std::move(fn));
          else fn();
        };
        // A slide that hung the page would hang the page loaded again: it is held out first.
        if (event.kind == shell::WindowEventKind::Unresponsive)
          in_page_order([app = *app, since = event.silent_since] { playback::hold_out_hung_slide(app, since); });
        // Likewise one that crashed it, from its second crash on; the page goes on past it.
        if (event.kind == shell::WindowEventKind::Crashed)
          in_page_order([app = *app] { playback::move_on_after_crash(app); });
      });
  for (const bundle::WindowConfig& config : context.windows) {
    if (!config.create) continue;
    if (auto created = windows->create(config.settings); !created)
      return std::unexpected(fmt::format("{} window: {}", config.settings.label, created.error()));
  }
  return {};
}

}  // namespace player
