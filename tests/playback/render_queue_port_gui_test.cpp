// Pre-rendering in real off-screen web views against the local server on 127.0.0.1:9443: the
// template asks the page bridge for its fields, moves to the rendered page and signals ready.

#include "playback/render_queue.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/page_state.h"
#include "playback/render.h"
#include "server/ipc_bridge.h"
#include "server/local_server.h"
#include "shell/started.h"
#include "shell/webkit_windows.h"
#include "support/db_file.h"
#include "support/gui.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/recording_sink.h"
#include "support/run_task.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Renders itself as a legacy template does, but over plain requests: getfields, then (on the
// rendered page) ready-to-show-template, both marked as the page bridge marks a pre-render's.
constexpr const char* kTemplate = R"(<!doctype html><html><body><div id="t"></div><script>
function replace_textfield(i, v) { document.getElementById('t').textContent = v; }
function replace_title(v) { document.title = v; }
function replace_image(n) {}
function replace_video(n, s, l) {}
//{{FUNCTIONS_PLACEHOLDER}}
var id = new URLSearchParams(location.search).get('id');
function post(channel, body, sync) {
  var x = new XMLHttpRequest();
  x.open('POST', '/_ipc/' + channel + '?id=' + id + '&_render=1', !sync);
  x.setRequestHeader('Content-Type', 'application/json');
  x.send(body);
  return x;
}
if (location.pathname.endsWith('/' + id + '.html')) {
  post('ready-to-show-template', '[]', false);
} else {
  var answer = JSON.parse(post('getfields', JSON.stringify([Number(id), [
    {index: 1, label: 'x', type: 'textarea', content: 'Text1'},
    {index: -1, type: 'textinput', content: null}]]), true).responseText);
  location.replace(answer.rendered_url + '?id=' + id + '&_render=1');
}
</script></body></html>)";

// Never posts to the bridge, so its render can end only by the stage's timeout.
constexpr const char* kSilentTemplate = "<!doctype html><html><body>never ready</body></html>";

// Wraps run_render_queue in a task returning bool, so start_task gives a done flag that run_stage
// can poll.
shell::Task<bool> stage(server::LocalServerState& state, std::chrono::steady_clock::duration timeout) {
  co_await playback::run_render_queue(state, timeout);
  co_return true;
}

// Each test gets real webkit off-screen windows, a fresh database and slides directory, and the
// local server on its fixed port serving state_. Rendering goes through playback::render_message,
// and bridge events land in events_.
class PreRender : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::gui_init();
    app_.manage<shell::WindowsState>(windows_);
    app_.manage<db::Db>(testing_support::open_or_fail(f_.path));
    app_.manage<server::MessageRenderer>(server::MessageRenderer{playback::render_message});
    app_.manage<server::BridgeEvents>(server::BridgeEvents{events_});
    // Binding runs on the runtime with a 90 s limit; if it fails the test stops here with the
    // error.
    auto acceptor = testing_support::run_task(*rt_, server::bind_listener({.port = server::kLocalPort}), 90s);
    ASSERT_TRUE(acceptor) << acceptor.error();
    rt_->spawn("test server", server::serve(std::move(*acceptor), server::make_local_service(state_)));
  }
  // The ready signal's own wait for the player page's fade (1.2 s) ends before the runtime
  // stops: a wait cut off by stop() leaves a timer behind that crashes the process at exit.
  void TearDown() override {
    testing_support::pump_for(1500ms);
    rt_->stop();
  }

  void message(std::int64_t id, const std::string& text, const std::string& page,
               const std::string& file = "index.html") {
    f_.sql(fmt::format("INSERT INTO Composition (Id, FileName, HtmlHash) VALUES ({}, '{}', 'H')", id + 100, file));
    f_.sql(fmt::format("INSERT INTO Message (Id, Text, CompositionId) VALUES ({}, '{}', {})", id, text, id + 100));
    fs::create_directories(slides() / std::to_string(id));
    std::ofstream(slides() / std::to_string(id) / file) << page;
  }
  // Runs the stage while the test's thread serves the main loop.
  void run_stage(std::chrono::steady_clock::duration timeout) {
    auto task = shell::start_task(*rt_, stage(state_, timeout));
    // The web views need the main loop pumped on this thread, so the stage is polled from here for
    // up to 60 s instead of being awaited.
    ASSERT_TRUE(testing_support::pump_until(
        [&] {
          std::lock_guard lock(task->mutex);
          return task->done;
        },
        60s));
  }
  fs::path slides() const { return home_.path() / "slides"; }

  // Records bridge events, so a test can check that none reached the player page.
  std::shared_ptr<testing_support::RecordingSink> events_ = std::make_shared<testing_support::RecordingSink>();
  testing_support::LogCapture capture_{spdlog::level::debug};
  testing_support::LogLines log_{"vorlinax_app_lib::render_queue"};
  testing_support::DbFile f_;
  testing_support::TempDir home_;
  std::shared_ptr<shell::Runtime> rt_ = std::make_shared<shell::Runtime>();
  shell::App app_{rt_};
  std::shared_ptr<shell::WindowManager> windows_ = shell::make_webkit_window_manager(
      [](std::string_view) -> std::optional<shell::ServedAsset> { return std::nullopt; });
  // Declared after app_, which it takes, so the app exists first; it serves files under
  // home/slides.
  server::LocalServerState state_{app_, home_.path() / "slides"};
};

TEST_F(PreRender, RendersATemplateIntoItsPageAndClosesItsWindow) {
  // The template receives the escaped bracket as text. The page must hold it in a JavaScript
  // template literal with < written as \x3C, followed by the title call.
  message(5, "<data><Text1>Hello &lt;b&gt;</Text1><title>Greeting</title></data>", kTemplate);
  run_stage(20s);

  EXPECT_TRUE(log_.contains("info rendered: id=5")) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(log_.contains("info render_queue done: ok=1 fail=0"));
  const std::string page = testing_support::read_file(slides() / "5" / "5.html");
  EXPECT_NE(page.find("replace_textfield(1, `Hello \\x3Cb>`);\nreplace_title(`Greeting`);\n"), std::string::npos)
      << page;
  // The stored hash equals the message's fingerprint, which is what lets the second pass find
  // nothing to render.
  auto fingerprint = db::message_fingerprint(f_.db, 5);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(f_.cell("SELECT rendered_html_hash FROM template_state WHERE id = '5'"), *fingerprint);
  // The render-<id> window is closed after a success.
  EXPECT_TRUE(testing_support::pump_until([&] { return windows_->get("render-5") == nullptr; }, 5s));

  // Rendered and recorded: the next pass has nothing to do.
  run_stage(20s);
  EXPECT_TRUE(log_.contains("info render_queue: nothing to render"));
}

TEST_F(PreRender, TemplateNamesWithABlankAHashOrAPercentRender) {
  // A blank and a hash in a file name must survive as URL path characters for the page to load.
  message(7, "<data><Text1>a</Text1></data>", kTemplate, "summer sale.html");
  message(8, "<data><Text1>b</Text1></data>", kTemplate, "news #2.html");
  message(9, "<data><Text1>c</Text1></data>", kTemplate, "100%41.html");  // not "100A.html"
  run_stage(20s);

  EXPECT_TRUE(log_.contains("info render_queue done: ok=3 fail=0")) << ::testing::PrintToString(log_.lines());
  for (const char* page : {"7/7.html", "8/8.html", "9/9.html"}) EXPECT_TRUE(fs::exists(slides() / page)) << page;
}

TEST_F(PreRender, ATemplateThatNeverSignalsTimesOutAndIsClosed) {
  message(6, "<data/>", kSilentTemplate);
  // A 2 s timeout keeps the test short; the silent page cannot finish sooner.
  run_stage(2s);

  EXPECT_TRUE(log_.contains("warning render id=6 failed: render timed out")) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(log_.contains("info render_queue done: ok=0 fail=1"));
  // A failed render writes no page, and its window is still closed below.
  EXPECT_FALSE(fs::exists(slides() / "6" / "6.html"));
  EXPECT_TRUE(testing_support::pump_until([&] { return windows_->get("render-6") == nullptr; }, 5s));
}

// The demo's own template through the real bridge script: both messages render, and their ready
// signals neither reach the player page nor wait for a fade that never comes.
TEST_F(PreRender, TheDemoTemplatesRenderWithoutAWarningOrAnEventForThePlayerPage) {
  // The demo data comes from the source tree, whose path is given at build time.
  const auto demo = nlohmann::json::parse(testing_support::read_file(ORV_SOURCE_DIR "/tests/fake_cms/demo.json"));
  const std::string welcome = demo.at("files").at("html-template/welcome.html");
  fs::create_directories(slides() / "libs");
  std::ofstream(slides() / "libs" / "demo.css") << demo.at("files").at("libs/demo.css").get<std::string>();
  // Every demo message uses the same welcome template with its own text.
  for (const auto& m : demo.at("messages"))
    message(m.at("Id").get<std::int64_t>(), m.at("Text").get<std::string>(), welcome);
  // Drops what setup logged, so the warning and error checks cover only the stage.
  capture_.take();
  run_stage(20s);

  EXPECT_TRUE(log_.contains("info render_queue done: ok=2 fail=0")) << ::testing::PrintToString(log_.lines());
  for (const char* page : {"101/101.html", "102/102.html"}) EXPECT_TRUE(fs::exists(slides() / page)) << page;
  // No ready-to-show event reached the sink that stands for the player page.
  EXPECT_TRUE(events_->of("qv:ready-to-show").empty());
  const std::string logged = capture_.take();
  EXPECT_EQ(logged.find("[WARN]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[ERROR]"), std::string::npos) << logged;
}

}  // namespace
