/*
 * Attaches WebKit signal handlers that keep a view from saving anything: response decisions refuse
 * attachments and types the engine cannot show, telling the dialog sink about the download, and,
 * with a load_failed sink, refuse top-frame responses of HTTP 400 or more. The reason waits in
 * ViewPolicy until load-failed reports it instead of an error page. Downloads a context starts are
 * cancelled before any file is chosen. keep_on_player_page feeds a view's loads to a MainPageGuard
 * that can send it home. Per-view state is owned by the view's object data.
 */
#include "shell/view_policy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "logging/log.h"
#include "shell/main_page_guard.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::window";
// Key under which a view owns its ViewPolicy; cancel_downloads reads it to tell that view's sink.
constexpr const char* kPolicyKey = "orv-view-policy";

struct ViewPolicy {
  PageDialogSink tell;
  LoadFailedSink load_failed;
  std::string refused;  // why the top frame's last response was refused, for its load-failed
};

// Matches the type case-insensitively after leading blanks and only as a whole token: "Attachment;
// filename=a" and "attachment" match, "attachments" and "inline" do not.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view v(value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  constexpr std::string_view kAttachment = "attachment";
  if (v.size() < kAttachment.size()) return false;
  for (std::size_t i = 0; i < kAttachment.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != kAttachment[i]) return false;
  return v.size() == kAttachment.size() || v[kAttachment.size()] == ';' || v[kAttachment.size()] == ' ' ||
         v[kAttachment.size()] == '\t';
}

void tell_download(const PageDialogSink& tell, const char* uri) {
  if (tell) tell(PageDialog{PageDialogKind::Download, util::clipped(uri ? uri : "", kPageDialogText)});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's own choice
  auto* policy = static_cast<ViewPolicy*>(data);
  auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
  const bool top = webkit_response_policy_decision_is_main_frame_main_resource(d);
  // Cleared at each top-level response so an old reason is never reported for a later failure.
  if (top) policy->refused.clear();
  // The engine would save these into the user's folders, or (a type it cannot show) do nothing.
  if (is_attachment(response) || !webkit_response_policy_decision_is_mime_type_supported(d)) {
    tell_download(policy->tell, webkit_uri_response_get_uri(response));
    if (top) policy->refused = "its address answers a file to download";
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const guint status = webkit_uri_response_get_status_code(response);
  // HTTP errors are refused only when a sink will hear of the failure; otherwise the engine's own
  // handling stands.
  if (top && policy->load_failed && status >= 400) {
    policy->refused = fmt::format("HTTP {}", status);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* policy = static_cast<ViewPolicy*>(data);
  if (!policy->load_failed) return FALSE;
  // Replaced by another load: that one goes on.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  // Taken and cleared together, so a reason serves one load-failed at most.
  std::string cause = std::exchange(policy->refused, {});
  // The stored reason is used only for the policy interruption that an ignore above causes; any
  // other error reports its own message, made valid UTF-8.
  if (cause.empty() || !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    cause = util::lossy_utf8(error && error->message ? error->message : "the load failed");
  policy->load_failed(std::move(cause));
  return TRUE;  // no error page: nothing is drawn for it
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // no file: nothing is written
}

struct PageGuard {
  MainPageGuard guard;
  std::string label, home;
};

void on_main_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Only started, redirected and committed loads reach the guard, along with whether this one is
  // the commit.
  if (event == WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<PageGuard*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view address = uri ? uri : "";
  const auto act = self->guard.at_load(event == WEBKIT_LOAD_COMMITTED, address);
  if (act == MainPageGuard::Act::Nothing) return;
  // The logged address is cut to 200 bytes and made valid UTF-8.
  std::string shown = util::lossy_utf8(address.substr(0, 200));
  if (act == MainPageGuard::Act::LeaveToWatch) {
    logging::get(kTarget)->warn("window {}: navigation to {} refused {} times in a row; left to the no-page watch",
                                self->label, shown, MainPageGuard::kLoadsInARow);
    return;
  }
  logging::get(kTarget)->warn("window {}: navigation to {} refused; loading the player page again", self->label, shown);
  // Loading the page again replaces the pending load before it shows anything.
  webkit_web_view_load_uri(view, self->home.c_str());
}

}  // namespace

void apply_view_policy(WebKitWebView* view, PageDialogSink tell, LoadFailedSink load_failed) {
  answer_page_dialogs(view, tell);
  // Owned by the view's object data: the destroy notify deletes it when that data goes.
  auto* policy = new ViewPolicy{std::move(tell), std::move(load_failed), {}};
  g_object_set_data_full(G_OBJECT(view), kPolicyKey, policy, [](gpointer p) { delete static_cast<ViewPolicy*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), policy);
  g_signal_connect(view, "load-failed", G_CALLBACK(&on_load_failed), policy);
}

void cancel_downloads(WebKitWebContext* context) {
  // Unary + turns the capture-less lambda into a plain function pointer for G_CALLBACK.
  auto on_started = +[](WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Also asked before any byte is written, should the cancel come late.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A download with no view has no sink to tell, so it is only cancelled.
    WebKitWebView* view = webkit_download_get_web_view(download);
    webkit_download_cancel(download);
    // Told as the view's refused responses are.
    if (auto* policy = view ? static_cast<ViewPolicy*>(g_object_get_data(G_OBJECT(view), kPolicyKey)) : nullptr)
      tell_download(policy->tell, uri);
  };
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), nullptr);
}

void keep_on_player_page(WebKitWebView* view, std::string label, std::string home) {
  // Owned by the view under its own key, as ViewPolicy is.
  auto* guard = new PageGuard{{}, std::move(label), std::move(home)};
  g_object_set_data_full(G_OBJECT(view), "orv-page-guard", guard, [](gpointer p) { delete static_cast<PageGuard*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_main_load_changed), guard);
}

}  // namespace shell
