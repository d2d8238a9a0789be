#pragma once
// The log of the dialogs that pages asked for and the window answered itself, showing nothing
// (page_dialogs.h): one warning for each slide and kind of dialog, naming the slide that ran
// and what the page said (clipped, escaped), so a page that asks in a loop cannot flood the log.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/window.h"
#include "util/guarded.h"

namespace playback {

// Past this many slides and kinds told, the record starts afresh.
inline constexpr std::size_t kDialogsTold = 256;

struct PageDialogLog {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::playlist::PageDialogLog";
  util::Guarded<std::set<std::string>> told;
};

// A dialog that a page in window asked for. In "main" it came from the slides running there,
// as the page last reported (two while one fades into the other: either); in the overlay, from
// the webview message it shows.
void log_page_dialog(const shell::App& app, std::string_view window, const shell::PageDialog& dialog);

}  // namespace playback
