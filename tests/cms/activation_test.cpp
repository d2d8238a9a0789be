/*
 * Tests the pairing flow run by cms::activation_task against a fake CMS server. The Pairing
 * fixture redirects the data and cache folders into a temporary folder, starts the fake, opens a
 * database and an HTTP client with short timeouts, and registers them with the app. Tests then
 * configure the base URL, install hooks and seed a stored player before start_task. A Sleeper lets
 * a fixed number of pauses finish and parks the task on the next one, so each test waits for that
 * pause and then inspects the recorded pauses, events, requests seen by the fake, stored code and
 * log lines.
 */
#include "cms/activation.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "player/player.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "fake_cms/fake_cms.h"
#include "os/folders.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;
namespace fs = std::filesystem;

namespace {

// The fixture's LogLines captures only lines logged under this target.
constexpr std::string_view kTarget = "vorlinax_app_lib::activation";

// The events of pairing: the activation states and the boot stage "connecting".
class PairingSink final : public testing_support::RecordingSink {
 public:
  // Payloads recorded under the activation event name, in the order they were sent.
  std::vector<nlohmann::json> states() const { return of(cms::kActivationEvent); }
  // How often the boot stage "connecting" was sent.
  int connecting() const {
    int n = 0;
    // The comparison yields a bool, so each boot-progress event whose phase is "connecting" adds
    // one.
    for (const auto& e : of("qv:boot-progress")) n += e.at("phase") == "connecting";
    return n;
  }
};

// Records every pause; the first `allow` end at once, later ones park the task for good.
class Sleeper {
 public:
  explicit Sleeper(std::size_t allow) : allow_(allow) {}
  // The returned function captures this, so the Sleeper must outlive the task that calls it.
  shell::SleepFn fn() {
    return [this](std::chrono::steady_clock::duration d) { return sleep(this, d); };
  }
  std::vector<std::chrono::seconds> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Polls every 10 ms for up to 10 s until at least n pauses are recorded, and returns false on
  // timeout.
  bool wait_for(std::size_t n) const {
    return testing_support::eventually([&] { return seen().size() >= n; }, 10s, 10ms);
  }

 private:
  // Every pause records its length, truncated to whole seconds. The first allow_ pauses last only
  // 1 ms; any later pause lasts 24 hours. For example, Sleeper(3) with wait_for(4) lets three
  // pauses end and parks the task on the fourth, so nothing the test reads afterwards is still
  // changing.
  static shell::Task<void> sleep(Sleeper* self, std::chrono::steady_clock::duration d) {
    bool park;
    {
      // The mutex guards seen_, because the task appends to it while the test thread reads it
      // through seen().
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      park = self->seen_.size() > self->allow_;
    }
    co_await shell::sleep_for(park ? std::chrono::steady_clock::duration(24h) : std::chrono::steady_clock::duration(1ms));
  }
  std::size_t allow_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::seconds> seen_;
};

// Collects the status field of each state, in order; at() throws if a state has no status.
std::vector<std::string> statuses(const std::vector<nlohmann::json>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(s.at("status").get<std::string>());
  return out;
}

struct Pairing : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::EnvGuard env{"XDG_DATA_HOME", "XDG_CACHE_HOME"};
  FakeCms fake;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  std::shared_ptr<PairingSink> sink = std::make_shared<PairingSink>();
  // Counters raised by the start_sync and respawn hooks; they are atomic because the test reads
  // them while the task may still be running.
  std::atomic<int> sync_starts{0};
  std::atomic<int> respawns{0};
  testing_support::LogLines log{kTarget};

  // Both XDG variables are set before the database or any folder is opened, so app data, web data
  // and caches all land inside the temporary folder. The 1–2 s HTTP timeouts keep the tests
  // against an unreachable address short.
  void SetUp() override {
    env.set("XDG_DATA_HOME", dir.path().string());
    env.set("XDG_CACHE_HOME", (dir / "cache").string());
    ASSERT_TRUE(fake.start());
    player::register_run_state(app);
    auto database = db::open_database(dir / "qvplayer.db");
    ASSERT_TRUE(database) << database.error();
    app.manage_once<db::Db>(std::move(*database));
    cms::HttpSettings http;
    http.connect_timeout = 1s;
    http.total_timeout = 2s;
    http.idle_timeout = 2s;
    app.manage_once<cms::HttpClient>(cms::build_http_client(http, [](const std::string&) { return std::nullopt; }));
  }
  // Stopping the runtime ends the parked activation task before the fixture members it uses are
  // destroyed.
  void TearDown() override { rt->stop(); }

  // interval_override becomes playlist_check_timeout in the config; when it is set,
  // apply_player_record leaves the playlist interval alone.
  void configure(std::string base_url, std::optional<std::uint64_t> interval_override = std::nullopt) {
    app::Config config;
    config.base_url = std::move(base_url);
    config.playlist_check_timeout = interval_override;
    app.manage_once<app::Config>(config);
  }

  // The task's side effects go to test doubles: events to the sink, sync starts and respawns to
  // counters, and pauses to the Sleeper. The tests install these hooks before start_task.
  void hooks(Sleeper& sleeper) {
    auto& h = app.manage_once<cms::PairingHooks>();
    h.events = sink;
    h.start_sync = [this](const shell::App&) { ++sync_starts; };
    h.respawn = [this] { ++respawns; };
    h.sleep = sleeper.fn();
  }

  // Writes the player row that a warm boot starts from: the given code and enabled flag, with the
  // name "Hall".
  void stored_player(const std::string& code, bool enabled) {
    records::Player p;
    p.ActivationCode = code;
    p.IsEnabled = enabled;
    p.Name = "Hall";
    ASSERT_TRUE(db::upsert_player(app.state<db::Db>(), p));
  }

  void start_task() { rt->spawn("activation", cms::activation_task(app)); }

  // Returns the ActivationCode header of each GetPlayer request the fake received, in order; "-"
  // marks a request that lacked the header.
  std::vector<std::string> polled_codes() const {
    std::vector<std::string> out;
    for (const auto& r : fake.action_requests("GetPlayer")) out.push_back(r.header("ActivationCode").value_or("-"));
    return out;
  }
};

}  // namespace

// A dash goes in after every third character, counting UTF-8 characters rather than bytes. An
// existing dash counts as a character, so "AB-CD" gains a second dash. Masking keeps the first two
// characters and stars the rest; a one-character code is returned unchanged.
TEST(ActivationCode, DisplayFormGroupsThreeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC", "ABC"},
      {"ABCD", "ABC-D"},
      {"ABCDEF", "ABC-DEF"},
      {"ABCDEFG", "ABC-DEF-G"},
      {"ABCDEFGH", "ABC-DEF-GH"},
      {"abcdefghij", "abc-def-ghi-j"},
      {"AB-CD", "AB--CD"},
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4\xc3\xb6\xc3\xbc-\xc3\x9f"},  // äöüß: characters, not bytes
  };
  for (const auto& [code, shown] : cases) EXPECT_EQ(cms::format_activation_code(code), shown) << code;
  EXPECT_EQ(cms::mask_activation_code("QV7K2A1"), "QV*****");
  EXPECT_EQ(cms::mask_activation_code("Q"), "Q");
}

// Optional fields serialise as null instead of being dropped, and status comes first. The sink's
// copies in the pairing tests print with their keys sorted instead.
TEST(ActivationCode, StateJsonHasFixedKeysAndNulls) {
  using namespace app::activation;
  const std::pair<app::Activation, std::string> cases[] = {
      {Booting{}, R"({"status":"booting"})"},
      {Activating{"ABCDEFG", "ABC-DEF-G", std::nullopt},
       R"({"status":"activating","code":"ABCDEFG","formatted":"ABC-DEF-G","name":null})"},
      {Activating{"ABCDEFG", "ABC-DEF-G", "Lobby"},
       R"({"status":"activating","code":"ABCDEFG","formatted":"ABC-DEF-G","name":"Lobby"})"},
      {Ready{"ABCDEFG", ""}, R"({"status":"ready","code":"ABCDEFG","name":""})"},
      {Error{"GetPlayer: x", std::nullopt}, R"({"status":"error","message":"GetPlayer: x","code":null})"},
      {Error{"m", "ABC"}, R"({"status":"error","message":"m","code":"ABC"})"},
  };
  for (const auto& [state, json] : cases) EXPECT_EQ(cms::activation_state_json(state).dump(), json);
}

// The fake enables the code from the third poll on. Polls 1 and 2 each pause 10 s, polls 3 and 4
// pause 120 s, and the fourth pause parks the task. That gives three activating states (the new
// code plus two unenabled polls) and then two ready states. Even so, "connecting" is sent once and
// sync starts once, and the clear code never appears in the log.
TEST_F(Pairing, FirstBootActivatesAfterPollsAndStartsSyncOnce) {
  fake.edit([](fake_cms::Scenario& s) {
    s.codes = {"QV7K2A1"};
    s.enable_after_polls = 3;
    s.new_player = {{"Name", "Lobby"}};
  });
  configure(fake.root_url());
  Sleeper sleeper(3);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(4));

  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{10s, 10s, 120s, 120s}));
  auto states = sink->states();
  EXPECT_EQ(statuses(states),
            (std::vector<std::string>{"booting", "activating", "activating", "activating", "ready", "ready"}));
  EXPECT_EQ(states[1].dump(), R"({"code":"QV7K2A1","formatted":"QV7-K2A-1","name":"Lobby","status":"activating"})");
  EXPECT_EQ(polled_codes(), (std::vector<std::string>{"QV7K2A1", "QV7K2A1", "QV7K2A1", "QV7K2A1"}));
  EXPECT_EQ(sink->connecting(), 1);
  EXPECT_EQ(sync_starts, 1);
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), "QV7K2A1");
  EXPECT_TRUE(std::holds_alternative<app::activation::Ready>(cms::current_activation_state(app)));

  EXPECT_TRUE(log.contains("info got new code QV*-***-*"));
  EXPECT_TRUE(log.contains("info player activated: id=1000 name=\"Lobby\""));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("QV7K2A1"), std::string::npos) << line;
}

// Nothing listens on port 1, so every poll fails. Because the stored player is enabled, the task
// goes ready at once, starts sync, and keeps polling every 120 s. It logs one suppressed warning
// per failed poll and never changes the state.
TEST_F(Pairing, WarmBootOfflineKeepsReadyOrShowsTheError) {
  configure("http://127.0.0.1:1/");  // nothing listens there
  stored_player("WARM123", true);
  Sleeper sleeper(2);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(3));

  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{120s, 120s, 120s}));
  auto states = sink->states();
  ASSERT_EQ(statuses(states), (std::vector<std::string>{"ready"}));
  EXPECT_EQ(states[0].dump(), R"({"code":"WARM123","name":"Hall","status":"ready"})");
  EXPECT_EQ(sink->connecting(), 1);
  EXPECT_EQ(sync_starts, 1);
  EXPECT_TRUE(log.contains("info warm boot ready (offline-tolerant) code=WA*-***-* name=\"Hall\""));
  EXPECT_EQ(log.count("warning activation poll error (suppressed; cached content showing): GetPlayer: "), 3u);
}

// With the stored player not enabled, the first failed poll is shown as an error that carries the
// stored code. It is followed by the 10 s pause of an unactivated player, and sync never starts.
TEST_F(Pairing, WarmBootNotYetActivatedShowsThePollError) {
  configure("http://127.0.0.1:1/");
  stored_player("WARM123", false);
  Sleeper sleeper(0);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(1));

  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{10s}));
  auto states = sink->states();
  ASSERT_EQ(statuses(states), (std::vector<std::string>{"error"}));
  EXPECT_EQ(states[0].at("code"), "WARM123");
  EXPECT_TRUE(states[0].at("message").get<std::string>().starts_with("GetPlayer: error sending request"));
  EXPECT_EQ(sync_starts, 0);
  EXPECT_TRUE(log.contains("info warm boot with code WA*-***-* (not yet activated)"));
}

// After the warm boot's ready state, each rejection sends booting and then activating for the new
// code, and the third poll ends in ready. The result is two GetNewPlayer requests, two rejection
// warnings, NEW9999 stored, and a second "connecting".
TEST_F(Pairing, RejectedCodeIsReplacedAndASecondRejectionWaits) {
  fake.edit([](fake_cms::Scenario& s) {
    s.codes = {"NEW5678", "NEW9999"};
    s.enable_after_polls = 1;
  });
  // Each reply is used once, in the order added: the first GetPlayer gets 401, the second 404, and
  // later requests get the scenario's answer.
  fake.on_action("GetPlayer", Reply{.status = 401, .times = 1});
  fake.on_action("GetPlayer", Reply{.status = 404, .times = 1});
  configure(fake.root_url());
  stored_player("OLD1234", true);
  Sleeper sleeper(1);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(2));

  // 401 → a new code polled at once; its 404 → the normal pause before the next code.
  EXPECT_EQ(polled_codes(), (std::vector<std::string>{"OLD1234", "NEW5678", "NEW9999"}));
  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{10s, 120s}));
  EXPECT_EQ(fake.action_requests("GetNewPlayer").size(), 2u);
  EXPECT_EQ(statuses(sink->states()),
            (std::vector<std::string>{"ready", "booting", "activating", "booting", "activating", "ready"}));
  EXPECT_EQ(log.count("warning server rejected code; requesting new one"), 2u);
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), "NEW9999");
  // The loop started at the warm boot keeps running; re-pairing starts no second one.
  EXPECT_EQ(sync_starts, 1);
  EXPECT_EQ(sink->connecting(), 2);
}

TEST_F(Pairing, DigitsInAnErrorTextAreNoRejection) {
  // A cut body on a base URL whose path holds "401": the text names the URL, the status is 200.
  fake.on("/p401/api/Player/GetPlayer", Reply{.status = 200, .body = R"({"Id":5,"ActivationCode":"KEEP123"})", .cut_after = 5});
  // Putting "p401/" in the base URL makes the request URL, and so the read error, contain "401".
  // The reply is cut after 5 bytes, so reading the body fails even though the status is 200.
  configure(fake.root_url() + "p401/");
  stored_player("KEEP123", false);
  Sleeper sleeper(0);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(1));

  EXPECT_TRUE(fake.action_requests("GetNewPlayer").empty());
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), "KEEP123");
  auto states = sink->states();
  ASSERT_EQ(statuses(states), (std::vector<std::string>{"error"}));
  const std::string message = states[0].at("message");
  EXPECT_TRUE(message.starts_with("GetPlayer body: ")) << message;
  EXPECT_NE(message.find("401"), std::string::npos) << message;
}

// GetNewPlayer fails 7 times, and each retry doubles the pause from 10 s up to a cap of 300 s: 10,
// 20, 40, 80, 160, then 300 where 320 would come next. The eighth request succeeds. The first poll
// of LATE123 then takes the normal 10 s pause, which parks the task (Sleeper(7), waiting for 8).
TEST_F(Pairing, FailedGetNewPlayerIsRetriedWithGrowingPauses) {
  fake.on_action("GetNewPlayer", Reply{.status = 500, .times = 7});
  fake.edit([](fake_cms::Scenario& s) { s.codes = {"LATE123"}; });
  configure(fake.root_url());
  Sleeper sleeper(7);
  hooks(sleeper);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(8));

  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s, 10s}));
  auto states = sink->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[1].at("message"),
            "Could not request activation code: GetNewPlayer: HTTP status server error (500 Internal Server Error) "
            "for url (" + fake.root_url() + "api/Player/GetNewPlayer)");
  EXPECT_EQ(states[1].at("code"), nullptr);
  EXPECT_EQ(statuses(states).back(), "activating");
  EXPECT_EQ(polled_codes(), (std::vector<std::string>{"LATE123"}));
  EXPECT_EQ(log.count("error GetNewPlayer failed: GetNewPlayer: HTTP status server error (500"), 7u);
}

// Without an override, positive minutes become seconds (5 gives 300). Zero, negative or missing
// minutes leave the previous 777. INT64_MAX minutes saturate to UINT64_MAX instead of overflowing.
// An override (900) also leaves 777. SessionInfo is cleared in every case.
TEST_F(Pairing, PlayerRecordSetsSessionAndIntervalUnlessOverridden) {
  struct Case {
    std::optional<std::uint64_t> env_override;
    std::optional<std::int64_t> minutes;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 5, 300},
      {std::nullopt, 0, 777},
      {std::nullopt, -3, 777},
      {std::nullopt, std::nullopt, 777},
      {std::nullopt, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {900, 5, 777},
  };
  configure(fake.root_url());
  for (const auto& c : cases) {
    auto& config = app.state<app::Config>();
    config.playlist_check_timeout = c.env_override;
    // Both values are reset before each case, so no case can pass on what the previous one left
    // behind.
    app.state<app::PlaylistCheckTimeout>().set(777);
    app.state<app::SessionInfo>().set("earlier");
    records::Player p;
    p.ActivationCode = "ABC";
    p.PlaylistCheckTimeout = c.minutes;
    ASSERT_TRUE(cms::apply_player_record(app, p));
    EXPECT_EQ(app.state<app::PlaylistCheckTimeout>().get(), c.expected);
    EXPECT_EQ(app.state<app::SessionInfo>().get(), std::nullopt);
  }
}

// A reset with an empty code clears the stored code and enabled flag, empties slides but keeps the
// folder, and removes the proxy cache and both web folders before calling respawn. A reset with a
// code stores that code instead.
TEST_F(Pairing, ResetClearsTheMirrorAndFoldersThenRespawns) {
  configure(fake.root_url());
  Sleeper sleeper(0);
  hooks(sleeper);
  stored_player("OLD1234", true);
  const fs::path data = *os::app_data_dir();
  fs::create_directories(data / "slides" / "42");
  std::ofstream(data / "slides" / "42" / "42.html") << "x";
  fs::create_directories(data / "proxy-cache");
  std::ofstream(data / "proxy-cache" / "k.bin") << "x";
  // Each web folder gets a file, so that its removal can be observed.
  for (const auto& web : {*os::web_data_dir(), *os::web_cache_dir()}) {
    fs::create_directories(web / "storage");
    std::ofstream(web / "storage" / "page.db") << "x";
  }

  ASSERT_TRUE(cms::reset_and_respawn(app, ""));
  EXPECT_EQ(respawns, 1);
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), std::nullopt);
  EXPECT_FALSE(db::player_enabled_and_name(app.state<db::Db>()).enabled);
  EXPECT_TRUE(fs::is_directory(data / "slides"));
  EXPECT_TRUE(fs::is_empty(data / "slides"));
  EXPECT_FALSE(fs::exists(data / "proxy-cache"));
  EXPECT_FALSE(fs::exists(*os::web_data_dir()));
  EXPECT_FALSE(fs::exists(*os::web_cache_dir()));
  EXPECT_TRUE(log.contains("info reset complete; respawning (will request new code)"));

  ASSERT_TRUE(cms::reset_and_respawn(app, "NEWCODE1"));
  EXPECT_EQ(respawns, 2);
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), "NEWCODE1");
  EXPECT_TRUE(log.contains("info activation code set to NE*-***-**; respawning"));
}

// The trigger makes every update of the stored code fail. The reset must then return the database
// message, leave the code, the enabled flag and the folders as they were, and not respawn.
TEST_F(Pairing, AResetWhoseCodeCannotBeStoredChangesNothing) {
  configure(fake.root_url());
  Sleeper sleeper(0);
  hooks(sleeper);
  stored_player("OLD1234", true);
  const fs::path data = *os::app_data_dir();
  fs::create_directories(data / "slides" / "42");
  fs::create_directories(data / "proxy-cache");
  {
    // The lock hands out the raw connection; closing the scope releases it before
    // reset_and_respawn uses the database.
    auto lock = app.state<db::Db>().lock();
    lock.conn().exec(
        "CREATE TRIGGER no_code BEFORE UPDATE OF ActivationCode ON Player "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto reset = cms::reset_and_respawn(app, "NEWCODE1");
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().find("disk says no"), std::string::npos) << reset.error();
  EXPECT_EQ(respawns, 0);
  EXPECT_EQ(db::load_activation_code(app.state<db::Db>()), "OLD1234");
  EXPECT_TRUE(db::player_enabled_and_name(app.state<db::Db>()).enabled);
  EXPECT_TRUE(fs::is_directory(data / "slides" / "42"));
  EXPECT_TRUE(fs::is_directory(data / "proxy-cache"));
}

TEST_F(Pairing, TheCmsDisablingAnActivatedPlayerShowsTheCodeAgainWithoutASecondSync) {
  // The fake holds ACT1234 as disabled while the stored row says enabled. The warm boot therefore
  // goes ready and starts sync, each of the three polls then sends activating, and the stored flag
  // ends up false.
  fake.add_player({{"ActivationCode", "ACT1234"}, {"IsEnabled", false}, {"Name", "Hall"}});
  configure(fake.root_url());
  Sleeper sleeper(2);
  hooks(sleeper);
  stored_player("ACT1234", true);
  start_task();
  ASSERT_TRUE(sleeper.wait_for(3));

  // Warm boot shows the content, then every poll says "disabled": the code is shown again,
  // at the slower pace of an activated player, and the one sync loop is not started twice.
  EXPECT_EQ(sleeper.seen(), (std::vector<std::chrono::seconds>{120s, 120s, 120s}));
  auto states = statuses(sink->states());
  auto ready = std::find(states.begin(), states.end(), "ready");
  ASSERT_NE(ready, states.end());
  EXPECT_EQ(std::count(ready, states.end(), "activating"), 3);
  EXPECT_EQ(states.back(), "activating");
  EXPECT_EQ(sync_starts, 1);
  EXPECT_FALSE(db::player_enabled_and_name(app.state<db::Db>()).enabled);
}
