#pragma once
// The window layer on GTK 3 and WebKitGTK 4.1. Every GTK/WebKit call runs on the main thread
// (callers elsewhere wait for it, bounded). "main" alone gets the page bridge; its page is
// served from assets under app://localhost/ (a secure, CORS-enabled scheme that web content
// can neither frame nor fetch), and its top frame stays there: a navigation elsewhere is undone
// at once; its screen is black until the page paints. No page's dialog or print window ever
// shows and nothing is ever downloaded (view_policy.h): the listener hears of each. A window set
// to reveal its page once painted (the overlay) follows paint_reveal.h. Every window gets icon,
// if any.

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/page_assets.h"
#include "shell/window.h"

namespace shell {

// Where the web engine keeps website data (storage, cookies) and its disk cache. Empty: the
// engine's own default folders.
struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Call on the main thread after main_loop_init(). no_page: what is left to do when "main" has
// shown no player page for long, whatever was tried (web_process_recovery.h); empty: nothing.
std::shared_ptr<WindowManager> make_webkit_window_manager(AssetSource assets, WindowIcon icon = {},
                                                          WebDataFolders folders = {},
                                                          std::function<void()> no_page = {});

}  // namespace shell
