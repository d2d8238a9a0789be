// Videos through the content proxy in the player's web engine: a slide page on the local server
// plays WebMs from a TLS upstream through /_proxy/, one over the proxy's memory bound and one
// under it. The engine reads a video in turns and resumes with "Range: bytes=N-": on an
// ordinary line both play at once as far as their copies from slides/ beside them, the host
// sends each file about once, and an entry that expired costs one fetch more, not one a turn.
// Fetched anew each time or from the cache, a video must play, land a seek near its end and
// play on to the end.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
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
#include "cms/http.h"
#include "server/proxy.h"
#include "support/gui.h"
#include "support/paced_host.h"
#include "support/raw_http.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/test_video.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_until;

constexpr std::uintmax_t kMemoryBound = server::kProxyBodyLimit;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two videos, made once for the run: 52 s of 1280x720 noise at a picture a second (about
// 38 MiB, 0.7 MiB/s like an ordinary advert) and 52 s of 640x360 (about 10 MiB).
struct Videos {
  testing_support::TempDir dir;
  std::string large, small, error;
  Videos() {
    auto big = testing_support::make_webm(dir.path() / "large.webm", 52, 1280, 720, 1);
    auto little = testing_support::make_webm(dir.path() / "small.webm", 52, 640, 360, 1);
    if (!big || !little) {
      error = !big ? big.error() : little.error();
      return;
    }
    large = read_all(dir.path() / "large.webm");
    small = read_all(dir.path() / "small.webm");
  }
};

Videos& videos() {
  static Videos v;
  return v;
}

// The host of the two videos, paced at bytes_per_second in all when given.
testing_support::PacedHost video_host(const testing_support::TlsFiles& tls, std::size_t bytes_per_second = 0) {
  return testing_support::PacedHost(tls, {{"/large.webm", videos().large}, {"/small.webm", videos().small}},
                                    bytes_per_second);
}

// A WebKit view in a shown window (media in a page that is not visible waits to load).
class WebPage {
 public:
  WebPage() {
    static WebKitWebContext* context = webkit_web_context_new_ephemeral();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_widget_set_size_request(GTK_WIDGET(view_), 640, 360);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  ~WebPage() { gtk_widget_destroy(window_); }
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  bool open(const std::string& url) {
    webkit_web_view_load_uri(view_, url.c_str());
    return pump_until([&] { return !webkit_web_view_is_loading(view_) && eval("document.readyState") == "complete"; });
  }

  // The script's value as JSON; null when it throws or never answers.
  json eval(const std::string& script) {
    struct Out {
      bool done = false;
      std::string json = "null";
    };
    auto* out = new Out;  // left behind if the page never answers
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            if (text) o->json = text;
            g_free(text);
            g_object_unref(value);
          }
          o->done = true;
        },
        out);
    if (!pump_until([&] { return out->done; })) return nullptr;
    std::unique_ptr<Out> owned(out);
    return json::parse(owned->json);
  }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
};

class ProxyVideo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::gui_init();
    (void)videos();
  }

  void SetUp() override {
    ASSERT_TRUE(videos().error.empty()) << videos().error;
    ASSERT_GT(videos().large.size(), kMemoryBound);
    ASSERT_LT(videos().small.size(), kMemoryBound);
  }

  void configure(std::uint64_t ttl, std::string host = {}) {
    app::Config config;
    config.proxy_hosts = {host.empty() ? upstream.host() : host};
    config.proxy_ttl_seconds = ttl;
    s.app.manage<app::Config>(config);
    s.app.manage<app::DiscoveredHosts>();
    cms::ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 60s;
    settings.ca_file = tls.ca_cert.string();
    cms::ClientSettings download = settings;
    download.total_timeout = 0ms;
    download.idle_timeout = 60s;
    s.app.manage<cms::HttpClient>(
        cms::HttpClient{cms::Client(settings, std::nullopt), cms::Client(download, std::nullopt)});
  }

  // Plays name through the proxy: it must advance, land a seek near its end and reach the end.
  void plays_and_seeks(const std::string& name) {
    const std::string src = "/_proxy/" + upstream.host() + "/" + name;
    s.put("video.html", "<!doctype html><html><body><video id=\"v\" muted preload=\"auto\" src=\"" + src +
                            "\"></video></body></html>");
    WebPage page;
    ASSERT_TRUE(page.open("http://127.0.0.1:" + std::to_string(s.port) + "/video.html"));
    page.eval(R"(const v = document.getElementById('v');
      window.seen = {seeked: null, ended: false};
      v.addEventListener('seeked', () => { window.seen.seeked = v.currentTime; });
      v.addEventListener('ended', () => { window.seen.ended = true; });
      v.play().catch(() => {}); true)");
    // rs, ns and b (the buffered ranges) only go into failure messages: under heavy CPU load the
    // engine has been seen to freeze with the whole video buffered (readyState 2), served from
    // the local server's own files as well, which says the proxy delivered every byte.
    const std::string state = R"((() => { const v = document.getElementById('v'); const b = [];
      for (let i = 0; i < v.buffered.length; ++i) b.push([v.buffered.start(i), v.buffered.end(i)]);
      return {t: v.currentTime, d: v.duration, e: v.error ? v.error.code : 0, seen: window.seen,
              rs: v.readyState, ns: v.networkState, b}; })())";
    json now;
    const bool played = pump_until([&] {
      now = page.eval(state);
      return now.is_object() && (now["e"] != 0 || now["t"].get<double>() >= 2.0);
    }, 90s);
    ASSERT_TRUE(played && now["e"] == 0) << name << " did not play: " << now.dump();

    const double target = now["d"].get<double>() - 2.5;
    ASSERT_GT(target, 2.0) << now.dump();
    page.eval("document.getElementById('v').currentTime = " + std::to_string(target) + "; true");
    const bool ended = pump_until([&] {
      now = page.eval(state);
      return now.is_object() && (now["e"] != 0 || now["seen"]["ended"] == true);
    }, 90s);
    EXPECT_TRUE(ended && now["e"] == 0) << name << " did not play to its end: " << now.dump();
    ASSERT_TRUE(now["seen"]["seeked"].is_number()) << now.dump();
    EXPECT_GE(now["seen"]["seeked"].get<double>(), target - 1.0) << now.dump();
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  testing_support::PacedHost upstream = video_host(tls);
  testing_support::ServedSlides s;
};

TEST_F(ProxyVideo, OneOverTheMemoryBoundPlaysAndSeeks) {
  configure(60);
  plays_and_seeks("large.webm");
}

// The review's line: 2 MiB/s in all, two videos at once against their copies from slides/.
TEST_F(ProxyVideo, TwoAtOnceOnAnOrdinaryLinePlayAsFromSlidesAndAreFetchedOncePerCacheLife) {
  testing_support::PacedHost line = video_host(tls, std::size_t{2} << 20);
  configure(3600, line.host());
  s.put("large.webm", videos().large);
  s.put("small.webm", videos().small);
  const std::string proxied = "/_proxy/" + line.host() + "/";
  s.put("videos.html", "<!doctype html><html><body></body></html>");
  WebPage page;
  ASSERT_TRUE(page.open("http://127.0.0.1:" + std::to_string(s.port) + "/videos.html"));
  const std::string state = R"((() => { const o = {}; for (const v of document.querySelectorAll('video'))
      o[v.id] = {t: v.currentTime, e: v.error ? v.error.code : 0, rs: v.readyState, p: v.paused}; return o; })())";
  // The two from slides/, then the two through the proxy, each pair at once for the same time:
  // the proxied pair must get as far as the pair from slides/ did. (Here the engine plays one
  // of two videos at once and holds the other at its first picture, from slides/ as well.)
  const auto put_pair = [&](const std::string& large, const std::string& small) {
    page.eval("for (const v of document.querySelectorAll('video')) { v.pause(); v.removeAttribute('src'); v.load(); } "
              "document.body.textContent = ''; true");
    std::string add;
    for (const auto& [id, src] : {std::pair{"l", large}, std::pair{"s", small}})
      add += std::string("{ const v = document.createElement('video'); v.id = '") + id +
             "'; v.muted = true; v.preload = 'auto'; v.src = '" + src +
             "'; document.body.appendChild(v); v.play().catch(() => {}); }";
    page.eval(add + " true");
  };
  const auto play_pair = [&](const std::string& large, const std::string& small) {
    put_pair(large, small);
    json now;
    const auto until = std::chrono::steady_clock::now() + 25s;
    pump_until([&] {
      now = page.eval(state);
      return std::chrono::steady_clock::now() >= until;
    }, 40s);
    return now;
  };
  const json direct = play_pair("/large.webm", "/small.webm");
  const json through = play_pair(proxied + "large.webm", proxied + "small.webm");
  ASSERT_TRUE(direct.is_object() && through.is_object()) << direct.dump() << through.dump();
  for (const char* id : {"l", "s"}) {
    EXPECT_EQ(through[id]["e"], 0) << through.dump();
    // A turn of the engine is a second or two of video: never further behind than that.
    EXPECT_GT(through[id]["t"].get<double>(), direct[id]["t"].get<double>() - 3.0)
        << "from slides/: " << direct.dump() << ", through the proxy: " << through.dump();
  }

  // The host sent each file about once, and once each is whole it is the cache's.
  const auto entry = [&](const std::string& name, const char* ext) {
    return server::proxy_cache_dir(s.slides()) /
           (server::proxy_cache_key("https://" + line.host() + "/" + name) + ext);
  };
  ASSERT_TRUE(pump_until([&] { return fs::exists(entry("large.webm", ".json")) && fs::exists(entry("small.webm", ".json")); }, 60s));
  for (const auto& [name, size] : {std::pair{"/large.webm", videos().large.size()}, std::pair{"/small.webm", videos().small.size()}}) {
    EXPECT_EQ(line.whole_fetches(name), 1u) << name;
    EXPECT_LE(static_cast<double>(line.sent(name)), 1.2 * static_cast<double>(size)) << name;
  }

  // The entries expire; three more turns of each fetch it once more at most.
  for (const char* name : {"large.webm", "small.webm"})
    std::ofstream(entry(name, ".json"), std::ios::trunc)
        << *server::write_cache_meta({"video/webm", 200, server::unix_seconds_now() - 7200});
  for (int turn = 0; turn < 3; ++turn) {
    put_pair(proxied + "large.webm", proxied + "small.webm");
    json now;
    const bool again = pump_until([&] {
      now = page.eval(state);
      return now.is_object() && now.contains("l") && now.contains("s") && now["l"]["rs"].get<int>() >= 2 &&
             now["s"]["rs"].get<int>() >= 2;
    }, 60s);
    ASSERT_TRUE(again) << "turn " << turn << ": " << now.dump();
    EXPECT_EQ(now["l"]["e"], 0);
    EXPECT_EQ(now["s"]["e"], 0);
  }
  for (const auto& [name, size] : {std::pair{"/large.webm", videos().large.size()}, std::pair{"/small.webm", videos().small.size()}}) {
    EXPECT_LE(line.whole_fetches(name), 2u) << name;
    EXPECT_LE(static_cast<double>(line.sent(name)), 2.4 * static_cast<double>(size)) << name;
  }
}

TEST_F(ProxyVideo, OneUnderTheBoundPlaysAndSeeksFetchedAnewEachTime) {
  configure(0);  // nothing is ever fresh: every request of the engine goes upstream
  plays_and_seeks("small.webm");
}

TEST_F(ProxyVideo, OneUnderTheBoundPlaysAndSeeksFromTheCache) {
  configure(3600);
  const std::string target = "/_proxy/" + upstream.host() + "/small.webm";
  ASSERT_EQ(testing_support::http_get(s.port, target).status, 200u);
  ASSERT_TRUE(pump_until([&] { return testing_support::http_get(s.port, target, {{"Range", "bytes=0-0"}}).header("x-qv-proxy-cache") == "hit"; }));
  const std::size_t fetched = upstream.requests();
  plays_and_seeks("small.webm");
  EXPECT_EQ(upstream.requests(), fetched);  // every range came from the cache
}

}  // namespace
