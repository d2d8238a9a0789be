#pragma once
// The process's levelled logger: one spdlog logger per target, all sharing the same sinks
// (standard output and a size-rotated file). Usable before init (standard output only).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

struct Options {
  spdlog::level::level_enum level = spdlog::level::info;
  std::filesystem::path dir;         // the log folder; empty: standard output only
  std::string file_name;             // e.g. "Orvanteel.log"
  std::size_t max_size = 5'000'000;  // rotate before a file would pass this
  std::size_t max_files = 10;        // rotated files kept
  bool to_stdout = true;
};

// QV_LOG_LEVEL's reading: off/none, error, warn/warning, info, debug, trace, trimmed and in any
// letter case; anything else gives info.
spdlog::level::level_enum parse_level(std::string_view text);

// Installs the sinks and sets every logger's level. Later calls replace them. When the log file
// cannot be opened, standard output stays in place and the error says why ("log file: ...").
std::expected<void, std::string> init(const Options& options);

// The logger of a target such as "vorlinax_app_lib::sync".
std::shared_ptr<spdlog::logger> get(std::string_view target);

// True when a logger is installed and its level is not off.
bool enabled();

void flush();

// The open log file, empty before init or with no file sink.
std::filesystem::path current_file();

// The line of one record: "[yyyy-mm-dd][HH:MM:SS][LEVEL][target] message\n" in local time.
// Control characters of target and message are escaped (newline as \n, the others as \xNN),
// so a record is always one line whatever text it carries.
std::string format_line(spdlog::level::level_enum level, std::string_view target,
                        std::chrono::system_clock::time_point when, std::string_view message);

// Writes an already formatted record with write(2) only, for fatal-signal handlers.
void write_signal_safe(const char* text, std::size_t len) noexcept;

}  // namespace logging
