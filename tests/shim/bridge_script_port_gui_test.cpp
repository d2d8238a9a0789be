// The page bridge script in the player's web engine: fixture pages served by the local server on
// 127.0.0.1:9443 (the bridge answers only callers of that origin) and loaded in WebKit views.
// Every request the pages make is recorded in front of the server; pages "served through the
// proxy" are answered there too, so these tests do not need the proxy itself.

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "server/ipc_bridge.h"
#include "server/layers.h"
#include "server/local_server.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/gui.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/served_slides.h"
#include "util/identity.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_for;
using testing_support::pump_until;

// The base of every address the tests open and of the proxy addresses they expect back; held as a
// std::string so it can be joined with + to paths and queries.
const std::string kOrigin(server::LOCAL_ORIGIN);

// Wraps a body in a minimal document with a title, so settled_at can wait for readyState
// "complete" on an otherwise empty page.
std::string page(const std::string& body) {
  return "<!doctype html><html><head><title>fixture</title></head><body>" + body + "</body></html>";
}

// One recorded request; target keeps its query string, so the prefixes given to seen() and count()
// can match on query parameters too.
struct Seen {
  std::string method, target, body;
};

// Sits in front of the local server: keeps every request, and answers /_proxy/ paths itself from
// the pages it was given (404 for the rest).
class Recorder {
 public:
  // Records every request before deciding anything, so requests the real service answers are seen
  // as well. Only targets starting with /_proxy/ are answered here; all others go on to next
  // unchanged.
  server::Task<server::Response> handle(server::Request& request, const server::Service& next) {
    // Counts this request for the whole life of the coroutine frame, including the co_await on
    // next, so in_flight() stays above zero until the answer is complete.
    InFlight counted(in_flight_);
    const std::string target(request.target());
    std::string proxied;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(request.method_string()), target, request.body()});
      // The lookup key is request_path(target), not the full target. In the last test the page is
      // registered without a query and opened with ?id=12, and it is still found.
      auto it = proxied_.find(std::string(server::request_path(target)));
      // The page is copied out while the lock is held, so the response is built without it. A path
      // with no registered page, or with an empty one, leaves proxied empty.
      if (it != proxied_.end()) proxied = it->second;
    }
    if (!target.starts_with("/_proxy/")) co_return co_await next(request);
    // A /_proxy/ path with no page here gets 404 and never reaches the real service.
    if (proxied.empty()) co_return server::empty_response(server::http::status::not_found);
    co_return server::text_response(server::http::status::ok, proxied, "text/html; charset=utf-8");
  }

  // A second call for the same path replaces the page registered before.
  void proxied_page(const std::string& path, const std::string& html) {
    std::lock_guard lock(mutex_);
    proxied_[path] = html;
  }
  // The requests whose method is method and whose target begins with prefix.
  std::vector<Seen> seen(const std::string& method, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Filters under the lock and returns copies, so callers can keep the result while requests go
    // on being recorded.
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.method == method && s.target.starts_with(prefix)) out.push_back(s);
    return out;
  }
  // Builds the full filtered copy only to take its size.
  std::size_t count(const std::string& method, const std::string& prefix) { return seen(method, prefix).size(); }
  // Forgets only the recorded requests; registered proxied pages and the in-flight count stay as
  // they are.
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Requests still being answered (a ready signal waits for its fade for a while).
  int in_flight() const { return in_flight_.load(); }

 private:
  // An RAII counter: it increments on construction and decrements on destruction, so a coroutine
  // frame destroyed early still balances the count.
  struct InFlight {
    explicit InFlight(std::atomic<int>& n) : n(n) { ++n; }
    ~InFlight() { --n; }
    std::atomic<int>& n;
  };
  // Atomic and outside the mutex because TearDown reads it from the test thread without locking.
  std::atomic<int> in_flight_{0};
  // Guards seen_ and proxied_; handle() may run while the test thread reads them.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> proxied_;
};

// A WebKit view in an off-screen window (it runs timers and animation frames at full rate).
class WebPage {
 public:
  WebPage() {
    // A function-local static, created with the first WebPage and shared by every view in the
    // process. Being ephemeral, its cookies and cache live only in memory.
    static WebKitWebContext* context = webkit_web_context_new_ephemeral();
    window_ = gtk_offscreen_window_new();
    // Built with g_object_new so the shared context can be passed as the "web-context"
    // construction property.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    // A fixed size, so pages lay out and paint even though the window is off-screen.
    gtk_widget_set_size_request(GTK_WIDGET(view_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  // Destroying the window also destroys the view it contains.
  ~WebPage() { gtk_widget_destroy(window_); }
  // Not copyable, because each object owns its window and a copy would destroy it twice.
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  // Returns at once; nothing has loaded until the main context is pumped, which settled_at does.
  void load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
  // Loads url and waits until the document at that address has loaded.
  bool open(const std::string& url) {
    load(url);
    return settled_at(url);
  }
  // Polls through pump_until until loading has stopped, the address equals url exactly (query
  // included) and the document is complete. When a page moves itself elsewhere, this waits for the
  // final address; it returns false when pump_until gives up.
  bool settled_at(const std::string& url) {
    return pump_until([&] {
      return !webkit_web_view_is_loading(view_) && uri() == url && eval("document.readyState") == "complete";
    });
  }
  std::string uri() const {
    // The address is null before anything has been loaded; it becomes "" so the comparison in
    // settled_at simply fails.
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }

  // The script's value as JSON (undefined gives null); a thrown error fails the test.
  json eval(const std::string& script) {
    struct Out {
      bool done = false;
      std::string json;
      std::string error;
    };
    // On the heap because the callback can run after eval has returned; when no answer comes, it
    // is never freed, so a late callback still writes into live memory.
    auto* out = new Out;  // left behind if the page never answers
    // Length -1 means the script is null-terminated; no script world, source URI or cancellable is
    // given. The callback runs only while the main context is pumped.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            // A failure without a GError still gets a message, so eval always reports it as an
            // error.
            o->error = error ? error->message : "evaluation failed";
            g_clear_error(&error);
          } else {
            // jsc_value_to_json gives no text for undefined; that becomes "null", which is why
            // undefined results compare equal to json null.
            char* text = jsc_value_to_json(value, 0);
            o->json = text ? text : "null";
            g_free(text);
            g_object_unref(value);
          }
          o->done = true;
        },
        out);
    // The wait happens here; a timeout gives json null together with a test failure, rather than
    // throwing.
    if (!pump_until([&] { return out->done; })) {
      ADD_FAILURE() << "no answer to: " << script;
      return nullptr;
    }
    // Ownership is taken only once the callback has finished with the object.
    std::unique_ptr<Out> owned(out);
    if (!owned->error.empty()) {
      ADD_FAILURE() << owned->error << " in: " << script;
      return nullptr;
    }
    return json::parse(owned->json);
  }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
};

class BridgeScript : public testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::gui_init(); }

  // Runs after every member has been built, so s already exists. Its state is registered here,
  // before any test loads a page.
  BridgeScript() {
    s.app.manage<app::Config>(app::Config{});
    s.app.manage<app::DiscoveredHosts>();
    s.app.manage<app::ModuleDuration>();
    s.app.manage<server::BridgeEvents>(server::BridgeEvents{sink});
    s.app.manage<db::Db>(testing_support::open_or_fail(dbdir.path() / "qvplayer.db"));
    {
      // Seeds the rows the tests rely on: message 12 with a composition, message 13 without one,
      // and module 40.
      auto lock = s.app.state<db::Db>().lock();
      lock.conn().exec(
          "INSERT INTO Composition(Id, FileName, HtmlHash) VALUES (3, 'tpl.html', 'h1');"
          "INSERT INTO Message(Id, Text, Duration, CompositionId) VALUES (12, 'hello', 25, 3), (13, 'x', 0, NULL);"
          "INSERT INTO Module(Id, Name) VALUES (40, 'm');");
    }
    // getfields "renders" into whatever page the test put in place.
    s.app.manage<server::MessageRenderer>(server::MessageRenderer{
        [this](db::Db&, const std::filesystem::path&, std::int64_t, const std::string&,
               const std::vector<records::Field>&) -> std::expected<server::RenderedPage, std::string> {
          // Ignores every argument and returns rendered_as as it is at call time, so a test can
          // change the target page between cases.
          return server::RenderedPage{rendered_as};
        }});
  }

  // A request frame left suspended would outlive the server's state it refers to.
  void TearDown() override {
    // Waits up to 10 s for the recorder to finish every request, such as a ready signal still
    // waiting for its fade, before the fixture's members are destroyed.
    EXPECT_TRUE(testing_support::eventually([&] { return recorder.in_flight() == 0; }, 10s));
  }

  // Captures log lines so tests can count exact messages written while handling requests.
  testing_support::LogCapture log;
  Recorder recorder;
  // Shared with BridgeEvents, so it is built before the constructor body hands it over.
  std::shared_ptr<testing_support::RecordingSink> sink = std::make_shared<testing_support::RecordingSink>();
  testing_support::TempDir dbdir;
  // The default page that getfields lands on; the getfields test overrides it for each case.
  std::string rendered_as = "rendered/12.html";
  // Declared after recorder, sink, dbdir and rendered_as, so those exist when s is built and are
  // destroyed after it. The service factory puts the recorder in front of the real local service.
  testing_support::ServedSlides s{[this](server::LocalServerState& state) {
                                    // A raw pointer is enough here: recorder is declared earlier
                                    // than s, so it outlives the service that holds the pointer.
                                    Recorder* r = &recorder;
                                    return server::wrap([r](server::Request& request, const server::Service& next) {
                                      return r->handle(request, next);
                                    }, server::make_local_service(state));
                                  },
                                  server::kLocalPort};
};

TEST_F(BridgeScript, InstallsOnceAndTellsPagesWhichPlayerRunsThem) {
  // The second explicit load of /_shim.js must leave window.electron and JSON.parse as the very
  // same objects. This is how the test checks that installing again changes nothing.
  s.put("twice.html", page(R"(<script>window.firstElectron = window.electron; window.firstParse = JSON.parse;</script>
<script src="/_shim.js?again"></script>
<script>window.untouched = window.electron === window.firstElectron && JSON.parse === window.firstParse;</script>)"));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/twice.html"));
  // Two fetches of /_shim.js are expected even though the page names it only once.
  EXPECT_EQ(recorder.count("GET", "/_shim.js"), 2u);
  // The expected end of the user agent, built from the version at compile time; the script below
  // compares the last suffix.size() characters against it.
  const std::string suffix = std::string(" orvanteel/") + std::string(util::kVersion) + " electron/qv-brivel";
  // suffixes counts the occurrences of the marker in the user agent, so a second install that
  // appended it again would give 2.
  EXPECT_EQ(view.eval("var suffixLength = " + std::to_string(suffix.size()) + R"(; (function () {
    return {untouched: window.untouched, installed: window.__QV_SHIM_INSTALLED__, process: window.process,
            player: window.qvPlayer, frozen: Object.isFrozen(window.qvPlayer),
            suffixes: navigator.userAgent.split(' electron/qv-brivel').length - 1,
            suffix: navigator.userAgent.slice(-suffixLength)};
  })())"),
            (json{{"untouched", true},
                  {"installed", true},
                  {"process", {{"type", "renderer"}, {"versions", {{"electron", "qv-brivel"}}}}},
                  {"player", {{"runtime", "brivel"}, {"version", util::kVersion}}},
                  {"frozen", true},
                  {"suffixes", 1},
                  {"suffix", suffix}}));

  // A page that brings its own process object keeps it.
  s.put("own-process.html",
        "<!doctype html><html><script>window.process = {type: 'page', versions: {electron: '7.1'}};</script>"
        "<head><title>own</title></head><body></body></html>");
  // The page's process object is set before the head, and the expected result shows the bridge
  // leaves it in place while still defining qvPlayer.
  ASSERT_TRUE(view.open(kOrigin + "/own-process.html"));
  EXPECT_EQ(view.eval("[window.process.type, process.versions.electron, typeof window.qvPlayer]"),
            json::array({"page", "7.1", "object"}));
}

TEST_F(BridgeScript, BlockingCallsCarryThePageIdAndAnswerPlainValues) {
  s.put("page.html", page(""));
  struct Case {
    std::string query, call, target, body;
    json reply;
  };
  // Each case gives the page's query, the call, and the target, body and reply expected. The
  // page's first id goes into the target: 40 in the case with two ids. A malformed percent escape
  // leaves no id at all. Case two shows send answering as sendSync does for this channel.
  const Case cases[] = {
      {"?id=12", "ipc.sendSync('getSlideDuration', 12)", "/_ipc/getSlideDuration?id=12", "[12]", 25},
      {"?id=12", "ipc.send('getSlideDuration', '12')", "/_ipc/getSlideDuration?id=12", R"(["12"])", 25},
      {"", "ipc.sendSync('getSlideDuration', 13)", "/_ipc/getSlideDuration", "[13]", 14},
      {"?x=1&id=40&id=9#top", "ipc.sendSync('getSlideDuration')", "/_ipc/getSlideDuration?id=40", "[]", 30},
      {"?id=a%20b", "ipc.sendSync('makeModuleNotReady', {a: [1]})", "/_ipc/makeModuleNotReady?id=a%20b",
       R"([{"a":[1]}])", nullptr},
      {"?id=%E0%A4%A", "ipc.sendSync('makeModuleNotReady')", "/_ipc/makeModuleNotReady", "[]", nullptr},
      {"?id=12", "ipc.sendSync('getmedia', 12, 'https://a.example/x')", "/_ipc/getmedia?id=12",
       R"([12,"https://a.example/x"])", kOrigin + "/_proxy/a.example/x"},
  };
  WebPage view;
  for (const auto& c : cases) {
    // Reopened for each case because the page id comes from the page's own address.
    ASSERT_TRUE(view.open(kOrigin + "/page.html" + c.query));
    // Cleared after loading, so only the POST made by this call is counted.
    recorder.clear();
    EXPECT_EQ(view.eval("(function () { var ipc = require('electron').ipcRenderer; return " + c.call + "; })()"),
              c.reply)
        << c.query << " " << c.call;
    auto posted = recorder.seen("POST", "/_ipc/");
    ASSERT_EQ(posted.size(), 1u) << c.call;
    EXPECT_EQ(posted[0].target, c.target);
    EXPECT_EQ(posted[0].body, c.body);
  }
  // The two getSlideDuration calls with one argument on the page with id 12 each log this line
  // once.
  EXPECT_EQ(log.count("/_ipc/getSlideDuration args.len=1 fallback_id=Some(12)"), 2u);

  // A failed call gives null and a warning naming the channel and the status.
  ASSERT_TRUE(view.open(kOrigin + "/page.html?id=12"));
  // console.warn is replaced only around the call, so the warnings captured are exactly those from
  // the failed sendSync.
  EXPECT_EQ(view.eval(R"((function () {
    var warned = [], warn = console.warn;
    console.warn = function (t) { warned.push(String(t)); };
    var r = require('electron').ipcRenderer.sendSync('noSuchChannel', 12);
    console.warn = warn;
    return {reply: r, warned: warned};
  })())"),
            (json{{"reply", nullptr}, {"warned", {"ipc noSuchChannel HTTP 404"}}}));

  // invoke: a promise, without the page's id in the address.
  recorder.clear();
  // The trailing 0 makes the script's value a number, not the promise, so eval returns without
  // waiting on it.
  view.eval(R"(window.settled = []; var ipc = require('electron').ipcRenderer;
    ipc.invoke('getSlideDuration', 13).then(function (v) { settled.push(v); return ipc.invoke('noSuchChannel'); })
       .catch(function (e) { settled.push(e.message); }); 0)");
  ASSERT_TRUE(pump_until([&] { return view.eval("settled.length") == 2; }));
  EXPECT_EQ(view.eval("settled"), json::array({14, "HTTP 404"}));
  // invoke posts without ?id=12 even though the page has one, unlike sendSync and send above.
  auto invoked = recorder.seen("POST", "/_ipc/");
  ASSERT_EQ(invoked.size(), 2u);
  EXPECT_EQ(invoked[0].target, "/_ipc/getSlideDuration");
  EXPECT_EQ(invoked[1].target, "/_ipc/noSuchChannel");
}

TEST_F(BridgeScript, GetfieldsMovesTheTemplateToItsRenderedPageOnce) {
  // The template and the rendered page both call getfields on load; the test checks that the
  // rendered page does not move again.
  const std::string calls_getfields =
      page("<script>window.reply = require('electron').ipcRenderer.send('getfields', 12, []);</script>");
  s.put("tpl/12.html", calls_getfields);
  s.put("rendered/12.html", calls_getfields);
  struct Case {
    std::string opened, rendered_as, lands_on;
  };
  // The cases cover a backslash in the rendered path, a trailing slash, an opened query with
  // _render=1 carried over to the new address, and a page that is already the rendered one.
  const Case cases[] = {
      {"/tpl/12.html?id=12", "rendered\\12.html", "/rendered/12.html?id=12"},
      {"/tpl/12.html?id=12&_render=1", "rendered/12.html", "/rendered/12.html?id=12&_render=1"},
      {"/rendered/12.html?id=12", "rendered/12.html", "/rendered/12.html?id=12"},
      {"/rendered/12.html?id=12", "rendered/12.html/", "/rendered/12.html?id=12"},
  };
  for (const auto& c : cases) {
    // Set before loading because the renderer lambda reads rendered_as when getfields is called.
    rendered_as = c.rendered_as;
    recorder.clear();
    // A new view for each case, so history.length starts from the case's first page.
    WebPage view;
    view.load(kOrigin + c.opened);
    // Waits for the final address, not the one loaded, since getfields moves the view.
    ASSERT_TRUE(view.settled_at(kOrigin + c.lands_on)) << c.opened << " is at " << view.uri();
    ASSERT_TRUE(pump_until([&] { return view.eval("typeof window.reply") == "object"; }));
    EXPECT_EQ(view.eval("reply.filename"), "12.html");
    // Gives a second, unwanted move time to happen before the checks below.
    pump_for(300ms);
    // The rendered page, which asks for its fields too, stays where it is.
    EXPECT_EQ(view.uri(), kOrigin + c.lands_on) << c.opened;
    EXPECT_EQ(recorder.count("GET", "/rendered/12.html"), 1u) << c.opened;
    // A history length of 1 means the template was replaced, not pushed onto the history.
    EXPECT_EQ(view.eval("history.length"), 1) << c.opened;
  }
}

TEST_F(BridgeScript, ReadySignalGoesOutOnceAtOnceOrAfterPainting) {
  s.put("ready.html", page(""));
  struct Case {
    std::string query, prepare;
    int sent_at_once;
    std::string target = "/_ipc/ready-to-show-template?id=12";
  };
  // Only the pre-render window (_render=1) sends during the call itself. The other cases send
  // later, and still do so when setTimeout does nothing or requestAnimationFrame throws.
  const Case cases[] = {
      // A pre-render window marks its signal.
      {"?id=12&_render=1", "", 1, "/_ipc/ready-to-show-template?id=12&_render=1"},
      {"?id=12", "", 0},
      // Animation frames alone, then the timer alone.
      {"?id=12", "window.setTimeout = function () {};", 0},
      {"?id=12", "window.requestAnimationFrame = function () { throw new Error('no frames'); };", 0},
  };
  WebPage view;
  for (const auto& c : cases) {
    ASSERT_TRUE(view.open(kOrigin + "/ready.html" + c.query));
    recorder.clear();
    // XMLHttpRequest.prototype.send is wrapped to count sends made during the call; send itself
    // must return undefined.
    EXPECT_EQ(view.eval("(function () {" + c.prepare + R"(
      var sent = 0, send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function () { sent++; return send.apply(this, arguments); };
      var r = require('electron').ipcRenderer.send('ready-to-show-template', 12);
      return [r === undefined, sent];
    })())"),
              json::array({true, c.sent_at_once}))
        << c.query << " " << c.prepare;
    // The signal may wait for painting, hence the longer 5 s limit.
    EXPECT_TRUE(pump_until([&] { return recorder.count("POST", "/_ipc/ready-to-show-template") > 0; }, 5s))
        << c.prepare;
    // An extra wait that would catch a second signal from the other path.
    pump_for(400ms);
    auto sent = recorder.seen("POST", "/_ipc/ready-to-show-template");
    ASSERT_EQ(sent.size(), 1u) << c.query << " " << c.prepare;
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].body, "[12]");
  }
}

// The host page keeps only qv-module-duration messages from its frame, which is module.html with
// id 40.
constexpr const char* kHost = R"(<script>window.got = [];
addEventListener('message', function (e) { if (e.data && e.data.type === 'qv-module-duration') got.push(e.data); });
</script><iframe src="/module.html?id=40"></iframe>)";
// Replaces the module's console.log and console.warn, so the test can read the bridge's output as
// arrays.
constexpr const char* kModule = R"(<script>window.logs = []; window.warned = [];
console.log = function (t) { logs.push(String(t)); };
console.warn = function (t) { warned.push(String(t)); };</script>)";

TEST_F(BridgeScript, ModuleDurationIsPostedOnceFromAFrame) {
  s.put("host.html", page(kHost));
  s.put("module.html", page(kModule));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/host.html"));
  // Waits until the frame's own script has run and the bridge has installed window.electron in it.
  ASSERT_TRUE(pump_until([&] { return view.eval("!!(frames[0] && frames[0].logs && frames[0].electron)") == true; }));
  // JSON.parse still throws, still applies a reviver and still returns its result. Among the
  // parses shown, only {"duration":45,"id":"x"} is expected to post; later parses post nothing
  // more.
  EXPECT_EQ(view.eval(R"((function () {
    var f = frames[0], out = {};
    ['{"duration":700,"id":"x"}', '{"duration":0,"id":"x"}', '{"duration":45}', '{"duration":"45","id":"x"}',
     '[45]', 'null', '{"duration":45,"id":7}'].forEach(function (c) { f.JSON.parse(c); });
    try { f.JSON.parse('{"duration":'); out.thrown = 'nothing'; } catch (e) { out.thrown = e.name; }
    out.revived = f.JSON.parse('{"a":1}', function (k, v) { return typeof v === 'number' ? v * 2 : v; }).a;
    out.first = f.JSON.parse('{"duration":45,"id":"x"}');
    f.JSON.parse('{"duration":30,"template":"t"}');
    return out;
  })())"),
            (json{{"thrown", "SyntaxError"}, {"revived", 2}, {"first", {{"duration", 45}, {"id", "x"}}}}));
  ASSERT_TRUE(pump_until([&] { return view.eval("got.length") != 0; }));
  pump_for(300ms);
  // The posted id is the frame's own page id, as a string, not the id inside the parsed
  // configuration, which appears only in the log line.
  EXPECT_EQ(view.eval("got"), json::array({{{"type", "qv-module-duration"}, {"seconds", 45}, {"id", "40"}}}));
  EXPECT_EQ(view.eval("frames[0].logs"), json::array({"[qv-shim] qv-module-duration posted: seconds=45 (config id=x)"}));

  // The same module outside a frame (a pre-render window) posts nothing.
  ASSERT_TRUE(view.open(kOrigin + "/module.html?id=40"));
  view.eval(R"(window.got = []; addEventListener('message', function (e) { got.push(e.data); });
    JSON.parse('{"duration":45,"id":"x"}');)");
  pump_for(300ms);
  EXPECT_EQ(view.eval("[got, logs]"), json::array({json::array(), json::array()}));
}

// A page in a frame tells the player page once its first frame is painted; a page outside a
// frame (a pre-render window) tells nobody.
TEST_F(BridgeScript, AFramedPageTellsThePlayerPageOnceItHasPainted) {
  s.put("host.html", page(R"(<script>window.got = [];
addEventListener('message', function (e) { if (e.data && e.data.type === 'qv-painted') got.push(e.data); });
</script><iframe src="/slide.html?id=9"></iframe>)"));
  s.put("slide.html", page("<p>slide</p>"));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/host.html"));
  ASSERT_TRUE(pump_until([&] { return view.eval("got.length") != 0; }));
  pump_for(300ms);
  // The id is taken from the frame's query as a string; one message only, even after 300 ms more.
  EXPECT_EQ(view.eval("got"), json::array({{{"type", "qv-painted"}, {"id", "9"}}}));

  // At top level the page has no parent to tell, so nothing is received.
  ASSERT_TRUE(view.open(kOrigin + "/slide.html?id=9"));
  view.eval("window.got = []; addEventListener('message', function (e) { got.push(e.data); });");
  pump_for(300ms);
  EXPECT_EQ(view.eval("got"), json::array());
}

TEST_F(BridgeScript, RequireAndTheEventsThePlayerPagePostsIntoTheFrame) {
  s.put("host.html", page(kHost));
  s.put("module.html", page(kModule));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/host.html"));
  ASSERT_TRUE(pump_until([&] { return view.eval("!!(frames[0] && frames[0].logs && frames[0].electron)") == true; }));
  // require supports only electron and electron-log; remote.require gives undefined, which eval
  // turns into null.
  EXPECT_EQ(view.eval(R"((function () {
    var f = frames[0], out = {};
    try { f.require('fs'); } catch (e) { out.fs = e.message; }
    out.log = f.require('electron-log') === f.console;
    out.electron = f.require('electron') === f.electron;
    out.remote = f.require('electron').remote.require('x');
    return out;
  })())"),
            (json{{"fs", "require(fs) not supported in ZE Doruvo"}, {"log", true}, {"electron", true}, {"remote", nullptr}}));

  // Event rules shown by the expected result: the once listener runs on the first nextpage only,
  // and a throwing listener warns but does not stop later ones. Arguments that are not a list give
  // only the event, other message types are ignored, and a message the frame posts to itself is
  // ignored.
  view.eval(R"JS((function () {
    var f = frames[0];
    f.eval("window.calls = []; var ipc = require('electron').ipcRenderer;" +
      "ipc.once('nextpage', function () { calls.push('once'); });" +
      "ipc.on('nextpage', function () { throw new Error('boom'); });" +
      "ipc.on('nextpage', function () { calls.push(JSON.stringify([].slice.call(arguments))); });" +
      "ipc.on('other', function () { calls.push('other'); });" +
      "ipc.on('done', function () { calls.push('done'); });");
    f.postMessage({type: 'qv-ipc-event', channel: 'nextpage', args: [1, 'a']}, '*');
    f.postMessage({type: 'qv-ipc-event', channel: 'nextpage', args: 'not a list'}, '*');
    f.postMessage({type: 'another-message', channel: 'other'}, '*');
    // Only the parent speaks to the page's listeners, not the page itself or its own frames.
    f.eval("postMessage({type: 'qv-ipc-event', channel: 'other', args: []}, '*')");
    f.postMessage({type: 'qv-ipc-event', channel: 'done'}, '*');
  })())JS");
  // done is posted last and messages arrive in order, so once it is seen every earlier event has
  // been handled.
  ASSERT_TRUE(pump_until([&] { return view.eval("frames[0].calls.indexOf('done') >= 0") == true; }));
  // The event object serializes as {}; the second nextpage has no 'once' entry because that
  // listener was removed after the first.
  EXPECT_EQ(view.eval("frames[0].calls"), json::array({"once", R"([{},1,"a"])", "[{}]", "done"}));
  EXPECT_EQ(view.eval("frames[0].warned"),
            json::array({"qv-ipc-event nextpage handler threw", "qv-ipc-event nextpage handler threw"}));
}

TEST_F(BridgeScript, FramesPointedAtOtherHostsLoadThroughTheProxy) {
  s.put("page.html", page(""));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/page.html?id=12"));
  recorder.clear();
  // The expected values show which frame addresses are rewritten at assignment time. Other hosts
  // go through the proxy unless data-qv-direct is "1". Relative addresses, about:blank, addresses
  // that fail to parse and upper-case schemes keep their form.
  EXPECT_EQ(view.eval(R"((function () {
    function frame(direct) {
      var f = document.createElement('iframe');
      if (direct) f.dataset.qvDirect = direct;
      return f;
    }
    var out = {}, f;
    f = frame(); f.src = 'https://a.example/x?y=1'; out.property = f.src; document.body.appendChild(f);
    f = frame(); f.setAttribute('SRC', 'HTTP://b.example'); out.attribute = f.getAttribute('src');
    f = frame('1'); f.src = 'https://a.example/direct'; out.direct = f.src;
    f = frame('0'); f.src = 'https://c.example/'; out.notDirect = f.src;
    f = frame(); f.src = 'sub/page.html'; out.relative = f.getAttribute('src');
    f = frame(); f.src = 'about:blank'; out.blank = f.src;
    f = frame(); f.src = 'http://127.0.0.1:9443/same.html'; out.same = f.src;
    f = frame(); f.src = 'http://[bad'; out.bad = f.getAttribute('src');
    return out;
  })())"),
            (json{{"property", kOrigin + "/_proxy/a.example/x?y=1"},
                  {"attribute", "HTTP://b.example"},  // the bridge leaves an upper-case scheme as it is
                  {"direct", "https://a.example/direct"},
                  {"notDirect", kOrigin + "/_proxy/c.example/"},
                  {"relative", "sub/page.html"},
                  {"blank", "about:blank"},
                  {"same", kOrigin + "/same.html"},
                  {"bad", "http://[bad"}}));
  // getmedia is asked for the a.example, upper-case b.example and c.example frames only; direct
  // and local addresses are not asked about.
  auto asked = recorder.seen("POST", "/_ipc/getmedia");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].target, "/_ipc/getmedia?id=12");
  EXPECT_EQ(asked[0].body, R"(["12","https://a.example/x?y=1"])");
  EXPECT_EQ(asked[1].body, R"(["12","HTTP://b.example"])");
  EXPECT_EQ(asked[2].body, R"(["12","https://c.example/"])");
  // Only the first frame was put in the document, so only its proxied address is fetched.
  EXPECT_TRUE(pump_until([&] { return recorder.count("GET", "/_proxy/a.example/x?y=1") == 1; }));

  // A page without an id asks with 0.
  ASSERT_TRUE(view.open(kOrigin + "/page.html"));
  recorder.clear();
  EXPECT_EQ(view.eval("(function () { var f = document.createElement('iframe'); f.src = 'https://a.example/'; "
                      "return f.src; })()"),
            kOrigin + "/_proxy/a.example/");
  asked = recorder.seen("POST", "/_ipc/getmedia");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/_ipc/getmedia");
  // With no id in the page address, the body carries the number 0, while with ?id=12 it carries
  // the string "12".
  EXPECT_EQ(asked[0].body, R"([0,"https://a.example/"])");
}

TEST_F(BridgeScript, AddressesSentToOutsideServicesGetTheirRemoteFormBack) {
  // The outside service: keeps the parameters each request brought.
  httplib::Server outside;
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> received;  // path -> url, keep
  // Keeps the url and keep parameters by path and allows any origin, so the page's cross-origin
  // fetch and XMLHttpRequest calls succeed.
  outside.Get(R"(/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    received[req.path] = {req.get_param_value("url"), req.get_param_value("keep")};
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("{}", "application/json");
  });
  // Binds to a free port first, so the port is known before listening starts on the other thread.
  const int port = outside.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { outside.listen_after_bind(); });
  // Stops and joins the server thread on every exit from the test, including an early return from
  // a failed ASSERT.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{outside, serving};

  s.put("page.html", page(""));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/page.html?id=12"));
  const std::string feed = kOrigin + "/_proxy/feed.example/rss?a=1&b=2";
  // Sends three requests to the outside service (fetch with a string, fetch with a Request, and
  // XMLHttpRequest) and one to the player's own origin, each carrying proxy addresses in its
  // query.
  view.eval("(function () { var out = 'http://127.0.0.1:" + std::to_string(port) + "', feed = '" + feed + R"(';
    var q = function (v) { return encodeURIComponent(v); };
    fetch(out + '/fetch?url=' + q(feed) + '&keep=' + q('http://127.0.0.1:9443/_proxy//rss'));
    fetch(new Request(out + '/request?url=' + q(feed)));
    var x = new XMLHttpRequest();
    x.open('GET', out + '/xhr?url=' + q('http://127.0.0.1:9443/_proxy/api.example') + '&keep=plain');
    x.send();
    fetch('/same?url=' + q(feed));
  })())");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return received.size() == 3;
  }));
  // Declared after stop, so this lock is released before stop's destructor joins the server
  // thread.
  std::lock_guard lock(mutex);
  using Pair = std::pair<std::string, std::string>;
  // A proxy address with a host comes back in its remote form; the keep value, with an empty host
  // after /_proxy/, is left as it is.
  EXPECT_EQ(received["/fetch"], (Pair{"https://feed.example/rss?a=1&b=2", "http://127.0.0.1:9443/_proxy//rss"}));
  EXPECT_EQ(received["/request"], (Pair{"https://feed.example/rss?a=1&b=2", ""}));
  EXPECT_EQ(received["/xhr"], (Pair{"https://api.example", "plain"}));
  // The player's own origin keeps its proxy addresses.
  ASSERT_TRUE(pump_until([&] { return recorder.count("GET", "/same?url=") == 1; }));
  // The player's own origin gets the proxy address unchanged, still percent-encoded as the page
  // sent it.
  EXPECT_EQ(recorder.seen("GET", "/same?url=")[0].target,
            "/same?url=http%3A%2F%2F127.0.0.1%3A9443%2F_proxy%2Ffeed.example%2Frss%3Fa%3D1%26b%3D2");
}

TEST_F(BridgeScript, AProxiedPageKeepsItsRunTimeAddressesInTheProxy) {
  // The page is served only by the recorder, with the bridge script's tag as its whole body.
  recorder.proxied_page("/_proxy/h.example/page.html", page(std::string(server::kScriptTag)));
  WebPage view;
  ASSERT_TRUE(view.open(kOrigin + "/_proxy/h.example/page.html?id=12"));
  recorder.clear();
  // The expected results show that root-relative addresses gain the /_proxy/h.example prefix.
  // Relative, protocol-relative and already-proxied addresses stay as they are, and remote ones go
  // through getmedia. Only the first srcset entry changes, and the attribute name ACTION matches
  // in any case.
  EXPECT_EQ(view.eval(R"((function () {
    var out = {};
    function img(v) { var i = new Image(); i.src = v; return i.getAttribute('src'); }
    function attr(tag, name, v) { var e = document.createElement(tag); e.setAttribute(name, v); return e.getAttribute(name); }
    out.root = img('/img/a.png');
    out.protocolRelative = img('//x.example/a.png');
    out.relative = img('img/a.png');
    out.slash = img('/');
    out.remote = img('https://cdn.example/p.png');
    out.srcset = (function () { var i = new Image(); i.srcset = '/a.png 1x, /b.png 2x'; return i.getAttribute('srcset'); })();
    out.script = (function () { var e = document.createElement('script'); e.src = '/lib.js'; return e.getAttribute('src'); })();
    out.link = (function () { var e = document.createElement('link'); e.href = '/s.css'; return e.getAttribute('href'); })();
    out.source = (function () { var e = document.createElement('source'); e.src = '/v.mp4'; return e.getAttribute('src'); })();
    out.poster = (function () { var e = document.createElement('video'); e.poster = '/p.jpg'; return e.getAttribute('poster'); })();
    out.action = attr('form', 'ACTION', '/send');
    out.dataUrl = attr('div', 'data-url', '/feed.json');
    out.title = attr('div', 'title', '/not/an/address');
    out.inProxy = attr('img', 'src', '/_proxy/other.example/a.png');
    fetch('/api/items?x=1');
    var x = new XMLHttpRequest();
    x.open('POST', '/_ipc/getdata', false);
    x.setRequestHeader('Content-Type', 'application/json');
    x.send('[]');
    out.bridge = x.status;
    return out;
  })())"),
            (json{{"root", "/_proxy/h.example/img/a.png"},
                  {"protocolRelative", "//x.example/a.png"},
                  {"relative", "img/a.png"},
                  {"slash", "/"},
                  {"remote", kOrigin + "/_proxy/cdn.example/p.png"},
                  {"srcset", "/_proxy/h.example/a.png 1x, /b.png 2x"},
                  {"script", "/_proxy/h.example/lib.js"},
                  {"link", "/_proxy/h.example/s.css"},
                  {"source", "/_proxy/h.example/v.mp4"},
                  {"poster", "/_proxy/h.example/p.jpg"},
                  {"action", "/_proxy/h.example/send"},
                  {"dataUrl", "/_proxy/h.example/feed.json"},
                  {"title", "/not/an/address"},
                  {"inProxy", "/_proxy/other.example/a.png"},
                  {"bridge", 500}}));
  // The root-relative fetch is also routed to the page's proxied host.
  EXPECT_TRUE(pump_until([&] { return recorder.count("GET", "/_proxy/h.example/api/items?x=1") == 1; }));
  EXPECT_GE(recorder.count("GET", "/_proxy/h.example/img/a.png"), 1u);
  // No image request escaped to the player's own /img/ path.
  EXPECT_EQ(recorder.count("GET", "/img/"), 0u);
  auto bridge = recorder.seen("POST", "/_ipc/");
  // The two posts are getmedia for the remote image and the page's own /_ipc/getdata call, which
  // keeps its address.
  ASSERT_EQ(bridge.size(), 2u);
  EXPECT_EQ(bridge[0].target, "/_ipc/getmedia?id=12");
  EXPECT_EQ(bridge[0].body, R"(["12","https://cdn.example/p.png"])");
  EXPECT_EQ(bridge[1].target, "/_ipc/getdata");
}

}  // namespace
