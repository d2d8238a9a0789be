// The proxy's fills against paced hosts on loopback, read as the web engine reads a video (a
// turn of a few hundred KiB from "Range: bytes=N-", then the connection dropped): an entry that
// expires mid-play is renewed rather than fetched again, fills live while their file is read,
// share a host's places, and leave nothing behind.

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/proxy.h"
#include "server/proxy_cleanup.h"
#include "server/proxy_copy.h"
#include "support/eventually.h"
#include "support/paced_host.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_host_clients.h"
#include "support/test_tls.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string video(std::size_t size, int seed = 0) {
  std::string b(size, '\0');
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(((i * 131) >> 3) + seed);
  return b;
}

class ProxyFills : public testing::Test {
 protected:
  // files: path to body; rate: the host's line in bytes a second.
  void start(std::map<std::string, std::string> files, std::size_t rate) {
    bodies = files;
    host = std::make_unique<testing_support::PacedHost>(tls, std::move(files), rate);
    app::Config config;
    config.proxy_hosts = {host->host()};
    config.proxy_ttl_seconds = 600;
    s.app.manage<app::Config>(config);
    s.app.manage<app::DiscoveredHosts>();
    s.app.manage<cms::HttpClient>(testing_support::test_host_clients(tls));
  }
  void limits(std::chrono::milliseconds silence, std::chrono::milliseconds max_wait = std::chrono::seconds(30)) {
    server::ProxyUpstreamLimits l;
    l.silence = silence;
    l.max_wait = max_wait;
    s.app.manage<server::ProxyUpstreamLimits>(l);
  }

  fs::path record(const std::string& path) const {
    return s.outside() / "proxy-cache" / (server::proxy_cache_key("https://" + host->host() + path) + ".json");
  }
  std::optional<server::CacheMeta> meta(const std::string& path) const {
    auto text = util::read_file(record(path));
    if (!text) return std::nullopt;
    return server::read_cache_meta(*text);
  }
  // The entry's life is over, its validators kept.
  void expire(const std::string& path) const {
    server::CacheMeta m = *meta(path);
    m.fetched_at -= 3600;
    std::ofstream(record(path), std::ios::trunc) << *server::write_cache_meta(m);
  }

  // Turns of `turn` bytes from `from` to `to`, each `pause` after the last; every byte checked.
  // Returns the turns that failed (no answer, or wrong bytes).
  std::size_t play(const std::string& path, std::size_t from, std::size_t to, std::size_t turn,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const std::string& body = bodies.at(path);
    std::size_t failed = 0;
    for (std::size_t at = from; at < to; at += turn) {
      httplib::Client local("127.0.0.1", s.port);
      local.set_read_timeout(60, 0);
      std::string got;
      int status = 0;
      const std::size_t want = std::min(turn, body.size() - at);
      auto res = local.Get("/_proxy/" + host->host() + path, {{"Range", "bytes=" + std::to_string(at) + "-"}},
                           [&](const httplib::Response& r) {
                             status = r.status;
                             return true;
                           },
                           [&](const char* data, std::size_t n) {
                             got.append(data, n);
                             return got.size() < want;  // the engine drops the connection after its turn
                           });
      (void)res;
      if (status != 206 || got.size() < want || got.compare(0, want, body, at, want) != 0) ++failed;
      std::this_thread::sleep_for(pause);
    }
    return failed;
  }

  std::size_t whole_fetches(const std::string& path, bool not_modified) {
    std::size_t n = 0;
    for (const auto& f : host->fetches(path)) n += f.range.empty() && f.not_modified == not_modified;
    return n;
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  std::map<std::string, std::string> bodies;
  std::unique_ptr<testing_support::PacedHost> host;
  testing_support::ServedSlides s;
};

TEST_F(ProxyFills, AnEntryThatExpiresMidPlayIsRenewedNotFetchedAgain) {
  constexpr std::size_t kSize = 12 * kMiB;
  start({{"/v.webm", video(kSize)}}, 8 * kMiB);
  host->serve_validators();
  ASSERT_EQ(play("/v.webm", 0, kSize / 2, 512 * 1024), 0u);
  ASSERT_TRUE(eventually([&] { return meta("/v.webm").has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(meta("/v.webm")->validators.etag, "\"v0\"");
  expire("/v.webm");
  ASSERT_EQ(play("/v.webm", kSize / 2, kSize, 512 * 1024), 0u);
  EXPECT_LE(static_cast<double>(host->sent("/v.webm")), 1.1 * kSize);
  EXPECT_EQ(whole_fetches("/v.webm", true), 1u);
  EXPECT_TRUE(server::entry_fresh(*meta("/v.webm"), server::unix_seconds_now(), 600));

  // A changed file is fetched again, once, and its new validator kept.
  host->change("/v.webm");
  expire("/v.webm");
  ASSERT_EQ(play("/v.webm", 0, kSize, kMiB), 0u);
  EXPECT_EQ(whole_fetches("/v.webm", false), 2u);
  EXPECT_TRUE(eventually([&] { return meta("/v.webm") && meta("/v.webm")->validators.etag == "\"v1\""; }));
}

TEST_F(ProxyFills, WithoutValidatorsAnExpiredEntryCostsOneMoreFetchThatTheTurnsKeep) {
  constexpr std::size_t kSize = 16 * kMiB;
  start({{"/v.webm", video(kSize)}}, 4 * kMiB);
  limits(std::chrono::seconds(2));
  // Played whole: a fill left unread for the silence bound pauses, and the entry would wait.
  ASSERT_EQ(play("/v.webm", 0, kSize, kMiB), 0u);
  ASSERT_TRUE(eventually([&] { return meta("/v.webm").has_value(); }, std::chrono::seconds(10)));
  expire("/v.webm");
  // Each turn lies far ahead of the new fill and goes to the host alone; the fill runs on.
  ASSERT_EQ(play("/v.webm", kSize / 2, kSize, kMiB, std::chrono::milliseconds(400)), 0u);
  ASSERT_TRUE(eventually([&] { return meta("/v.webm") && server::entry_fresh(*meta("/v.webm"), server::unix_seconds_now(), 600); },
                         std::chrono::seconds(15)));
  EXPECT_EQ(whole_fetches("/v.webm", false), 2u);
  for (const auto& f : host->fetches("/v.webm"))
    if (f.range.empty()) EXPECT_TRUE(f.complete);
  // Whole again: a hit.
  const std::size_t sent = host->sent("/v.webm");
  ASSERT_EQ(play("/v.webm", kSize / 2, kSize, 4 * kMiB), 0u);
  EXPECT_EQ(host->sent("/v.webm"), sent);
}

TEST_F(ProxyFills, FourVideosOfOneHostAtOnceAreAllAnswered) {
  constexpr std::size_t kSize = 8 * kMiB;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 4; ++i) files["/" + std::to_string(i) + ".webm"] = video(kSize, i);
  start(files, 2 * kMiB);
  // Three places for the host, as in the player; the fourth would wait for a whole fill.
  limits(std::chrono::seconds(60), std::chrono::seconds(8));
  std::vector<std::future<std::size_t>> videos;
  for (const auto& [path, body] : files)
    videos.push_back(std::async(std::launch::async, [this, path] {
      return play(path, 0, 3 * kMiB, kMiB, std::chrono::seconds(2));
    }));
  for (std::size_t i = 0; i < videos.size(); ++i) EXPECT_EQ(videos[i].get(), 0u) << i;
  // A fill that gave its place up went on from where it stopped: no byte fetched twice.
  for (const auto& [path, body] : files) EXPECT_EQ(whole_fetches(path, false), 1u) << path;
}

TEST_F(ProxyFills, AnOverBoundFileFromAHostThatIgnoresRangesIsReadInOneStream) {
  constexpr std::size_t kSize = 40 * kMiB;  // beyond what is held in memory: it streams through
  start({{"/big.webm", video(kSize)}}, 0);
  host->ignore_ranges();
  s.state.proxy_cache.set_bound({.max_bytes = kMiB, .percent_of_room = 100});
  // As the engine reads: turns while the answer says it serves ranges, one stream otherwise.
  const std::string& body = bodies.at("/big.webm");
  std::string got;
  while (got.size() < kSize) {
    httplib::Client local("127.0.0.1", s.port);
    bool turns = false;
    const std::size_t at = got.size();
    auto res = local.Get("/_proxy/" + host->host() + "/big.webm", {{"Range", "bytes=" + std::to_string(at) + "-"}},
                         [&](const httplib::Response& r) {
                           turns = r.get_header_value("Accept-Ranges") == "bytes";
                           return r.status == 206 || r.status == 200;
                         },
                         [&](const char* data, std::size_t n) {
                           got.append(data, n);
                           return !turns || got.size() < at + kMiB;
                         });
    ASSERT_TRUE(got.size() > at) << "turn from " << at;
    (void)res;
  }
  EXPECT_TRUE(got.compare(0, kSize, body) == 0);
  EXPECT_LE(static_cast<double>(host->sent("/big.webm")), 1.1 * kSize);
}

TEST(ProxyCopiesOnDisk, CutCopiesGoAtStartAndGrowingOnesCountAgainstTheBound) {
  testing_support::TempDir dir;
  const fs::path cache = dir.path() / "proxy-cache";
  fs::create_directories(cache);
  const auto write = [&](const std::string& name, std::size_t n) {
    std::ofstream(cache / name, std::ios::binary) << std::string(n, 'x');
  };
  const std::string a(64, 'a'), b(64, 'b');
  write(a + ".bin", 3 * kMiB);
  write(a + ".json", 10);
  write(b + ".bin", 3 * kMiB);
  write(b + ".json", 10);
  write(b + ".bin.0123456789abcdef.tmp", 5 * kMiB);  // a fill the last stop cut
  EXPECT_EQ(server::remove_temporary_copies(cache), 1u);
  EXPECT_FALSE(fs::exists(cache / (b + ".bin.0123456789abcdef.tmp")));
  EXPECT_TRUE(fs::exists(cache / (a + ".bin")));

  server::ProxyCache bound(cache, {.max_bytes = 8 * kMiB, .percent_of_room = 100});
  bound.used(b);  // a is the least recently used
  // A 4 MiB copy begins: room is made at once, a goes.
  ASSERT_TRUE(bound.reserve(4 * kMiB));
  EXPECT_LE(bound.held(), 8 * kMiB);
  EXPECT_FALSE(fs::exists(cache / (a + ".bin")));
  EXPECT_TRUE(fs::exists(cache / (b + ".bin")));
  // Copies that fill cannot together pass the bound.
  EXPECT_FALSE(bound.reserve(5 * kMiB));
  bound.release(4 * kMiB);
  EXPECT_TRUE(bound.reserve(5 * kMiB));
}

}  // namespace
