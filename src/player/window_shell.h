#pragma once
// The window shell started from the application context: the window layer with the context's
// page files and icon, the page host with its permission set, the window-event listener, and
// every window of the context that is created at start.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "bundle/app_context.h"
#include "shell/app.h"
#include "shell/window.h"

namespace player {

// Makes the window layer around the context's page files and icon.
using WindowLayerFactory = std::function<std::shared_ptr<shell::WindowManager>(shell::WindowLayerContent)>;

// On the main thread: registers the layer as the application's window layer and a page host
// (shell::PageHost, also the event sink of the player page) over it, listens to window events
// (a hung "main" holds out its current slide), and creates each window whose create is true.
// Error: "{label} window: {cause}".
std::expected<void, std::string> start_window_shell(const shell::App& app, const bundle::AppContext& context,
                                                    const WindowLayerFactory& make_windows);

}  // namespace player
