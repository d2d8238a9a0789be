#include "shell/web_process_recovery.h"

#include <algorithm>

#include <webkit2/webkit2.h>

#include "logging/log.h"
#include "shell/page_bridge.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::window";
constexpr std::chrono::milliseconds kLookEvery{500};

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void NoPageJudge::page_shown(bool shown, Clock::time_point now) {
  if (shown == shown_) return;
  shown_ = shown;
  since_ = now;
  next_load_ = kNoPageGrace;
  gave_up_ = false;
}

NoPageJudge::Act NoPageJudge::look(bool loading, Clock::time_point now) {
  if (shown_ || gave_up_) return Act::Nothing;
  const auto without = now - since_;
  if (without >= kNoPageLimit) {
    gave_up_ = true;
    return Act::GiveUp;
  }
  // A load under way may yet commit (a busy machine starts a web process slowly), though not
  // for ever: a view can think it loads with no process behind it.
  if (without < next_load_ || (loading && without < 2 * kNoPageGrace)) return Act::Nothing;
  // A wait passed while a load was let run is gone: the next load comes a whole wait later,
  // never at the next look, which would only cut short the load just begun.
  while (next_load_ <= without) next_load_ = std::min<Clock::duration>(next_load_ * 2, kNoPageLimit);
  return Act::LoadAgain;
}

NoPageJudge::Clock::duration NoPageJudge::without_page(Clock::time_point now) const {
  return shown_ ? Clock::duration::zero() : now - since_;
}

WebProcessRecovery::WebProcessRecovery(WebKitWebView* view, std::string page, std::function<void()> give_up)
    : view_(view), page_(std::move(page)), give_up_(std::move(give_up)), judge_(NoPageJudge::Clock::now()) {
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(&WebProcessRecovery::on_load_changed), this);
  look_ = g_timeout_add(static_cast<guint>(kLookEvery.count()), &WebProcessRecovery::on_look, this);
}

WebProcessRecovery::~WebProcessRecovery() {
  if (look_) g_source_remove(look_);
  if (load_handler_) g_signal_handler_disconnect(view_, load_handler_);
}

void WebProcessRecovery::web_process_ended() {
  judge_.page_shown(false, NoPageJudge::Clock::now());
  load_again();
}

void WebProcessRecovery::load_again() { webkit_web_view_load_uri(view_, page_.c_str()); }

void WebProcessRecovery::on_load_changed(WebKitWebView* view, int event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<WebProcessRecovery*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->judge_.page_shown(uri && is_app_url(uri), NoPageJudge::Clock::now());
}

gboolean WebProcessRecovery::on_look(gpointer data) {
  auto* self = static_cast<WebProcessRecovery*>(data);
  const auto now = NoPageJudge::Clock::now();
  switch (self->judge_.look(webkit_web_view_is_loading(self->view_), now)) {
    case NoPageJudge::Act::Nothing: break;
    case NoPageJudge::Act::LoadAgain:
      logging::get(kTarget)->warn("main shows no player page for {} s; loading it again",
                                  whole_seconds(self->judge_.without_page(now)));
      self->load_again();
      break;
    case NoPageJudge::Act::GiveUp:
      logging::get(kTarget)->error("main has shown no player page for {} s; the player restarts",
                                   whole_seconds(self->judge_.without_page(now)));
      if (self->give_up_) self->give_up_();
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace shell
