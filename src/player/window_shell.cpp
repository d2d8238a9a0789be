#include "player/window_shell.h"

#include <fmt/format.h>

#include "app/main_window.h"
#include "playback/hang_hold.h"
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
        if (window->label() != shell::kMainWindow) return;
        // A slide that hung the page would hang the page loaded again: it is held out first.
        if (event.kind == shell::WindowEventKind::Unresponsive) playback::hold_out_hung_slide(*app, event.silent_since);
        // Likewise one that crashed it, from its second crash on; the page goes on past it.
        if (event.kind == shell::WindowEventKind::Crashed) playback::move_on_after_crash(*app);
      });
  for (const bundle::WindowConfig& config : context.windows) {
    if (!config.create) continue;
    if (auto created = windows->create(config.settings); !created)
      return std::unexpected(fmt::format("{} window: {}", config.settings.label, created.error()));
  }
  return {};
}

}  // namespace player
