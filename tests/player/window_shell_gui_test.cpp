// "main" as the program opens it from its own application context, in a private X server: its
// frame and icon, the page's built-in calls, media without a gesture, and a top frame that
// stays on the player page.

#include <cmath>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "bundle/app_context.h"
#include "player/window_shell.h"
#include "shell/page_host.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_capture.h"
#include "support/page_reports.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// A 3 s, 440 Hz tone as 16-bit mono WAV: media with sound, as a slide's video has.
std::string tone_wav() {
  // 22050 samples per second for 3 s gives 66150 samples; at 2 bytes each, the data chunk is
  // 132300 bytes.
  const std::uint32_t rate = 22050, samples = rate * 3, data = samples * 2;
  std::string out;
  // Both writers append the low byte first, so u32(0x12345678) adds bytes 78 56 34 12, the
  // little-endian order WAV needs.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>(v >> (8 * i) & 0xff); };
  out += "RIFF";
  // The RIFF size counts all that follows this field: 4 bytes of "WAVE", 24 of fmt chunk and 8 of
  // data header make 36, plus the samples.
  u32(36 + data);
  out += "WAVEfmt ";
  // The fmt chunk body is 16 bytes long for plain PCM.
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  // Byte rate is the sample rate times 2 bytes per frame: 44100.
  u32(rate * 2);
  // Block align of 2 bytes, then 16 bits per sample.
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
  return out;
}

// Reports {audio: state} once the player page's own Web Audio context runs, or after 5 s.
constexpr const char* kAudioScript = R"JS(
var b = window.__ORVANTEEL__;
var ctx = new AudioContext(), osc = ctx.createOscillator(), gain = ctx.createGain();
gain.gain.value = 0.01;
osc.connect(gain); gain.connect(ctx.destination); osc.start();
var t0 = Date.now();
(function wait() {
  if (ctx.state === 'running' || Date.now() - t0 > 5000) b.invoke('report', {audio: ctx.state});
  else setTimeout(wait, 50);
})();
)JS";

// A slide page on the loopback server: an unmuted video element and a Web Audio context.
constexpr const char* kMediaPage = R"(<!doctype html><html><body>
<video id="v" src="/tone.wav" autoplay></video>
<script>
var v = document.getElementById('v'), out = {};
v.play().catch(function (e) { out.play = e.name; });
var ctx = new AudioContext(), osc = ctx.createOscillator(); osc.connect(ctx.destination); osc.start();
var t0 = Date.now();
(function check() {
  var playing = !v.paused && v.currentTime > 0.2;
  if ((playing && ctx.state === 'running') || Date.now() - t0 > 10000) {
    out.video = playing ? 'playing' : (v.error ? 'error ' + v.error.code : 'stopped at ' + v.currentTime);
    out.muted = v.muted; out.audio = ctx.state;
    fetch('/result/media', {method: 'POST', body: JSON.stringify(out)});
  } else setTimeout(check, 50);
})();
</script></body></html>)";

// A slide page that tries to take over the whole window.
constexpr const char* kBusterPage = R"(<!doctype html><html><body><script>
fetch('/result/buster', {method: 'POST', body: 'loaded'}).then(function () {
  try { top.location = location.origin + '/foreign.html'; } catch (e) {}
});
</script></body></html>)";

constexpr const char* kForeignPage = R"(<!doctype html><html><body><script>
fetch('/result/foreign', {method: 'POST', body: 'shown'});
</script></body></html>)";

// A loopback PageServer holds the slide pages, while the app context serves only /index.html,
// whose HTML set_page can swap during a test.
class MainWindowGui : public ::testing::Test {
 protected:
  // The GUI toolkit is set up once for the whole suite.
  static void SetUpTestSuite() { testing_support::gui_init(); }

  void SetUp() override {
    server_.page("/media.html", kMediaPage);
    server_.page("/tone.wav", tone_wav(), "audio/wav");
    server_.page("/buster.html", kBusterPage);
    server_.page("/foreign.html", kForeignPage);
    // The asset callback may run on another thread than the test, so page_ is read under
    // page_mutex_; any other path yields nullopt.
    context_ = bundle::app_context([this](std::string_view path) -> std::optional<shell::ServedAsset> {
      std::lock_guard lock(page_mutex_);
      if (path != "/index.html") return std::nullopt;
      return shell::ServedAsset{page_, "text/html"};
    });
  }

  void TearDown() override {
    // If start() failed before windows_ was set, there is nothing to close.
    if (!windows_) return;
    // The listener is cleared before main closes, so no event reaches a fixture being torn down;
    // pump_for then lets the close run.
    windows_->set_event_listener(nullptr);
    if (auto main = windows_->get("main")) (void)main->close();
    pump_for(100ms);
  }

  // The player page of this test.
  void set_page(std::string html) {
    std::lock_guard lock(page_mutex_);
    page_ = std::move(html);
  }

  void start() {
    // The factory both builds the WebKit window manager from the assets and icon handed over and
    // keeps it in windows_, so the test can reach the windows afterwards.
    auto started = player::start_window_shell(app_, context_, [this](shell::WindowLayerContent content) {
      windows_ = shell::make_webkit_window_manager(std::move(content.assets), content.icon);
      return windows_;
    });
    ASSERT_TRUE(started) << started.error();
    // Calls the page makes with invoke('report', ...) are collected in reports_ through this
    // dispatcher.
    app_.state<shell::PageHost>().set_dispatcher(reports_);
    main_ = windows_->get("main");
    ASSERT_TRUE(main_);
  }

  // The error text takes the URL's place, so a failed lookup shows in the failing comparison.
  std::string main_url() {
    auto url = main_->url();
    return url ? *url : url.error();
  }

  testing_support::PageServer server_;
  std::shared_ptr<shell::Runtime> runtime_ = std::make_shared<shell::Runtime>(2, 4);
  shell::App app_{runtime_};
  bundle::AppContext context_;
  std::mutex page_mutex_;
  std::string page_ = "<!doctype html><html><body style=\"background:#000\"></body></html>";
  std::shared_ptr<shell::WindowManager> windows_;
  std::shared_ptr<shell::Window> main_;
  std::shared_ptr<testing_support::PageReports> reports_ = std::make_shared<testing_support::PageReports>();
};

// The top-level window titled title, or 0.
::Window find_window(Display* dpy, const std::string& title) {
  ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  ::Window found = 0;
  // Only direct children of the root are searched; the !found test in the loop makes the first
  // match win.
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    // XFetchName can succeed with a null name, so both are checked, and each fetched name is
    // freed.
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// A 32-bit property of w as longs, as Xlib hands them over.
std::vector<long> property(Display* dpy, ::Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // Reads up to 1 << 20 items from offset 0 without deleting the property; Xlib hands 32-bit items
  // over as long, which is why only format 32 is copied as longs.
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1L << 20, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  return out;
}

}  // namespace

TEST_F(MainWindowGui, BorderlessFixedSizeWithTheIconBeforePlacement) {
  start();
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  ::Window w = 0;
  ASSERT_TRUE(pump_until([&] { return (w = find_window(dpy, "Orvanteel")) != 0; }, 10s));
  pump_for(300ms);

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, w, &attrs));
  EXPECT_EQ(attrs.width, 1920);
  EXPECT_EQ(attrs.height, 1080);
  // Motif hints: the decorations flag set and no decorations.
  auto motif = property(dpy, w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  // Flag value 2 in the first long marks the decorations field, and the third long, the
  // decorations themselves, is 0.
  EXPECT_TRUE(motif[0] & 2);
  EXPECT_EQ(motif[2], 0);
  // Not resizable: the minimum size is the maximum size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, w, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, hints.max_width);
  EXPECT_EQ(hints.min_height, hints.max_height);
  // The icon: 32 x 32, opaque ARGB.
  auto icon = property(dpy, w, "_NET_WM_ICON");
  // _NET_WM_ICON holds width, height, then width times height ARGB pixels: 2 + 1024 longs for 32 x
  // 32.
  ASSERT_EQ(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);
  // Only the low 32 bits of each long hold a pixel; alpha sits in bits 24 to 31, so 0xff on every
  // pixel means fully opaque.
  for (std::size_t i = 2; i < icon.size(); ++i) ASSERT_EQ(static_cast<unsigned long>(icon[i]) >> 24 & 0xff, 0xffu) << i;
  XCloseDisplay(dpy);

  // Before placement, main is not fullscreen and shows the bundled index page.
  EXPECT_EQ(main_->is_fullscreen(), false);
  EXPECT_EQ(main_url(), "app://localhost/index.html");
}

TEST_F(MainWindowGui, ThePageMayListenButNotChangeTheWindow) {
  set_page(R"(<!doctype html><html><body><script>
var b = window.__ORVANTEEL__;
function r(o) { return b.invoke('report', o); }
b.invoke('plugin:window|set_fullscreen', {value: true})
  .then(function () { return r({fullscreen: 'ran'}); }, function (e) { return r({fullscreen: e}); })
  .then(function () { return b.listen('qv:test', function (e) { r({event: e.payload}); }); })
  .then(function () { return r({ready: true}); });
</script></body></html>)");
  start();
  // The page reports ready only after the fullscreen call has settled and the listener is
  // registered, so both are in place once ready is true.
  ASSERT_TRUE(pump_until([&] { return reports_->get("ready") == true; })) << reports_->all();
  // The refused command reaches the page's rejection handler as this plain text.
  EXPECT_EQ(reports_->get("fullscreen"), "command plugin:window|set_fullscreen not allowed");
  EXPECT_EQ(main_->is_fullscreen(), false);
  // An event emitted from the host side reaches the page's listener, which reports its payload
  // back.
  ASSERT_TRUE(app_.state<shell::PageHost>().try_emit("qv:test", nlohmann::ordered_json{{"n", 1}}));
  ASSERT_TRUE(pump_until([&] { return !reports_->get("event").is_null(); })) << reports_->all();
  EXPECT_EQ(reports_->get("event"), (json{{"n", 1}}));
}

TEST_F(MainWindowGui, MediaWithSoundStartsWithoutAGesture) {
  // The media page runs in a cross-origin iframe from the loopback server, while kAudioScript
  // starts the player page's own AudioContext, so autoplay is checked in both.
  set_page("<!doctype html><html><body><iframe src=\"" + server_.url("/media.html") + "\"></iframe><script>" +
           kAudioScript + "</script></body></html>");
  start();
  ASSERT_TRUE(pump_until([&] { return !reports_->get("audio").is_null() && !server_.result("media").empty(); }, 30s))
      << reports_->all() << " " << server_.result("media");
  EXPECT_EQ(reports_->get("audio"), "running");
  auto media = json::parse(server_.result("media"));
  EXPECT_EQ(media["video"], "playing") << media.dump();
  EXPECT_EQ(media["muted"], false);
  EXPECT_EQ(media["audio"], "running");
  // The page sets play only when play() rejects, so its absence means playback needed no gesture.
  EXPECT_FALSE(media.contains("play")) << media.dump();
}

TEST_F(MainWindowGui, TheTopFrameStaysOnThePlayerPage) {
  // The capture starts before the window, so the refused navigation's log line is caught.
  testing_support::LogCapture log;
  set_page("<!doctype html><html><body><iframe src=\"" + server_.url("/buster.html") + "\"></iframe></body></html>");
  start();
  // The slide frame loads as before, then sets top.location.
  ASSERT_TRUE(pump_until([&] { return !server_.result("buster").empty(); }));
  // Swapped in before the refusal is provoked: a report of back can only come from the player page
  // loaded again, not from the page first shown.
  set_page("<!doctype html><html><body><script>window.__ORVANTEEL__.invoke('report', {back: true});</script></body></html>");
  // Gives the frame's top.location attempt time to act before the URL is checked.
  pump_for(1500ms);
  EXPECT_EQ(main_url(), "app://localhost/index.html");

  // The page itself goes elsewhere: undone, and the player page runs again.
  ASSERT_TRUE(main_->eval("location.href = " + json(server_.url("/foreign.html")).dump() + ";"));
  ASSERT_TRUE(pump_until([&] { return log.count("navigation to " + server_.url("/foreign.html") + " refused") > 0; }))
      << log.text();
  // The back report proves the player page ran again after the navigation was refused.
  ASSERT_TRUE(pump_until([&] { return reports_->get("back") == true; })) << reports_->all();
  EXPECT_EQ(main_url(), "app://localhost/index.html");
  // The refusal is logged at warning level.
  EXPECT_NE(log.text().find("[WARN]"), std::string::npos);
}
