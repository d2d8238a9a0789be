#pragma once
// "main" never stays without its player page, whenever its web process died. WebKit's own
// reload does nothing for a page that was never committed (the process died before the player
// page had loaded), so after a death the page is loaded again from its address; and "main" is
// watched: when it shows no player page for kNoPageGrace while nothing loads, the page is loaded
// again, the waits growing, and when it has shown none for kNoPageLimit, the give-up runs (the
// player restarts, as after a frozen window thread). Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <glib.h>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

inline constexpr std::chrono::seconds kNoPageGrace{3};
inline constexpr std::chrono::seconds kNoPageLimit{24};

// The verdict of the watch, apart from clocks and views: what to do at a look.
class NoPageJudge {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Act { Nothing, LoadAgain, GiveUp };

  // Without a page from start on.
  explicit NoPageJudge(Clock::time_point start) : since_(start) {}

  // The page committed (true) or went (false: its process died, another page came).
  void page_shown(bool shown, Clock::time_point now);
  // A look at now; loading: the view has a load under way.
  Act look(bool loading, Clock::time_point now);
  // Since the page went; zero while it shows.
  Clock::duration without_page(Clock::time_point now) const;

 private:
  bool shown_ = false;
  Clock::time_point since_{};
  Clock::duration next_load_{kNoPageGrace};
  bool gave_up_ = false;
};

class WebProcessRecovery {
 public:
  // view: "main"'s web view, which outlives this; page: the player page's address; give_up: the
  // last resort (empty: the watch only logs).
  WebProcessRecovery(WebKitWebView* view, std::string page, std::function<void()> give_up);
  ~WebProcessRecovery();
  WebProcessRecovery(const WebProcessRecovery&) = delete;
  WebProcessRecovery& operator=(const WebProcessRecovery&) = delete;

  // The web process died (or was ended): the page is loaded again from its address.
  void web_process_ended();

 private:
  static void on_load_changed(WebKitWebView* view, int event, gpointer self);
  static gboolean on_look(gpointer self);
  void load_again();

  WebKitWebView* view_;
  const std::string page_;
  std::function<void()> give_up_;
  NoPageJudge judge_;
  unsigned look_ = 0;
  unsigned long load_handler_ = 0;
};

}  // namespace shell
