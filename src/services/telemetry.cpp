/*
 * Runs the player report. start_telemetry takes the start time once and spawns three detached
 * loops; telemetry_loop is the one defined here. Each round does its disk, interface and database
 * work in gather on the blocking pool. Only when an activation code is stored does it post the
 * report URL with no body and read just the response head. Every outcome is only logged, and
 * nothing is retried before the next round.
 */
#include "services/telemetry.h"

#include <optional>
#include <string_view>
#include <utility>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "logging/log.h"

namespace services {

namespace {

// The same target is used in update_tasks.cpp and update_trial.cpp, so report and update lines all
// log under it.
constexpr std::string_view kTarget = "vorlinax_app_lib::telemetry";

auto logger() { return logging::get(kTarget); }

// What a round learned before it sends anything.
struct Gathered {
  ReportFacts facts;
  std::optional<std::string> code;
};

// The blocking part of a round: disk, interfaces and database. None: no application-data folder.
std::optional<Gathered> gather(const shell::App& app, const std::string& started_at, const TelemetrySources& s) {
  auto dir = s.app_data_dir();
  // With no data folder the round stops here, so not even the addresses below are stored.
  if (!dir) return std::nullopt;
  Gathered g;
  g.facts.space_gb = free_space_gb(s.volume_space(*dir));
  g.facts.os = s.os_text();
  bool blocked = false;
  // PendingBlockedUpdate is optional; when it is not registered the version is reported as not
  // blocked.
  if (auto* pending = app.try_state<app::PendingBlockedUpdate>())
    blocked = pending->with([](const std::optional<std::string>& v) { return v.has_value(); });
  g.facts.version = report_version(blocked);
  g.facts.started_at = started_at;
  g.facts.addresses = s.addresses();
  db::Db& db = app.state<db::Db>();
  (void)db::set_ip_and_mac(db, g.facts.addresses.ip, g.facts.addresses.mac);
  g.code = db::load_activation_code(db);
  return g;
}

}  // namespace

void start_telemetry(const shell::App& app, TelemetrySources sources, UpdateSources updates) {
  // This is taken once here, so every round reports the same start time rather than its own.
  std::string started_at = util::rfc3339_utc(sources.clock());
  // The channel task shares the data-folder lookup but gets update_sleep, not the report pause.
  ChannelSources channel{sources.app_data_dir, sources.update_sleep};
  app.runtime().spawn("telemetry_loop", telemetry_loop(app, std::move(started_at), std::move(sources)));
  app.runtime().spawn("update_channel_task", update_channel_task(app, std::move(channel)));
  app.runtime().spawn("update_loop", update_loop(app, std::move(updates)));
}

shell::Task<void> telemetry_loop(shell::App app, std::string started_at, TelemetrySources sources) {
  for (;;) {
    co_await telemetry_round(app, started_at, sources);
    // The pause counts from the end of a round, so a slow send delays later rounds instead of
    // overlapping them.
    co_await sources.sleep(kReportInterval);
  }
}

shell::Task<void> telemetry_round(const shell::App& app, const std::string& started_at,
                                  const TelemetrySources& sources) {
  // The lambda captures by reference; this is sound only because the round awaits the job and the
  // loop keeps its arguments alive.
  auto job = [&app, &started_at, &sources] { return gather(app, started_at, sources); };
  std::optional<Gathered> g = co_await app.runtime().blocking(std::move(job));
  if (!g || !g->code) co_return;

  const std::string url = report_url(app.state<app::Config>().base_url, g->facts);
  cms::Request request = cms::Request::post(url);
  request.header("ActivationCode", *g->code).header("Content-Length", "0");
  // The answer's body is of no interest: the head says all.
  cms::Client::HeadFn on_head = [](const cms::ResponseHead&) { return false; };
  cms::Client::ChunkFn on_chunk = [](std::string_view) { return false; };
  auto head = co_await cms::fetch_streaming(app.runtime(), app.state<cms::HttpClient>().first, std::move(request),
                                            std::move(on_head), std::move(on_chunk));
  // There are three outcomes: a send failure logs the error text, a status outside 200–299 logs
  // status and phrase, and success logs the gathered facts with "-" for an unknown address.
  if (!head) {
    logger()->warn("telemetry: {}", head.error().text);
  } else if (head->status < 200 || head->status > 299) {
    logger()->warn("telemetry: HTTP {} {}", head->status, cms::reason_phrase(head->status));
  } else {
    const os::AddressPair& a = g->facts.addresses;
    logger()->info("telemetry sent (space={:.2f} GB, ip={}, mac={})", g->facts.space_gb, a.ip.value_or("-"),
                   a.mac.value_or("-"));
  }
}

}  // namespace services
