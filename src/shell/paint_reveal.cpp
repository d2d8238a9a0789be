#include "shell/paint_reveal.h"

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

namespace {

// Far off every monitor, inside X's coordinates with room for a large window.
constexpr int kParked = -30000;
// From the page's second frame to the window on screen: the frame's pixels reach this side.
constexpr unsigned kPaintLag = 50;  // ms
constexpr const char* kWorld = "orvanteel-paint";
constexpr const char* kPaintedScript = R"(
await new Promise(function (done) {
  if (document.readyState !== 'loading') done();
  else document.addEventListener('DOMContentLoaded', function () { done(); }, {once: true});
});
await new Promise(function (done) {
  requestAnimationFrame(function () { requestAnimationFrame(function () { done(); }); });
});
return location.href;)";

struct Probe {
  std::weak_ptr<PaintReveal> reveal;
  std::uint64_t gen;
};

}  // namespace

struct PaintRevealSignals {
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<PaintReveal*>(self)->committed();
  }
  static void on_probe_done(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string href;
    if (value && jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      href = text ? text : "";
      g_free(text);
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    // No answer: the page went (another load, its process ended); what comes next probes again.
    if (auto self = probe->reveal.lock(); self && !href.empty()) self->painted(probe->gen, href);
  }
};

std::shared_ptr<PaintReveal> PaintReveal::attach(GtkWidget* window, WebKitWebView* view, bool raise) {
  auto reveal = std::make_shared<PaintReveal>(window, view, raise);
  g_signal_connect(view, "load-changed", G_CALLBACK(&PaintRevealSignals::on_load_changed), reveal.get());
  return reveal;
}

PaintReveal::PaintReveal(GtkWidget* window, WebKitWebView* view, bool raise)
    : window_(window), view_(view), raise_(raise) {}

PaintReveal::~PaintReveal() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (delay_) g_source_remove(delay_);
  if (cancel_) {
    g_cancellable_cancel(G_CANCELLABLE(cancel_));
    g_object_unref(cancel_);
  }
}

void PaintReveal::move(int x, int y) {
  x_ = x;
  y_ = y;
  if (on_screen_) gtk_window_move(GTK_WINDOW(window_), x, y);
}

void PaintReveal::load(std::string uri) {
  before_ = std::exchange(uri_, std::move(uri));
  stale_ = false;
  painted_ = false;
  ++gen_;
  if (on_screen_) park();
  webkit_web_view_load_uri(view_, uri_.c_str());
}

void PaintReveal::show() {
  wanted_ = true;
  if (stale_ && !uri_.empty()) load(uri_);
  if (painted_) place();
  else park();
}

void PaintReveal::hide() {
  wanted_ = false;
  put_away();
}

void PaintReveal::put_away() {
  on_screen_ = false;
  // Moved away while still mapped: mapped again later, it comes back there, not where it was.
  gtk_window_move(GTK_WINDOW(window_), kParked, kParked);
  gtk_widget_hide(window_);
}

void PaintReveal::failed() {
  painted_ = false;
  stale_ = true;
  ++gen_;
  put_away();
}

void PaintReveal::process_ended(std::string_view fault_uri) {
  painted_ = false;
  ++gen_;
  if (!uri_.empty() && uri_ != fault_uri) {
    // The page asked for after the one that faulted: in a fresh process now.
    load(uri_);
    if (wanted_) park();
    return;
  }
  stale_ = true;
  put_away();
}

void PaintReveal::committed() {
  painted_ = false;
  ++gen_;
  probe();
}

void PaintReveal::probe() {
  if (cancel_) {
    g_cancellable_cancel(G_CANCELLABLE(cancel_));
    g_object_unref(cancel_);
  }
  cancel_ = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(view_, kPaintedScript, -1, nullptr, kWorld, nullptr,
                                                 G_CANCELLABLE(cancel_), &PaintRevealSignals::on_probe_done,
                                                 new Probe{weak_from_this(), gen_});
}

void PaintReveal::painted(std::uint64_t gen, std::string_view href) {
  // The page before, committed late (the blank page between two messages): not this one.
  const bool blank = href == "about:blank";
  if (gen != gen_ || painted_ || blank != (uri_ == "about:blank") || (href == before_ && before_ != uri_)) return;
  if (delay_) g_source_remove(delay_);
  delay_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPaintLag,
      [](gpointer data) -> gboolean {
        auto* probe = static_cast<Probe*>(data);
        if (auto self = probe->reveal.lock()) {
          self->delay_ = 0;
          if (probe->gen == self->gen_) {
            self->painted_ = true;
            if (self->wanted_) self->place();
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Probe{weak_from_this(), gen}, [](gpointer p) { delete static_cast<Probe*>(p); });
}

void PaintReveal::place() {
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
  gtk_widget_show_all(window_);
  if (raise_)
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
  on_screen_ = true;
}

void PaintReveal::park() {
  on_screen_ = false;
  gtk_window_move(GTK_WINDOW(window_), kParked, kParked);
  // Mapped, so that its page runs and paints; off every monitor.
  if (wanted_) gtk_widget_show_all(window_);
}

}  // namespace shell
