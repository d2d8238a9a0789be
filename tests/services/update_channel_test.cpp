/*
 * Tests the update-channel service. channel_word normalises the CMS's answer. update_channel_round
 * fetches GetPlayerChannel with the activation code and writes the word to updater_channel in the
 * data folder only when it differs from what is stored. update_channel_task repeats rounds with a
 * pause. The fixture pairs through the database and the fake, points Config at the fake, and reads
 * back the file and log after each round. new_lines returns only the lines since its last call, so
 * each case checks its own output.
 */
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/config.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "fake_cms/fake_cms.h"
#include "player/player.h"
#include "services/update_tasks.h"
#include "support/log_lines.h"
#include "support/manual_sleeper.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include <fstream>
#include "util/files.h"

using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;

namespace {

constexpr const char* kCode = "ABC123";

struct UpdateChannel : ::testing::Test {
  testing_support::TempDir dir;
  FakeCms fake;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  testing_support::LogLines log{"vorlinax_app_lib::telemetry"};

  void SetUp() override {
    // Debug level is needed because an unchanged round logs at debug.
    logging::get("vorlinax_app_lib::telemetry")->set_level(spdlog::level::debug);
    ASSERT_TRUE(fake.start());
    player::register_run_state(app);
    auto database = db::open_database(dir / "qvplayer.db");
    ASSERT_TRUE(database) << database.error();
    app.manage_once<db::Db>(std::move(*database));
    cms::HttpSettings http;
    http.connect_timeout = 1s;
    http.total_timeout = 2s;
    app.manage_once<cms::HttpClient>(cms::build_http_client(http, [](const std::string&) { return std::nullopt; }));
    app::Config config;
    config.base_url = fake.root_url();
    app.manage_once<app::Config>(config);
  }
  void TearDown() override { rt->stop(); }

  void pair() {
    ASSERT_TRUE(db::store_activation_code(app.state<db::Db>(), kCode));
    fake.add_player({{"ActivationCode", kCode}, {"IsEnabled", true}});
  }
  services::ChannelSources sources() {
    services::ChannelSources s;
    s.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
    return s;
  }
  void round() { testing_support::run_task(*rt, services::update_channel_round(app, sources())); }
  std::filesystem::path file() { return dir / "updater_channel"; }
  // nullopt when the file cannot be read, which includes when it is absent.
  std::optional<std::string> stored() {
    auto text = util::read_file(file());
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // Binary mode keeps the written text byte for byte, such as the trailing "\n" in one case.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // The lines logged since the last call.
  std::vector<std::string> new_lines() {
    // Advances seen past the returned lines; seen starts at 0, so the first call returns
    // everything.
    auto all = log.lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  std::size_t seen = 0;
  void answer(std::string body) {
    // Sets the body the fake returns for GetPlayerChannel.
    fake.edit([&](fake_cms::Scenario& s) { s.channel = body; });
  }
};

TEST(ChannelWord, NormalisesTheAnswer) {
  const struct {
    const char* body;
    const char* word;
  } cases[] = {
      {"\"Beta\"", "beta"}, {"  beta\n", "beta"}, {"\"\"", ""}, {"\"", ""}, {"", ""},
      {" \"\"Pilot-2\"\" ", "pilot-2"}, {"\"a\"b\"", "a\"b"}, {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::channel_word(c.body), c.word) << c.body;
}

TEST_F(UpdateChannel, RoundsAgainstTheCms) {
  pair();
  struct Case {
    const char* name;
    std::optional<std::string> file_before;
    std::string answer;
    std::optional<std::string> file_after;
    std::vector<std::string> lines;
  };
  // No file reads as "latest", and the file is written only when the word changes. The comparison
  // ignores case and the stored newline, so "Beta\n" stays as it is. Empty or quote-only answers
  // change nothing and log nothing.
  const Case cases[] = {
      {"new word, no file", std::nullopt, "\"Beta\"", "beta",
       {"info update channel: latest → beta (persisted; takes effect on next restart)"}},
      {"latest with no file", std::nullopt, "latest", std::nullopt, {"debug update channel: latest (unchanged)"}},
      {"same word, other case", "Beta\n", "beta", "Beta\n", {"debug update channel: beta (unchanged)"}},
      {"change", "beta", "stable", "stable",
       {"info update channel: beta → stable (persisted; takes effect on next restart)"}},
      {"empty answer", "beta", "", "beta", {}},
      {"only quotes", "beta", "\"\"", "beta", {}},
      {"control characters are quoted", std::nullopt, "evil\nINFO forged", "evil\ninfo forged",
       {"info update channel: latest → \"evil\\ninfo forged\" (persisted; takes effect on next restart)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    if (c.file_before) write(*c.file_before);
    answer(c.answer);
    round();
    EXPECT_EQ(stored(), c.file_after);
    EXPECT_EQ(new_lines(), c.lines);
  }
  EXPECT_EQ(fake.action_requests("GetPlayerChannel").back().header("ActivationCode"), kCode);
  // The write goes through updater_channel.tmp, which must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "updater_channel.tmp"));
}

TEST_F(UpdateChannel, FailuresLeaveTheFileAlone) {
  pair();
  write("beta");
  // An error status ignores the body and leaves the stored word in place.
  fake.on_action("GetPlayerChannel", Reply{.status = 500, .body = "\"alpha\""});
  round();
  EXPECT_EQ(stored(), "beta");
  EXPECT_EQ(new_lines(), std::vector<std::string>{"warning channel: HTTP 500 Internal Server Error"});

  // An unwritable folder: the write fails and says so.
  fake.clear_replies();
  answer("alpha");
  auto s = sources();
  // In the missing folder there is no file, so the old word is "latest". Creating the file fails
  // there and is logged with both words.
  s.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir / "missing"; };
  testing_support::run_task(*rt, services::update_channel_round(app, s));
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning update channel: latest → alpha: persist failed: create ")) << lines[0];
}

TEST_F(UpdateChannel, NoCodeNoRequest) {
  answer("beta");
  round();
  // Without a code no request is sent, no file is made and nothing is logged.
  EXPECT_TRUE(fake.action_requests("GetPlayerChannel").empty());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpdateChannel, UnreachableCmsWarns) {
  pair();
  app::Config config;
  config.base_url = "http://127.0.0.1:1/";
  shell::App other{rt};
  // A separate App with its own database and code, pointed at port 1, where no server answers.
  other.manage_once<db::Db>(std::move(*db::open_database(dir / "other.db")));
  ASSERT_TRUE(db::store_activation_code(other.state<db::Db>(), kCode));
  other.manage_once<cms::HttpClient>(app.state<cms::HttpClient>());
  other.manage_once<app::Config>(config);
  auto s = sources();
  testing_support::run_task(*rt, services::update_channel_round(other, s));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning channel: ")) << log.lines()[0];
}

TEST_F(UpdateChannel, NextRoundComesAMinuteAfterTheEndOfTheLast) {
  pair();
  answer("beta");
  testing_support::ManualSleeper sleeper;
  auto s = sources();
  s.sleep = sleeper.fn();
  rt->spawn("update_channel_task", services::update_channel_task(app, s));
  ASSERT_TRUE(fake.wait_for_requests("/api/Player/GetPlayerChannel", 1, 10s));
  ASSERT_TRUE(sleeper.wait_pending(1));
  // 59 s leaves the pause pending, and the 60th second starts round two. The file stays "beta"
  // because the answer is unchanged.
  sleeper.advance(59s);
  EXPECT_EQ(sleeper.pending(), 1u);
  sleeper.advance(1s);
  ASSERT_TRUE(fake.wait_for_requests("/api/Player/GetPlayerChannel", 2, 10s));
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(stored(), "beta");
}

}  // namespace
