/*
 * Checks where the os folder functions put the app's data, local data, logs and runtime folders as
 * environment variables change. Each case sets only the variables it names, then checks
 * app_data_dir, local_data_dir and log_dir together; failing cases expect an error starting "data
 * folder: ".
 */
#include "os/folders.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace {

struct Case {
  const char* name;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> app_data;  // nullopt: an error is expected
};

TEST(Folders, DataFoldersFollowXdg) {
  const Case cases[] = {
      {"xdg wins", "/xdg/data", "/home/u", "/xdg/data/io.orvanteel.player"},
      {"home fallback", std::nullopt, "/home/u", "/home/u/.local/share/io.orvanteel.player"},
      {"empty xdg ignored", "", "/home/u", "/home/u/.local/share/io.orvanteel.player"},
      {"relative xdg ignored", "rel/data", "/home/u", "/home/u/.local/share/io.orvanteel.player"},
      {"nothing usable", std::nullopt, std::nullopt, std::nullopt},
      {"relative home", std::nullopt, "home/u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case starts from the guard's state of both variables rather
    // than from what the case before set.
    testing_support::EnvGuard env{"XDG_DATA_HOME", "HOME"};
    if (c.xdg_data_home) env.set("XDG_DATA_HOME", *c.xdg_data_home);
    if (c.home) env.set("HOME", *c.home);
    auto app = os::app_data_dir();
    auto local = os::local_data_dir();
    auto logs = os::log_dir();
    if (!c.app_data) {
      ASSERT_FALSE(app);
      EXPECT_TRUE(app.error().starts_with("data folder: ")) << app.error();
      EXPECT_FALSE(logs);
      continue;
    }
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->string(), *c.app_data);
    // local_data_dir is expected to be the very same folder as app_data_dir, and log_dir its
    // "logs" subfolder.
    EXPECT_EQ(local->string(), *c.app_data);
    EXPECT_EQ(logs->string(), *c.app_data + "/logs");
  }
}

TEST(Folders, RuntimeFolderNeedsAnAbsolutePath) {
  testing_support::EnvGuard env{"XDG_RUNTIME_DIR"};
  // Unset gives no value, and a relative value such as "run" is refused in the same way rather
  // than resolved.
  EXPECT_FALSE(os::runtime_dir());
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(os::runtime_dir().value().string(), "/run/user/1000");
  env.set("XDG_RUNTIME_DIR", "run");
  EXPECT_FALSE(os::runtime_dir());
}

}  // namespace
