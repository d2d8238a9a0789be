#pragma once
// A window that comes on screen only once its page has painted, never white: until then (a
// page loading, a load that failed, a web process that ended) the screen keeps what was under
// it. While it waits to be revealed it is kept mapped far off the screen, so its page runs at
// full rate and paints. A page counts as painted once its document was parsed and two frames
// were drawn after it, asked from a script world of its own that the page cannot reach.
//
// The rule a caller must know: main thread only; the window and the view outlive it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class PaintReveal : public std::enable_shared_from_this<PaintReveal> {
 public:
  // raise: put the window above the others whenever it comes on screen.
  static std::shared_ptr<PaintReveal> attach(GtkWidget* window, WebKitWebView* view, bool raise);
  ~PaintReveal();

  void move(int x, int y);  // where it shows, in GTK's coordinates
  // A new page: out of sight until it paints.
  void load(std::string uri);
  // On screen once the page has painted; a page whose load failed, or whose process ended, is
  // loaded again.
  void show();
  void hide();
  // The top frame's load failed: out of sight until the page is loaded again.
  void failed();
  // The web process ended while it ran fault_uri. When another page was asked for since, that
  // one is loaded in a fresh process; the page that faulted is not loaded again by itself.
  void process_ended(std::string_view fault_uri);

  // The page asked for last.
  const std::string& uri() const { return uri_; }
  bool on_screen() const { return on_screen_; }
  std::pair<int, int> position() const { return {x_, y_}; }

  PaintReveal(GtkWidget* window, WebKitWebView* view, bool raise);

 private:
  friend struct PaintRevealSignals;
  void committed();
  void probe();
  void painted(std::uint64_t gen, std::string_view href);
  void place();
  void park();
  void put_away();

  GtkWidget* window_;
  WebKitWebView* view_;
  const bool raise_;
  std::string uri_;
  std::string before_;  // the page asked for before uri_
  int x_ = 0, y_ = 0;
  bool wanted_ = false;     // shown by the caller, not hidden since
  bool painted_ = false;    // the page of uri_ has painted
  bool stale_ = false;      // uri_ must be loaded again before it can show
  bool on_screen_ = false;
  std::uint64_t gen_ = 0;   // of the load in the view; an answer for an older one counts for nothing
  unsigned delay_ = 0;      // the wait between painted and on screen
  void* cancel_ = nullptr;  // GCancellable of the probe in flight
};

}  // namespace shell
