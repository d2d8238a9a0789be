// The command surface as the player page meets it: a page in the real "main" web view calls the
// commands through the page host's lane and hears their events; and the real player binary,
// whose built page says it is ready once it listens.

#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/app_mode.h"
#include "app/managed_state.h"
#include "bundle/app_context.h"
#include "commands/dispatcher.h"
#include "db/database.h"
#include "player/window_shell.h"
#include "shell/page_host.h"
#include "shell/webkit_windows.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/gui.h"
#include "support/page_reports.h"
#include "support/player_home.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// Each step reports {step: answer} or {step: {error: text}}; set-slide ids are kept as heard.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
var b = window.__ORVANTEEL__, heard = [];
function r(o) { return b.invoke('report', o); }
function step(name, command, args) {
  return b.invoke(command, args || {}).then(
    function (v) { var o = {}; o[name] = {ok: v}; return r(o); },
    function (e) { var o = {}; o[name] = {error: e}; return r(o); });
}
function slide(id) { return {id: id, url: 'http://127.0.0.1:9/' + id, kind: 'iframe'}; }
b.listen('qv:set-slide', function (e) { heard.push(e.payload.id); })
  .then(function () { return step('mode', 'get_mode'); })
  .then(function () { return step('pages', 'set_pages', {id: '7', pagesNumber: 2.5}); })
  .then(function () { return b.invoke('load_playlist', {slides: [slide('1'), slide('2')]}); })
  .then(function () { return b.invoke('next_slide', {}); })
  .then(function () { return r({heard_before_answer: heard.slice()}); })
  .then(function () { return b.invoke('get_player_info'); })
  .then(function (info) { return r({info_keys: Object.keys(info), info: info}); },
        function (e) { return r({info_keys: {error: e}}); });
</script></body></html>)";

class PageCallsGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::gui_init(); }

  void SetUp() override {
    env_.set("XDG_DATA_HOME", home_.path().string());
    app_.manage<db::Db>(std::move(db_.db));
    app_.manage<app::AppMode>(app::AppMode::Regular);
    app_.manage<app::Playlist>();
    app_.manage<app::BootProgressState>();
  }

  void TearDown() override {
    if (!windows_) return;
    if (auto main = windows_->get("main")) (void)main->close();
    pump_for(100ms);
  }

  void start() {
    auto context = bundle::app_context([](std::string_view path) -> std::optional<shell::ServedAsset> {
      if (path != "/index.html") return std::nullopt;
      return shell::ServedAsset{kPage, "text/html"};
    });
    auto started = player::start_window_shell(app_, context, [this](shell::WindowLayerContent content) {
      windows_ = shell::make_webkit_window_manager(std::move(content.assets), content.icon);
      return windows_;
    });
    ASSERT_TRUE(started) << started.error();
    // No event sink of its own: the commands' events go through the page host, as in the player.
    reports_ = std::make_shared<testing_support::PageReports>(std::make_shared<commands::Dispatcher>(app_));
    app_.state<shell::PageHost>().set_dispatcher(reports_);
  }

  testing_support::EnvGuard env_{"XDG_DATA_HOME"};
  testing_support::TempDir home_;
  testing_support::DbFile db_;
  std::shared_ptr<shell::Runtime> runtime_ = std::make_shared<shell::Runtime>(2, 4);
  shell::App app_{runtime_};
  std::shared_ptr<shell::WindowManager> windows_;
  std::shared_ptr<testing_support::PageReports> reports_;
};

TEST_F(PageCallsGui, ThePageCallsTheCommandsAndHearsTheirEvents) {
  start();
  ASSERT_TRUE(pump_until([&] { return !reports_->get("info_keys").is_null(); }, 30s)) << reports_->all();

  EXPECT_EQ(reports_->get("mode"), (json{{"ok", "regular"}}));
  EXPECT_EQ(reports_->get("pages"),
            (json{{"error",
                   "invalid args `pagesNumber` for command `set_pages`: invalid type: floating point `2.5`, expected "
                   "an unsigned 32-bit integer"}}));
  // The slide that next_slide made current was heard before its answer came back.
  EXPECT_EQ(reports_->get("heard_before_answer"), (json{"1", "2"}));
  EXPECT_EQ(reports_->get("info_keys"),
            (json{"local_dir", "total_memory_mb", "last_update_check", "player_version", "player_name",
                  "customer_name", "session_id", "playlist_name", "activation_code", "ip_address", "mac_address"}));
  const json info = reports_->get("info");
  EXPECT_EQ(info["player_version"], "1.78.8");
  EXPECT_EQ(info["local_dir"], (home_.path() / "io.orvanteel.player").string());
}

// The player's own page calls renderer_ready once it has subscribed to its events.
TEST(PlayerPageGui, SaysItIsReadyAtStart) {
  testing_support::PlayerHome home;
  pid_t pid = 0;
  ASSERT_EQ(home.start({}, pid), 0);
  const bool ready = testing_support::eventually(
      [&] { return !testing_support::lines_with(home.log(), "[vorlinax_app_lib::commands] renderer ready").empty(); },
      60s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(ready) << home.log() << home.output();
}

}  // namespace
