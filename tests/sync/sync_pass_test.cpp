#include "sync/sync_pass.h"

#include <atomic>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "commands/playback_commands.h"
#include "db/asset_names.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "db/statement.h"
#include "fake_cms/fake_cms.h"
#include "playback/pin.h"
#include "playback/playlist.h"
#include "playback/render.h"
#include "playback/render_queue.h"
#include "playback/slide_refresh.h"
#include "records/records.h"
#include "db/page_state.h"
#include "server/local_server.h"
#include "server/proxy_hosts.h"
#include "shell/started.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/raw_http.h"
#include "support/recording_sink.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/assets.h"
#include "sync/http_date.h"
#include "sync/sync_status.h"
#include "util/digest.h"

namespace fs = std::filesystem;
using content_sync::SyncStatus;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::sync";
constexpr const char* kCode = "CODE77";

TEST(HttpDate, StoredDateToHttpDate) {
  struct Case {
    std::string stored;
    std::optional<std::string> http;
  };
  const Case cases[] = {
      {"2024-05-01T10:20:30", "Wed, 01 May 2024 10:20:30 GMT"},
      {"2024-05-01T10:20:30.987654", "Wed, 01 May 2024 10:20:30 GMT"},  // fraction dropped
      {"2024-02-29T23:59:59", "Thu, 29 Feb 2024 23:59:59 GMT"},
      {"2024-05-01T10:20:30Z", std::nullopt},  // a zone matches neither pattern
      {"2024-05-01T10:20:30+02:00", std::nullopt},
      {"2024-05-01T10:20:30.", std::nullopt},
      {"2024-05-01 10:20:30", std::nullopt},
      {"2023-02-29T10:20:30", std::nullopt},
      {"2024-05-01T10:20", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(content_sync::http_date_from_modified_on(c.stored), c.http) << c.stored;
  const util::Clock fixed = [] { return util::SysTime(std::chrono::seconds(1714558830) + std::chrono::milliseconds(700)); };
  EXPECT_EQ(content_sync::http_date_now(fixed), "Wed, 01 May 2024 10:20:30 GMT");
}

TEST(HttpDate, QueryValueEncoding) {
  EXPECT_EQ(content_sync::encode_query_value("Wed, 01 May 2024 10:20:30 GMT"),
            "Wed%2C%2001%20May%202024%2010%3A20%3A30%20GMT");
  EXPECT_EQ(content_sync::encode_query_value("aZ09-._~/+\xc3\xa9"), "aZ09-._~%2F%2B%C3%A9");
}

TEST(ModuleDuration, Rule) {
  struct Case {
    std::optional<double> raw;
    std::uint64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, 30, "None"}, {0.0, 30, "Some(0.0)"},  {-3.0, 30, "Some(-3.0)"},  {0.05, 5, "Some(0.05)"},
      {0.5, 30, "Some(0.5)"},     {2.5, 150, "Some(2.5)"}, {5.0, 300, "Some(5.0)"},   {5.4, 5, "Some(5.4)"},
      {5.5, 6, "Some(5.5)"},      {45.0, 45, "Some(45.0)"}, {30.0, 30, "Some(30.0)"},
      {1e30, std::numeric_limits<std::uint64_t>::max(), "Some(1e+30)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_sync::module_duration_seconds(c.raw), c.seconds) << c.text;
    EXPECT_EQ(content_sync::module_duration_text(c.raw), c.text);
  }
}

TEST(SyncStatusJson, PhaseFirst) {
  EXPECT_EQ(SyncStatus{SyncStatus::Running{"category:12"}}.to_json().dump(), R"({"phase":"running","what":"category:12"})");
  EXPECT_EQ(SyncStatus{SyncStatus::Done{7}}.to_json().dump(), R"({"phase":"done","messages":7})");
  EXPECT_EQ(SyncStatus{SyncStatus::Error{"no activation code; cannot sync"}}.to_json().dump(),
            R"({"phase":"error","message":"no activation code; cannot sync"})");
  EXPECT_EQ(SyncStatus{SyncStatus::Idle{}}.to_json().dump(), R"({"phase":"idle"})");
}

json message(std::int64_t id, std::string name = "m", std::vector<json> attachments = {}) {
  return json{{"Id", id},
              {"Name", name},
              {"IsPublished", true},
              {"Composition", {{"Id", 5}, {"FileName", "index.html"}}},
              {"Attachments", attachments}};
}

json category(std::int64_t id) { return json{{"Id", id}, {"Name", fmt::format("c{}", id)}}; }

fake_cms::Scenario scenario() {
  fake_cms::Scenario s;
  s.players.push_back(json{{"ActivationCode", kCode}, {"IsEnabled", true}});
  s.playlist = json{{"Id", 1},
                    {"ModifiedOn", "2024-05-01T10:20:30.5"},
                    {"PlaylistItems",
                     {{{"Id", 1}, {"SortOrder", 1}, {"MessageCategory", category(4)}},
                      {{"Id", 2}, {"SortOrder", 2}, {"MessageCategory", category(3)}}}},
                    {"CustomerPlayer",
                     {{"Id", 42},
                      {"Name", "Acme"},
                      {"MessageCategories", {category(3), category(4)}},
                      {"PublishCategories", {category(9), category(3)}},
                      {"ModuleDuration", 2.5}}}};
  s.messages = json::array({message(10), message(11)});
  s.category_messages["3"] = json::array({message(30)});
  s.category_messages["4"] = json::array({message(40)});
  s.category_messages["9"] = json::array({message(90)});
  s.pinned = json::array({message(70)});
  return s;
}

struct SyncPassTest : ::testing::Test {
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  testing_support::TempDir home;
  fake_cms::FakeCms cms{scenario()};
  shell::App app{std::make_shared<shell::Runtime>()};
  testing_support::RecordingSink sink;
  testing_support::LogCapture capture{spdlog::level::debug};
  testing_support::LogLines log{kTarget};
  std::atomic<int> refreshes{0};
  fs::path slides;

  SyncPassTest() {
    env.set("XDG_DATA_HOME", home.path().string());
    slides = home.path() / "io.orvanteel.player" / "slides";
    fs::create_directories(slides);
    EXPECT_TRUE(cms.start());
    app.manage_once<db::Db>(testing_support::open_or_fail(home.path() / "qvplayer.db"));
    app::Config config;
    config.base_url = config.cms_url = cms.root_url();
    app.manage_once<app::Config>(config);
    app.manage_once<cms::HttpClient>(
        cms::build_http_client({.low_speed_limit = 1000, .low_speed_time = std::chrono::seconds(1)},
                               [](const std::string&) { return std::optional<std::string>(); }));
    app.manage_once<app::ModuleDuration>();
    app.manage_once<app::InitialSyncDone>();
    app.manage_once<app::PinScheduler>();
    app.manage_once<app::BootProgressState>();
    auto& stages = app.manage_once<content_sync::SyncStages>();
    stages.library_files = [](shell::App) -> shell::Task<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; };
    stages.assets = stages.library_files;
    stages.refresh_slides = [this](const shell::App&) { ++refreshes; };
    records::Player player;
    player.ActivationCode = kCode;
    player.IsEnabled = true;
    EXPECT_TRUE(db::upsert_player(db(), player));
  }

  db::Db& db() { return app.state<db::Db>(); }

  std::expected<void, std::string> pass() {
    return testing_support::run_task(app.runtime(), content_sync::sync_once(app, sink, util::system_clock()));
  }

  std::size_t mark = 0;  // statuses before it belong to earlier passes
  void next_pass() {
    mark = sink.of(content_sync::kSyncStatusEvent).size();
    cms.clear_requests();
    refreshes = 0;
  }
  int bumps = 0;
  void bump_playlist_date() {
    ++bumps;
    cms.move_playlist_date(fmt::format("2025-{:02}-{:02}T00:00:00", 1 + bumps / 28, 1 + bumps % 28));
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    auto all = sink.of(content_sync::kSyncStatusEvent);
    for (std::size_t i = mark; i < all.size(); ++i) {
      const json& s = all[i];
      const std::string phase = s.at("phase");
      out.push_back(phase == "running" ? s.at("what").get<std::string>() : phase);
    }
    return out;
  }

  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& r : cms.requests()) {
      std::string a = r.path.substr(r.path.rfind('/') + 1);
      if (auto c = r.param("categoryId")) a += ":" + *c;
      out.push_back(a);
    }
    return out;
  }

  std::int64_t count(const std::string& source) { return testing_support::count_messages_for_source(db(), source).value_or(-1); }

  std::int64_t scalar(const std::string& sql) {
    auto lock = db().lock();
    std::int64_t v = -1;
    EXPECT_TRUE(db::run([&] { v = lock.conn().execAndGet(sql).getInt64(); }));
    return v;
  }

  bool scheduler_woken() {
    auto notify = app.state<app::PinScheduler>().notify;
    return testing_support::run_task(app.runtime(), notify->wait_for(std::chrono::milliseconds(0)));
  }
};

TEST_F(SyncPassTest, NoCodeEndsThePassBeforeAnyStatus) {
  ASSERT_TRUE(db::store_activation_code(db(), ""));
  EXPECT_EQ(pass(), std::unexpected(std::string("no activation code; cannot sync")));
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(cms.requests().empty());
}

// A module page put in by the refresh once the lists are stored asks its hosts at once: they are
// learned before that refresh, not at the pass's end.
TEST_F(SyncPassTest, HostsAreLearnedBeforeTheScreenHearsOfTheLists) {
  std::vector<std::string> order;
  auto& stages = app.state<content_sync::SyncStages>();
  stages.learn_hosts = [&](const shell::App&) { order.push_back("learn"); };
  stages.refresh_slides = [&](const shell::App&) { order.push_back("refresh"); };
  ASSERT_TRUE(pass());
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), "learn");
}

TEST_F(SyncPassTest, UpdatedPlaylistMirrorsEveryList) {
  cms.on_action("GetMessagesHtmlByCategory", fake_cms::Reply{.status = 500, .times = 1});  // category 9 fails
  // The other lists and the rest of the pass still come; the pass fails for the one missed.
  const auto passed = pass();
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().starts_with("category 9: GetMessagesHtmlByCategory: HTTP status server error (500"))
      << passed.error();
  EXPECT_EQ(db::playlist_modified_on(db()), std::nullopt);
  // Published categories first, then the playlist's not yet listed; 3 only once.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetPlaylistHtml", "GetMessagesHtmlByPlayer",
                                                 "GetMessagesHtmlByCategory:9", "GetMessagesHtmlByCategory:3",
                                                 "GetMessagesHtmlByCategory:4", "GetPinnedMessagesHtmlByPlayer"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"playlist", "messages", "category:9", "category:3", "category:4",
                                                  "pinned"}));
  const auto cat = cms.action_requests("GetMessagesHtmlByCategory").back();
  EXPECT_EQ(cat.param("customerId"), "42");
  EXPECT_EQ(cat.header("ActivationCode"), kCode);
  EXPECT_FALSE(cat.header("cache-control"));
  EXPECT_EQ(cms.action_requests("GetMessagesHtmlByPlayer")[0].header("cache-control"), "no-cache");
  EXPECT_EQ(cms.action_requests("GetPinnedMessagesHtmlByPlayer")[0].header("cache-control"), "no-cache");

  EXPECT_EQ(count("player"), 2);
  EXPECT_EQ(count("category:3"), 1);
  EXPECT_EQ(count("category:4"), 1);
  EXPECT_EQ(count("category:9"), 0);
  EXPECT_EQ(count("pinned"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM PlaylistItem"), 2);
  EXPECT_EQ(app.state<app::ModuleDuration>().get(), 150u);
  EXPECT_EQ(db::stored_module_duration(db()), 150u);  // for the next start
  EXPECT_TRUE(log.contains("info playlist updated: id=1 items=2 categories=2"));
  EXPECT_TRUE(log.contains("info module duration: 150s (CustomerPlayer.ModuleDuration=Some(2.5))"));
  EXPECT_TRUE(log.contains("warning category 9: GetMessagesHtmlByCategory: HTTP status server error (500"));
  EXPECT_TRUE(log.contains("info got 2 player messages"));
  EXPECT_TRUE(log.contains("info got 1 messages in category 4"));
  EXPECT_TRUE(log.contains("info got 1 pinned message(s)"));
  EXPECT_EQ(refreshes, 2);  // once the lists are stored, and at the end
  EXPECT_TRUE(app.state<app::InitialSyncDone>().value);
  EXPECT_TRUE(scheduler_woken());
  std::vector<std::string> stages;
  for (const json& b : sink.of("qv:boot-progress")) stages.push_back(b.at("phase"));
  EXPECT_EQ(stages, (std::vector<std::string>{"loading_playlist", "caching_media", "preparing_slides"}));

  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(count("category:9"), 1);
  EXPECT_EQ(statuses().back(), "done");
  EXPECT_EQ(sink.of(content_sync::kSyncStatusEvent).back().at("messages"), 2);
  EXPECT_EQ(db::playlist_modified_on(db()), "2024-05-01T10:20:30.5");
}

// "done" counts the messages the player's list holds, also one that a category's list
// delivered after it.
TEST_F(SyncPassTest, DoneCountsWhatThePlayersListHolds) {
  cms.edit([](fake_cms::Scenario& s) { s.category_messages["4"].push_back(message(11)); });
  ASSERT_TRUE(pass());
  EXPECT_EQ(count("player"), 1);  // 11 was delivered last by category 4
  EXPECT_EQ(sink.of(content_sync::kSyncStatusEvent).back(), json::parse(R"({"phase":"done","messages":2})"));
}

TEST_F(SyncPassTest, UnchangedPlaylistAppliesTheIncrementalUpdate) {
  ASSERT_TRUE(pass());
  const std::int64_t items = scalar("SELECT COUNT(*) FROM PlaylistItem");
  // The changed message keeps its files: the asset stage replaces only what changed.
  cms.put_message(message(11, "renamed", {json{{"Id", 8}, {"Path", "a.png"}, {"Hash", "ab"}}}), "2024-06-01T00:00:00");
  cms.put_message(message(12, "not stored"), "2024-06-01T00:00:00");
  fs::create_directories(slides / "11");
  for (const char* f : {"8-ab.png", "8.png", "11.html", "index.html"}) std::ofstream(slides / "11" / f) << "x";
  next_pass();
  app.state<app::InitialSyncDone>().value = false;

  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetPlaylistHtmlModified", "GetMessageModified",
                                                 "GetPinnedMessagesHtmlByPlayer"}));
  const auto playlist = cms.action_requests("GetPlaylistHtmlModified")[0];
  EXPECT_NE(playlist.target.find("lastModification=Wed%2C%2001%20May%202024%2010%3A20%3A30%20GMT"),
            std::string::npos);
  const auto modified = cms.action_requests("GetMessageModified")[0];
  EXPECT_EQ(modified.method, "POST");
  EXPECT_EQ(json::parse(modified.body), json::parse("[10,11,30,40,70,90]"));
  EXPECT_FALSE(modified.header("cache-control"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"playlist", "pinned", "done"}));
  EXPECT_EQ(scalar("SELECT Name = 'renamed' FROM Message WHERE Id = 11"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 12"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM PlaylistItem"), items);
  for (const char* f : {"8-ab.png", "11.html", "index.html"}) EXPECT_TRUE(fs::exists(slides / "11" / f)) << f;
  EXPECT_TRUE(log.contains("info incremental message update applied: 1 message(s) upserted (ids=[11])"));
  EXPECT_EQ(refreshes, 2);  // once the lists are stored, and at the end
  EXPECT_TRUE(app.state<app::InitialSyncDone>().value);
}

// A message no list holds does not stay: one the incremental update was answered without
// asking for it leaves the mirror at the end of that pass.
TEST_F(SyncPassTest, AnUninvitedMessageDoesNotStay) {
  ASSERT_TRUE(pass());
  cms.edit([](fake_cms::Scenario& s) { s.modified_messages = json::array({message(12, "uninvited"), message(11, "again")}); });
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 12"), 0);
  EXPECT_EQ(scalar("SELECT Name = 'again' FROM Message WHERE Id = 11"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message"), 6);
}

TEST_F(SyncPassTest, IncrementalAnswersThatChangeNothing) {
  ASSERT_TRUE(pass());
  struct Case {
    fake_cms::Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {{.status = 304}, "debug no incremental message changes"},
      {{.status = 205}, "debug no incremental message changes"},
      {{.status = 200, .body = "null"}, "debug no incremental message changes"},
      {{.status = 200, .body = "[]"}, "debug incremental message update: empty list"},
      {{.status = 204}, "warning GetMessageModified: GetMessageModified: HTTP 204"},
      {{.status = 500}, "warning GetMessageModified: GetMessageModified: HTTP 500"},
      {{.status = 200, .body = "{\"Id\": 1}"}, "warning incremental message update: failed to parse response as [Message]: "},
      {{.status = 200, .body = "[{\"Id\": 1"}, "warning GetMessageModified: MessageModified body: "},
  };
  for (const Case& c : cases) {
    fake_cms::Reply r = c.reply;
    r.times = 1;
    cms.on_action("GetMessageModified", r);
    const std::int64_t before = scalar("SELECT COUNT(*) FROM Message");
    ASSERT_TRUE(pass()) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message"), before);
  }
}

// A restart forgets every learned host, and its first pass usually hears that nothing changed:
// that pass still teaches the stored playlist's module hosts.
TEST_F(SyncPassTest, AnUnchangedPlaylistStillTeachesItsModuleHosts) {
  cms.edit([](fake_cms::Scenario& s) {
    s.playlist["PlaylistItems"].push_back(
        {{"Id", 3}, {"SortOrder", 3}, {"Module", {{"Id", 50}, {"DataUrl", "https://feed.example/data.json"}}}});
  });
  ASSERT_TRUE(pass());
  app.manage_once<app::DiscoveredHosts>();  // as after a restart: nothing learned yet
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(log.contains("debug playlist 304; running incremental message check"));
  EXPECT_TRUE(server::is_host_allowed(app, "feed.example"));
}

TEST_F(SyncPassTest, RebuildRefetchesOnlyThePlaylist) {
  ASSERT_TRUE(pass());
  cms.edit([](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["ModuleDuration"] = 45;
    s.playlist["CustomerPlayer"]["Name"] = "Changed";
    s.playlist["PlaylistItems"].erase(1);
  });
  cms.rebuild_next();
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetPlaylistHtmlModified", "GetPlaylistHtml",
                                                 "GetPinnedMessagesHtmlByPlayer"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"playlist", "pinned", "done"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM PlaylistItem"), 1);
  EXPECT_EQ(app.state<app::ModuleDuration>().get(), 150u);
  EXPECT_EQ(count("player"), 2);
  EXPECT_EQ(refreshes, 2);  // once the lists are stored, and at the end
  EXPECT_TRUE(log.contains("info playlist rebuild signal (205); refetching from scratch"));
  // Its lists were not asked for: the next pass takes the whole playlist with them.
  EXPECT_EQ(db::playlist_modified_on(db()), std::nullopt);
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions().at(0), "GetPlaylistHtml");
  EXPECT_EQ(actions().at(1), "GetMessagesHtmlByPlayer");
  EXPECT_EQ(app.state<app::ModuleDuration>().get(), 45u);
  EXPECT_EQ(db::playlist_modified_on(db()), "2024-05-01T10:20:30.5");

  // A second non-200 answer ends the pass.
  for (int status : {304, 205}) {
    cms.rebuild_next();
    cms.on_action("GetPlaylistHtml", fake_cms::Reply{.status = status, .times = 1});
    EXPECT_EQ(pass(), std::unexpected(std::string("rebuild loop: server still returning non-200")));
  }
}

TEST_F(SyncPassTest, FailingPinnedListStillWakesTheScheduler) {
  ASSERT_TRUE(pass());
  EXPECT_TRUE(scheduler_woken());
  cms.on_action("GetPinnedMessagesHtmlByPlayer", fake_cms::Reply{.status = 503, .times = 1});
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(scheduler_woken());
  EXPECT_EQ(count("pinned"), 1);
  EXPECT_EQ(statuses().back(), "done");
  EXPECT_TRUE(log.contains("warning GetPinnedMessagesHtmlByPlayer: GetPinnedMessagesHtmlByPlayer: HTTP status server error (503"));
}

// A spoiled answer at each request: the pass ends or warns, the spoiled source keeps its rows,
// earlier writes stay.
TEST_F(SyncPassTest, SpoiledAnswers) {
  ASSERT_TRUE(pass());
  struct Spoil {
    std::string name;
    fake_cms::Reply reply;
    std::string body_text;  // the start of the error for a body fault
  };
  const Spoil spoils[] = {
      {"cut", {.cut_after = 5}, "body: "},
      {"wrong type", {.status = 200, .body = R"([{"Id": "ten"}])"}, "body: "},
      {"duplicate key", {.status = 200, .body = R"([{"Id": 10, "Id": 11}])"}, "body: "},
      {"500", {.status = 500}, ": HTTP status server error (500"},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    {  // the playlist: the pass ends, nothing written
      bump_playlist_date();
      cms.on_action("GetPlaylistHtmlModified", {s.reply});
      auto r = pass();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Playlist body: ") || r.error().starts_with("GetPlaylist: ")) << r.error();
      EXPECT_EQ(count("player"), 2);
      cms.clear_replies();
    }
    {  // the player list: the pass ends with its text; the new playlist stays, its date does not
      bump_playlist_date();
      cms.edit([](fake_cms::Scenario& sc) { sc.playlist["PlaylistItems"].push_back({{"Id", 99}}); });
      cms.on_action("GetMessagesHtmlByPlayer", {s.reply});
      auto r = pass();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("GetMessagesHtmlByPlayer: ") ||
                  r.error().starts_with("MessagesHtmlByPlayer body: "))
          << r.error();
      EXPECT_EQ(count("player"), 2);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM PlaylistItem WHERE Id = 99"), 1);
      EXPECT_EQ(db::playlist_modified_on(db()), std::nullopt);
      cms.edit([](fake_cms::Scenario& sc) { sc.playlist["PlaylistItems"].erase(2); });
      cms.clear_replies();
    }
    {  // a category: the pass runs to its end and fails; the pinned list: a warning
      bump_playlist_date();
      fake_cms::Reply once = s.reply;
      once.times = 1;
      cms.on_action("GetMessagesHtmlByCategory", once);
      cms.on_action("GetPinnedMessagesHtmlByPlayer", s.reply);
      auto r = pass();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("category 9: ")) << r.error();
      EXPECT_EQ(count("category:9"), 1);
      EXPECT_EQ(count("pinned"), 1);
      cms.clear_replies();
      ASSERT_TRUE(pass());  // and the date is stored again
    }
  }
  EXPECT_TRUE(log.contains("warning category 9: MessagesHtmlByCategory body: "));
  EXPECT_TRUE(log.contains("warning GetPinnedMessagesHtmlByPlayer: PinnedMessagesHtmlByPlayer body: "));
}

// A message added in the CMS reaches the slide list within one pass once its page is on disk.
TEST_F(SyncPassTest, AddedMessageReachesTheSlideList) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  cms.edit([](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["PublishCategories"] = json::array();
    // The stored category row, play-all flag included, comes from CustomerPlayer's list.
    s.playlist["CustomerPlayer"]["MessageCategories"] = json::array({{{"Id", 3}, {"PlayAllMessages", true}}});
    s.playlist["PlaylistItems"] = json::array({json{{"Id", 1}, {"SortOrder", 1}, {"MessageCategory", {{"Id", 3}}}}});
  });
  auto page = [&](int id) {
    fs::create_directories(slides / std::to_string(id));
    std::ofstream(slides / std::to_string(id) / "index.html") << "<html></html>";
  };
  auto slide_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& s : app.state<app::Playlist>().get().slides) ids.push_back(s.id);
    return ids;
  };
  cms.edit([](fake_cms::Scenario& s) { s.category_messages["3"][0]["MessageCategory"] = {{"Id", 3}}; });
  page(30);
  ASSERT_TRUE(pass());
  EXPECT_EQ(slide_ids(), std::vector<std::string>{"30"});

  json added = message(31);
  added["SortOrder"] = 2;
  added["MessageCategory"] = {{"Id", 3}};
  cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"].push_back(added); });
  bump_playlist_date();
  page(31);
  ASSERT_TRUE(pass());
  EXPECT_EQ(slide_ids(), (std::vector<std::string>{"30", "31"}));
}

// A list request that fails on the pass that brings a change, or a pass cut off (a power cut)
// between the playlist and its lists: that pass keeps no playlist date, so the next one asks for
// the whole playlist again and the change reaches the slide list once the CMS answers.
TEST_F(SyncPassTest, AChangeWhoseListFailedIsTakenWhenTheCmsAnswersAgain) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  // A CMS that does not answer times out after a few seconds.
  app.state<cms::HttpClient>() = cms::build_http_client({.total_timeout = std::chrono::seconds(3)},
                                                        [](const std::string&) { return std::optional<std::string>(); });
  auto in_category = [](std::int64_t id) {
    json m = message(id);
    m["SortOrder"] = id;
    m["MessageCategory"] = {{"Id", 3}};
    return m;
  };
  cms.edit([](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["PublishCategories"] = json::array();
    s.playlist["CustomerPlayer"]["MessageCategories"] = json::array({{{"Id", 3}, {"PlayAllMessages", true}}});
    s.playlist["PlaylistItems"] = json::array({json{{"Id", 1}, {"SortOrder", 1}, {"MessageCategory", {{"Id", 3}}}}});
    s.pinned = json::array();
  });
  auto slide_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& slide : app.state<app::Playlist>().get().slides) ids.push_back(slide.id);
    return ids;
  };
  // The pages, as the asset stage would bring them (a changed pass sweeps the folders of ids
  // not stored).
  auto pages = [&] {
    for (int id : {10, 11, 30, 31}) {
      fs::create_directories(slides / std::to_string(id));
      std::ofstream(slides / std::to_string(id) / "index.html") << "<html></html>";
    }
  };

  struct Failure {
    const char* what;
    std::optional<fake_cms::Reply> reply;  // none: the pass stopped after storing the playlist
  };
  const Failure failures[] = {
      {"500", fake_cms::Reply{.status = 500, .times = 1}},
      {"time-out", fake_cms::Reply{.head_delay = std::chrono::seconds(10), .times = 1}},
      {"dropped connection", fake_cms::Reply{.cut_after = 1, .times = 1}},
      {"power cut", std::nullopt},
  };
  for (const std::string list : {"GetMessagesHtmlByPlayer", "GetMessagesHtmlByCategory"}) {
    const bool player = list == "GetMessagesHtmlByPlayer";
    for (const Failure& failure : failures) {
      for (const bool add : {true, false}) {
        SCOPED_TRACE(fmt::format("{} {}, message {}", list, failure.what, add ? "added" : "deleted"));
        // Message 10 comes with the player's list, 30 with the category's; both play.
        cms.edit([&](fake_cms::Scenario& s) {
          s.messages = json::array({in_category(10)});
          s.category_messages["3"] = json::array({in_category(30)});
        });
        pages();
        bump_playlist_date();
        ASSERT_TRUE(pass());
        ASSERT_EQ(slide_ids(), (std::vector<std::string>{"10", "30"}));

        const std::int64_t id = (player ? 10 : 30) + (add ? 1 : 0);
        cms.edit([&](fake_cms::Scenario& s) {
          json& held = player ? s.messages : s.category_messages["3"];
          if (add)
            held.push_back(in_category(id));
          else
            held = json::array();
        });
        bump_playlist_date();
        next_pass();
        if (failure.reply) {
          cms.on_action(list, *failure.reply);
          const auto failed = pass();
          ASSERT_FALSE(failed);
          EXPECT_TRUE(failed.error().starts_with(player ? "GetMessagesHtmlByPlayer: " : "category 3: ") ||
                      failed.error().starts_with("MessagesHtmlByPlayer body: "))
              << failed.error();
          EXPECT_NE(statuses().back(), "done");
        } else {
          std::string text;
          cms.edit([&](fake_cms::Scenario& s) { text = s.playlist.dump(); });
          auto playlist = records::from_text<records::PlaylistResponse>(text);
          ASSERT_TRUE(playlist);
          ASSERT_TRUE(db::replace_playlist(db(), *playlist));
        }
        EXPECT_EQ(db::playlist_modified_on(db()), std::nullopt);

        pages();
        next_pass();
        ASSERT_TRUE(pass());
        EXPECT_EQ(actions().front(), "GetPlaylistHtml");
        std::vector<std::string> expected = {"10", "30"};
        if (add)
          expected.insert(player ? expected.begin() + 1 : expected.end(), std::to_string(id));
        else
          std::erase(expected, std::to_string(id));
        EXPECT_EQ(slide_ids(), expected);

        // Taken: the next pass hears that nothing changed.
        next_pass();
        ASSERT_TRUE(pass());
        EXPECT_EQ(actions().at(1), "GetMessageModified");
        cms.clear_replies();
      }
    }
  }
}

// The real asset stage against the CMS's file routes: one message in a play-all category with
// its template and one attachment.
struct SyncPassFilesTest : SyncPassTest {
  testing_support::LogLines asset_log{"vorlinax_app_lib::assets"};
  testing_support::LogLines pin_log{"vorlinax_app_lib::pin"};  // outlives the scheduler
  int version = 0;
  std::string image;  // the attachment's current body
  std::string path = "a.png";  // and its Path
  std::string page_template = "<html>template</html>";

  SyncPassFilesTest() {
    app.state<content_sync::SyncStages>().assets = [this](shell::App a) { return content_sync::sync_assets(a, sink); };
    const json first = current("first");
    cms.edit([&](fake_cms::Scenario& s) {
      s.playlist["CustomerPlayer"]["PublishCategories"] = json::array();
      s.playlist["CustomerPlayer"]["MessageCategories"] = json::array({{{"Id", 3}, {"PlayAllMessages", true}}});
      s.playlist["PlaylistItems"] = json::array({json{{"Id", 1}, {"SortOrder", 1}, {"MessageCategory", {{"Id", 3}}}}});
      s.messages = json::array();
      s.pinned = json::array();
      s.files["html-template/t50.html"] = page_template;
      s.category_messages["3"] = json::array({first});
    });
  }
  ~SyncPassFilesTest() override { app.runtime().stop(); }  // before what its tasks use goes

  // Message 50 as the CMS has it now; a new attachment body when replace is set.
  json current(const std::string& name, bool replace = false) {
    if (replace || image.empty()) image = fmt::format("image {}", ++version);
    const std::string hash = util::md5_hex(image);
    cms.edit([&](fake_cms::Scenario& s) { s.images[db::attachment_image_name(8, hash, path)] = image; });
    json m = message(50, name, {json{{"Id", 8}, {"Path", path}, {"Hash", hash}}});
    m["Composition"] = {{"Id", 6}, {"FileName", "t50.html"}, {"Hash", util::md5_hex(page_template)}};
    m["MessageCategory"] = {{"Id", 3}};
    return m;
  }
  void change(const std::string& name, bool replace = false) {
    json m = current(name, replace);
    cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"] = json::array({m}); });
    cms.put_message(m, fmt::format("2025-02-{:02}T00:00:00", ++changes));
  }
  int changes = 0;

  std::set<std::string> files_of_50() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(slides / "50"))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }
  std::string current_name() { return db::attachment_file_name(8, util::md5_hex(image), path); }
  std::size_t file_requests() {
    return cms.requests_to("/api/GetFile/GetImage").size() + cms.requests_to("/html-template/t50.html").size();
  }
  std::vector<std::string> slide_ids() {
    playback::refresh_slides(app, sink, util::system_clock());
    std::vector<std::string> ids;
    for (const auto& sl : app.state<app::Playlist>().get().slides) ids.push_back(sl.id);
    return ids;
  }
  std::string current_slide() {
    auto slide = playback::playlist_current(app.state<app::Playlist>());
    return slide ? slide->id : std::string();
  }

  // The local server over the slides folder, as the player's frames reach it.
  std::unique_ptr<server::LocalServerState> served;
  std::uint16_t port = 0;
  void serve() {
    served = std::make_unique<server::LocalServerState>(app, slides);
    auto acceptor = testing_support::run_task(app.runtime(), server::bind_listener({.port = 0}));
    ASSERT_TRUE(acceptor) << acceptor.error();
    port = acceptor->local_endpoint().port();
    app.runtime().spawn("local server", server::serve(std::move(*acceptor), server::make_local_service(*served)));
  }

  // The render stage as a template's getfields does it in a pre-render window: the page with
  // one image field, then its fingerprint. Off: no page is rendered.
  bool render = true;
  void render_pages() {
    app.state<content_sync::SyncStages>().render_queue = [this](shell::App a) {
      db::Db& d = a.state<db::Db>();
      for (const playback::RenderJob& job : playback::collect_render_queue(slides, d).value_or(std::vector<playback::RenderJob>{})) {
        if (!render) break;
        auto fingerprint = db::message_fingerprint(d, job.id);
        const records::Field image{.type = "image"};
        if (playback::render_message(d, slides, job.id, job.file_name, {image}) && fingerprint) {
          EXPECT_TRUE(db::save_rendered_html_hash(d, job.id, *fingerprint));
        }
      }
      return nothing();
    };
  }
  static shell::Task<void> nothing() { co_return; }

  // The pin scheduler, announcing to the test's sink.
  void start_pins() {
    playback::start_pin_scheduler(app, {.refresh = [this](const shell::App& a, playback::RefreshKind kind) {
                                          playback::refresh_slides(a, sink, util::system_clock(), kind);
                                        }});
  }
  // The CMS's pinned list: message id with its own template, from start_on on.
  void pin(std::int64_t id, const std::string& start_on) {
    const std::string body = fmt::format("<html>pin {}</html>", id);
    json m = message(id, "urgent");
    m["IsPinned"] = true;
    m["StartOn"] = start_on;
    m["Composition"] = {{"Id", id}, {"FileName", fmt::format("t{}.html", id)}, {"Hash", util::md5_hex(body)}};
    cms.edit([&](fake_cms::Scenario& s) {
      s.files[fmt::format("html-template/t{}.html", id)] = body;
      s.pinned = json::array({m});
    });
  }
};

TEST_F(SyncPassFilesTest, ATextChangeKeepsTheFilesWhileTheFileRoutesFail) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  ASSERT_TRUE(pass());
  const std::set<std::string> first = files_of_50();
  ASSERT_EQ(first, (std::set<std::string>{"t50.html", current_name()}));
  for (int round = 0; round < 2; ++round) {
    cms.on("/api/GetFile/GetImage", fake_cms::Reply{.status = 500});
    cms.on("/html-template/t50.html", fake_cms::Reply{.status = 500});
    change(fmt::format("text {}", round));
    next_pass();
    ASSERT_TRUE(pass());
    EXPECT_EQ(files_of_50(), first);
    EXPECT_EQ(slide_ids(), std::vector<std::string>{"50"});
  }
  EXPECT_FALSE(log.contains("not downloaded yet"));
}

// The date a 304 pass sends never moves, so a message changed once is reported on every later
// pass: only a replaced attachment is fetched, and the old file goes once the new one is in.
TEST_F(SyncPassFilesTest, ReplacementsLeaveOnlyTheCurrentFiles) {
  ASSERT_TRUE(pass());
  change("same");
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(file_requests(), 0u);
  for (int round = 0; round < 4; ++round) {
    change("same", true);
    next_pass();
    ASSERT_TRUE(pass());
    EXPECT_EQ(cms.requests_to("/api/GetFile/GetImage").size(), 1u);
    EXPECT_EQ(files_of_50(), (std::set<std::string>{"t50.html", current_name()})) << round;
  }
  EXPECT_TRUE(log.contains("info sweep: removed 1 stale file(s) ("));
  next_pass();
  ASSERT_TRUE(pass());  // reported again, unchanged
  EXPECT_EQ(file_requests(), 0u);
}

// A wrong body (a captive portal's page) never replaces a present template; a file whose
// digest never matches is taken once the CMS served the same bytes twice, with the warning, and
// not fetched again.
TEST_F(SyncPassFilesTest, AMismatchingBodyNeverReplacesAPresentFile) {
  ASSERT_TRUE(pass());
  json m = current("new template");
  m["Composition"]["Hash"] = util::md5_hex("<html>new</html>");
  cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"] = json::array({m}); });
  cms.put_message(m, "2025-03-01T00:00:00");
  cms.on("/html-template/t50.html", fake_cms::Reply{.status = 200, .body = "<html>portal login</html>"});
  next_pass();
  ASSERT_TRUE(pass());
  std::ifstream in(slides / "50" / "t50.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<html>template</html>");
  EXPECT_TRUE(asset_log.contains("warning asset template:50/t50.html: asset template:50/t50.html: md5 mismatch (want "));
  EXPECT_TRUE(asset_log.contains("); kept the file in place"));

  fs::remove(slides / "50" / "t50.html");
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(asset_log.contains("accepting bytes anyway"));
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(cms.requests_to("/html-template/t50.html").size(), 0u);
}

// A CMS stopped while the request waited answers 200 with nothing: that is no template, and the
// next pass asks for it again.
TEST_F(SyncPassFilesTest, AnEmptyAnswerForATemplateIsAskedForAgain) {
  cms.on("/html-template/t50.html", fake_cms::Reply{.status = 200, .body = "", .times = 1});
  ASSERT_TRUE(pass());
  EXPECT_FALSE(fs::exists(slides / "50" / "t50.html"));
  EXPECT_TRUE(asset_log.contains("warning asset template:50/t50.html: asset template:50/t50.html: empty body; not kept"));
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(cms.requests_to("/html-template/t50.html").size(), 1u);
  std::ifstream in(slides / "50" / "t50.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), page_template);
}

TEST_F(SyncPassFilesTest, ATricklingFileRouteEndsThePassWithThatFileFailed) {
  cms.on("/html-template/t50.html",
         fake_cms::Reply{.body = std::string(4000, 'x'), .trickle_piece = 10,
                         .trickle_interval = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pass());
  EXPECT_TRUE(asset_log.contains("warning asset template:50/t50.html: stream "));
  EXPECT_TRUE(asset_log.contains("failed=1"));
  EXPECT_FALSE(fs::exists(slides / "50" / "t50.html"));
}

// A pinned message added in an unchanged pass is on screen when that pass ends.
TEST_F(SyncPassFilesTest, APinAddedInAnUnchangedPassPlaysAtItsEnd) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  ASSERT_TRUE(pass());
  ASSERT_EQ(slide_ids(), std::vector<std::string>{"50"});
  json pin = message(60, "urgent");
  pin["IsPinned"] = true;
  pin["StartOn"] = "2020-01-01T00:00:00+00:00";
  pin["Composition"] = {{"Id", 7}, {"FileName", "t50.html"}};
  cms.edit([&](fake_cms::Scenario& s) { s.pinned = json::array({pin}); });
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions().front(), "GetPlaylistHtmlModified");
  EXPECT_EQ(app.state<app::Playlist>().get().slides.size(), 1u);
  EXPECT_EQ(app.state<app::Playlist>().get().slides.at(0).id, "60");
  EXPECT_TRUE(scheduler_woken());
}

// A pin taken off the pinned list leaves the mirror with its folder, though the playlist is unchanged.
TEST_F(SyncPassFilesTest, APinTakenOffThePinnedListLosesItsFolder) {
  pin(60, "2020-01-01T00:00:00+00:00");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(fs::exists(slides / "60" / "t60.html"));
  cms.edit([](fake_cms::Scenario& s) { s.pinned = json::array(); });
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions().front(), "GetPlaylistHtmlModified");
  EXPECT_FALSE(fs::exists(slides / "60"));
  EXPECT_TRUE(fs::exists(slides / "50"));
}

// A refresh while a pass has stored new rows but not yet their files keeps what still plays.
TEST_F(SyncPassFilesTest, ARefreshInTheMiddleOfAPassKeepsThePlayableSlides) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app::InitialSyncDone& synced = app.state<app::InitialSyncDone>();
  std::vector<std::string> during;
  auto& stages = app.state<content_sync::SyncStages>();
  stages.refresh_slides = [this](const shell::App& a) { playback::refresh_slides(a, sink, util::system_clock()); };
  ASSERT_TRUE(pass());
  ASSERT_TRUE(synced.value);
  stages.assets = [this, &during](shell::App a) {
    during = slide_ids();  // as a wrap of next_slide would
    return content_sync::sync_assets(a, sink);
  };
  json m = message(51, "other");
  m["Composition"] = {{"Id", 8}, {"FileName", "t51.html"}};
  m["MessageCategory"] = {{"Id", 3}};
  cms.edit([&](fake_cms::Scenario& s) {
    s.files["html-template/t51.html"] = "<html>51</html>";
    s.category_messages["3"] = json::array({m});
  });
  bump_playlist_date();
  const std::size_t no_content = sink.of(playback::kNoContentEvent).size();
  ASSERT_TRUE(pass());
  EXPECT_EQ(during, std::vector<std::string>{"50"});
  EXPECT_EQ(slide_ids(), std::vector<std::string>{"51"});
  EXPECT_EQ(sink.of(playback::kNoContentEvent).size(), no_content);
}

// A new Path alone (same bytes, same Hash) can give the attachment another file name: the page
// is rendered again and names the new file; until it is, the old file it names stays served.
TEST_F(SyncPassFilesTest, APathOnlyChangeLeavesEveryFileThePageNamesServed) {
  serve();
  render_pages();
  page_template = "<script>//{{FUNCTIONS_PLACEHOLDER}}</script>";
  path = "img/menu.jpeg";
  cms.edit([&](fake_cms::Scenario& s) { s.files["html-template/t50.html"] = page_template; });
  change("first");
  ASSERT_TRUE(pass());
  auto named = [&] {
    std::ifstream in(slides / "50" / "50.html");
    const std::string page(std::istreambuf_iterator<char>(in), {});
    const std::string call = "replace_image('";
    const auto at = page.find(call);
    if (at == std::string::npos) return std::string();
    return page.substr(at + call.size(), page.find('\'', at + call.size()) - at - call.size());
  };
  ASSERT_EQ(named(), current_name());

  struct Case {
    const char* what;
    std::string path;
    bool rendered;
  } cases[] = {
      {"extension", "img/menu.jpg", true},
      {"letter case", "img/menu.JPG", true},
      {"another folder", "other/menu.JPG", true},
      {"extension, page not rendered yet", "other/menu.png", false},
      {"the same, rendered at last", "other/menu.png", true},
  };
  for (const Case& c : cases) {
    path = c.path;
    render = c.rendered;
    change("first");
    next_pass();
    ASSERT_TRUE(pass()) << c.what;
    const std::string name = named();
    EXPECT_EQ(name == current_name(), c.rendered) << c.what;
    for (const std::string& file : {name, std::string("50.html")})
      EXPECT_EQ(testing_support::http_get(port, fmt::format("/50/{}", file)).status, 200u) << c.what << ": " << file;
    if (c.rendered) {
      EXPECT_EQ(files_of_50(), (std::set<std::string>{"t50.html", "50.html", name})) << c.what;
    }
  }
  EXPECT_EQ(cms.requests_to("/api/GetFile/GetImage").size(), 0u);  // "other/menu.png" was fetched once
}

// An attachment replaced by a large file that downloads slowly: while it comes, the slide stays
// in the rotation with its old page, which names only files that answer 200 (a render as the
// showing does keeps that page); once it is in, the page names the new file.
TEST_F(SyncPassFilesTest, AReplacedAttachmentLeavesTheOldPagePlayingUntilItIsIn) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  serve();
  render_pages();
  page_template = "<script>//{{FUNCTIONS_PLACEHOLDER}}</script>";
  cms.edit([&](fake_cms::Scenario& s) { s.files["html-template/t50.html"] = page_template; });
  change("first");
  ASSERT_TRUE(pass());
  auto named = [&] {
    std::ifstream in(slides / "50" / "50.html");
    const std::string page(std::istreambuf_iterator<char>(in), {});
    const std::string call = "replace_image('";
    const auto at = page.find(call);
    if (at == std::string::npos) return std::string();
    return page.substr(at + call.size(), page.find('\'', at + call.size()) - at - call.size());
  };
  const std::string old_name = current_name();
  ASSERT_EQ(named(), old_name);

  image = std::string(200'000, 'z');  // about 2 s at 100 KiB/s
  const std::string new_name = current_name();
  cms.on("/api/GetFile/GetImage",
         fake_cms::Reply{.trickle_piece = 10'000, .trickle_interval = std::chrono::milliseconds(100)});
  change("first");
  next_pass();
  std::thread showing([&] {
    ASSERT_TRUE(cms.wait_for_requests("/api/GetFile/GetImage", 1, std::chrono::seconds(20)));
    for (int look = 0; look < 5 && !fs::exists(slides / "50" / new_name); ++look) {
      // The showing's render keeps the page; the fingerprint is not stored.
      auto shown = playback::render_message(db(), slides, 50, "t50.html", {records::Field{.type = "image"}});
      ASSERT_TRUE(shown) << shown.error();
      EXPECT_EQ(shown->written, fs::exists(slides / "50" / new_name));
      EXPECT_EQ(slide_ids(), std::vector<std::string>{"50"});
      const std::string name = named();
      for (const std::string& file : {name, std::string("50.html")})
        EXPECT_EQ(testing_support::http_get(port, fmt::format("/50/{}", file)).status, 200u) << file;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto passed = pass();
  showing.join();
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(named(), new_name);
  EXPECT_EQ(testing_support::http_get(port, fmt::format("/50/{}", new_name)).status, 200u);
  EXPECT_EQ(slide_ids(), std::vector<std::string>{"50"});
}

// An extension with a letter outside ASCII goes into the query percent-encoded (UTF-8), and the
// file arrives under its name.
TEST_F(SyncPassFilesTest, ANonAsciiExtensionIsRequestedPercentEncoded) {
  path = "photo.jp\u00e9g";
  change("first");
  ASSERT_TRUE(pass());
  const auto asked = cms.requests_to("/api/GetFile/GetImage");
  ASSERT_EQ(asked.size(), 1u);
  const std::string name = db::attachment_image_name(8, util::md5_hex(image), path);
  EXPECT_EQ(asked[0].target, "/api/GetFile/GetImage?ImageName=" + name.substr(0, name.size() - 5) + "jp%C3%A9g");
  EXPECT_EQ(asked[0].param("ImageName"), name);
  EXPECT_TRUE(files_of_50().contains(current_name())) << current_name();
  EXPECT_TRUE(current_name().ends_with(".jp\u00e9g"));
}

// A pin whose window opens while a pass waits for a slow file is on screen before the pass ends.
TEST_F(SyncPassFilesTest, APinOpeningDuringALongPassShowsBeforeItEnds) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  pin(60, util::rfc3339_utc(std::chrono::system_clock::now() + std::chrono::hours(24)));
  ASSERT_TRUE(pass());
  ASSERT_EQ(current_slide(), "50");
  start_pins();

  // The next pass replaces the attachment, whose download waits until the CMS stops; the pin
  // opens two seconds from now.
  app.state<cms::HttpClient>() = cms::build_http_client({}, [](const std::string&) { return std::optional<std::string>(); });
  cms.on("/api/GetFile/GetImage", fake_cms::Reply{.head_delay = std::chrono::minutes(5)});
  const std::string opens = util::rfc3339_utc(std::chrono::system_clock::now() + std::chrono::seconds(2));
  pin(60, opens);
  change("first", true);
  next_pass();
  auto running = shell::start_task(app.runtime(), content_sync::sync_once(app, sink, util::system_clock()));
  ASSERT_TRUE(cms.wait_for_requests("/api/GetFile/GetImage", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(testing_support::eventually([&] { return current_slide() == "60"; }));
  {
    std::lock_guard lock(running->mutex);
    EXPECT_FALSE(running->done);
  }
  cms.stop();
  EXPECT_TRUE(testing_support::run_task(app.runtime(), shell::join(running)));
  EXPECT_EQ(current_slide(), "60");
}

// A pin whose picture does not come (the CMS answers 500) cannot play: the playlist stays on
// screen, never the no-content screen, and the pass that brings the picture puts the pin on.
TEST_F(SyncPassFilesTest, APinWhosePictureFailsLeavesThePlaylistOnUntilItArrives) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  ASSERT_TRUE(pass());
  ASSERT_EQ(current_slide(), "50");
  start_pins();

  const std::string body = "<html>pin 60</html>", picture = "pin picture";
  json pin = message(60, "urgent", {json{{"Id", 9}, {"Path", "p.png"}, {"Hash", util::md5_hex(picture)}}});
  pin["IsPinned"] = true;
  pin["StartOn"] = "2020-01-01T05:00:00+05:00";
  pin["Composition"] = {{"Id", 60}, {"FileName", "t60.html"}, {"Hash", util::md5_hex(body)}};
  cms.edit([&](fake_cms::Scenario& sc) {
    sc.files["html-template/t60.html"] = body;
    sc.images[db::attachment_image_name(9, util::md5_hex(picture), "p.png")] = picture;
    sc.pinned = json::array({pin});
  });
  cms.on("/api/GetFile/GetImage", fake_cms::Reply{.status = 500});
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(testing_support::eventually([&] { return pin_log.contains("active-pin set changed → [60]"); }));
  EXPECT_FALSE(cms.requests_to("/api/GetFile/GetImage").empty());
  EXPECT_EQ(current_slide(), "50");
  EXPECT_TRUE(sink.of(playback::kNoContentEvent).empty());

  cms.clear_replies();
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(testing_support::eventually([&] { return current_slide() == "60"; })) << current_slide();
  EXPECT_TRUE(sink.of(playback::kNoContentEvent).empty());
}

// A pin that arrives with its page in the same pass: the scheduler sees it as soon as the
// pinned list is stored, and shows it once the downloads have brought its page, before the
// pass ends.
TEST_F(SyncPassFilesTest, APinWhosePageArrivesLaterShowsOnceItIsThere) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  auto& stages = app.state<content_sync::SyncStages>();
  stages.refresh_slides = [this](const shell::App& a) { playback::refresh_slides(a, sink, util::system_clock()); };
  ASSERT_TRUE(pass());
  ASSERT_EQ(current_slide(), "50");
  start_pins();

  stages.refresh_slides = [](const shell::App&) {};  // only the scheduler shows it
  bool seen_before_downloads = false;
  stages.assets = [&](shell::App a) {
    seen_before_downloads = testing_support::eventually(
        [&] { return pin_log.contains("info pin scheduler: active-pin set changed → [60]"); });
    return content_sync::sync_assets(a, sink);
  };
  std::string during_render;
  stages.render_queue = [&](shell::App) {
    testing_support::eventually([&] { return current_slide() == "60"; });
    during_render = current_slide();
    return nothing();
  };
  pin(60, "2020-01-01T00:00:00+00:00");
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(seen_before_downloads);
  EXPECT_EQ(during_render, "60");
}

// A message with a template of its own, in category cat; its file is served.
json own_message(fake_cms::FakeCms& cms, std::int64_t id, std::int64_t cat) {
  const std::string body = fmt::format("<html>{}</html>", id);
  json m = message(id, fmt::format("m{}", id));
  m["Composition"] = {{"Id", id}, {"FileName", fmt::format("t{}.html", id)}, {"Hash", util::md5_hex(body)}};
  m["MessageCategory"] = {{"Id", cat}};
  cms.edit([&](fake_cms::Scenario& s) { s.files[fmt::format("html-template/t{}.html", id)] = body; });
  return m;
}

// Category 3 plays all its messages (50), category 4 one at a time (41, 42): the list is
// [50, 41] or [50, 42]. Whatever else refreshes the list, the category's slide on screen plays
// to its end and the category's other message follows it at the next round.
TEST_F(SyncPassFilesTest, OnlyARoundOfTheRotationMovesAOneAtATimeCategoryOn) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  auto& stages = app.state<content_sync::SyncStages>();
  stages.refresh_slides = [this](const shell::App& a) {
    ++refreshes;
    playback::refresh_slides(a, sink, util::system_clock());
  };
  const json m41 = own_message(cms, 41, 4), m42 = own_message(cms, 42, 4);
  cms.edit([&](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 4}, {"PlayAllMessages", false}});
    s.playlist["PlaylistItems"].push_back({{"Id", 2}, {"SortOrder", 2}, {"MessageCategory", {{"Id", 4}}}});
    s.category_messages["4"] = json::array({m41, m42});
  });
  ASSERT_TRUE(pass());
  auto& playlist = app.state<app::Playlist>();
  const commands::PlaybackEnv env{sink, util::system_clock()};

  // A pin whose template never comes: the pinned set changes, and nothing of it can play.
  json pin60 = message(60, "urgent");
  pin60["IsPinned"] = true;
  pin60["StartOn"] = "2020-01-01T00:00:00+00:00";
  pin60["Composition"] = {{"Id", 60}, {"FileName", "t60.html"}, {"Hash", util::md5_hex("never")}};
  cms.on("/html-template/t60.html", fake_cms::Reply{.status = 404});

  struct Case {
    std::string name;
    std::function<void()> cause;
  };
  const Case cases[] = {
      {"a failed pass",
       [&] {
         cms.on_action("GetPlaylistHtmlModified", fake_cms::Reply{.status = 503, .times = 1});
         EXPECT_FALSE(pass());
         stages.refresh_slides(app);  // as the loop does after a failed pass
       }},
      {"a category failing",
       [&] {
         bump_playlist_date();
         cms.on_action("GetMessagesHtmlByCategory", fake_cms::Reply{.status = 500, .times = 1});
         EXPECT_FALSE(pass());
         stages.refresh_slides(app);
         ASSERT_TRUE(pass());  // the CMS answers again: the change is taken
       }},
      {"an identical upsert",
       [&] {
         cms.put_message(m41, "2026-01-01T00:00:00");
         ASSERT_TRUE(pass());
         EXPECT_EQ(refreshes, 0);  // nothing changed, nothing to refresh
         ASSERT_TRUE(pass());      // and again at the next pass, which is asked the same
       }},
      {"a real edit of another message",
       [&] {
         json edited = current("edited");
         cms.put_message(edited, "2026-01-02T00:00:00");
         ASSERT_TRUE(pass());
         EXPECT_EQ(scalar("SELECT Name = 'edited' FROM Message WHERE Id = 50"), 1);
       }},
      {"a pin set change with no playable pin",
       [&] {
         cms.edit([&](fake_cms::Scenario& s) { s.pinned = json::array({pin60}); });
         ASSERT_TRUE(pass());
         playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::change);  // the scheduler
         cms.edit([&](fake_cms::Scenario& s) { s.pinned = json::array(); });
         ASSERT_TRUE(pass());
         playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::change);
       }},
      {"a window opening and closing",
       [&] {
         for (int i = 0; i < 2; ++i)
           playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::recheck);
       }},
      {"a hold released", [&] { playback::refresh_slides(app, sink, util::system_clock()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The category's slide is on screen.
    playlist.with([](app::SlideList& l) { l.index = l.slides.size() - 1; });
    const std::string shown = current_slide();
    ASSERT_TRUE(shown == "41" || shown == "42") << shown;
    const std::string other = shown == "41" ? "42" : "41";
    next_pass();
    const std::size_t announced = sink.of(playback::kSetSlideEvent).size();
    c.cause();
    EXPECT_EQ(current_slide(), shown);
    EXPECT_EQ(sink.of(playback::kSetSlideEvent).size(), announced);
    // Its showing ends: the round starts again, and the category's next message is in it.
    commands::next_slide(app, playlist, env);
    EXPECT_EQ(current_slide(), "50");
    commands::next_slide(app, playlist, env);
    EXPECT_EQ(current_slide(), other);
  }
}

// A message that two lists hold stays, row and folder, while either holds it, also while the
// other one fails; it goes when the last one drops it.
TEST_F(SyncPassFilesTest, AMessageStaysWhileAnyListHoldsIt) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  enum List { player, category, pinned };
  const char* names[] = {"player", "category", "pinned"};
  struct Case {
    List a, b;                   // the lists that hold it
    List drops;                  // the one that drops it first, by an operator's change
    std::optional<List> failing;  // the other one fails meanwhile
  };
  const Case cases[] = {
      {player, category, player, {}},  {player, category, category, {}}, {player, category, player, category},
      {category, pinned, pinned, {}},  {category, pinned, category, {}}, {category, pinned, category, pinned},
      {category, pinned, pinned, category},
      {player, pinned, pinned, {}},    {player, pinned, player, {}},     {player, pinned, player, pinned},
  };
  const json base = current("first");
  std::int64_t id = 60;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(fmt::format("{} and {} hold {}; {} drops it{}", names[c.a], names[c.b], id, names[c.drops],
                             c.failing ? fmt::format(" while {} fails", names[*c.failing]) : ""));
    const json plain = own_message(cms, id, 3);
    json as_pin = plain;
    as_pin["IsPinned"] = true;
    as_pin["StartOn"] = "2020-01-01T00:00:00+00:00";
    auto hold = [&](std::set<List> by, bool playlist_changed = true) {
      cms.edit([&](fake_cms::Scenario& s) {
        s.messages = by.contains(player) ? json::array({plain}) : json::array();
        s.category_messages["3"] = by.contains(category) ? json::array({base, plain}) : json::array({base});
        s.pinned = by.contains(pinned) ? json::array({as_pin}) : json::array();
      });
      // The pinned list is read at every pass; the others come with a changed playlist.
      if (playlist_changed) bump_playlist_date();
    };
    auto stored = [&] { return scalar(fmt::format("SELECT COUNT(*) FROM Message WHERE Id = {}", id)) == 1; };
    auto on_disk = [&] { return fs::exists(slides / std::to_string(id) / fmt::format("t{}.html", id)); };
    auto on_screen = [&] {
      auto ids = slide_ids();
      return std::ranges::find(ids, std::to_string(id)) != ids.end();
    };

    hold({c.a, c.b});
    ASSERT_TRUE(pass());
    ASSERT_TRUE(stored() && on_disk() && on_screen());

    next_pass();
    const List kept = c.drops == c.a ? c.b : c.a;
    // An unpin alone leaves the playlist as it was.
    const bool playlist_changed = c.drops != pinned || c.failing;
    if (c.failing) {
      const char* action = *c.failing == category ? "GetMessagesHtmlByCategory" : "GetPinnedMessagesHtmlByPlayer";
      cms.on_action(action, fake_cms::Reply{.status = 500, .times = 1});
      // The failing list would not deliver it either: it stays by the hold of the last reading.
      hold({}, playlist_changed);
    } else {
      hold({kept}, playlist_changed);
    }
    (void)pass();
    EXPECT_TRUE(stored());
    EXPECT_TRUE(on_disk());
    EXPECT_TRUE(on_screen());
    if (kept != pinned) EXPECT_EQ(scalar(fmt::format("SELECT COALESCE(IsPinned, 0) FROM Message WHERE Id = {}", id)), 0);

    next_pass();
    hold({});
    ASSERT_TRUE(pass());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(on_disk());
    EXPECT_FALSE(on_screen());
  }
}

// A category the player no longer reads (taken off the playlist, taken off the player, switched
// off under an "all categories" item) lets go of its messages in the first pass that succeeds:
// they leave the screen, the mirror and "slides". One of them moved to a category that plays
// stays while that category holds it, and goes when it is deleted. A failed pass releases
// nothing.
TEST_F(SyncPassFilesTest, ACategoryNoLongerReadLetsGoOfItsMessages) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  const json base = current("first");
  struct Case {
    std::string name;
    std::int64_t category;
    std::function<void(json& playlist)> add, take_off;
  };
  auto item = [](std::int64_t id, json what) {
    json i = {{"Id", id}, {"SortOrder", id}};
    i.update(what);
    return i;
  };
  const Case cases[] = {
      {"taken off the playlist", 4,
       [&](json& p) {
         p["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 4}, {"PlayAllMessages", true}});
         p["PlaylistItems"].push_back(item(2, {{"MessageCategory", {{"Id", 4}}}}));
       },
       [](json& p) { p["PlaylistItems"].erase(1); }},
      {"taken off the player", 9,
       [&](json& p) {
         p["CustomerPlayer"]["PublishCategories"] = json::array({{{"Id", 9}, {"PlayAllMessages", false}}});
         p["PlaylistItems"].push_back(item(2, {{"MessageCategory", {{"Id", 9}}}}));
       },
       [](json& p) {
         p["CustomerPlayer"]["PublishCategories"] = json::array();
         p["PlaylistItems"].erase(1);
       }},
      {"switched off under an all-categories item", 8,
       [&](json& p) {
         p["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 8}, {"PlayAllMessages", true}});
         p["CustomerPlayer"]["PublishCategories"] = json::array({{{"Id", 8}, {"PlayAllMessages", true}}});
         p["PlaylistItems"].push_back(item(2, {{"UseAllMessageCategories", true}}));
       },
       [](json& p) { p["CustomerPlayer"]["PublishCategories"] = json::array(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t moved = c.category * 10 + 1, left = c.category * 10 + 2;
    auto stored = [&](std::int64_t id) { return scalar(fmt::format("SELECT COUNT(*) FROM Message WHERE Id = {}", id)) == 1; };
    auto on_disk = [&](std::int64_t id) { return fs::exists(slides / std::to_string(id)); };
    auto on_screen = [&](std::int64_t id) {
      auto ids = slide_ids();
      for (int round = 0; round < 2; ++round) {  // a one-at-a-time category shows one a round
        if (std::ranges::find(ids, std::to_string(id)) != ids.end()) return true;
        playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::wrap);
        ids.clear();
        for (const auto& sl : app.state<app::Playlist>().get().slides) ids.push_back(sl.id);
      }
      return std::ranges::find(ids, std::to_string(id)) != ids.end();
    };
    auto holds = [&] {
      return scalar(fmt::format("SELECT COUNT(*) FROM MessageHold WHERE Source = 'category:{}'", c.category));
    };

    const json listed = json::array({own_message(cms, moved, c.category), own_message(cms, left, c.category)});
    cms.edit([&](fake_cms::Scenario& s) {
      c.add(s.playlist);
      s.category_messages[std::to_string(c.category)] = listed;
    });
    bump_playlist_date();
    next_pass();
    ASSERT_TRUE(pass());
    for (std::int64_t id : {moved, left}) {
      EXPECT_TRUE(stored(id) && on_disk(id)) << id;
      EXPECT_TRUE(on_screen(id)) << id;
    }

    // Taken off, and one of its messages moved to category 3, in a pass that fails after
    // storing the playlist: nothing is let go.
    const json moved_to_3 = own_message(cms, moved, 3), still_listed = own_message(cms, left, c.category);
    cms.edit([&](fake_cms::Scenario& s) {
      c.take_off(s.playlist);
      s.category_messages[std::to_string(c.category)] = json::array({still_listed});
      s.category_messages["3"] = json::array({base, moved_to_3});
    });
    bump_playlist_date();
    next_pass();
    cms.on_action("GetMessagesHtmlByPlayer", fake_cms::Reply{.status = 500, .times = 1});
    ASSERT_FALSE(pass());
    EXPECT_EQ(holds(), 2);
    for (std::int64_t id : {moved, left}) EXPECT_TRUE(stored(id) && on_disk(id)) << id;

    // The next pass lets the category go; the moved message stays with category 3.
    next_pass();
    ASSERT_TRUE(pass());
    EXPECT_EQ(holds(), 0);
    EXPECT_FALSE(stored(left));
    EXPECT_FALSE(on_disk(left));
    EXPECT_FALSE(on_screen(left));
    EXPECT_TRUE(stored(moved) && on_disk(moved));
    EXPECT_TRUE(on_screen(moved));

    // Deleted at the CMS: nothing of it stays.
    cms.delete_message(moved);
    cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"] = json::array({base}); });
    bump_playlist_date();
    next_pass();
    ASSERT_TRUE(pass());
    EXPECT_FALSE(stored(moved));
    EXPECT_FALSE(on_disk(moved));
    EXPECT_FALSE(on_screen(moved));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message"), 1);  // 50
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Attachment WHERE MessageId <> 50"), 0);
    for (const std::string& id : slide_ids()) EXPECT_EQ(id, "50");  // under both items, with an all-categories one
  }
}

// A hostile CMS: a message moves from one category to another in one pass, named twice by the
// list it moves to. Whichever list comes first, it ends stored once, held by its new list only,
// with its folder, on screen; its files are not fetched again.
TEST_F(SyncPassFilesTest, AMessageMovingBetweenCategoriesInOnePassStays) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  const json base = current("first");
  const json in_3 = own_message(cms, 45, 3), in_4 = own_message(cms, 45, 4);
  cms.edit([&](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 4}, {"PlayAllMessages", true}});
    s.playlist["PlaylistItems"].push_back({{"Id", 2}, {"SortOrder", 2}, {"MessageCategory", {{"Id", 4}}}});
    s.category_messages["3"] = json::array({base, in_3});
    s.category_messages["4"] = json::array();
  });
  ASSERT_TRUE(pass());
  ASSERT_TRUE(fs::exists(slides / "45" / "t45.html"));
  cms.edit([&](fake_cms::Scenario& s) {
    s.category_messages["3"] = json::array({base});
    s.category_messages["4"] = json::array({in_4, in_4});
  });
  bump_playlist_date();
  next_pass();
  ASSERT_TRUE(pass());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 45 AND MessageCategoryId = 4"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM MessageHold WHERE MessageId = 45 AND Source = 'category:4'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM MessageHold WHERE MessageId = 45"), 1);
  EXPECT_TRUE(fs::exists(slides / "45" / "t45.html"));
  EXPECT_EQ(cms.requests_to("/html-template/t45.html").size(), 0u);
  EXPECT_EQ(slide_ids(), (std::vector<std::string>{"50", "45"}));
}

// A pass that does not read every list the stored playlist names lets go of nothing: category 4
// is taken off while its message 41 moves to category 3, and the list that would hold 41 now
// fails, or is not asked for (a 205). 41 keeps its row and its folder; the next full pass lets
// category 4 go, and 41 stays with category 3 without its files being fetched again.
TEST_F(SyncPassFilesTest, APassShortOfItsListsLetsGoOfNothing) {
  const json base = current("first");
  struct Case {
    std::string name;
    std::function<void()> short_pass;
  };
  const Case cases[] = {
      {"the list it moves to fails",
       [&] { cms.on_action("GetMessagesHtmlByCategory", fake_cms::Reply{.status = 500, .times = 1}); }},
      {"a 205 answer", [&] { cms.rebuild_next(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json m41 = own_message(cms, 41, 4), m42 = own_message(cms, 42, 4);
    cms.edit([&](fake_cms::Scenario& s) {
      s.playlist["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 4}, {"PlayAllMessages", true}});
      s.playlist["PlaylistItems"].push_back({{"Id", 2}, {"SortOrder", 2}, {"MessageCategory", {{"Id", 4}}}});
      s.category_messages["3"] = json::array({base});
      s.category_messages["4"] = json::array({m41, m42});
    });
    bump_playlist_date();
    next_pass();
    ASSERT_TRUE(pass());
    ASSERT_TRUE(fs::exists(slides / "41" / "t41.html"));

    const json moved = own_message(cms, 41, 3);
    cms.edit([&](fake_cms::Scenario& s) {
      s.playlist["PlaylistItems"].erase(1);
      s.category_messages["3"] = json::array({base, moved});
    });
    bump_playlist_date();
    next_pass();
    c.short_pass();
    (void)pass();
    for (std::int64_t id : {41, 42}) {
      EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM Message WHERE Id = {}", id)), 1) << id;
      EXPECT_TRUE(fs::exists(slides / std::to_string(id) / fmt::format("t{}.html", id))) << id;
    }

    next_pass();
    ASSERT_TRUE(pass());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM MessageHold WHERE Source = 'category:4'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 42"), 0);
    EXPECT_FALSE(fs::exists(slides / "42"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 41 AND MessageCategoryId = 3"), 1);
    EXPECT_TRUE(fs::exists(slides / "41" / "t41.html"));
    EXPECT_EQ(cms.requests_to("/html-template/t41.html").size(), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 50"), 1);
  }
}

// Message 45 moves from category 3 to category 4, both playing, and 4's list (read after 3's)
// fails, or is slow: 45 is never missing from the mirror, "slides" or the rotation; the pass
// that has 4's list in ends with 45 in category 4.
TEST_F(SyncPassFilesTest, AMessageMovingIntoAListThatFailsOrIsSlowNeverLeaves) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<cms::HttpClient>() = cms::build_http_client({}, [](const std::string&) { return std::optional<std::string>(); });
  const json base = current("first");
  const json m44 = own_message(cms, 44, 4), in_3 = own_message(cms, 45, 3), in_4 = own_message(cms, 45, 4);
  cms.edit([&](fake_cms::Scenario& s) {
    s.playlist["CustomerPlayer"]["MessageCategories"].push_back({{"Id", 4}, {"PlayAllMessages", false}});
    s.playlist["PlaylistItems"].push_back({{"Id", 2}, {"SortOrder", 2}, {"MessageCategory", {{"Id", 4}}}});
  });
  auto whole = [&] {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 45"), 1);
    EXPECT_TRUE(fs::exists(slides / "45" / "t45.html"));
    std::set<std::string> shown;
    for (int round = 0; round < 2; ++round) {  // category 4 shows one message a round
      playback::refresh_slides(app, sink, util::system_clock(), round ? playback::RefreshKind::wrap
                                                                      : playback::RefreshKind::change);
      for (const auto& sl : app.state<app::Playlist>().get().slides) shown.insert(sl.id);
    }
    EXPECT_TRUE(shown.contains("45"));
  };
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow" : "failing");
    cms.edit([&](fake_cms::Scenario& s) {
      s.category_messages["3"] = json::array({base, in_3});
      s.category_messages["4"] = json::array({m44});
    });
    bump_playlist_date();
    next_pass();
    ASSERT_TRUE(pass());
    whole();

    cms.edit([&](fake_cms::Scenario& s) {
      s.category_messages["3"] = json::array({base});
      s.category_messages["4"] = json::array({m44, in_4});
    });
    bump_playlist_date();
    next_pass();
    const std::string category = "/api/Player/GetMessagesHtmlByCategory";
    cms.on(category, fake_cms::Reply{.times = 1});  // 3's list
    if (slow) {
      cms.on(category, fake_cms::Reply{.head_delay = std::chrono::seconds(3), .times = 1});
      auto running = shell::start_task(app.runtime(), content_sync::sync_once(app, sink, util::system_clock()));
      ASSERT_TRUE(cms.wait_for_requests(category, 2, std::chrono::seconds(20)));
      whole();
      EXPECT_TRUE(testing_support::run_task(app.runtime(), shell::join(running)));
    } else {
      cms.on(category, fake_cms::Reply{.status = 500, .times = 1});
      EXPECT_FALSE(pass());
      whole();
      next_pass();
      ASSERT_TRUE(pass());
    }
    whole();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 45 AND MessageCategoryId = 4"), 1);
    EXPECT_EQ(cms.requests_to("/html-template/t45.html").size(), 0u);
  }
}

// Message 45 is deleted in a pass that also brings message 46, whose template comes slowly: 45
// is off the slide list (and the page is told) before that download ends.
TEST_F(SyncPassFilesTest, ADeletedMessageLeavesTheScreenBeforeASlowDownloadEnds) {
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  app.state<content_sync::SyncStages>().refresh_slides = [this](const shell::App& a) {
    playback::refresh_slides(a, sink, util::system_clock());
  };
  const json base = current("first");
  const json m45 = own_message(cms, 45, 3), m46 = own_message(cms, 46, 3);
  cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"] = json::array({base, m45}); });
  bump_playlist_date();
  ASSERT_TRUE(pass());
  auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& sl : app.state<app::Playlist>().get().slides) ids.push_back(sl.id);
    return ids;
  };
  ASSERT_EQ(listed(), (std::vector<std::string>{"50", "45"}));

  app.state<cms::HttpClient>() = cms::build_http_client({}, [](const std::string&) { return std::optional<std::string>(); });
  cms.on("/html-template/t46.html", fake_cms::Reply{.head_delay = std::chrono::minutes(5)});
  cms.edit([&](fake_cms::Scenario& s) { s.category_messages["3"] = json::array({base, m46}); });
  bump_playlist_date();
  next_pass();
  auto running = shell::start_task(app.runtime(), content_sync::sync_once(app, sink, util::system_clock()));
  ASSERT_TRUE(cms.wait_for_requests("/html-template/t46.html", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(testing_support::eventually([&] { return listed() == std::vector<std::string>{"50"}; }));
  {
    std::lock_guard lock(running->mutex);
    EXPECT_FALSE(running->done);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM Message WHERE Id = 45"), 0);
  cms.stop();
  (void)testing_support::run_task(app.runtime(), shell::join(running));
}

}  // namespace
