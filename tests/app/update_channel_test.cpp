/*
 * Checks how the updater picks its manifest URL from a one-word channel file in a data folder. The
 * first test writes each file content into a temporary folder, calls updater_manifest_url with
 * that folder, and compares the returned URL list and the captured log. The second test sets
 * XDG_DATA_HOME so that the no-argument form looks in the application's own subfolder. A word that
 * maps to a manifest gives a one-element list; no file, an empty word, a default-like word or a
 * rejected word gives nullopt.
 */
#include "app/update_channel.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

// Each case is a file content (none means no file at all), the expected URL (none means nullopt)
// and the warning that must be logged, if any.
TEST(UpdateChannel, ChannelWordSelectsTheManifest) {
  TempDir dir;
  testing_support::LogCapture log(spdlog::level::info);
  const std::string beta = "https://updates.orvanteel.com/tools/players/vorlinax-app/beta/latest.json";
  struct Case {
    std::optional<std::string> file;  // none: no channel file
    std::optional<std::string> url;
    std::string warning;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"Beta\n", beta, ""},
      {"  beta\r\n", beta, ""},
      {"nightly_2-x", "https://updates.orvanteel.com/tools/players/vorlinax-app/nightly_2-x/latest.json", ""},
      {"Release", std::nullopt, ""},
      {" STABLE ", std::nullopt, ""},
      {"latest", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"\xff" "beta", std::nullopt, ""},
      {"be ta", std::nullopt, "updater: rejecting suspicious channel value \"be ta\""},
      {"b\xc3\xa9ta", std::nullopt, "updater: rejecting suspicious channel value \"b\xc3\xa9ta\""},
      {"../x", std::nullopt, "updater: rejecting suspicious channel value \"../x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Removing the file first means a case without a file never reads the content left by the
    // previous case.
    fs::remove(dir / "updater_channel");
    // Binary mode writes the bytes as given, so the "\r\n" case reaches the reader with its
    // carriage return.
    if (c.file) std::ofstream(dir / "updater_channel", std::ios::binary) << *c.file;

    auto urls = app::updater_manifest_url(dir.path());
    if (c.url)
      EXPECT_EQ(urls, std::vector<std::string>{*c.url});
    else
      EXPECT_EQ(urls, std::nullopt);

    // When no warning is expected, the whole log of the case must be empty; otherwise the warning
    // line only has to appear somewhere in it.
    const std::string logged = log.take();
    if (c.warning.empty())
      EXPECT_EQ(logged, "");
    else
      EXPECT_NE(logged.find("[WARN][vorlinax_app_lib] " + c.warning + "\n"), std::string::npos) << logged;
  }
}

// Before the channel file exists under the application's subfolder, the default (nullopt) comes
// back; after "beta" is written there, the beta manifest does.
TEST(UpdateChannel, OwnFolderIsTheApplicationDataFolder) {
  TempDir dir;
  EnvGuard env{"XDG_DATA_HOME"};
  env.set("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(app::updater_manifest_url(), std::nullopt);
  fs::create_directories(dir / "io.orvanteel.player");
  std::ofstream(dir / "io.orvanteel.player" / "updater_channel") << "beta";
  EXPECT_EQ(app::updater_manifest_url(),
            std::vector<std::string>{"https://updates.orvanteel.com/tools/players/vorlinax-app/beta/latest.json"});
}
