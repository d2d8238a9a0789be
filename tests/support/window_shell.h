#pragma once
// The program's window shell, started from its own application context over a window layer
// that the test made (a fake, or a WebKit layer serving the test's pages).

#include <expected>
#include <memory>
#include <string>

#include "bundle/app_context.h"
#include "player/window_shell.h"

namespace testing_support {

inline std::expected<void, std::string> start_window_shell(const shell::App& app,
                                                           std::shared_ptr<shell::WindowManager> windows) {
  return player::start_window_shell(app, bundle::app_context(nullptr),
                                    [windows](shell::WindowLayerContent) { return windows; });
}

}  // namespace testing_support
