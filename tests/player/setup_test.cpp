// The set-up hook on the real path, over the fake window layer and temporary XDG folders.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_mode.h"
#include "app/config.h"
#include "app/hours.h"
#include "app/managed_state.h"
#include "app/shortcuts.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "player/player.h"
#include "server/proxy_hosts.h"
#include "shell/fake_windows.h"
#include "shell/page_host.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/fake_hotkeys.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

namespace {

const shell::Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const shell::Monitor kRight{"right", {1920, 0}, {2560, 1440}, 1.0};

// A player up to the set-up hook: the run state, the fake window layer with "main" on two
// monitors, hot keys that the test controls, and a ".env" that sends the CMS nowhere.
struct PlayerSetup {
  explicit PlayerSetup(std::optional<std::string> check_timeout) {
    env.set("XDG_DATA_HOME", (home / "data").string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("HOME", home.path().string());
    fs::create_directories(data_dir());
    std::ofstream dotenv(data_dir() / ".env");
    dotenv << "BASE_URL=http://127.0.0.1:9/\nCMS_URL=http://127.0.0.1:9/\n";
    if (check_timeout) dotenv << "PLAYLIST_CHECK_TIMEOUT=" << *check_timeout << "\n";

    windows->set_monitors({kLeft, kRight});
    player::register_run_state(app);
    app.manage<shell::WindowsState>(windows);
    app.manage<shell::PageHost>(windows, app.runtime());
    app.manage<app::ShortcutState>(testing_support::fake_hotkeys_factory(&keys));
    shell::WindowSettings s;
    s.label = "main";
    s.url = "app://localhost/";
    (void)windows->create(s);
    main = windows->fake("main");
  }
  // The main thread serves whoever still waits for it, then the tasks stop.
  ~PlayerSetup() {
    windows->set_queued_main(false);
    windows->drain_main();
    app.runtime().stop();
  }

  fs::path data_dir() const { return home / "data" / "io.orvanteel.player"; }

  // The hook as the shell runs it: on the main thread.
  std::expected<void, std::string> run() {
    std::optional<std::expected<void, std::string>> result;
    windows->set_queued_main(true);
    windows->post([&] { result = player::on_setup(app, false); });
    windows->drain_main();
    return *result;
  }

  // Serves the main thread until done() or 10 s.
  template <class F>
  bool serve_main_until(F done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      windows->drain_main();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::size_t placements() const {
    auto calls = main->state().calls;
    return std::count(calls.begin(), calls.end(), "set_fullscreen(true)");
  }

  testing_support::TempDir home;
  EnvGuard env{"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME", "DISPLAY", "PLAYLIST_CHECK_TIMEOUT",
               "BASE_URL", "CMS_URL", "SCREEN_SETTINGS", "QV_MODE", "QV_AUTOSTART", "OFF_HOURS_MODE", "PROXY_URL",
               "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  shell::App app{std::make_shared<shell::Runtime>(2, 4)};
  testing_support::FakeHotkeys* keys = nullptr;
  std::shared_ptr<shell::FakeWindow> main;
};

}  // namespace

TEST(SetupHook, RegistersInOrderAndTheSyncIntervalHasItsFloor) {
  struct Case {
    std::optional<std::string> setting;
    std::uint64_t seconds;
  } cases[] = {{"5", 15}, {"0", 15}, {std::nullopt, 300}, {"600", 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("absent"));
    PlayerSetup s(c.setting);
    auto done = s.run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(s.app.state<app::PlaylistCheckTimeout>().get(), c.seconds);
    EXPECT_TRUE(s.app.try_state<cms::HttpClient>());
    EXPECT_EQ(s.app.state<app::AppMode>(), app::AppMode::Regular);
    EXPECT_TRUE(s.app.try_state<app::Config>());
    EXPECT_TRUE(s.app.try_state<app::HoursRuntime>());
    EXPECT_TRUE(s.app.try_state<db::Db>());
    EXPECT_TRUE(fs::is_regular_file(s.data_dir() / "qvplayer.db"));
    EXPECT_TRUE(fs::is_directory(s.data_dir() / "slides"));
  }
}

// After a restart the first pass usually finds the playlist unchanged: the stored playlist's
// module hosts are allowed before any pass.
TEST(SetupHook, TheStoredPlaylistsModuleHostsAreAllowedAtStart) {
  PlayerSetup s(std::nullopt);
  {
    db::Db stored = testing_support::open_or_fail(s.data_dir() / "qvplayer.db");
    stored.lock().conn().exec("INSERT INTO Module(Id, DataUrl) VALUES (4, 'https://feed.example/data.json');");
  }
  auto done = s.run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(server::is_host_allowed(s.app, "feed.example"));
}

TEST(SetupHook, ADatabasePathThatIsAFolderFailsAfterTheEarlierSteps) {
  PlayerSetup s(std::nullopt);
  fs::create_directories(s.data_dir() / "qvplayer.db" / "inside");
  auto done = s.run();
  ASSERT_FALSE(done);
  const std::string prefix = "opening " + (s.data_dir() / "qvplayer.db").string() + ": ";
  EXPECT_TRUE(done.error().starts_with(prefix)) << done.error();
  EXPECT_GT(done.error().size(), prefix.size());
  // What comes before the database is registered; the database and what follows are not.
  EXPECT_TRUE(s.app.try_state<cms::HttpClient>());
  EXPECT_TRUE(s.app.try_state<app::Config>());
  EXPECT_TRUE(s.app.try_state<app::HoursRuntime>());
  EXPECT_FALSE(s.app.try_state<db::Db>());
  EXPECT_FALSE(fs::exists(s.data_dir() / "slides"));
}

TEST(SetupHook, ARefusedShortcutAndAFailedPlacementOnlyWarn) {
  PlayerSetup s(std::nullopt);
  testing_support::LogLines log("vorlinax_app_lib");
  s.windows->fail_monitor_query("no monitors yet");
  s.app.state<app::ShortcutState>().factory = [&s](shell::HotkeyHandler handler)
      -> std::expected<std::unique_ptr<shell::HotkeySource>, std::string> {
    auto fake = std::make_unique<testing_support::FakeHotkeys>(std::move(handler));
    fake->refused.insert("Esc");
    s.keys = fake.get();
    return fake;
  };
  auto done = s.run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(log.contains("monitor placement failed: no monitors yet"));
  EXPECT_TRUE(log.contains("shortcut registration failed: XGrabKey refused: Esc"));
  EXPECT_TRUE(s.app.try_state<db::Db>());
}

TEST(SetupHook, TheFirstHoursTickReplacesMainOnTheMonitorThePlacementChose) {
  PlayerSetup s(std::nullopt);
  auto done = s.run();
  ASSERT_TRUE(done) << done.error();
  // Two monitors and no SCREEN_SETTINGS: the second one.
  EXPECT_EQ(s.app.state<app::ActiveMonitor>().get(), 1u);
  // The ticker's re-placement waits for the main thread; it reads the placement's choice.
  ASSERT_TRUE(s.serve_main_until([&] { return s.placements() >= 2; }));
  auto state = s.main->state();
  EXPECT_TRUE(state.fullscreen);
  EXPECT_EQ(state.position, kRight.position);
  EXPECT_EQ(state.size, kRight.size);
}

// Only a changed playlist brings the module slides' duration: a start takes the one the last
// changed playlist gave, and 30 s when none ever came.
TEST(SetupHook, TheStoredModuleDurationHoldsFromStart) {
  for (const std::optional<std::uint64_t> stored : {std::optional<std::uint64_t>(6), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(stored ? std::to_string(*stored) : "none");
    PlayerSetup s(std::nullopt);
    if (stored) {
      db::Db db = testing_support::open_or_fail(s.data_dir() / "qvplayer.db");
      ASSERT_TRUE(db::set_module_duration(db, *stored));
    }
    auto done = s.run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(s.app.state<app::ModuleDuration>().get(), stored.value_or(30));
  }
}
