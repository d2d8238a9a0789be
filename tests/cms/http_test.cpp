#include "cms/http.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/raw_http_listener.h"

#include "fake_cms/fake_cms.h"
#include "support/log_lines.h"
#include "support/run_task.h"

using namespace std::chrono_literals;
using cms::HttpError;
using fake_cms::FakeCms;
using fake_cms::Reply;

namespace {

constexpr std::string_view kHttpTarget = "vorlinax_app_lib::http";

cms::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Short limits so the time-out tests take a second or two.
cms::HttpClient short_client(std::optional<std::string> proxy = std::nullopt) {
  cms::HttpSettings s;
  s.connect_timeout = 1s;
  s.total_timeout = 1s;
  s.idle_timeout = 1s;
  std::map<std::string, std::string> env;
  if (proxy) env["PROXY_URL"] = *proxy;
  return cms::build_http_client(s, env_of(env));
}

struct Started : FakeCms {
  Started() { EXPECT_TRUE(start()); }
};

}  // namespace

TEST(ProxyDiscovery, FirstSetNonEmptyVariableWinsUnchanged) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> proxy;
    std::string log;
  };
  const Case cases[] = {
      {{}, std::nullopt, "HTTP proxy active: none (direct)"},
      {{{"PROXY_URL", "proxy.lan:3128"}, {"HTTPS_PROXY", "http://other:1"}},
       "proxy.lan:3128",
       "proxy: PROXY_URL = proxy.lan:3128"},
      {{{"PROXY_URL", ""}, {"HTTPS_PROXY", "http://h:8080"}}, "http://h:8080", "proxy: HTTPS_PROXY = http://h:8080"},
      {{{"https_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}}, "http://a:1", "proxy: https_proxy = http://a:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://c:3"}}, "http://c:3", "proxy: http_proxy = http://c:3"},
      {{{"PROXY_URL", "http://bad host:99999"}, {"HTTPS_PROXY", "http://h:1"}},
       "http://bad host:99999",
       "HTTP proxy active: http://bad host:99999"},
  };
  for (const auto& c : cases) {
    testing_support::LogLines log(kHttpTarget);
    EXPECT_EQ(cms::discover_proxy(env_of(c.env)), c.proxy) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

TEST(ProxyDiscovery, VariableThatIsNotUtf8CountsAsUnset) {
  ::setenv("ORV_TEST_PROXY_BYTES", "http://\xff\xfe:1", 1);
  EXPECT_EQ(cms::process_env("ORV_TEST_PROXY_BYTES"), std::nullopt);
  ::setenv("ORV_TEST_PROXY_BYTES", "http://h\xc3\xa9:1", 1);
  EXPECT_EQ(cms::process_env("ORV_TEST_PROXY_BYTES"), "http://h\xc3\xa9:1");
  ::unsetenv("ORV_TEST_PROXY_BYTES");
}

TEST(ProxyDiscovery, PasswordIsMaskedInEveryLogLine) {
  testing_support::LogLines log(kHttpTarget);
  auto client = short_client("http://user:s3cret@proxy.lan:3128");
  EXPECT_EQ(client.first.proxy(), "http://user:s3cret@proxy.lan:3128");
  EXPECT_TRUE(log.contains("HTTP proxy active: http://user:***@proxy.lan:3128"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  const std::pair<std::string, std::string> masks[] = {
      {"http://proxy:8080", "http://proxy:8080"},
      {"http://user@proxy:8080", "http://user@proxy:8080"},
      {"user:pw@proxy:8080", "user:***@proxy:8080"},
      {"socks5://u:p:w@h:1/x@y", "socks5://u:***@h:1/x@y"},
  };
  for (const auto& [in, out] : masks) EXPECT_EQ(cms::mask_url_password(in), out);
}

TEST(ProxyDiscovery, InvalidProxyIsWarnedPerHandleAndBothGoDirect) {
  testing_support::LogLines log(kHttpTarget);
  auto client = short_client("http://bad host:99999");
  EXPECT_FALSE(client.first.proxy());
  EXPECT_FALSE(client.second.proxy());
  EXPECT_EQ(log.count("invalid proxy http://bad host:99999: "), 2u);
}

TEST(ProxyDiscovery, NormalizeProxyUrlMakesAnHttpProxyUrlOfASystemEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy.lan", "http://proxy.lan:80"},
      {"  proxy.lan:3128 \t", "http://proxy.lan:3128"},
      {"https://proxy.lan:8443", "http://proxy.lan:8443"},
      {"https://https://http://http://p:1", "http://p:1"},
      {"http://https://p", "http://https://p"},  // only "https://" first, then "http://"
      {"HTTP://p", "http://HTTP://p"},            // case-sensitive
      {"[::1]:8080", "http://[::1]:8080"},
      {"", "http://:80"},
  };
  for (const auto& [entry, url] : cases) EXPECT_EQ(cms::normalize_proxy_url(entry), url) << entry;
}

TEST(HttpClient, SendsUserAgentAndHeadersAndCarriesStatusAsData) {
  Started cms;
  cms.on("/missing", Reply{.status = 404});
  cms.on("/down", Reply{.status = 503});
  auto client = short_client();

  auto ok = client.first.send(cms::Request::get(cms.root_url() + "api/Player/GetNewPlayer").header("X-Test", "1"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  auto seen = cms.action_requests("GetNewPlayer").at(0);
  EXPECT_EQ(seen.header("User-Agent"), "QVPlayer/1.78.8");
  EXPECT_EQ(seen.header("X-Test"), "1");

  auto missing = client.first.send(cms::Request::get(cms.root_url() + "missing"));
  ASSERT_TRUE(missing);
  auto err = cms::status_error(*missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->stage, HttpError::Stage::Status);
  EXPECT_EQ(err->status, 404);
  EXPECT_EQ(err->text, "HTTP status client error (404 Not Found) for url (" + cms.root_url() + "missing)");

  auto down = client.second.send(cms::Request::get(cms.root_url() + "down"));
  ASSERT_TRUE(down);
  EXPECT_EQ(cms::status_error(*down)->text,
            "HTTP status server error (503 Service Unavailable) for url (" + cms.root_url() + "down)");
  EXPECT_EQ(cms::reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(cms::status_error(cms::ResponseHead{.status = 599, .url = "http://h/x"})->text,
            "HTTP status server error (599) for url (http://h/x)");
}

TEST(HttpClient, ABodyIsCappedWhileItArrives) {
  Started cms;
  // Far more than the cap, in small pieces: the transfer stops once the cap is passed.
  cms.on("/big", Reply{.body = std::string(64 * 1024, 'b'), .trickle_piece = 1024, .trickle_interval = 1ms});
  cms.on("/fits", Reply{.body = std::string(1000, 'f')});
  auto client = short_client();

  auto big = client.second.send(cms::Request::get(cms.root_url() + "big"), 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().stage, HttpError::Stage::Body);
  EXPECT_EQ(big.error().text, "request or response body error for url (" + cms.root_url() +
                                  "big): body larger than 4096 bytes");

  auto fits = client.second.send(cms::Request::get(cms.root_url() + "fits"), 1000);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(HttpClient, TheActivationCodeFollowsRedirectsOnlyOnItsOwnHost) {
  Started cms;
  Started other;  // "localhost" is another host name than "127.0.0.1", whoever answers it
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/api/Player/GetPlayer";
  cms.on("/away", Reply{.status = 302, .headers = {{"Location", elsewhere}}});
  cms.on("/here", Reply{.status = 307, .headers = {{"Location", "/api/Player/GetNewPlayer"}}});
  auto client = short_client();

  auto with_code = [&](const std::string& path) {
    return client.first.send(cms::Request::get(cms.root_url() + path).header("ActivationCode", "ABC123"));
  };
  auto away = with_code("away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().stage, HttpError::Stage::Send);
  EXPECT_EQ(away.error().text, "error sending request for url (" + cms.root_url() +
                                   "away): redirect to another host refused");
  EXPECT_TRUE(other.requests().empty()) << "the code never reaches the other host";

  auto here = with_code("here");
  ASSERT_TRUE(here) << here.error().text;
  EXPECT_EQ(here->status, 200);
  EXPECT_EQ(cms.action_requests("GetNewPlayer").at(0).header("ActivationCode"), "ABC123");

  // Without the code, a redirect to another host is followed as before.
  auto plain = client.first.send(cms::Request::get(cms.root_url() + "away"));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(HttpClient, TheActivationCodeReachesNoOtherHostWhateverTheRedirectStatus) {
  Started cms;
  testing_support::RawHttpListener other;  // counts every connection, whatever comes over it
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/channel";
  const std::string path = "api/Player/GetPlayerChannel";
  auto client = short_client();
  for (int status : {301, 302, 303, 306, 307, 308, 399}) {
    SCOPED_TRACE(status);
    cms.on("/" + path, Reply{.status = status, .headers = {{"Location", elsewhere}}, .times = 1});
    auto r = client.first.send(cms::Request::get(cms.root_url() + path).header("ActivationCode", "SECRETCODE"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "error sending request for url (" + cms.root_url() + path + "): redirect to another host refused");
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests().front();
  // Without the code the same odd status is followed: the listener does see what reaches it.
  cms.on("/" + path, Reply{.status = 399, .headers = {{"Location", elsewhere}}, .times = 1});
  ASSERT_TRUE(client.first.send(cms::Request::get(cms.root_url() + path)));
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(HttpClient, HeaderValueWithLineBreakFailsBeforeAnythingIsSent) {
  Started cms;
  auto client = short_client();
  for (const std::string& bad : {std::string("ABC\r\nX-Injected: 1"), std::string("ABC\nX"), std::string("ABC\0B", 5)}) {
    auto r = client.first.send(cms::Request::get(cms.root_url() + "api/Player/GetPlayer").header("ActivationCode", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    EXPECT_TRUE(r.error().text.starts_with("error sending request for url (")) << r.error().text;
    EXPECT_EQ(r.error().text.find("ABC"), std::string::npos) << "the value stays out of the text";
  }
  EXPECT_TRUE(cms.requests().empty());
}

TEST(HttpClient, SpeaksHttpOnlyAndFollowsRedirectsOnlyToHttp) {
  Started cms;
  cms.on("/moved", Reply{.status = 302, .headers = {{"Location", "/api/Player/GetNewPlayer"}}});
  cms.on("/to-file", Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  auto client = short_client();

  auto moved = client.first.send(cms::Request::get(cms.root_url() + "moved"));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->url, cms.root_url() + "api/Player/GetNewPlayer");

  for (std::string url : {cms.root_url() + "to-file", std::string("file:///etc/passwd"),
                          "ftp://127.0.0.1:" + std::to_string(cms.port()) + "/"}) {
    auto r = client.first.send(cms::Request::get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send) << url;
  }
}

TEST(HttpClient, RedirectRulesNeverFollowPlainHttpToARemoteHost) {
  Started cms;
  Started remote;  // the proxy: every request to a remote host shows up here
  const std::string loopback = "http://localhost:" + std::to_string(cms.port()) + "/api/Player/GetNewPlayer";
  cms.on("/to-remote-http", Reply{.status = 302, .headers = {{"Location", "http://updates.example/latest.json"}}});
  cms.on("/to-loopback-http", Reply{.status = 307, .headers = {{"Location", loopback}}});
  cms.on("/to-same-place", Reply{.status = 301, .headers = {{"Location", "/api/Player/GetNewPlayer"}}});
  auto client = short_client(remote.root_url());
  using R = cms::Redirects;
  struct Case {
    std::string path;
    R rule;
    std::string refused;  // the cause; empty: followed
  };
  const Case cases[] = {
      {"to-remote-http", R::HttpOrHttps, ""},
      {"to-remote-http", R::HttpsOrLoopbackHttp, "redirect to http://updates.example refused (https required)"},
      {"to-remote-http", R::Https, "redirect to http://updates.example refused (https required)"},
      {"to-loopback-http", R::HttpsOrLoopbackHttp, ""},
      {"to-loopback-http", R::Https, "redirect to http://localhost refused (https required)"},
      {"to-same-place", R::HttpsOrLoopbackHttp, ""},
      {"to-same-place", R::Https, "redirect to http://127.0.0.1 refused (https required)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.rule)));
    remote.clear_requests();
    cms::Request request = cms::Request::get(cms.root_url() + c.path);
    request.redirects = c.rule;
    auto r = client.first.send(request);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(remote.requests().size(), c.path == "to-remote-http" ? 1u : 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
      EXPECT_EQ(r.error().text, "error sending request for url (" + cms.root_url() + c.path + "): " + c.refused);
      EXPECT_TRUE(remote.requests().empty()) << "the refused target is never contacted";
    }
  }
}

TEST(HttpClient, SendsOnlyToAbsoluteHttpUrlsWithAHost) {
  for (const char* url : {"http://h/", "HTTPS://h:8443/api/", "http://user:pw@127.0.0.1/x?y#z"})
    EXPECT_FALSE(cms::url_problem(url)) << url;
  for (const char* url : {"", "not a url", "cms.example.com/api/", "127.0.0.1:8080/api/", "ftp://h/", "file:///etc/passwd",
                          "http://", "//h/api/"})
    EXPECT_TRUE(cms::url_problem(url)) << url;

  Started cms;
  auto client = short_client();
  // No scheme is guessed: the text goes nowhere, not even to the host it resembles.
  const std::string guessable = "127.0.0.1:" + std::to_string(cms.port()) + "/api/Player/GetNewPlayer";
  for (const std::string& url : {std::string("not a url"), guessable}) {
    auto r = client.first.send(cms::Request::get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    EXPECT_TRUE(r.error().text.starts_with("error sending request for url (" + url + "): ")) << r.error().text;
  }
  EXPECT_TRUE(cms.requests().empty());
}

TEST(HttpClient, HeadSendsAndReadsNoBody) {
  Started cms;
  cms.on("/api/", Reply{.status = 200, .body = "a body HEAD must not get"});
  auto client = short_client();
  auto r = client.first.send(cms::Request::head(cms.root_url() + "api/"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  auto seen = cms.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_FALSE(seen[0].header("Content-Length"));
}

TEST(HttpClient, FirstHandleLimitsTheWholeExchange) {
  Started cms;
  cms.on("/slow-head", Reply{.head_delay = 2500ms});
  cms.on("/slow-body", Reply{.body = std::string(10, 'x'), .body_delay = 2500ms});
  cms.on("/trickle", Reply{.body = std::string(10, 'x'), .trickle_piece = 1, .trickle_interval = 200ms});
  auto client = short_client();

  auto head = client.first.send(cms::Request::get(cms.root_url() + "slow-head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().stage, HttpError::Stage::Send);
  EXPECT_NE(head.error().text.find("timed out"), std::string::npos) << head.error().text;

  for (const char* path : {"slow-body", "trickle"}) {
    auto r = client.first.send(cms::Request::get(cms.root_url() + path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().stage, HttpError::Stage::Body) << path;
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  }
}

TEST(HttpClient, SecondHandleBoundsEachWaitNotTheWhole) {
  Started cms;
  const std::string body(12, 'y');
  cms.on("/trickle", Reply{.body = body, .trickle_piece = 1, .trickle_interval = 250ms});
  cms.on("/stall", Reply{.body = body, .cut_after = std::nullopt, .trickle_piece = 6, .trickle_interval = 2500ms});
  cms.on("/silent", Reply{.head_delay = 2500ms});
  auto client = short_client();

  // 12 pieces 250 ms apart: three times the idle limit in all, but never a gap that long.
  auto trickle = client.second.send(cms::Request::get(cms.root_url() + "trickle"));
  ASSERT_TRUE(trickle) << trickle.error().text;
  EXPECT_EQ(trickle->body, body);

  auto stall = client.second.send(cms::Request::get(cms.root_url() + "stall"));
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().stage, HttpError::Stage::Body);
  EXPECT_NE(stall.error().text.find("no data for 1000 milliseconds"), std::string::npos) << stall.error().text;

  auto silent = client.second.send(cms::Request::get(cms.root_url() + "silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().stage, HttpError::Stage::Send);
}

TEST(HttpClient, StreamingDeliversHeadThenPiecesAndReportsACutBody) {
  Started cms;
  cms.edit([](fake_cms::Scenario& s) { s.files["f.bin"] = std::string(1000, 'z'); });
  cms.on("/cut.bin", Reply{.body = std::string(1000, 'z'), .cut_after = 100});
  auto client = short_client();

  std::string got;
  int heads = 0;
  auto whole = client.second.send_streaming(
      cms::Request::get(cms.root_url() + "f.bin"),
      [&](const cms::ResponseHead& h) {
        ++heads;
        return h.status == 200;
      },
      [&](std::string_view piece) {
        got.append(piece);
        return true;
      });
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, std::string(1000, 'z'));

  // The caller declines the body: still a success, and no piece arrives.
  bool piece_seen = false;
  auto declined = client.second.send_streaming(
      cms::Request::get(cms.root_url() + "f.bin"), [](const cms::ResponseHead&) { return false; },
      [&](std::string_view) { return piece_seen = true; });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(piece_seen);

  auto cut = client.second.send_streaming(
      cms::Request::get(cms.root_url() + "cut.bin"), [](const cms::ResponseHead&) { return true; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stage, HttpError::Stage::Body);
}

TEST(HttpClient, UsesExactlyTheDiscoveredProxyOrNone) {
  Started cms;
  Started proxy;

  // Through the proxy: the proxy sees the request in proxy form.
  auto via = short_client(proxy.root_url());
  auto r = via.first.send(cms::Request::get("http://cms.example.invalid/api/Player/GetPlayer"));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, "http://cms.example.invalid/api/Player/GetPlayer");

  // Loopback hosts never go through it.
  auto local = via.first.send(cms::Request::get(cms.root_url() + "api/Player/GetNewPlayer"));
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(proxy.requests().size(), 1u);

  // Without a discovered proxy, libcurl's own proxy variables are ignored.
  ::setenv("http_proxy", proxy.root_url().c_str(), 1);
  auto direct = short_client();
  auto d = direct.first.send(cms::Request::get(cms.root_url() + "api/Player/GetNewPlayer"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, FetchRunsOnTheBlockingPool) {
  Started cms;
  shell::Runtime rt(1, 2);
  auto client = short_client();
  auto r = testing_support::run_task(rt, cms::fetch(rt, client.first, cms::Request::post_json(cms.root_url() + "api/Player/SavePlayerInfo", R"({"a":1})")));
  ASSERT_TRUE(r) << r.error().text;
  auto seen = cms.action_requests("SavePlayerInfo").at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
}
