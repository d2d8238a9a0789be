/*
 * Tests telemetry_round and start_telemetry. A round reads the data folder, volume space, OS text,
 * addresses and clock through TelemetrySources, and stores the machine's IP and MAC in the
 * database. When the player is paired, it also POSTs the facts as query parameters to
 * SavePlayerInfo and logs one line. The fixture fixes every source so the full report is known in
 * advance (kFullReport), and tests swap in single failing sources. RawRequest splits what a raw
 * listener received so header order and the empty body can be checked. The last test drives the
 * loop with a manual sleeper to time the gap between rounds.
 */
#include "services/telemetry.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "fake_cms/fake_cms.h"
#include "player/player.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/manual_sleeper.h"
#include "support/raw_http_listener.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;

namespace {

constexpr const char* kCode = "ABC123";
// The start time handed to each round, sent unchanged as startedAt.
constexpr const char* kStarted = "2025-03-01T08:15:30.123456700+00:00";
const os::AddressPair kAddresses{"192.168.1.20", "00:1A:2B:3C:4D:5E"};

// "space" is the first VolumeSpace figure in decimal gigabytes: 123'456'789'012 / 10^9 = 123.456…,
// shown as 123.46.
const std::map<std::string, std::string> kFullReport{
    {"space", "123.46"},
    {"os", "Linux 6.1.0 (u)"},
    {"playerVersion", "1.78.8"},
    {"startedAt", kStarted},
    {"ipAddress", "192.168.1.20"},
    {"macAddress", "00:1A:2B:3C:4D:5E"},
};

struct Telemetry : ::testing::Test {
  testing_support::TempDir dir;
  FakeCms fake;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  testing_support::LogLines log{"vorlinax_app_lib::telemetry"};
  // Read by the addresses source at each round, so a test sets it before calling round().
  os::AddressPair addresses = kAddresses;  // what the machine reports; set before a round

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    player::register_run_state(app);
    auto database = db::open_database(dir / "qvplayer.db");
    ASSERT_TRUE(database) << database.error();
    app.manage_once<db::Db>(std::move(*database));
    cms::HttpSettings http;
    http.connect_timeout = 1s;
    http.total_timeout = 2s;
    app.manage_once<cms::HttpClient>(cms::build_http_client(http, [](const std::string&) { return std::nullopt; }));
  }
  void TearDown() override { rt->stop(); }

  void configure(std::string base_url) {
    app::Config config;
    config.base_url = std::move(base_url);
    app.manage_once<app::Config>(config);
  }

  // Stores the code in the database and registers the same code as an enabled player in the fake,
  // which files reports under kCode.
  void pair() {
    ASSERT_TRUE(db::store_activation_code(db(), kCode));
    fake.add_player({{"ActivationCode", kCode}, {"IsEnabled", true}});
  }

  db::Db& db() { return app.state<db::Db>(); }

  services::TelemetrySources sources() {
    services::TelemetrySources s;
    s.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
    s.volume_space = [](const std::filesystem::path&) -> std::expected<os::VolumeSpace, std::string> {
      return os::VolumeSpace{123'456'789'012, 1};
    };
    s.os_text = [] { return std::string("Linux 6.1.0 (u)"); };
    s.addresses = [this] { return addresses; };
    s.clock = [] {
      using namespace std::chrono;
      return sys_days{2025y / March / 1} + 8h + 15min + 30s + 123'456'700ns;
    };
    // Returns at once, so a single round never waits.
    s.sleep = [](std::chrono::steady_clock::duration) -> shell::Task<void> { co_return; };
    return s;
  }

  // Runs one telemetry_round to completion with kStarted as the start time.
  void round(services::TelemetrySources s) { testing_support::run_task(*rt, services::telemetry_round(app, kStarted, std::move(s))); }
  void round() { round(sources()); }

  db::IpAndMac stored() { return db::ip_and_mac(db()); }
};

TEST_F(Telemetry, PairedRoundReportsToTheCmsAndStoresTheAddresses) {
  configure(fake.root_url());
  pair();
  round();
  const auto reports = fake.reports(kCode);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], kFullReport);
  EXPECT_EQ(stored().ip, kAddresses.ip);
  EXPECT_EQ(stored().mac, kAddresses.mac);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"info telemetry sent (space=123.46 GB, ip=192.168.1.20, mac=00:1A:2B:3C:4D:5E)"});
}

// Splits a raw request into its request line, its header lines in order and its body.
struct RawRequest {
  std::string line;
  std::vector<std::string> headers;
  std::string body;

  // Headers end at the first blank line and the rest is the body. Without that separator every
  // field stays empty. Keeping the final CRLF lets getline yield the last header line.
  explicit RawRequest(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    body = raw.substr(end + 4);
    std::istringstream in(raw.substr(0, end + 2));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (line.empty()) line = l;
      else headers.push_back(l);
    }
  }
  // Case-insensitive prefix match over the headers in order. Returns the first index, or -1 when
  // no header matches.
  std::ptrdiff_t index_of(std::string_view prefix) const {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i].size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), headers[i].begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

// The raw listener sees bytes exactly as sent, so encoding, header order and absent headers can be
// checked.
TEST_F(Telemetry, RequestOnTheWire) {
  testing_support::RawHttpListener raw;
  configure(raw.root_url());
  pair();

  struct Case {
    const char* name;
    bool blocked_update;
    os::AddressPair addresses;
    std::string target;
    std::string logged;
  };
  // Query values are percent-encoded: the space, parentheses, colon and plus become %20, %28/%29,
  // %3A and %2B.
  const std::string fixed =
      "/api/Player/SavePlayerInfo?space=123.46&os=Linux%206.1.0%20%28u%29&playerVersion=1.78.8";
  const std::string started = "&startedAt=2025-03-01T08%3A15%3A30.123456700%2B00%3A00";
  const Case cases[] = {
      {"everything known", false, kAddresses,
       fixed + started + "&ipAddress=192.168.1.20&macAddress=00%3A1A%3A2B%3A3C%3A4D%3A5E",
       "ip=192.168.1.20, mac=00:1A:2B:3C:4D:5E"},
      {"blocked update, no addresses", true, {}, fixed + "%21" + started, "ip=-, mac=-"},
      {"mac only", false, {std::nullopt, "02:00:00:00:00:01"}, fixed + started + "&macAddress=02%3A00%3A00%3A00%3A00%3A01",
       "ip=-, mac=02:00:00:00:00:01"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Set before each round, since the round reads it to build the version value.
    app.state<app::PendingBlockedUpdate>().set(c.blocked_update ? std::optional<std::string>("1.79.0") : std::nullopt);
    addresses = c.addresses;
    round();
    ASSERT_EQ(raw.requests().size(), i + 1);
    const RawRequest req(raw.requests()[i]);
    EXPECT_EQ(req.line, "POST " + c.target + " HTTP/1.1");
    const auto code = req.index_of("ActivationCode:");
    const auto length = req.index_of("Content-Length:");
    ASSERT_GE(code, 0);
    ASSERT_GE(length, 0);
    EXPECT_EQ(req.headers[code], std::string("ActivationCode: ") + kCode);
    EXPECT_EQ(req.headers[length], "Content-Length: 0");
    // ActivationCode must precede Content-Length. The POST carries a zero length and no
    // Content-Type, Transfer-Encoding or Expect header.
    EXPECT_LT(code, length);
    EXPECT_EQ(req.index_of("Content-Type:"), -1);
    EXPECT_EQ(req.index_of("Transfer-Encoding:"), -1);
    EXPECT_EQ(req.index_of("Expect:"), -1);
    EXPECT_NE(req.index_of("User-Agent: QVPlayer/1.78.8"), -1);
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(log.lines().back(), "info telemetry sent (space=123.46 GB, " + c.logged + ")");
  }
}

TEST_F(Telemetry, UnpairedRoundSendsNothingButRewritesTheAddresses) {
  configure(fake.root_url());
  // Seeds stale addresses so the test shows that each round overwrites them.
  ASSERT_TRUE(db::set_ip_and_mac(db(), "10.9.9.9", "AA:AA:AA:AA:AA:AA"));
  const struct {
    os::AddressPair machine;
  } cases[] = {{kAddresses}, {{"10.0.0.5", std::nullopt}}, {{}}};
  for (const auto& c : cases) {
    addresses = c.machine;
    round();
    // Unknown values are stored as nullopt rather than keeping the old ones.
    EXPECT_EQ(stored().ip, c.machine.ip);
    EXPECT_EQ(stored().mac, c.machine.mac);
  }
  // An empty stored code is treated as unpaired: no request is sent and nothing is logged.
  ASSERT_TRUE(db::store_activation_code(db(), ""));  // an empty code is no code
  round();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Telemetry, RoundWithoutTheDataFolderDoesNothing) {
  configure(fake.root_url());
  pair();
  ASSERT_TRUE(db::set_ip_and_mac(db(), "10.9.9.9", std::nullopt));
  auto s = sources();
  s.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
    // A data-folder failure ends the round before the addresses are stored, and it logs nothing.
    return std::unexpected(std::string("data folder: neither XDG_DATA_HOME nor HOME is an absolute path"));
  };
  round(s);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(stored().ip, "10.9.9.9");
  EXPECT_EQ(stored().mac, std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Telemetry, UnreadableVolumeSendsZeroSpace) {
  configure(fake.root_url());
  pair();
  auto s = sources();
  // An unreadable volume reports 0.00 rather than stopping the round.
  s.volume_space = [](const std::filesystem::path&) -> std::expected<os::VolumeSpace, std::string> {
    return std::unexpected(std::string("statvfs /x: Permission denied"));
  };
  round(s);
  ASSERT_EQ(fake.reports(kCode).size(), 1u);
  EXPECT_EQ(fake.reports(kCode)[0].at("space"), "0.00");
  EXPECT_TRUE(log.contains("telemetry sent (space=0.00 GB"));
}

TEST_F(Telemetry, FailuresAreLoggedAndTheRoundEnds) {
  configure(fake.root_url());
  pair();
  const struct {
    int status;
    std::string logged;
  } cases[] = {
      {500, "warning telemetry: HTTP 500 Internal Server Error"},
      {404, "warning telemetry: HTTP 404 Not Found"},
      {302, "warning telemetry: HTTP 302 Found"},  // no Location: nothing to follow
      {599, "warning telemetry: HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // times = 1 makes the reply apply to one request only, so each round meets its own status.
    fake.on_action("SavePlayerInfo", Reply{.status = c.status, .body = "not read", .times = 1});
    round();
    ASSERT_FALSE(log.lines().empty());
    // Each failure logs the status with its reason phrase, and "<unknown status code>" for 599.
    EXPECT_EQ(log.lines().back(), c.logged);
  }
  // Exactly one request per round: no retry, and no redirect followed.
  EXPECT_EQ(fake.action_requests("SavePlayerInfo").size(), std::size(cases));
}

TEST_F(Telemetry, UnreachableCmsLogsTheTransportError) {
  std::string closed;
  {
    // Destroying the fake at the end of this block leaves its URL closed.
    FakeCms gone;
    ASSERT_TRUE(gone.start());
    closed = gone.root_url();
  }
  configure(closed);
  pair();
  round();
  ASSERT_EQ(log.lines().size(), 1u);
  // The transport error names the full request URL, query included.
  EXPECT_TRUE(log.lines()[0].starts_with("warning telemetry: error sending request for url (" + closed +
                                         "api/Player/SavePlayerInfo?space=123.46&"))
      << log.lines()[0];
  EXPECT_EQ(stored().ip, kAddresses.ip);  // stored all the same
}

TEST_F(Telemetry, NextRoundComes180SecondsAfterTheEndOfTheLast) {
  configure(fake.root_url());
  pair();
  testing_support::ManualSleeper sleeper;
  // The first round holds in its fact gathering until the test lets it go.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto s = sources();
  s.sleep = sleeper.fn();
  // Blocks fact gathering until the test releases it, which shows the pause is not begun while a
  // round is still running.
  s.os_text = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    return std::string("Linux 6.1.0 (u)");
  };
  services::start_telemetry(app, s);

  // Round one is under way: no pause has begun.
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    EXPECT_EQ(sleeper.pending(), 0u);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(fake.wait_for_requests("/api/Player/SavePlayerInfo", 1, 10s));
  ASSERT_TRUE(sleeper.wait_pending(1));

  // 179 s leaves the pause pending. The next second ends it and starts round two, so the 180 s are
  // counted from the end of the last round.
  sleeper.advance(179s);
  EXPECT_EQ(sleeper.pending(), 1u);  // not due yet
  sleeper.advance(1s);
  ASSERT_TRUE(fake.wait_for_requests("/api/Player/SavePlayerInfo", 2, 10s));
  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(180s);
  ASSERT_TRUE(fake.wait_for_requests("/api/Player/SavePlayerInfo", 3, 10s));
  ASSERT_TRUE(sleeper.wait_pending(1));  // round three is over

  const auto reports = fake.reports(kCode);
  ASSERT_EQ(reports.size(), 3u);
  // All three reports are identical, so startedAt does not change between rounds.
  for (const auto& r : reports) EXPECT_EQ(r, kFullReport);  // the start time stays the one taken at start
  EXPECT_EQ(log.count("telemetry sent"), 3u);
}

}  // namespace
