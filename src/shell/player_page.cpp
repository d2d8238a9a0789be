/*
 * Serves the player page's files over the app scheme to the main view alone, and runs the page
 * bridge. A script carrying a fresh nonce goes into every top frame. Each message that comes back
 * through it is checked against the view's current URL and that nonce, then handed to the
 * page-call handler. Answers are always sent on the main thread. Refused messages go to a
 * RefusedCallLog, whose held-back count is written by a timer that holds only a weak reference to
 * the PageCalls.
 */
#include "shell/player_page.h"

#include <algorithm>

#include <webkit2/webkit2.h>

#include "shell/main_thread.h"
#include "shell/page_bridge.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::window";

// Owned by the scheme registration: created with new in serve_player_page and deleted by the
// destroy notify when the context lets go of the scheme.
struct Served {
  AssetSource assets;
  std::function<WebKitWebView*()> main_view;
};

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& served = *static_cast<Served*>(data);
  // The body is copied into GBytes, so the local string may die after the call; each local
  // reference is dropped once the response is handed to the request.
  auto finish = [request](guint status, std::string body, const std::string& mime) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // main_view is asked at every request, so a view replaced later is still the one checked; an
  // empty function or a null view gives 403 for everything.
  WebKitWebView* main = served.main_view ? served.main_view() : nullptr;
  // The page assets belong to "main" alone.
  if (!main || webkit_uri_scheme_request_get_web_view(request) != main) {
    finish(403, "forbidden", "text/plain");
    return;
  }
  std::optional<ServedAsset> asset;
  // Assets are looked up by the request's path alone; a URI that is not an app URL, or an empty
  // asset source, ends in 404.
  if (uri && is_app_url(uri) && served.assets) asset = served.assets(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    finish(404, "not found", "text/plain");
    return;
  }
  finish(200, std::move(asset->body), asset->mime);
}

}  // namespace

void serve_player_page(WebKitWebContext* context, AssetSource assets, std::function<WebKitWebView*()> main_view) {
  // Copied into a std::string because the C calls need a NUL-terminated name and a string_view
  // does not promise one.
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_app_request,
                                         new Served{std::move(assets), std::move(main_view)},
                                         [](gpointer p) { delete static_cast<Served*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Only pages of the scheme itself (the top frame of "main") may load it: a slide cannot
  // frame or fetch the player page to draw a copy of its screens.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

struct PageCallSignals {
  // Returning true keeps the reply open for an answer that may come later, from receive's answer
  // callback.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<PageCalls*>(self)->receive(value, reply);
    return true;
  }
};

std::shared_ptr<PageCalls> PageCalls::install(WebKitUserContentManager* content, WebKitWebView* view,
                                              std::string label, std::function<PageCallHandler()> handler) {
  auto calls = std::make_shared<PageCalls>(content, view, std::move(label), std::move(handler));
  std::string name(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  // The signal's data is the raw pointer; the destructor disconnects by that same pointer, so no
  // message reaches a freed PageCalls.
  g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                   G_CALLBACK(&PageCallSignals::on_message), calls.get());
  // Injected at document start, so the bridge exists before the page's own scripts run; the nonce
  // in it is the one receive checks.
  WebKitUserScript* script = webkit_user_script_new(bridge_script(calls->nonce_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return calls;
}

PageCalls::PageCalls(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                     std::function<PageCallHandler()> handler)
    : content_(content), view_(view), label_(std::move(label)), handler_(std::move(handler)), nonce_(make_nonce()),
      refused_(kTarget, label_) {}

PageCalls::~PageCalls() {
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kBridgeHandler).c_str());
}

void PageCalls::note_refused(std::string_view cause) {
  auto due = refused_.refused(cause, RefusedCallLog::Clock::now());
  if (!due) return;
  // Rounded up so the timer does not fire before the due time; the clamp fits the guint argument,
  // and a time already past becomes 0.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - RefusedCallLog::Clock::now());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXUINT)),
      [](gpointer weak) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<PageCalls>*>(weak)->lock())
          self->refused_.flush(RefusedCallLog::Clock::now());
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<PageCalls>(weak_from_this()), [](gpointer p) { delete static_cast<std::weak_ptr<PageCalls>*>(p); });
}

void PageCalls::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // The context and the reply are kept alive until send runs, possibly later; send drops both
  // references.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Sends the answer on the main thread, once.
  auto answer = [context, reply](const IpcAnswer& a) {
    // The answer is encoded on the calling thread; only the JSC calls and the unrefs are posted to
    // the main thread.
    auto send = [context, reply, text = encode_answer(a)] {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (is_main_thread())
      send();
    else
      post_to_main(std::move(send));
  };

  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  const char* uri = webkit_web_view_get_uri(view_);
  // Refused by default; the message is parsed, with its nonce check, only while the view shows an
  // app URL.
  std::expected<IpcCall, std::string> call = std::unexpected(std::string("ipc call refused: not the player page"));
  if (uri && is_app_url(uri)) call = parse_call_message(text, nonce_);
  if (!call) {
    note_refused(call.error());
    answer(std::unexpected(call.error()));
    return;
  }
  // The window always comes from this object's label, not from the message.
  call->window = label_;
  // The handler is fetched for each call, so it can change between calls; an empty one answers
  // "command not found".
  PageCallHandler handler = handler_ ? handler_() : PageCallHandler{};
  if (!handler) {
    answer(std::unexpected(command_not_found(call->command)));
    return;
  }
  handler(std::move(*call), answer);
}

}  // namespace shell
