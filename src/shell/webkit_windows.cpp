/*
 * Implements the window layer on GTK and WebKitGTK. A manager owns one shared web context, the
 * icon and a label-keyed map of windows; each window is a GTK toplevel (or offscreen window)
 * holding one web view. Every public window call is carried onto the main thread through run and
 * on_main, and is refused once on_destroy has cleared the widgets. Positions and sizes cross
 * between the physical pixels callers use and GTK's logical pixels through the window's scale
 * factor. Events reach the listener through tell and the manager's notify. A watchdog pings each
 * page, and when a ping goes unanswered the web process is ended; the termination handler then
 * hands the page to the recovery of "main", to the paint reveal, or reloads it.
 */
#include "shell/webkit_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "logging/log.h"
#include "shell/main_thread.h"
#include "shell/page_bridge.h"
#include "shell/paint_reveal.h"
#include "shell/player_page.h"
#include "shell/view_policy.h"
#include "shell/web_process_recovery.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::window";

// Declared ahead because each window keeps a weak handle on its manager, and the manager's
// definition comes after the window's.
class WebKitWindowManager;

// Runs fn (returning a WinResult/WinStatus) on the main thread.
template <class F>
auto on_main(F fn) -> std::invoke_result_t<F> {
  // The outer result fails only when run_on_main itself fails. That error is returned in fn's own
  // result type, so a caller always sees a single WinResult or WinStatus.
  auto r = run_on_main(std::move(fn));
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Converts physical pixels to GTK logical pixels. A scale below 1 counts as 1, so nothing is
// divided by zero, and the quotient is clamped to int. With scale 2, x = 3841 gives 1920 and x =
// -3 gives -1, because integer division truncates toward zero.
int to_gtk(std::int64_t physical, int scale) {
  return static_cast<int>(std::clamp<std::int64_t>(physical / std::max(scale, 1), INT32_MIN, INT32_MAX));
}

// The size is capped at INT32_MAX before dividing and never falls below 1: a width of 1 at scale 2
// divides to 0 and becomes 1.
int to_gtk_size(std::uint32_t physical, int scale) {
  return std::max(1, static_cast<int>(std::min<std::uint32_t>(physical, INT32_MAX) / std::max(scale, 1)));
}

// GDK gives monitor geometry in logical pixels. Multiplying by the monitor's scale gives the
// physical position and size that Monitor carries, with a negative width or height counted as
// zero. A monitor without a model gets an empty name.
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

// Both the GTK window (through an application-priority style) and the web view's own background
// are made black, since either could otherwise show through before the page paints. The style
// context keeps its own reference to the provider, so the local one is released straight away.
void paint_black(GtkWidget* window, WebKitWebView* view) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view, &black);
}

// Any reason the switch does not list falls through to the generic word used in the log.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
  }
  return "ended";
}

// One GTK window and its web view. Public operations run on the main thread through run, which
// holds a strong reference for the length of the call. The widget pointers are valid from build
// until on_destroy nulls them; after that, every operation returns an error naming the label.
class WebKitWindow final : public Window, public std::enable_shared_from_this<WebKitWindow> {
 public:
  WebKitWindow(std::weak_ptr<WebKitWindowManager> manager, WindowSettings settings)
      : manager_(std::move(manager)),
        label_(settings.label),
        settings_(std::move(settings)) {}

  // Main thread only. icon: null for none.
  WinStatus build(WebKitWebContext* context, GdkPixbuf* icon);
  // Used by the player page's lookup of "main"; it is null once the window has been destroyed.
  WebKitWebView* view() const { return view_; }

  const std::string& label() const override { return label_; }

  WinStatus show() override {
    return run([](WebKitWindow& w) -> WinStatus {
      // With a paint reveal, the reveal decides when the window appears, so GTK's show is not
      // called directly.
      if (w.reveal_) {
        w.reveal_->show();
        return {};
      }
      gtk_widget_show_all(w.window_);
      // Without a window manager nothing keeps it above: raise it when it is shown.
      if (w.keep_above_)
        if (GdkWindow* gdk = gtk_widget_get_window(w.window_)) gdk_window_raise(gdk);
      return {};
    });
  }
  WinStatus hide() override {
    return run([](WebKitWindow& w) -> WinStatus {
      // The page is marked as being left before the reveal hides it. The watchdog then gives the
      // awaited ping the leave allowance and charges any hang to the page being left.
      if (w.reveal_) {
        w.leave_page();
        w.reveal_->hide();
      } else if (!w.settings_.offscreen) {
        gtk_widget_hide(w.window_);
      }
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
    // Reports the flag that apply_fullscreen sets, which is also recorded for offscreen windows,
    // where nothing on screen changes.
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
      // resize_gtk gives a non-resizable window a size request equal to its size. Clearing that
      // request here lets the user shrink the window again.
      if (on) gtk_widget_set_size_request(w.window_, -1, -1);
      return {};
    });
  }
  WinStatus set_always_on_top(bool on) override {
    return run([on](WebKitWindow& w) -> WinStatus {
      gtk_window_set_keep_above(GTK_WINDOW(w.window_), on);
      // Remembered so that show can raise the window itself when no window manager keeps it above.
      w.keep_above_ = on;
      return {};
    });
  }
  WinStatus set_focus() override {
    return run([](WebKitWindow& w) -> WinStatus {
      // Presenting a hidden window would show it, so only a visible window is focused.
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
      // Physical coordinates are divided by the window's scale; move_gtk passes the move to the
      // reveal when there is one.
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
      // GTK reports logical pixels; multiplying by the window's scale gives physical ones. For
      // example, x = 960 at scale 2 reports 1920.
      int x = 0, y = 0, scale = w.gtk_scale();
      gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
      // Out of sight until its page paints: where it shows.
      if (w.reveal_ && !w.reveal_->on_screen()) std::tie(x, y) = w.reveal_->position();
      return PhysicalPosition{add_saturating(0, std::int64_t{x} * scale), add_saturating(0, std::int64_t{y} * scale)};
    });
  }
  WinResult<PhysicalSize> outer_size() override {
    return run([](WebKitWindow& w) -> WinResult<PhysicalSize> {
      int width = 0, height = 0, scale = w.gtk_scale();
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      // Once the window is mapped on screen, the frame extents include the window manager's
      // decorations. An unmapped or offscreen window falls back to GTK's own size for the window.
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
      // The monitor is found from the window's centre by monitor_under_window; the optional is
      // empty only when GDK returns no monitor.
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
      // The flag also pauses the hang watchdog. on_inspector_closed clears it when the user closes
      // the inspector directly.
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
    // The script is held as a string so the queued closure owns its text, whatever becomes of the
    // caller's view.
    return run([uri = std::string(uri)](WebKitWindow& w) -> WinStatus {
      if (w.reveal_) {
        // As in hide, the current page is marked as left before the reveal starts the next load.
        w.leave_page();
        w.reveal_->load(uri);
        return {};
      }
      webkit_web_view_load_uri(w.view_, uri.c_str());
      return {};
    });
  }
  WinStatus eval(std::string_view script) override {
    return run([script = std::string(script)](WebKitWindow& w) -> WinStatus {
      // No cancellable and no callback are passed, so the result and any script error are
      // discarded.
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
    // self keeps the window alive until op has run. Because window_ is null once on_destroy has
    // run, a call queued before the close fails with a message instead of reaching released
    // widgets.
    return on_main([self = shared_from_this(), op = std::move(op)]() mutable -> std::invoke_result_t<Op, WebKitWindow&> {
      if (!self->window_) return std::unexpected(fmt::format("window {} is closed", self->label_));
      return op(*self);
    });
  }

  // A scale factor below 1 is treated as 1 wherever this one is used to divide or multiply.
  int gtk_scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  void move_gtk(int x, int y) {
    // With a paint reveal, moves go through the reveal, which may be holding the window out of
    // sight until the page paints.
    if (reveal_) reveal_->move(x, y);
    else gtk_window_move(GTK_WINDOW(window_), x, y);
  }

  void resize_gtk(int width, int height) {
    // An offscreen window is sized through the view's size request, which sets how large the page
    // renders.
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
    // GDK picks the monitor that contains the window's centre, or the one nearest to it. For
    // example, an 800×600 window at (1800, 100) has its centre at (2200, 400); with two 1920-wide
    // monitors side by side, that point is on the second.
    return gdk_display_get_monitor_at_point(gtk_widget_get_display(window_), x + width / 2, y + height / 2);
  }

  bool window_manager_fullscreen() const {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // Off X11, the window manager is assumed to handle fullscreen. On X11, the answer is whether
    // the running window manager advertises the fullscreen state hint, which is false when none
    // runs.
    if (!GDK_IS_X11_SCREEN(screen)) return true;
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
  }

  void apply_fullscreen(bool on) {
    // Recorded before the offscreen return, so is_fullscreen reports the request even where
    // nothing changes on screen.
    fullscreen_requested_ = on;
    if (settings_.offscreen) return;
    if (on) {
      // Once the fallback is in use, it is kept until fullscreen is turned off. A repeated request
      // then lays the window over its monitor again rather than switching to the window manager's
      // fullscreen.
      if (window_manager_fullscreen() && !fallback_) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
        return;
      }
      // No window manager to do it: lay the undecorated window over its monitor.
      if (!fallback_) {
        // The geometry is saved only when the fallback is first entered. A second request while
        // the window already covers the monitor must not overwrite it with the monitor's own
        // rectangle.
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
      // If no monitor is found, the window stays in the fallback state with its saved geometry,
      // and a later request to turn fullscreen off restores it.
      GdkMonitor* m = monitor_under_window();
      if (!m) return;
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // Decorations are removed first so the frame does not add to the monitor-sized area. The
      // geometry is in GDK's logical coordinates, which move_gtk and resize_gtk take as they are.
      gtk_window_set_decorated(GTK_WINDOW(window_), false);
      move_gtk(g.x, g.y);
      resize_gtk(g.width, g.height);
      return;
    }
    // Leaving the fallback restores the decoration, position and size saved on entry. A window
    // that went fullscreen through the window manager is handed back to it instead.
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
  static void on_inspector_closed(WebKitWebInspector*, gpointer self);


  // The hang watchdog: a script sent to the page every tick must be answered within the hang
  // limit's worth of ticks. Counted in ticks, not clock time, so a main loop that was itself held
  // up cannot mistake a queued answer for a hang. Ticks are short so that the first unanswered
  // script (silent_since) falls close after the moment the page really stopped: whatever it was
  // told later is not taken for what hung it.
  static constexpr int kHangTicks = 5;  // at least
  // Ticks are never longer than this, so a long hang limit is split into more ticks rather than
  // longer ones.
  static constexpr std::chrono::milliseconds kLongestTick{500};
  // start_watchdog recomputes this from the hang limit before the first tick.
  int hang_ticks_ = kHangTicks;
  // A page left (hidden, or another loaded) gets this long in all to answer, until the next page
  // commits. Pings are answered in no time, so a page that hangs while it leaves (its pagehide)
  // mostly does so after the last answer: the hang is the left page's, never the one asked for.
  static constexpr std::chrono::milliseconds kLeaveLimit{5000};
  // The number of ticks allowed while a page is being left. start_watchdog keeps it between 1 and
  // hang_ticks_.
  int leave_ticks_ = kHangTicks;
  bool leaving_ = false;
  std::string leaving_page_;  // the page being left; the first one while leaving, not the latest
  // Repeated calls keep the address from the first call until a commit, a hang or a process death
  // clears leaving_.
  void leave_page() {
    if (!leaving_) leaving_page_ = page_address();
    leaving_ = true;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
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
  bool fullscreen_requested_ = false;
  // True while fullscreen is emulated by covering the monitor; saved_ and saved_decorated_ then
  // hold what to restore.
  bool fallback_ = false;
  GdkRectangle saved_{};
  bool saved_decorated_ = true;
  bool devtools_open_ = false;
  bool keep_above_ = false;
  // The source id of the watchdog timer, or 0 when none runs.
  guint watchdog_ = 0;
  std::uint64_t ping_ = 0;  // the script awaited; a late answer to an earlier one counts for nothing
  int ticks_unanswered_ = -1;  // -1: no script awaited
  std::chrono::steady_clock::time_point ping_sent_at_{};  // of the script awaited
  std::string ping_page_;  // the page it was sent to
  std::shared_ptr<PageCalls> page_calls_;  // "main"
  std::unique_ptr<WebProcessRecovery> recovery_;  // "main" on the player page
  std::shared_ptr<PaintReveal> reveal_;            // settings_.reveal_when_painted
  // With a reveal, the address is the page the reveal was asked for, which can differ from what
  // the view currently shows.
  std::string page_address() const {
    if (reveal_) return reveal_->uri();
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void tell(const WindowEvent& event);
};

// Owns the shared web context, the icon pixbuf, the label-to-window map, the event listener and
// the page-call handler. The mutex guards the map and both callbacks; window creation and
// notifications happen on the main thread.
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
    // With neither folder set, the context uses WebKit's default storage. Otherwise a website data
    // manager is built from the folders, and an empty folder is passed as null.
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
    // The player page is served through the context. Its callback looks up "main" through a weak
    // handle each time it is used, so it returns null once the manager or that window is gone.
    serve_player_page(context_, assets_, [weak = weak_from_this()]() -> WebKitWebView* {
      auto self = weak.lock();
      auto main = self ? std::static_pointer_cast<WebKitWindow>(self->get(kMainWindow)) : nullptr;
      return main ? main->view() : nullptr;
    });
    // No page ever saves a file, whatever started it.
    cancel_downloads(context_);
  }

  WinResult<std::shared_ptr<Window>> create(const WindowSettings& settings) override {
    // The label check and the insert each take the lock separately, so no lock is held while build
    // creates the GTK objects.
    return on_main([self = shared_from_this(), settings]() -> WinResult<std::shared_ptr<Window>> {
      {
        std::lock_guard lock(self->mutex_);
        if (self->windows_.contains(settings.label))
          return std::unexpected(fmt::format("a window labelled {} already exists", settings.label));
      }
      auto window = std::make_shared<WebKitWindow>(self->weak_from_this(), settings);
      // A window whose build fails is never stored, and its last handle goes when this lambda
      // returns.
      if (auto built = window->build(self->context_, self->icon_pixbuf_); !built)
        return std::unexpected(built.error());
      std::lock_guard lock(self->mutex_);
      self->windows_.emplace(settings.label, window);
      return std::shared_ptr<Window>(window);
    });
  }

  // Returns null for an unknown label. The handle shares ownership, so a caller can keep a window
  // after it has been removed from the map.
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
  // The listener is copied under the lock and called without it, so it may call get or
  // set_event_listener itself without deadlocking.
  void notify(const std::shared_ptr<Window>& window, const WindowEvent& event) {
    WindowEventListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(window, event);
  }

  // The entry is removed only if it still refers to this very window, so a newer window stored
  // under the same label is left in place.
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

void WebKitWindow::tell(const WindowEvent& event) {
  // The listener may drop the last other handle on this window.
  auto keep = shared_from_this();
  // Without a manager, the event is dropped.
  if (auto m = manager_.lock()) m->notify(keep, event);
}

WinStatus WebKitWindow::build(WebKitWebContext* context, GdkPixbuf* icon) {
  const auto& s = settings_;
  bool is_main = s.label == kMainWindow;

  content_ = webkit_user_content_manager_new();
  bool autoplay = allows_autoplay(s.browser_args);
  // Autoplay with sound is allowed only when the browser arguments permit it; otherwise only muted
  // autoplay is allowed, and the settings below also require a gesture for playback.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "website-policies", policies, nullptr));
  g_object_unref(policies);
  // The view starts as a floating reference. Sinking it gives this window its own reference, which
  // keeps the view alive while the GTK window is torn down; it is released in on_destroy.
  g_object_ref_sink(view_);  // kept until the window is destroyed
  // Only "main" gets the page-call bridge. The lambda reads the manager's current handler each
  // time it is invoked, so a handler set later still applies.
  if (is_main)
    page_calls_ = PageCalls::install(content_, view_, label_, [weak = manager_]() -> PageCallHandler {
      auto m = weak.lock();
      return m ? m->page_handler() : PageCallHandler{};
    });

  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(ws, true);
  webkit_settings_set_media_playback_requires_user_gesture(ws, !autoplay);
  // Connected with this as the data pointer; on_destroy disconnects every handler carrying it
  // before the view is released.
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitWindow::on_web_process_terminated), this);
  LoadFailedSink load_failed;
  // Load failures are reported only for revealed windows. The reveal is told first, then the
  // listener hears the address the reveal was asked for, together with the cause.
  if (s.reveal_when_painted)
    load_failed = [weak = weak_from_this()](std::string cause) {
      auto self = weak.lock();
      if (!self || !self->reveal_) return;
      self->reveal_->failed();
      self->tell(WindowEvent{.kind = WindowEventKind::LoadFailed, .address = self->reveal_->uri(), .cause = cause});
    };
  apply_view_policy(
      view_,
      [weak = weak_from_this()](PageDialog dialog) {
        if (auto self = weak.lock()) self->tell(WindowEvent{WindowEventKind::Dialog, {}, std::move(dialog)});
      },
      std::move(load_failed));
  inspector_ = webkit_web_view_get_inspector(view_);
  g_signal_connect(inspector_, "closed", G_CALLBACK(&WebKitWindow::on_inspector_closed), this);
  // The player page's window must not be left on a foreign page (a dropped link, a slide that
  // sets top.location): that screen would go on unattended with no bridge and no events.
  if (is_main && is_app_url(s.url)) {
    keep_on_player_page(view_, label_, s.url);
    auto manager = manager_.lock();
    // The give-up is the manager's no_page callback; it is empty when the manager is already gone.
    recovery_ = std::make_unique<WebProcessRecovery>(view_, s.url, manager ? manager->no_page() : nullptr);
  }

  // An offscreen window renders without appearing on any screen, and hide, outer_size, resize_gtk
  // and apply_fullscreen each treat it differently.
  GtkWidget* window = s.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  // The screen is black from the window's first frame until the page paints, at start and
  // after its web process died, never GTK's or the engine's white.
  if (is_main) paint_black(window, view_);
  if (s.reveal_when_painted) {
    reveal_ = PaintReveal::attach(window, view_, s.always_on_top);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);
  }
  GtkWindow* w = GTK_WINDOW(window);
  // A scale of 1.0 leaves the numbers as given, and GTK then reads them as logical pixels.
  PhysicalSize size = to_physical(s.size, 1.0);  // GTK works in logical pixels
  gtk_window_set_title(w, s.title.c_str());
  if (icon) gtk_window_set_icon(w, icon);
  gtk_window_set_default_size(w, static_cast<int>(size.width), static_cast<int>(size.height));
  // An offscreen window takes its size from the view's request, as in resize_gtk.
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
  // The same setting keeps the window out of both the taskbar and the pager.
  gtk_window_set_skip_pager_hint(w, s.skip_taskbar);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebKitWindow::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&WebKitWindow::on_destroy), this);

  // The page is loaded only after every handler is connected, so the first commit and any failure
  // reach them.
  if (reveal_) reveal_->load(s.url);
  else webkit_web_view_load_uri(view_, s.url.c_str());
  start_watchdog();
  // An offscreen window is shown at once so that it renders. A window built hidden has only its
  // view marked visible, so it appears complete when it is shown later.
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
    // The listener may have destroyed the window while handling the request, so window_ is checked
    // again.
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
  // A strong handle keeps the object alive through forget, which may drop the map's last other
  // reference to it.
  auto self = static_cast<WebKitWindow*>(data)->shared_from_this();
  // The order matters. The watchdog, the recovery (whose destructor disconnects from the view) and
  // the reveal go while the view still exists. Handlers carrying this are then disconnected, and
  // only after that are the content manager and the view released.
  self->stop_watchdog();
  self->recovery_.reset();
  self->reveal_.reset();
  g_signal_handlers_disconnect_by_data(self->view_, self.get());
  g_signal_handlers_disconnect_by_data(self->content_, self.get());
  g_signal_handlers_disconnect_by_data(self->inspector_, self.get());
  g_signal_handlers_disconnect_by_data(self->window_, self.get());
  self->page_calls_.reset();
  g_object_unref(self->content_);
  g_object_unref(self->view_);
  self->content_ = nullptr;
  self->view_ = nullptr;
  self->inspector_ = nullptr;
  // With window_ null, run refuses every later call, and the next watchdog tick finds no view and
  // removes its timer.
  self->window_ = nullptr;
  // The window is forgotten before Destroyed is told, so a listener that creates a window under
  // the same label finds the label free.
  if (auto m = self->manager_.lock()) {
    m->forget(self->label_, self.get());
    m->notify(self, WindowEventKind::Destroyed);
  }
}

gboolean WebKitWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  auto* self = static_cast<WebKitWindow*>(data);
  // The page that ran: the hang watchdog's, or the one asked for last.
  const std::string ran = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? self->ping_page_ : self->page_address();
  // An unattended screen must not stay blank; a stage of its own shows nothing rather than the
  // page that faulted.
  logging::get(kTarget)->warn("web process of window {} {}; {}", self->label_, termination_reason(reason),
                              self->reveal_ ? "its page is not shown" : "reloading");
  // Ended by the hang watchdog, which has told already; anything else died of itself. Told
  // before the page is loaded again, so what the page asks for next can already differ.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    self->tell(WindowEvent{.kind = WindowEventKind::Crashed, .silent_since = std::chrono::steady_clock::now(),
                           .address = ran});
  // The dead process cannot answer the awaited ping. Clearing it, and leaving_, lets the new
  // process start with a full allowance and no page marked as left.
  self->ticks_unanswered_ = -1;
  self->leaving_ = false;
  // A page never committed has nothing to reload: "main" loads its page from its address.
  if (self->recovery_) self->recovery_->web_process_ended();
  else if (self->reveal_) self->reveal_->process_ended(ran);
  else webkit_web_view_reload(view);
  // Returning false lets any other handlers of the signal run as well.
  return false;
}

void WebKitWindow::start_watchdog() {
  // A zero or negative hang limit means no watchdog is started.
  if (settings_.hang_limit <= std::chrono::milliseconds::zero()) return;
  // The tick is the limit split into kHangTicks, kept between 20 and 500 ms. With a 3000 ms limit,
  // the tick is 500 ms, hang_ticks_ is 6, and leave_ticks_ (5000/500 = 10, capped at 6) is 6. With
  // a 60 ms limit, the tick becomes 20 ms and hang_ticks_ rises to 5, so the effective limit is
  // 100 ms.
  const auto tick = std::clamp<std::int64_t>(settings_.hang_limit.count() / kHangTicks, 20, kLongestTick.count());
  hang_ticks_ = static_cast<int>(std::clamp<std::int64_t>(settings_.hang_limit.count() / tick, kHangTicks, 1'000'000));
  leave_ticks_ = static_cast<int>(std::clamp<std::int64_t>(kLeaveLimit.count() / tick, 1, hang_ticks_));
  // The timer's data is a weak handle on the heap, freed by the destroy notify when the source is
  // removed. Because the handle is weak, the timer never keeps the window alive.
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
// Handed to the asynchronous script call. The window is held weakly so a pending answer does not
// keep it alive, and id tells which ping the answer belongs to.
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
  // A ping is awaited, and each tick counts toward the allowance. With 6 ticks, a ping sent at one
  // tick is given up on at the sixth tick after it, if no answer came in between.
  if (self->ticks_unanswered_ >= 0) {
    if (++self->ticks_unanswered_ < (self->leaving_ ? self->leave_ticks_ : self->hang_ticks_)) return G_SOURCE_CONTINUE;
    const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - self->ping_sent_at_);
    self->ticks_unanswered_ = -1;
    self->leaving_ = false;
    // Bumping the id makes any late answer to the abandoned ping count for nothing.
    ++self->ping_;
    logging::get(kTarget)->warn("web process of window {} has not answered for {} ms; ending it", self->label_,
                                silent_ms.count());
    // Told before the page is loaded again, so what the page asks for next can already differ.
    self->tell(WindowEvent{.kind = WindowEventKind::Unresponsive, .silent_since = self->ping_sent_at_,
                           .address = self->ping_page_});
    // Reported as "terminated", which loads the page again in a new process.
    if (self->view_) webkit_web_view_terminate_web_process(self->view_);
    return G_SOURCE_CONTINUE;
  }
  // No ping is awaited, so a new one is sent. The script is a bare constant, so only a page whose
  // process is blocked delays the answer.
  self->ticks_unanswered_ = 0;
  self->ping_sent_at_ = std::chrono::steady_clock::now();
  // While a page is being left, the ping is charged to that page, not to the one now loading.
  self->ping_page_ = self->leaving_ ? self->leaving_page_ : self->page_address();
  webkit_web_view_evaluate_javascript(self->view_, "0", -1, nullptr, nullptr, nullptr, &WebKitWindow::on_ping_answer,
                                      new Ping{self, ++self->ping_});
  return G_SOURCE_CONTINUE;
}

void WebKitWindow::on_ping_answer(GObject* view, GAsyncResult* result, gpointer data) {
  // The unique_ptr frees the Ping on every path out of this function.
  std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  // An error is an answer too: a page between loads still has a live process.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto self = ping->window.lock();
  // Only the answer to the ping now awaited clears the count; answers to older or abandoned pings
  // are ignored.
  if (self && ping->id == self->ping_) self->ticks_unanswered_ = -1;
}

void WebKitWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The page left is gone once the next one commits.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebKitWindow*>(data)->leaving_ = false;
}

// Keeps the watchdog's flag correct when the user closes the inspector directly, rather than
// through close_devtools.
void WebKitWindow::on_inspector_closed(WebKitWebInspector*, gpointer data) {
  static_cast<WebKitWindow*>(data)->devtools_open_ = false;
}

}  // namespace

// init runs after make_shared because it calls weak_from_this, which is empty inside the
// constructor.
std::shared_ptr<WindowManager> make_webkit_window_manager(AssetSource assets, WindowIcon icon,
                                                          WebDataFolders folders, std::function<void()> no_page) {
  auto manager =
      std::make_shared<WebKitWindowManager>(std::move(assets), icon, std::move(folders), std::move(no_page));
  manager->init();
  return manager;
}

}  // namespace shell
