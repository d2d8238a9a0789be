#pragma once
// What the player's web views decide for the pages they show, whatever a page asks: no dialog
// shows (page_dialogs.h), nothing is ever downloaded, and the top frame's failed loads are told
// rather than drawn.
//
// Downloads: a response meant to be saved (Content-Disposition: attachment, or a type the engine
// cannot show) is ignored in every frame, and a download that starts anyway (a link with a
// download attribute, a script) is cancelled before it has a file, so no page ever writes into
// the user's folders. Each refusal is told as a PageDialog of kind Download naming the address.
//
// The rule a caller must know: main thread only; each function connects to its object for as
// long as that lives.

#include <functional>
#include <string>

#include "shell/page_dialogs.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

using LoadFailedSink = std::function<void(std::string cause)>;

// Answers view's dialogs and refuses its downloads (tell hears of both). load_failed, when set:
// a load of the top frame that fails (a refused certificate, an unknown host, an HTTP error
// status) is told with its cause and nothing is drawn for it (neither the engine's error page
// nor the server's); a load replaced by another is no failure.
void apply_view_policy(WebKitWebView* view, PageDialogSink tell, LoadFailedSink load_failed = {});

// Cancels every download that starts in context's views; each is told to the tell given to its
// view's apply_view_policy.
void cancel_downloads(WebKitWebContext* context);

// Keeps the top frame of "main" on the player page at home: a foreign address is undone by
// loading home again, a few times in a row at most (main_page_guard.h); label names it in the log.
void keep_on_player_page(WebKitWebView* view, std::string label, std::string home);

}  // namespace shell
