// The proxy's cache copy over real loopback connections: one upstream fetch per file, any number
// of readers served from the copy while it grows, far ranges passed to the host on their own, a
// line cut midway resumed, a host that lies midway, and an entry that expired fetched again once.

#include "server/proxy_copy.h"

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/proxy.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_host_clients.h"
#include "support/test_tls.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using testing_support::eventually;
using testing_support::RawAnswer;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFile = 8 * kMiB;

const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string b(kFile, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 31 + i / 7919) & 0xFF);
    return b;
  }();
  return bytes;
}

// An https host of one 8 MiB file that honours ranges. Whole answers stop at the gate (after
// its first MiB) until it opens; "/cut" drops its line after the first MiB, "/long" announces
// a MiB more than it sends, "/liar" says it serves ranges and answers them whole, "/slow" is
// never gated but sends 64 KiB every 100 ms.
class GatedHost {
 public:
  explicit GatedHost(const testing_support::TlsFiles& tls) : server_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    for (const std::string path : {"/file", "/cut", "/long", "/liar", "/slow"}) {
      server_.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mutex_);
          ranges_.push_back(req.get_header_value("Range"));
        }
        const bool whole = req.ranges.empty();
        if (path == "/liar") const_cast<httplib::Request&>(req).ranges.clear();
        const std::size_t announced = path == "/long" ? kFile + kMiB : kFile;
        res.set_header("Accept-Ranges", "bytes");
        res.set_content_provider(announced, "video/webm",
                                 [this, whole, path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   if (path == "/slow") {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     if (!sink.is_writable()) return false;
                                   } else if (whole && offset >= kMiB) {
                                     if (path == "/cut") return false;
                                     std::unique_lock lock(mutex_);
                                     if (!open_.wait_for(lock, std::chrono::seconds(30), [&] { return opened_; }))
                                       return false;
                                   }
                                   if (offset >= kFile) return false;  // "/long" owes what it never sends
                                   const std::size_t n = std::min({length, std::size_t{64} * 1024, kFile - offset});
                                   sink.write(file_bytes().data() + offset, n);
                                   return true;
                                 });
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GatedHost() {
    open();
    server_.stop();
    thread_.join();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
    }
    open_.notify_all();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
  std::vector<std::string> ranges_;
};

class ProxyCopy : public testing::Test {
 protected:
  void SetUp() override {
    app::Config config;
    config.proxy_hosts = {host.host()};
    config.proxy_ttl_seconds = 60;
    s.app.manage<app::Config>(config);
    s.app.manage<app::DiscoveredHosts>();
    s.app.manage<cms::HttpClient>(testing_support::test_host_clients(tls));
  }

  // The entry as it would stand once its life is over.
  void expire(const std::string& path = "/file") const {
    std::ofstream(entry(path, ".json"), std::ios::trunc)
        << *server::write_cache_meta({"video/webm", 200, server::unix_seconds_now() - 3600});
  }

  std::string target(const std::string& path = "/file") const { return "/_proxy/" + host.host() + path; }
  RawAnswer get_range(const std::string& range, const std::string& path = "/file") {
    return testing_support::http_get(s.port, target(path), {{"Range", range}});
  }
  fs::path entry(const std::string& path, const std::string& ext) const {
    return s.outside() / "proxy-cache" / (server::proxy_cache_key("https://" + host.host() + path) + ext);
  }
  bool kept(const std::string& path = "/file") const {
    return eventually([&] { return fs::exists(entry(path, ".json")); });
  }
  // The whole fetches the host was asked for, and the ranges.
  std::size_t whole_fetches() {
    std::size_t n = 0;
    for (const auto& r : host.ranges()) n += r.empty();
    return n;
  }
  void expect_part(const RawAnswer& r, std::size_t first, std::size_t n, std::size_t total = kFile) {
    EXPECT_EQ(r.status, 206u);
    EXPECT_EQ(r.header(http::field::content_range),
              "bytes " + std::to_string(first) + "-" + std::to_string(first + n - 1) + "/" + std::to_string(total));
    EXPECT_EQ(r.body.size(), n);
    EXPECT_TRUE(r.body == file_bytes().substr(first, n));
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  GatedHost host{tls};
  testing_support::ServedSlides s;
};

TEST_F(ProxyCopy, ReadersShareOneFetchAndGetWhatHasArrivedAtOnce) {
  // The host holds at its first MiB: what lies inside it is served before the file is whole.
  expect_part(get_range("bytes=0-99999"), 0, 100000);
  expect_part(get_range("bytes=500000-1048575"), 500000, kMiB - 500000);
  EXPECT_FALSE(fs::exists(entry("/file", ".json")));

  // Readers of bytes that have not arrived (not far ahead) wait for them, all on the one fetch.
  std::vector<std::future<RawAnswer>> readers;
  const std::vector<std::pair<std::size_t, std::size_t>> parts = {
      {0, kFile}, {kMiB, 3 * kMiB}, {2 * kMiB, kMiB}, {4 * kMiB + 7, kMiB}, {5 * kMiB - 1, 1}};
  for (const auto& [first, n] : parts)
    readers.push_back(std::async(std::launch::async, [this, first, n] {
      return get_range("bytes=" + std::to_string(first) + "-" + std::to_string(first + n - 1));
    }));
  host.open();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    expect_part(readers[i].get(), parts[i].first, parts[i].second);
  }
  EXPECT_EQ(host.ranges(), std::vector<std::string>{""});

  // Whole, it is the entry: every range is a hit.
  ASSERT_TRUE(kept());
  RawAnswer hit = get_range("bytes=7000000-");
  expect_part(hit, 7000000, kFile - 7000000);
  EXPECT_EQ(hit.header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(host.ranges().size(), 1u);
}

TEST_F(ProxyCopy, AFarRangeGoesToTheHostOnItsOwnAndTheFillGoesOn) {
  expect_part(get_range("bytes=0-0"), 0, 1);  // the fill starts and holds at its first MiB
  // Far beyond the first MiB: streamed from a range of its own, twice (no fetch is kept).
  expect_part(get_range("bytes=7000000-"), 7000000, kFile - 7000000);
  expect_part(get_range("bytes=7500000-7599999"), 7500000, 100000);
  EXPECT_EQ(host.ranges(), (std::vector<std::string>{"", "bytes=7000000-", "bytes=7500000-7599999"}));
  host.open();
  ASSERT_TRUE(kept());
  expect_part(get_range("bytes=7000000-"), 7000000, kFile - 7000000);
  EXPECT_EQ(host.ranges().size(), 3u);
}

TEST_F(ProxyCopy, AFarRangeAnsweredWholeIsCutHere) {
  expect_part(get_range("bytes=0-0", "/liar"), 0, 1);
  expect_part(get_range("bytes=7000000-7099999", "/liar"), 7000000, 100000);
  EXPECT_EQ(host.ranges(), (std::vector<std::string>{"", "bytes=7000000-7099999"}));
  host.open();
  ASSERT_TRUE(kept("/liar"));
}

TEST_F(ProxyCopy, ACutCopyGoesOnFromWhereItStoppedAndOneThatLiesIsNeverServedAsWhole) {
  host.open();
  // The line dropped after the first MiB: the rest is asked for as a range, and the copy is kept.
  expect_part(get_range("bytes=0-", "/cut"), 0, kFile);
  ASSERT_TRUE(kept("/cut"));
  ASSERT_EQ(host.ranges().size(), 2u);
  EXPECT_TRUE(host.ranges()[1].starts_with("bytes=")) << host.ranges()[1];

  // More announced than ever comes: what arrived is served, what never arrives ends the answer
  // short, which the reader sees.
  expect_part(get_range("bytes=0-99999", "/long"), 0, 100000, kFile + kMiB);
  EXPECT_ANY_THROW(get_range("bytes=0-", "/long"));
  EXPECT_FALSE(fs::exists(entry("/long", ".json")));
  EXPECT_FALSE(fs::exists(entry("/long", ".bin")));
  // No part file is left behind either.
  ASSERT_TRUE(eventually([&] { return s.state.proxy_copies.find(entry("/long", "").stem().string()) == nullptr; }));
  for (const auto& e : fs::directory_iterator(s.outside() / "proxy-cache"))
    EXPECT_FALSE(e.path().filename().string().starts_with(entry("/long", "").filename().string())) << e.path();
  // The next turn fetches again, once; after a second failure turns go to the host alone.
  const std::size_t before = whole_fetches();
  EXPECT_ANY_THROW(get_range("bytes=0-", "/long"));
  EXPECT_EQ(whole_fetches(), before + 1);
  ASSERT_TRUE(eventually([&] { return s.state.proxy_copies.find(entry("/long", "").stem().string()) == nullptr; }));
  expect_part(get_range("bytes=0-99999", "/long"), 0, 100000, kFile + kMiB);
  EXPECT_EQ(whole_fetches(), before + 1);
  EXPECT_EQ(host.ranges().back(), "bytes=0-99999");
}

TEST_F(ProxyCopy, AnExpiredEntryIsFetchedAgainOnceForEveryTurn) {
  host.open();
  expect_part(get_range("bytes=0-"), 0, kFile);
  ASSERT_TRUE(kept());
  expire();
  ASSERT_EQ(whole_fetches(), 1u);
  std::vector<std::future<RawAnswer>> turns;
  for (std::size_t first : {std::size_t{0}, 2 * kMiB, 3 * kMiB})
    turns.push_back(std::async(std::launch::async, [this, first] { return get_range("bytes=" + std::to_string(first) + "-"); }));
  const std::vector<std::size_t> firsts = {0, 2 * kMiB, 3 * kMiB};
  for (std::size_t i = 0; i < turns.size(); ++i) expect_part(turns[i].get(), firsts[i], kFile - firsts[i]);
  EXPECT_EQ(host.ranges().size(), 2u);
}

TEST_F(ProxyCopy, AFillNobodyReadsAnyMorePausesAndGoesOnWhereItStopped) {
  server::ProxyUpstreamLimits limits;
  limits.silence = std::chrono::seconds(2);
  s.app.manage<server::ProxyUpstreamLimits>(limits);
  // The page takes a byte and leaves; the host would go on for about 13 s.
  expect_part(get_range("bytes=0-0", "/slow"), 0, 1);
  ASSERT_EQ(s.state.proxy_copies.filling(), 1u);
  EXPECT_TRUE(eventually([&] { return s.state.proxy_copies.filling() == 0; }, std::chrono::seconds(8)));
  EXPECT_FALSE(fs::exists(entry("/slow", ".json")));
  // What it kept is served as it stands; bytes beyond it are asked for from there on.
  expect_part(get_range("bytes=0-0", "/slow"), 0, 1);
  EXPECT_EQ(host.ranges(), std::vector<std::string>{""});
  expect_part(get_range("bytes=4194304-4259839", "/slow"), 4 * kMiB, 65536);
  EXPECT_EQ(whole_fetches(), 1u);
  ASSERT_EQ(host.ranges().size(), 2u);
  EXPECT_TRUE(host.ranges()[1].starts_with("bytes=")) << host.ranges()[1];
}

TEST_F(ProxyCopy, HundredsOfRangesAtOnceShareTheOneFetch) {
  host.open();
  std::vector<std::future<RawAnswer>> readers;
  for (std::size_t i = 0; i < 200; ++i)
    readers.push_back(std::async(std::launch::async, [this, i] {
      const std::size_t first = (i * 37 * 1024) % (4 * kMiB);
      try {
        return get_range("bytes=" + std::to_string(first) + "-" + std::to_string(first + 65535));
      } catch (const std::exception&) {
        return RawAnswer{};  // the server's own bound on connections may turn some away
      }
    }));
  std::size_t served = 0;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    RawAnswer r = readers[i].get();
    if (r.status == 0 || r.status == 503) continue;
    const std::size_t first = (i * 37 * 1024) % (4 * kMiB);
    expect_part(r, first, 65536);
    ++served;
  }
  EXPECT_GT(served, 0u);
  EXPECT_EQ(host.ranges(), std::vector<std::string>{""});
}

}  // namespace
