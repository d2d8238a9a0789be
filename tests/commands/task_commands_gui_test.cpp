// The fetching commands called by a page in "main" through the real page host, against a
// loopback upstream: the Power BI lookup, a JSON document, and the media cache with its event
// reaching the page before the call resolves.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "bundle/app_context.h"
#include "cms/http.h"
#include "commands/dispatcher.h"
#include "fake_cms/fake_cms.h"
#include "fetch/media_cache.h"
#include "player/window_shell.h"
#include "shell/page_host.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_capture.h"
#include "support/page_reports.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// Calls the three commands in turn; "seen" lists the events and the answer in arrival order.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
var b = window.__ORVANTEEL__, seen = [];
function r(o) { return b.invoke('report', o); }
b.listen('qv:ready-to-show', function (e) { seen.push('event ' + JSON.stringify(e.payload)); })
  .then(function () {
    return b.invoke('get_powerbi_embed', {req: {kind: 'report', group_id: 'g-1', item_id: 'r-1'}});
  })
  .then(function (v) { return r({embed_keys: Object.keys(v), embed: v}); })
  .then(function () { return b.invoke('get_data', {id: 'x', dataUrl: '{data}'}); })
  .then(function (v) { return r({data: v}); })
  .then(function () {
    return b.invoke('cache_media', {id: '42', media: [{url: '{a}'}, {url: '{b}', cachebusting: true}]});
  })
  .then(function (v) { seen.push('resolved ' + JSON.stringify(v)); return r({cache: seen}); })
  .catch(function (e) { r({error: String(e)}); });
</script></body></html>)";

class TaskCommandsGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::gui_init(); }

  void SetUp() override {
    ASSERT_TRUE(upstream_.start());
    upstream_.on("/api/PowerBI/GetReport",
                 {.status = 200, .body = R"({"expiresAt":"2030-01-01T00:00:00Z","embedToken":"tok-7",)"
                                         R"("embedUrl":"https://embed.example/r-1"})"});
    upstream_.on("/doc.json", {.status = 200, .body = R"({"rows":[{"n":1},{"n":2}],"title":"weather"})"});
    upstream_.edit([](fake_cms::Scenario& s) {
      s.files["a.png"] = "first file";
      s.files["b.mp4"] = "second file";
    });
    page_ = kPage;
    for (auto [key, path] : {std::pair{"{data}", "doc.json"}, {"{a}", "a.png"}, {"{b}", "b.mp4"}})
      page_.replace(page_.find(key), std::string(key).size(), upstream_.root_url() + path);
  }

  void TearDown() override {
    if (!windows_) return;
    windows_->set_event_listener(nullptr);
    if (auto main = windows_->get("main")) (void)main->close();
    pump_for(100ms);
  }

  void start() {
    const bundle::AppContext context = bundle::app_context([this](std::string_view path) -> std::optional<shell::ServedAsset> {
      if (path != "/index.html") return std::nullopt;
      return shell::ServedAsset{page_, "text/html"};
    });
    auto started = player::start_window_shell(app_, context, [this](shell::WindowLayerContent content) {
      windows_ = shell::make_webkit_window_manager(std::move(content.assets), content.icon);
      return windows_;
    });
    ASSERT_TRUE(started) << started.error();
    cms::HttpSettings limits;
    limits.total_timeout = 10s;
    limits.idle_timeout = 10s;
    app_.manage<cms::HttpClient>(
        cms::build_http_client(limits, [](const std::string&) { return std::optional<std::string>(); }));
    app::Config config;
    config.proxy_hosts = {"127.0.0.1"};  // the upstream listens on loopback
    app_.manage<app::Config>(std::move(config));
    commands::CommandHooks hooks;
    hooks.local_data_dir = [dir = data_.path()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    hooks.env = [](const std::string&) { return std::optional<std::string>("cms"); };
    hooks.powerbi.cms_url = upstream_.root_url() + "api/PowerBI/GetReport";
    hooks.powerbi.relay_url = upstream_.root_url() + "relay.php";
    dispatcher_ = std::make_shared<testing_support::PageReports>(std::make_shared<commands::Dispatcher>(app_, hooks));
    app_.state<shell::PageHost>().set_dispatcher(dispatcher_);
  }

  fake_cms::FakeCms upstream_;
  testing_support::TempDir data_;
  std::string page_;
  std::shared_ptr<shell::Runtime> runtime_ = std::make_shared<shell::Runtime>(2, 4);
  shell::App app_{runtime_};
  std::shared_ptr<shell::WindowManager> windows_;
  std::shared_ptr<testing_support::PageReports> dispatcher_;
};

}  // namespace

TEST_F(TaskCommandsGui, ThePageGetsEmbedDocumentAndCachedMedia) {
  testing_support::LogCapture log(spdlog::level::trace);
  start();
  ASSERT_TRUE(pump_until([&] { return !dispatcher_->get("cache").is_null() || !dispatcher_->get("error").is_null(); },
                         30s))
      << dispatcher_->all();
  EXPECT_TRUE(dispatcher_->get("error").is_null()) << dispatcher_->all();

  EXPECT_EQ(dispatcher_->get("embed_keys"), json::parse(R"(["embed_url","embed_token","kind","expires_at"])"));
  EXPECT_EQ(dispatcher_->get("embed"), json::parse(R"({"embed_url":"https://embed.example/r-1","embed_token":"tok-7",)"
                                                   R"("kind":"report","expires_at":"2030-01-01T00:00:00Z"})"));
  EXPECT_EQ(dispatcher_->get("data"), json::parse(R"({"rows":[{"n":1},{"n":2}],"title":"weather"})"));

  // The event with the id as a string, heard before the call's answer.
  EXPECT_EQ(dispatcher_->get("cache"), json::parse(R"(["event \"42\"","resolved null"])"));
  const std::filesystem::path media = data_.path() / "media";
  EXPECT_EQ(testing_support::read_file(fetch::media_cache_file_name(media, "42", upstream_.root_url() + "a.png")),
            "first file");
  EXPECT_EQ(testing_support::read_file(fetch::media_cache_file_name(media, "42", upstream_.root_url() + "b.mp4")),
            "second file");

  const auto embed_requests = upstream_.requests_to("/api/PowerBI/GetReport");
  ASSERT_EQ(embed_requests.size(), 1u);
  EXPECT_EQ(embed_requests[0].body, R"({"groupId":"g-1","reportId":"r-1"})");
  EXPECT_EQ(log.text().find("tok-7"), std::string::npos) << log.text();
}
