/*
 * Tests the render queue stage. It covers which messages collect_render_queue picks, how
 * render_in_window opens an off-screen window and ends on the ready signal, a timeout or a failed
 * window build, how render_address encodes the template name, and how run_render_queue drives the
 * renders and logs them. RenderQueueTest writes database rows and template files into a temp
 * folder. RenderWindowTest adds a runtime, an app holding a fake window manager, and the local
 * server state. Its tasks are started on that runtime and joined back, and a page's readiness is
 * signalled through the server's ready waiter.
 */
#include "playback/render_queue.h"

#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/page_state.h"
#include "server/waiters.h"
#include "shell/fake_windows.h"
#include "shell/started.h"
#include "sync/sync_pass.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::RenderJob;
using testing_support::eventually;

struct RenderQueueTest : ::testing::Test {
  // Capturing at debug level lets the LogLines filter below see every line the render queue logs,
  // not only warnings.
  testing_support::LogCapture capture{spdlog::level::debug};
  testing_support::LogLines log{"vorlinax_app_lib::render_queue"};
  testing_support::DbFile f;
  testing_support::TempDir slides;

  // A message with composition file_name (none: no composition row); on_disk puts its template.
  void message(std::int64_t id, std::optional<std::string> file_name, bool on_disk = true) {
    // The composition row gets Id id+100 and HtmlHash 'H<id>'. The name "NULL" becomes an SQL NULL
    // rather than a quoted string, so message(5, "NULL") stores a composition with no FileName.
    // With no name, no composition row is inserted, yet the message still points at id+100.
    if (file_name)
      f.sql(fmt::format("INSERT INTO Composition (Id, FileName, HtmlHash) VALUES ({}, {}, 'H{}')", id + 100,
                        *file_name == "NULL" ? "NULL" : "'" + *file_name + "'", id));
    // The message always references id+100, whether or not a composition row with that Id exists.
    f.sql(fmt::format("INSERT INTO Message (Id, Text, CompositionId) VALUES ({}, '<data/>', {})", id, id + 100));
    // A template file is written only when on_disk is set and there is a real name, so the NULL
    // and no-composition cases have nothing on disk.
    if (on_disk && file_name && *file_name != "NULL") write(id, *file_name);
  }
  void write(std::int64_t id, const std::string& name) {
    // For example, write(8, "pages/b.html") creates slides/8/pages/b.html, with the subfolder made
    // first.
    const fs::path path = slides.path() / std::to_string(id) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<html></html>";
  }
  // The state a finished render leaves: the page and the current fingerprint.
  void rendered(std::int64_t id) {
    // The page is named after the message id, so message 3's page is slides/3/3.html.
    write(id, fmt::format("{}.html", id));
    // Storing the current fingerprint as the rendered hash marks the message up to date. value()
    // requires the fingerprint to succeed for this message.
    ASSERT_TRUE(db::save_rendered_html_hash(f.db, id, db::message_fingerprint(f.db, id).value()));
  }
  std::vector<std::int64_t> queued() {
    // The ids are sorted so comparisons do not depend on the order of the queue. On a collection
    // error the failure is recorded and an empty list is returned.
    auto jobs = playback::collect_render_queue(slides.path(), f.db);
    EXPECT_TRUE(jobs) << jobs.error();
    std::vector<std::int64_t> ids;
    for (const auto& job : jobs.value_or(std::vector<RenderJob>{})) ids.push_back(job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(RenderQueueTest, QueuesMessagesWhosePageIsMissingOrStale) {
  message(1, "a.html");  // never rendered
  message(2, "a.html");
  rendered(2);  // up to date
  message(3, "a.html");
  rendered(3);
  fs::remove(slides.path() / "3" / "3.html");  // page deleted
  message(4, "a.html");
  // The template_state row has pages_number but no hash, which is enough for message 4 to be
  // queued.
  f.sql("INSERT INTO template_state (id, pages_number) VALUES ('4', 2)");  // no hash
  message(5, "NULL");                                                       // FileName NULL
  f.sql("INSERT INTO Message (Id, CompositionId) VALUES (6, 999)");          // no composition row
  message(7, "a.html", false);                                              // not downloaded
  message(8, "pages/b.html");
  rendered(8);
  f.sql("UPDATE Composition SET HtmlHash = 'changed' WHERE Id = 108");  // template changed
  // The file lands at slides/1/a.html. Message 9 is still not queued because its name leaves its
  // own folder.
  message(9, "../1/a.html");                                            // cannot lie in its folder
  message(10, "a.html");
  rendered(10);
  f.sql("INSERT INTO Attachment (Id, MessageId, Hash) VALUES (50, 10, 'x')");  // attachments changed

  // Not queued: 2 (up to date), 5 (NULL FileName), 6 (no composition), 7 (template not on disk)
  // and 9 (name outside its folder). Queued: 8, because the composition hash changed after
  // rendering, and 10, because an attachment was added after rendering.
  EXPECT_EQ(queued(), (std::vector<std::int64_t>{1, 3, 4, 8, 10}));
  // None of the skipped messages logs anything; they are dropped silently.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  auto jobs = playback::collect_render_queue(slides.path(), f.db);
  ASSERT_TRUE(jobs);
  // The job carries the composition's FileName unchanged, subfolder included.
  EXPECT_NE(std::find(jobs->begin(), jobs->end(), RenderJob{8, "pages/b.html"}), jobs->end());
}

TEST_F(RenderQueueTest, SkipsAMessageWhoseFingerprintFailsAndReportsAFailingStatement) {
  message(1, "a.html");
  f.sql("DROP TABLE Attachment");
  // A failing fingerprint skips only that message, with one warning, and does not fail the whole
  // collection.
  EXPECT_TRUE(queued().empty());
  ASSERT_EQ(log.count("warning render_queue: fingerprint id=1: "), 1u) << ::testing::PrintToString(log.lines());

  f.sql("DROP TABLE template_state");
  auto jobs = playback::collect_render_queue(slides.path(), f.db);
  // A missing template_state table, by contrast, fails the collection, and the error names the
  // table.
  ASSERT_FALSE(jobs);
  EXPECT_NE(jobs.error().find("template_state"), std::string::npos) << jobs.error();
}

// The stage as a task with a value, so it can be started and joined like the render tasks.
shell::Task<bool> stage_task(server::LocalServerState& state, std::chrono::steady_clock::duration timeout) {
  // run_render_queue yields no value; returning true gives start_task and join a result to pass
  // back.
  co_await playback::run_render_queue(state, timeout);
  co_return true;
}

// The render task and the stage over the fake window layer.
struct RenderWindowTest : RenderQueueTest {
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>();
  shell::App app{rt};
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  // Members are initialized in declaration order, so rt, app and windows exist before state takes
  // app. slides lives in the base and is ready before any of them.
  server::LocalServerState state{app, slides.path()};

  RenderWindowTest() {
    // The task side opens the database by path, so it reads the rows the fixture writes through f.
    app.manage<shell::WindowsState>(windows);
    app.manage<db::Db>(testing_support::open_or_fail(f.path));
  }
  // The destructor body runs before the members are destroyed, so the runtime stops while app,
  // windows and state still exist.
  ~RenderWindowTest() override { rt->stop(); }

  auto start(RenderJob job, std::chrono::steady_clock::duration timeout = 30s) {
    // A one-slot semaphore is acquired synchronously, and render_in_window takes the resulting
    // permit by move.
    shell::Semaphore slots(1);
    auto permit = testing_support::run_task(*rt, slots.acquire());
    return shell::start_task(*rt, playback::render_in_window(app, state, std::move(job), std::move(permit), timeout));
  }
  playback::RenderResult finish(std::shared_ptr<shell::Started<playback::RenderResult>> task) {
    // On a join error the failure is recorded and a default RenderResult is returned, so callers
    // can still read its fields.
    auto result = testing_support::run_task(*rt, shell::join(std::move(task)));
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : playback::RenderResult{};
  }
  // Windows are labelled render-<id>, and a closed window is no longer found by the fake manager.
  bool open(std::int64_t id) { return windows->fake(fmt::format("render-{}", id)) != nullptr; }
  // Notifying the id's ready waiter is the signal the render task waits for before closing its
  // window.
  void ready(std::int64_t id) { server::ready_waiter(state, id)->notify_waiters(); }
};

TEST_F(RenderWindowTest, OpensTheTemplateOffScreenAndClosesItWhenThePageIsReady) {
  auto task = start(RenderJob{7, "tpl/index.html"});
  ASSERT_TRUE(eventually([&] { return open(7); }));
  ready(7);
  auto result = finish(task);
  EXPECT_EQ(result.id, 7);
  EXPECT_TRUE(result.outcome) << result.outcome.error();
  EXPECT_FALSE(open(7));

  ASSERT_EQ(windows->created().size(), 1u);
  const shell::WindowSettings s = windows->created().front();
  EXPECT_EQ(s.label, "render-7");
  // The address is built from id 7 and the name tpl/index.html, with id=7&_render=1 appended as
  // the query.
  EXPECT_EQ(s.url, "http://127.0.0.1:9443/7/tpl/index.html?id=7&_render=1");
  EXPECT_FALSE(s.focus);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_TRUE(s.offscreen);
  EXPECT_EQ(s.browser_args, "--autoplay-policy=no-user-gesture-required --disable-features=AutoplayIgnoreWebAudio");
}

TEST_F(RenderWindowTest, EndsWithoutTheSignalOrWithoutAWindow) {
  // With no ready signal within 50ms, the task reports a timeout and still closes its window.
  auto timed_out = finish(start(RenderJob{1, "a.html"}, 50ms));
  EXPECT_EQ(timed_out.outcome, std::unexpected(std::string("render timed out")));
  EXPECT_FALSE(open(1));
  EXPECT_EQ(windows->created().size(), 1u);

  windows->fail_create("no display");
  auto unbuilt = finish(start(RenderJob{2, "a.html"}));
  // A failed window build is reported with the manager's message after "build webview: ".
  EXPECT_EQ(unbuilt.outcome, std::unexpected(std::string("build webview: no display")));
  windows->fail_create("");
  EXPECT_EQ(windows->created().size(), 1u);  // no window for it
}

// Each segment of the name is percent-encoded, and a backslash splits segments like a slash, so
// "tpl\\a#b.html" becomes /7/tpl/a%23b.html. A '%' is always encoded, even before hex digits, so
// "100%41" becomes "100%2541" and is not read as already encoded. UTF-8 bytes are encoded one by
// one.
TEST(RenderAddress, EncodesEachSegmentOfTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "/7/index.html"},
      {"my page.html", "/7/my%20page.html"},
      {"news #2.html", "/7/news%20%232.html"},
      {"100%.html", "/7/100%25.html"},
      {"100%41.html", "/7/100%2541.html"},
      {"a?b&c=d.html", "/7/a%3Fb%26c%3Dd.html"},
      {"tpl/summer sale/index.html", "/7/tpl/summer%20sale/index.html"},
      {"tpl\\a#b.html", "/7/tpl/a%23b.html"},
      {"caf\xC3\xA9.html", "/7/caf%C3%A9.html"},
  };
  for (const auto& [name, path] : cases) {
    const std::string address = playback::render_address(RenderJob{7, name});
    EXPECT_EQ(address, "http://127.0.0.1:9443" + path + "?id=7&_render=1") << name;
    // Parsing with Boost.URL checks that each address is a valid URI, not just the expected text.
    EXPECT_TRUE(boost::urls::parse_uri(address)) << name;
  }
}

TEST_F(RenderWindowTest, TheStageKeepsAtMostTwoWindowsOpenAndLogsEachResultInOrder) {
  for (std::int64_t id : {1, 2, 3}) message(id, "a.html");
  auto stage = shell::start_task(*rt, stage_task(state, 30s));

  ASSERT_TRUE(eventually([&] { return windows->created().size() == 2; }));
  // The sleep gives a third window time to appear if the limit of two were not kept.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(windows->created().size(), 2u);  // the third waits for a permit
  const std::string first = windows->created().front().label;
  // "render-" is seven characters long, so substr(7) leaves the id, for example "render-2" gives
  // 2.
  const std::int64_t first_id = std::stoll(first.substr(7));
  ready(first_id);
  ASSERT_TRUE(eventually([&] { return windows->created().size() == 3; }));
  EXPECT_EQ(windows->fake(first), nullptr);  // closed before the third opened
  // Signalling every created window, including ones already closed, lets all three renders finish.
  for (const auto& s : windows->created()) ready(std::stoll(s.label.substr(7)));
  ASSERT_TRUE(testing_support::run_task(*rt, shell::join(stage)));

  const auto lines = log.lines();
  // Five lines: the queued count, one "rendered" line per message in any id order, and the
  // summary.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "info render_queue: 3 messages queued");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(lines[i + 1].starts_with("info rendered: id=")) << lines[i + 1];
  EXPECT_EQ(lines[4], "info render_queue done: ok=3 fail=0");
}

TEST_F(RenderWindowTest, TheStageCountsFailuresAndSaysWhenThereIsNothingToDo) {
  // With nothing queued, the stage still completes and logs a single line.
  ASSERT_TRUE(testing_support::run_task(*rt, shell::join(shell::start_task(*rt, stage_task(state, 30s)))));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info render_queue: nothing to render"});

  message(4, "a.html");
  windows->fail_create("no display");
  ASSERT_TRUE(testing_support::run_task(*rt, shell::join(shell::start_task(*rt, stage_task(state, 30s)))));
  const auto lines = log.lines();
  // The log keeps lines from the earlier run, so lines[0] is still "nothing to render".
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "info render_queue: 1 messages queued");
  EXPECT_EQ(lines[2], "warning render id=4 failed: build webview: no display");
  EXPECT_EQ(lines[3], "info render_queue done: ok=0 fail=1");

  f.sql("DROP TABLE Composition");
  ASSERT_TRUE(testing_support::run_task(*rt, shell::join(shell::start_task(*rt, stage_task(state, 30s)))));
  ASSERT_EQ(log.lines().size(), 5u);
  // A collection failure is logged as a warning and the stage still completes with true.
  EXPECT_TRUE(log.lines()[4].starts_with("warning render_queue collect: ")) << log.lines()[4];
}

TEST_F(RenderWindowTest, TheSyncPassRendersOnlyWhenTheLocalServerIsRegistered) {
  auto hook = content_sync::default_sync_stages().render_queue;
  ASSERT_TRUE(hook);
  // The hook yields a void task; wrapping it gives run_task a value to return.
  auto as_value = [](shell::Task<void> t) -> shell::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  ASSERT_TRUE(testing_support::run_task(*rt, as_value(hook(app))));
  // Without a registered LocalServerState the hook does nothing and logs nothing.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  app.manage<server::LocalServerState>(app, slides.path());
  ASSERT_TRUE(testing_support::run_task(*rt, as_value(hook(app))));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info render_queue: nothing to render"});
}

}  // namespace
