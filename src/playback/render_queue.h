#pragma once
// Pre-rendering: after the downloads of a sync pass, each message whose template is on disk and
// whose page "<id>.html" is missing or older than the message (its stored render fingerprint
// missing or different) is opened in an off-screen window on the local server. The template
// sends getfields, which writes the page and the fingerprint, then ready-to-show-template,
// which ends the wait; the window is closed either way. At most two windows at once.
// Log target "vorlinax_app_lib::render_queue".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "server/local_server_state.h"
#include "shell/runtime.h"
#include "shell/semaphore.h"

namespace playback {

struct RenderJob {
  std::int64_t id = 0;
  std::string file_name;  // the composition's FileName, as stored
  bool operator==(const RenderJob&) const = default;
};

// What one render task hands back: the message id with success or an error text.
struct RenderResult {
  std::int64_t id = 0;
  std::expected<void, std::string> outcome;
};

inline constexpr std::size_t kRenderTasks = 2;
inline constexpr std::chrono::steady_clock::duration kRenderReadyTimeout = std::chrono::seconds(20);

// The messages to pre-render, in the database's order, or the queue statement's error. A
// template not on disk is skipped silently; a fingerprint that cannot be computed is logged
// ("render_queue: fingerprint id={}: {}") and skipped. Blocks on the database and the files.
std::expected<std::vector<RenderJob>, std::string> collect_render_queue(const std::filesystem::path& slides_dir,
                                                                        db::Db& db);

// "http://127.0.0.1:9443/<id>/<file>?id=<id>&_render=1", each segment of the file name
// percent-encoded (the file on disk keeps its name).
std::string render_address(const RenderJob& job);

// One pre-render in the window "render-<id>", holding permit until it ends. Subscribes to the
// page's ready notifier before the window exists, waits at most ready_timeout after building it
// and closes it on every way out. Errors: the address parser's text, "build webview: {}",
// "render timed out". state must outlive the task (it is a managed value).
shell::Task<RenderResult> render_in_window(shell::App app, server::LocalServerState& state, RenderJob job,
                                           shell::Semaphore::Permit permit,
                                           std::chrono::steady_clock::duration ready_timeout = kRenderReadyTimeout);

// The pre-render stage of a sync pass: collects the queue, starts render_in_window tasks
// kRenderTasks at a time, and logs each result in start order and the totals.
shell::Task<void> run_render_queue(server::LocalServerState& state,
                                   std::chrono::steady_clock::duration ready_timeout = kRenderReadyTimeout);

}  // namespace playback
