#pragma once
// The wiring of every subsystem; nothing but main.cpp and tests include it.
// The program's start: run() configures and starts the application shell; on_setup() is the
// set-up hook that the shell runs once on the main thread when it is up.

#include <expected>
#include <string>

#include "shell/app.h"
#include "shell/single_instance.h"

namespace player {

// Installs the panic hook, registers the managed values, takes the single-instance lock (a
// second launch hands over and ends with code 0), starts the logger and the shell and runs
// the main loop. Ends the process with the loop's exit code.
[[noreturn]] void run(bool kiosk);

// Registers the values that exist from the start, in their order, each with its initial value.
void register_run_state(const shell::App& app);

// The set-up hook. Fails only when the application-data folder, the database file or the
// "slides" folder cannot be had; every other step logs a warning and set-up goes on.
std::expected<void, std::string> on_setup(const shell::App& app, bool kiosk);

// A later launch handed its command line over. Runs on the main thread.
void on_second_instance(const shell::App& app, const shell::LaunchRequest& launch);

}  // namespace player
