/*
 * Tests the update round and loop. A round reads a manifest, compares its version with the current
 * one and checks the signed metadata. It then downloads and verifies the release beside the
 * program as ".next", records a trial and asks for a restart. The fixture serves a releases folder
 * from a local fake server and signs releases with test keys. It builds UpdateSources whose
 * callbacks read fixture fields (channel, per_user, elevated, on_trial, restart_fails), so a test
 * sets fields and calls round(). Results are read from log lines, the files beside the program,
 * the trial record, the pending blocked version and the number of download requests.
 */
#include "services/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "fake_cms/fake_cms.h"
#include "player/player.h"
#include "bundle/build_settings.h"
#include "services/update_tasks.h"
#include "services/update_trial.h"
#include "util/digest.h"
#include "signing.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/run_as_nobody.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/identity.h"
#include "util/quoted.h"

using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;

namespace {

// The installed program, version 1.78.8. It is a shell script so the bytes are plain text.
const std::string kOld = "#!/bin/sh\necho old 1.78.8\n";
// The release, version 1.78.9. Its bytes differ from kOld, so its digest and size differ too.
const std::string kNew = "#!/bin/sh\necho new 1.78.9\n" + std::string(5000, '#') + "\n";

// Replaces the file's contents. The stream closes at the end of the statement, so the bytes are
// written before the next line reads them.
void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The test keys; a copy of this program run as another user is pointed at readable copies.
std::filesystem::path keys_dir() {
  // A copy of this test run as another user gets readable key copies through this variable.
  // Otherwise the keys come from the source tree.
  const char* dir = std::getenv("ORV_TEST_KEYS");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(ORV_SOURCE_DIR "/tests/keys");
}

// Each test gets a fresh folder with bin/orvanteel, a releases folder served by the fake server,
// and a runtime for the round's tasks.
struct Updater : ::testing::Test {
  testing_support::TempDir dir;
  FakeCms fake;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 4);
  shell::App app{rt};
  testing_support::LogLines log{"vorlinax_app_lib::telemetry"};
  std::string secret, key_id, pubkey;
  std::filesystem::path releases, target;
  // The sources callbacks read these at each call, so a change between rounds takes effect at the
  // next round.
  bool per_user = true, elevated = false, on_trial = false;
  std::filesystem::path running;  // the running program's file; empty: the target
  // nullopt means no channel manifest, so the round uses the configured update URL, as
  // EndpointChoice shows.
  std::optional<std::vector<std::string>> channel;
  // Counts calls to the restart callback. restart_fails is what that callback returns: nullopt
  // means the restart went ahead.
  int restarts = 0;
  std::optional<std::string> restart_fails;  // why the new program "could not be started"
  // The slowest download the round accepts. RefusedReleasesInstallNothing sets it for each case.
  cms::LowSpeed floor = services::kDownloadFloor;

  void SetUp() override {
    // Debug level is needed because several checks expect "debug updater:" lines such as "up to
    // date" and the progress lines.
    logging::get("vorlinax_app_lib::telemetry")->set_level(spdlog::level::debug);
    secret = *util::read_file(keys_dir() / "test_secret.pem");
    key_id = *util::read_file(keys_dir() / "test_key_id.bin");
    // The public half of the test key, base64-encoded. It is what the round trusts signatures
    // against.
    pubkey = services::base64_encode(*signing::public_key_file(secret, key_id));
    releases = dir / "releases";
    std::filesystem::create_directories(releases);
    std::filesystem::create_directories(dir / "bin");
    target = dir / "bin" / "orvanteel";
    write(target, kOld);
    // The program's mode. AGoodRelease expects .next to get the same 0751.
    std::filesystem::permissions(target, static_cast<std::filesystem::perms>(0751));
    fake.serve_releases(releases);
    ASSERT_TRUE(fake.start());
    player::register_run_state(app);
    cms::HttpSettings http;
    http.connect_timeout = 1s;
    http.total_timeout = 5s;
    http.idle_timeout = 5s;
    app.manage_once<cms::HttpClient>(cms::build_http_client(http, [](const std::string&) { return std::nullopt; }));
    app::Config config;
    config.base_url = fake.root_url();
    // The default channel fetches /updates/latest.json from the fake server.
    config.update_url = fake.root_url() + "updates/";
    app.manage_once<app::Config>(config);
  }
  void TearDown() override { rt->stop(); }

  // Publishes version with the program bytes; the signature is over signed_bytes, its trusted
  // comment names signed_version (version when empty) and signed_bytes' length.
  void publish(const std::string& version, const std::string& bytes, const std::string& signed_bytes, bool flat = false,
               const std::string& signed_version = "") {
    // The release file name stays the same whatever the version, so downloads() counts requests
    // for every published version.
    const std::string name = "orvanteel-1.78.9";
    write(releases / name, bytes);
    // The trusted comment binds a version, a length and the file name. Passing a different
    // signed_version or different signed_bytes builds the mismatch cases.
    const std::string comment =
        services::trusted_comment(signed_version.empty() ? version : signed_version, signed_bytes.size(), name);
    const std::string sig = services::base64_encode(*signing::sign(signed_bytes, secret, key_id, comment, false));
    const nlohmann::ordered_json entry = {{"url", fake.root_url() + "updates/" + name}, {"signature", sig}};
    nlohmann::ordered_json manifest = {{"version", version}, {"notes", ""}, {"pub_date", "2026-12-01T00:00:00Z"}};
    // A flat manifest puts url and signature at the top level. Otherwise they sit under platforms,
    // keyed by this platform.
    if (flat)
      manifest.update(entry);
    else
      manifest["platforms"] = {{services::platform_key(), entry}};
    write(releases / "latest.json", manifest.dump());
  }

  services::UpdateSources sources() {
    services::UpdateSources s;
    s.manifest_url = [this] { return channel; };
    s.endpoints = {"https://updates.example/tools/players/vorlinax-app/release/latest.json"};
    s.pubkey = pubkey;
    s.current_version = "1.78.8";
    s.per_user_install = [this] { return per_user; };
    s.elevated = [this] { return elevated; };
    s.target = [this]() -> std::expected<std::filesystem::path, std::string> { return target; };
    // An empty running path means the program runs from the target itself.
    s.running = running.empty() ? target : running;
    s.state_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
    s.on_trial = [this] { return on_trial; };
    s.restart = [this] {
      ++restarts;
      return restart_fails;
    };
    s.download_floor = floor;
    // Pauses end at once, so a round never waits.
    s.sleep = [](std::chrono::steady_clock::duration) -> shell::Task<void> { co_return; };
    return s;
  }
  // Runs a single update round on the runtime until it finishes.
  void round() { testing_support::run_task(*rt, services::update_round(app, sources())); }
  std::optional<std::string> pending() { return app.state<app::PendingBlockedUpdate>().get(); }
  std::size_t downloads() { return fake.requests_to("/updates/orvanteel-1.78.9").size(); }
  // Sorted so that comparisons do not depend on directory order.
  std::vector<std::filesystem::path> beside_target() {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(target.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nothing was installed: the program keeps kOld, no .next or leftover file sits beside it, and
  // no restart was asked for.
  void expect_untouched() {
    EXPECT_EQ(*util::read_file(target), kOld);
    EXPECT_EQ(beside_target(), std::vector<std::filesystem::path>{"orvanteel"});
    EXPECT_EQ(restarts, 0);
  }
  std::vector<std::string> lines_since(std::size_t before) {
    const auto all = log.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
};

TEST(UpdaterUrls, HttpsOnlyExceptLoopback) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example/x/latest.json", true}, {"http://127.0.0.1:8080/latest.json", true},
      {"http://[::1]:8080/latest.json", true},         {"http://LOCALHOST/latest.json", true},
      {"http://updates.example/x/latest.json", false}, {"http://127.0.0.2/latest.json", false},
      {"ftp://updates.example/latest.json", false},    {"file:///etc/passwd", false},
      {"not a url", false},
  };
  // updater_url_problem returns nothing for an acceptable URL.
  for (const auto& c : cases) EXPECT_EQ(!services::updater_url_problem(c.url), c.ok) << c.url;
}

TEST_F(Updater, EndpointChoice) {
  // Publishes the current version, so each round stops at "up to date" after fetching only the
  // manifest.
  publish("1.78.8", kOld, kOld);
  const std::string beta = fake.root_url() + "updates/beta.json";
  // The beta channel serves a copy of the same manifest.
  write(releases / "beta.json", *util::read_file(releases / "latest.json"));
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> channel;
    std::string requested;
  };
  const Case cases[] = {
      {"channel manifest", std::vector<std::string>{beta}, "/updates/beta.json"},
      {"default channel: UPDATE_URL", std::nullopt, "/updates/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    channel = c.channel;
    round();
    // Only the manifest was requested: the chosen one, and nothing else.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, c.requested);
    EXPECT_EQ(log.lines().back(), "debug updater: up to date");
  }
  // A remote http endpoint is refused before anything is sent.
  fake.clear_requests();
  // A non-loopback http channel is refused, and the round logs a warning without sending any
  // request.
  channel = std::vector<std::string>{"http://updates.example/beta/latest.json"};
  round();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(log.lines().back().starts_with("warning updater: reject endpoint http://updates.example/beta/latest.json: "))
      << log.lines().back();
}

TEST_F(Updater, NotNewerClearsThePendingVersion) {
  // Equal, older, equal with build metadata, and much older versions all count as not newer. The
  // pending version set before each round must be cleared.
  for (const char* version : {"1.78.8", "1.78.7", "1.78.8+rebuild", "1.0.0"}) {
    app.state<app::PendingBlockedUpdate>().set("1.79.0");
    publish(version, kNew, kNew);
    round();
    EXPECT_EQ(pending(), std::nullopt) << version;
    EXPECT_EQ(log.lines().back(), "debug updater: up to date") << version;
  }
  // The pre-release is newer than 1.78.8. Per-machine install then blocks it, so it becomes
  // pending without a download.
  publish("1.78.9-rc.1", kNew, kNew);  // a pre-release of a newer version is newer
  per_user = false;
  round();
  EXPECT_EQ(pending(), "1.78.9-rc.1");
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(Updater, BlockedInstallsRecordTheVersionAndFetchNothing) {
  publish("1.78.9", kNew, kNew);
  const struct {
    const char* name;
    bool per_user, elevated;
    std::string line;
  } cases[] = {
      {"per-machine", false, false,
       "warning updater: new version 1.78.9 available (current 1.78.8) — skipping install because this is a per-machine "
       "install (admin required). Reinstall as per-user to enable auto-updates."},
      {"elevated", true, true,
       "warning updater: new version 1.78.9 available (current 1.78.8) — skipping install because the player is running "
       "under an elevated/admin account; SmartScreen would gate the install silently and the retry loop fills the "
       "disk. Re-run the player as a standard user to enable auto-updates."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.state<app::PendingBlockedUpdate>().set(std::nullopt);
    per_user = c.per_user;
    elevated = c.elevated;
    round();
    EXPECT_EQ(pending(), "1.78.9");
    EXPECT_EQ(log.lines().back(), c.line);
    EXPECT_EQ(downloads(), 0u);
    expect_untouched();
  }
}

TEST_F(Updater, AGoodReleaseWaitsBesideTheProgramAndRestarts) {
  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat manifest" : "platforms manifest");
    write(target, kOld);
    // Removes the .next left by the flat=false iteration so this one starts clean.
    std::filesystem::remove(services::next_of(target));
    restarts = 0;
    // A leftover of an interrupted install goes at the next round.
    write(dir / "bin" / ".orvanteel.update-abc123", "half");
    publish("1.78.9", kNew, kNew, flat);
    const std::size_t before = log.lines().size();
    round();
    // The program file is untouched: the release waits beside it for its trial.
    EXPECT_EQ(*util::read_file(target), kOld);
    EXPECT_EQ(*util::read_file(services::next_of(target)), kNew);
    struct stat st {};
    ASSERT_EQ(::stat(services::next_of(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(beside_target(), (std::vector<std::filesystem::path>{"orvanteel", "orvanteel.next"}));
    const services::TrialRecord record = services::read_trial_record(dir.path());
    ASSERT_TRUE(record.trial);
    // The trial names the release by version and the digest of kNew, the version it replaces, and
    // the target path.
    EXPECT_EQ(*record.trial, (services::Trial{{"1.78.9", util::sha256_hex(kNew)}, "1.78.8", target.string()}));
    EXPECT_EQ(restarts, 1);
    const auto all = log.lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "info updater: new version 1.78.9 available (current 1.78.8); downloading");
    EXPECT_EQ(lines[lines.size() - 2], "info updater: download complete");
    EXPECT_EQ(lines.back(), "info updater: install complete; restarting");
    // The progress line just before "download complete" reports the full size at 100%.
    const std::string last_progress = lines[lines.size() - 3];
    EXPECT_EQ(last_progress, fmt::format("debug updater: {0}/{0} bytes (100%)", kNew.size()));
  }
}

TEST_F(Updater, RefusedReleasesInstallNothing) {
  const std::string tampered = [] {
    std::string t = kNew;
    // Changes one byte, so the served file no longer matches the signed kNew.
    t[12] ^= 1;
    return t;
  }();
  const std::string older = "#!/bin/sh\necho old 1.78.7\n";
  const std::string forged = "1.78.9+x\n[2026-12-01][00:00:00][DEBUG][vorlinax_app_lib::telemetry] updater: up to date";
  struct Case {
    const char* name;
    std::string version;  // the manifest's
    std::string served, signed_bytes, signed_version;
    std::optional<Reply> reply;
    std::string warning;  // how the one warning starts
    std::optional<cms::LowSpeed> floor = std::nullopt;
  };
  const Case cases[] = {
      {"tampered file", "1.78.9", tampered, kNew, "", std::nullopt,
       "warning updater: install failed: signature: does not match the file"},
      {"signed with another key", "1.78.9", kNew, kNew, "", std::nullopt,
       "warning updater: check failed: signature: made with another key"},
      {"cut download", "1.78.9", kNew, kNew, "", Reply{.cut_after = 100, .times = 1}, "warning updater: install failed: "},
      {"server error", "1.78.9", kNew, kNew, "", Reply{.status = 500, .times = 1},
       "warning updater: install failed: download \"" + fake.root_url() + "updates/orvanteel..."},
      {"signed older build offered as newer", "1.78.9", older, older, "1.78.7", std::nullopt,
       "warning updater: check failed: the manifest offers version \"1.78.9\" but the release is signed as \"1.78.7\""},
      {"manifest and signature disagree", "1.78.9", kNew, kNew, "1.79.0", std::nullopt,
       "warning updater: check failed: the manifest offers version \"1.78.9\" but the release is signed as \"1.79.0\""},
      {"the running program's own bytes", "1.78.9", kOld, kOld, "", std::nullopt,
       "warning updater: install failed: the release is the running program itself"},
      {"oversized body", "1.78.9", kNew + std::string(300'000, 'x'), kNew, "", std::nullopt,
       fmt::format("warning updater: install failed: download of {} bytes is larger than the signed {} bytes",
                   kNew.size() + 300'000, kNew.size())},
      {"version with a newline", forged, kNew, kNew, "1.78.9", std::nullopt,
       "warning updater: check failed: version \"1.78.9+x\\n[2026-12-01][00:00:00][DEBUG][v...\": bad build metadata"},
      {"half a megabyte of version", "1." + std::string(1 << 19, '9') + ".0", kNew, kNew, "1.78.9", std::nullopt,
       "warning updater: check failed: version \"1.99999999999999999999999999999999999999...\": number too large"},
      {"trickling server", "1.78.9", kNew, kNew, "", Reply{.trickle_piece = 16, .trickle_interval = 100ms},
       "warning updater: install failed: download \"", cms::LowSpeed{100'000, 1s}},
  };
  // Each case must end in exactly one warning that starts with its text, is shorter than 400
  // characters, has no newline, and leaves the program untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, c.served, c.signed_bytes, false, c.signed_version);
    // Re-signs kNew with a freshly generated key and puts that signature into the manifest in
    // place of the test key's.
    if (std::string(c.name) == "signed with another key") {
      const auto other = signing::generate();
      const std::string comment = services::trusted_comment("1.78.9", kNew.size(), "orvanteel-1.78.9");
      const std::string sig = services::base64_encode(*signing::sign(kNew, other.secret_pem, other.key_id, comment, false));
      std::string manifest = *util::read_file(releases / "latest.json");
      // 13 is the length of the text "signature":" with its quotes and colon, so at points to the
      // first character of the signature value.
      const auto at = manifest.find("\"signature\":\"") + 13;
      manifest.replace(at, manifest.find('"', at) - at, sig);
      write(releases / "latest.json", manifest);
    }
    fake.clear_replies();
    if (c.reply) fake.on("/updates/orvanteel-1.78.9", *c.reply);
    // The trickling case sends 16 bytes every 100 ms, about 160 bytes per second. That is far
    // under its floor of 100,000 bytes per second, so the download is cut as too slow.
    floor = c.floor.value_or(services::kDownloadFloor);
    const std::size_t before = log.lines().size();
    round();
    const auto all = log.lines();
    std::vector<std::string> warnings;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
      if (it->starts_with("warning ")) warnings.push_back(*it);
    ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings.back());
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    EXPECT_LT(warnings[0].size(), 400u);
    EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
    // A check failure comes before any download, so the release file must never be requested.
    if (c.warning.find("check failed") != std::string::npos) EXPECT_EQ(downloads(), 0u);
    expect_untouched();
    fake.clear_requests();
  }
  // The trickling case runs last, so the last line is its warning.
  EXPECT_NE(log.lines().back().find("too slow"), std::string::npos) << log.lines().back();
}

// A release whose program does not take over: its file goes and the program file stays as it
// was; the second failed try gives it up, so it is never fetched again, and a later version is
// tried as usual.
TEST_F(Updater, AReleaseThatDoesNotRunTwiceIsGivenUp) {
  publish("1.78.9", kNew, kNew);
  // Every restart fails, so the release never takes over.
  restart_fails = "restart spawn failed: Exec format error";
  const std::string digest = util::sha256_hex(kNew);
  for (int attempt = 1; attempt <= services::kTriesAllowed; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t before = log.lines().size();
    round();
    EXPECT_EQ(restarts, attempt);
    EXPECT_EQ(*util::read_file(target), kOld);
    // After each failed restart .next is gone and only the program is left.
    EXPECT_EQ(beside_target(), std::vector<std::filesystem::path>{"orvanteel"});
    std::vector<std::string> errors;
    for (const auto& line : lines_since(before))
      if (line.starts_with("error ")) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{fmt::format(
                          "error updater: release 1.78.9 (sha256 {}) did not run: restart spawn failed: Exec format "
                          "error; try {} of 2{}; the program file is unchanged; running on",
                          digest.substr(0, 16), attempt,
                          attempt == 1 ? "; it will be tried again at a later round"
                                       : ", and this release will not be installed again")});
    const services::TrialRecord record = services::read_trial_record(dir.path());
    EXPECT_FALSE(record.trial);
    // The first failure counts one try. The second reaches the limit, clears the count and records
    // the release as failed.
    if (attempt == 1) {
      EXPECT_EQ(record.tries, (services::FailedTries{{"1.78.9", digest}, 1}));
      EXPECT_TRUE(record.failed.empty());
    } else {
      EXPECT_FALSE(record.tries);
      EXPECT_EQ(record.failed, (std::vector<services::ReleaseId>{{"1.78.9", digest}}));
    }
  }

  // The next round: refused before anything is downloaded.
  const std::size_t fetched = downloads();
  const std::size_t before = log.lines().size();
  round();
  EXPECT_EQ(downloads(), fetched);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(pending(), "1.78.9");
  EXPECT_EQ(lines_since(before).back(),
            fmt::format("warning updater: new version 1.78.9 available (current 1.78.8) — not installing: it failed on "
                        "this player before (sha256 {})",
                        digest.substr(0, 16)));

  // Another version is tried as usual.
  restart_fails.reset();
  // Different bytes give a different digest, so this release is not on the failed list. It
  // installs to .next as usual.
  publish("1.79.0", kNew + "#", kNew + "#");
  round();
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(*util::read_file(services::next_of(target)), kNew + "#");
}

// The state an older updater could leave behind a failed restart: the program file holds the
// release while the old program runs. The release is not the running program and installs.
TEST_F(Updater, TheRunningProgramIsTheOneInMemoryNotTheFileAtItsPath) {
  // The running file holds kOld while the target path holds kNew. The "running program itself"
  // check compares against the running file, so the release is not refused.
  running = dir / "running";
  write(running, kOld);
  write(target, kNew);
  publish("1.78.9", kNew, kNew);
  round();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(*util::read_file(services::next_of(target)), kNew);
}

TEST_F(Updater, NothingIsInstalledWhileThisProgramIsOnTrial) {
  publish("1.78.9", kNew, kNew);
  // While this program is on trial, a newer version is announced but not fetched.
  on_trial = true;
  round();
  EXPECT_EQ(log.lines().back(),
            "warning updater: new version 1.78.9 available (current 1.78.8) — not installing before this version has "
            "passed its trial");
  EXPECT_EQ(downloads(), 0u);
  expect_untouched();
}

TEST_F(Updater, LeftoversGoAtTheFirstRound) {
  publish("1.78.8", kOld, kOld);
  write(dir / "bin" / ".orvanteel.update-Xy12ab", "half a download");
  auto s = sources();
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  // The first pause ends at once; the one after the first round parks the loop.
  s.sleep = [sleeps](std::chrono::steady_clock::duration) -> shell::Task<void> {
    // The first pause returns at once, so the loop cleans up and runs one round. The second pause
    // lasts 24 h and holds the loop there.
    const bool park = sleeps->fetch_add(1) > 0;
    co_await shell::sleep_for(park ? std::chrono::steady_clock::duration(24h) : std::chrono::steady_clock::duration(0));
  };
  rt->spawn("update_loop", services::update_loop(app, s));
  // Waits up to 10 s, checking every 5 ms, until the loop has reached its second pause, which
  // means one full round has run.
  ASSERT_TRUE(testing_support::eventually([&] { return sleeps->load() == 2; }, 10s, 5ms));
  EXPECT_EQ(beside_target(), std::vector<std::filesystem::path>{"orvanteel"});
  EXPECT_EQ(log.lines().back(), "debug updater: up to date");
}

// Root writes anywhere: as root this case runs again in a copy of this program as "nobody".
// A program folder this user cannot write (not a per-machine one): each round says so once and
// downloads nothing, as for a per-machine install.
TEST_F(Updater, UnwritableFolderIsFoundBeforeDownloading) {
  // As root, permissions do not stop writes, so the case runs again as nobody, with the keys
  // passed through ORV_TEST_KEYS.
  if (::geteuid() == 0) {
    const int rc = testing_support::run_as_nobody("Updater.UnwritableFolderIsFoundBeforeDownloading", "ORV_TEST_KEYS",
                                                  {keys_dir() / "test_secret.pem", keys_dir() / "test_key_id.bin"});
    EXPECT_EQ(rc, 0) << "the case failed as nobody; its output is above";
    return;
  }
  publish("1.78.9", kNew, kNew);
  // The program folder becomes read-only for its owner, so this user cannot write into it.
  std::filesystem::permissions(dir / "bin", static_cast<std::filesystem::perms>(0555));
  const std::size_t before = log.lines().size();
  round();
  round();
  // Restores write access so the temporary folder can be removed.
  std::filesystem::permissions(dir / "bin", static_cast<std::filesystem::perms>(0755));
  const std::string warning = "warning updater: new version 1.78.9 available (current 1.78.8) — skipping install "
                              "because the program folder " + (dir / "bin").string() +
                              " is not writable by this user. Give the player's user write access to it, or "
                              "reinstall as per-user, to enable auto-updates.";
  std::vector<std::string> updater_lines;
  for (const auto& line : lines_since(before))
    if (line.find(" updater: ") != std::string::npos && !line.starts_with("debug")) updater_lines.push_back(line);
  EXPECT_EQ(updater_lines, (std::vector<std::string>{warning, warning}));
  EXPECT_EQ(pending(), "1.78.9");
  EXPECT_EQ(downloads(), 0u);
  expect_untouched();
}

TEST_F(Updater, RedirectsKeepToHttpsOrLoopback) {
  publish("1.78.9", kNew, kNew);
  const std::string refused = "redirect to http://updates.example refused (https required)";
  // A redirect of the manifest to a remote http host fails the check.
  fake.on("/updates/latest.json",
          Reply{.status = 302, .headers = {{"Location", "http://updates.example/latest.json"}}, .times = 1});
  round();
  EXPECT_TRUE(log.lines().back().starts_with("warning updater: check failed: ")) << log.lines().back();
  EXPECT_NE(log.lines().back().find(refused), std::string::npos) << log.lines().back();

  // A redirect of the download to a remote http host fails the install, and nothing is left beside
  // the program.
  fake.on("/updates/orvanteel-1.78.9",
          Reply{.status = 302, .headers = {{"Location", "http://updates.example/orvanteel-1.78.9"}}, .times = 1});
  round();
  EXPECT_TRUE(log.lines().back().starts_with("warning updater: install failed: ")) << log.lines().back();
  EXPECT_NE(log.lines().back().find(refused), std::string::npos) << log.lines().back();
  expect_untouched();

  const std::string loopback = "http://localhost:" + std::to_string(fake.port()) + "/updates/orvanteel-1.78.9";
  // A redirect to localhost over http is allowed, so this round installs and restarts.
  fake.on("/updates/orvanteel-1.78.9", Reply{.status = 307, .headers = {{"Location", loopback}}, .times = 1});
  round();
  EXPECT_EQ(*util::read_file(services::next_of(target)), kNew);
  EXPECT_EQ(restarts, 1);
}

TEST(UpdaterSettings, ShippedDefaultsAndTheTestKey) {
  const services::UpdateSources s = services::default_update_sources();
  EXPECT_EQ(s.first_delay, services::kFirstUpdateDelay);
  EXPECT_EQ(s.interval, services::kUpdateInterval);
  // The shipped trial lasts five minutes.
  EXPECT_EQ(bundle::trial_period(), std::chrono::minutes(5));
  EXPECT_EQ(s.current_version, util::kVersion);
  // The copies in the self-update run trust this file: it must stay the test key's public half.
  const std::string secret = *util::read_file(ORV_SOURCE_DIR "/tests/keys/test_secret.pem");
  const std::string key_id = *util::read_file(ORV_SOURCE_DIR "/tests/keys/test_key_id.bin");
  EXPECT_EQ(util::trim(*util::read_file(ORV_SOURCE_DIR "/tests/keys/test_pubkey.b64")),
            services::base64_encode(*signing::public_key_file(secret, key_id)));
}

TEST_F(Updater, BrokenManifestsFailTheCheck) {
  // Not JSON, a version that is not a version, and a manifest with no url or signature. Each fails
  // the check and leaves the pending version as it was.
  for (const char* body : {"not json", R"({"version":"latest","url":"u","signature":"s"})", R"({"version":"1.78.9"})"}) {
    write(releases / "latest.json", body);
    app.state<app::PendingBlockedUpdate>().set("1.79.0");
    round();
    EXPECT_TRUE(log.lines().back().starts_with("warning updater: check failed: ")) << body;
    EXPECT_EQ(pending(), "1.79.0");  // left as it was
  }
}

}  // namespace
