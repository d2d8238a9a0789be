#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_assets.h"
#include "shell/main_page_guard.h"
#include "shell/page_host.h"
#include "shell/web_process_recovery.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_lines.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// "echo" answers its arguments; "report" keeps what the page tells the test.
class RecordingDispatcher : public shell::IpcDispatcher {
 public:
  bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override {
    if (call.command == "echo") {
      responder.resolve(call.args);
    } else if (call.command == "report") {
      std::lock_guard lock(mutex_);
      reports_.push_back(call.args);
      responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
  // The first report holding key, or null.
  json report(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (const auto& r : reports_)
      if (r.is_object() && r.contains(key)) return r[key];
    return nullptr;
  }
  std::vector<json> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<json> reports_;
};

// The test page: answers an event, a call, an unknown call, then says it is ready.
constexpr const char* kTestPage = R"(<!doctype html><html><body style="background:#000"><script>
var b = window.__ORVANTEEL__;
b.listen('qv:test', function (e) { b.invoke('report', {event: e}); })
  .then(function () { return b.invoke('echo', {x: 1, s: 'caf\u00e9'}); })
  .then(function (v) { return b.invoke('report', {echo: v}); })
  .then(function () { return b.invoke('nope', {}); })
  .catch(function (e) { return b.invoke('report', {unknown: e}); })
  .then(function () { return b.invoke('report', {ready: true}); });
</script></body></html>)";

// Served from the test server: tries to reach the player page's bridge from a frame.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
var out = {};
try { parent.__ORVANTEEL__.invoke('report', {from: 'parent'}); out.parent = 'called'; }
catch (e) { out.parent = 'blocked'; }
function send() { fetch('/result/frame', {method: 'POST', body: JSON.stringify(out)}); }
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanteel;
if (!h) { out.direct = 'no handler'; send(); }
else h.postMessage(JSON.stringify({nonce: 'guess', cmd: 'report', args: {from: 'frame'}}))
  .then(function (r) { out.direct = r; send(); }, function (e) { out.direct = 'rejected: ' + e; send(); });
</script></body></html>)";

constexpr const char* kOverlayPage = R"(<!doctype html><html><body><script>
var h = window.webkit && window.webkit.messageHandlers;
var out = {bridge: typeof window.__ORVANTEEL__, handler: typeof (h && h.orvanteel)};
function send() { fetch('/result/overlay', {method: 'POST', body: JSON.stringify(out)}); }
// The player page's files are not served to other windows.
fetch('app://localhost/index.html').then(function (r) { return r.text().then(function (t) {
  out.asset = r.status + (t.indexOf('Orvanteel') >= 0 ? ' page' : ''); }); },
  function () { out.asset = 'error'; }).then(send);
</script></body></html>)";

// Served from the test server inside "main": tries to show the player page in a frame of its
// own, and to fetch it.
constexpr const char* kFramerPage = R"(<!doctype html><html><body>
<iframe src="app://localhost/index.html"></iframe><script>
var out = {};
fetch('app://localhost/index.html').then(function (r) { out.fetch = r.status; }, function () { out.fetch = 'error'; })
  .then(function () { setTimeout(function () {
    fetch('/result/framer', {method: 'POST', body: JSON.stringify(out)}); }, 1000); });
</script></body></html>)";

constexpr const char* kTimersPage = R"(<!doctype html><html><body><script>
var ticks = 0, start = Date.now();
var id = setInterval(function () {
  ticks++;
  if (Date.now() - start >= 1000) {
    clearInterval(id);
    fetch('/result/timers', {method: 'POST', body: String(ticks)});
  }
}, 10);
</script></body></html>)";

// A slide page that asks for every dialog and prints: in a loop, with a huge prompt holding
// control characters, and a leave-page question on its way out. Nobody answers, so it runs on
// only when the window answers each at once.
constexpr const char* kDialogsPage = R"(<!doctype html><html><body><script>
var out = {};
alert('hello\u0007\n\u001b[31m<b>');
out.confirm = confirm('sure?');
out.prompt = prompt('name?' + '\u0000\r'.repeat(200000), 'default');
for (var i = 0; i < 100; i++) alert('again ' + i);
print();
print();
window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; };
fetch('/result/dialogs', {method: 'POST', body: JSON.stringify(out)}).then(function () {
  location.href = '/left.html';
});
</script></body></html>)";

class WebKitWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::gui_init(); }

  void SetUp() override {
    server_.page("/frame.html", kFramePage);
    server_.page("/overlay.html", kOverlayPage);
    server_.page("/timers.html", kTimersPage);
    server_.page("/framer.html", kFramerPage);
    server_.page("/dialogs.html", kDialogsPage);
    server_.page("/left.html", "<!doctype html><script>fetch('/result/left', {method: 'POST', body: 'yes'});</script>");
    auto frames = [this](const char* path) {
      return "<!doctype html><html><body><iframe src=\"" + server_.url(path) + "\"></iframe></body></html>";
    };
    windows_ = shell::make_webkit_window_manager(
        [iframe = frames("/frame.html"), framer = frames("/framer.html"), dialogs = frames("/dialogs.html"),
         login = frames("/login.html"), asked = page_asked_, hook = asset_hook_](std::string_view path) -> std::optional<shell::ServedAsset> {
          if (*hook) (*hook)(path);
          if (path == "/test.html") return shell::ServedAsset{kTestPage, "text/html"};
          if (path == "/dialogs-host.html") return shell::ServedAsset{dialogs, "text/html"};
          if (path == "/login-host.html") return shell::ServedAsset{login, "text/html"};
          if (path == "/bare.html") return shell::ServedAsset{"<!doctype html><html><body></body></html>", "text/html"};
          if (path == "/iframe.html") return shell::ServedAsset{iframe, "text/html"};
          if (path == "/framer-host.html") return shell::ServedAsset{framer, "text/html"};
          if (path == "/index.html") ++*asked;
          return shell::serve_embedded(path);
        });
    // The player page's subscriptions are built-ins that "main" is granted.
    shell::PermissionSet grants;
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"})
      grants.grant(key, {.local_pages = true, .windows = {"main"}});
    host_ = std::make_unique<shell::PageHost>(windows_, runtime_, std::move(grants));
    host_->set_dispatcher(dispatcher_);
  }

  void TearDown() override {
    windows_->set_event_listener(nullptr);
    for (const char* label : {"main", "external", "render-1"})
      if (auto w = windows_->get(label)) (void)w->close();
    pump_for(100ms);
  }

  std::shared_ptr<shell::Window> open(const std::string& label, const std::string& url, bool visible = true) {
    shell::WindowSettings s;
    s.label = label;
    s.url = url;
    s.size = {800, 600};
    s.position = shell::LogicalPosition{0, 0};
    s.visible = visible;
    auto w = windows_->create(s);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : nullptr;
  }

  shell::Runtime runtime_{2, 4};
  testing_support::PageServer server_;
  // How often the player page itself was asked of the scheme handler.
  std::shared_ptr<std::atomic<int>> page_asked_ = std::make_shared<std::atomic<int>>(0);
  // Called with the path of every request for the player page's files (main thread).
  std::shared_ptr<std::function<void(std::string_view)>> asset_hook_ =
      std::make_shared<std::function<void(std::string_view)>>();
  std::shared_ptr<shell::WindowManager> windows_;
  std::unique_ptr<shell::PageHost> host_;
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
};

std::vector<pid_t> child_processes(std::string_view comm) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> ppid;
    if (ppid == getpid() && name == comm) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace

TEST_F(WebKitWindowsTest, MainPaintsTheEmbeddedPage) {
  shell::WindowSettings s;
  s.label = "main";
  s.url = "app://localhost/index.html";
  s.size = {1920, 1080};
  s.position = shell::LogicalPosition{0, 0};
  s.decorations = false;
  s.resizable = false;
  ASSERT_TRUE(windows_->create(s));
  std::string png = std::string(ORV_BUILD_DIR) + "/main_window_gui_test.png";
  int bright = 0, dark = 0;
  // The page is dark with its text on it (a web view that shows no page is white): wait until
  // it is on the screen.
  bool painted = pump_until(
      [&] {
        auto shot = testing_support::grab_screen();
        bright = dark = 0;
        for (int y = 0; y < shot.height; y += 2)
          for (int x = 0; x < shot.width; x += 2) {
            const unsigned char* p = shot.at(x, y);
            if (p[0] > 120 && p[1] > 120 && p[2] > 120) ++bright;
            if (p[0] < 40 && p[1] < 40 && p[2] < 40) ++dark;
          }
        return bright > 20 && dark > shot.width * shot.height / 4 * 9 / 10;
      },
      30s);
  testing_support::grab_screen(png);
  EXPECT_TRUE(painted) << "bright " << bright << " dark " << dark << ", see " << png;
}

// The Power BI embed library is a part of the page of its own, fetched from app:// only when a
// Power BI slide comes.
TEST_F(WebKitWindowsTest, ThePagesPowerBiPartLoadsWhenAsked) {
  std::string chunk;
  for (const auto& asset : shell::embedded_assets())
    if (asset.path.find("/PowerBiSlide-") != std::string_view::npos) chunk = asset.path;
  ASSERT_FALSE(chunk.empty());
  auto main = open("main", "app://localhost/index.html");
  ASSERT_TRUE(main);
  const std::string script = "import('" + chunk +
                             "').then(function (m) { window.__ORVANTEEL__.invoke('report', {chunk: typeof m.PowerBiSlide}); },"
                             " function (e) { window.__ORVANTEEL__.invoke('report', {chunk: String(e)}); })";
  // Asked again until the page is there to take it.
  auto next = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until(
      [&] {
        if (!dispatcher_->report("chunk").is_null()) return true;
        if (std::chrono::steady_clock::now() >= next) {
          (void)main->eval(script);
          next += 500ms;
        }
        return false;
      },
      20s));
  EXPECT_EQ(dispatcher_->report("chunk"), "function");
}

TEST_F(WebKitWindowsTest, PageCallsRoundTripAndEventsReachThePage) {
  open("main", "app://localhost/test.html");
  ASSERT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; })) << json(dispatcher_->reports()).dump();
  EXPECT_EQ(dispatcher_->report("echo"), (json{{"x", 1}, {"s", "caf\u00e9"}}));
  EXPECT_EQ(dispatcher_->report("unknown"), "Command nope not found");

  ASSERT_TRUE(host_->try_emit("qv:test", nlohmann::ordered_json{{"code", "ABC123"}, {"n", 2}}));
  ASSERT_TRUE(pump_until([&] { return !dispatcher_->report("event").is_null(); }));
  EXPECT_EQ(dispatcher_->report("event"), (json{{"event", "qv:test"}, {"payload", {{"code", "ABC123"}, {"n", 2}}}}));
}

TEST_F(WebKitWindowsTest, FramesAndOtherWindowsCannotCall) {
  open("main", "app://localhost/iframe.html");
  open("external", server_.url("/overlay.html"));
  ASSERT_TRUE(pump_until([&] { return !server_.result("frame").empty() && !server_.result("overlay").empty(); }));

  auto frame = json::parse(server_.result("frame"));
  EXPECT_EQ(frame["parent"], "blocked");
  // The handler is visible to frames, but a call without the player page's secret is refused.
  EXPECT_EQ(frame["direct"], R"({"error":"ipc call refused: not the player page"})") << frame.dump();
  auto overlay = json::parse(server_.result("overlay"));
  EXPECT_EQ(overlay["bridge"], "undefined");
  EXPECT_EQ(overlay["handler"], "undefined");
  EXPECT_NE(overlay["asset"], "200 page") << overlay.dump();
  pump_for(200ms);
  EXPECT_TRUE(dispatcher_->reports().empty()) << json(dispatcher_->reports()).dump();
}

// A slide in "main" cannot show the player page: neither a frame nor a fetch of the app scheme
// reaches its handler.
TEST_F(WebKitWindowsTest, ASlideCannotFrameThePlayerPage) {
  open("main", "app://localhost/framer-host.html");
  ASSERT_TRUE(pump_until([&] { return !server_.result("framer").empty(); }));
  auto framer = json::parse(server_.result("framer"));
  EXPECT_EQ(framer["fetch"], "error") << framer.dump();
  EXPECT_EQ(page_asked_->load(), 0);
}

TEST_F(WebKitWindowsTest, OffscreenWindowRunsTimersAtFullRate) {
  shell::WindowSettings s;
  s.label = "render-1";
  s.url = server_.url("/timers.html");
  s.offscreen = true;
  s.focus = false;
  s.skip_taskbar = true;
  ASSERT_TRUE(windows_->create(s));
  ASSERT_TRUE(pump_until([&] { return !server_.result("timers").empty(); }));
  // A 10 ms timer ticks about 100 times a second; a throttled page manages about one. The margin
  // leaves room for a heavily loaded machine.
  EXPECT_GT(std::stoi(server_.result("timers")), 8);
}

TEST_F(WebKitWindowsTest, ACrashedWebProcessIsReloaded) {
  open("main", "app://localhost/test.html");
  ASSERT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }));
  dispatcher_->clear();
  std::vector<shell::WindowEventKind> events;
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    // Told before the page is loaded again.
    EXPECT_TRUE(dispatcher_->report("ready").is_null());
    if (w->label() == "main") events.push_back(e.kind);
  });
  auto processes = child_processes("WebKitWebProces");
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) kill(pid, SIGKILL);
  EXPECT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }));
  EXPECT_EQ(events, std::vector<shell::WindowEventKind>{shell::WindowEventKind::Crashed});
}

// A web process whose main thread never comes back (WebKit's video pipeline can deadlock it)
// is ended and the page loaded again; a busy page that still answers is left alone.
TEST_F(WebKitWindowsTest, AHungWebProcessIsEndedAndThePageLoadedAgain) {
  shell::WindowSettings s;
  s.label = "main";
  s.url = "app://localhost/test.html";
  // Far above the busy page below, and above what a loaded machine takes to start a web process.
  s.hang_limit = 5s;
  auto main = windows_->create(s);
  ASSERT_TRUE(main) << main.error();
  ASSERT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }));
  const auto processes = child_processes("WebKitWebProces");

  dispatcher_->clear();
  ASSERT_TRUE((*main)->eval("var until = Date.now() + 400; while (Date.now() < until) {}"));
  pump_for(3s);
  EXPECT_TRUE(dispatcher_->reports().empty()) << "a page busy for less than the limit was loaded again";
  EXPECT_EQ(child_processes("WebKitWebProces"), processes);

  std::vector<std::pair<std::string, shell::WindowEventKind>> events;
  std::chrono::steady_clock::time_point silent_since{};
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    // Told before the page is loaded again.
    if (e.kind == shell::WindowEventKind::Unresponsive) EXPECT_TRUE(dispatcher_->report("ready").is_null());
    events.emplace_back(w->label(), e.kind);
    silent_since = e.silent_since;
  });
  const auto hang_began = std::chrono::steady_clock::now();
  ASSERT_TRUE((*main)->eval("for (;;) {}"));
  EXPECT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }, 20s));
  EXPECT_NE(child_processes("WebKitWebProces"), processes);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, shell::WindowEventKind>>{
                        {"main", shell::WindowEventKind::Unresponsive}}));
  // The silence is dated close after the hang began, not up to a fifth of the limit later: what
  // reached the page in between is not taken for what hung it.
  EXPECT_LT(silent_since - hang_began, 800ms);
}

// A page's dialogs and prints, from a frame inside "main" or from the top frame of another
// window, never show: each is answered at once (confirm false, prompt null, the page may leave)
// and told to the listener, its text clipped; the page goes on without waiting.
TEST_F(WebKitWindowsTest, APagesDialogsNeverShowAndThePageGoesOn) {
  std::map<std::pair<std::string, shell::PageDialogKind>, int> told;
  std::size_t longest = 0;
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::Dialog) return;
    ++told[{w->label(), e.dialog.kind}];
    longest = std::max(longest, e.dialog.text.size());
  });
  auto toplevels = [] {
    GList* all = gtk_window_list_toplevels();
    const std::size_t n = g_list_length(all);
    g_list_free(all);
    return n;
  };
  const std::size_t own_windows = toplevels();
  open("main", "app://localhost/dialogs-host.html");
  open("external", server_.url("/dialogs.html"));
  std::size_t windows_seen = 0;
  ASSERT_TRUE(pump_until([&] {
    windows_seen = std::max(windows_seen, toplevels());
    // Every kind from both windows: a leave-page question may come before the prints.
    const auto all_told = [&](const char* window) {
      return told[{window, shell::PageDialogKind::Alert}] >= 101 && told[{window, shell::PageDialogKind::Confirm}] &&
             told[{window, shell::PageDialogKind::Prompt}] && told[{window, shell::PageDialogKind::Print}];
    };
    return !server_.result("left").empty() && all_told("main") && all_told("external");
  })) << server_.result("dialogs");
  EXPECT_EQ(json::parse(server_.result("dialogs")), (json{{"confirm", false}, {"prompt", nullptr}}));
  for (const char* window : {"main", "external"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ((told[{window, shell::PageDialogKind::Alert}]), 101);
    EXPECT_EQ((told[{window, shell::PageDialogKind::Confirm}]), 1);
    EXPECT_EQ((told[{window, shell::PageDialogKind::Prompt}]), 1);
    // The engine folds a print asked for while one is pending into it.
    EXPECT_GE((told[{window, shell::PageDialogKind::Print}]), 1);
  }
  EXPECT_LE(longest, shell::kPageDialogText + 30);
  // No dialog or print window of the engine's own ever came up beside the two.
  EXPECT_EQ(windows_seen, own_windows + 2);
}

// A slide's frame whose server answers 401 asking for a login: no login box of the engine's own
// waits on the screen for a user; the login is refused at once, told, and the frame loads the
// server's refusal.
TEST_F(WebKitWindowsTest, AServerAskingForALoginGetsNoneAndNothingShows) {
  httplib::Server secret;
  secret.Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"staff\x01only\"");
    res.set_content("<!doctype html><p>no</p>", "text/html");
  });
  const int port = secret.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { secret.listen_after_bind(); });
  server_.page("/login.html", "<!doctype html><iframe src=\"http://127.0.0.1:" + std::to_string(port) +
                                  "/secret\" onload=\"fetch('/result/login', {method: 'POST', body: 'loaded'})\">"
                                  "</iframe>");
  std::vector<shell::PageDialog> told;
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    if (w->label() == "main" && e.kind == shell::WindowEventKind::Dialog) told.push_back(e.dialog);
  });
  open("main", "app://localhost/login-host.html");
  EXPECT_TRUE(pump_until([&] { return !server_.result("login").empty(); }, 20s));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front().kind, shell::PageDialogKind::Login);
  EXPECT_NE(told.front().text.find("127.0.0.1"), std::string::npos) << told.front().text;
  secret.stop();
  serving.join();
}

// The player page's web process dies before the page was committed (a busy machine at start):
// nothing is there to reload, so the page is loaded again from its address. Until it paints,
// the screen is black, never white.
TEST_F(WebKitWindowsTest, AWebProcessThatDiesBeforeThePageCommittedLoadsThePageAgain) {
  int asked = 0;
  *asset_hook_ = [&](std::string_view path) {
    if (path != "/test.html" || ++asked > 1) return;
    for (pid_t pid : child_processes("WebKitWebProces")) kill(pid, SIGKILL);
  };
  std::vector<shell::WindowEventKind> events;
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    if (w->label() == "main") events.push_back(e.kind);
  });
  open("main", "app://localhost/test.html");
  EXPECT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }, 30s)) << asked;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(events, std::vector<shell::WindowEventKind>{shell::WindowEventKind::Crashed});
  *asset_hook_ = nullptr;
}

// "main" is sent elsewhere each time it loads the player page, before that ever commits: it
// refuses a few times, then leaves the foreign page to the no-page watch, which brings the player
// page back. Loading again from the load event must never feed on itself.
TEST_F(WebKitWindowsTest, MainRefusesAForeignPageOnlyAFewTimesInARow) {
  testing_support::LogLines log("vorlinax_app_lib::window");
  WebKitWebView* view = nullptr;
  bool send_away = true;
  const std::string foreign = server_.url("/left.html");
  *asset_hook_ = [&](std::string_view path) {
    if (path == "/test.html" && send_away && view) webkit_web_view_load_uri(view, foreign.c_str());
  };
  open("main", "app://localhost/test.html");
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && WEBKIT_IS_WEB_VIEW(child))
      view = WEBKIT_WEB_VIEW(child);
  g_list_free(all);
  ASSERT_TRUE(view);
  webkit_web_view_load_uri(view, "app://localhost/test.html");
  ASSERT_TRUE(pump_until([&] { return log.contains("left to the no-page watch"); }, 10s));
  send_away = false;
  EXPECT_TRUE(pump_until([&] { return dispatcher_->report("ready") == true; }, 20s));
  const std::string refused = "navigation to " + foreign + " refused; loading the player page again";
  EXPECT_EQ(log.count(refused), static_cast<std::size_t>(shell::MainPageGuard::kLoadsInARow));
  EXPECT_EQ(log.count("left to the no-page watch"), 1u);
  EXPECT_EQ(log.count("refused"), static_cast<std::size_t>(shell::MainPageGuard::kLoadsInARow) + 1);
  *asset_hook_ = nullptr;
}

TEST_F(WebKitWindowsTest, MainIsBlackWhereThePagePaintsNothing) {
  shell::WindowSettings s;
  s.label = "main";
  s.url = "app://localhost/bare.html";
  s.size = {400, 300};
  s.position = shell::LogicalPosition{0, 0};
  s.decorations = false;
  ASSERT_TRUE(windows_->create(s));
  pump_for(2s);
  const auto shot = testing_support::grab_screen(std::string(ORV_BUILD_DIR) + "/main_black_gui_test.png");
  for (auto [x, y] : {std::pair{20, 20}, std::pair{200, 150}, std::pair{380, 280}}) {
    const unsigned char* p = shot.at(x, y);
    EXPECT_LT(p[0] + p[1] + p[2], 30) << x << "," << y;
  }
}

// The same with no player page at all for a while: the watch loads it again, the waits growing,
// and only then gives up.
TEST(NoPageJudge, LoadsAgainWithGrowingWaitsThenGivesUp) {
  using Act = shell::NoPageJudge::Act;
  const auto t0 = std::chrono::steady_clock::now();
  shell::NoPageJudge judge(t0);
  std::vector<std::pair<int, Act>> acts;
  for (int tenth = 0; tenth <= 300; ++tenth) {
    // Loading for the first 2 s, as at a start.
    const Act act = judge.look(tenth < 20, t0 + tenth * 100ms);
    if (act != Act::Nothing) acts.emplace_back(tenth / 10, act);
  }
  EXPECT_EQ(acts, (std::vector<std::pair<int, Act>>{{3, Act::LoadAgain}, {6, Act::LoadAgain}, {12, Act::LoadAgain},
                                                    {24, Act::GiveUp}}));
  // A page that commits ends the watch; one that goes again starts it afresh.
  judge.page_shown(true, t0 + 31s);
  EXPECT_EQ(judge.look(false, t0 + 60s), Act::Nothing);
  judge.page_shown(false, t0 + 61s);
  EXPECT_EQ(judge.look(false, t0 + 62s), Act::Nothing);
  EXPECT_EQ(judge.look(true, t0 + 64s), Act::Nothing);  // it may yet commit
  EXPECT_EQ(judge.look(false, t0 + 64s), Act::LoadAgain);
}

// A first load that runs long (a web process slow to start) is let run to 6 s; the load begun
// then is not cut short at the next look, but given until 12 s.
TEST(NoPageJudge, ALoadLetRunLongStillWaitsAWholeStepForTheNext) {
  using Act = shell::NoPageJudge::Act;
  const auto t0 = std::chrono::steady_clock::now();
  shell::NoPageJudge judge(t0);
  std::vector<std::pair<double, Act>> acts;
  for (int half = 0; half <= 60; ++half) {
    const Act act = judge.look(true, t0 + half * 500ms);  // as the real watch looks
    if (act != Act::Nothing) acts.emplace_back(half / 2.0, act);
  }
  EXPECT_EQ(acts, (std::vector<std::pair<double, Act>>{{6, Act::LoadAgain}, {12, Act::LoadAgain}, {24, Act::GiveUp}}));
}

TEST_F(WebKitWindowsTest, FullscreenWithoutAWindowManagerCoversTheMonitor) {
  auto main = open("main", "about:blank");
  ASSERT_TRUE(main->set_resizable(false));
  ASSERT_TRUE(main->set_size({640, 480}));
  ASSERT_TRUE(main->set_position({100, 50}));
  // The X server applies geometry asynchronously; a loaded machine takes longer.
  const auto placed = [&] {
    return main->outer_position() == shell::PhysicalPosition{100, 50} &&
           main->outer_size() == shell::PhysicalSize{640, 480};
  };
  ASSERT_TRUE(pump_until(placed));
  auto monitors = main->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);  // Xvfb
  const auto& m = monitors->front();
  EXPECT_EQ(m.size, (shell::PhysicalSize{1920, 1080}));

  ASSERT_TRUE(main->set_fullscreen(true));
  pump_until([&] { return main->outer_size() == m.size; });
  EXPECT_EQ(main->is_fullscreen(), true);
  EXPECT_EQ(main->outer_position(), m.position);
  EXPECT_EQ(main->outer_size(), m.size);

  ASSERT_TRUE(main->set_fullscreen(false));
  pump_until(placed);
  EXPECT_EQ(main->is_fullscreen(), false);
  EXPECT_EQ(main->outer_position(), (shell::PhysicalPosition{100, 50}));
  EXPECT_EQ(main->outer_size(), (shell::PhysicalSize{640, 480}));

  // From another thread the call waits for the main thread.
  auto pos = std::async(std::launch::async, [main] { return main->outer_position(); });
  ASSERT_TRUE(pump_until([&] { return pos.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(pos.get(), (shell::PhysicalPosition{100, 50}));

  ASSERT_TRUE(main->open_devtools());
  EXPECT_EQ(main->is_devtools_open(), true);
  ASSERT_TRUE(main->close_devtools());
  EXPECT_EQ(main->is_devtools_open(), false);
}

TEST_F(WebKitWindowsTest, CloseRequestsReachTheListenerAndTheWindowGoes) {
  std::vector<std::pair<std::string, shell::WindowEventKind>> events;
  windows_->set_event_listener([&](const std::shared_ptr<shell::Window>& w, const shell::WindowEvent& e) {
    events.emplace_back(w->label(), e.kind);
  });
  auto render = open("render-1", "about:blank");
  ASSERT_TRUE(render->close());
  pump_for(100ms);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, shell::WindowEventKind>>{
                        {"render-1", shell::WindowEventKind::CloseRequested},
                        {"render-1", shell::WindowEventKind::Destroyed}}));
  EXPECT_EQ(windows_->get("render-1"), nullptr);
  auto gone = render->show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window render-1 is closed");
  // The label is free again.
  EXPECT_TRUE(windows_->create(shell::WindowSettings{.label = "render-1", .visible = false}));
}
