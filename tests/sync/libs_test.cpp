/*
 * Tests the library-file step against a loopback file server. read_manifest turns a JSON list into
 * entries with a filename and an optional hash. The step fetches "libs/materials.json" into
 * slides/libs and "libs/fonts.json" into slides/fonts, then fetches each file those lists name.
 * The fixture points XDG_DATA_HOME at a temporary folder so the slides folder lands there, and
 * registers a Config and the server's HTTP client with the App. run() drives the step's task to
 * completion on the server's runtime, and the captured log lines under the step's target show what
 * was logged.
 */
#include "sync/libs.h"

#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/env_guard.h"
#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "sync/file_server.h"
#include "util/digest.h"
#include "util/quoted.h"

namespace fs = std::filesystem;
using fake_cms::Reply;
using testing_support::read_file;
using testing_support::run_task;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::libs";

// Turns a digest into upper case so the manifest's hash differs in case from the one computed over
// the file; the step is expected to accept it. The cast to unsigned char keeps std::toupper
// defined for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Members are built in declaration order: the environment guard exists before the server, and app
// is built from server.rt, so server must stay declared above app.
struct LibsTest : ::testing::Test {
  testing_support::TempDir home;
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  sync_test::FileServer server;
  shell::App app{server.rt};
  testing_support::LogLines log{kTarget};
  fs::path slides;

  // XDG_DATA_HOME is set before the step runs so the data folder resolves under the temporary
  // home; slides is that resolved path.
  LibsTest() {
    env.set("XDG_DATA_HOME", home.path().string());
    slides = home.path() / "io.orvanteel.player" / "slides";
    app::Config config;
    config.cms_url = server.cms.root_url();
    app.manage<app::Config>(config);
    app.manage<cms::HttpClient>(server.http);
  }

  // jquery.js carries the upper-case MD5 of its body "jq". site.css has a null hash and an extra
  // key, which the reader ignores. The fonts list gives a bare filename whose file is served under
  // "libs/".
  void serve_standard_lists() {
    server.put("libs/materials.json",
               R"([{"filename": "jquery.js", "hash": ")" + upper(util::md5_hex("jq")) +
                   R"("}, {"filename": "css/site.css", "hash": null, "extra": 1}])");
    server.put("libs/jquery.js", "jq");
    server.put("libs/css/site.css", "body{}");
    server.put("libs/fonts.json", R"([{"filename": "Inter.woff2"}])");
    server.put("libs/Inter.woff2", "font bytes");
  }

  std::expected<void, std::string> run() { return run_task(*server.rt, content_sync::sync_library_files(app)); }
};

}  // namespace

TEST(Manifest, ReadsFilenameAndAnOptionalHash) {
  auto list = content_sync::read_manifest(R"([{"filename": "a.js"}, {"filename": "b.js", "hash": null},
                                              {"filename": "c.js", "hash": "ab", "size": 3}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].hash);
  EXPECT_FALSE((*list)[1].hash);
  EXPECT_EQ((*list)[2].hash, "ab");
  // Rejected inputs: an entry without filename, an object instead of a list, a numeric filename, a
  // null entry, and text that is not JSON.
  for (const char* bad : {R"([{"hash": "ab"}])", R"({"filename": "a.js"})", R"([{"filename": 3}])", R"([null])", "<html>"})
    EXPECT_FALSE(content_sync::read_manifest(bad)) << bad;
}

TEST_F(LibsTest, FirstPassFetchesBothListsAndTheirFilesTheNextOnlyTheLists) {
  serve_standard_lists();
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(slides / "libs" / "jquery.js"), "jq");
  EXPECT_EQ(read_file(slides / "libs" / "css" / "site.css"), "body{}");
  EXPECT_EQ(read_file(slides / "fonts" / "Inter.woff2"), "font bytes");  // from "libs/" too
  EXPECT_TRUE(read_file(slides / "libs" / "materials.json").starts_with(R"([{"filename": "jquery.js")"));
  EXPECT_EQ(read_file(slides / "fonts" / "fonts.json"), R"([{"filename": "Inter.woff2"}])");
  EXPECT_TRUE(log.contains("info lib downloaded: jquery.js"));
  EXPECT_TRUE(log.contains("info lib downloaded: css/site.css"));
  EXPECT_TRUE(log.contains("info lib downloaded: Inter.woff2"));
  EXPECT_EQ(log.count("libs sync done"), 1u);

  // Present files (one matching its hash in upper case, two without a hash) cost no request.
  server.cms.clear_requests();
  ASSERT_TRUE(run());
  // Only the two lists are requested: jquery.js still matches its hash, and the two files without
  // a hash count as present just by existing.
  EXPECT_EQ(server.cms.requests().size(), 2u);
  EXPECT_EQ(log.count("lib downloaded"), 3u);

  // A file whose digest no longer matches is fetched again; one without a hash never is.
  std::ofstream(slides / "libs" / "jquery.js") << "stale";
  std::ofstream(slides / "libs" / "css" / "site.css") << "changed locally";
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(slides / "libs" / "jquery.js"), "jq");
  EXPECT_EQ(read_file(slides / "libs" / "css" / "site.css"), "changed locally");

  // A file the list drops stays.
  server.put("libs/materials.json", "[]");
  // With an empty materials list, the file it used to name is not deleted.
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::exists(slides / "libs" / "jquery.js"));
}

TEST_F(LibsTest, WithoutTheMaterialsListTheStepFailsAndTouchesNothing) {
  serve_standard_lists();
  // Failing to fetch the materials list fails the whole step, with the HTTP error text as its
  // error.
  server.cms.on("/libs/materials.json", Reply{.status = 404});
  auto r = run();
  ASSERT_FALSE(r);
  const std::string url = server.url("libs/materials.json");
  EXPECT_EQ(r.error(), fmt::format("HTTP status client error (404 Not Found) for url ({})", url));
  EXPECT_EQ(server.hits("libs/fonts.json"), 0u);
  EXPECT_FALSE(fs::exists(slides / "libs" / "jquery.js"));
  EXPECT_FALSE(log.contains("libs sync done"));
  // The fonts folder exists although the step failed before it asked for the fonts list.
  EXPECT_TRUE(fs::is_directory(slides / "fonts"));
}

TEST_F(LibsTest, WithoutTheFontListTheLibrariesStillSync) {
  serve_standard_lists();
  server.cms.on("/libs/fonts.json", Reply{.status = 404});
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(slides / "libs" / "jquery.js"), "jq");
  EXPECT_FALSE(fs::exists(slides / "fonts" / "fonts.json"));
  EXPECT_TRUE(log.contains("libs sync done"));
  // A missing fonts list is not even worth a warning line.
  EXPECT_EQ(log.count("warning"), 0u);
}

TEST_F(LibsTest, AnUnreadableListIsSkippedSilently) {
  serve_standard_lists();
  // A single entry without a filename spoils the whole list, so even the valid jquery.js entry is
  // neither fetched nor logged; the fonts list is still handled.
  server.put("libs/materials.json", R"([{"filename": "jquery.js"}, {"hash": "00"}])");
  ASSERT_TRUE(run());
  EXPECT_EQ(server.hits("libs/jquery.js"), 0u);
  EXPECT_FALSE(log.contains("jquery.js"));
  EXPECT_EQ(read_file(slides / "fonts" / "Inter.woff2"), "font bytes");
}

TEST_F(LibsTest, AFailedFileIsLoggedAndTheNextGoesOn) {
  server.put("libs/materials.json",
             R"([{"filename": "gone.js"}, {"filename": "cut.js"}, {"filename": "../../evil.js"}, {"filename": "ok.js"}])");
  server.put("libs/cut.js", std::string(64'000, 'c'));
  server.put("libs/ok.js", "ok");
  // The body is 64000 bytes and the server cuts it after 1000, so reading the body fails partway.
  server.cms.on("/libs/cut.js", Reply{.cut_after = 1000});
  ASSERT_TRUE(run());
  const std::string gone = server.url("libs/gone.js");
  EXPECT_TRUE(log.contains(fmt::format("warning lib gone.js: GET {0}: HTTP status client error (404 Not Found) for url ({0})", gone)));
  EXPECT_TRUE(log.contains("warning lib cut.js: error reading response body"));
  // A name that climbs out of the folder is refused before any request is made; the checks below
  // show that nothing was written outside and nothing was asked for.
  EXPECT_TRUE(log.contains("warning lib ../../evil.js: unsafe name"));
  EXPECT_EQ(read_file(slides / "libs" / "ok.js"), "ok");
  // A broken body leaves neither the file nor its temporary copy.
  EXPECT_FALSE(fs::exists(slides / "libs" / "cut.js"));
  // The temporary copy takes the name with a .part extension; it must be gone after the failure.
  EXPECT_FALSE(fs::exists(slides / "libs" / "cut.part"));
  EXPECT_FALSE(fs::exists(home.path() / "io.orvanteel.player" / "evil.js"));
  EXPECT_EQ(server.cms.requests_to("/evil.js").size(), 0u);
}
