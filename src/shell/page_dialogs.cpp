#include "shell/page_dialogs.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "util/quoted.h"

namespace shell {

namespace {

PageDialog describe(WebKitScriptDialog* dialog) {
  PageDialog out;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: out.kind = PageDialogKind::Alert; break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: out.kind = PageDialogKind::Confirm; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: out.kind = PageDialogKind::Prompt; break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: out.kind = PageDialogKind::BeforeUnload; break;
  }
  const char* message = webkit_script_dialog_get_message(dialog);
  out.text = util::clipped(message ? message : "", kPageDialogText);
  return out;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  PageDialog seen = describe(dialog);
  // Nobody is there to say yes: a confirm is false and a prompt null (no text set), while the
  // leave-page question leaves, so a page can never hold its frame.
  if (seen.kind == PageDialogKind::Confirm) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  if (seen.kind == PageDialogKind::BeforeUnload) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  (*static_cast<PageDialogSink*>(data))(std::move(seen));
  return TRUE;  // handled: WebKit shows nothing
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
  (*static_cast<PageDialogSink*>(data))(PageDialog{PageDialogKind::Print, {}});
  return TRUE;  // handled: nothing is printed and no print window opens
}

// A server that wants a login (a 401 for a slide's frame or any load of its page) gets none:
// WebKit's own login box would sit on the screen over every later slide.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  const char* host = webkit_authentication_request_get_host(request);
  const char* realm = webkit_authentication_request_get_realm(request);
  std::string said = fmt::format("{}:{} {}", host ? host : "", webkit_authentication_request_get_port(request),
                                 realm ? realm : "");
  webkit_authentication_request_authenticate(request, nullptr);  // on without: the server's refusal loads
  (*static_cast<PageDialogSink*>(data))(PageDialog{PageDialogKind::Login, util::clipped(said, kPageDialogText)});
  return TRUE;
}

void connect(WebKitWebView* view, const char* signal, GCallback handler, const PageDialogSink& tell) {
  g_signal_connect_data(view, signal, handler, new PageDialogSink(tell),
                        [](gpointer p, GClosure*) { delete static_cast<PageDialogSink*>(p); }, GConnectFlags(0));
}

}  // namespace

void answer_page_dialogs(WebKitWebView* view, PageDialogSink tell) {
  connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), tell);
  connect(view, "print", G_CALLBACK(&on_print), tell);
  connect(view, "authenticate", G_CALLBACK(&on_authenticate), tell);
}

}  // namespace shell
