/*
 * Tests the asset download stage against a local file server. They cover: how fetch::part_path
 * names temporary files; the JSON form of AssetStatus; each outcome and error of fetch_asset; and
 * whole runs of download_assets and sync_assets. The fetch_asset checks include digest checks,
 * mismatch handling, the placeholder refusal and request headers. The whole-run tests check
 * parallelism, ordered status events, counts and log lines, plus how a DownloadRoom holds back
 * files that cannot fit. Helpers upper-case digests, place old files and look for leftover ".part"
 * files after each run.
 */
#include "sync/assets.h"

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "fetch/download.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/log_lines.h"
#include "support/recording_sink.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "sync/file_server.h"
#include "util/digest.h"

namespace fs = std::filesystem;
using content_sync::AssetOutcome;
using content_sync::AssetStatus;
using content_sync::fetch_asset;
using fake_cms::Reply;
using testing_support::read_file;

namespace {

// Log target whose lines LogLines captures in the tests below.
constexpr std::string_view kTarget = "vorlinax_app_lib::assets";

// ASCII upper-casing, applied byte by byte through unsigned char so that std::toupper never
// receives a negative value. Cases pass md5_hex's digest as is or upper-cased, and the error texts
// print the computed digest upper-cased.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Creates the parent folders first so that an "old" file can be placed at any destination before a
// fetch.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// No temporary file anywhere below dir.
bool no_part_files(const fs::path& dir) {
  // Walks every entry below dir; any ".part" file means a temporary download was left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".part") return false;
  return true;
}

}  // namespace

// Only the last extension of the file name is replaced, and a name without one gets ".part"
// appended. For "promo.final.html" this gives "promo.final.part". A leading-dot name such as
// ".tpl" counts as having no extension, "photo." loses its trailing dot, and dots in folder names
// ("v1.2") are ignored.
TEST(PartPath, TheExtensionGivesWayToPart) {
  EXPECT_EQ(fetch::part_path("/s/12/index.html"), fs::path("/s/12/index.part"));
  EXPECT_EQ(fetch::part_path("/s/12/slide"), fs::path("/s/12/slide.part"));
  EXPECT_EQ(fetch::part_path("/s/12/promo.final.html"), fs::path("/s/12/promo.final.part"));
  EXPECT_EQ(fetch::part_path("/s/.tpl"), fs::path("/s/.tpl.part"));
  EXPECT_EQ(fetch::part_path("/s/photo."), fs::path("/s/photo.part"));
  EXPECT_EQ(fetch::part_path("/s/v1.2/file"), fs::path("/s/v1.2/file.part"));
}

// The dumped text keeps the field order, with "phase" first.
TEST(AssetStatusJson, KeysInTheirOrder) {
  EXPECT_EQ((AssetStatus{AssetStatus::Running{3, 42, "template:12/index.html"}}.to_json().dump()),
            R"({"phase":"running","done":3,"total":42,"what":"template:12/index.html"})");
  EXPECT_EQ((AssetStatus{AssetStatus::Done{5, 2, 1}}.to_json().dump()),
            R"({"phase":"done","downloaded":5,"skipped":2,"failed":1})");
}

namespace {

// fetch_asset is handed the server's HTTP client (http.second) and a URL on the same server. The
// slides folder is a temporary directory, and log lines of kTarget are recorded.
struct FetchAssetTest : ::testing::Test {
  sync_test::FileServer server;
  testing_support::TempDir slides;
  testing_support::LogLines log{kTarget};

  // By default a fetch has no expected digest, is not optional and uses the standard placeholder
  // digest.
  std::expected<AssetOutcome, std::string> fetch(const std::string& path, const fs::path& dest, const std::string& label,
                                                 std::optional<std::string> md5 = std::nullopt, bool optional = false,
                                                 std::string_view placeholder = content_sync::kPlaceholderMd5) {
    return fetch_asset(server.http.second, server.url(path), dest, label, md5, optional, placeholder);
  }
};

}  // namespace

TEST_F(FetchAssetTest, Outcomes) {
  const std::string body = "<html>new</html>";
  const std::string md5 = util::md5_hex(body);
  struct Case {
    std::string name;
    std::string label;
    std::optional<std::string> md5;
    bool optional = false;
    std::optional<Reply> reply;         // how the server answers; none: the body
    std::optional<std::string> old;     // a file already in place
    std::optional<AssetOutcome> outcome;
    std::string error_start;            // when no outcome: the error's beginning ({url} is filled in)
    std::optional<std::string> after;   // the file in place afterwards; none: no file
    std::size_t requests = 1;
  };
  // A digest that no body in these cases has, used to force a mismatch.
  const std::string wrong = "0123456789ABCDEF0123456789ABCDEF";
  // The rows follow a pattern. A file in place is kept without a request when the digest matches
  // or none is given. A mismatching attachment is rejected, while a mismatching template or module
  // is kept out. A mismatch whose bytes equal the file in place is accepted as present, with one
  // warning. Cut and empty bodies never replace anything, unless the digest is that of the empty
  // body.
  const Case cases[] = {
      {"present, digest in lower case", "template:1/a.html", md5, false, {}, body, AssetOutcome::AlreadyPresent, "", body, 0},
      {"present without digest keeps a stale copy", "template:1/a.html", {}, false, {}, "old", AssetOutcome::AlreadyPresent, "", "old", 0},
      {"present but stale", "template:1/a.html", upper(md5), false, {}, "old", AssetOutcome::Downloaded, "", body},
      {"fresh download", "template:1/a.html", upper(md5), false, {}, {}, AssetOutcome::Downloaded, "", body},
      {"optional answered 404", "template-atlas:1/a_atlas_1.png", {}, true, Reply{.status = 404}, {}, AssetOutcome::OptionalMissing, "", {}},
      {"optional answered 500", "template-atlas:1/a_atlas_1.png", {}, true, Reply{.status = 500}, {}, {},
       "GET {url}: HTTP status server error (500 Internal Server Error) for url ({url})", {}},
      {"template answered 404", "template:1/a.html", upper(md5), false, Reply{.status = 404}, {}, {},
       "GET {url}: HTTP status client error (404 Not Found) for url ({url})", {}},
      {"attachment mismatch rejected", "attachment:1/40", wrong, false, {}, "old", {},
       "asset attachment:1/40: md5 mismatch (want " + wrong + ", got " + upper(md5) + "); rejected", "old"},
      {"template mismatch never replaces a present file", "template:1/a.html", wrong, false, {}, "old", {},
       "asset template:1/a.html: md5 mismatch (want " + wrong + ", got " + upper(md5) + "); kept the file in place",
       "old"},
      {"template mismatch served once is asked for again", "template:1/a.html", wrong, false, {}, {}, {},
       "asset template:1/a.html: md5 mismatch (want " + wrong + ", got " + upper(md5) + "); asked for again at the next pass",
       {}},
      {"module mismatch served once is asked for again", "module:7/m.html", wrong, false, {}, {}, {},
       "asset module:7/m.html: md5 mismatch (want " + wrong + ", got " + upper(md5) + "); asked for again at the next pass",
       {}},
      {"mismatch with the same bytes as the file in place", "template:1/a.html", wrong, false, {}, body,
       AssetOutcome::AlreadyPresent, "", body},
      {"body cut in the middle", "template:1/a.html", {}, false, Reply{.cut_after = 5}, {}, {}, "stream {url}: ", {}},
      {"body cut keeps the old file", "attachment:1/41", upper(md5), false, Reply{.cut_after = 5}, "old", {},
       "stream {url}: ", "old"},
      {"empty body", "template:1/a.html", {}, false, Reply{.body = ""}, {}, {}, "asset template:1/a.html: empty body; not kept", {}},
      {"empty body with a wrong digest", "module:7/m.html", wrong, false, Reply{.body = ""}, {}, {},
       "asset module:7/m.html: empty body; not kept", {}},
      {"empty body that is what the digest says", "template:1/a.html", util::md5_hex(""), false, Reply{.body = ""}, {},
       AssetOutcome::Downloaded, "", ""},
  };
  // Gives every case its own URL and destination ("html-template/f1.html", "slides/1/a.html", and
  // so on), so hits and files from earlier cases cannot leak into later ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("html-template/f{}.html", ++n);
    const fs::path dest = slides / std::to_string(n) / "a.html";
    server.put(path, body);
    // An override reply changes the status, body or stream for this path only; without one, the
    // server answers with body.
    if (c.reply) server.cms.on("/" + path, *c.reply);
    if (c.old) write(dest, *c.old);
    auto r = fetch(path, dest, c.label, c.md5, c.optional);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      const std::string url = server.url(path);
      std::string want = c.error_start;
      // Fills every "{url}" in turn; 5 is the length of "{url}".
      for (std::size_t at; (at = want.find("{url}")) != std::string::npos;) want.replace(at, 5, url);
      // Only the beginning is compared; for a cut stream, the text after "stream {url}: " is not
      // fixed by the table.
      EXPECT_TRUE(r.error().starts_with(want)) << r.error() << "\nwanted: " << want;
    }
    if (c.after)
      EXPECT_EQ(read_file(dest), *c.after);
    else
      EXPECT_FALSE(fs::exists(dest));
    // Zero requests only for the two cases where a file in place is accepted without asking the
    // server. The case that accepts the same bytes despite a mismatch still made its one request.
    EXPECT_EQ(server.hits(path), c.requests);
  }
  // Holds across every case, including failures such as cut bodies and rejected digests.
  EXPECT_TRUE(no_part_files(slides.path()));
  // The accepted mismatch is the only warning, with the CMS's digest as wanted.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning asset template:1/a.html: md5 mismatch (want " + wrong + ", got " + upper(md5) +
                                 ") \u2014 accepting bytes anyway (likely stale CMS/CDN copy)"}));
}

// A template whose digest never matches is asked for until the CMS has served the same bytes
// twice; then it is kept and not asked for again. An empty answer is never kept.
TEST_F(FetchAssetTest, AMismatchingTemplateIsTakenOnlyOnceTheSameBytesCameTwice) {
  const std::string wrong = "0123456789ABCDEF0123456789ABCDEF";
  // Shared by every get() call below, so each answer can be compared with earlier ones for the
  // same asset.
  content_sync::AssetMemory memory;
  const fs::path dest = slides / "1" / "t.html";
  auto get = [&] {
    return fetch_asset(server.http.second, server.url("t.html"), dest, "template:1/t.html", wrong, false,
                       content_sync::kPlaceholderMd5, {}, &memory);
  };
  // Trace of six calls: empty, empty, "stale a", "stale b", "stale b", then a call that finds the
  // kept file. These give five requests, because the last call does not ask the server.
  server.put("t.html", "");
  EXPECT_FALSE(get());
  EXPECT_FALSE(get());  // empty twice: still nothing
  EXPECT_FALSE(fs::exists(dest));
  server.put("t.html", "<html>stale a</html>");
  EXPECT_FALSE(get());
  server.put("t.html", "<html>stale b</html>");  // another body: not the same twice
  EXPECT_FALSE(get());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(get(), AssetOutcome::Downloaded);
  EXPECT_EQ(read_file(dest), "<html>stale b</html>");
  EXPECT_EQ(get(), AssetOutcome::AlreadyPresent);
  EXPECT_EQ(server.hits("t.html"), 5u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// The placeholder digest is set to that of the served body, so every answer is the placeholder. It
// is refused for an optional atlas without a digest, for an attachment whose own digest matches,
// and for a template with another digest. In each case the error prints the placeholder digest
// upper-cased.
TEST_F(FetchAssetTest, ThePlaceholderIsRefusedForEveryKindBeforeTheDigestPolicy) {
  const std::string png = "placeholder png";
  const std::string placeholder = upper(util::md5_hex(png));
  server.put("img.png", png);
  for (const auto& [label, md5, optional] :
       {std::tuple<std::string, std::optional<std::string>, bool>{"template-atlas:1/x_atlas_1.png", std::nullopt, true},
        {"attachment:1/40", util::md5_hex(png), false},
        {"template:1/x.png", std::string("00000000000000000000000000000000"), false}}) {
    // A file without a digest is kept once present, so the atlas starts without one.
    const fs::path dest = slides / "x.png";
    // Where a digest is given, an older file is placed first to show that the refusal leaves it
    // untouched.
    if (md5) write(dest, "older file");
    auto r = fetch("img.png", dest, label, md5, optional, util::md5_hex(png));
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(),
              fmt::format("asset {}: CMS returned the known-placeholder PNG ({}); refusing to save", label, placeholder));
    if (md5)
      EXPECT_EQ(read_file(dest), "older file");
    else
      EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_TRUE(no_part_files(slides.path()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FetchAssetTest, SendsNoCacheHeadersAndNoActivationCode) {
  server.put("m/a.html", "x");
  ASSERT_TRUE(fetch("m/a.html", slides / "a.html", "module:1/a.html"));
  auto reqs = server.cms.requests_to("/m/a.html");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
  EXPECT_EQ(reqs[0].header("pragma"), "no-cache");
  EXPECT_FALSE(reqs[0].header("ActivationCode"));
}

// Each error text starts with the failing step, and the step names the path it worked on.
TEST_F(FetchAssetTest, OwnFileErrorsNameTheirStep) {
  server.put("a.html", "body");
  // The parent is a file.
  write(slides / "blocker", "");
  // Creating folders fails because "blocker" is a regular file.
  auto mkdir = fetch("a.html", slides / "blocker" / "a.html", "template:1/a.html");
  ASSERT_FALSE(mkdir);
  EXPECT_TRUE(mkdir.error().starts_with("mkdir " + (slides / "blocker").string() + ": ")) << mkdir.error();

  // The temporary name is taken by a folder.
  fs::create_directories(slides / "c" / "a.part");
  auto create = fetch("a.html", slides / "c" / "a.html", "template:1/a.html");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(), "create " + (slides / "c" / "a.part").string() + ": Is a directory");

  // The target is a folder: the complete temporary file stays for the next try.
  fs::create_directories(slides / "r" / "a.html" / "inner");
  // The digest matches "body", so the temporary file is complete before the rename fails; it is
  // checked below.
  auto rename = fetch("a.html", slides / "r" / "a.html", "template:1/a.html", util::md5_hex("body"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "rename: Is a directory");
  EXPECT_EQ(read_file(slides / "r" / "a.part"), "body");
}

namespace {

// The app runs on the server's runtime and is given the server's HTTP client. The sink records
// each emitted event, and job() places each destination at the same relative path under slides.
struct AssetStageTest : ::testing::Test {
  sync_test::FileServer server;
  testing_support::TempDir slides;
  shell::App app{server.rt};
  testing_support::RecordingSink sink;
  testing_support::LogLines log{kTarget};

  AssetStageTest() { app.manage<cms::HttpClient>(server.http); }

  content_sync::AssetJob job(const std::string& path, const std::string& label,
                             std::optional<std::string> md5 = std::nullopt, bool optional = false) {
    return {server.url(path), slides / path, label, std::move(md5), optional};
  }
  // Drives download_assets to completion on the runtime before returning.
  void run(std::vector<content_sync::AssetJob> jobs) {
    testing_support::run_task(*server.rt, content_sync::download_assets(app, sink, std::move(jobs)));
  }
  // The "what" of each running event, in the order the events were emitted.
  std::vector<std::string> running_labels() const {
    std::vector<std::string> out;
    for (const auto& e : sink.of("qv:asset-status"))
      if (e["phase"] == "running") out.push_back(e["what"]);
    return out;
  }
};

}  // namespace

// Ten jobs whose responses each wait 300 ms, so downloads overlap. The peak must stay within
// kAssetTasks and above one, which shows the downloads run in parallel. Eleven events means ten
// running events plus one done event.
TEST_F(AssetStageTest, NeverMoreThanEightDownloadsAtOnce) {
  std::vector<content_sync::AssetJob> jobs;
  for (int i = 0; i < 10; ++i) {
    const std::string path = fmt::format("html-template/t{}.html", i);
    server.put(path, "t");
    server.cms.on("/" + path, Reply{.head_delay = std::chrono::milliseconds(300)});
    jobs.push_back(job(path, fmt::format("template:{}/t.html", i)));
  }
  run(std::move(jobs));
  EXPECT_LE(server.cms.peak_in_flight(), content_sync::kAssetTasks);
  EXPECT_GT(server.cms.peak_in_flight(), 1u);
  const auto events = sink.of("qv:asset-status");
  ASSERT_EQ(events.size(), 11u);
  // The ninth-index event is the tenth running event, with done equal to total. Its key order
  // differs from the raw event text checked next.
  EXPECT_EQ(events[9].dump(), R"({"done":10,"phase":"running","total":10,"what":"template:9/t.html"})");
  EXPECT_EQ(sink.events().back(), R"(qv:asset-status {"phase":"done","downloaded":10,"skipped":0,"failed":0})");
}

// "slow.html" starts first but answers last, yet the running events still follow the job order,
// with done going 1, 2, 3, 4. The present file and the optional atlas, which the server lacks,
// count as skipped; the 404 counts as failed and is the only warning.
TEST_F(AssetStageTest, ResultsAreCountedAndAnnouncedInStartOrder) {
  server.put("slow.html", "slow");
  server.cms.on("/slow.html", Reply{.head_delay = std::chrono::milliseconds(500)});
  server.put("present.html", "p");
  write(slides / "present.html", "p");
  server.put("broken.html", "b");
  server.cms.on("/broken.html", Reply{.status = 404});
  run({job("slow.html", "template:1/slow.html"), job("present.html", "template:2/present.html"),
       job("images/a_atlas_1.png", "template-atlas:1/a_atlas_1.png", std::nullopt, true),
       job("broken.html", "template:3/broken.html")});

  EXPECT_EQ(running_labels(), (std::vector<std::string>{"template:1/slow.html", "template:2/present.html",
                                                        "template-atlas:1/a_atlas_1.png", "template:3/broken.html"}));
  const auto events = sink.of("qv:asset-status");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i]["done"], i + 1);
  EXPECT_EQ(sink.events().back(), R"(qv:asset-status {"phase":"done","downloaded":1,"skipped":2,"failed":1})");
  const std::string broken = server.url("broken.html");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "info asset sync: 4 files queued",
                fmt::format("warning asset template:3/broken.html: GET {0}: HTTP status client error (404 Not Found) for url ({0})",
                            broken),
                "info asset sync done: downloaded=1 skipped=2 failed=1"}));
}

// With zero jobs the stage still emits the done event and both log lines.
TEST_F(AssetStageTest, AnEmptyListStillReportsItsEnd) {
  run({});
  EXPECT_EQ(sink.events(),
            (std::vector<std::string>{R"(qv:asset-status {"phase":"done","downloaded":0,"skipped":0,"failed":0})"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info asset sync: 0 files queued",
                                                   "info asset sync done: downloaded=0 skipped=0 failed=0"}));
}

// XDG_DATA_HOME points into the temporary folder, so sync_assets writes below
// <temp>/io.orvanteel.player/slides. The database and config are given to the app, and the
// attachment is served under "40-<full digest>.svg".
TEST_F(AssetStageTest, APassFromTheMirrorThenAnUnchangedPassDownloadsNothing) {
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  env.set("XDG_DATA_HOME", slides.path().string());
  const fs::path dir = slides / "io.orvanteel.player" / "slides";
  const std::string page = "<html>welcome</html>";
  const std::string logo = "<svg/>";
  const std::string logo_md5 = util::md5_hex(logo);
  server.put("html-template/welcome.html", page);
  server.cms.edit([&](fake_cms::Scenario& s) { s.images["40-" + logo_md5 + ".svg"] = logo; });
  {
    testing_support::DbFile f;
    f.sql(fmt::format(R"(
      INSERT INTO Composition (Id, FileName, Hash) VALUES (5, 'welcome.html', '{}');
      INSERT INTO Message (Id, CompositionId) VALUES (101, 5);
      INSERT INTO Attachment (Id, MessageId, Path, Hash) VALUES (40, 101, 'uploads/logo.svg', '{}');
    )", upper(util::md5_hex(page)), logo_md5));
    // The database is moved into the app inside this block, before the DbFile goes out of scope.
    app.manage<db::Db>(std::move(f.db));
  }
  app::Config config;
  config.base_url = config.cms_url = server.cms.root_url();
  app.manage<app::Config>(config);

  auto first = testing_support::run_task(*server.rt, content_sync::sync_assets(app, sink));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(dir / "101" / "welcome.html"), page);
  // Saved under the first eight characters of the digest.
  EXPECT_EQ(read_file(dir / "101" / ("40-" + logo_md5.substr(0, 8) + ".svg")), logo);
  EXPECT_TRUE(log.contains("info asset sync done: downloaded=2 skipped=1 failed=0"));  // the atlas is missing

  server.cms.clear_requests();
  auto second = testing_support::run_task(*server.rt, content_sync::sync_assets(app, sink));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(log.contains("info asset sync done: downloaded=0 skipped=3 failed=0"));
  // The template and the attachment are in place with matching digests and are not asked for. The
  // optional atlas, skipped in the first pass, is asked for again.
  EXPECT_EQ(server.cms.requests().size(), 1u);  // only the atlas is asked for again
}

// A replacement that does not fit the room is refused before its body is written, and while
// nothing is freed no download starts again, for an hour; the old file stays. Said once.
TEST_F(AssetStageTest, AFileThatCannotFitIsNotFetchedAgainUntilRoomIsFreedOrAnHourHasPassed) {
  // The fake disk reports room bytes free, and the clock only moves when the steps move it. The
  // 1000-byte video cannot fit into 100 bytes.
  std::uint64_t room = 100;  // bytes free, as the fake file system tells
  auto now = std::chrono::steady_clock::time_point{};
  app.manage<content_sync::DownloadRoom>([&](const fs::path&) { return std::optional<std::uint64_t>(room); },
                                         [&] { return now; });
  const std::string big(1000, 'v'), small = "s";
  server.put("big.mp4", big);
  server.put("small.png", small);
  write(slides / "big.mp4", "old video");
  auto jobs = [&] {
    return std::vector{job("small.png", "attachment:1/3"), job("big.mp4", "attachment:1/2", util::md5_hex(big))};
  };
  const std::string said = "no room on the disk; downloads wait until a file is freed or an hour has passed";
  auto said_times = [&] {
    return std::ranges::count_if(log.lines(), [&](const std::string& l) { return l.find(said) != std::string::npos; });
  };

  run(jobs());
  // The first pass asks once and refuses before writing the body; the small file still arrives.
  EXPECT_EQ(server.hits("big.mp4"), 1u);
  EXPECT_EQ(read_file(slides / "small.png"), small);  // what fits still comes
  EXPECT_EQ(read_file(slides / "big.mp4"), "old video");
  EXPECT_TRUE(no_part_files(slides.path()));
  EXPECT_EQ(said_times(), 1);

  struct Step {
    std::string what;
    std::uint64_t room;
    std::chrono::minutes later;
    std::size_t big_hits;  // after the step's pass
  };
  // Clock offsets after each step: 30, 31, 61 and 62 minutes. At 31 minutes, 2000 free bytes would
  // hold the body but do not release the hold. At 61 minutes the hour has passed, so the file is
  // asked for and refused again. At 62 minutes, 2<<20 (2,097,152) more free bytes release the
  // hold.
  const Step steps[] = {
      {"nothing freed", 100, std::chrono::minutes(30), 1},
      {"a little freed, not a file", 2000, std::chrono::minutes(1), 1},
      {"an hour has passed", 100, std::chrono::minutes(30), 2},
      {"a file freed", 100 + (2 << 20), std::chrono::minutes(1), 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    room = s.room;
    now += s.later;
    run(jobs());
    EXPECT_EQ(server.hits("big.mp4"), s.big_hits);
  }
  EXPECT_EQ(read_file(slides / "big.mp4"), big);
  EXPECT_EQ(said_times(), 2);  // at the first refusal, and again after the hour
}

// A length far beyond a roomy disk (a liar) is refused for that file alone: the files after it
// come, in this pass and the next, and it is not asked for again until an hour has passed.
TEST_F(AssetStageTest, ALengthTooLargeForTheRoomHoldsBackThatFileAlone) {
  // 33 GiB free, while the server announces 10^15 bytes for a five-byte body.
  const std::uint64_t room = 33ull << 30;
  auto now = std::chrono::steady_clock::time_point{};
  app.manage<content_sync::DownloadRoom>([&](const fs::path&) { return std::optional<std::uint64_t>(room); },
                                         [&] { return now; });
  server.put("liar.mp4", "hello");
  server.cms.on("/liar.mp4", Reply{.announced = 1'000'000'000'000'000});
  write(slides / "liar.mp4", "old video");
  // Files queued after the liar; each pass may add one.
  std::vector<std::string> files = {"after.png"};
  auto jobs = [&] {
    std::vector js{job("liar.mp4", "attachment:1/2", util::md5_hex("hello"))};
    for (const auto& f : files) js.push_back(job(f, "attachment:1/" + f));
    return js;
  };
  // Clock offsets are 0, 5 and 65 minutes, so the liar is asked for again only at the third pass.
  const struct {
    std::string what;
    std::string file;  // a new file in the list, after the liar
    std::chrono::minutes later;
    std::size_t liar_hits;
  } passes[] = {{"first pass", "after.png", {}, 1}, {"next pass", "new.png", std::chrono::minutes(5), 1},
                {"an hour later", "late.png", std::chrono::minutes(60), 2}};
  for (const auto& p : passes) {
    SCOPED_TRACE(p.what);
    // The first pass's file is already in the list, so it is not added twice.
    if (p.file != files.back()) files.push_back(p.file);
    // Each body is its own file name, so the read-back below can compare against p.file.
    server.put(p.file, p.file);
    now += p.later;
    run(jobs());
    EXPECT_EQ(server.hits("liar.mp4"), p.liar_hits);
    EXPECT_EQ(read_file(slides / p.file), p.file);
    EXPECT_EQ(read_file(slides / "liar.mp4"), "old video");
  }
  // Refusing this file alone is separate from the disk-wide wait that the previous test logs.
  EXPECT_FALSE(log.contains("no room on the disk"));
  const auto refused = std::ranges::count_if(log.lines(), [](const std::string& l) {
    return l.find("asset attachment:1/2: stream") != std::string::npos &&
           l.find("(1000000000000000 bytes); not asked for again until there is room for it or an hour has passed") !=
               std::string::npos;
  });
  EXPECT_EQ(refused, 2);  // once per refusal, not at each pass
  EXPECT_TRUE(no_part_files(slides.path()));
}
