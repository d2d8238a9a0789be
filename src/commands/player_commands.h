#pragma once
// The commands behind the operator's dialogs: the player's information, opening its folders,
// pairing resets and quitting, the opening hours, and the overlay web view.
//
// Three of them end the process through a restart when they succeed (set_activation_code,
// confirm_reset, save_hours_config) and so answer only their failures.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "commands/records.h"
#include "db/database.h"
#include "os/system_facts.h"
#include "shell/app.h"

namespace commands {

// What these commands need from outside the application: the restart, the live addresses and
// the program that opens a folder or file in the desktop's viewer.
struct PlayerEnv {
  std::function<void()> respawn;
  std::function<os::AddressPair()> addresses;
  std::string opener = "xdg-open";
  std::chrono::milliseconds opener_limit{5000};
};

std::expected<PlayerInfoView, std::string> get_player_info(const shell::App& app, db::Db& db, const PlayerEnv& env);

enum class Place { log_folder, app_folder, env_file };
// Runs the opener with the place's path as its only argument and waits for it at most the
// limit; any exit status, or still running, is success. Errors: the folder resolver's text,
// "open {}: {}" (path, cause).
std::expected<void, std::string> open_place(Place place, const PlayerEnv& env);

// Trims white space at both ends, then drops every " " and "-"; case and other characters stay.
std::string normalise_activation_code(std::string_view code);
// Errors: "activation code can't be empty", the database's text when the code cannot be stored.
std::expected<void, std::string> set_activation_code(const shell::App& app, std::string_view code,
                                                     const PlayerEnv& env);
std::expected<void, std::string> confirm_reset(const shell::App& app, const PlayerEnv& env);
void confirm_quit(const shell::App& app);

nlohmann::ordered_json get_hours_config(const app::Config& config);
// Errors: "no config", "no hours state".
std::expected<nlohmann::ordered_json, std::string> get_hours_status(const shell::App& app);
// Checks every day (Monday first), then the mode, then writes the eight keys into ".env" and
// restarts. Errors: "invalid hours for day {}: {}", "invalid mode: {}", "no config",
// "write .env: {}". Nothing is written on a failure.
std::expected<void, std::string> save_hours_config(const shell::App& app, const SaveHoursRequest& request,
                                                   const PlayerEnv& env);
void override_hours(const shell::App& app);

}  // namespace commands
