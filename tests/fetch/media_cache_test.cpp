/*
 * Tests fetch_media and media_cache_file_name against a local file server. A cache file is named
 * by the SHA-256 hex of its URL plus an extension chosen by rule, and copies live under base/id. A
 * fetch downloads only when no copy exists or cache-busting is asked for. The fixture runs each
 * fetch to completion with run_task on the server's runtime and shares one MediaFetchLocks, so
 * concurrent fetches of one URL take turns. Later tests set byte bounds and check that the least
 * recently used copies go first, that copies under a reading guard are kept, and that oversized
 * downloads are stopped, removed and logged.
 */
#include "fetch/media_cache.h"

#include <atomic>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "sync/file_server.h"
#include "util/digest.h"

namespace fs = std::filesystem;
using fetch::fetch_media;
using fetch::media_cache_file_name;
using fetch::MediaFetchLocks;
using fake_cms::Reply;
using testing_support::run_task;
using testing_support::TempDir;

// The cases show the rule. The extension candidate is the last path segment after its last dot, or
// the whole segment when there is no dot, and the query is not stripped. It is kept only if it is
// at most 5 bytes of letters or digits; otherwise the extension is "bin".
TEST(MediaCacheFileName, Sha256OfTheUrlAndTheExtensionRule) {
  EXPECT_EQ(media_cache_file_name("/m", "7", "http://h/media/photo.JPG"),
            fs::path("/m/7/c7eb24a03a107f12bd6c5d532cd4142f8890a96cdfcf01e0ea14938ba96d1ba2.JPG"));
  // A URL ending in "/" leaves an empty candidate, so the name ends in a bare dot.
  EXPECT_EQ(media_cache_file_name("/m", "7", "http://h/"),
            fs::path("/m/7/ad8295a7a69d6f00bcbec158f753e9310e81a0ffc377dbe0d6d40de0b76d7142."));

  struct Case {
    std::string end;
    std::string ext;
  };
  const Case cases[] = {
      {"/photo.JPG", "JPG"},
      {"/archive.tar.gz", "gz"},
      {"/clip.mp4?v=2", "bin"},         // "?" and "=" are neither letters nor digits
      {"/video", "video"},              // no dot: the segment is its own candidate
      {"/download", "bin"},             // 8 bytes
      {"/page.html5x", "bin"},          // 6 bytes
      {"/a.b_c", "bin"},
      {"/x.caf\xC3\xA9", "caf\xC3\xA9"},  // 5 bytes, a Unicode letter
      {"/x.\xE2\x85\xAB", "\xE2\x85\xAB"},  // Roman numeral twelve: numeric (Nl)
      {"/x.a\xE0\xA4\xBE", "a\xE0\xA4\xBE"},  // a Devanagari vowel sign is Alphabetic, not a letter
      {"/x.\xE6\x97\xA5\xE6\x9C\xAC", "bin"},  // two letters, but 6 bytes
      {"/x.\xFF", "bin"},                        // not UTF-8
      {"/x.", ""},
  };
  // Each case checks both halves of the name: the first 64 characters must be the URL's SHA-256
  // hex, and the rest a dot plus the expected extension.
  for (const auto& c : cases) {
    const std::string url = "https://cdn.example/p" + c.end;
    const std::string name = media_cache_file_name("/m", "1", url).filename().string();
    EXPECT_EQ(name.substr(0, 64), util::sha256_hex(url)) << c.end;
    EXPECT_EQ(name.substr(64), "." + c.ext) << c.end;
  }
}

namespace {

struct MediaCacheTest : ::testing::Test {
  // The 100 000-byte clip is large enough to be cut or trickled partway through its body.
  sync_test::FileServer server{{{"media/photo.JPG", "jpeg bytes"}, {"media/clip.mp4", std::string(100'000, 'v')}}};
  TempDir base;
  MediaFetchLocks locks;

  // bust asks for a fresh download even when a copy already exists.
  std::expected<fs::path, std::string> fetch(const std::string& id, const std::string& url, bool bust = false) {
    return run_task(*server.rt, fetch_media(*server.rt, server.http, locks, base.path(), id, url, bust));
  }
  // Lists bare file names, so a test can check that a folder holds neither a copy nor a leftover
  // part file.
  std::vector<fs::path> files_in(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
};

}  // namespace

TEST_F(MediaCacheTest, DownloadsOnceThenAnswersFromDiskEvenOffline) {
  const std::string url = server.url("media/photo.JPG");
  auto first = fetch("12", url);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, media_cache_file_name(base.path(), "12", url));
  EXPECT_EQ(testing_support::read_file(*first), "jpeg bytes");

  // With the server stopped, a second fetch can succeed only from the disk copy, and the single
  // hit confirms that no second request was made.
  server.cms.stop();
  auto again = fetch("12", url);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server.hits("media/photo.JPG"), 1u);
}

TEST_F(MediaCacheTest, EachSubFolderKeepsItsOwnCopy) {
  const std::string url = server.url("media/photo.JPG");
  ASSERT_TRUE(fetch("1", url));
  ASSERT_TRUE(fetch("2", url));
  EXPECT_EQ(server.hits("media/photo.JPG"), 2u);
  // The same URL gives the same file name, and only the id folder differs, so each id needs its
  // own download.
  EXPECT_EQ(media_cache_file_name(base.path(), "1", url).filename(), media_cache_file_name(base.path(), "2", url).filename());
  EXPECT_TRUE(fs::exists(media_cache_file_name(base.path(), "2", url)));
}

TEST_F(MediaCacheTest, CacheBustingReplacesTheCopyAndAFailedOneKeepsIt) {
  const std::string url = server.url("media/photo.JPG");
  auto path = fetch("5", url);
  ASSERT_TRUE(path);
  // put changes the served bytes, and the busting fetch then overwrites the existing path in
  // place.
  server.put("media/photo.JPG", "newer bytes");
  ASSERT_TRUE(fetch("5", url, true));
  EXPECT_EQ(testing_support::read_file(*path), "newer bytes");

  // times = 1 fails only the next request. The earlier copy must survive the failed busting
  // download unchanged.
  server.cms.on("/media/photo.JPG", Reply{.status = 500, .times = 1});
  auto failed = fetch("5", url, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("GET " + url + ": HTTP status server error (500")) << failed.error();
  EXPECT_EQ(testing_support::read_file(*path), "newer bytes");
}

TEST_F(MediaCacheTest, FailuresTellTheRequestFromTheBodyAndLeaveNoFiles) {
  const std::string missing = server.url("media/none.png");
  auto not_found = fetch("3", missing);
  ASSERT_FALSE(not_found);
  // A 404 error names the URL twice: once in the GET prefix and once in the status text.
  EXPECT_EQ(not_found.error(), fmt::format("GET {0}: HTTP status client error (404 Not Found) for url ({0})", missing));
  EXPECT_TRUE(fs::is_directory(base.path() / "3"));  // the folder stays
  EXPECT_TRUE(files_in(base.path() / "3").empty());

  const std::string clip = server.url("media/clip.mp4");
  // cut_after ends the body at 50 000 of 100 000 bytes. This is reported as a stream error rather
  // than a request error, and the partial file is removed.
  server.cms.on("/media/clip.mp4", Reply{.cut_after = 50'000});
  auto cut = fetch("3", clip);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("stream " + clip + ": ")) << cut.error();
  EXPECT_TRUE(files_in(base.path() / "3").empty());

  // The client speaks http and https only.
  auto local = fetch("3", "file:///etc/passwd");
  ASSERT_FALSE(local);
  // A file: URL fails at the request stage, so no file is created.
  EXPECT_TRUE(local.error().starts_with("GET file:///etc/passwd: ")) << local.error();
  EXPECT_TRUE(files_in(base.path() / "3").empty());
}

TEST_F(MediaCacheTest, TheIdMustBeOnePlainSegment) {
  // Each of these ids is empty, a dot entry, or contains a separator, so it is rejected before any
  // request is made or any folder is created.
  for (std::string id : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto r = fetch(id, server.url("media/photo.JPG"));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid media id");
  }
  EXPECT_EQ(server.hits("media/photo.JPG"), 0u);
  EXPECT_TRUE(files_in(base.path()).empty());
}

TEST_F(MediaCacheTest, ConcurrentFetchesOfOneUrlTakeTurns) {
  const std::string url = server.url("media/clip.mp4");
  // The server sends 10 000 bytes every 20 ms, so one download takes about 200 ms and the
  // concurrent fetches overlap.
  server.cms.on("/media/clip.mp4", Reply{.trickle_piece = 10'000, .trickle_interval = std::chrono::milliseconds(20)});
  auto fetch_async = [&](bool bust) {
    return std::async(std::launch::async, [this, url, bust] { return fetch("9", url, bust); });
  };

  // Without cache-busting the first brings the copy and the others find it.
  std::vector<std::future<std::expected<fs::path, std::string>>> plain;
  for (int i = 0; i < 4; ++i) plain.push_back(fetch_async(false));
  for (auto& f : plain) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
  }
  // Four fetches give one hit, because the other three waited for the first and then found its
  // copy.
  EXPECT_EQ(server.hits("media/clip.mp4"), 1u);

  // With it each downloads in turn: never two writers on one temporary file.
  std::vector<std::future<std::expected<fs::path, std::string>>> busting;
  for (int i = 0; i < 3; ++i) busting.push_back(fetch_async(true));
  for (auto& f : busting) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
  }
  // The three busting fetches add three hits to the earlier one, for 4 in all.
  EXPECT_EQ(server.hits("media/clip.mp4"), 4u);
  EXPECT_EQ(testing_support::read_file(media_cache_file_name(base.path(), "9", url)), std::string(100'000, 'v'));
  EXPECT_EQ(files_in(base.path() / "9").size(), 1u);
}

namespace {

// A server whose answer never ends (no length, chunked), and one that announces its length.
class EndlessServer {
 public:
  // Binds an ephemeral loopback port before the listener thread starts, so url() is valid as soon
  // as the constructor returns.
  EndlessServer() {
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider always writes another 64 KiB piece and never signals done, so the body has
      // neither a length nor an end.
      res.set_chunked_content_provider("video/mp4", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'e');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      // 3 << 20 is 3 MiB, announced up front through the content length.
      res.set_content(std::string(3 << 20, 's'), "video/mp4");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EndlessServer() {
    // stop() releases listen_after_bind so that the join can return.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::uint64_t tree_bytes(const fs::path& dir) { return fetch::folder_bytes(dir); }

}  // namespace

namespace {

// 1 << 20 = 1 048 576 bytes.
constexpr std::uint64_t kMiB = 1 << 20;

// Sets a copy's last use seconds_ago, as a use long before would have left it.
void used_ago(const fs::path& copy, int seconds_ago) {
  // Sets the access time to now minus seconds_ago and leaves the modification time alone through
  // UTIME_OMIT. The tests below age copies this way.
  const timespec times[2] = {{std::time(nullptr) - seconds_ago, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0) << copy;
}

}  // namespace

TEST_F(MediaCacheTest, ANewCopyMakesRoomByRemovingTheCopiesUsedLeastRecently) {
  // Four files of 1 MiB each and one of 2.25 MiB.
  for (const char* name : {"one", "two", "three", "four"}) server.put(fmt::format("media/{}.bin", name), std::string(kMiB, 'm'));
  server.put("media/big.bin", std::string(2 * kMiB + kMiB / 4, 'b'));
  // Room for three copies of 1 MiB, not four.
  const fetch::MediaBounds bounds{.cache_bytes = 3 * kMiB + kMiB / 2, .percent_of_room = 100};
  const auto bring = [&](MediaFetchLocks& with, const std::string& id, const std::string& name) {
    return run_task(*server.rt, fetch_media(*server.rt, server.http, with, base.path(), id,
                                            server.url("media/" + name + ".bin"), false, nullptr, bounds));
  };
  const auto copy = [&](const std::string& id, const std::string& name) {
    return media_cache_file_name(base.path(), id, server.url("media/" + name + ".bin"));
  };
  ASSERT_TRUE(bring(locks, "1", "one"));
  ASSERT_TRUE(bring(locks, "1", "two"));
  ASSERT_TRUE(bring(locks, "2", "three"));
  // Ages: "one" is the oldest at 300 s, then "two" at 200 s, and "three" is the newest at 100 s.
  used_ago(copy("1", "one"), 300);
  used_ago(copy("1", "two"), 200);
  used_ago(copy("2", "three"), 100);

  // "one" is found again (a use), and a page is reading "two": "three" makes the room.
  ASSERT_TRUE(bring(locks, "1", "one"));
  EXPECT_EQ(server.hits("media/one.bin"), 1u);
  {
    const auto reading = locks.reading(copy("1", "two"));
    const auto four = bring(locks, "2", "four");
    ASSERT_TRUE(four) << four.error();
    EXPECT_EQ(testing_support::read_file(*four), std::string(kMiB, 'm'));
  }
  EXPECT_TRUE(fs::exists(copy("1", "one")));
  EXPECT_TRUE(fs::exists(copy("1", "two")));
  EXPECT_FALSE(fs::exists(copy("2", "three")));
  // Three 1 MiB copies remain, 3 MiB in all, within the 3.5 MiB bound.
  EXPECT_LE(tree_bytes(base.path()), bounds.cache_bytes);

  // After a restart (nothing in memory) the order is the one on disk; one copy may take all of
  // the bound but what pages are reading.
  MediaFetchLocks restarted;
  // With "one" held, adding "big" (2.25 MiB) to "one", "two" and "four" (3 MiB) would need 1.75
  // MiB freed. Both unread copies go, leaving 3.25 MiB.
  const auto reading = restarted.reading(copy("1", "one"));
  const auto big = bring(restarted, "3", "big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(fs::exists(copy("1", "one")));
  EXPECT_FALSE(fs::exists(copy("1", "two")));
  EXPECT_FALSE(fs::exists(copy("2", "four")));
  EXPECT_EQ(fs::file_size(*big), 2 * kMiB + kMiB / 4);
}

TEST_F(MediaCacheTest, ADownloadThatCannotFitIsStoppedRemovedAndLogged) {
  EndlessServer endless;
  testing_support::LogLines log("vorlinax_app_lib::media_cache");
  // What the media cache holds already: 1 MiB under another page's folder.
  const fs::path kept = base.path() / "old" / "kept.bin";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << std::string(kMiB, 'k');
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t bound;
    bool reading;  // a page reads the copy already there
    std::string why;
    bool kept;  // the copy already there is still there
  };
  // The cases share the kept file and run in order. Only the last one expects it gone, so
  // reordering them would change what the earlier cases find.
  const std::vector<Case> cases = {
      {"an announced length past the whole bound", "/sized", 2 * kMiB, false, "allowed for one item", true},
      {"room held by a copy being read", "/sized", 3 * kMiB + kMiB / 2, true, "would pass its bound", true},
      {"an answer that never ends", "/endless", 3 * kMiB, false, "allowed for one item", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = endless.url(c.path);
    MediaFetchLocks own;  // its own line: one a minute per process
    std::optional<MediaFetchLocks::Reading> reading;
    if (c.reading) reading.emplace(own, kept);
    auto got = run_task(*server.rt, fetch_media(*server.rt, server.http, own, base.path(), "9", url, false, nullptr,
                                                {.cache_bytes = c.bound, .percent_of_room = 100}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("stream " + url + ": larger than ")) << got.error();
    EXPECT_TRUE(files_in(base.path() / "9").empty());  // neither the copy nor its part file
    // Every bound here exceeds kMiB + 8192, so in practice the tree is checked against the case's
    // bound.
    EXPECT_LE(tree_bytes(base.path()), std::max<std::uint64_t>(c.bound, kMiB + 8192));
    EXPECT_TRUE(log.contains("media cache: stopped " + url + " at ")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(c.why)) << testing::PrintToString(log.lines());
    // In the first two cases the kept copy stays. In the endless case, with no page reading it,
    // the copy ends up removed.
    EXPECT_EQ(fs::exists(kept), c.kept);
  }
}
