/*
 * Starts the scheduler service at boot. It first sets up a cron engine with the stored restart
 * job. It then runs a first reachability check whose result is stored, logged and announced, and
 * spawns a monitor task that keeps checking. SchedulerHooks in the app state, when present,
 * replace the check, sleep, event sink, respawn and cron timing, and each lookup falls back to the
 * real one. The monitor starts even when the cron job fails, and that failure is returned only
 * afterwards.
 */
#include "services/scheduler.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/queries.h"
#include "logging/log.h"
#include "shell/page_host.h"
#include "shell/restart.h"

namespace services {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::scheduler";

auto logger() { return logging::get(kTarget); }

const SchedulerHooks* hooks_of(const shell::App& app) { return app.try_state<SchedulerHooks>(); }

shell::EventSink& sink_of(const shell::App& app) {
  const SchedulerHooks* h = hooks_of(app);
  // Events go to the hooks' sink only when one is set; otherwise they go to the app's sink.
  return h && h->events ? *h->events : shell::event_sink(app);
}

shell::Task<bool> run_check(const shell::App& app) {
  const SchedulerHooks* h = hooks_of(app);
  auto checking = h && h->check ? h->check(app) : check_online(app);
  co_return co_await std::move(checking);
}

// The restart job on a fresh engine; the engine's error when any of its steps fails.
shell::Task<std::expected<std::string, cron::Error>> start_restart_job(const shell::App& app) {
  const SchedulerHooks* h = hooks_of(app);
  cron::Timing timing = h ? h->cron : cron::Timing{};
  // The clock is read before the engine is created, so the quiet start is measured from this
  // point.
  const util::SysTime started = timing.clock();
  auto creating = cron::Scheduler::create(app.runtime(), std::move(timing));
  auto scheduler = co_await std::move(creating);
  if (!scheduler) co_return std::unexpected(scheduler.error());

  auto stored = db::restart_cron(app.state<db::Db>());
  // A stored expression takes precedence over the default, and either may be in five-field form.
  std::string expression = effective_expression(stored ? *stored : std::string(kDefaultRestartCron));

  auto job = cron::Job::build(expression, [app] { restart_cron_job(app); });
  if (!job) co_return std::unexpected(job.error());
  // Matching instants before started + kRestartQuietStart are skipped, and the first one at or
  // after it fires.
  job->hold_until(started + kRestartQuietStart);
  // Both warnings are advisory; the job is added either way.
  if (!cron::next_after(job->schedule(), started))
    logger()->warn("restart '{}' never fires: no scheduled restart", expression);
  else if (cron::firings_per_hour(job->schedule()) > 1)
    logger()->warn("restart '{}' fires more than once an hour; a restart never comes in a process's first {} s",
                   expression, kRestartQuietStart.count());
  if (auto added = scheduler->add(std::move(*job)); !added) co_return std::unexpected(added.error());
  auto starting = scheduler->start();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(started.error());
  co_return expression;
}

}  // namespace

std::string effective_expression(std::string_view raw) {
  // Five fields lack seconds, so "0" is put in front: "0 5 * * *" becomes "0 0 5 * * *", second 0
  // of 05:00. Other field counts, including one-word forms such as "@daily", pass unchanged for
  // the parser to judge.
  if (cron::split_fields(raw).size() == 5) return fmt::format("0 {}", raw);
  return std::string(raw);
}

shell::Task<std::expected<void, std::string>> start_scheduler(shell::App app) {
  auto starting = start_restart_job(app);
  const std::expected<std::string, cron::Error> job = co_await std::move(starting);
  if (job)
    logger()->info("scheduler started (restart='{}', online check {}s online / {}s offline)", *job,
                   kOnlinePause.count(), kOfflinePause.count());

  auto checking = run_check(app);
  const bool online = co_await std::move(checking);
  // The boot result is stored without comparison, and the monitor compares later results against
  // it.
  if (auto* state = app.try_state<app::OnlineState>()) state->set(online);
  if (online)
    logger()->info("network: online at boot");
  else
    logger()->warn("network: offline at boot");
  (void)sink_of(app).try_emit(kOnlineEvent, nlohmann::ordered_json(online));
  // The boot result seeds the monitor, so its first pause already matches the current status.
  app.runtime().spawn("network_monitor", network_monitor(app, online));

  if (!job) co_return std::unexpected(std::string(cron::error_text(job.error())));
  co_return std::expected<void, std::string>{};
}

void restart_cron_job(const shell::App& app) {
  logger()->info("scheduled restart firing (5 AM cron)");
  const SchedulerHooks* h = hooks_of(app);
  if (h && h->respawn)
    h->respawn();
  else
    shell::respawn();
}

shell::Task<bool> check_online(shell::App app) {
  const auto* http = app.try_state<cms::HttpClient>();
  const auto* config = app.try_state<app::Config>();
  if (!http || !config) co_return false;
  // Sends one HEAD request to the configured base URL. Any value the fetch returns counts as
  // online, and a missing client or config counts as offline.
  auto sending = cms::fetch(app.runtime(), http->first, cms::Request::head(config->base_url));
  auto answer = co_await std::move(sending);
  co_return answer.has_value();
}

shell::Task<void> network_monitor(shell::App app, bool last) {
  for (;;) {
    // Hooks are looked up each round, so the sleep function can change between rounds.
    const SchedulerHooks* h = hooks_of(app);
    shell::SleepFn sleep = h ? h->sleep : shell::real_sleep();
    // An online result waits kOnlinePause before the next check, an offline one kOfflinePause.
    auto pause = sleep(last ? kOnlinePause : kOfflinePause);
    co_await std::move(pause);

    auto checking = run_check(app);
    const bool online = co_await std::move(checking);
    if (auto* state = app.try_state<app::OnlineState>()) {
      // Compared, logged and stored under the lock; announced after it.
      const bool changed = state->with([&](std::optional<bool>& stored) {
        // A result equal to the stored one changes nothing, so it is neither logged nor announced.
        if (stored == online) return false;
        if (online)
          logger()->info("network: restored");
        else
          logger()->warn("network: lost");
        stored = online;
        return true;
      });
      if (changed) {
        if (auto sent = sink_of(app).try_emit(kOnlineEvent, nlohmann::ordered_json(online)); !sent)
          logger()->warn("emit online_status_change: {}", sent.error());
      }
    }
    // last follows every result even without OnlineState, so the choice of pause never depends on
    // that state.
    last = online;
  }
}

}  // namespace services
