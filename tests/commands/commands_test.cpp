// The command bodies on a real database file, with the events recorded.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "commands/player_commands.h"
#include "db/statement.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "commands/support.h"

namespace {

using nlohmann::json;

// The boot-progress event text expected after a slide is announced and, on renderer_ready with
// nothing to show, before the no-content event. Events are compared as whole strings, so key order
// and spacing must match exactly.
const char* kReady = R"(qv:boot-progress {"phase":"ready","label":"Starting playback","percent":100})";

// Each test gets its own temporary home and database, plus fresh copies of the managed states the
// command bodies read. env is declared first, so it is destroyed after home and h.
struct CommandsTest : ::testing::Test {
  testing_support::EnvGuard env{"XDG_DATA_HOME", "PATH"};
  testing_support::TempDir home;
  testing_support::CommandHarness h;
  std::filesystem::path data;

  // XDG_DATA_HOME is pointed at the temporary home before anything opens files. data mirrors the
  // player's folder under it, and slides/ is created up front. The database file lives inside
  // data, so every test starts from a new schema.
  CommandsTest() {
    env.set("XDG_DATA_HOME", home.path().string());
    data = home.path() / "io.orvanteel.player";
    std::filesystem::create_directories(data / "slides");
    h.app.manage<db::Db>(testing_support::open_or_fail(data / "qvplayer.db"));
    h.app.manage<app::Playlist>();
    h.app.manage<app::RotationCursors>();
    h.app.manage<app::InitialSyncDone>();
    h.app.manage<app::BootProgressState>();
    h.app.manage<app::SessionInfo>();
  }
  // Runs SQL while holding the database lock. ASSERT_TRUE in a void helper only returns from the
  // helper, so the calling test keeps running after a failed statement.
  void sql(const std::string& text) {
    auto lock = h.app.state<db::Db>().lock();
    ASSERT_TRUE(db::run([&] { lock.conn().exec(text); }));
  }
  void slides(std::vector<std::string> ids, std::size_t index = 0) {
    app::SlideList list;
    for (auto& id : ids) list.slides.push_back({id, "http://x/" + id, app::SlideKind::iframe, std::nullopt, std::nullopt});
    list.index = index;
    h.app.state<app::Playlist>().set(list);
  }
  // Returns only the events the command appended, and requires its answer to be "null". For
  // example, with 4 events before and 6 after, it returns the last 2.
  std::vector<std::string> events_after(const std::string& command, json args = json::object()) {
    const auto before = h.sink->events().size();
    EXPECT_EQ(h.text(command, std::move(args)), "null") << command;
    auto all = h.sink->events();
    return {all.begin() + static_cast<long>(before), all.end()};
  }
  // Expected announcement text for a slide made by slides(). Doubled braces are fmt escapes, and
  // duration_ms is null because slides() sets no duration.
  static std::string set_slide(const std::string& id) {
    return fmt::format(R"(qv:set-slide {{"id":"{}","url":"http://x/{}","kind":"iframe","duration_ms":null}})", id, id);
  }
};

// With no list stored, stepping in either direction emits nothing and leaves nothing current.
TEST_F(CommandsTest, Rotation) {
  using Events = std::vector<std::string>;
  EXPECT_EQ(events_after("next_slide"), Events{});
  EXPECT_EQ(events_after("previous_slide"), Events{});
  EXPECT_EQ(h.text("current_slide"), "null");

  slides({"1", "2", "3"});
  // Going back from index 0 wraps to index 2 without deriving a new list, so the view then reports
  // current_index 2.
  EXPECT_EQ(events_after("previous_slide"), (Events{set_slide("3"), kReady}));  // back from the first: no new list
  EXPECT_EQ(h.text("get_playlist_view"), R"({"items":[{"id":"1","name":"message 1","category":null,"play_all":false,"is_module":false},)"
                                         R"({"id":"2","name":"message 2","category":null,"play_all":false,"is_module":false},)"
                                         R"({"id":"3","name":"message 3","category":null,"play_all":false,"is_module":false}],"current_index":2})");
  // Forward from the last wraps: the list is derived again (empty mirror), then nothing is current.
  auto wrapped = events_after("next_slide");
  // Wrapping forward derives the list again from empty tables, so no slide is current and "1" is
  // never announced.
  EXPECT_EQ(h.text("current_slide"), "null");
  EXPECT_TRUE(std::find(wrapped.begin(), wrapped.end(), set_slide("1")) == wrapped.end());

  // load_playlist keeps the current slide by id and announces it anyway; without it, the first.
  slides({"1", "2"}, 1);
  // Builds load_playlist's argument: a slides array of id/url/kind objects.
  auto list = [](std::vector<std::string> ids) {
    json out = json::array();
    for (auto& id : ids) out.push_back({{"id", id}, {"url", "http://x/" + id}, {"kind", "iframe"}});
    return json{{"slides", out}};
  };
  // "2" is current at index 1; the new list still holds "2", so it stays current and is announced.
  // The next list holds no "2", so "8", the first, is announced. An empty list emits nothing.
  EXPECT_EQ(events_after("load_playlist", list({"7", "2"})), (Events{set_slide("2"), kReady}));
  EXPECT_EQ(events_after("load_playlist", list({"8", "9"})), (Events{set_slide("8"), kReady}));
  EXPECT_EQ(events_after("load_playlist", list({})), Events{});
}

TEST_F(CommandsTest, OneSlideWrapsAndIsDerivedAgain) {
  // Message 12 sits in category 5, which plays all its messages and is referenced by a playlist
  // item, with composition index.html.
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5);"
      "INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');"
      "INSERT INTO Message (Id, CompositionId, MessageCategoryId, SortOrder) VALUES (12, 1, 5, 1);");
  // Gives message 12 its composition file on disk, under the slide folder named by its id.
  std::filesystem::create_directories(data / "slides" / "12");
  std::ofstream(data / "slides" / "12" / "index.html") << "x";
  // The stored list holds only "99", so next_slide wraps and the list is derived from the database
  // rows above.
  slides({"99"});
  auto events = events_after("next_slide");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events[0].starts_with(R"(qv:set-slide {"id":"12")")) << events[0];
  EXPECT_EQ(h.text("current_slide").substr(0, 11), R"({"id":"12",)");
  // The refresh announced slide 12 already: a second announcement would restart its frame.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("qv:set-slide"); }), 1);
  // Wrapping onto the slide that is still current: the refresh keeps it, the command announces it.
  events = events_after("next_slide");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events[0].starts_with(R"(qv:set-slide {"id":"12")")) << events[0];
}

// renderer_ready stays silent until the first sync is marked done. With no slides, it sends ready
// and then no-content, carrying Player 1's name (null until set). With a slide, the announcement
// comes first and ready second.
TEST_F(CommandsTest, RendererReady) {
  using Events = std::vector<std::string>;
  EXPECT_EQ(events_after("renderer_ready"), Events{});  // before the first sync, nothing current
  h.app.state<app::InitialSyncDone>().value = true;
  EXPECT_EQ(events_after("renderer_ready"), (Events{kReady, R"(qv:no-content {"player_name":null})"}));
  sql("UPDATE Player SET Name = 'Lobby' WHERE Id = 1");
  EXPECT_EQ(events_after("renderer_ready"), (Events{kReady, R"(qv:no-content {"player_name":"Lobby"})"}));
  slides({"4"});
  EXPECT_EQ(events_after("renderer_ready"), (Events{set_slide("4"), kReady}));
}

TEST_F(CommandsTest, PlaylistViewNames) {
  // The expected names follow these rules. "module-<n>" takes the Module's name, falls back to
  // "module <n>", and gives "module 0" for a non-numeric suffix. A numeric id takes the Message's
  // name, category and play-all flag, and a message without a name gives "". "+14" is read as 14,
  // and "abc" keeps its id as its name.
  sql("INSERT INTO Module (Id, Name) VALUES (3, 'Weather');"
      "INSERT INTO MessageCategory (Id, Name, PlayAllMessages) VALUES (5, 'News', 1);"
      "INSERT INTO Message (Id, Name, MessageCategoryId) VALUES (12, 'Hello', 5);"
      "INSERT INTO Message (Id) VALUES (13);");
  slides({"module-3", "module-9", "module-x", "12", "13", "+14", "abc"}, 9);
  auto view = json::parse(h.text("get_playlist_view"));
  std::vector<std::string> got;
  // Items are re-dumped from a parsed nlohmann::json, whose objects sort keys, so the expected
  // strings list keys alphabetically.
  for (auto& item : view["items"]) got.push_back(item.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"category":null,"id":"module-3","is_module":true,"name":"Weather","play_all":false})",
                     R"({"category":null,"id":"module-9","is_module":true,"name":"module 9","play_all":false})",
                     R"({"category":null,"id":"module-x","is_module":true,"name":"module 0","play_all":false})",
                     R"({"category":"News","id":"12","is_module":false,"name":"Hello","play_all":true})",
                     R"({"category":null,"id":"13","is_module":false,"name":"","play_all":false})",
                     R"({"category":null,"id":"+14","is_module":false,"name":"message 14","play_all":false})",
                     R"({"category":null,"id":"abc","is_module":false,"name":"abc","play_all":false})"}));
  EXPECT_EQ(view["current_index"], 9);  // as stored, even outside the list
}

TEST_F(CommandsTest, PageStateAndDurations) {
  // Expected durations: 15000 and 0 are kept, -5 becomes 0, and both a NULL column and a missing
  // row fall back to 10000.
  sql("INSERT INTO template_state (id, slide_duration_ms) VALUES ('a', 15000), ('b', 0), ('c', -5), ('d', NULL)");
  for (auto [id, ms] : {std::pair{"a", "15000"}, {"b", "0"}, {"c", "0"}, {"d", "10000"}, {"none", "10000"}})
    EXPECT_EQ(h.text("get_slide_duration", json{{"id", id}}), ms) << id;
  // get_fields with an empty array stores the text "[]" in row a's fields column, as the dump
  // below shows.
  EXPECT_EQ(h.text("get_fields", json{{"id", "a"}, {"fields", json::array()}}), "null");
  EXPECT_EQ(h.text("set_json_settings", json{{"id", "a"}, {"isModule", true}, {"json", {{"k", 1}}}}), "null");
  // Settings are kept apart by isModule: what was saved with true reads back as null with false.
  EXPECT_EQ(h.text("get_json_settings", json{{"id", "a"}, {"isModule", true}}), R"({"k":1})");
  EXPECT_EQ(h.text("get_json_settings", json{{"id", "a"}, {"isModule", false}}), "null");
  auto dump = json::parse(h.text("get_db_data"));
  EXPECT_EQ(dump["template_state"][0]["fields"], "[]");
  EXPECT_EQ(h.text("ready_to_show_template"), "null");
  EXPECT_EQ(h.sink->events().back(), "qv:ready-to-show null");
}

// ---- player information, settings and maintenance ----------------------------------------------

TEST(ActivationCode, Normalisation) {
  // Normalisation drops ASCII and Unicode spaces and hyphens at any position, keeps case, and
  // keeps a tab inside the code. Input that is only separators becomes empty.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  abc-DEF 123\n", "abcDEF123"}, {"- - -", ""}, {"ab\tc", "ab\tc"}, {"", ""},
                 {"\u00a0abc-def\u3000", "abcdef"}, {"\u2003 - \u00a0", ""}};
  for (const auto& c : cases) EXPECT_EQ(commands::normalise_activation_code(c.in), c.out) << c.in;
}

TEST_F(CommandsTest, SetActivationCodeStoresAndRestarts) {
  // A code that normalises to empty is refused before anything is stored, and no restart is
  // requested.
  EXPECT_EQ(h.text("set_activation_code", json{{"code", " - "}}), "error: activation code can't be empty");
  EXPECT_EQ(h.respawns, 0);
  EXPECT_EQ(h.text("set_activation_code", json{{"code", " abc-def "}}), "null");
  EXPECT_EQ(h.respawns, 1);
  auto lock = h.app.state<db::Db>().lock();
  auto code = db::run([&] {
    SQLite::Statement st(lock.conn(), "SELECT ActivationCode FROM Player WHERE Id = 1");
    st.executeStep();
    return st.getColumn(0).getString();
  });
  // value_or("?") turns a failed query into a visible mismatch rather than an exception.
  EXPECT_EQ(code.value_or("?"), "abcdef");
}

TEST_F(CommandsTest, SaveHoursConfig) {
  app::Config config;
  config.set_env_path(data / ".env");
  // The starting .env contents. Every failure below must leave them byte for byte unchanged.
  std::ofstream(data / ".env") << "BASE_URL=x\nHOURS_MON=closed\n";
  h.app.manage<app::Config>(config);
  auto day = [](const char* open, const char* close) { return json{{"open", open}, {"close", close}}; };
  // Wraps a request under "req", with Monday first and the other six days null.
  auto req = [](json monday, const char* mode) {
    return json{{"req", {{"days", json::array({monday, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}, {"mode", mode}}}};
  };
  struct Case {
    json args;
    const char* answer;
  } failures[] = {
      {req(day("09:00", "08:00"), "off"), "error: invalid hours for day MON: close 480 must be after open 540"},
      {req(day("0900", "10:00"), "Off"), "error: invalid hours for day MON: bad time \"0900\""},
      {req(nullptr, "Off"), "error: invalid mode: Off"},
      {req(day("09:00\n", "10:00"), "off"), "error: write .env: "},  // prefix only
  };
  for (const auto& c : failures) {
    const std::string got = h.text("save_hours_config", c.args);
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
  }
  EXPECT_EQ(testing_support::read_file(data / ".env"), "BASE_URL=x\nHOURS_MON=closed\n");
  EXPECT_EQ(h.respawns, 0);

  // A valid request rewrites .env with Monday's range, null days as closed and the mode line, and
  // requests one restart.
  EXPECT_EQ(h.text("save_hours_config", req(day("09:00", "17:30"), "sleep")), "null");
  EXPECT_EQ(h.respawns, 1);
  const std::string env_text = testing_support::read_file(data / ".env");
  EXPECT_NE(env_text.find("HOURS_MON=09:00-17:30\n"), std::string::npos) << env_text;
  EXPECT_NE(env_text.find("HOURS_SUN=closed\n"), std::string::npos) << env_text;
  EXPECT_NE(env_text.find("OFF_HOURS_MODE=sleep\n"), std::string::npos) << env_text;
}

// Row 1's stored addresses apply unless a live address is found. The IP and MAC are each replaced
// on their own, as the three cases show.
TEST_F(CommandsTest, PlayerInfoPrefersEachLiveAddressOnItsOwn) {
  sql("UPDATE Player SET Name = 'Lobby', IPAddress = '10.0.0.9', MacAddress = 'AA:BB:CC:DD:EE:FF' WHERE Id = 1");
  h.app.state<app::SessionInfo>().set("s-1");
  struct Case {
    os::AddressPair live;
    const char* ip;
    const char* mac;
  } cases[] = {
      {{}, "10.0.0.9", "AA:BB:CC:DD:EE:FF"},
      {{"192.168.1.2", std::nullopt}, "192.168.1.2", "AA:BB:CC:DD:EE:FF"},
      {{std::nullopt, "00:11:22:33:44:55"}, "10.0.0.9", "00:11:22:33:44:55"},
  };
  for (const auto& c : cases) {
    commands::PlayerEnv env{.addresses = [&] { return c.live; }};
    auto info = commands::get_player_info(h.app, h.app.state<db::Db>(), env);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->ip_address, c.ip);
    EXPECT_EQ(info->mac_address, c.mac);
    EXPECT_EQ(info->player_name, "Lobby");
    EXPECT_EQ(info->session_id, "s-1");
    EXPECT_EQ(info->player_version, "1.78.8");
    EXPECT_EQ(info->local_dir, data.string());
    EXPECT_EQ(info->playlist_name, std::nullopt);
  }
  // 262144 pages × 4096 bytes = 1073741824 bytes, which is 1024 MB. A negative page count gives 0.
  EXPECT_EQ(os::memory_mb(262144, 4096), 1024u);
  EXPECT_EQ(os::memory_mb(-1, 4096), 0u);
}

TEST_F(CommandsTest, OpenersRunAFakeXdgOpen) {
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = home.path() / "argv.txt";
  auto script = [&](const std::string& body) {
    // The fake xdg-open appends each argument followed by '|' to argv.txt, then runs the given
    // body.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << record.string() << "\n" << body << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  };
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  // A 300 ms bound on how long the opener waits for xdg-open.
  commands::PlayerEnv fast{.opener_limit = std::chrono::milliseconds(300)};

  // A nonzero exit still counts as success. The record shows the .env path was passed even though
  // the file doesn't exist.
  script("exit 3");
  EXPECT_TRUE(commands::open_place(commands::Place::env_file, fast));  // missing .env too
  EXPECT_EQ(testing_support::read_file(record), (data / ".env").string() + "|");

  // A script still running after the bound also counts as success.
  script("sleep 30");
  EXPECT_TRUE(commands::open_place(commands::Place::app_folder, fast));  // still running: null after the bound

  // With the script gone and PATH holding only bin, starting xdg-open fails, and the error carries
  // the target path and the system error text.
  std::filesystem::remove(bin / "xdg-open");
  env.set("PATH", bin.string());
  auto missing = commands::open_place(commands::Place::app_folder, fast);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("open {}: start xdg-open: No such file or directory", data.string()));
}

}  // namespace
