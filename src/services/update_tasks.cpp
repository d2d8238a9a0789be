/*
 * Implements the channel check and the update loop. A channel round reads the activation code on
 * the blocking pool and asks the CMS for the word. It hands the file write to the blocking pool
 * only when that word differs from the stored one. An update round picks its manifest endpoint
 * from the channel or Config, builds an Updater and checks. It then passes a row of gates before
 * downloading: per-user install, elevation, folder write access, data folder, given-up version and
 * own trial. The trial record is written before the swap and cleared after a failed install; a
 * restart that returns counts a failed try.
 */
#include "services/update_tasks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "app/update_channel.h"
#include "bundle/build_settings.h"
#include "cms/http.h"
#include "db/database.h"
#include "db/queries.h"
#include "logging/log.h"
#include "os/process.h"
#include "services/player_report.h"
#include "services/update_trial.h"
#include "services/updater.h"
#include "shell/restart.h"
#include "util/files.h"
#include "util/identity.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace services {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::telemetry";
// At 5 s a poll and at most 120 polls, update_loop waits up to 600 s after first_delay for this
// program's trial to end, then goes on.
constexpr std::chrono::seconds kTrialPoll{5};
constexpr int kTrialPolls = 120;  // longer than any trial

auto logger() { return logging::get(kTarget); }

// A word as log lines show it: plain words as they are, anything with control characters
// quoted, so an answer cannot forge a line.
std::string shown(std::string_view word) {
  // A byte below 0x20, or DEL, counts as a control character; e.g. "beta\n" is logged quoted and
  // "beta" is logged bare.
  const bool plain = std::none_of(word.begin(), word.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return plain ? std::string(word) : util::quoted(word);
}

// Compares the CMS's word with the file's and persists a change; runs on the blocking pool.
void persist_channel(const ChannelSources& sources, const std::string& word) {
  auto dir = sources.app_data_dir();
  if (!dir) return;
  const std::filesystem::path file = *dir / kChannelFile;
  // A missing, unreadable or blank file counts as kDefaultChannel, so a CMS word of "latest" on a
  // fresh player logs unchanged and writes nothing.
  std::string old(kDefaultChannel);
  if (auto text = util::read_file(file)) {
    // The stored text is trimmed and lowered like the CMS word, so " Beta\n" on disk equals
    // "beta".
    std::string stored = util::ascii_lower(util::trim(*text));
    if (!stored.empty()) old = std::move(stored);
  }
  if (old == word) {
    logger()->debug("update channel: {} (unchanged)", shown(word));
    return;
  }
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // The file is replaced through a ".tmp" sibling. A failed write keeps the old file and is only
  // logged, so the next round, 60 s later, tries again.
  if (auto written = util::replace_file(file, word, tmp); !written) {
    logger()->warn("update channel: {} → {}: persist failed: {}", shown(old), shown(word), written.error().text);
    return;
  }
  logger()->info("update channel: {} → {} (persisted; takes effect on next restart)", shown(old), shown(word));
}

}  // namespace

std::string channel_word(std::string_view body) {
  // Invalid UTF-8 is replaced, not rejected. Trimming runs before the quotes go, so ` "Beta" `
  // becomes "beta". Quotes inside the word stay, and a body of quotes only becomes "".
  const std::string text = util::lossy_utf8(body);
  std::string_view word = util::trim(text);
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return util::ascii_lower(word);
}

shell::Task<void> update_channel_task(shell::App app, ChannelSources sources) {
  for (;;) {
    co_await update_channel_round(app, sources);
    co_await sources.sleep(kChannelInterval);
  }
}

shell::Task<void> update_channel_round(const shell::App& app, const ChannelSources& sources) {
  // Without a stored code the round sends no request and logs nothing.
  auto load = [&app] { return db::load_activation_code(app.state<db::Db>()); };
  std::optional<std::string> code = co_await app.runtime().blocking(std::move(load));
  if (!code) co_return;

  cms::Request request = cms::Request::get(fmt::format("{}api/Player/GetPlayerChannel", app.state<app::Config>().base_url));
  request.header("ActivationCode", *code);
  auto answer = co_await cms::fetch(app.runtime(), app.state<cms::HttpClient>().first, std::move(request));
  if (!answer) {
    // A failure while reading the body ends the round silently. Other failures log the HTTP status
    // when there is one, else the error text.
    if (answer.error().stage == cms::HttpError::Stage::Body) co_return;
    if (answer.error().status) {
      const int status = *answer.error().status;
      logger()->warn("channel: HTTP {} {}", status, cms::reason_phrase(status));
    } else {
      logger()->warn("channel: {}", answer.error().text);
    }
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    logger()->warn("channel: HTTP {} {}", answer->status, cms::reason_phrase(answer->status));
    co_return;
  }
  std::string word = channel_word(answer->body);
  // An empty word, from a blank or quote-only body, never overwrites the stored channel.
  if (word.empty()) co_return;
  // The word is moved into the job. sources is captured by reference and must outlive it, which
  // the awaiting loop ensures.
  auto persist = [&sources, word = std::move(word)] { persist_channel(sources, word); };
  co_await app.runtime().blocking(std::move(persist));
}

bool folder_writable_by_this_process(const std::filesystem::path& folder) {
  // AT_EACCESS checks with the effective ids. Creating a file in a folder needs both write and
  // search permission, hence W_OK | X_OK.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool process_elevated() {
  // Any one of these counts: effective uid 0, an effective uid or gid that differs from the real
  // one, or the kernel's AT_SECURE flag.
  return ::geteuid() == 0 || ::geteuid() != ::getuid() || ::getegid() != ::getgid() || ::getauxval(AT_SECURE) != 0;
}

UpdateSources default_update_sources() {
  UpdateSources s;
  // The lookups are lambdas or functions, so each round calls them anew instead of using a value
  // fixed at start.
  s.manifest_url = [] { return app::updater_manifest_url(); };
  s.endpoints = {std::string(app::kReleaseManifestUrl)};
  s.pubkey = std::string(bundle::updater_pubkey());
  s.current_version = std::string(util::kVersion);
  s.per_user_install = [] { return is_per_user_install(); };
  s.elevated = process_elevated;
  s.target = os::self_exe;
  s.state_dir = os::app_data_dir;
  s.on_trial = [] { return shell::on_trial(); };
  s.restart = []() -> std::optional<std::string> { return shell::shell_restart(); };
  s.first_delay = bundle::first_update_delay();
  s.interval = bundle::update_interval();
  return s;
}

shell::Task<void> update_loop(shell::App app, UpdateSources sources) {
  co_await sources.sleep(sources.first_delay);
  // A program on trial installs nothing: it is not yet the program file.
  for (int i = 0; i < kTrialPolls && sources.on_trial(); ++i) co_await sources.sleep(kTrialPoll);
  // A download killed with the process leaves its hidden file beside the program.
  auto tidy = [&sources] {
    // A failed target lookup skips the tidy silently; the round below logs that failure.
    if (auto target = sources.target()) remove_install_leftovers(*target);
  };
  co_await app.runtime().blocking(std::move(tidy));
  for (;;) {
    // The interval counts from the end of a round, so a long download pushes later checks back.
    co_await update_round(app, sources);
    co_await sources.sleep(sources.interval);
  }
}

shell::Task<void> update_round(const shell::App& app, const UpdateSources& sources) {
  UpdaterBuilder builder(sources.endpoints, sources.pubkey, sources.current_version);
  std::optional<std::string> endpoint;
  auto read_channel = [&sources] { return sources.manifest_url(); };
  // The channel's manifest wins when it names at least one URL, and only its first URL is used.
  // Otherwise the endpoint is Config's update_url with "latest.json" appended as plain text, so
  // "upd/" gives "upd/latest.json". With neither, the builder keeps the compiled-in endpoints.
  if (auto channel = co_await app.runtime().blocking(std::move(read_channel)); channel && !channel->empty()) {
    endpoint = channel->front();
  } else if (const auto* config = app.try_state<app::Config>()) {
    endpoint = fmt::format("{}latest.json", config->update_url);
  }
  if (endpoint) {
    // An endpoint is rejected here only when url_problem finds a fault and the text has no "://";
    // any text with a scheme goes on to set_endpoints, whose own check decides.
    if (auto problem = cms::url_problem(*endpoint); problem && endpoint->find("://") == std::string::npos) {
      logger()->warn("updater: bad URL {}: {}", *endpoint, *problem);
      co_return;
    }
    if (auto set = builder.set_endpoints({*endpoint}); !set) {
      logger()->warn("updater: reject endpoint {}: {}", *endpoint, set.error());
      co_return;
    }
  }
  auto target = sources.target();
  if (!target) {
    logger()->warn("updater: build failed: {}", target.error());
    co_return;
  }
  auto updater = builder.build(app.state<cms::HttpClient>(), *target, sources.download_floor, sources.running);
  if (!updater) {
    logger()->warn("updater: build failed: {}", updater.error());
    co_return;
  }
  // The check yields an error, nothing when up to date (which also clears any pending blocked
  // version), or an Update.
  auto checked = co_await updater->check(app.runtime());
  if (!checked) {
    logger()->warn("updater: check failed: {}", checked.error());
    co_return;
  }
  if (!*checked) {
    clear_pending_blocked_update(app);
    logger()->debug("updater: up to date");
    co_return;
  }
  const Update update = **checked;
  const std::string& v = update.version;
  const std::string& c = update.current_version;
  // The gates run in this order. The per-user, elevation, folder and given-up-version gates record
  // v as the pending blocked version, which gather reads for the report; the data-folder and trial
  // gates do not.
  if (!sources.per_user_install()) {
    logger()->warn(
        "updater: new version {} available (current {}) — skipping install because this is a per-machine install "
        "(admin required). Reinstall as per-user to enable auto-updates.",
        v, c);
    set_pending_blocked_update(app, v);
    co_return;
  }
  if (sources.elevated()) {
    logger()->warn(
        "updater: new version {} available (current {}) — skipping install because the player is running under an "
        "elevated/admin account; SmartScreen would gate the install silently and the retry loop fills the disk. "
        "Re-run the player as a standard user to enable auto-updates.",
        v, c);
    set_pending_blocked_update(app, v);
    co_return;
  }
  // The release is written beside the program file: a folder this user cannot write fails every
  // install, so nothing is downloaded.
  const std::filesystem::path folder = target->parent_path();
  // When folder_writable is unset, this gate is skipped.
  if (sources.folder_writable && !sources.folder_writable(folder)) {
    logger()->warn(
        "updater: new version {} available (current {}) — skipping install because the program folder {} is not "
        "writable by this user. Give the player's user write access to it, or reinstall as per-user, to enable "
        "auto-updates.",
        v, c, folder.string());
    set_pending_blocked_update(app, v);
    co_return;
  }
  // An unset state_dir is logged the same way as a failed lookup.
  auto state_dir = sources.state_dir ? sources.state_dir() : std::unexpected(std::string("no data folder"));
  if (!state_dir) {
    logger()->warn("updater: build failed: {}", state_dir.error());
    co_return;
  }
  const std::filesystem::path dir = *state_dir;
  auto read_record = [dir] { return read_trial_record(dir); };
  const TrialRecord record = co_await app.runtime().blocking(std::move(read_record));
  // Only the version is compared, so every build of a given-up version is refused, whatever its
  // sha256.
  if (const ReleaseId* failed = record.failed_version(v)) {
    logger()->warn("updater: new version {} available (current {}) — not installing: it failed on this player before (sha256 {})",
                   v, c, failed->sha256.substr(0, 16));
    set_pending_blocked_update(app, v);
    co_return;
  }
  // This is checked again because update_loop's wait gives up after 120 polls. This gate does not
  // mark the version blocked.
  if (sources.on_trial()) {
    logger()->warn("updater: new version {} available (current {}) — not installing before this version has passed its trial",
                   v, c);
    co_return;
  }
  logger()->info("updater: new version {} available (current {}); downloading", v, c);
  // The count is held by a shared_ptr, so every copy of the callback adds to the same count.
  auto received = std::make_shared<std::uint64_t>(0);
  Updater::ChunkFn on_chunk = [received](std::size_t length, std::optional<std::uint64_t> total) {
    *received += length;
    // The percent is computed only when the total is known and debug logging is on; a zero total
    // divides by 1. E.g. 5,000,000 of 20,000,000 bytes logs 25%.
    if (!total || !logger()->should_log(spdlog::level::debug)) return;
    const std::uint64_t percent = *received * 100 / (*total == 0 ? 1 : *total);
    logger()->debug("updater: {}/{} bytes ({}%)", *received, *total, percent);
  };
  Updater::FinishFn on_finish = [] { logger()->info("updater: download complete"); };
  const std::string program = target->string();
  // The trial is on disk before the release is in place beside the program, so a start after a
  // crash at any point later finds it.
  Updater::BeforeSwapFn before_swap = [dir, v, c, program](const std::string& sha256) -> std::expected<void, std::string> {
    // The record is read afresh, so its tries and failed entries survive; the new trial replaces
    // any older one.
    TrialRecord record = read_trial_record(dir);
    record.trial = Trial{{v, sha256}, c, program};
    return write_trial_record(dir, record);
  };
  auto installed = co_await updater->download_and_install(app.runtime(), update, std::move(on_chunk),
                                                          std::move(on_finish), std::move(before_swap));
  if (!installed) {
    logger()->warn("updater: install failed: {}", installed.error());
    auto forget = [dir, v] {
      // The trial is cleared only when it still names v. A trial for another version is left
      // alone, whether or not before_swap ran.
      TrialRecord record = read_trial_record(dir);
      if (!record.trial || record.trial->release.version != v) return;
      record.trial.reset();
      if (auto written = write_trial_record(dir, record); !written) logger()->warn("updater: {}", written.error());
    };
    co_await app.runtime().blocking(std::move(forget));
    co_return;
  }
  // The installer's result becomes the sha256 half of the release id used below.
  const ReleaseId release{v, *installed};
  logger()->info("updater: install complete; restarting");
  auto restart = [&sources] { return sources.restart(); };
  const std::optional<std::string> not_started = co_await app.runtime().blocking(std::move(restart));
  // An empty result means the restart took place (a test's restart returns here), so the round
  // just ends.
  if (!not_started) co_return;
  // The program file never changed: this process runs on, and the try is counted.
  auto count = [dir, target = *target, release] { return count_failed_try(dir, target, release); };
  const std::expected<int, std::string> tries = co_await app.runtime().blocking(std::move(count));
  std::string outcome;
  // A failed count still reaches the error line below, with the reason in place of the try number.
  if (!tries)
    outcome = fmt::format("the failed try could not be recorded ({})", tries.error());
  else if (*tries >= kTriesAllowed)
    outcome = fmt::format("try {} of {}, and this release will not be installed again", *tries, kTriesAllowed);
  else
    outcome = fmt::format("try {} of {}; it will be tried again at a later round", *tries, kTriesAllowed);
  logger()->error("updater: release {} (sha256 {}) did not run: {}; {}; the program file is unchanged; running on", v,
                  release.sha256.substr(0, 16), *not_started, outcome);
}

void set_pending_blocked_update(const shell::App& app, const std::string& version) {
  // try_state is used because the state is optional; when it is missing, both helpers do nothing.
  if (auto* pending = app.try_state<app::PendingBlockedUpdate>()) pending->set(version);
}

void clear_pending_blocked_update(const shell::App& app) {
  if (auto* pending = app.try_state<app::PendingBlockedUpdate>()) pending->set(std::nullopt);
}

}  // namespace services
