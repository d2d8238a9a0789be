/*
 * Implements the operator dialog commands on top of the OS helpers, the database and the
 * application's state. The reading commands gather values from several sources into one view. The
 * database lock is held only for the player, playlist and info queries. The commands that change
 * the player follow one order: validate, then persist or reset, then flush logs where needed, then
 * call the injected respawn. So on invalid input nothing is written and no restart happens. The
 * opener and the address lookup come from PlayerEnv, and a missing respawn or address hook simply
 * does nothing.
 */
#include "commands/player_commands.h"

#include <map>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/hours.h"
#include "app/managed_state.h"
#include "cms/activation.h"
#include "db/queries.h"
#include "db/statement.h"
#include "logging/log.h"
#include "os/folders.h"
#include "os/process.h"
#include "shell/window.h"
#include "util/identity.h"
#include "util/quoted.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vorlinax_app_lib::commands";
constexpr std::array<std::string_view, 7> kDayNames = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
constexpr std::array<std::string_view, 3> kModes = {"off", "black", "sleep"};

auto logger() { return logging::get(kTarget); }

// One row of optional text columns; all none when there is no row or the read fails.
template <std::size_t N>
std::array<std::optional<std::string>, N> read_texts(SQLite::Database& conn, const char* query) {
  auto row = db::run([&] {
    std::array<std::optional<std::string>, N> out;
    SQLite::Statement st(conn, query);
    // Columns are read by position, so the query's column order fixes the order of the array.
    if (!st.executeStep()) return out;
    for (std::size_t i = 0; i < N; ++i) out[i] = db::read_opt_text(st, static_cast<int>(i));
    return out;
  });
  return row ? *row : std::array<std::optional<std::string>, N>{};
}

std::expected<fs::path, std::string> place_path(Place place) {
  switch (place) {
    case Place::log_folder:
      return os::log_dir();
    case Place::app_folder:
      return os::app_data_dir();
    case Place::env_file: {
      auto dir = os::app_data_dir();
      // The folder resolver's error passes through unchanged.
      if (!dir) return dir;
      return *dir / ".env";
    }
  }
  // Reached only for a value outside the three enumerators handled above.
  return std::unexpected(std::string("unknown place"));
}

void respawn_with(const PlayerEnv& env) {
  if (env.respawn) env.respawn();
}

}  // namespace

std::expected<PlayerInfoView, std::string> get_player_info(const shell::App& app, db::Db& db, const PlayerEnv& env) {
  auto dir = os::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  PlayerInfoView view;
  view.local_dir = dir->string();
  view.total_memory_mb = os::total_memory_mb();
  view.player_version = std::string(util::kVersion);
  {
    auto lock = db.lock();
    auto player = read_texts<3>(lock.conn(), "SELECT Name, CustomerName, ActivationCode FROM Player WHERE Id = 1");
    view.player_name = player[0];
    view.customer_name = player[1];
    view.activation_code = player[2];
    view.playlist_name = read_texts<1>(lock.conn(), "SELECT Name FROM Playlist WHERE Id = 1")[0];
    view.last_update_check =
        read_texts<1>(lock.conn(), "SELECT lastUpdateChecked FROM playerInfo WHERE playerId = 1")[0];
  }
  if (const auto* session = app.try_state<app::SessionInfo>()) view.session_id = session->get();
  // Each field takes the live value when it is set and the stored one otherwise. Example: live IP
  // present but MAC missing gives the live IP with the stored MAC. Without an addresses hook, both
  // come from the database.
  const os::AddressPair live = env.addresses ? env.addresses() : os::AddressPair{};
  const db::IpAndMac stored = db::ip_and_mac(db);
  view.ip_address = live.ip ? live.ip : stored.ip;
  view.mac_address = live.mac ? live.mac : stored.mac;
  return view;
}

std::expected<void, std::string> open_place(Place place, const PlayerEnv& env) {
  auto path = place_path(place);
  if (!path) return std::unexpected(path.error());
  // The inner optional is empty when the opener was still running at the limit. That case counts
  // as success and is only logged.
  auto ran = os::spawn_and_wait({env.opener, path->string()}, env.opener_limit);
  if (!ran) return std::unexpected(fmt::format("open {}: {}", path->string(), ran.error()));
  if (!ran->has_value()) logger()->debug("{} {}: still running, not waited for", env.opener, path->string());
  return {};
}

std::string normalise_activation_code(std::string_view code) {
  // Unicode white space too: a code copied from a mail or a web page often ends in a no-break space.
  std::string out;
  // Example: " ab-12 cd " becomes "ab12cd".
  for (char c : util::trim(code))
    if (c != ' ' && c != '-') out += c;
  return out;
}

std::expected<void, std::string> set_activation_code(const shell::App& app, std::string_view code,
                                                     const PlayerEnv& env) {
  const std::string cleaned = normalise_activation_code(code);
  // Checked after cleaning, so input made only of spaces and dashes, such as " - - ", is refused.
  if (cleaned.empty()) return std::unexpected(std::string("activation code can't be empty"));
  if (!app.try_state<db::Db>()) return std::unexpected(std::string("no database"));
  // A failed reset is returned as it stands. A success normally ends the process before the next
  // line.
  if (auto reset = cms::reset_and_respawn(app, cleaned); !reset) return reset;
  // Reached only when the pairing's own restart did not end the process.
  respawn_with(env);
  return {};
}

std::expected<void, std::string> confirm_reset(const shell::App& app, const PlayerEnv& env) {
  if (!app.try_state<db::Db>()) return std::unexpected(std::string("no database"));
  // Runs the same reset as set_activation_code, here with an empty code and no cleaning step.
  if (auto reset = cms::reset_and_respawn(app, ""); !reset) return reset;
  respawn_with(env);
  return {};
}

void confirm_quit(const shell::App& app) {
  logger()->info("confirm_quit: exiting");
  // Both paths exit with code 0. The window manager is used when one exists, and the main loop is
  // quit directly otherwise.
  if (auto windows = shell::window_manager(app))
    windows->exit(0);
  else
    shell::main_loop_quit(0);
}

nlohmann::ordered_json get_hours_config(const app::Config& config) {
  return app::HoursConfigView::from(config).to_json();
}

std::expected<nlohmann::ordered_json, std::string> get_hours_status(const shell::App& app) {
  const auto* config = app.try_state<app::Config>();
  if (!config) return std::unexpected(std::string("no config"));
  const auto* runtime = app.try_state<app::HoursRuntime>();
  if (!runtime) return std::unexpected(std::string("no hours state"));
  return app::evaluate_hours(*config, *runtime).to_json();
}

std::expected<void, std::string> save_hours_config(const shell::App& app, const SaveHoursRequest& request,
                                                   const PlayerEnv& env) {
  std::map<std::string, std::optional<std::string>> values;
  // Bounded by both sizes, so only the days the request carries get a key. Example: five entries
  // give keys for MON to FRI only.
  for (std::size_t day = 0; day < kDayNames.size() && day < request.days.size(); ++day) {
    const auto& hours = request.days[day];
    std::string value = "closed";
    if (hours) {
      value = fmt::format("{}-{}", hours->open, hours->close);
      // The exact text that will be stored, "{open}-{close}", is checked by the day parser, so a
      // day is rejected by the same rule that reads it.
      if (auto parsed = app::parse_day_hours(value); !parsed)
        return std::unexpected(fmt::format("invalid hours for day {}: {}", kDayNames[day], parsed.error()));
    }
    values[std::string(app::kHoursKeys[day])] = std::move(value);
  }
  // Checked after the days, so a bad day is reported before a bad mode.
  if (std::find(kModes.begin(), kModes.end(), request.mode) == kModes.end())
    return std::unexpected(fmt::format("invalid mode: {}", request.mode));
  values["OFF_HOURS_MODE"] = request.mode;

  // Looked up only after all input is valid, so invalid input is reported ahead of "no config".
  const auto* config = app.try_state<app::Config>();
  if (!config) return std::unexpected(std::string("no config"));
  if (auto written = app::write_env_values(config->env_path(), values); !written)
    return std::unexpected(fmt::format("write .env: {}", written.error()));
  logger()->info("hours config saved; restarting to apply");
  // Flushed before the respawn so that the line above reaches the log before the restart.
  logging::flush();
  respawn_with(env);
  return {};
}

void override_hours(const shell::App& app) { app::engage_hours_override(app); }

}  // namespace commands
