// The page's fetching commands through the dispatcher, against a loopback upstream that records
// every request: a JSON document, the media cache and its event, and what reaches the log.

#include "commands/task_commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "cms/http.h"
#include "commands/big_answer.h"
#include "commands/support.h"
#include "fake_cms/fake_cms.h"
#include "fetch/media_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::read_file;

cms::HttpClient loopback_client() {
  cms::HttpSettings s;
  s.connect_timeout = std::chrono::seconds(5);
  s.total_timeout = std::chrono::seconds(10);
  s.idle_timeout = std::chrono::seconds(10);
  return cms::build_http_client(s, [](const std::string&) { return std::optional<std::string>(); });
}

struct TaskCommands : ::testing::Test {
  fake_cms::FakeCms upstream;
  testing_support::TempDir data;
  std::unique_ptr<testing_support::CommandHarness> h;

  TaskCommands() {
    EXPECT_TRUE(upstream.start());
    commands::CommandHooks hooks;
    hooks.local_data_dir = [dir = data.path()]() -> std::expected<fs::path, std::string> { return dir; };
    hooks.env = [](const std::string&) { return std::optional<std::string>(); };
    hooks.powerbi = {.cms_url = url("/api/PowerBI/GetReport"), .relay_url = url("/relay.php")};
    h = std::make_unique<testing_support::CommandHarness>(std::move(hooks));
    h->app.manage<cms::HttpClient>(loopback_client());
    // The upstreams listen on loopback: an operator's host, as PROXY_HOSTS would name it.
    app::Config config;
    config.proxy_hosts = {"127.0.0.1"};
    h->app.manage<app::Config>(std::move(config));
  }

  std::string url(const std::string& path) const { return upstream.root_url() + path.substr(1); }
  void put(const std::string& name, std::string body) {
    upstream.edit([&](fake_cms::Scenario& s) { s.files[name] = std::move(body); });
  }
  fs::path cached(const std::string& id, const std::string& u) const {
    return fetch::media_cache_file_name(data.path() / "media", id, u);
  }
  std::string get_data(const std::string& u) { return h->text("get_data", json{{"id", "9"}, {"dataUrl", u}}); }
  std::string cache_media(const std::string& id, json media) {
    return h->text("cache_media", json{{"id", id}, {"media", std::move(media)}});
  }
  std::string get_media(const std::string& id, const std::string& u, json cachebusting = nullptr) {
    return h->text("get_media", json{{"id", id}, {"mediaUrl", u}, {"cachebusting", std::move(cachebusting)}});
  }
};

TEST_F(TaskCommands, GetDataAnswersTheDocumentOrTheClientsText) {
  const std::string u = url("/data.json");
  struct Case {
    fake_cms::Reply reply;
    std::string answer;  // a prefix
  } cases[] = {
      {{.status = 200, .body = R"({"b":[1,2.5,"x",null,true],"a":{}})"}, R"({"a":{},"b":[1,2.5,"x",null,true]})"},
      {{.status = 200, .body = " \"text\"\n"}, R"("text")"},
      {{.status = 200, .body = "null"}, "null"},
      {{.status = 201, .body = "42"}, "42"},
      {{.status = 200, .body = "<html>", .content_type = "text/html"},
       "error: error decoding response body for url (" + u + "): "},
      {{.status = 200, .body = ""}, "error: error decoding response body for url (" + u + "): "},
      {{.status = 404, .body = "{}"}, "error: HTTP status client error (404 Not Found) for url (" + u + ")"},
      {{.status = 599}, "error: HTTP status server error (599) for url (" + u + ")"},
      {{.status = 200, .body = std::string(10000, '[') + std::string(10000, ']')},
       "error: error decoding response body for url (" + u + "): nesting deeper than 128 levels"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    upstream.clear_replies();
    upstream.on("/data.json", c.reply);
    EXPECT_THAT(get_data(u), StartsWith(c.answer));
  }
  // Past the cap the transfer stops.
  testing_support::BigAnswerServer big((33u << 20) + 1);
  EXPECT_EQ(get_data(big.url("/big.json")),
            "error: request or response body error for url (" + big.url("/big.json") +
                "): body larger than 33554432 bytes");

  // The address goes out as the page gave it.
  upstream.clear_requests();
  (void)get_data(url("/data.json?a=1&b=%20x"));
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/data.json?a=1&b=%20x");
  EXPECT_EQ(upstream.requests()[0].method, "GET");
}

TEST_F(TaskCommands, GetDataSendsOnlyHttp) {
  for (const char* u : {"http://127.0.0.1:1/x", "file:///etc/hostname", "ftp://127.0.0.1/x", "/etc/hostname"})
    EXPECT_THAT(get_data(u), StartsWith(fmt::format("error: GET {}: error sending request for url ({})", u, u))) << u;
  EXPECT_THAT(get_data("file:///etc/hostname"), HasSubstr("unsupported URL scheme 'file'"));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(TaskCommands, FetchesNeverReachLocalAddressesTheOperatorDidNotName) {
  for (const std::string u : {"http://[::1]:1/x", "http://localhost:1/x", "http://169.254.169.254/latest",
                              "http://0.0.0.0:1/x"}) {
    SCOPED_TRACE(u);
    EXPECT_THAT(get_data(u), HasSubstr("address not allowed"));
    EXPECT_THAT(get_media("5", u), HasSubstr("address not allowed"));
    EXPECT_EQ(cache_media("6", json::array({{{"url", u}}})), "null");
    EXPECT_FALSE(fs::exists(cached("6", u)));
  }
}

TEST_F(TaskCommands, CacheMediaFetchesEachItemThenAnnounces) {
  // Nothing to fetch: still the event, then null.
  EXPECT_EQ(cache_media("7", json::array()), "null");
  EXPECT_EQ(h->sink->events(), std::vector<std::string>{"qv:ready-to-show \"7\""});
  EXPECT_TRUE(upstream.requests().empty());

  put("a.png", "AAAA");
  put("b.mp4", "BBBB");
  const std::string a = url("/a.png"), b = url("/b.mp4");
  EXPECT_EQ(cache_media("7", json::array({{{"url", a}, {"cache_seconds", 60}}, {{"url", b}, {"cachebusting", false}}})),
            "null");
  EXPECT_EQ(read_file(cached("7", a)), "AAAA");
  EXPECT_EQ(read_file(cached("7", b)), "BBBB");
  EXPECT_EQ(h->sink->events().size(), 2u);
  // The copies are kept: a second call without cache-busting sends nothing.
  EXPECT_EQ(cache_media("7", json::array({{{"url", a}}, {{"url", b}}})), "null");
  EXPECT_EQ(upstream.requests().size(), 2u);
  // With it, that one item is fetched again.
  put("a.png", "A2");
  EXPECT_EQ(cache_media("7", json::array({{{"url", a}, {"cachebusting", true}}, {{"url", b}}})), "null");
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(read_file(cached("7", a)), "A2");
}

TEST_F(TaskCommands, CacheMediaWarnsPerFailedItemAndStillAnnounces) {
  testing_support::LogCapture log;
  put("ok.png", "OK");
  const std::string secret = fmt::format("http://user:s3cret@127.0.0.1:{}/missing.png", upstream.port());
  EXPECT_EQ(cache_media("8", json::array({{{"url", secret}},
                                          {{"url", "file:///etc/hostname"}},
                                          {{"url", "http://127.0.0.1:1/x.png"}},
                                          {{"url", url("/ok.png")}}})),
            "null");
  EXPECT_EQ(h->sink->events(), std::vector<std::string>{"qv:ready-to-show \"8\""});
  EXPECT_EQ(read_file(cached("8", url("/ok.png"))), "OK");
  const std::string text = log.text();
  const auto warns = testing_support::lines_with(text, "cache fail ");
  ASSERT_EQ(warns.size(), 3u) << text;
  const std::string masked = fmt::format("http://user:***@127.0.0.1:{}/missing.png", upstream.port());
  EXPECT_THAT(warns[0], AllOf(HasSubstr("[WARN]"), HasSubstr("vorlinax_app_lib::commands"),
                              HasSubstr(fmt::format("cache fail {}: GET {}: HTTP status client error (404 Not Found)",
                                                    masked, masked))));
  EXPECT_THAT(warns[1], HasSubstr("cache fail file:///etc/hostname: GET file:///etc/hostname: error sending request"));
  EXPECT_THAT(warns[2], HasSubstr("cache fail http://127.0.0.1:1/x.png: GET http://127.0.0.1:1/x.png: error sending"));
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

  // An id that is not one plain segment: every item fails, nothing is written outside.
  EXPECT_EQ(cache_media("../out", json::array({{{"url", url("/ok.png")}}})), "null");
  EXPECT_EQ(h->sink->events().back(), "qv:ready-to-show \"../out\"");
  EXPECT_EQ(testing_support::lines_with(log.text(), "invalid media id").size(), 1u);
  EXPECT_FALSE(fs::exists(data.path() / "out"));
}

TEST_F(TaskCommands, GetMediaAnswersThePathOfTheCopy) {
  put("c.jpg", "one");
  const std::string c = url("/c.jpg");
  const std::string path = cached("5", c).string();
  EXPECT_EQ(get_media("5", c), json(path).dump());
  EXPECT_EQ(read_file(path), "one");
  // cacheSeconds changes nothing: the copy is answered without a request.
  EXPECT_EQ(h->text("get_media", json{{"id", "5"}, {"mediaUrl", c}, {"cacheSeconds", 0}}), json(path).dump());
  EXPECT_EQ(upstream.requests().size(), 1u);
  // Cache-busting replaces the file at the same path.
  put("c.jpg", "two");
  EXPECT_EQ(get_media("5", c, true), json(path).dump());
  EXPECT_EQ(read_file(path), "two");
  EXPECT_EQ(upstream.requests().size(), 2u);

  EXPECT_EQ(get_media("5", url("/none.jpg")),
            fmt::format("error: GET {}: HTTP status client error (404 Not Found) for url ({})", url("/none.jpg"),
                        url("/none.jpg")));
  EXPECT_THAT(get_media("5", "file:///etc/hostname"),
              StartsWith("error: GET file:///etc/hostname: error sending request for url (file:///etc/hostname)"));
  EXPECT_EQ(get_media("a/b", c), "error: invalid media id");
  EXPECT_EQ(get_media("..", c), "error: invalid media id");
  EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST_F(TaskCommands, AnUnknownDataFolderFailsBeforeAnything) {
  commands::CommandHooks hooks = h->hooks;
  hooks.local_data_dir = []() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("data folder: neither XDG_DATA_HOME nor HOME is usable"));
  };
  testing_support::CommandHarness lost(hooks);
  lost.app.manage<cms::HttpClient>(loopback_client());
  EXPECT_EQ(lost.text("cache_media", json{{"id", "1"}, {"media", json::array({{{"url", url("/a.png")}}})}}),
            "error: data folder: neither XDG_DATA_HOME nor HOME is usable");
  EXPECT_EQ(lost.text("get_media", json{{"id", "1"}, {"mediaUrl", url("/a.png")}}),
            "error: data folder: neither XDG_DATA_HOME nor HOME is usable");
  EXPECT_TRUE(lost.sink->events().empty());
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(TaskCommands, NoTokenOrPasswordReachesTheLog) {
  testing_support::LogCapture log(spdlog::level::trace);
  upstream.on("/api/PowerBI/GetReport",
              {.status = 200, .body = R"({"embedUrl":"https://e/1","embedToken":"tok-SECRET-1"})"});
  EXPECT_THAT(h->text("get_powerbi_embed", json{{"req", {"report", "grp-SECRET", "r"}}}), HasSubstr("tok-SECRET-1"));
  upstream.on("/d.json", {.status = 200, .body = R"({"password":"p-SECRET"})"});
  const std::string with_password = fmt::format("http://u:pw-SECRET@127.0.0.1:{}/", upstream.port());
  EXPECT_THAT(get_data(with_password + "d.json"), HasSubstr("p-SECRET"));
  (void)cache_media("3", json::array({{{"url", with_password + "gone.png"}}}));
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
  EXPECT_EQ(testing_support::lines_with(log.text(), "cache fail").size(), 1u);
}

TEST(MaskUrlPasswords, EveryUrlInATextIsMasked) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"GET http://u:p@h/x: error sending request for url (http://u:p@h/x): refused",
       "GET http://u:***@h/x: error sending request for url (http://u:***@h/x): refused"},
      {"for url (https://u:p@h): cut", "for url (https://u:***@h): cut"},
      {"http://u@h/x and ftp://h:21/ stay", "http://u@h/x and ftp://h:21/ stay"},
      {"no address here", "no address here"},
      {"://x", "://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::mask_url_passwords(c.text), c.masked) << c.text;
}

}  // namespace
