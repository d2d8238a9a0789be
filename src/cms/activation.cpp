/*
 * Pairs the player with the CMS and keeps the page in step with the pairing state. activation_task
 * loads the stored code or asks GetNewPlayer for one, retrying with doubling pauses, then polls
 * GetPlayer forever. Each record is copied in through apply_player_record, and each change is
 * reported through emit_activation_state, which stores the state before sending it. The first
 * enabled answer starts the sync loop, guarded to once per process. reset_and_respawn clears
 * stored CMS data, content folders and web-engine data, then calls the respawn hook.
 */
#include "cms/activation.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/boot_progress.h"
#include "app/config.h"
#include "cms/cms.h"
#include "cms/http.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "logging/log.h"
#include "os/folders.h"
#include "shell/page_host.h"

namespace cms {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::activation";

auto logger() { return logging::get(kTarget); }

// The length in bytes of the UTF-8 sequence that starts with c (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
  // F0–F4 lead four-byte sequences. F5–FF, continuation bytes 80–BF, C0 and C1 all count as single
  // stray bytes.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// A name for log lines, so an absent name can be told from an empty one.
std::string log_name(const std::optional<std::string>& name) {
  return name ? fmt::format("\"{}\"", *name) : std::string("none");
}

std::string masked_display(std::string_view code) { return format_activation_code(mask_activation_code(code)); }

// Null when set-up registered no PairingHooks; the helpers below then fall back to defaults.
const PairingHooks* hooks_of(const shell::App& app) { return app.try_state<PairingHooks>(); }

shell::EventSink& sink_of(const shell::App& app) {
  const PairingHooks* h = hooks_of(app);
  // A null hook sink falls back to the app's own sink, as does an absent PairingHooks.
  return h && h->events ? *h->events : shell::event_sink(app);
}

void emit_connecting(const shell::App& app) {
  app::emit_boot_progress(app, sink_of(app), app::BootStage::connecting);
}

// One sync loop per process: a second start (after re-pairing) leaves the running loop, which
// reads the new code from the database at its next pass.
void start_sync_once(const shell::App& app) {
  auto* h = app.try_state<PairingHooks>();
  if (!h || !h->start_sync) {
    logger()->warn("sync loop: no starter wired in");
    return;
  }
  // exchange returns the previous flag, so among concurrent callers only the first sees false and
  // starts the loop.
  if (h->sync_started.exchange(true)) {
    logger()->debug("sync loop already running");
    return;
  }
  h->start_sync(app);
}

shell::Task<void> pause(const shell::App& app, std::chrono::seconds d) {
  const PairingHooks* h = hooks_of(app);
  // The hook's sleep is used when present, so pauses can be shortened or recorded.
  shell::SleepFn sleep = h ? h->sleep : shell::real_sleep();
  auto waiting = sleep(d);
  co_await std::move(waiting);
}

PairingTimes times_of(const shell::App& app) {
  const PairingHooks* h = hooks_of(app);
  // Without hooks the defaults apply: 10 s polls, 120 s once enabled, and retries from 10 s up to
  // 300 s.
  return h ? h->times : PairingTimes{};
}

// GetNewPlayer once: the new code, or none (the error is shown and logged).
shell::Task<std::optional<std::string>> request_activation_code(shell::App app) {
  HttpClient http = app.state<HttpClient>();
  const std::string base_url = app.state<app::Config>().base_url;
  emit_activation_state(app, app::activation::Booting{});
  auto asked = get_new_player(app.runtime(), http, base_url);
  auto player = co_await std::move(asked);
  if (!player) {
    logger()->error("GetNewPlayer failed: {}", player.error().text);
    emit_activation_state(app, app::activation::Error{
                                   fmt::format("Could not request activation code: {}", player.error().text),
                                   std::nullopt});
    co_return std::nullopt;
  }
  // A failure to store the new player is only logged; the code is still shown and returned.
  if (auto stored = db::upsert_player(app.state<db::Db>(), *player); !stored)
    logger()->warn("upsert_player: {}", stored.error());
  logger()->info("got new code {}", masked_display(player->ActivationCode));
  emit_activation_state(app, app::activation::Activating{player->ActivationCode,
                                                         format_activation_code(player->ActivationCode),
                                                         player->Name});
  co_return player->ActivationCode;
}

// GetNewPlayer until it gives a code: a player started before its network is up still pairs.
shell::Task<std::string> obtain_activation_code(shell::App app) {
  const PairingTimes times = times_of(app);
  std::chrono::seconds wait = times.retry_first;
  for (;;) {
    auto asked = request_activation_code(app);
    if (auto code = co_await std::move(asked)) co_return *code;
    auto waiting = pause(app, wait);
    co_await std::move(waiting);
    // With the default times the pauses run 10, 20, 40, 80, 160 s, then 300 s from then on,
    // because 320 is capped.
    wait = std::min(wait * 2, times.retry_max);
  }
}

std::uint64_t minutes_to_seconds(std::int64_t minutes) {
  const auto m = static_cast<std::uint64_t>(minutes);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of overflowing: any count above max/60 gives the maximum, while 15 minutes
  // gives 900 s.
  return m > kMax / 60 ? kMax : m * 60;
}

}  // namespace

std::string format_activation_code(std::string_view code) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < code.size();) {
    // len is clamped to the bytes left, so a truncated sequence at the end is copied as one
    // character and nothing past the view is read.
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(code[i])), code.size() - i);
    // count is in characters, not bytes: "ABCDEFG" gives "ABC-DEF-G", and a two-byte letter still
    // counts once.
    if (count > 0 && count % 3 == 0) out.push_back('-');
    out.append(code.substr(i, len));
    i += len;
    ++count;
  }
  return out;
}

std::string mask_activation_code(std::string_view code) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < code.size();) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(code[i])), code.size() - i);
    // For "ABCDEF" the result is "AB****", which masked_display then groups as "AB*-***".
    if (count < 2)
      out.append(code.substr(i, len));
    else
      out.push_back('*');
    i += len;
    ++count;
  }
  return out;
}

nlohmann::ordered_json activation_state_json(const app::Activation& state) {
  // Absent optionals become JSON null, so each key of a variant is present even when its value is
  // missing.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, app::activation::Booting>) {
          j["status"] = "booting";
        } else if constexpr (std::is_same_v<S, app::activation::Activating>) {
          j["status"] = "activating";
          j["code"] = s.code;
          j["formatted"] = s.formatted;
          j["name"] = opt(s.name);
        } else if constexpr (std::is_same_v<S, app::activation::Ready>) {
          j["status"] = "ready";
          j["code"] = s.code;
          j["name"] = opt(s.name);
        } else {
          j["status"] = "error";
          j["message"] = s.message;
          j["code"] = opt(s.code);
        }
      },
      state);
  return j;
}

void emit_activation_state(const shell::App& app, app::Activation state) {
  // The payload is built before state is moved into the store, because the moved-from state cannot
  // be serialised.
  const nlohmann::ordered_json payload = activation_state_json(state);
  // Stored first, so current_activation_state reflects the change even when the send fails.
  app.state<app::ActivationState>().set(std::move(state));
  if (auto sent = sink_of(app).try_emit(kActivationEvent, payload); !sent)
    logger()->warn("emit activation_state: {}", sent.error());
}

app::Activation current_activation_state(const shell::App& app) { return app.state<app::ActivationState>().get(); }

std::expected<void, std::string> apply_player_record(const shell::App& app, const records::Player& player) {
  if (auto stored = db::upsert_player(app.state<db::Db>(), player); !stored) return std::unexpected(stored.error());
  // The session is set only after the database write succeeds, and only if SessionInfo is
  // registered.
  if (auto* session = app.try_state<app::SessionInfo>()) session->set(player.SessionId);
  const auto* config = app.try_state<app::Config>();
  const bool overridden = config && config->playlist_check_timeout.has_value();
  // An interval set in Config wins over the server's value. A missing, zero or negative server
  // value leaves the interval as it is. Minutes become seconds, so 15 becomes 900.
  if (!overridden && player.PlaylistCheckTimeout && *player.PlaylistCheckTimeout > 0) {
    if (auto* interval = app.try_state<app::PlaylistCheckTimeout>())
      interval->set(minutes_to_seconds(*player.PlaylistCheckTimeout));
  }
  return {};
}

std::expected<void, std::string> reset_and_respawn(const shell::App& app, const std::string& code) {
  if (auto stored = db::store_activation_code(app.state<db::Db>(), code); !stored)
    return std::unexpected(stored.error());
  // From here on, failures are logged but do not stop the reset, because the code is already
  // stored for the respawned process.
  if (auto wiped = db::wipe_cms_state(app.state<db::Db>()); !wiped) logger()->warn("wipe_cms_state: {}", wiped.error());

  if (auto data = os::app_data_dir()) {
    const fs::path slides = *data / "slides";
    std::error_code ec;
    if (fs::exists(slides, ec)) {
      fs::remove_all(slides, ec);
      if (ec) logger()->warn("remove slides dir {}: {}", slides.string(), ec.message());
    }
    ec.clear();
    // The slides folder is recreated empty, while proxy-cache is only deleted.
    fs::create_directories(slides, ec);
    if (ec) logger()->warn("recreate slides dir: {}", ec.message());
    const fs::path proxy_cache = *data / "proxy-cache";
    ec.clear();
    if (fs::exists(proxy_cache, ec)) {
      fs::remove_all(proxy_cache, ec);
      if (ec) logger()->warn("remove proxy cache: {}", ec.message());
    }
  }
  // What pages stored in the web engine (storage, cookies, cached media) goes with the content.
  for (auto dir : {os::web_data_dir(), os::web_cache_dir()}) {
    if (!dir) continue;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) logger()->warn("remove web data {}: {}", dir->string(), ec.message());
  }

  // An empty code means the successor asks GetNewPlayer for a fresh one.
  if (!code.empty())
    logger()->info("activation code set to {}; respawning", masked_display(code));
  else
    logger()->info("reset complete; respawning (will request new code)");
  // Flushed before the respawn hook so that buffered log lines are not lost if the hook ends the
  // process.
  logging::flush();
  if (const PairingHooks* h = hooks_of(app); h && h->respawn) h->respawn();
  return {};
}

shell::Task<void> activation_task(shell::App app) {
  HttpClient http = app.state<HttpClient>();
  const std::string base_url = app.state<app::Config>().base_url;
  db::Db& db = app.state<db::Db>();
  const PairingTimes times = times_of(app);

  // A failed load is treated like an absent code, which leads to a first boot.
  std::string code = db::load_activation_code(db).value_or("");
  const db::EnabledAndName stored = db::player_enabled_and_name(db);
  bool activated = false;

  if (!code.empty()) {
    // An enabled stored player shows Ready and starts sync without waiting for the CMS, so cached
    // content plays while offline.
    if (stored.enabled) {
      logger()->info("warm boot ready (offline-tolerant) code={} name={}", masked_display(code), log_name(stored.name));
      emit_activation_state(app, app::activation::Ready{code, stored.name});
      emit_connecting(app);
      start_sync_once(app);
    } else {
      logger()->info("warm boot with code {} (not yet activated)", masked_display(code));
    }
    activated = stored.enabled;
  } else {
    auto obtained = obtain_activation_code(app);
    code = co_await std::move(obtained);
  }

  bool just_replaced = false;
  for (;;) {
    auto polled = get_player(app.runtime(), http, base_url, code);
    auto answer = co_await std::move(polled);

    // Only 401 and 404 reject the code itself; other errors keep the code and retry after the
    // normal pause.
    if (!answer && (answer.error().status == 401 || answer.error().status == 404)) {
      logger()->warn("server rejected code; requesting new one");
      (void)db::store_activation_code(db, "");
      // A fresh code rejected at once: wait the normal pause rather than create CMS players in
      // a tight loop.
      if (just_replaced) {
        auto waiting = pause(app, times.poll);
        co_await std::move(waiting);
      }
      auto obtained = obtain_activation_code(app);
      code = co_await std::move(obtained);
      activated = false;
      // Marks that the next poll tests a fresh code, so a second rejection in a row pauses before
      // calling GetNewPlayer again.
      just_replaced = true;
      continue;
    }
    just_replaced = false;

    if (answer) {
      const records::Player& p = *answer;
      (void)apply_player_record(app, p);
      if (p.IsEnabled) {
        emit_activation_state(app, app::activation::Ready{p.ActivationCode, p.Name});
        // Ready is re-emitted on each enabled poll, but connecting progress and the sync start
        // happen only on the first enabled answer.
        if (!activated) {
          logger()->info("player activated: id={} name={}", p.Id, log_name(p.Name));
          emit_connecting(app);
          start_sync_once(app);
          activated = true;
        }
      } else {
        emit_activation_state(app, app::activation::Activating{p.ActivationCode,
                                                               format_activation_code(p.ActivationCode), p.Name});
      }
    } else if (std::holds_alternative<app::activation::Ready>(current_activation_state(app))) {
      // Once Ready is showing, a failed poll leaves it in place instead of replacing cached
      // content with an error.
      logger()->warn("activation poll error (suppressed; cached content showing): {}", answer.error().text);
    } else {
      logger()->warn("activation poll error: {}", answer.error().text);
      emit_activation_state(app, app::activation::Error{answer.error().text, code});
    }

    // By default, enabled players poll every 120 s and others every 10 s.
    auto waiting = pause(app, activated ? times.enabled_poll : times.poll);
    co_await std::move(waiting);
  }
}

}  // namespace cms
