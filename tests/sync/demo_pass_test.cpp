// Whole sync passes with the real file stages against the demo scenario that scripts/run
// serves: the first fills "slides", the next one finds everything in place and fetches nothing.

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/mirror_writes.h"
#include "fake_cms/fake_cms.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/log_lines.h"
#include "support/recording_sink.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "sync/sync_pass.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCode = "DEMO42A";

fake_cms::Scenario demo() {
  auto s = fake_cms::load_scenario(ORV_SOURCE_DIR "/tests/fake_cms/demo.json");
  if (!s) throw std::runtime_error(s.error());
  // Paired already, as after the demo's pairing polls.
  s->players.push_back(nlohmann::json{{"Id", 1}, {"ActivationCode", kCode}, {"IsEnabled", true}});
  return std::move(*s);
}

TEST(DemoPass, TheFirstPassFillsSlidesAndTheNextFetchesNothing) {
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  testing_support::TempDir home;
  env.set("XDG_DATA_HOME", home.path().string());
  const fs::path slides = home.path() / "io.orvanteel.player" / "slides";
  fake_cms::FakeCms cms(demo());
  ASSERT_TRUE(cms.start());

  shell::App app{std::make_shared<shell::Runtime>()};
  app.manage_once<db::Db>(testing_support::open_or_fail(home.path() / "qvplayer.db"));
  app::Config config;
  config.base_url = config.cms_url = cms.root_url();
  app.manage_once<app::Config>(config);
  app.manage_once<cms::HttpClient>(
      cms::build_http_client({}, [](const std::string&) { return std::optional<std::string>(); }));
  app.manage_once<app::ModuleDuration>();
  app.manage_once<app::InitialSyncDone>();
  app.manage_once<app::PinScheduler>();
  app.manage_once<app::BootProgressState>();
  // The file stages are the real ones; only the playback side is left out.
  auto& stages = app.manage_once<content_sync::SyncStages>();
  stages.learn_hosts = [](const shell::App&) {};
  stages.refresh_slides = [](const shell::App&) {};
  records::Player player;
  player.Id = 1;
  player.ActivationCode = kCode;
  player.IsEnabled = true;
  ASSERT_TRUE(db::store_activation_code(app.state<db::Db>(), kCode));
  ASSERT_TRUE(db::upsert_player(app.state<db::Db>(), player));

  testing_support::RecordingSink sink;
  testing_support::LogLines assets{"vorlinax_app_lib::assets"};
  testing_support::LogLines libs{"vorlinax_app_lib::libs"};
  auto pass = [&] { return testing_support::run_task(app.runtime(), content_sync::sync_once(app, sink, util::system_clock())); };

  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  // Four messages with their template (one with the attachment) and the module; the five atlases,
  // which the CMS lacks, are skipped. The library lists and their files come before.
  EXPECT_EQ(assets.lines().back(), "info asset sync done: downloaded=6 skipped=5 failed=0");
  EXPECT_TRUE(libs.contains("info libs sync done"));
  EXPECT_EQ(libs.count("info lib downloaded:"), 2u);
  for (const char* file : {"101/welcome.html", "101/40-6af7edf4.svg", "102/welcome.html", "201/welcome.html",
                           "202/welcome.html", "modules/7/clock.html",
                           "libs/materials.json", "libs/demo.css", "fonts/fonts.json", "fonts/DemoSans.woff2"})
    EXPECT_TRUE(fs::is_regular_file(slides / file)) << file;

  cms.clear_requests();
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(assets.lines().back(), "info asset sync done: downloaded=0 skipped=11 failed=0");
  EXPECT_EQ(libs.count("info lib downloaded:"), 2u);  // none more
  // Only the lists, the playlist and the atlases the CMS lacks are asked for again.
  for (const auto& r : cms.requests()) {
    EXPECT_TRUE(r.path.starts_with("/api/Player/") || r.path.starts_with("/libs/") || r.path.find("/images/") != std::string::npos)
        << r.path;
    EXPECT_NE(r.path, "/libs/demo.css");
    EXPECT_NE(r.path, "/libs/DemoSans.woff2");
  }
}

}  // namespace
