#pragma once
// What the player page in "main" alone gets: its files under app://localhost/ (serve_player_page),
// and the page bridge (PageCalls): the bridge script, with a fresh nonce, goes into the top frame
// of every page the view loads, and the calls that come back through it are handed to the
// page-call handler and answered once, on the main thread. Only the player page's own top frame
// (app://localhost, with the nonce) gets through; any other call is refused, and the refusals
// are logged without flooding (refused_calls.h).
//
// The rule a caller must know: main thread only; the content manager and the view outlive it.

#include <functional>
#include <memory>
#include <string>

#include "shell/page_assets.h"
#include "shell/refused_calls.h"
#include "shell/window.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace shell {

// Registers app:// in context (secure, CORS-enabled, loaded by pages of its own only) and serves
// assets to the view that main_view names (403 to any other, 404 for a missing file).
void serve_player_page(WebKitWebContext* context, AssetSource assets, std::function<WebKitWebView*()> main_view);

class PageCalls : public std::enable_shared_from_this<PageCalls> {
 public:
  // handler: asked at each call (empty: "Command ... not found"); label: the window's.
  static std::shared_ptr<PageCalls> install(WebKitUserContentManager* content, WebKitWebView* view,
                                            std::string label, std::function<PageCallHandler()> handler);
  PageCalls(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
            std::function<PageCallHandler()> handler);
  ~PageCalls();

 private:
  friend struct PageCallSignals;
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void note_refused(std::string_view cause);

  WebKitUserContentManager* content_;
  WebKitWebView* view_;
  const std::string label_;
  const std::function<PageCallHandler()> handler_;
  std::string nonce_;
  RefusedCallLog refused_;
};

}  // namespace shell
