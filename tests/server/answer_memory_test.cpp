// Answers and slow readers: what answers hold in memory is bounded in all, every reader gets
// its whole answer at its own pace, and a write is cut only when one piece stalls.

#include "server/answer_memory.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/layers.h"
#include "server/proxy.h"
#include "support/eventually.h"
#include "support/pattern_bytes.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::size_t kMiB = std::size_t{1} << 20;
using testing_support::pattern_bytes;

TEST(AnswerMemoryLease, PaysBeyondTheUncountedPartAndGivesBack) {
  server::AnswerMemory memory(1 * kMiB);
  {
    auto a = memory.lease();
    EXPECT_TRUE(a.cover(server::kUncountedAnswer));  // small answers pay nothing
    EXPECT_EQ(memory.held(), 0u);
    EXPECT_TRUE(a.cover(server::kUncountedAnswer + 600 * 1024));
    EXPECT_EQ(memory.held(), 600u * 1024);
    auto b = memory.lease();
    EXPECT_FALSE(b.cover(server::kUncountedAnswer + 500 * 1024));  // past the budget: unchanged
    EXPECT_EQ(memory.held(), 600u * 1024);
    EXPECT_TRUE(a.cover(server::kUncountedAnswer + 100 * 1024));  // shrinking gives back
    EXPECT_TRUE(b.cover(server::kUncountedAnswer + 500 * 1024));
    server::AnswerMemory::Lease moved = std::move(b);
    EXPECT_EQ(memory.held(), 600u * 1024);
  }
  EXPECT_EQ(memory.held(), 0u);
  server::AnswerMemory::Lease unbound;
  EXPECT_TRUE(unbound.cover(std::uint64_t{1} << 40));
}

// Bytes the process holds in memory now.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A reader with a small receive buffer that takes the head and then reads only when told.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 32 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:9443\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SlowReader() { ::close(fd_); }

  // Reads until the head is in (and whatever came with it).
  bool read_head() {
    while (data_.find("\r\n\r\n") == std::string::npos)
      if (!read_some(4096)) return false;
    return true;
  }
  // Room for bytes in all, so that no read waits while what came is copied to a larger buffer.
  void reserve(std::size_t bytes) { data_.reserve(bytes); }
  // Reads at most n bytes; false at the end or on a failure.
  bool read_some(std::size_t n) {
    std::string piece(n, '\0');
    const ssize_t got = ::recv(fd_, piece.data(), n, 0);
    if (got <= 0) return false;
    data_.append(piece.data(), static_cast<std::size_t>(got));
    return true;
  }
  // The body once the connection has ended.
  std::string body() const {
    const auto end = data_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data_.substr(end + 4);
  }
  std::string head() const { return data_.substr(0, data_.find("\r\n\r\n")); }

 private:
  int fd_ = -1;
  std::string data_;
};

// An https upstream whose answers are a given number of bytes of a known pattern.
class Upstream {
 public:
  explicit Upstream(const testing_support::TlsFiles& tls) : server_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    server_.Get("/media", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.get_param_value("mib")) * kMiB;
      res.set_content(pattern_bytes(size), "video/mp4");
    });
    // Announces 40 MiB, sends 1 MiB and then nothing for longer than a short wait for data.
    server_.Get("/stalls", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(40 * kMiB, "video/mp4", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= kMiB) {
          std::this_thread::sleep_for(4s);
          return false;
        }
        const std::string piece = pattern_bytes(kMiB);
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.set_write_timeout(120, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Upstream() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class SlowReaders : public testing::Test {
 protected:
  explicit SlowReaders(server::ConnectionLimits limits = {}, std::chrono::milliseconds upstream_wait = 30s)
      : s([](server::LocalServerState& st) { return server::make_local_service(st); }, 0, limits) {
    app::Config config;
    config.proxy_hosts = {upstream.host()};
    config.proxy_ttl_seconds = 3600;
    s.app.manage<app::Config>(config);
    s.app.manage<app::DiscoveredHosts>();
    cms::ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 60s;
    settings.ca_file = tls.ca_cert.string();
    cms::ClientSettings download = settings;
    download.total_timeout = 0ms;
    download.idle_timeout = upstream_wait;
    s.app.manage<cms::HttpClient>(
        cms::HttpClient{cms::Client(settings, std::nullopt), cms::Client(download, std::nullopt)});
  }

  std::string media(int mib, int n) const {
    return "/_proxy/" + upstream.host() + "/media?mib=" + std::to_string(mib) + "&n=" + std::to_string(n);
  }

  // A fresh cache entry written as the proxy would have stored it.
  void cache(const std::string& target, const std::string& body) const {
    const std::string url = "https://" + upstream.host() + target.substr(("/_proxy/" + upstream.host()).size());
    const fs::path dir = server::proxy_cache_dir(s.slides());
    fs::create_directories(dir);
    std::ofstream(dir / (server::proxy_cache_key(url) + ".bin"), std::ios::binary) << body;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::ofstream(dir / (server::proxy_cache_key(url) + ".json"))
        << *server::write_cache_meta({"video/mp4", 200, static_cast<std::uint64_t>(now.count())});
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  Upstream upstream{tls};
  testing_support::ServedSlides s;
};

// Many readers that take the head and stall, then read to the end: while they stall, the
// server holds no more than its budget (and the pieces each connection has on its way).
TEST_F(SlowReaders, ManyStalledReadersOfLargeAnswersStayWithinTheBound) {
  // At most 6 upstream transfers wait for their readers at once (the proxy's share of the
  // blocking pool), so the misses are few and large.
  constexpr int kReaders = 6;
  const std::string cached_body = pattern_bytes(30 * kMiB, 'A');
  const std::string hit_target = media(30, -1);
  cache(hit_target, cached_body);

  struct Case {
    std::string name;
    std::function<std::string(int)> target;
    std::function<std::string(int)> body;
  };
  const std::vector<Case> cases = {
      {"one cached answer", [&](int) { return hit_target; }, [&](int) { return cached_body; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = resident_bytes();
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<SlowReader>(s.port, c.target(i)));
      ASSERT_TRUE(readers.back()->read_head()) << i;
      EXPECT_NE(readers.back()->head().find("200 OK"), std::string::npos) << readers.back()->head();
    }
    // Every answer has begun and waits for its reader.
    EXPECT_LE(s.state.answer_memory.held(), server::kAnswerMemory);
    const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(grown, server::kAnswerMemory + 96 * kMiB) << "grew by " << grown / kMiB << " MiB";
    // Then all read, a piece each in turn, so none stalls while the others finish.
    std::vector<bool> open(kReaders, true);
    for (bool any = true; any;) {
      any = false;
      for (int i = 0; i < kReaders; ++i)
        if (open[i]) any = (open[i] = readers[i]->read_some(256 * 1024)) || any;
    }
    for (int i = 0; i < kReaders; ++i)
      EXPECT_TRUE(readers[i]->body() == c.body(i)) << i << ": " << readers[i]->body().size() << " bytes";
    readers.clear();
    EXPECT_TRUE(testing_support::eventually([&] { return s.state.answer_memory.held() == 0; }));
  }
}

class ShortWriteLimit : public SlowReaders {
 protected:
  static server::ConnectionLimits limits() {
    server::ConnectionLimits l;
    l.write_timeout = 2s;
    return l;
  }
  ShortWriteLimit() : SlowReaders(limits()) {}
};

// A reader that keeps taking pieces, but needs far longer than the write limit for the whole
// answer, gets all of it, whether the answer is held in memory or comes from a file.
TEST_F(ShortWriteLimit, APacedReaderIsNeverCutForTheWholeLength) {
  const std::string page = "<html><head></head>" + pattern_bytes(24 * kMiB) + "</html>";
  s.put("big.html", page);
  const std::string cached = pattern_bytes(24 * kMiB, 'B');
  cache(media(24, -2), cached);
  struct Case {
    std::string name;
    std::string target;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"a page held in memory for its script tag", "/big.html",
       page.size() + std::string(server::kScriptTag).size()},
      {"a proxied miss held in memory", media(24, 1), 24 * kMiB},
      {"a proxied hit from its file", media(24, -2), 24 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowReader reader(s.port, c.target);
    // Growing by doubling copies the whole buffer: under a sanitizer, on a busy machine, that
    // pause of the reader itself can outlast the write limit at 16 MiB.
    reader.reserve(c.size + 64 * 1024);
    ASSERT_TRUE(reader.read_head());
    // About 5 MiB/s: 5 s for the answer, each piece taken well within the limit.
    while (reader.read_some(256 * 1024)) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.body().size(), c.size);
  }
}

// More large misses than the budget holds: those past it stream through, announced with their
// length, and every reader gets its whole answer.
TEST_F(SlowReaders, ReadersOfMissesPastTheBudgetGetWholeAnswers) {
  constexpr int kReaders = 6;
  constexpr std::size_t kSize = 28 * kMiB;  // four are held in memory, two stream
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>(s.port, media(28, 100 + i)));
    ASSERT_TRUE(readers.back()->read_head()) << i;
    EXPECT_NE(readers.back()->head().find("200 OK"), std::string::npos) << readers.back()->head();
    EXPECT_NE(readers.back()->head().find("Content-Length: " + std::to_string(kSize)), std::string::npos)
        << readers.back()->head();
  }
  std::vector<bool> open(kReaders, true);
  for (bool any = true; any;) {
    any = false;
    for (int i = 0; i < kReaders; ++i)
      if (open[i]) any = (open[i] = readers[i]->read_some(256 * 1024)) || any;
  }
  const std::string whole = pattern_bytes(kSize);
  for (int i = 0; i < kReaders; ++i)
    EXPECT_TRUE(readers[i]->body() == whole) << i << ": " << readers[i]->body().size() << " bytes";
}

class ShortUpstreamWait : public SlowReaders {
 protected:
  ShortUpstreamWait() : SlowReaders({}, 2s) {}
};

// An answer the upstream leaves unfinished reaches its reader as cut short: its announced
// length stands and the connection ends before it.
TEST_F(ShortUpstreamWait, AnAnswerTheUpstreamLeavesUnfinishedEndsShortOfItsLength) {
  SlowReader reader(s.port, "/_proxy/" + upstream.host() + "/stalls");
  ASSERT_TRUE(reader.read_head());
  EXPECT_NE(reader.head().find("Content-Length: " + std::to_string(40 * kMiB)), std::string::npos) << reader.head();
  while (reader.read_some(256 * 1024)) {
  }
  EXPECT_LT(reader.body().size(), 40 * kMiB);
}

}  // namespace
