// The content proxy over real loopback connections: the local server in front, a TLS upstream
// with a certificate authority of the test's own behind, and the disk cache between them.

#include "server/proxy.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/raw_http.h"
#include "support/pattern_bytes.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using testing_support::eventually;
using testing_support::RawAnswer;

constexpr std::size_t kMiB = std::size_t{1} << 20;
using testing_support::pattern_bytes;

// An https server on 127.0.0.1 whose certificate only the test's CA vouches for.
class Upstream {
 public:
  struct Seen {
    std::string target;
    std::string user_agent;
    std::string range;
  };

  explicit Upstream(const testing_support::TlsFiles& tls)
      : server_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        bool first = true;
        for (const auto& [k, v] : req.params) {
          target += (first ? "" : "&") + k + "=" + v;
          first = false;
        }
      }
      seen_.push_back({target, req.get_header_value("User-Agent"), req.get_header_value("Range")});
    };
    server_.Get("/", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("<html><head><base href=\"https://elsewhere/\"></head><a href=\"/x\">x</a></html>", "text/html");
    });
    server_.Get("/page", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("<a href=\"/x\">x</a><img srcset=\"/a.jpg 1x\">", "text/html; charset=utf-8");
    });
    server_.Get("/style.css", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("a{b:url(/f.woff)}", "text/css");
    });
    server_.Get("/missing", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("<a href=\"/home\">gone</a>", "text/html");
    });
    server_.Get("/odd-type", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("raw bytes", "text/plain; name=caf\xC3\xA9");
    });
    server_.Get("/cut", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        return false;  // the line drops with 995 bytes owed
      });
    });
    for (const auto& [path, type] : {std::pair{"/video", "video/mp4"}, std::pair{"/big.html", "text/html"}}) {
      server_.Get(path, [record, type](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.set_content_provider(large_body().size(), type,
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
                                   sink.write(large_body().data() + offset, n);
                                   return true;
                                 });
      });
    }
    // 40 MiB at about 25 MiB/s, announced by its length.
    server_.Get("/slow-video", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(large_body().size(), "video/mp4",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 sink.write(large_body().data() + offset, std::min<std::size_t>(length, kMiB));
                                 return true;
                               });
    });
    server_.Get("/blob", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(pattern_bytes(100 * 1024), "application/octet-stream");
    });
    // Answers whole whatever range is asked (the library would cut the body to the range).
    server_.Get("/no-ranges", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(pattern_bytes(100 * 1024), "application/octet-stream");
    });
    server_.Get("/no-ranges-video", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content_provider(large_body().size(), "video/mp4",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(large_body().data() + offset, std::min<std::size_t>(length, 256 * 1024));
                                 return true;
                               });
    });
    // 6 MiB, a piece every 200 ms: never silent for long, longer than the silence bound in all.
    server_.Get("/trickle", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(6 * kMiB, "video/webm", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sink.write(large_body().data() + offset, std::min<std::size_t>(length, 256 * 1024));
        return true;
      });
    });
    // A head and a first piece, then nothing.
    server_.Get("/stall", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(kMiB, "video/webm", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) {
          std::this_thread::sleep_for(std::chrono::seconds(6));
          return false;
        }
        sink.write(large_body().data(), 64 * 1024);
        return true;
      });
    });
    server_.Get("/slow-page", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::this_thread::sleep_for(std::chrono::milliseconds(5000));
      res.set_content("late", "text/plain");
    });
    // The proxy holds a streamed upstream back while its own reader is slow (a loaded machine).
    server_.set_write_timeout(120, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~Upstream() {
    server_.stop();
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // 40 MiB, made once for the whole run.
  static const std::string& large_body() {
    static const std::string bytes = pattern_bytes(40 * kMiB);
    return bytes;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class Proxy : public testing::Test {
 protected:
  // The player's registrations: the allowlist, the TTL and an HTTP client that trusts the CA.
  void configure(std::vector<std::string> hosts, std::uint64_t ttl = 60,
                 std::chrono::milliseconds whole_request = std::chrono::seconds(60),
                 std::chrono::milliseconds silence = std::chrono::seconds(60)) {
    server::ProxyUpstreamLimits limits;
    limits.silence = silence;
    s.app.manage<server::ProxyUpstreamLimits>(limits);
    app::Config config;
    config.proxy_hosts = std::move(hosts);
    config.proxy_ttl_seconds = ttl;
    s.app.manage<app::Config>(config);
    s.app.manage<app::DiscoveredHosts>();
    cms::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.total_timeout = whole_request;
    settings.ca_file = tls.ca_cert.string();
    cms::ClientSettings download = settings;
    download.total_timeout = std::chrono::milliseconds(0);
    download.idle_timeout = std::chrono::seconds(30);
    s.app.manage<cms::HttpClient>(
        cms::HttpClient{cms::Client(settings, std::nullopt), cms::Client(download, std::nullopt)});
  }

  RawAnswer get(const std::string& target) { return testing_support::http_get(s.port, target); }
  RawAnswer get_range(const std::string& target, const std::string& range) {
    return testing_support::http_get(s.port, target, {{"Range", range}});
  }

  fs::path cache_dir() const { return s.outside() / "proxy-cache"; }
  fs::path entry(const std::string& url, const std::string& ext) const {
    return cache_dir() / (server::proxy_cache_key(url) + ext);
  }
  bool stored(const std::string& url) const {
    return eventually([&] { return fs::exists(entry(url, ".bin")) && fs::exists(entry(url, ".json")); });
  }
  void write_record(const std::string& url, const std::string& json) const {
    std::ofstream(entry(url, ".json"), std::ios::trunc) << json;
  }
  static std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  Upstream upstream{tls};
  testing_support::ServedSlides s;
};

TEST_F(Proxy, MissThenHitFromTheDiskCache) {
  configure({upstream.host()});
  const std::string url = "https://" + upstream.host() + "/page?x=1";

  RawAnswer miss = get("/_proxy/" + upstream.host() + "/page?x=1");
  EXPECT_EQ(miss.status, 200u);
  EXPECT_EQ(miss.header("x-qv-proxy-cache"), "miss");
  EXPECT_EQ(miss.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(miss.header(http::field::access_control_allow_origin), "*");
  EXPECT_EQ(miss.header(http::field::access_control_allow_methods), "GET, HEAD, OPTIONS");
  EXPECT_EQ(miss.header(http::field::access_control_allow_headers), "*");
  const std::string rewritten =
      "<a href=\"/_proxy/" + upstream.host() + "/x\">x</a><img srcset=\"/_proxy/" + upstream.host() + "/a.jpg 1x\">";
  EXPECT_NE(miss.body.find(rewritten), std::string::npos) << miss.body;

  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].target, "/page?x=1");
  EXPECT_EQ(upstream.seen()[0].user_agent, server::kProxyUserAgent);

  ASSERT_TRUE(stored(url));
  EXPECT_EQ(testing_support::read_file(entry(url, ".bin")), rewritten);
  const std::string record = testing_support::read_file(entry(url, ".json"));
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\{"content_type":"text/html; charset=utf-8","status":200,"fetched_at":[0-9]+\})")))
      << record;

  RawAnswer hit = get("/_proxy/" + upstream.host() + "/page?x=1");
  EXPECT_EQ(hit.status, 200u);
  EXPECT_EQ(hit.header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(hit.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(hit.body, miss.body);  // served as stored: not rewritten a second time
  EXPECT_EQ(upstream.seen().size(), 1u);

  // Another query is another entry.
  EXPECT_EQ(get("/_proxy/" + upstream.host() + "/page?x=2").header("x-qv-proxy-cache"), "miss");
  EXPECT_EQ(upstream.seen().size(), 2u);
}

TEST_F(Proxy, RootFormsShareOneEntryAndABareQueryAddsNothing) {
  configure({upstream.host()});
  RawAnswer bare = get("/_proxy/" + upstream.host());
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.header("x-qv-proxy-cache"), "miss");
  // The base tag is gone and the link leads back into the proxy.
  EXPECT_EQ(bare.body.find("<base"), std::string::npos);
  EXPECT_NE(bare.body.find("/_proxy/" + upstream.host() + "/x"), std::string::npos);
  ASSERT_TRUE(stored("https://" + upstream.host() + "/"));
  EXPECT_EQ(get("/_proxy/" + upstream.host() + "/").header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(get("/_proxy/" + upstream.host() + "/?").header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(upstream.seen().size(), 1u);

  RawAnswer css = get("/_proxy/" + upstream.host() + "/style.css");
  EXPECT_EQ(css.body, "a{b:url(/_proxy/" + upstream.host() + "/f.woff)}");
}

TEST_F(Proxy, FreshnessFollowsTheRecord) {
  configure({upstream.host()}, 60);
  const std::string url = "https://" + upstream.host() + "/page";
  const std::string target = "/_proxy/" + upstream.host() + "/page";
  ASSERT_EQ(get(target).header("x-qv-proxy-cache"), "miss");
  ASSERT_TRUE(stored(url));

  struct Case {
    std::string name;
    std::string record;
    bool hit;
    unsigned status = 200;
  };
  const std::uint64_t now = now_seconds();
  const auto record = [](std::uint64_t status, std::uint64_t at) {
    return fmt::format(R"({{"content_type":"text/html","status":{},"fetched_at":{}}})", status, at);
  };
  const std::vector<Case> cases = {
      {"young", record(200, now - 5), true},
      {"older than the TTL", record(200, now - 61), false},
      // The clock went back: a short step keeps the entry; one dated its lifetime ahead or more
      // is not fresh for ever.
      {"from the future", record(200, now + 3600), false},
      {"a short step back", record(200, now + 30), true},
      {"ahead by more than the TTL", record(200, now + 90), false},
      {"stored status 0", record(0, now), true, 200},
      {"stored status 1000", record(1000, now), true, 200},
      {"stored status 203", record(203, now), true, 203},
      {"not a record", R"({"content_type":"text/html","status":200})", false},
      {"wrong type", R"({"content_type":"text/html","status":"200","fetched_at":1})", false},
      {"negative time", R"({"content_type":"text/html","status":200,"fetched_at":-1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(url, c.record);
    const std::size_t before = upstream.seen().size();
    RawAnswer r = get(target);
    EXPECT_EQ(r.header("x-qv-proxy-cache"), c.hit ? "hit" : "miss");
    EXPECT_EQ(r.status, c.hit ? c.status : 200u);
    EXPECT_EQ(upstream.seen().size(), before + (c.hit ? 0 : 1));
    // A miss stores the entry again; wait for it so the next case starts from a known record.
    if (!c.hit) {
      ASSERT_TRUE(eventually([&] { return testing_support::read_file(entry(url, ".json")) != c.record; }));
    }
  }

  // A record without its body goes upstream and brings both files back.
  fs::remove(entry(url, ".bin"));
  write_record(url, record(200, now));
  EXPECT_EQ(get(target).header("x-qv-proxy-cache"), "miss");
  EXPECT_TRUE(stored(url));
}

TEST_F(Proxy, ZeroTtlAlwaysGoesUpstreamAndStillStores) {
  configure({upstream.host()}, 0);
  const std::string target = "/_proxy/" + upstream.host() + "/page";
  EXPECT_EQ(get(target).header("x-qv-proxy-cache"), "miss");
  ASSERT_TRUE(stored("https://" + upstream.host() + "/page"));
  EXPECT_EQ(get(target).header("x-qv-proxy-cache"), "miss");
  EXPECT_EQ(upstream.seen().size(), 2u);
}

TEST_F(Proxy, OtherStatusesAndTypesAreRelayed) {
  configure({upstream.host()});
  RawAnswer missing = get("/_proxy/" + upstream.host() + "/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("x-qv-proxy-cache"), "miss");
  EXPECT_NE(missing.body.find("/_proxy/" + upstream.host() + "/home"), std::string::npos);
  EXPECT_EQ(get("/_proxy/" + upstream.host() + "/missing").status, 404u);
  EXPECT_EQ(upstream.seen().size(), 2u);  // never stored
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/missing", ".json")));

  // A type with bytes beyond visible ASCII is not passed on.
  const std::string untyped = "https://" + upstream.host() + "/odd-type";
  RawAnswer raw = get("/_proxy/" + upstream.host() + "/odd-type");
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.body, "raw bytes");
  EXPECT_EQ(raw.header(http::field::content_type), "application/octet-stream");
  ASSERT_TRUE(stored(untyped));
  EXPECT_NE(testing_support::read_file(entry(untyped, ".json")).find("\"application/octet-stream\""), std::string::npos);
}

TEST_F(Proxy, HostsNotAllowlistedAreRefusedWithoutNetworkOrCache) {
  configure({"elsewhere.example"});
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  RawAnswer r = get("/_proxy/" + upstream.host() + "/page");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "host not allowlisted");
  EXPECT_EQ(r.header(http::field::content_type), "text/plain");
  EXPECT_EQ(r.header("x-qv-proxy-cache"), "miss");
  EXPECT_TRUE(log.contains("warning /_proxy: host '" + upstream.host() + "' not allowlisted"));
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(Proxy, EncodedSeparatorsInTheHostCannotReachAnotherHost) {
  // Each decoded host passes the pattern test ("*.good.example" or its own exact entry), and a
  // URL built from it naively would fetch from the upstream on 127.0.0.1.
  const std::string h = upstream.host();
  configure({"*.good.example", h + "@x.good.example", "x.good.example@" + h, h + " x.good.example"});
  const std::vector<std::string> segments = {
      h + "%2Fx.good.example", h + "%3Fx.good.example", h + "%23x.good.example", h + "%5Cx.good.example",
      "x.good.example%40" + h, h + "%40x.good.example", h + "%20x.good.example",
  };
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  for (const std::string& segment : segments) {
    SCOPED_TRACE(segment);
    RawAnswer r = get("/_proxy/" + segment + "/page");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "host not allowlisted");
    EXPECT_EQ(r.header("x-qv-proxy-cache"), "miss");
  }
  EXPECT_EQ(log.count("not allowlisted"), segments.size());
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST(ProxyHost, PlainAuthorities) {
  for (std::string host : {"a.b", "A-b.C0", "a.b:8443", "127.0.0.1:1", "[::1]", "[::1]:8443", "[fe80::1]", "x"}) {
    EXPECT_TRUE(server::plain_authority(host)) << host;
  }
  for (std::string host : {"", "a.b/", "a.b?x", "a.b#", "a@b", "a\\b", "a b", "a.b:", "a.b:123456", "a.b:x", "[::1",
                           "[::1]x", "[]", "[g::1]", "a.b:80:90", "é.b", "a%2Fb", "[::1]:"}) {
    EXPECT_FALSE(server::plain_authority(host)) << host;
  }
}

TEST_F(Proxy, UnreachableUpstreamIs502) {
  // A port that was free a moment ago and has nobody listening now.
  int closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(closed_port);
  configure({host});
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  RawAnswer r = get("/_proxy/" + host + "/a");
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(r.body.starts_with("upstream: ")) << r.body;
  EXPECT_EQ(r.header("x-qv-proxy-cache"), "miss");
  EXPECT_EQ(r.header(http::field::content_type), "text/plain");
  EXPECT_TRUE(log.contains("warning /_proxy upstream https://" + host + "/a: ")) << testing::PrintToString(log.lines());
}

// A body that ends short of its length reaches the reader cut short, never as a smaller whole,
// and is not kept.
TEST_F(Proxy, CutUpstreamBodyEndsShortAndStoresNothing) {
  configure({upstream.host()});
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  EXPECT_ANY_THROW(get("/_proxy/" + upstream.host() + "/cut"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(eventually([&] { return s.state.proxy_copies.filling() == 0; }));
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/cut", ".bin")));
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/cut", ".json")));
}

// A body over the memory bound is copied to the cache while it streams; one the cache cannot
// hold streams through uncached; HTML or CSS that needs the whole text is refused.
TEST_F(Proxy, LargeBodiesAreCopiedWhileTheyStreamUnlessTheyNeedRewriting) {
  configure({upstream.host()});
  RawAnswer video = get("/_proxy/" + upstream.host() + "/video");
  EXPECT_EQ(video.status, 200u);
  EXPECT_EQ(video.header(http::field::content_type), "video/mp4");
  EXPECT_EQ(video.header("x-qv-proxy-cache"), "miss");
  EXPECT_EQ(video.body.size(), Upstream::large_body().size());
  EXPECT_TRUE(video.body == Upstream::large_body());
  ASSERT_TRUE(stored("https://" + upstream.host() + "/video"));
  EXPECT_TRUE(testing_support::read_file(entry("https://" + upstream.host() + "/video", ".bin")) == Upstream::large_body());

  s.state.proxy_cache.set_bound({.max_bytes = 16 * kMiB, .percent_of_room = 100});
  RawAnswer uncached = get("/_proxy/" + upstream.host() + "/video?c=1");
  EXPECT_EQ(uncached.status, 200u);
  EXPECT_TRUE(uncached.body == Upstream::large_body());
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/video?c=1", ".bin")));

  RawAnswer html = get("/_proxy/" + upstream.host() + "/big.html");
  EXPECT_EQ(html.status, 502u);
  EXPECT_TRUE(html.body.starts_with("upstream body: ")) << html.body.substr(0, 200);
  EXPECT_NE(html.body.find("body larger than 33554432 bytes"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/big.html", ".bin")));
}

TEST_F(Proxy, TransfersThatKeepMovingOutlastTheSilenceBoundAndSilentOnesMeetIt) {
  // Both clients' whole-request limits are short too: only silence may end a transfer.
  configure({upstream.host()}, 60, std::chrono::seconds(2), std::chrono::seconds(3));
  const std::string base = "/_proxy/" + upstream.host();
  // Streamed (over the memory bound) and held (under it, then cached): each takes longer than
  // the bound in all.
  RawAnswer video = get(base + "/slow-video");
  EXPECT_EQ(video.status, 200u);
  EXPECT_TRUE(video.body == Upstream::large_body());
  RawAnswer held = get(base + "/trickle");
  EXPECT_EQ(held.status, 200u);
  EXPECT_TRUE(held.body == Upstream::large_body().substr(0, 6 * kMiB));
  EXPECT_TRUE(stored("https://" + upstream.host() + "/trickle"));

  RawAnswer page = get(base + "/slow-page");
  EXPECT_EQ(page.status, 502u);
  EXPECT_TRUE(page.body.starts_with("upstream: ")) << page.body;
  EXPECT_NE(page.body.find("nothing came for 3 s"), std::string::npos) << page.body;
  // Its head and first piece went out at once: the answer ends short when the host falls silent.
  EXPECT_ANY_THROW(get(base + "/stall"));
  EXPECT_TRUE(eventually([&] { return s.state.proxy_copies.filling() == 0; }));
  EXPECT_FALSE(fs::exists(entry("https://" + upstream.host() + "/stall", ".bin")));
}

// Ranges over cached entries and over copies that fill on a miss (one whole fetch), from
// upstreams that serve ranges and from ones that answer whole. Far ranges passed upstream on
// their own are in proxy_copy_test.
TEST_F(Proxy, RangesAreServedFromTheCacheAndFromTheCopyOnAMiss) {
  configure({upstream.host()});
  const std::string base = "/_proxy/" + upstream.host();
  const std::string blob = pattern_bytes(100 * 1024);
  const std::string& large = Upstream::large_body();
  const std::string big = std::to_string(large.size());
  struct Case {
    std::string path, range;
    unsigned status;
    std::string content_range;  // empty: none
    std::string body;           // the expected bytes (none checked for 416)
    std::string cache;
    std::string sent;  // the Range upstream saw; "-": no upstream request
  };
  // A whole fetch first makes /blob a hit.
  ASSERT_EQ(get(base + "/blob").status, 200u);
  ASSERT_TRUE(stored("https://" + upstream.host() + "/blob"));
  const std::vector<Case> cases = {
      // Hits.
      {"/blob", "bytes=0-0", 206, "bytes 0-0/102400", blob.substr(0, 1), "hit", "-"},
      {"/blob", "bytes=50000-50099", 206, "bytes 50000-50099/102400", blob.substr(50000, 100), "hit", "-"},
      {"/blob", "bytes=-100", 206, "bytes 102300-102399/102400", blob.substr(102300), "hit", "-"},
      {"/blob", "bytes=102400-", 416, "bytes */102400", "", "hit", "-"},
      // Misses: one whole fetch fills the copy, and the range is cut from it.
      {"/blob?m=1", "bytes=0-0", 206, "bytes 0-0/102400", blob.substr(0, 1), "miss", ""},
      {"/blob?m=2", "bytes=50000-", 206, "bytes 50000-102399/102400", blob.substr(50000), "miss", ""},
      {"/blob?m=3", "bytes=102400-", 416, "bytes */102400", "", "miss", ""},
      {"/no-ranges?m=1", "bytes=0-0", 206, "bytes 0-0/102400", blob.substr(0, 1), "miss", ""},
      {"/no-ranges?m=2", "bytes=50000-50099", 206, "bytes 50000-50099/102400", blob.substr(50000, 100), "miss", ""},
      {"/video?m=1", "bytes=0-", 206, "bytes 0-" + std::to_string(large.size() - 1) + "/" + big, large, "miss", ""},
      {"/video?m=2", "bytes=1000-1999", 206, "bytes 1000-1999/" + big, large.substr(1000, 1000), "miss", ""},
      {"/video?m=3", "bytes=" + big + "-", 416, "bytes */" + big, "", "miss", ""},
      // Far beyond what has arrived, from a host that never said it serves ranges: it waits.
      {"/no-ranges-video?m=2", "bytes=30000000-", 206,
       "bytes 30000000-" + std::to_string(large.size() - 1) + "/" + big, large.substr(30000000), "miss", ""},
      // An answer the copy declines goes to the request that fetched it.
      {"/missing?m=1", "bytes=5-", 404, "", "", "miss", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    const std::size_t before = upstream.seen().size();
    RawAnswer r = get_range(base + c.path, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(http::field::content_range), c.content_range);
    EXPECT_EQ(r.header("x-qv-proxy-cache"), c.cache);
    if (c.status == 206) {
      EXPECT_EQ(r.header(http::field::accept_ranges), "bytes");
      EXPECT_EQ(r.header(http::field::content_length), std::to_string(c.body.size()));
      EXPECT_TRUE(r.body == c.body) << r.body.size();
    }
    const auto seen = upstream.seen();
    if (c.sent == "-") {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1) << seen.back().target << " " << seen.back().range << " / "
                                         << seen[seen.size() - 2].target;
      EXPECT_EQ(seen.back().range, c.sent);
    }
  }

  // The copy a part was served from is kept whole.
  ASSERT_TRUE(stored("https://" + upstream.host() + "/blob?m=2"));
  RawAnswer whole_hit = get(base + "/blob?m=2");
  EXPECT_EQ(whole_hit.status, 200u);
  EXPECT_EQ(whole_hit.header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(whole_hit.header(http::field::accept_ranges), "bytes");
  EXPECT_TRUE(whole_hit.body == blob);
  // Where no range can be served, the answer says so.
  EXPECT_EQ(get(base + "/missing").header(http::field::accept_ranges), "none");
  EXPECT_EQ(get("/_proxy/elsewhere.example/x").header(http::field::accept_ranges), "none");
}

// Disk space an entry set takes, as the bound counts it.
std::uint64_t disk_use(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

TEST_F(Proxy, TheCacheStaysWithinItsBoundDroppingTheLeastRecentlyUsedFirst) {
  configure({upstream.host()});
  s.state.proxy_cache.set_bound({.max_bytes = 1 * kMiB, .percent_of_room = 100});
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  const auto target = [&](int i) { return "/_proxy/" + upstream.host() + "/blob?bust=" + std::to_string(i); };
  const auto url = [&](int i) { return "https://" + upstream.host() + "/blob?bust=" + std::to_string(i); };
  // A module polling with a cache-busting query; its first answer is asked for again and again.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(get(target(i)).status, 200u);
    ASSERT_TRUE(eventually([&] {
      return fs::exists(entry(url(i), ".json")) && disk_use(cache_dir()) <= 1 * kMiB &&
             s.state.proxy_cache.held() <= 1 * kMiB;
    })) << i << ": " << disk_use(cache_dir()) << " bytes on disk";
    if (i > 0) EXPECT_EQ(get(target(0)).header("x-qv-proxy-cache"), "hit") << i;
  }
  EXPECT_TRUE(fs::exists(entry(url(0), ".bin")));   // used last, kept
  EXPECT_TRUE(fs::exists(entry(url(39), ".bin")));  // stored last, kept
  EXPECT_FALSE(fs::exists(entry(url(1), ".bin")));  // least recently used, gone
  EXPECT_TRUE(log.contains("entries dropped to stay within 1048576 bytes")) << testing::PrintToString(log.lines());

  // A bound that shrinks (the disk fills up) is kept at the next store; an answer that alone
  // passes it is not kept.
  s.state.proxy_cache.set_bound({.max_bytes = 50 * 1024, .percent_of_room = 100});
  ASSERT_EQ(get(target(100)).status, 200u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry(url(100), ".bin")) && s.state.proxy_cache.held() <= 50 * 1024; }));
  EXPECT_LE(disk_use(cache_dir()), 50u * 1024);
}

TEST(ProxyResponse, HeadersInOrder) {
  server::Response r = server::proxy_response(201, "text/plain", "body", true);
  std::vector<std::string> names;
  for (const auto& f : r.head) names.emplace_back(f.name_string());
  const std::vector<std::string> expected = {"Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers", "Cache-Control", "x-qv-proxy-cache",
                                             "Content-Length"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(r.head.result_int(), 201u);
  EXPECT_EQ(r.head["x-qv-proxy-cache"], "hit");
  EXPECT_EQ(r.head[http::field::cache_control], "no-store");
  EXPECT_EQ(r.body, "body");

  for (std::string type : {std::string("text/html\x01"), std::string("a\nb"), std::string("a\x7f")})
    EXPECT_EQ(server::proxy_response(200, type, "", false).head[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(server::proxy_response(200, "text/html;\tcharset=x", "", false).head[http::field::content_type],
            "text/html;\tcharset=x");
}

TEST(ProxyCacheRecord, WrittenCompactlyInKeyOrderAndReadStrictly) {
  const server::CacheMeta meta{"text/css", 200, 1700000000};
  EXPECT_EQ(server::write_cache_meta(meta), R"({"content_type":"text/css","status":200,"fetched_at":1700000000})");
  EXPECT_EQ(server::read_cache_meta(*server::write_cache_meta(meta)), meta);
  EXPECT_EQ(server::read_cache_meta(R"({"fetched_at":1,"status":65535,"content_type":""})"),
            (server::CacheMeta{"", 65535, 1}));
  for (const char* bad : {"", "[]", "{}", R"({"content_type":"a","status":65536,"fetched_at":1})",
                          R"({"content_type":"a","status":200.0,"fetched_at":1})",
                          R"({"content_type":1,"status":200,"fetched_at":1})"}) {
    EXPECT_FALSE(server::read_cache_meta(bad)) << bad;
  }
  EXPECT_EQ(server::proxy_cache_key("https://a.b/"), "3af5cf0a4cd38f913bf992a6b20bd19eb20011822c48e660bd8b69d3bac74272");
}

TEST(ProxyCacheStore, AFailedBodyTakesTheOldRecordWithIt) {
  testing_support::TempDir dir;
  const fs::path body = dir / "k.bin", meta = dir / "k.json";
  server::store_proxy_cache_entry(dir.path(), body, "one", "text/plain", 200, meta);
  EXPECT_EQ(testing_support::read_file(body), "one");
  ASSERT_TRUE(fs::exists(meta));

  // The body cannot be replaced (a folder stands in its way): the record must not outlive it.
  fs::remove(body);
  fs::create_directories(body / "sub");
  server::store_proxy_cache_entry(dir.path(), body, "two", "text/plain", 200, meta);
  EXPECT_FALSE(fs::exists(meta));
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"k.bin"});

  EXPECT_EQ(server::proxy_cache_dir("/data/slides"), fs::path("/data/proxy-cache"));
  EXPECT_EQ(server::proxy_cache_dir("slides"), fs::path("slides/proxy-cache"));
}

}  // namespace
