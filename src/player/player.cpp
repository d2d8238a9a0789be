#include "player/player.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <unistd.h>

#include "app/app_mode.h"
#include "app/autostart.h"
#include "app/config.h"
#include "app/external_webview.h"
#include "app/hours.h"
#include "app/log_files.h"
#include "app/main_window.h"
#include "app/managed_state.h"
#include "app/monitors.h"
#include "app/shortcuts.h"
#include "bundle/app_context.h"
#include "bundle/build_settings.h"
#include "cms/activation.h"
#include "cms/http.h"
#include "commands/dispatcher.h"
#include "db/database.h"
#include "db/queries.h"
#include "fetch/media_cache.h"
#include "logging/log.h"
#include "os/display_power.h"
#include "os/folders.h"
#include "os/process.h"
#include "playback/hang_hold.h"
#include "playback/pin.h"
#include "playback/render.h"
#include "playback/window_watch.h"
#include "player/window_shell.h"
#include "server/ipc_bridge.h"
#include "server/local_server.h"
#include "server/proxy_cleanup.h"
#include "server/proxy_hosts.h"
#include "services/scheduler.h"
#include "services/telemetry.h"
#include "services/update_trial.h"
#include "shell/main_thread.h"
#include "shell/outside_work.h"
#include "shell/page_assets.h"
#include "shell/page_host.h"
#include "shell/panic.h"
#include "shell/restart.h"
#include "shell/runtime.h"
#include "shell/webkit_windows.h"
#include "shell/window_watchdog.h"
#include "sync/sync_loop.h"
#include "util/identity.h"
#include "util/local_time.h"

namespace player {

using namespace app;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long a start waits for a predecessor that is ending; after an update the predecessor ends
// only once this process has said that it runs.
constexpr std::chrono::milliseconds kLockWait{2000};
constexpr std::chrono::milliseconds kHandOverLockWait{15000};
// The file this process runs, whatever its name now.
constexpr const char* kRunningFile = "/proc/self/exe";
// A window thread that beat this recently answers (it beats every second).
constexpr std::chrono::seconds kAnswering{3};

auto logger() { return logging::get(kTarget); }

// This launch as a later launch would hand it over: its command line and working folder.
shell::LaunchRequest this_launch() {
  shell::LaunchRequest launch;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) launch.args.push_back(arg);
  std::error_code ec;
  launch.cwd = fs::current_path(ec).string();
  return launch;
}

// The lock lives in the user's runtime folder, or in the data folder when there is none.
// Without either the player runs unguarded rather than not at all; problems are returned to
// be logged once the logger exists.
std::optional<shell::SingleInstance> take_single_instance(std::vector<std::string>& problems,
                                                         std::chrono::milliseconds lock_wait,
                                                         std::optional<int> held_lock = std::nullopt) {
  std::vector<fs::path> dirs;
  if (auto runtime = os::runtime_dir()) dirs.push_back(*runtime / util::kIdentifier);
  if (auto data = os::app_data_dir()) dirs.push_back(*data);
  else problems.push_back(data.error());
  const shell::LaunchRequest self = this_launch();
  // Not taken over by any folder's lock: it must not hold the lock on for nobody.
  struct HeldLock {
    std::optional<int>& fd;
    ~HeldLock() {
      if (fd) ::close(*fd);
    }
  } unused{held_lock};
  for (const fs::path& dir : dirs) {
    auto instance = shell::SingleInstance::acquire(
        {.dir = dir, .lock_wait = lock_wait, .held_lock_fd = held_lock.value_or(-1)}, self);
    if (instance && instance->took_held_lock()) held_lock.reset();
    if (!instance) {
      problems.push_back(instance.error());
      continue;
    }
    switch (instance->role()) {
      case shell::SingleInstance::Role::Primary:
        if (!instance->note().empty())
          problems.push_back("single instance: later launches cannot hand over: " + instance->note());
        return std::move(*instance);
      case shell::SingleInstance::Role::HandedOver:
        std::fprintf(stderr, "%s is already running; this launch was handed over to it\n",
                     util::kProductName.data());
        std::fflush(stderr);
        ::_exit(0);
      case shell::SingleInstance::Role::Refused:
        std::fprintf(stderr, "%s is already running and refused this launch: %s\n", util::kProductName.data(),
                     instance->note().c_str());
        std::fflush(stderr);
        ::_exit(1);
      case shell::SingleInstance::Role::Unreachable:
        std::fprintf(stderr, "%s is already running but did not take this launch: %s\n",
                     util::kProductName.data(), instance->note().c_str());
        std::fflush(stderr);
        ::_exit(0);
    }
  }
  problems.push_back("single instance: no usable folder for the lock; running unguarded");
  return std::nullopt;
}

// Logger from QV_LOG_LEVEL as the process got it (".env" is not loaded yet); the banner is its
// first record.
void start_logger(bool kiosk, std::vector<std::string>& problems) {
  logging::Options options;
  const char* level = std::getenv("QV_LOG_LEVEL");
  options.level = logging::parse_level(level ? level : "");
  options.file_name = fmt::format("{}.log", util::kProductName);
  if (auto dir = os::log_dir()) options.dir = *dir;
  else problems.push_back(dir.error());
  auto started = logging::init(options);
  logger()->info("=== {} {} starting (pid={}, mode={}) ===", util::kProductName, util::kVersion, ::getpid(),
                 kiosk ? "kiosk" : "regular");
  if (!started) logger()->warn("{}", started.error());
}

// Opens the display, or ends the process: with no X display named there is nothing to wait
// for (the player runs on X11 only; a Wayland session reaches it through Xwayland, which sets
// DISPLAY), so it ends for good; a named one may not be up yet (an autostart before the X
// server), so a restart tries again.
void open_display_or_end() {
  const char* x11 = std::getenv("DISPLAY");
  if (!x11 || !*x11) {
    constexpr std::string_view kNoDisplay = "no display: DISPLAY is not set (the player needs X11; under Wayland, Xwayland)";
    logger()->error("{}", kNoDisplay);
    logging::flush();
    std::fprintf(stderr, "%s: %s\n", util::kProductName.data(), kNoDisplay.data());
    std::fflush(stderr);
    shell::SingleInstance::release_for_restart();
    ::_exit(1);
  }
  if (shell::main_loop_init()) return;
  logger()->warn("cannot open the display {}; trying again", x11);
  shell::pause_after_early_crash();
  // Not the program's failure: a program on trial starts again (its trial is still on record).
  shell::respawn_after_failure(shell::Failure::Outside);
}

// What an update left on trial, settled once this process holds the lock: a program on trial
// gets its restart mode and the watch that ends the trial; any other start runs normally.
// false: the release on trial runs in another process, which this start leaves the player to.
bool settle_update_trial(const shell::App& app) {
  auto dir = os::app_data_dir();
  auto exe = os::self_exe();
  services::StartSettlement settled;
  if (dir && exe)
    settled = services::settle_trial_at_start(*dir, *exe, os::runs_from_next(), util::kVersion, kRunningFile,
                                              [](const fs::path& file) { return os::runs_elsewhere(file); });
  if (settled.release_runs) return false;
  if (!settled.trial) {
    shell::set_restart_mode(shell::RestartMode::Normal);
    return true;
  }
  shell::set_restart_mode(shell::RestartMode::Trial);
  logger()->info("updater: version {} is on trial for {} s; it runs from {} and becomes the program once its trial "
                 "has passed",
                 util::kVersion, bundle::trial_period().count(), services::next_of(*exe).string());
  services::TrialProof proof;
  // The watchdog comes with the window, after this.
  proof.screen_works = [app] {
    const auto* watchdog = app.try_state<shell::WindowWatchdog>();
    return watchdog && watchdog->first_screen_shown() && watchdog->since_beat() < kAnswering;
  };
  proof.grace = shell::kWindowThreadLimit;
  proof.fail = [](const std::string&) { shell::respawn_after_failure(); };
  app.runtime().spawn("update_trial", services::trial_watch(app, *dir, *exe, *settled.trial, bundle::trial_period(),
                                                            shell::real_sleep(), kRunningFile, std::move(proof)));
  return true;
}

// Ends a start that found the release on trial running elsewhere: the lock goes at once, so the
// release, waiting for it, takes it.
[[noreturn]] void leave_to_release_on_trial(std::optional<shell::SingleInstance>& instance) {
  instance.reset();
  logging::flush();
  std::fprintf(stderr, "%s is already running (a release on trial); this launch ends\n", util::kProductName.data());
  std::fflush(stderr);
  ::_exit(0);
}

// The main loop ended while this release is on trial. A person's quit ends the trial without
// counting it; a loop that ended with nobody asking is the release's failure, and the program
// path starts. After SIGTERM (a shutdown) the next start counts the unfinished trial.
void end_during_trial() {
  switch (shell::main_loop_end()) {
    case shell::LoopEnd::Asked: {
      auto dir = os::app_data_dir();
      auto exe = os::self_exe();
      if (dir && exe) services::drop_trial(*dir, *exe, util::kVersion);
      return;
    }
    case shell::LoopEnd::Signal:
      return;
    case shell::LoopEnd::Unasked:
      logger()->error("the main loop ended during the trial with nobody asking");
      shell::respawn_after_failure();
  }
}

// The web engine's folders inside the player's own; one that cannot be resolved is left to
// the engine's default.
shell::WebDataFolders web_data_folders() {
  shell::WebDataFolders folders;
  if (auto data = os::web_data_dir()) folders.data = *data;
  else logger()->warn("web data: {}", data.error());
  if (auto cache = os::web_cache_dir()) folders.cache = *cache;
  else logger()->warn("web cache: {}", cache.error());
  return folders;
}

// Runs fn on a thread of its own with an 8 MiB stack and waits for its result.
template <class F>
std::invoke_result_t<F> on_big_stack(F fn) {
  using R = std::invoke_result_t<F>;
  struct Job {
    F fn;
    std::optional<R> result;
  } job{std::move(fn), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        try {
          job->result.emplace(job->fn());
        } catch (const std::exception& e) {
          shell::panic(fmt::format("generated context panicked during creation: {}", e.what()));
        } catch (...) {
          shell::panic("generated context panicked during creation: unknown exception");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell::panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// The pairing task with what it needs: the sync loop's starter and the restart after a reset.
void start_pairing(const shell::App& app) {
  auto& hooks = app.manage_once<cms::PairingHooks>();
  hooks.start_sync = [](const shell::App& app) { app.runtime().spawn("sync_loop", content_sync::sync_loop(app)); };
  hooks.respawn = [] { shell::respawn(); };
  app.runtime().spawn("activation_task", cms::activation_task(app));
}

// The restart job and the connectivity monitor; a failed start is logged and not retried.
shell::Task<void> scheduler_task(shell::App app) {
  auto starting = services::start_scheduler(app);
  if (auto started = co_await std::move(starting); !started) logger()->warn("scheduler failed: {}", started.error());
}

// The local web server for the life of the process; only a failed bind ends it.
shell::Task<void> run_local_server(fs::path slides, server::LocalServerState& state) {
  if (auto served = co_await server::local_server_task(std::move(slides), state); !served)
    logger()->error("local server failed: {}", served.error());
}

}  // namespace

void register_run_state(const shell::App& app) {
  app.manage_once<ActiveMonitor>();
  app.manage_once<Playlist>();
  app.manage_once<ActivationState>();
  app.manage_once<SessionInfo>();
  app.manage_once<PlaylistCheckTimeout>();
  app.manage_once<OnlineState>();
  app.manage_once<PendingBlockedUpdate>();
  app.manage_once<InitialSyncDone>();
  app.manage_once<BootProgressState>();
  app.manage_once<DiscoveredHosts>();
  app.manage_once<PinScheduler>();
  app.manage_once<ExternalWebviewState>();
  app.manage_once<RotationCursors>();
  app.manage_once<ModuleDuration>();
  // Shared by every caller of the media cache, so fetches of one file take turns.
  app.manage_once<fetch::MediaFetchLocks>();
}

[[noreturn]] void run(bool kiosk) {
  // A peer that closes while an answer is written (sendfile included) must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  shell::install_panic_hook();
  // Started by an update: the program that started this one keeps the lock and the screen
  // until this one says it runs.
  const std::optional<int> handover = os::take_handover_fd();
  std::optional<int> held_lock = os::take_handover_lock_fd();
  if (handover) shell::set_restart_mode(shell::RestartMode::HandOver);
  else if (held_lock) ::close(*std::exchange(held_lock, std::nullopt));
  // The program's own ends use _exit: exit() is a library giving up (an X connection lost), which
  // for a program on trial is a failure like a panic.
  std::atexit([] {
    if (shell::on_trial()) shell::panic("the program exited during its trial");
  });
  std::vector<std::string> problems;
  if (auto raised = os::raise_descriptor_limit(); !raised) problems.push_back(raised.error());
  shell::App app(std::make_shared<shell::Runtime>(3, shell::kPlayerBlockingThreads));
  register_run_state(app);

  std::optional<shell::SingleInstance> instance;
  if (!handover) instance = take_single_instance(problems, kLockWait);
  start_logger(kiosk, problems);
  for (const std::string& problem : problems) logger()->warn("{}", problem);
  if (!handover && !settle_update_trial(app)) leave_to_release_on_trial(instance);

  // Owned here for the life of the process: run() never returns.
  const bundle::AppContext context = on_big_stack([] { return bundle::app_context(shell::embedded_asset_source()); });
  logger()->debug("app context: {} {} ({})", context.identity.product_name, context.identity.version,
                  context.identity.identifier);

  open_display_or_end();
  shell::quit_on_sigterm([](std::string_view signal) {
    if (shell::claim_stop_record())
      logger()->info("=== {} {} stopping on {} (pid={}) ===", util::kProductName, util::kVersion, signal, ::getpid());
  });
  if (auto shell_up = start_window_shell(app, context,
                                         [](shell::WindowLayerContent content) {
                                           return shell::make_webkit_window_manager(
                                               std::move(content.assets), content.icon, web_data_folders(),
                                               // As after a frozen window thread.
                                               [] { shell::respawn_after_failure(); });
                                         });
      !shell_up)
    shell::panic(fmt::format("error while running Orvanteel: {}", shell_up.error()));
  app.state<shell::PageHost>().set_dispatcher(std::make_shared<commands::Dispatcher>(app));
  // From the window on, a window thread that stops restarts the player.
  auto& watchdog = app.manage_once<shell::WindowWatchdog>(shell::restart_after_silence, shell::WatchdogTiming{},
                                                          shell::stop_without_window_thread);
  if (handover) {
    // The main window exists: the predecessor may go, and with it the lock. From the word on
    // this process alone answers for a player, so a failure must start the program path.
    shell::set_restart_mode(os::runs_from_next() ? shell::RestartMode::Trial : shell::RestartMode::Normal);
    if (!os::say_running(*handover)) logger()->warn("updater: the program that started this one is gone");
    std::vector<std::string> later;
    instance = take_single_instance(later, kHandOverLockWait, held_lock);
    for (const std::string& problem : later) logger()->warn("{}", problem);
    if (!settle_update_trial(app)) leave_to_release_on_trial(instance);
  }
  if (instance) {
    instance->serve(app.runtime(), [app](shell::LaunchRequest launch) {
      shell::post_to_main([app, launch = std::move(launch)] { on_second_instance(app, launch); });
    });
  }
  shell::post_to_main([app, kiosk] {
    if (auto done = on_setup(app, kiosk); !done) shell::panic(fmt::format("Failed to setup app: {}", done.error()));
  });
  const int code = shell::main_loop_run();
  watchdog.disarm();
  // A release that has not said it runs must not take over from nobody.
  os::end_waiting_successor();
  if (shell::on_trial()) end_during_trial();
  // The end: no clean-up that could hang (tasks may sit in blocking calls). The socket file
  // goes now; the lock goes with the process.
  instance.reset();
  logging::flush();
  ::_exit(code);
}

std::expected<void, std::string> on_setup(const shell::App& app, bool kiosk) {
  auto data_dir = os::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", data_dir->string(), ec.message()));

  // The logger has its file open by now, so pruning keeps the current file.
  if (auto logs = os::log_dir()) prune_old_logs(*logs, 2);

  Config config = Config::load(*data_dir);
  // After ".env" is in the environment, so a proxy set there is found.
  app.manage_once<cms::HttpClient>(cms::build_http_client());

  if (config.playlist_check_timeout)
    app.state<PlaylistCheckTimeout>().set(std::max(*config.playlist_check_timeout, kMinSyncIntervalSeconds));

  const AppMode mode = kiosk || config.kiosk ? AppMode::Kiosk : AppMode::Regular;
  logger()->info("operating mode: {}", mode_name(mode));
  app.manage_once<AppMode>(mode);
  app.manage_once<Config>(config);
  app.manage_once<HoursRuntime>(util::system_clock(), os::open_x11_display_power());
  app.runtime().spawn("hours_ticker", hours_ticker(app));

  const fs::path db_path = *data_dir / "qvplayer.db";
  auto database = db::open_database(db_path);
  if (!database) return std::unexpected(fmt::format("opening {}: {}", db_path.string(), database.error()));
  app.manage_once<db::Db>(std::move(*database));
  // The stored playlist's module hosts, before any page asks for them: the first pass after a
  // restart usually finds the playlist unchanged.
  server::learn_hosts_from_playlist(app);
  // Likewise the module slides' duration, which only a changed playlist brings.
  if (const auto seconds = db::stored_module_duration(app.state<db::Db>())) app.state<ModuleDuration>().set(*seconds);

  const fs::path slides = *data_dir / "slides";
  fs::create_directories(slides, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", slides.string(), ec.message()));

  auto& server_state = app.manage_once<server::LocalServerState>(app, slides);
  // The copies of fills the last run's stop cut count against no bound: gone before any request.
  (void)server::remove_temporary_copies(server_state.proxy_cache.dir());
  app.manage_once<server::MessageRenderer>(server::MessageRenderer{playback::render_message});
  app.runtime().spawn("local_server_task", run_local_server(slides, server_state));

  if (auto main = shell::get_window(app, shell::kMainWindow)) {
    if (auto index = place_window_at_startup(*main)) app.state<ActiveMonitor>().set(*index);
    else logger()->warn("monitor placement failed: {}", index.error());
    app.runtime().spawn("startup_window_sequence", startup_window_sequence(app.runtime(), main, shell::real_sleep()));
  }
  if (auto overlay = preinit_external_webview(app); !overlay)
    logger()->warn("external webview preinit failed: {}", overlay.error());
  if (auto keys = register_shortcuts(app); !keys) logger()->warn("shortcut registration failed: {}", keys.error());
  app.runtime().spawn("scheduler_task", scheduler_task(app));

  auto exe = os::self_exe();
  auto autostart = exe ? set_autostart(config.autostart, *exe) : std::unexpected(exe.error());
  if (!autostart) logger()->warn("autostart: {}", autostart.error());

  // The holds of the last run apply before anything derives a list.
  playback::start_hold_release(app);
  start_pairing(app);
  server::start_proxy_cache_cleanup(app);
  services::start_telemetry(app);
  playback::start_pin_scheduler(app);
  playback::start_window_watch(app);
  return {};
}

void on_second_instance(const shell::App& app, const shell::LaunchRequest& launch) {
  logger()->info("second launch handed over (args: {}, cwd: {}); already running", launch.args, launch.cwd);
  bring_main_to_front(app);
}

}  // namespace player
