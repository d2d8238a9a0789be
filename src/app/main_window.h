#pragma once
// The window "main" with the player page: its close (the end of the program), the hand-over
// from a second launch, and the short start-up sequence that brings "main" to the front.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace app {

// The window-event listener: a close of "main" ends the program with code 0.
void on_main_window_event(const shell::App& app, const std::shared_ptr<shell::Window>& window,
                          const shell::WindowEvent& event);

// Un-minimises and focuses "main", if it exists; errors are ignored.
void bring_main_to_front(const shell::App& app);

// After 0.5 s: un-minimise, always on top, focus; after 2 s more: not on top. Errors ignored.
// The window calls run on rt's blocking pool.
shell::Task<void> startup_window_sequence(shell::Runtime& rt, std::shared_ptr<shell::Window> main,
                                          shell::SleepFn sleep);

}  // namespace app
