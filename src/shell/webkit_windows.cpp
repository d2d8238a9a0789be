#include "shell/webkit_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "logging/log.h"
#include "shell/main_thread.h"
#include "shell/page_dialogs.h"
#include "shell/page_bridge.h"
#include "shell/refused_calls.h"
#include "shell/main_page_guard.h"
#include "shell/web_process_recovery.h"
#include "util/utf8.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::window";

class WebKitWindowManager;

// Runs fn (returning a WinResult/WinStatus) on the main thread.
template <class F>
auto on_main(F fn) -> std::invoke_result_t<F> {
  auto r = run_on_main(std::move(fn));
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

int to_gtk(std::int64_t physical, int scale) {
  return static_cast<int>(std::clamp<std::int64_t>(physical / std::max(scale, 1), INT32_MIN, INT32_MAX));
}

int to_gtk_size(std::uint32_t physical, int scale) {
  return std::max(1, static_cast<int>(std::min<std::uint32_t>(physical, INT32_MAX) / std::max(scale, 1)));
}

Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Monitor out;
  out.name = model ? model : "";
  out.position = {add_saturating(0, std::int64_t{g.x} * scale), add_saturating(0, std::int64_t{g.y} * scale)};
  out.size = clamp_size({static_cast<std::uint32_t>(std::max(0, g.width)) * static_cast<std::uint32_t>(scale),
                         static_cast<std::uint32_t>(std::max(0, g.height)) * static_cast<std::uint32_t>(scale)});
  out.scale_factor = scale;
  return out;
}

void paint_black(GtkWidget* window, WebKitWebView* view) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view, &black);
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
  }
  return "ended";
}

class WebKitWindow final : public Window, public std::enable_shared_from_this<WebKitWindow> {
 public:
  WebKitWindow(std::weak_ptr<WebKitWindowManager> manager, WindowSettings settings)
      : manager_(std::move(manager)),
        label_(settings.label),
        settings_(std::move(settings)),
        refused_calls_(kTarget, label_) {}

  // Main thread only. icon: null for none.
  WinStatus build(WebKitWebContext* context, GdkPixbuf* icon);
  WebKitWebView* view() const { return view_; }

  const std::string& label() const override { return label_; }

  WinStatus show() override {
    return run([](WebKitWindow& w) -> WinStatus {
      gtk_widget_show_all(w.window_);
      // Without a window manager nothing keeps it above: raise it when it is shown.
      if (w.keep_above_)
        if (GdkWindow* gdk = gtk_widget_get_window(w.window_)) gdk_window_raise(gdk);
      return {};
    });
  }
  WinStatus hide() override {
    return run([](WebKitWindow& w) -> WinStatus {
      if (!w.settings_.offscreen) gtk_widget_hide(w.window_);
      return {};
    });
  }
  WinStatus close() override;
  WinResult<bool> is_visible() override {
    return run([](WebKitWindow& w) -> WinResult<bool> { return static_cast<bool>(gtk_widget_get_visible(w.window_)); });
  }
  WinStatus set_fullscreen(bool on) override {
    return run([on](WebKitWindow& w) -> WinStatus {
      w.apply_fullscreen(on);
      return {};
    });
  }
  WinResult<bool> is_fullscreen() override {
    return run([](WebKitWindow& w) -> WinResult<bool> { return w.fullscreen_requested_; });
  }
  WinStatus set_decorations(bool on) override {
    return run([on](WebKitWindow& w) -> WinStatus {
      gtk_window_set_decorated(GTK_WINDOW(w.window_), on);
      return {};
    });
  }
  WinStatus set_resizable(bool on) override {
    return run([on](WebKitWindow& w) -> WinStatus {
      gtk_window_set_resizable(GTK_WINDOW(w.window_), on);
      if (on) gtk_widget_set_size_request(w.window_, -1, -1);
      return {};
    });
  }
  WinStatus set_always_on_top(bool on) override {
    return run([on](WebKitWindow& w) -> WinStatus {
      gtk_window_set_keep_above(GTK_WINDOW(w.window_), on);
      w.keep_above_ = on;
      return {};
    });
  }
  WinStatus set_focus() override {
    return run([](WebKitWindow& w) -> WinStatus {
      if (gtk_widget_get_visible(w.window_)) gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
      return {};
    });
  }
  WinStatus unminimize() override {
    return run([](WebKitWindow& w) -> WinStatus {
      gtk_window_deiconify(GTK_WINDOW(w.window_));
      return {};
    });
  }
  WinStatus set_position(PhysicalPosition p) override {
    return run([p](WebKitWindow& w) -> WinStatus {
      int scale = w.gtk_scale();
      w.move_gtk(to_gtk(p.x, scale), to_gtk(p.y, scale));
      return {};
    });
  }
  WinStatus set_size(PhysicalSize s) override {
    return run([s](WebKitWindow& w) -> WinStatus {
      int scale = w.gtk_scale();
      w.resize_gtk(to_gtk_size(s.width, scale), to_gtk_size(s.height, scale));
      return {};
    });
  }
  WinResult<PhysicalPosition> outer_position() override {
    return run([](WebKitWindow& w) -> WinResult<PhysicalPosition> {
      int x = 0, y = 0, scale = w.gtk_scale();
      gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
      return PhysicalPosition{add_saturating(0, std::int64_t{x} * scale), add_saturating(0, std::int64_t{y} * scale)};
    });
  }
  WinResult<PhysicalSize> outer_size() override {
    return run([](WebKitWindow& w) -> WinResult<PhysicalSize> {
      int width = 0, height = 0, scale = w.gtk_scale();
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      if (gdk && gtk_widget_get_mapped(w.window_) && !w.settings_.offscreen) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      }
      return clamp_size({static_cast<std::uint32_t>(std::max(width, 0) * scale),
                         static_cast<std::uint32_t>(std::max(height, 0) * scale)});
    });
  }
  WinResult<double> scale_factor() override {
    return run([](WebKitWindow& w) -> WinResult<double> { return static_cast<double>(w.gtk_scale()); });
  }
  WinResult<std::vector<Monitor>> available_monitors() override {
    return run([](WebKitWindow& w) -> WinResult<std::vector<Monitor>> {
      GdkDisplay* display = gtk_widget_get_display(w.window_);
      std::vector<Monitor> out;
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
      return out;
    });
  }
  WinResult<std::optional<Monitor>> current_monitor() override {
    return run([](WebKitWindow& w) -> WinResult<std::optional<Monitor>> {
      GdkMonitor* m = w.monitor_under_window();
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(monitor_info(m));
    });
  }
  WinResult<std::optional<Monitor>> primary_monitor() override {
    return run([](WebKitWindow& w) -> WinResult<std::optional<Monitor>> {
      GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(w.window_));
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(monitor_info(m));
    });
  }
  WinStatus open_devtools() override {
    return run([](WebKitWindow& w) -> WinStatus {
      webkit_web_inspector_show(webkit_web_view_get_inspector(w.view_));
      w.devtools_open_ = true;
      return {};
    });
  }
  WinStatus close_devtools() override {
    return run([](WebKitWindow& w) -> WinStatus {
      webkit_web_inspector_close(webkit_web_view_get_inspector(w.view_));
      w.devtools_open_ = false;
      return {};
    });
  }
  WinResult<bool> is_devtools_open() override {
    return run([](WebKitWindow& w) -> WinResult<bool> { return w.devtools_open_; });
  }
  WinStatus load_uri(std::string_view uri) override {
    return run([uri = std::string(uri)](WebKitWindow& w) -> WinStatus {
      webkit_web_view_load_uri(w.view_, uri.c_str());
      return {};
    });
  }
  WinStatus eval(std::string_view script) override {
    return run([script = std::string(script)](WebKitWindow& w) -> WinStatus {
      webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }
  WinResult<std::string> url() override {
    return run([](WebKitWindow& w) -> WinResult<std::string> {
      const char* uri = webkit_web_view_get_uri(w.view_);
      return std::string(uri ? uri : "");
    });
  }

 private:
  // Runs op on the main thread with the window alive and not yet destroyed.
  template <class Op>
  auto run(Op op) -> std::invoke_result_t<Op, WebKitWindow&> {
    return on_main([self = shared_from_this(), op = std::move(op)]() mutable -> std::invoke_result_t<Op, WebKitWindow&> {
      if (!self->window_) return std::unexpected(fmt::format("window {} is closed", self->label_));
      return op(*self);
    });
  }

  int gtk_scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  void move_gtk(int x, int y) { gtk_window_move(GTK_WINDOW(window_), x, y); }

  void resize_gtk(int width, int height) {
    if (settings_.offscreen) {
      gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
      return;
    }
    // A window that cannot be resized keeps its size request: make that the new size.
    if (gtk_window_get_resizable(GTK_WINDOW(window_)))
      gtk_widget_set_size_request(window_, -1, -1);
    else
      gtk_widget_set_size_request(window_, width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  GdkMonitor* monitor_under_window() const {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return gdk_display_get_monitor_at_point(gtk_widget_get_display(window_), x + width / 2, y + height / 2);
  }

  bool window_manager_fullscreen() const {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (!GDK_IS_X11_SCREEN(screen)) return true;
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
  }

  void apply_fullscreen(bool on) {
    fullscreen_requested_ = on;
    if (settings_.offscreen) return;
    if (on) {
      if (window_manager_fullscreen() && !fallback_) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
        return;
      }
      // No window manager to do it: lay the undecorated window over its monitor.
      if (!fallback_) {
        gtk_window_get_position(GTK_WINDOW(window_), &saved_.x, &saved_.y);
        gtk_window_get_size(GTK_WINDOW(window_), &saved_.width, &saved_.height);
        // GTK's own idea of the size lags a resize the X server has already applied; keep what
        // is on screen.
        if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_mapped(window_)) {
          GdkRectangle frame;
          gdk_window_get_frame_extents(gdk, &frame);
          saved_.width = frame.width;
          saved_.height = frame.height;
        }
        saved_decorated_ = gtk_window_get_decorated(GTK_WINDOW(window_));
        fallback_ = true;
      }
      GdkMonitor* m = monitor_under_window();
      if (!m) return;
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      gtk_window_set_decorated(GTK_WINDOW(window_), false);
      move_gtk(g.x, g.y);
      resize_gtk(g.width, g.height);
      return;
    }
    if (fallback_) {
      fallback_ = false;
      gtk_window_set_decorated(GTK_WINDOW(window_), saved_decorated_);
      move_gtk(saved_.x, saved_.y);
      resize_gtk(saved_.width, saved_.height);
      return;
    }
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }

  // Signal handlers (main thread).
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static void on_inspector_closed(WebKitWebInspector*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply);

  // The hang watchdog: a script sent to the page every tick must be answered within the hang
  // limit's worth of ticks. Counted in ticks, not clock time, so a main loop that was itself held
  // up cannot mistake a queued answer for a hang. Ticks are short so that the first unanswered
  // script (silent_since) falls close after the moment the page really stopped: whatever it was
  // told later is not taken for what hung it.
  static constexpr int kHangTicks = 5;  // at least
  static constexpr std::chrono::milliseconds kLongestTick{500};
  int hang_ticks_ = kHangTicks;
  void start_watchdog();
  void stop_watchdog();
  static gboolean on_watchdog_tick(gpointer weak);
  static void on_ping_answer(GObject* view, GAsyncResult* result, gpointer ping);

  std::weak_ptr<WebKitWindowManager> manager_;
  const std::string label_;
  const WindowSettings settings_;
  // Main thread only from here on.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebInspector* inspector_ = nullptr;
  std::string nonce_;
  bool fullscreen_requested_ = false;
  bool fallback_ = false;
  GdkRectangle saved_{};
  bool saved_decorated_ = true;
  bool devtools_open_ = false;
  bool keep_above_ = false;
  guint watchdog_ = 0;
  std::uint64_t ping_ = 0;  // the script awaited; a late answer to an earlier one counts for nothing
  int ticks_unanswered_ = -1;  // -1: no script awaited
  std::chrono::steady_clock::time_point ping_sent_at_{};  // of the script awaited
  RefusedCallLog refused_calls_;
  std::unique_ptr<WebProcessRecovery> recovery_;  // "main" on the player page
  MainPageGuard page_guard_;
  void note_refused_call(std::string_view cause);
};

class WebKitWindowManager final : public WindowManager, public std::enable_shared_from_this<WebKitWindowManager> {
 public:
  WebKitWindowManager(AssetSource assets, WindowIcon icon, WebDataFolders folders, std::function<void()> no_page)
      : assets_(std::move(assets)), icon_(icon), folders_(std::move(folders)), no_page_(std::move(no_page)) {}
  ~WebKitWindowManager() override {
    if (icon_pixbuf_) g_object_unref(icon_pixbuf_);
    if (context_) g_object_unref(context_);
  }

  void init() {
    // The pixels are compiled in and outlive the pixbuf: no copy.
    if (!icon_.empty())
      icon_pixbuf_ = gdk_pixbuf_new_from_data(icon_.rgba.data(), GDK_COLORSPACE_RGB, true, 8,
                                              static_cast<int>(icon_.width), static_cast<int>(icon_.height),
                                              static_cast<int>(icon_.width * 4), nullptr, nullptr);
    if (folders_.data.empty() && folders_.cache.empty()) {
      context_ = webkit_web_context_new();
    } else {
      const std::string data = folders_.data.string(), cache = folders_.cache.string();
      WebKitWebsiteDataManager* data_manager =
          webkit_website_data_manager_new("base-data-directory", data.empty() ? nullptr : data.c_str(),
                                          "base-cache-directory", cache.empty() ? nullptr : cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data_manager);
      g_object_unref(data_manager);
    }
    auto* weak = new std::weak_ptr<WebKitWindowManager>(weak_from_this());
    webkit_web_context_register_uri_scheme(
        context_, std::string(kAppScheme).c_str(), &WebKitWindowManager::on_app_request, weak,
        [](gpointer p) { delete static_cast<std::weak_ptr<WebKitWindowManager>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    // Only pages of the scheme itself (the top frame of "main") may load it: a slide cannot
    // frame or fetch the player page to draw a copy of its screens.
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(kAppScheme).c_str());
  }

  WinResult<std::shared_ptr<Window>> create(const WindowSettings& settings) override {
    return on_main([self = shared_from_this(), settings]() -> WinResult<std::shared_ptr<Window>> {
      {
        std::lock_guard lock(self->mutex_);
        if (self->windows_.contains(settings.label))
          return std::unexpected(fmt::format("a window labelled {} already exists", settings.label));
      }
      auto window = std::make_shared<WebKitWindow>(self->weak_from_this(), settings);
      if (auto built = window->build(self->context_, self->icon_pixbuf_); !built)
        return std::unexpected(built.error());
      std::lock_guard lock(self->mutex_);
      self->windows_.emplace(settings.label, window);
      return std::shared_ptr<Window>(window);
    });
  }

  std::shared_ptr<Window> get(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  void set_event_listener(WindowEventListener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  void set_page_call_handler(PageCallHandler handler) override {
    std::lock_guard lock(mutex_);
    page_handler_ = std::move(handler);
  }

  bool post(std::function<void()> fn) override { return post_to_main(std::move(fn)); }
  bool on_main_thread() const override { return is_main_thread(); }
  void exit(int code) override { main_loop_quit(code); }

  // Main thread.
  void notify(const std::shared_ptr<Window>& window, WindowEventKind kind) { notify(window, WindowEvent{kind}); }
  void notify(const std::shared_ptr<Window>& window, const WindowEvent& event) {
    WindowEventListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(window, event);
  }

  void forget(const std::string& label, const WebKitWindow* window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
  }

  PageCallHandler page_handler() {
    std::lock_guard lock(mutex_);
    return page_handler_;
  }

  const std::function<void()>& no_page() const { return no_page_; }

 private:
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto manager = static_cast<std::weak_ptr<WebKitWindowManager>*>(data)->lock();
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
    auto main = manager ? std::static_pointer_cast<WebKitWindow>(manager->get(kMainWindow)) : nullptr;
    // The page assets belong to "main" alone.
    if (!main || webkit_uri_scheme_request_get_web_view(request) != main->view()) {
      finish(403, "forbidden", "text/plain");
      return;
    }
    std::optional<ServedAsset> asset;
    if (uri && is_app_url(uri)) asset = manager->assets_(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      finish(404, "not found", "text/plain");
      return;
    }
    finish(200, std::move(asset->body), asset->mime);
  }

  AssetSource assets_;
  WindowIcon icon_;
  WebDataFolders folders_;
  const std::function<void()> no_page_;
  GdkPixbuf* icon_pixbuf_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebKitWindow>, std::less<>> windows_;
  WindowEventListener listener_;
  PageCallHandler page_handler_;
};

WinStatus WebKitWindow::build(WebKitWebContext* context, GdkPixbuf* icon) {
  const auto& s = settings_;
  bool is_main = s.label == kMainWindow;

  content_ = webkit_user_content_manager_new();
  if (is_main) {
    nonce_ = make_nonce();
    std::string handler(kBridgeHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&WebKitWindow::on_page_message), this);
    WebKitUserScript* script = webkit_user_script_new(bridge_script(nonce_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  bool autoplay = allows_autoplay(s.browser_args);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_ref_sink(view_);  // kept until the window is destroyed

  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(ws, true);
  webkit_settings_set_media_playback_requires_user_gesture(ws, !autoplay);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitWindow::on_web_process_terminated), this);
  answer_page_dialogs(view_, [weak = weak_from_this()](PageDialog dialog) {
    auto self = weak.lock();
    if (!self) return;
    if (auto m = self->manager_.lock()) m->notify(self, WindowEvent{WindowEventKind::Dialog, {}, std::move(dialog)});
  });
  inspector_ = webkit_web_view_get_inspector(view_);
  g_signal_connect(inspector_, "closed", G_CALLBACK(&WebKitWindow::on_inspector_closed), this);
  // The player page's window must not be left on a foreign page (a dropped link, a slide that
  // sets top.location): that screen would go on unattended with no bridge and no events.
  if (is_main && is_app_url(s.url)) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);
    auto manager = manager_.lock();
    recovery_ = std::make_unique<WebProcessRecovery>(view_, s.url, manager ? manager->no_page() : nullptr);
  }

  GtkWidget* window = s.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  // The screen is black from the window's first frame until the page paints, at start and
  // after its web process died, never GTK's or the engine's white.
  if (is_main) paint_black(window, view_);
  GtkWindow* w = GTK_WINDOW(window);
  PhysicalSize size = to_physical(s.size, 1.0);  // GTK works in logical pixels
  gtk_window_set_title(w, s.title.c_str());
  if (icon) gtk_window_set_icon(w, icon);
  gtk_window_set_default_size(w, static_cast<int>(size.width), static_cast<int>(size.height));
  if (s.offscreen) gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(size.width), static_cast<int>(size.height));
  if (s.position) {
    PhysicalPosition p = to_physical(*s.position, 1.0);
    gtk_window_move(w, p.x, p.y);
  }
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_keep_above(w, s.always_on_top);
  keep_above_ = s.always_on_top;
  gtk_window_set_focus_on_map(w, s.focus);
  gtk_window_set_skip_taskbar_hint(w, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, s.skip_taskbar);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebKitWindow::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&WebKitWindow::on_destroy), this);

  webkit_web_view_load_uri(view_, s.url.c_str());
  start_watchdog();
  if (s.visible || s.offscreen)
    gtk_widget_show_all(window);
  else
    gtk_widget_show(GTK_WIDGET(view_));
  return {};
}

WinStatus WebKitWindow::close() {
  return run([](WebKitWindow& w) -> WinStatus {
    // The same road as a user's close.
    if (auto m = w.manager_.lock()) m->notify(w.shared_from_this(), WindowEventKind::CloseRequested);
    if (w.window_) gtk_widget_destroy(w.window_);
    return {};
  });
}

gboolean WebKitWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebKitWindow*>(data);
  if (auto m = self->manager_.lock()) m->notify(self->shared_from_this(), WindowEventKind::CloseRequested);
  return false;  // the close goes ahead
}

void WebKitWindow::on_destroy(GtkWidget*, gpointer data) {
  auto self = static_cast<WebKitWindow*>(data)->shared_from_this();
  self->stop_watchdog();
  self->recovery_.reset();
  g_signal_handlers_disconnect_by_data(self->view_, self.get());
  g_signal_handlers_disconnect_by_data(self->content_, self.get());
  g_signal_handlers_disconnect_by_data(self->inspector_, self.get());
  g_signal_handlers_disconnect_by_data(self->window_, self.get());
  if (self->label_ == kMainWindow)
    webkit_user_content_manager_unregister_script_message_handler(self->content_, std::string(kBridgeHandler).c_str());
  g_object_unref(self->content_);
  g_object_unref(self->view_);
  self->content_ = nullptr;
  self->view_ = nullptr;
  self->inspector_ = nullptr;
  self->window_ = nullptr;
  if (auto m = self->manager_.lock()) {
    m->forget(self->label_, self.get());
    m->notify(self, WindowEventKind::Destroyed);
  }
}

gboolean WebKitWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  auto* self = static_cast<WebKitWindow*>(data);
  // An unattended screen must not stay blank.
  logging::get(kTarget)->warn("web process of window {} {}; reloading", self->label_, termination_reason(reason));
  // Ended by the hang watchdog, which has told already; anything else died of itself. Told
  // before the page is loaded again, so what the page asks for next can already differ.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    if (auto m = self->manager_.lock()) {
      // The listener may drop the last other handle on this window.
      auto keep = self->shared_from_this();
      m->notify(keep, WindowEvent{WindowEventKind::Crashed, std::chrono::steady_clock::now()});
    }
  // A page never committed has nothing to reload: "main" loads its page from its address.
  if (self->recovery_) self->recovery_->web_process_ended();
  else webkit_web_view_reload(view);
  return false;
}

void WebKitWindow::start_watchdog() {
  if (settings_.hang_limit <= std::chrono::milliseconds::zero()) return;
  const auto tick = std::clamp<std::int64_t>(settings_.hang_limit.count() / kHangTicks, 20, kLongestTick.count());
  hang_ticks_ = static_cast<int>(std::clamp<std::int64_t>(settings_.hang_limit.count() / tick, kHangTicks, 1'000'000));
  watchdog_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(tick, G_MAXUINT)), &WebKitWindow::on_watchdog_tick,
      new std::weak_ptr<WebKitWindow>(weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<WebKitWindow>*>(p); });
}

void WebKitWindow::stop_watchdog() {
  if (watchdog_) g_source_remove(watchdog_);
  watchdog_ = 0;
}

namespace {
struct Ping {
  std::weak_ptr<WebKitWindow> window;
  std::uint64_t id;
};
}  // namespace

gboolean WebKitWindow::on_watchdog_tick(gpointer weak) {
  auto self = static_cast<std::weak_ptr<WebKitWindow>*>(weak)->lock();
  if (!self || !self->view_) return G_SOURCE_REMOVE;
  // A page stopped in the inspector's debugger answers nothing, and that is no hang.
  if (self->devtools_open_) {
    self->ticks_unanswered_ = -1;
    return G_SOURCE_CONTINUE;
  }
  if (self->ticks_unanswered_ >= 0) {
    if (++self->ticks_unanswered_ < self->hang_ticks_) return G_SOURCE_CONTINUE;
    self->ticks_unanswered_ = -1;
    ++self->ping_;
    logging::get(kTarget)->warn("web process of window {} has not answered for {} ms; ending it", self->label_,
                            self->settings_.hang_limit.count());
    // Told before the page is loaded again, so what the page asks for next can already differ.
    if (auto m = self->manager_.lock())
      m->notify(self, WindowEvent{WindowEventKind::Unresponsive, self->ping_sent_at_});
    // Reported as "terminated", which loads the page again in a new process.
    if (self->view_) webkit_web_view_terminate_web_process(self->view_);
    return G_SOURCE_CONTINUE;
  }
  self->ticks_unanswered_ = 0;
  self->ping_sent_at_ = std::chrono::steady_clock::now();
  webkit_web_view_evaluate_javascript(self->view_, "0", -1, nullptr, nullptr, nullptr, &WebKitWindow::on_ping_answer,
                                      new Ping{self, ++self->ping_});
  return G_SOURCE_CONTINUE;
}

void WebKitWindow::on_ping_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  // An error is an answer too: a page between loads still has a live process.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto self = ping->window.lock();
  if (self && ping->id == self->ping_) self->ticks_unanswered_ = -1;
}

void WebKitWindow::on_inspector_closed(WebKitWebInspector*, gpointer data) {
  static_cast<WebKitWindow*>(data)->devtools_open_ = false;
}

void WebKitWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<WebKitWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view address = uri ? uri : "";
  const auto act = self->page_guard_.at_load(event == WEBKIT_LOAD_COMMITTED, address);
  if (act == MainPageGuard::Act::Nothing) return;
  std::string shown = util::lossy_utf8(address.substr(0, 200));
  if (act == MainPageGuard::Act::LeaveToWatch) {
    logging::get(kTarget)->warn("window {}: navigation to {} refused {} times in a row; left to the no-page watch",
                                self->label_, shown, MainPageGuard::kLoadsInARow);
    return;
  }
  logging::get(kTarget)->warn("window {}: navigation to {} refused; loading the player page again", self->label_, shown);
  // Loading the page again replaces the pending load before it shows anything.
  webkit_web_view_load_uri(view, self->settings_.url.c_str());
}

void WebKitWindow::note_refused_call(std::string_view cause) {
  auto due = refused_calls_.refused(cause, RefusedCallLog::Clock::now());
  if (!due) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - RefusedCallLog::Clock::now());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXUINT)),
      [](gpointer weak) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<WebKitWindow>*>(weak)->lock())
          self->refused_calls_.flush(RefusedCallLog::Clock::now());
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WebKitWindow>(weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<WebKitWindow>*>(p); });
}

gboolean WebKitWindow::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  static_cast<WebKitWindow*>(data)->handle_page_message(value, reply);
  return true;
}

void WebKitWindow::handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Sends the answer on the main thread, once.
  auto answer = [context, reply](const IpcAnswer& a) {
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
  std::expected<IpcCall, std::string> call = std::unexpected(std::string("ipc call refused: not the player page"));
  if (uri && is_app_url(uri)) call = parse_call_message(text, nonce_);
  if (!call) {
    note_refused_call(call.error());
    answer(std::unexpected(call.error()));
    return;
  }
  call->window = label_;
  PageCallHandler handler;
  if (auto m = manager_.lock()) handler = m->page_handler();
  if (!handler) {
    answer(std::unexpected(command_not_found(call->command)));
    return;
  }
  handler(std::move(*call), answer);
}

}  // namespace

std::shared_ptr<WindowManager> make_webkit_window_manager(AssetSource assets, WindowIcon icon,
                                                          WebDataFolders folders, std::function<void()> no_page) {
  auto manager =
      std::make_shared<WebKitWindowManager>(std::move(assets), icon, std::move(folders), std::move(no_page));
  manager->init();
  return manager;
}

}  // namespace shell
