/*
 * Tests the scheduler service: how a restart expression gains a seconds field, how check_online
 * judges the CMS reachable, and what start_scheduler sets going (boot check, online monitor and
 * restart job). Harness builds one app with a real database, a recording event sink, a manual
 * clock and a manual cron sleeper. It installs SchedulerHooks whose check answers from a scripted
 * deque, so each test controls every answer, pause and instant. CountingSleeper records each
 * monitor pause and parks the monitor after a set count, so no further checks run once a test has
 * what it needs.
 */
#include "services/scheduler.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/statement.h"
#include "fake_cms/fake_cms.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/recording_sink.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;
using testing_support::run_task;

namespace {

// Log target that LogLines captures; assertions match captured lines in the form "level message".
constexpr std::string_view kTarget = "vorlinax_app_lib::scheduler";

// Builds a UTC time point from calendar fields, e.g. utc(2026, 3, 10, 2, 30) is 02:30:00 on 10
// March 2026.
util::SysTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return util::SysTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(SecondsRule, FiveFieldsGetASecondZeroInFront) {
  // Only exactly five whitespace-separated fields gain "0 " in front, and the raw spacing is kept:
  // " 30 2 * * * " becomes "0  30 2 * * * ". Six or seven fields, the empty string, four fields
  // and "@daily" come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"0 5 * * *", "0 0 5 * * *"},
      {"30\t2  * * *", "0 30\t2  * * *"},
      {" 30 2 * * * ", "0  30 2 * * * "},
      {"0 30 2 * * *", "0 30 2 * * *"},
      {"0 30 2 * * * 2030", "0 30 2 * * * 2030"},
      {"", ""},
      {"5 * * *", "5 * * *"},
      {"@daily", "@daily"},
  };
  for (const auto& [raw, effective] : cases) EXPECT_EQ(services::effective_expression(raw), effective) << raw;
  // The strings left unchanged must then fail to parse, so rejecting them is the parser's job and
  // not effective_expression's.
  for (const char* refused : {"", "5 * * *"})
    EXPECT_FALSE(services::cron::parse_schedule(services::effective_expression(refused))) << refused;
}

// ---- check_online against the fake CMS ----------------------------------------------------------

struct CheckOnline : ::testing::Test {
  // Each fixture owns its own runtime, and TearDown stops it so no spawned task outlives the
  // fixture.
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  FakeCms fake;

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    cms::HttpSettings http;
    http.connect_timeout = 2s;
    http.total_timeout = 3s;
    // Short connect and total timeouts bound how long an unanswered check can hold a test.
    app.manage_once<cms::HttpClient>(cms::build_http_client(http, [](const std::string&) { return std::nullopt; }));
  }
  void TearDown() override { rt->stop(); }

  // manage_once installs Config for this app, so a test calls configure once. The offline test
  // builds a fresh App for each URL instead of reconfiguring.
  void configure(std::string base_url) {
    app::Config config;
    config.base_url = std::move(base_url);
    app.manage_once<app::Config>(config);
  }
};

TEST_F(CheckOnline, AnyAnswerIsOnlineAndOnlyHeadGoesToBaseUrl) {
  configure(fake.root_url() + "api/");
  // Every status, even 500 or 502, counts as online. Each check must send exactly one bodiless
  // HEAD to the base URL itself, with no ActivationCode header.
  for (int status : {200, 404, 500, 502}) {
    fake.clear_replies();
    fake.clear_requests();
    fake.on("/api/", Reply{.status = status});
    EXPECT_TRUE(run_task(*rt, services::check_online(app))) << status;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u) << status;
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].target, "/api/");
    EXPECT_FALSE(seen[0].header("ActivationCode"));
    EXPECT_TRUE(seen[0].body.empty());
  }
}

TEST_F(CheckOnline, NoAnswerOrNoUrlIsOffline) {
  // A fake that is started and then stopped leaves a URL whose port no longer answers, so this is
  // a connection failure rather than an HTTP status.
  FakeCms closed;
  ASSERT_TRUE(closed.start());
  const std::string closed_url = closed.root_url();
  closed.stop();
  configure(closed_url);
  EXPECT_FALSE(run_task(*rt, services::check_online(app)));

  app::Config config;
  // Malformed, schemeless, non-HTTP and hostless URLs must each report offline. The untouched
  // fixture fake then shows that no request reached it.
  for (const char* url : {"not a url", "127.0.0.1:1/api/", "ftp://127.0.0.1/", "http://"}) {
    shell::App one{rt};
    // Each throwaway App shares the fixture's HTTP client but gets its own Config.
    one.manage_once<cms::HttpClient>(app.state<cms::HttpClient>());
    config.base_url = url;
    one.manage_once<app::Config>(config);
    EXPECT_FALSE(run_task(*rt, services::check_online(one))) << url;
  }
  EXPECT_TRUE(fake.requests().empty());

  shell::App bare{rt};  // neither HttpClient nor Config
  // Missing state yields false rather than an error or a crash.
  EXPECT_FALSE(run_task(*rt, services::check_online(bare)));
}

// ---- start_scheduler and the monitor -----------------------------------------------------------

// Records each pause; the first `allow` end at once, later ones park the task for good.
class CountingSleeper {
 public:
  explicit CountingSleeper(std::size_t allow) : allow_(allow) {}
  // The returned function captures this, so the sleeper must outlive every task that holds it.
  shell::SleepFn fn() {
    return [this](steady_clock::duration d) { return sleep(this, d); };
  }
  std::vector<seconds> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Polls every 5 ms for up to 10 s until at least n pauses have been recorded.
  bool wait_for(std::size_t n) const {
    return testing_support::eventually([&] { return seen().size() >= n; }, 10s, 5ms);
  }

 private:
  // Records under the lock and sleeps outside it. Pauses 1 to allow end after 1 ms, and every
  // later one sleeps 24 h. With allow 4, the fifth pause parks the monitor, so no sixth check runs
  // during the test.
  static shell::Task<void> sleep(CountingSleeper* self, steady_clock::duration d) {
    bool park;
    {
      std::lock_guard lock(self->mutex_);
      // Truncated to whole seconds so comparisons against 60s and 10s are exact.
      self->seen_.push_back(duration_cast<seconds>(d));
      park = self->seen_.size() > self->allow_;
    }
    co_await shell::sleep_for(park ? steady_clock::duration(24h) : steady_clock::duration(1ms));
  }
  std::size_t allow_;
  mutable std::mutex mutex_;
  std::vector<seconds> seen_;
};

// One application with a real database, a recording sink and scripted checks.
struct Harness {
  testing_support::TempDir dir;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  std::shared_ptr<testing_support::RecordingSink> sink = std::make_shared<testing_support::RecordingSink>();
  testing_support::LogLines log{kTarget};
  // Every test starts the cron clock at 12:00 UTC on 10 March 2026 unless it sets another instant.
  testing_support::ManualClock clock{utc(2026, 3, 10, 12, 0)};
  testing_support::ManualSleeper cron_sleeper;
  // Written from the respawn hook on runtime threads, hence atomic.
  std::atomic<int> respawns{0};
  std::atomic<bool> fired_line_before_respawn{false};

  // The check's answers in order (the boot check first); the value OnlineState held at each.
  std::mutex mutex;
  std::deque<bool> answers;
  std::vector<std::optional<bool>> state_at_check;

  Harness() {
    app.manage_once<app::OnlineState>();
    // Opened inside the temp dir. A constructor cannot use ASSERT, so a failure throws.
    auto database = db::open_database(dir / "qvplayer.db");
    if (!database) throw std::runtime_error(database.error());
    app.manage_once<db::Db>(std::move(*database));
  }
  ~Harness() { rt->stop(); }

  // Runs raw SQL under the Db lock. The ASSERT only returns from sql, so the calling test goes on.
  void sql(const std::string& statements) {
    auto lock = app.state<db::Db>().lock();
    auto done = db::run([&] { lock.conn().exec(statements); });
    ASSERT_TRUE(done) << done.error();
  }

  // Replaces the answer script and installs the hooks. It must run before start(), which reads
  // them.
  services::SchedulerHooks& hooks(shell::SleepFn monitor_sleep, std::deque<bool> script) {
    answers = std::move(script);
    auto& h = app.manage_once<services::SchedulerHooks>();
    h.events = sink;
    h.respawn = [this] {
      // Records whether the firing line was already logged when respawn ran, so tests can check
      // that ordering.
      fired_line_before_respawn = log.contains("scheduled restart firing (5 AM cron)");
      ++respawns;
    };
    h.check = [this](shell::App a) -> shell::Task<bool> {
      std::optional<bool> answer;
      {
        std::lock_guard lock(mutex);
        // Captures OnlineState as the check begins, i.e. the result of the previous check or
        // nullopt at boot.
        state_at_check.push_back(a.state<app::OnlineState>().get());
        if (!answers.empty()) {
          answer = answers.front();
          answers.pop_front();
        }
      }
      // Parks once the script is used up.
      if (!answer) {
        // Once the script is empty the check parks, so value_or(false) is not reached within a
        // test.
        auto wait = shell::sleep_for(24h);
        co_await std::move(wait);
      }
      co_return answer.value_or(false);
    };
    h.sleep = std::move(monitor_sleep);
    // The restart job reads the manual clock and waits on cron_sleeper, separately from the
    // monitor's sleep.
    h.cron = {.clock = clock.fn(), .sleep = cron_sleeper.fn()};
    return h;
  }

  // Runs start_scheduler to completion on the runtime and returns its result.
  std::expected<void, std::string> start() { return run_task(*rt, services::start_scheduler(app)); }
};

struct Start : ::testing::Test, Harness {};

TEST_F(Start, MonitorPausesByLastResultAndAnnouncesOnlyChanges) {
  CountingSleeper sleeper(4);
  // Trace: boot true then 60 s; true then 60 s; false then 10 s; false then 10 s; true then 60 s.
  // Only changes emit events (boot true, then false, then true), and the fifth pause parks.
  hooks(sleeper.fn(), {true, true, false, false, true});
  ASSERT_TRUE(start());
  EXPECT_TRUE(log.contains("info network: online at boot"));
  ASSERT_TRUE(sleeper.wait_for(5));
  EXPECT_EQ(sleeper.seen(), (std::vector<seconds>{60s, 60s, 10s, 10s, 60s}));

  EXPECT_EQ(sink->events(), (std::vector<std::string>{"qv:online-status-change true", "qv:online-status-change false",
                                                      "qv:online-status-change true"}));
  EXPECT_EQ(log.count("network: lost"), 1u);
  EXPECT_TRUE(log.contains("warning network: lost"));
  EXPECT_TRUE(log.contains("info network: restored"));
  EXPECT_EQ(app.state<app::OnlineState>().get(), true);
  std::lock_guard lock(mutex);
  // Before the boot check nothing is known; each later check sees the result before it.
  EXPECT_EQ(state_at_check, (std::vector<std::optional<bool>>{std::nullopt, true, true, false, false}));
}

TEST_F(Start, OfflineBootWaitsTenSeconds) {
  // With allow 0, the very first pause parks, so only the boot check runs.
  CountingSleeper sleeper(0);
  hooks(sleeper.fn(), {false});
  ASSERT_TRUE(start());
  ASSERT_TRUE(sleeper.wait_for(1));
  EXPECT_EQ(sleeper.seen(), std::vector<seconds>{10s});
  EXPECT_TRUE(log.contains("warning network: offline at boot"));
  EXPECT_EQ(sink->events(), std::vector<std::string>{"qv:online-status-change false"});
  EXPECT_EQ(app.state<app::OnlineState>().get(), false);
}

TEST(RestartExpression, FromTheDatabaseWithTheSecondsRule) {
  struct Case {
    std::string setup;
    std::string expected;  // the start line's expression, or the error
  };
  // A missing row or a NULL column falls back to the same default as the schema. Five fields gain
  // the seconds field. An empty or four-field value makes start fail with "ParseSchedule" and no
  // start line.
  const Case cases[] = {
      {"", "restart='0 0 5 * * *'"},  // the schema's default
      {"DELETE FROM Player", "restart='0 0 5 * * *'"},
      {"UPDATE Player SET RestartCron = NULL WHERE Id = 1", "restart='0 0 5 * * *'"},
      {"UPDATE Player SET RestartCron = '30\t2  * * *' WHERE Id = 1", "restart='0 30\t2  * * *'"},
      {"UPDATE Player SET RestartCron = '0 0 3 * * * 2030' WHERE Id = 1", "restart='0 0 3 * * * 2030'"},
      {"UPDATE Player SET RestartCron = '' WHERE Id = 1", "ParseSchedule"},
      {"UPDATE Player SET RestartCron = '5 * * *' WHERE Id = 1", "ParseSchedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    Harness h;  // start_scheduler runs once per process
    if (!c.setup.empty()) h.sql(c.setup);
    CountingSleeper sleeper(0);
    h.hooks(sleeper.fn(), {true});
    auto started = h.start();
    if (c.expected == "ParseSchedule") {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), "ParseSchedule");
      EXPECT_FALSE(h.log.contains("scheduler started"));
    } else {
      ASSERT_TRUE(started) << started.error();
      // The start line also reports both monitor periods.
      EXPECT_TRUE(h.log.contains("info scheduler started (" + c.expected + ", online check 60s online / 10s offline)"))
          << (h.log.lines().empty() ? "" : h.log.lines().front());
    }
    // The boot check, its event and the monitor come all the same.
    EXPECT_TRUE(h.log.contains("info network: online at boot"));
    // Even when start fails, the boot check has already run, emitted its event and started the
    // monitor.
    EXPECT_EQ(h.sink->events(), std::vector<std::string>{"qv:online-status-change true"});
    EXPECT_EQ(h.app.state<app::OnlineState>().get(), true);
    EXPECT_TRUE(sleeper.wait_for(1));
  }
}

TEST_F(Start, TheJobLogsAndRespawnsAtTheMatchingInstant) {
  // Stored as five fields and run as '0 30 2 * * *'.
  sql("UPDATE Player SET RestartCron = '30 2 * * *' WHERE Id = 1");
  // The process start falls at 02:28:30, 90 s before the match, so the first-minute rule does not
  // apply.
  clock.set(utc(2026, 3, 10, 2, 28, 30));
  CountingSleeper sleeper(0);
  hooks(sleeper.fn(), {true});
  ASSERT_TRUE(start());
  ASSERT_TRUE(cron_sleeper.wait_pending(1));
  EXPECT_EQ(respawns, 0);
  // The job wakes only when the manual sleeper advances. It then reads the new clock, finds the
  // matching instant and fires once.
  clock.set(utc(2026, 3, 10, 2, 30, 0));
  cron_sleeper.advance(60s);
  ASSERT_TRUE(testing_support::eventually([&] { return respawns == 1; }, 5s, 5ms));
  EXPECT_TRUE(fired_line_before_respawn);
  EXPECT_EQ(log.count("info scheduled restart firing (5 AM cron)"), 1u);
}

TEST_F(Start, NoScheduledRestartInTheFirstMinuteOfAProcess) {
  // Every second matches, so only the first-minute rule can hold the restart back.
  sql("UPDATE Player SET RestartCron = '* * * * * *' WHERE Id = 1");
  const util::SysTime began = utc(2026, 3, 10, 12, 0, 0);
  clock.set(began);
  CountingSleeper sleeper(0);
  hooks(sleeper.fn(), {true});
  ASSERT_TRUE(start());
  // Seconds 1 to 59 each wake the job at a matching instant within 60 s of start, and none may
  // respawn.
  for (int s = 1; s < 60; ++s) {
    ASSERT_TRUE(cron_sleeper.wait_pending(1)) << s;
    clock.set(began + seconds(s));
    cron_sleeper.advance(60s);
  }
  ASSERT_TRUE(cron_sleeper.wait_pending(1));
  EXPECT_EQ(respawns, 0) << "a restart within the first 60 s";
  // At exactly 60 s after start the restart is allowed and fires.
  clock.set(began + 60s);
  cron_sleeper.advance(60s);
  ASSERT_TRUE(testing_support::eventually([&] { return respawns == 1; }, 5s, 5ms));
  // This expression also gets the frequency warning once at start, not on each wake.
  EXPECT_EQ(log.count("warning restart '* * * * * *' fires more than once an hour"), 1u);
}

TEST(RestartExpression, ThoseThatNeverFireOrFireOftenAreWarnedOnceAtStart) {
  const struct {
    const char* cron;
    const char* warning;  // empty: none
  } cases[] = {
      {"0 0 5 * * 7/2", "warning restart '0 0 5 * * 7/2' never fires: no scheduled restart"},
      {"0 0 5 31 2 *", "warning restart '0 0 5 31 2 *' never fires: no scheduled restart"},
      {"0 0 5 * * * 2020", "warning restart '0 0 5 * * * 2020' never fires: no scheduled restart"},
      {"*/10 * * * * *", "warning restart '*/10 * * * * *' fires more than once an hour"},
      {"0 0,30 * * * *", "warning restart '0 0,30 * * * *' fires more than once an hour"},
      {"0 0 * * * *", ""},
      {"0 30 2 * * *", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    Harness h;
    h.sql(fmt::format("UPDATE Player SET RestartCron = '{}' WHERE Id = 1", c.cron));
    CountingSleeper sleeper(0);
    h.hooks(sleeper.fn(), {true});
    ASSERT_TRUE(h.start());
    std::vector<std::string> warnings;
    for (const auto& line : h.log.lines())
      if (line.starts_with("warning restart")) warnings.push_back(line);
    // An empty warning string means no restart warning may be logged.
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

}  // namespace
