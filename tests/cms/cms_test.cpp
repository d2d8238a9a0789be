#include "cms/cms.h"

#include <gtest/gtest.h>

#include "fake_cms/fake_cms.h"
#include "support/run_task.h"

using namespace std::chrono_literals;
using fake_cms::FakeCms;
using fake_cms::Reply;
using testing_support::run_task;

namespace {

const char* kPlaylist =
    R"({"Id":7,"Name":"Lobby","ModifiedOn":"2024-05-01T10:00:00","PlaylistItems":[],"CustomerPlayer":{"Id":3,"PubFrequency":0}})";

cms::HttpClient short_client() {
  cms::HttpSettings s;
  s.connect_timeout = 1s;
  s.total_timeout = 1s;
  s.idle_timeout = 1s;
  return cms::build_http_client(s, [](const std::string&) { return std::optional<std::string>(); });
}

struct CmsTest : ::testing::Test {
  void SetUp() override {
    fake.edit([](fake_cms::Scenario& s) { s.playlist = nlohmann::json::parse(kPlaylist); });
    fake.add_player({{"ActivationCode", "ABC1234"}, {"Id", 41}, {"IsEnabled", true}, {"Name", "Lobby"}});
    ASSERT_TRUE(fake.start());
  }
  shell::Runtime rt{1, 4};
  FakeCms fake;
  cms::HttpClient http = short_client();
};

std::string outcome(const std::expected<cms::PlaylistFetch, std::string>& r) {
  if (!r) return r.error();
  if (auto* u = std::get_if<cms::playlist_fetch::Updated>(&*r)) return "Updated " + std::to_string(u->playlist.Id);
  if (std::holds_alternative<cms::playlist_fetch::NotModified>(*r)) return "NotModified";
  return "Rebuild";
}

}  // namespace

TEST_F(CmsTest, FetchPlaylistMapsEveryStatus) {
  struct Case {
    Reply reply;
    std::string expected;  // the outcome, or the start of the error text
  };
  const Case cases[] = {
      {Reply{}, "Updated 7"},
      {Reply{.status = 304, .body = ""}, "NotModified"},
      {Reply{.status = 205, .body = ""}, "Rebuild"},
      {Reply{.status = 204, .body = ""}, "GetPlaylist: HTTP 204"},
      {Reply{.status = 302, .body = ""}, "GetPlaylist: HTTP 302"},
      {Reply{.status = 404}, "GetPlaylist: HTTP 404"},
      {Reply{.status = 500, .body = "oops"}, "GetPlaylist: HTTP 500"},
      {Reply{.body = "{not json"}, "Playlist body: "},
      {Reply{.body = std::string(kPlaylist) + " x"}, "Playlist body: "},
      {Reply{.body = R"({"Id":7})"}, "Playlist body: "},
      {Reply{.body = kPlaylist, .cut_after = 20}, "Playlist body: request or response body error"},
      {Reply{.head_delay = 1500ms}, "GetPlaylist: error sending request for url ("},
  };
  for (const auto& c : cases) {
    fake.clear_replies();
    Reply r = c.reply;
    r.times = 1;
    fake.on_action("GetPlaylistHtml", r);
    auto got = outcome(run_task(rt, cms::get_playlist_html(rt, http, fake.root_url(), "ABC1234")));
    EXPECT_TRUE(got.starts_with(c.expected)) << "expected " << c.expected << ", got " << got;
  }
}

TEST_F(CmsTest, RequestsHaveTheExactShape) {
  run_task(rt, cms::get_playlist_html(rt, http, fake.root_url(), "ABC1234"));
  const auto url = fake.root_url() + "api/Player/GetPlaylistHtmlModified?lastModification=2024-05-01T10%3A00%3A00";
  run_task(rt, cms::fetch_playlist(rt, http, url, "ABC1234"));
  run_task(rt, cms::get_player(rt, http, fake.root_url(), "ABC1234"));
  run_task(rt, cms::get_new_player(rt, http, fake.root_url()));

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].target, "/api/Player/GetPlaylistHtml");
  EXPECT_EQ(all[1].target, "/api/Player/GetPlaylistHtmlModified?lastModification=2024-05-01T10%3A00%3A00");
  EXPECT_EQ(all[2].target, "/api/Player/GetPlayer");
  EXPECT_EQ(all[3].target, "/api/Player/GetNewPlayer");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].method, "GET");
    EXPECT_EQ(all[i].header("ActivationCode"), "ABC1234");
    EXPECT_EQ(all[i].header("cache-control"), "no-cache");
    EXPECT_EQ(all[i].header("User-Agent"), "QVPlayer/1.78.8");
  }
  EXPECT_FALSE(all[3].header("ActivationCode"));
  EXPECT_FALSE(all[3].header("cache-control"));
}

TEST_F(CmsTest, PlayerRequestsCarryStatusBesideTheirTexts) {
  auto ok = run_task(rt, cms::get_player(rt, http, fake.root_url(), "ABC1234"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->Id, 41);
  EXPECT_TRUE(ok->IsEnabled);

  auto fresh = run_task(rt, cms::get_new_player(rt, http, fake.root_url()));
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_FALSE(fresh->ActivationCode.empty());

  auto unknown = run_task(rt, cms::get_player(rt, http, fake.root_url(), "NOPE"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().text,
            "GetPlayer: HTTP status client error (404 Not Found) for url (" + fake.root_url() + "api/Player/GetPlayer)");

  fake.on_action("GetNewPlayer", Reply{.status = 500, .times = 1});
  auto failed = run_task(rt, cms::get_new_player(rt, http, fake.root_url()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_TRUE(failed.error().text.starts_with("GetNewPlayer: HTTP status server error (500 Internal Server Error)"));

  fake.on_action("GetPlayer", Reply{.body = R"({"Id":1})", .times = 1});
  auto bad_body = run_task(rt, cms::get_player(rt, http, fake.root_url(), "ABC1234"));
  ASSERT_FALSE(bad_body);
  EXPECT_FALSE(bad_body.error().status);
  EXPECT_TRUE(bad_body.error().text.starts_with("GetPlayer body: ")) << bad_body.error().text;

  fake.on_action("GetPlayer", Reply{.head_delay = 1500ms, .times = 1});
  auto slow = run_task(rt, cms::get_player(rt, http, fake.root_url(), "ABC1234"));
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().status);
  EXPECT_TRUE(slow.error().text.starts_with("GetPlayer: error sending request")) << slow.error().text;
  EXPECT_NE(slow.error().text.find("timed out"), std::string::npos) << slow.error().text;

  // A code that cannot be a header value fails as a send failure, and nothing is sent.
  fake.clear_requests();
  auto injected = run_task(rt, cms::get_player(rt, http, fake.root_url(), "ABC\r\nX: 1"));
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().text.starts_with("GetPlayer: error sending request")) << injected.error().text;
  EXPECT_TRUE(fake.requests().empty());
}
