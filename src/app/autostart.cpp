/*
 * Keeps an XDG autostart desktop entry in step with a boolean setting. set_autostart finds the
 * folder through autostart_dir, reads any existing entry, and compares it with the text
 * desktop_entry builds from the executable path. Only a difference leads to write_entry, which
 * creates the folder and replaces the file through a temporary sibling. Disabling unlinks the
 * entry only when a readable one exists. desktop_exec does the quoting and escaping the Exec key
 * needs, and exec_of pulls that value back out so the log can show the old and new command.
 */
#include "app/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/files.h"

namespace app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "io.orvanteel.player.desktop";

std::shared_ptr<spdlog::logger> logger() { return logging::get("vorlinax_app_lib::autostart_win"); }

std::string errno_text() { return std::strerror(errno); }

// The Exec value of an entry file, as written (empty when it has none).
std::string exec_of(std::string_view entry) {
  // The first line starting with "Exec=" wins, and everything after those five characters is
  // returned, including a trailing carriage return from a CRLF file, since getline splits only on
  // '\n'.
  std::istringstream lines{std::string(entry)};
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Exec=")) return line.substr(5);
  return {};
}

std::expected<void, std::string> write_entry(const fs::path& dir, const fs::path& file,
                                             const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("open {}: {}", dir.string(), ec.message()));
  // The temporary file sits in the same folder as the entry, named after it plus ".tmp", so the
  // final rename never crosses folders.
  auto written = util::replace_file(file, text, dir / (std::string(kEntryName) + ".tmp"));
  // A failure at the create step is reported as an open error on the folder, like a failed
  // create_directories; a failure at any other step is reported as a set error on the entry name.
  if (!written && written.error().step == util::ReplaceError::Step::create)
    return std::unexpected(fmt::format("open {}: {}", dir.string(), written.error().cause));
  if (!written) return std::unexpected(fmt::format("set {}: {}", kEntryName, written.error().cause));
  return {};
}

}  // namespace

std::expected<fs::path, std::string> autostart_dir() {
  // XDG_CONFIG_HOME counts only when absolute; with XDG_CONFIG_HOME=cfg and HOME=/home/u the
  // result is /home/u/.config/autostart.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute())
    return fs::path(x) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".config" / "autostart";
  return std::unexpected("autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

std::string desktop_exec(const fs::path& exe) {
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%" starts a field code
    quoted += c;
  }
  quoted += '"';
  // The string escapes are undone before the quoting, so they are applied last.
  std::string value;
  // Second pass doubles every backslash, including those added above, and turns newline, tab and
  // CR into escapes so the value stays on one line. The example ends as "/opt/p\\$1%%d".
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktop_entry(const fs::path& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvanteel\n"
      "Comment=Starts the Orvanteel player at login\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec(exe));
}

std::expected<void, std::string> set_autostart(bool enabled, const fs::path& exe) {
  // An empty path is rejected before any file is touched, for both enabling and disabling.
  if (exe.empty()) return std::unexpected("executable path unknown");
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / kEntryName;

  // An entry that cannot be read counts as absent, like a missing one.
  std::optional<std::string> current;
  // Errors from is_regular_file count as no file, and so does a folder at that path.
  if (std::error_code ec; fs::is_regular_file(file, ec)) {
    if (auto bytes = util::read_file(file)) current = std::move(*bytes);
  }

  if (enabled) {
    std::string wanted = desktop_entry(exe);
    // An absent entry never compares equal. A present one must match byte for byte, so any hand
    // edit leads to a rewrite.
    if (current == wanted) {
      logger()->info("autostart: already enabled");
      return {};
    }
    if (auto written = write_entry(*dir, file, wanted); !written) return written;
    // The log shows only the Exec values, old and new, not the whole files.
    std::string now = desktop_exec(exe);
    if (current)
      logger()->info("autostart: enabled (was {}, now {})", exec_of(*current), now);
    else
      logger()->info("autostart: enabled ({})", now);
    return {};
  }

  // Nothing readable there: nothing to take back, and nothing said.
  if (!current) return {};
  // errno is read by errno_text right after unlink fails, before anything else can change it.
  if (::unlink(file.c_str()) != 0)
    return std::unexpected(fmt::format("delete {}: {}", kEntryName, errno_text()));
  logger()->info("autostart: disabled");
  return {};
}

}  // namespace app
