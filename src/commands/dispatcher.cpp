/*
 * Maps IPC command names to bodies held in one fixed table and runs them. invoke looks the name
 * up, returns false for a name not in the table, rejects the call when the application can no
 * longer be reached, and otherwise either runs an inline body at once and answers, or spawns a
 * task on the application's runtime that reads its arguments and answers when it ends. Every body
 * reads managed state and arguments through a CallReader in its command's order, stops at the
 * first fault, and turns its result into JSON or an error text. Hooks given at construction
 * replace the event sink, clock, respawn, addresses, environment lookup and data folder when they
 * are set.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "app/app_mode.h"
#include "app/config.h"
#include "app/external_webview.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "commands/arguments.h"
#include "commands/playback_commands.h"
#include "commands/player_commands.h"
#include "commands/powerbi.h"
#include "commands/task_commands.h"
#include "db/dump.h"
#include "db/page_state.h"
#include "fetch/media_cache.h"
#include "logging/log.h"
#include "os/folders.h"
#include "playback/hang_hold.h"
#include "playback/playlist.h"
#include "server/proxy_hosts.h"
#include "shell/page_host.h"
#include "shell/restart.h"
#include "shell/runtime.h"
#include "shell/window_watchdog.h"

namespace commands {

namespace {

using nlohmann::json;
using Answer = shell::IpcAnswer;
using ojson = nlohmann::ordered_json;

// What a body sees besides its parameters.
struct Context {
  // The sink that bodies and the playback and player environments below send events through; one
  // Context is built per inline call.
  shell::EventSink& events;
  PlaybackEnv playback;
  PlayerEnv player;
};

// An error text passes through unchanged; a void result answers JSON null; any other value
// converts through ordered_json's own conversion.
template <class T>
Answer answer_of(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return ojson(nullptr);
  else
    return ojson(std::move(*result));
}

Answer null() { return ojson(nullptr); }

// An answer built from a record through its own to_json.
template <class T>
Answer answer_record(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

Answer db_status(db::Status status) { return answer_of(std::move(status)); }

template <class T>
Answer overlay_answer(std::expected<T, std::string> result) {
  // Like answer_of, but a value converts through app::to_json rather than ordered_json's
  // conversion.
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return null();
  else
    return app::to_json(*result);
}

using Body = Answer (*)(CallReader&, const Context&);

// What a task's body sees besides its parameters.
struct TaskContext {
  // Both references point into run_task's coroutine frame, its App copy and the shared hooks, so
  // they stay valid across the body's suspensions.
  const shell::App& app;
  const CommandHooks& hooks;
};

using TaskBody = shell::Task<Answer> (*)(CallReader&, TaskContext);

// An inline_ body answers before invoke returns; a task body answers later, from the runtime.
enum class Runs { inline_, task };

// Exactly one of body and task is set, matching runs; a task entry has a null body.
struct Command {
  std::string_view name;
  Runs runs;
  Body body;                // Runs::inline_
  TaskBody task = nullptr;  // Runs::task
};

// Each body reads its parameters in the command's order; the first failure is its answer.
#define READ_OR_FAIL(r) \
  if ((r).failed()) return std::unexpected((r).error())
// The co_return form, for the task bodies, where a plain return is not allowed.
#define CO_READ_OR_FAIL(r) \
  if ((r).failed()) co_return std::unexpected((r).error())

// The media cache's folder, the shared fetch locks and the handles.
std::expected<MediaEnv, std::string> media_env(const shell::App& app, const CommandHooks& hooks,
                                               const cms::HttpClient& http) {
  // The local_data_dir hook, when set, replaces the system folder; a failure to find the folder
  // becomes the call's answer.
  auto base = hooks.local_data_dir ? hooks.local_data_dir() : os::local_data_dir();
  if (!base) return std::unexpected(std::move(base.error()));
  // The locks are made on first use and kept in the application's state, so later media calls
  // share that one instance.
  auto* locks = app.try_state<fetch::MediaFetchLocks>();
  if (!locks) {
    app.manage<fetch::MediaFetchLocks>();
    locks = &app.state<fetch::MediaFetchLocks>();
  }
  // Media files go under "media" inside the base folder.
  return MediaEnv{app.runtime(), http, *locks, *base / "media", server::page_fetch_guard(app)};
}

// Reads the http state, then "req"; the environment lookup hook falls back to cms::process_env
// when empty.
shell::Task<Answer> get_powerbi_embed_task(CallReader& r, TaskContext c) {
  auto* http = r.state<cms::HttpClient>("http");
  auto request = r.arg<PowerBiRequest>("req");
  CO_READ_OR_FAIL(r);
  // Named, not built inside the co_await: g++ 12 would destroy such a temporary twice.
  cms::EnvLookup env = c.hooks.env ? c.hooks.env : cms::EnvLookup(cms::process_env);
  auto embed = co_await fetch_powerbi_embed(c.app.runtime(), *http, std::move(*request), std::move(env),
                                            c.hooks.powerbi);
  if (!embed) co_return std::unexpected(std::move(embed.error()));
  co_return to_json(*embed);
}

// An absent or non-string "id" still fails the call, though its value is not used.
shell::Task<Answer> get_data_task(CallReader& r, TaskContext c) {
  auto* http = r.state<cms::HttpClient>("http");
  r.arg<std::string>("id");  // read for its check only
  auto url = r.arg<std::string>("dataUrl");
  CO_READ_OR_FAIL(r);
  // The URL is fetched with the guard from server::page_fetch_guard, the same one media_env hands
  // to the media calls.
  auto document = co_await get_data(c.app.runtime(), *http, std::move(*url), server::page_fetch_guard(c.app));
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return ojson(*document);
}

shell::Task<Answer> cache_media_task(CallReader& r, TaskContext c) {
  auto* http = r.state<cms::HttpClient>("http");
  auto id = r.arg<std::string>("id");
  auto media = r.arg<std::vector<MediaItem>>("media");
  CO_READ_OR_FAIL(r);
  auto env = media_env(c.app, c.hooks, *http);
  if (!env) co_return std::unexpected(std::move(env.error()));
  // The events hook, when set, replaces the application's own event sink.
  shell::EventSink& events = c.hooks.events ? *c.hooks.events : shell::event_sink(c.app);
  // The call answers null once cache_media has finished; nothing it returns is looked at.
  co_await cache_media(*env, std::move(*id), std::move(*media), events);
  co_return null();
}

shell::Task<Answer> get_media_task(CallReader& r, TaskContext c) {
  auto* http = r.state<cms::HttpClient>("http");
  auto id = r.arg<std::string>("id");
  auto url = r.arg<std::string>("mediaUrl");
  r.arg<std::optional<std::uint64_t>>("cacheSeconds");  // read for its check only
  auto cachebusting = r.arg<std::optional<bool>>("cachebusting");
  CO_READ_OR_FAIL(r);
  auto env = media_env(c.app, c.hooks, *http);
  if (!env) co_return std::unexpected(std::move(env.error()));
  // cachebusting absent or null counts as false.
  auto path = co_await get_media(*env, std::move(*id), std::move(*url), cachebusting->value_or(false));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return ojson(std::move(*path));
}

// find_command searches this table in order and takes the first match, so each name must appear
// once; kCommandNames follows the same order.
const Command kCommands[] = {
    {"open_log_location", Runs::inline_,
     [](CallReader&, const Context& c) -> Answer { return answer_of(open_place(Place::log_folder, c.player)); }},
    {"open_app_folder", Runs::inline_,
     [](CallReader&, const Context& c) -> Answer { return answer_of(open_place(Place::app_folder, c.player)); }},
    {"open_env_file", Runs::inline_,
     [](CallReader&, const Context& c) -> Answer { return answer_of(open_place(Place::env_file, c.player)); }},
    {"set_activation_code", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       auto code = r.arg<std::string>("code");
       // Checked only so that the call fails with the state-not-managed text when no database is
       // managed; the pointer is not used.
       r.state<db::Db>("db");
       READ_OR_FAIL(r);
       return answer_of(set_activation_code(r.app(), *code, c.player));
     }},
    {"send_player_info", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       // Read only so that a missing or malformed info is answered with an error.
       auto info = r.arg<PlayerInfo>("info");
       READ_OR_FAIL(r);
       return null();  // accepted and dropped
     }},
    {"renderer_ready", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       // The page has rendered its first screen: part of what a release's trial must show.
       if (auto* watchdog = r.app().try_state<shell::WindowWatchdog>()) watchdog->note_first_screen();
       renderer_ready(r.app(), c.playback);
       return null();
     }},
    {"get_db_data", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       READ_OR_FAIL(r);
       // A dump failure answers with the dump's own error text.
       auto dump = db::dump_tables(*db);
       if (!dump) return std::unexpected(dump.error());
       return ojson(*dump);
     }},
    {"get_fields", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto id = r.arg<std::string>("id");
       auto fields = r.arg<std::vector<std::string>>("fields");
       READ_OR_FAIL(r);
       // Stores the given field names for id; the status answers as answer_of does.
       return db_status(db::save_template_fields(*db, *id, *fields));
     }},
    {"set_pages", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto id = r.arg<std::string>("id");
       // Decoded as std::uint32_t, so a negative number, a fraction or text fails the call.
       auto pages = r.arg<std::uint32_t>("pagesNumber");
       READ_OR_FAIL(r);
       return db_status(db::save_pages_number(*db, *id, *pages));
     }},
    {"get_json_settings", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto id = r.arg<std::string>("id");
       auto is_module = r.arg<bool>("isModule");
       READ_OR_FAIL(r);
       return ojson(db::load_json_settings(*db, *id, *is_module));
     }},
    {"set_json_settings", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto id = r.arg<std::string>("id");
       auto is_module = r.arg<bool>("isModule");
       auto value = r.arg<json>("json");
       READ_OR_FAIL(r);
       return db_status(db::save_json_settings(*db, *id, *is_module, *value));
     }},
    {"get_slide_duration", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto id = r.arg<std::string>("id");
       READ_OR_FAIL(r);
       return ojson(get_slide_duration(*db, *id));
     }},
    {"current_slide", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* playlist = r.state<app::Playlist>("playlist");
       READ_OR_FAIL(r);
       auto slide = current_slide(*playlist);
       // No current slide answers null.
       return slide ? playback::to_json(*slide) : ojson(nullptr);
     }},
    {"next_slide", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       auto* playlist = r.state<app::Playlist>("playlist");
       READ_OR_FAIL(r);
       next_slide(r.app(), *playlist, c.playback);
       return null();
     }},
    {"previous_slide", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       auto* playlist = r.state<app::Playlist>("playlist");
       READ_OR_FAIL(r);
       previous_slide(r.app(), *playlist, c.playback);
       return null();
     }},
    {"load_playlist", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       auto* playlist = r.state<app::Playlist>("playlist");
       // Decoded by the slide-list specialization in arguments.cpp.
       auto slides = r.arg<std::vector<app::Slide>>("slides");
       READ_OR_FAIL(r);
       load_playlist(r.app(), *playlist, std::move(*slides), c.playback);
       return null();
     }},
    {"ready_to_show_template", Runs::inline_,
     [](CallReader&, const Context& c) -> Answer { return answer_of(ready_to_show_template(c.events)); }},
    {"get_activation_state", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* state = r.state<app::ActivationState>("state");
       READ_OR_FAIL(r);
       return get_activation_state(*state);
     }},
    {"confirm_reset", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       // As with set_activation_code, read only to require a managed database.
       r.state<db::Db>("db");
       READ_OR_FAIL(r);
       return answer_of(confirm_reset(r.app(), c.player));
     }},
    {"get_player_info", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       auto* db = r.state<db::Db>("db");
       READ_OR_FAIL(r);
       return answer_record(get_player_info(r.app(), *db, c.player));
     }},
    {"get_playlist_view", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* db = r.state<db::Db>("db");
       auto* playlist = r.state<app::Playlist>("playlist");
       READ_OR_FAIL(r);
       return get_playlist_view(*db, *playlist);
     }},
    {"confirm_quit", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       confirm_quit(r.app());
       return null();
     }},
    {"get_mode", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       // Named "state" in the not-managed error text.
       auto* mode = r.state<app::AppMode>("state");
       READ_OR_FAIL(r);
       return get_mode(*mode);
     }},
    {"get_online_status", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* state = r.state<app::OnlineState>("state");
       READ_OR_FAIL(r);
       return get_online_status(*state);
     }},
    {"get_boot_progress", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* state = r.state<app::BootProgressState>("state");
       READ_OR_FAIL(r);
       return get_boot_progress(*state);
     }},
    {"get_hours_config", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto* config = r.state<app::Config>("cfg");
       READ_OR_FAIL(r);
       return get_hours_config(*config);
     }},
    {"get_hours_status", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer { return answer_of(get_hours_status(r.app())); }},
    {"save_hours_config", Runs::inline_,
     [](CallReader& r, const Context& c) -> Answer {
       // Decoded by the specialization that requires exactly seven days.
       auto request = r.arg<SaveHoursRequest>("req");
       READ_OR_FAIL(r);
       return answer_of(save_hours_config(r.app(), *request, c.player));
     }},
    {"override_hours", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       override_hours(r.app());
       return null();
     }},
    {"show_external_webview", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto options = r.arg<app::ShowOptions>("opts");
       READ_OR_FAIL(r);
       // The page has put the outside page in, also when the overlay refuses it: the rotation
       // goes on past it either way.
       if (auto* playlist = r.app().try_state<app::Playlist>()) playback::note_overlay_shown(*playlist, options->url);
       return overlay_answer(app::show_external_webview(r.app(), *options));
     }},
    {"destroy_external_webview", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer { return overlay_answer(app::destroy_external_webview(r.app())); }},
    {"reload_external_webview", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer { return overlay_answer(app::reload_external_webview(r.app())); }},
    {"get_external_webview_state", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       // Answers an object of the form {"shown": true} or {"shown": false}.
       ojson out;
       out["shown"] = app::overlay_shown(r.app());
       return out;
     }},
    {"signal_fade_complete", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       auto id = r.arg<std::int64_t>("id");
       READ_OR_FAIL(r);
       signal_fade_complete(r.app(), *id);
       return null();
     }},
    {"report_stage", Runs::inline_,
     [](CallReader& r, const Context&) -> Answer {
       // Each may be absent or null; either way it goes on as none.
       auto shown = r.arg<std::optional<std::string>>("shown");
       auto incoming = r.arg<std::optional<std::string>>("incoming");
       READ_OR_FAIL(r);
       playback::report_stage(r.app(), std::move(*shown), std::move(*incoming));
       return null();
     }},
    {"get_powerbi_embed", Runs::task, nullptr, get_powerbi_embed_task},
    {"get_data", Runs::task, nullptr, get_data_task},
    {"cache_media", Runs::task, nullptr, cache_media_task},
    {"get_media", Runs::task, nullptr, get_media_task},
};

#undef READ_OR_FAIL
#undef CO_READ_OR_FAIL

// Ties the table to 39 entries, the same count as kCommandNames' type, so adding a command means
// changing both.
static_assert(std::size(kCommands) == 39);

// A linear search; a null result means the name is not a command here.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

Answer run_command(const Command& command, const shell::App& app, const CommandHooks& hooks,
                   const json& args) {
  shell::EventSink& events = hooks.events ? *hooks.events : shell::event_sink(app);
  // Built afresh per call; each empty hook is replaced by its default (util::system_clock,
  // shell::respawn, os::local_ip_and_mac), while opener and opener_limit pass through as given.
  Context context{
      .events = events,
      .playback = {.events = events, .clock = hooks.clock ? hooks.clock : util::system_clock()},
      .player = {.respawn = hooks.respawn ? hooks.respawn : [] { shell::respawn(); },
                 .addresses = hooks.addresses ? hooks.addresses : [] { return os::local_ip_and_mac(); },
                 .opener = hooks.opener,
                 .opener_limit = hooks.opener_limit},
  };
  // The reader keeps a reference to args, which is valid only for this synchronous call.
  CallReader reader(app, command.name, args);
  return command.body(reader, context);
}

// The body reads its arguments in the task too, so a bad argument is answered from there.
shell::Task<void> run_task(const Command* command, shell::App app, std::shared_ptr<const CommandHooks> hooks,
                           shell::IpcCall call, shell::IpcResponder responder) {
  // run_task holds the call, the App and the shared hooks by value in its frame, so the arguments
  // the reader refers to outlive every suspension.
  CallReader reader(app, command->name, call.args);
  const TaskContext context{app, *hooks};
  // The answer, error or value alike, reaches the responder only when the task body ends.
  Answer answer = co_await command->task(reader, context);
  responder.answer(std::move(answer));
}

}  // namespace

// Built once from the table, in the table's order.
const std::array<std::string_view, 39> kCommandNames = [] {
  static_assert(std::size(kCommands) == std::tuple_size_v<decltype(kCommandNames)>);
  std::array<std::string_view, std::size(kCommands)> names{};
  std::transform(std::begin(kCommands), std::end(kCommands), names.begin(), [](const Command& c) { return c.name; });
  return names;
}();

// The hooks sit behind a shared pointer so that each spawned task keeps them alive on its own.
Dispatcher::Dispatcher(const shell::App& app, CommandHooks hooks)
    : app_(app), hooks_(std::make_shared<const CommandHooks>(std::move(hooks))) {}

bool Dispatcher::invoke(const shell::IpcCall& call, shell::IpcResponder responder) {
  const Command* command = find_command(call.command);
  // An unknown name leaves the responder unused and returns false.
  if (!command) return false;
  // Once the application can no longer be reached, a known command is rejected instead of run, and
  // still counts as handled.
  std::optional<shell::App> app = app_.lock();
  if (!app) {
    responder.reject(fmt::format("command {}: the application is shutting down", call.command));
    return true;
  }
  if (command->runs == Runs::task) {
    // The task is named after its command; invoke returns true before the call is answered.
    app->runtime().spawn(std::string(command->name), run_task(command, *app, hooks_, call, responder));
    return true;
  }
  // An inline body has answered by the time invoke returns.
  responder.answer(run_command(*command, *app, *hooks_, call.args));
  return true;
}

}  // namespace commands
