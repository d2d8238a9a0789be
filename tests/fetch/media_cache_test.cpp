#include "fetch/media_cache.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <fstream>
#include <thread>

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

TEST(MediaCacheFileName, Sha256OfTheUrlAndTheExtensionRule) {
  EXPECT_EQ(media_cache_file_name("/m", "7", "http://h/media/photo.JPG"),
            fs::path("/m/7/c7eb24a03a107f12bd6c5d532cd4142f8890a96cdfcf01e0ea14938ba96d1ba2.JPG"));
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
  for (const auto& c : cases) {
    const std::string url = "https://cdn.example/p" + c.end;
    const std::string name = media_cache_file_name("/m", "1", url).filename().string();
    EXPECT_EQ(name.substr(0, 64), util::sha256_hex(url)) << c.end;
    EXPECT_EQ(name.substr(64), "." + c.ext) << c.end;
  }
}

namespace {

struct MediaCacheTest : ::testing::Test {
  sync_test::FileServer server{{{"media/photo.JPG", "jpeg bytes"}, {"media/clip.mp4", std::string(100'000, 'v')}}};
  TempDir base;
  MediaFetchLocks locks;

  std::expected<fs::path, std::string> fetch(const std::string& id, const std::string& url, bool bust = false) {
    return run_task(*server.rt, fetch_media(*server.rt, server.http, locks, base.path(), id, url, bust));
  }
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
  EXPECT_EQ(media_cache_file_name(base.path(), "1", url).filename(), media_cache_file_name(base.path(), "2", url).filename());
  EXPECT_TRUE(fs::exists(media_cache_file_name(base.path(), "2", url)));
}

TEST_F(MediaCacheTest, CacheBustingReplacesTheCopyAndAFailedOneKeepsIt) {
  const std::string url = server.url("media/photo.JPG");
  auto path = fetch("5", url);
  ASSERT_TRUE(path);
  server.put("media/photo.JPG", "newer bytes");
  ASSERT_TRUE(fetch("5", url, true));
  EXPECT_EQ(testing_support::read_file(*path), "newer bytes");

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
  EXPECT_EQ(not_found.error(), fmt::format("GET {0}: HTTP status client error (404 Not Found) for url ({0})", missing));
  EXPECT_TRUE(fs::is_directory(base.path() / "3"));  // the folder stays
  EXPECT_TRUE(files_in(base.path() / "3").empty());

  const std::string clip = server.url("media/clip.mp4");
  server.cms.on("/media/clip.mp4", Reply{.cut_after = 50'000});
  auto cut = fetch("3", clip);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("stream " + clip + ": ")) << cut.error();
  EXPECT_TRUE(files_in(base.path() / "3").empty());

  // The client speaks http and https only.
  auto local = fetch("3", "file:///etc/passwd");
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("GET file:///etc/passwd: ")) << local.error();
  EXPECT_TRUE(files_in(base.path() / "3").empty());
}

TEST_F(MediaCacheTest, TheIdMustBeOnePlainSegment) {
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
  EXPECT_EQ(server.hits("media/clip.mp4"), 1u);

  // With it each downloads in turn: never two writers on one temporary file.
  std::vector<std::future<std::expected<fs::path, std::string>>> busting;
  for (int i = 0; i < 3; ++i) busting.push_back(fetch_async(true));
  for (auto& f : busting) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(server.hits("media/clip.mp4"), 4u);
  EXPECT_EQ(testing_support::read_file(media_cache_file_name(base.path(), "9", url)), std::string(100'000, 'v'));
  EXPECT_EQ(files_in(base.path() / "9").size(), 1u);
}

namespace {

// A server whose answer never ends (no length, chunked), and one that announces its length.
class EndlessServer {
 public:
  EndlessServer() {
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/mp4", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'e');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 's'), "video/mp4");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EndlessServer() {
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

TEST_F(MediaCacheTest, ADownloadPastItsBoundsIsStoppedRemovedAndLogged) {
  EndlessServer endless;
  testing_support::LogLines log("vorlinax_app_lib::media_cache");
  // What the media cache holds already: 1 MiB under another page's folder.
  fs::create_directories(base.path() / "old");
  std::ofstream(base.path() / "old" / "kept.bin") << std::string(1 << 20, 'k');
  struct Case {
    std::string name;
    std::string path;
    fetch::MediaBounds bounds;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"an answer that never ends, past the item bound", "/endless", {.item_bytes = 2 << 20}, "allowed for one item"},
      {"an announced length past the item bound", "/sized", {.item_bytes = 2 << 20}, "allowed for one item"},
      {"the cache bound", "/endless",
       {.item_bytes = 64 << 20, .cache_bytes = 3 << 20, .percent_of_room = 100}, "would pass its bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = endless.url(c.path);
    MediaFetchLocks own;  // its own line: one a minute per process
    auto got = run_task(*server.rt, fetch_media(*server.rt, server.http, own, base.path(), "9", url, false, nullptr,
                                                c.bounds));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("stream " + url + ": larger than ")) << got.error();
    EXPECT_TRUE(files_in(base.path() / "9").empty());  // neither the copy nor its part file
    EXPECT_LE(tree_bytes(base.path()), std::max<std::uint64_t>(c.bounds.cache_bytes, (1 << 20) + 8192));
    EXPECT_TRUE(log.contains("media cache: stopped " + url + " at ")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(c.why)) << testing::PrintToString(log.lines());
  }
  EXPECT_TRUE(fs::exists(base.path() / "old" / "kept.bin"));
}
