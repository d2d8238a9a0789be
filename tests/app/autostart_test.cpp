/*
 * Checks the autostart entry's Exec line, where the entry lives, and how the entry is written,
 * kept or removed as the switch changes. Each test points XDG_CONFIG_HOME at a temporary folder
 * and reads back both the files and the log.
 */
#include "app/autostart.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// How a launcher reads an Exec value: string escapes first, then the quoting of arguments.
std::vector<std::string> launcher_argv(std::string_view value) {
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char e = value[++i];
      s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 's' ? ' ' : e;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> argv;
  std::string arg;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The second pass handles quoting: inside quotes a backslash takes the next character
    // literally, "%%" becomes "%", and unquoted spaces split arguments. For example, "/x/\\"q\\""
    // becomes "/x/\"q\"" after the first pass, then the single argument /x/"q".
    if (quoted && c == '\\' && i + 1 < s.size()) {
      arg += s[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      arg += s[++i];
    } else if (c == ' ' && !quoted) {
      if (!arg.empty()) argv.push_back(std::move(arg));
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty()) argv.push_back(arg);
  return argv;
}

}  // namespace

TEST(AutostartEntry, ExecQuotesAndEscapesThePath) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/opt/orvanteel/orvanteel", R"("/opt/orvanteel/orvanteel")"},
      {"/home/a b/orvanteel", R"("/home/a b/orvanteel")"},
      {R"(/x/"q")", R"("/x/\\"q\\"")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/x/100%f", R"("/x/100%%f")"},
      {"/x/a\nb", R"("/x/a\nb")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::desktop_exec(c.exe), c.exec);
    // The round trip shows that a launcher decoding the Exec text gets back exactly the one
    // executable path.
    EXPECT_EQ(launcher_argv(app::desktop_exec(c.exe)), std::vector<std::string>{c.exe}) << c.exe;
  }
}

TEST(Autostart, EntryFollowsTheSwitchAndWritesOnlyOnChange) {
  TempDir dir;
  EnvGuard env{"XDG_CONFIG_HOME"};
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  testing_support::LogCapture log(spdlog::level::info);
  const fs::path entry = dir / "config" / "autostart" / "io.orvanteel.player.desktop";
  auto last_log = [&] {
    std::string text = log.take();
    // Everything up to and including the first "] " is dropped, leaving the message text.
    return text.empty() ? text : text.substr(text.find("] ") + 2);
  };

  struct Step {
    bool enabled;
    const char* exe;
    const char* logged;  // the one line logged, or empty
  } steps[] = {
      {false, "/opt/a/orvanteel", ""},
      {true, "/opt/a/orvanteel", "autostart: enabled (\"/opt/a/orvanteel\")\n"},
      {true, "/opt/a/orvanteel", "autostart: already enabled\n"},
      {true, "/opt/A/orvanteel", "autostart: enabled (was \"/opt/a/orvanteel\", now \"/opt/A/orvanteel\")\n"},
      {false, "/opt/A/orvanteel", "autostart: disabled\n"},
      {false, "/opt/A/orvanteel", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.logged);
    auto before = fs::exists(entry) ? fs::last_write_time(entry) : fs::file_time_type{};
    // Backdating the existing entry by an hour lets the "already enabled" step prove the file was
    // not rewritten.
    if (fs::exists(entry)) fs::last_write_time(entry, before - std::chrono::hours(1));
    ASSERT_TRUE(app::set_autostart(s.enabled, s.exe));
    EXPECT_EQ(last_log(), s.logged);
    if (s.enabled) {
      EXPECT_EQ(read_file(entry), app::desktop_entry(s.exe));
      if (std::string_view(s.logged) == "autostart: already enabled\n") {
        EXPECT_EQ(fs::last_write_time(entry), before - std::chrono::hours(1)) << "rewritten";
      }
    } else {
      EXPECT_FALSE(fs::exists(entry));
    }
    if (fs::exists(entry.parent_path())) {  // nothing else (no temporary file) is left behind
      // An enabled step leaves exactly the entry in the folder, and a disabled step leaves
      // nothing.
      EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}),
                s.enabled ? 1 : 0);
    }
  }
}

TEST(Autostart, FolderComesFromXdgConfigHomeOrHome) {
  EnvGuard env{"XDG_CONFIG_HOME", "HOME"};
  env.set("HOME", "/home/player");
  EXPECT_EQ(app::autostart_dir(), fs::path("/home/player/.config/autostart"));
  // A relative XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(app::autostart_dir(), fs::path("/home/player/.config/autostart"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(app::autostart_dir(), fs::path("/cfg/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set, no folder is given.
  EXPECT_FALSE(app::autostart_dir());
}

TEST(Autostart, UnwritableFolderIsAnError) {
  TempDir dir;
  EnvGuard env{"XDG_CONFIG_HOME"};
  env.set("XDG_CONFIG_HOME", dir.path().string());
  // A plain file at the folder's path makes opening the entry fail. The error text begins with
  // "open", the path and ": ".
  std::ofstream(dir / "autostart") << "a file where the folder should be";
  auto result = app::set_autostart(true, "/opt/orvanteel");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("open " + (dir / "autostart").string() + ": ")) << result.error();
}

TEST(Autostart, AnUnreadableEntryCountsAsAbsent) {
  TempDir dir;
  EnvGuard env{"XDG_CONFIG_HOME"};
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path entry = dir / "config" / "autostart" / "io.orvanteel.player.desktop";
  // The entry path is a directory, which cannot be read as an entry.
  fs::create_directories(entry / "inside");  // a folder where the entry file would be
  testing_support::LogLines log("vorlinax_app_lib::autostart_win");
  // Disabling treats it as absent: the directory is left in place and nothing is logged on that
  // logger.
  ASSERT_TRUE(app::set_autostart(false, "/opt/orvanteel"));
  EXPECT_TRUE(fs::is_directory(entry / "inside")) << "left as it was";
  EXPECT_TRUE(log.lines().empty());

  fs::remove_all(entry);
  // Once the obstacle is removed, enabling writes the entry and logs it.
  ASSERT_TRUE(app::set_autostart(true, "/opt/orvanteel"));
  EXPECT_TRUE(log.contains("autostart: enabled (\"/opt/orvanteel\")"));
}
