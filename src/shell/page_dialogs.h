#pragma once
// A page never puts a dialog of the engine's own on the unattended screen: every script dialog
// of a web view (alert, confirm, prompt, the leave-page question, from its top frame or any
// frame in it) is answered at once as nobody is there to answer (dismissed, false, null, leave),
// and a print or a server's login request is refused, so the page goes on at once. Each one is
// told to the caller. Main thread only.

#include <functional>

#include "shell/window.h"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

using PageDialogSink = std::function<void(PageDialog)>;

// Answers view's dialogs for as long as it lives; tell runs for each, on the main thread.
void answer_page_dialogs(WebKitWebView* view, PageDialogSink tell);

}  // namespace shell
