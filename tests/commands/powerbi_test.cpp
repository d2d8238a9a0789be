// The Power BI embed lookup through the page's command, against a loopback upstream that records
// every request; and the reading of its answer on its own.

#include "commands/powerbi.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cms/http.h"
#include "commands/big_answer.h"
#include "commands/support.h"
#include "fake_cms/fake_cms.h"
#include "support/env_guard.h"

namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kCmsPath = "/api/PowerBI/GetReport";
constexpr const char* kRelayPath = "/orvanteel-asr/pbi-test2/get-powerbi-report.php";
constexpr const char* kAnswer = R"({"embedUrl":"https://embed/r1","embedToken":"tok-1","expiresAt":"2030-01-01T00:00:00Z"})";

cms::HttpClient loopback_client() {
  cms::HttpSettings s;
  s.connect_timeout = std::chrono::seconds(5);
  s.total_timeout = std::chrono::seconds(10);
  s.idle_timeout = std::chrono::seconds(10);
  return cms::build_http_client(s, [](const std::string&) { return std::optional<std::string>(); });
}

// The mode variable as the test sets it, shared with the dispatcher's lookup.
struct Mode {
  std::mutex mutex;
  std::optional<std::string> value;
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

struct PowerBi : ::testing::Test {
  fake_cms::FakeCms upstream;
  std::shared_ptr<Mode> mode = std::make_shared<Mode>();
  std::unique_ptr<testing_support::CommandHarness> h;

  PowerBi() {
    EXPECT_TRUE(upstream.start());
    commands::CommandHooks hooks;
    hooks.env = [mode = mode](const std::string& name) -> std::optional<std::string> {
      if (name != "POWERBI_PROXY") return std::nullopt;
      std::lock_guard lock(mode->mutex);
      return mode->value;
    };
    hooks.powerbi = {.cms_url = url(kCmsPath), .relay_url = url(kRelayPath)};
    h = std::make_unique<testing_support::CommandHarness>(std::move(hooks));
    h->app.manage<cms::HttpClient>(loopback_client());
  }

  std::string url(const std::string& path) const { return upstream.root_url() + path.substr(1); }

  std::string embed(const std::string& kind, const std::string& group = "g-1", const std::string& item = "r-1") {
    return h->text("get_powerbi_embed", json{{"req", {{"kind", kind}, {"group_id", group}, {"item_id", item}}}});
  }
};

TEST_F(PowerBi, TheModeVariableChoosesTheRelayOnlyForPhp) {
  upstream.on(kCmsPath, {.status = 200, .body = kAnswer});
  upstream.on(kRelayPath, {.status = 200, .body = kAnswer});
  struct Case {
    std::optional<std::string> mode;
    bool relay;
  } cases[] = {
      {std::nullopt, false}, {"", false},    {"cms", false}, {"x", false}, {" php", false}, {"php ", false},
      {"php", true},         {"PHP", true},  {"Php", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>"));
    mode->set(c.mode);
    upstream.clear_requests();
    EXPECT_EQ(embed("report"),
              R"({"embed_url":"https://embed/r1","embed_token":"tok-1","kind":"report","expires_at":"2030-01-01T00:00:00Z"})");
    auto sent = upstream.requests();
    ASSERT_EQ(sent.size(), 1u);
    if (c.relay) {
      EXPECT_EQ(sent[0].method, "GET");
      EXPECT_EQ(sent[0].target, std::string(kRelayPath) + "?groupId=g-1&reportId=r-1");
    } else {
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].path, kCmsPath);
      EXPECT_EQ(sent[0].body, R"({"groupId":"g-1","reportId":"r-1"})");
      EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    }
    EXPECT_FALSE(sent[0].header("ActivationCode"));
    EXPECT_EQ(sent[0].header("User-Agent"), cms::user_agent());
  }
}

TEST_F(PowerBi, AnUnknownKindSendsNothingInEitherMode) {
  for (const char* m : {"cms", "php"}) {
    mode->set(m);
    for (const char* kind : {"Report", "Dashboard", "report ", ""})
      EXPECT_EQ(embed(kind), fmt::format("error: unknown kind: {}", kind)) << m;
  }
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(PowerBi, TheRequestCarriesTheIdsExactly) {
  upstream.on(kCmsPath, {.status = 200, .body = kAnswer});
  upstream.on(kRelayPath, {.status = 200, .body = kAnswer});
  // A dashboard: groupId, then dashboardId, and no reportId at all.
  mode->set("cms");
  ASSERT_THAT(embed("dashboard", "a b", "d\"1"), StartsWith("{"));
  EXPECT_EQ(upstream.requests().back().body, R"({"groupId":"a b","dashboardId":"d\"1"})");

  // The relay: GUIDs go out byte for byte; a blank, "&", "=" or "#" cannot add or cut anything.
  mode->set("php");
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_THAT(embed("report", guid, guid), StartsWith("{"));
  EXPECT_EQ(upstream.requests().back().target, fmt::format("{}?groupId={}&reportId={}", kRelayPath, guid, guid));
  ASSERT_THAT(embed("dashboard", "grp 1", "x&reportId=y#z"), StartsWith("{"));
  const auto sent = upstream.requests().back();
  EXPECT_EQ(sent.target, std::string(kRelayPath) + "?groupId=grp%201&dashboardId=x%26reportId%3Dy%23z");
  ASSERT_EQ(sent.params.size(), 2u);
  EXPECT_EQ(sent.param("groupId"), "grp 1");
  EXPECT_EQ(sent.param("dashboardId"), "x&reportId=y#z");
}

TEST_F(PowerBi, FailuresAreFramedByModeAndStage) {
  const std::string cms = url(kCmsPath), relay = url(kRelayPath);
  struct Case {
    const char* mode;
    fake_cms::Reply reply;
    std::string answer;  // a prefix of the error
  } cases[] = {
      {"cms", {.status = 404, .body = kAnswer},
       "error: CMS POST: HTTP status client error (404 Not Found) for url (" + cms + ")"},
      {"cms", {.status = 503}, "error: CMS POST: HTTP status server error (503 Service Unavailable) for url (" + cms + ")"},
      {"cms", {.status = 200, .body = "<html>", .content_type = "text/html"},
       "error: CMS body: error decoding response body for url (" + cms + "): "},
      {"cms", {.status = 200, .body = std::string(100, ' '), .cut_after = 10},
       "error: CMS body: request or response body error for url (" + cms + "): "},
      {"php", {.status = 500}, "error: PHP GET: HTTP status server error (500 Internal Server Error) for url (" + relay},
      {"php", {.status = 200, .body = "{\"embedUrl\":"}, "error: PHP body: error decoding response body for url (" + relay},
      // Another status is an answer like any other.
      {"php", {.status = 302, .body = kAnswer}, R"({"embed_url":"https://embed/r1")"},
      {"cms", {.status = 200, .body = R"({"embedUrl":"u"})"}, "error: response missing embedToken"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    mode->set(c.mode);
    upstream.clear_replies();
    upstream.on(std::string(c.mode) == "cms" ? kCmsPath : kRelayPath, c.reply);
    EXPECT_THAT(embed("report"), StartsWith(c.answer));
  }
}

TEST_F(PowerBi, SendFailuresAndOversizedAnswers) {
  mode->set("cms");
  h->hooks.powerbi.cms_url = "http://127.0.0.1:1/api/PowerBI/GetReport";
  testing_support::CommandHarness refused(h->hooks);
  refused.app.manage<cms::HttpClient>(loopback_client());
  EXPECT_THAT(refused.text("get_powerbi_embed", json{{"req", {"report", "g", "i"}}}),
              StartsWith("error: CMS POST: error sending request for url (http://127.0.0.1:1/api/PowerBI/GetReport)"));

  mode->set("php");
  testing_support::BigAnswerServer big((33u << 20) + 1);
  h->hooks.powerbi.relay_url = big.url("/relay.php");
  testing_support::CommandHarness oversized(h->hooks);
  oversized.app.manage<cms::HttpClient>(loopback_client());
  EXPECT_EQ(oversized.text("get_powerbi_embed", json{{"req", {"report", "g", "i"}}}),
            fmt::format("error: PHP body: request or response body error for url ({}?groupId=g&reportId=i): body "
                        "larger than 33554432 bytes",
                        big.url("/relay.php")));
  upstream.on(kRelayPath, {.status = 200, .body = std::string(10000, '[') + std::string(10000, ']')});
  EXPECT_THAT(embed("report"), AllOf(StartsWith("error: PHP body: error decoding response body for url ("),
                                     HasSubstr("nesting deeper than 128 levels")));
}

TEST(PowerBiMode, TheProcessEnvironmentIsReadAtEveryCall) {
  testing_support::EnvGuard env{"POWERBI_PROXY"};
  EXPECT_FALSE(commands::powerbi_uses_relay(cms::process_env));
  env.set("POWERBI_PROXY", "pHp");
  EXPECT_TRUE(commands::powerbi_uses_relay(cms::process_env));
  env.set("POWERBI_PROXY", "php\xff");  // not UTF-8: as if unset
  EXPECT_FALSE(commands::powerbi_uses_relay(cms::process_env));
}

TEST(PowerBiAnswer, TheFirstPresentMemberDecides) {
  struct Case {
    const char* answer;
    const char* result;
  } cases[] = {
      {R"({"embedUrl":"u","embedToken":"t","expiresAt":"e"})",
       R"({"embed_url":"u","embed_token":"t","kind":"report","expires_at":"e"})"},
      {R"({"embedUrl":"u","embedToken":null,"accessToken":"a"})", "response missing embedToken"},
      {R"({"embedUrl":"u","accessToken":"a","token":"t"})",
       R"({"embed_url":"u","embed_token":"a","kind":"report","expires_at":null})"},
      {R"({"embedUrl":"u","token":"t"})", R"({"embed_url":"u","embed_token":"t","kind":"report","expires_at":null})"},
      {R"({"embedUrl":"u","token":"t","expiresAt":5,"expiration":"e"})",
       R"({"embed_url":"u","embed_token":"t","kind":"report","expires_at":null})"},
      {R"({"embedUrl":"u","token":"t","expiration":"e"})",
       R"({"embed_url":"u","embed_token":"t","kind":"report","expires_at":"e"})"},
      {R"({"embedUrl":"u","token":"t","expiresAt":null,"expiration":"e"})",
       R"({"embed_url":"u","embed_token":"t","kind":"report","expires_at":null})"},
      {R"({"embedUrl":"u"})", "response missing embedToken"},
      {R"({"embedUrl":7,"token":"t"})", "response missing embedUrl"},
      {R"({"token":"t"})", "response missing embedUrl"},
      {R"([{"embedUrl":"u","token":"t"}])", "response missing embedUrl"},
      {R"("embedUrl")", "response missing embedUrl"},
      {"null", "response missing embedUrl"},
  };
  for (const auto& c : cases) {
    auto got = commands::read_powerbi_answer(json::parse(c.answer), "report");
    EXPECT_EQ(got ? commands::to_json(*got).dump() : got.error(), c.result) << c.answer;
  }
}

}  // namespace
