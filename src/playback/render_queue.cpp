/*
 * Finds the messages whose pre-rendered page is missing or stale and opens each in an off-screen
 * window on the local server. collect_render_queue reads message, template and stored-hash rows
 * under the database lock, then keeps those whose template is on disk and whose page or hash does
 * not match the current fingerprint. render_in_window subscribes to the page's ready notifier,
 * builds the window at render_address, waits for the signal or the timeout and closes the window.
 * run_render_queue collects on a blocking thread, starts tasks as semaphore permits free up and
 * joins them in start order.
 */
#include "playback/render_queue.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <SQLiteCpp/Statement.h>

#include "db/page_state.h"
#include "db/statement.h"
#include "logging/log.h"
#include "server/local_server.h"
#include "server/waiters.h"
#include "shell/notify.h"
#include "shell/started.h"
#include "shell/window.h"
#include "util/path_join.h"

namespace playback {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::render_queue"); }

// The LEFT JOIN keeps messages with no template_state row, whose NULL hash then marks them stale;
// template_state ids are text, hence the cast.
constexpr const char* kQueueStatement =
    "SELECT m.Id, c.FileName, ts.rendered_html_hash\n"
    "FROM Message m\n"
    "JOIN Composition c ON m.CompositionId = c.Id\n"
    "LEFT JOIN template_state ts ON ts.id = CAST(m.Id AS TEXT)\n"
    "WHERE c.FileName IS NOT NULL";

struct QueueRow {
  std::int64_t id = 0;
  std::string file_name;
  std::optional<std::string> rendered_hash;
};

// Only existence is tested; an error from status counts as not readable.
bool readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// Closes the window when the task leaves before it closed it itself (an exception, or the
// runtime destroying the task).
class OpenWindow {
 public:
  explicit OpenWindow(std::shared_ptr<shell::Window> window) : window_(std::move(window)) {}
  // Runs only while the window is still owned; the close result is discarded.
  ~OpenWindow() {
    if (window_) (void)window_->close();
  }
  OpenWindow(const OpenWindow&) = delete;
  OpenWindow& operator=(const OpenWindow&) = delete;
  // After release the destructor has nothing left to close.
  std::shared_ptr<shell::Window> release() { return std::exchange(window_, nullptr); }

 private:
  std::shared_ptr<shell::Window> window_;
};

}  // namespace

std::expected<std::vector<RenderJob>, std::string> collect_render_queue(const fs::path& slides_dir, db::Db& db) {
  // The lambda bounds the lock to reading the rows, so it is released before the per-row
  // fingerprint work.
  auto rows = [&db] {
    auto lock = db.lock();
    return db::run([&] {
      SQLite::Statement st(lock.conn(), kQueueStatement);
      return db::read_rows(st, [](const SQLite::Statement& s) {
        return QueueRow{db::read_int(s, 0), db::read_text(s, 1), db::read_opt_text(s, 2)};
      });
    });
  }();
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<RenderJob> jobs;
  for (QueueRow& row : *rows) {
    const fs::path folder = slides_dir / std::to_string(row.id);
    // A name that cannot lie under the folder was never downloaded either.
    auto template_path = util::join_checked(folder, row.file_name);
    if (!template_path || !readable(*template_path)) continue;
    auto fingerprint = db::message_fingerprint(db, row.id);
    if (!fingerprint) {
      logger()->warn("render_queue: fingerprint id={}: {}", row.id, fingerprint.error());
      continue;
    }
    // Page present, stored hash "a", fingerprint "b": stale. A missing page or a NULL hash is
    // stale whatever the fingerprint.
    const bool stale = !readable(folder / fmt::format("{}.html", row.id)) || !row.rendered_hash ||
                       *row.rendered_hash != *fingerprint;
    if (stale) jobs.push_back(RenderJob{row.id, std::move(row.file_name)});
  }
  return jobs;
}

std::string render_address(const RenderJob& job) {
  // Each segment encoded on its own: a blank, "#", "%" or "?" in a name must reach the server
  // as part of the name. "\" separates folders here as it does on disk (util::join_checked).
  std::string path;
  // Both "/" and "\" split the name, and every segment is joined with "/": "a b\c#.html" becomes
  // "/a%20b/c%23.html".
  std::string_view rest = job.file_name;
  while (true) {
    const auto cut = rest.find_first_of("/\\");
    path += '/';
    path += boost::urls::encode(rest.substr(0, cut), boost::urls::unreserved_chars);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The id appears both as the folder segment and as the id query value.
  return fmt::format("{}/{}{}?id={}&_render=1", server::LOCAL_ORIGIN, job.id, path, job.id);
}

shell::Task<RenderResult> render_in_window(shell::App app, server::LocalServerState& state, RenderJob job,
                                           [[maybe_unused]] shell::Semaphore::Permit permit,  // held to the end
                                           std::chrono::steady_clock::duration ready_timeout) {
  RenderResult result{job.id, {}};
  std::string address = render_address(job);
  // An address that does not parse ends the task before any subscription or window exists.
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    result.outcome = std::unexpected(parsed.error().message());
    co_return result;
  }

  // Subscribed before the window exists: a page that signals at once is not missed.
  std::shared_ptr<shell::WaitersNotifier::Waiter> ready;
  {
    // The notifier is scoped to this block; only the subscribed waiter is kept.
    auto notifier = server::ready_waiter(state, job.id);
    ready = notifier->subscribe();
  }

  auto windows = shell::window_manager(app);
  if (!windows) {
    result.outcome = std::unexpected(std::string("build webview: no window layer"));
    co_return result;
  }
  shell::WindowSettings settings;
  settings.label = fmt::format("render-{}", job.id);
  settings.url = std::move(address);
  settings.focus = false;
  settings.skip_taskbar = true;
  settings.offscreen = true;
  settings.browser_args = std::string(shell::kBrowserArgs);
  // The settings are copied into the lambda so the blocking call has its own copy.
  auto create = [windows, settings] { return windows->create(settings); };
  auto built = co_await app.runtime().blocking(std::move(create));
  if (!built) {
    result.outcome = std::unexpected(fmt::format("build webview: {}", built.error()));
    co_return result;
  }
  // From here on, an exception or the task's destruction closes the window through OpenWindow.
  OpenWindow window(std::move(*built));

  // false means ready_timeout passed without a signal.
  const bool signalled = co_await shell::WaitersNotifier::wait_for(std::move(ready), ready_timeout);

  // Released first so the destructor does not close the window a second time; the close runs as a
  // blocking call either way and its error is ignored.
  auto close = [open = window.release()] { (void)open->close(); };
  co_await app.runtime().blocking(std::move(close));
  if (!signalled) result.outcome = std::unexpected(std::string("render timed out"));
  co_return result;
}

shell::Task<void> run_render_queue(server::LocalServerState& state, std::chrono::steady_clock::duration ready_timeout) {
  auto log = logger();
  // Without an app nothing is collected or rendered.
  const std::optional<shell::App> held = state.app();
  if (!held) co_return;
  const shell::App app = *held;
  shell::Runtime& rt = app.runtime();
  // The references stay valid because the lambda is awaited right here, while state and app are
  // alive.
  auto collect = [&state, &app] { return collect_render_queue(state.slides_dir, app.state<db::Db>()); };
  auto jobs = co_await rt.blocking(std::move(collect));
  if (!jobs) {
    log->warn("render_queue collect: {}", jobs.error());
    co_return;
  }
  if (jobs->empty()) {
    log->info("render_queue: nothing to render");
    co_return;
  }
  log->info("render_queue: {} messages queued", jobs->size());

  shell::Semaphore slots(kRenderTasks);
  std::vector<std::shared_ptr<shell::Started<RenderResult>>> tasks;
  tasks.reserve(jobs->size());
  for (RenderJob& job : *jobs) {
    // Waits while kRenderTasks permits are out, so no window is built until a running task ends;
    // the permit moves into the task and is freed when it finishes.
    shell::Semaphore::Permit permit = co_await slots.acquire();
    tasks.push_back(shell::start_task(rt, render_in_window(app, state, std::move(job), std::move(permit), ready_timeout)));
  }

  std::uint64_t ok = 0;
  std::uint64_t fail = 0;
  for (auto& task : tasks) {
    // A join error means the task itself failed rather than returning a result; it counts as a
    // failure.
    auto result = co_await shell::join(task);
    if (!result) {
      ++fail;
      log->warn("render task panicked: {}", result.error());
    } else if (result->outcome) {
      ++ok;
      log->info("rendered: id={}", result->id);
    } else {
      ++fail;
      log->warn("render id={} failed: {}", result->id, result->outcome.error());
    }
  }
  log->info("render_queue done: ok={} fail={}", ok, fail);
}

}  // namespace playback
