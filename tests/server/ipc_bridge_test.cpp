// The page bridge against the assembled server on loopback: extraction, the page id rules, each
// channel's answers, getfields' render bookkeeping and the ready/fade hand-shake.

#include "server/ipc_bridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "db/asset_names.h"
#include "db/page_state.h"
#include "fetch/media_cache.h"
#include "playback/render.h"
#include "playback/render_queue.h"
#include "server/layers.h"
#include "server/proxy.h"
#include "server/proxy_hosts.h"
#include "server/waiters.h"
#include "shell/outside_work.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/raw_http.h"
#include "support/recording_sink.h"
#include "support/served_slides.h"
#include "support/silent_server.h"
#include "support/text_file.h"
#include "util/quoted.h"

namespace {

using nlohmann::json;
using testing_support::RawAnswer;
using testing_support::SilentServer;

// A remote site for getdata and cachemedia.
class Upstream {
 public:
  Upstream() {
    server_.Get("/data.json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"a":1})", "application/json");
    });
    server_.Get("/latin", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string("caf\xE9!", 5), "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // /bytes?n=N&c=C: N bytes of the byte C.
    server_.Get("/bytes", [](const httplib::Request& q, httplib::Response& r) {
      const auto n = std::stoull(q.get_param_value("n"));
      const char c = static_cast<char>(std::stoi(q.get_param_value("c")));
      r.set_content(std::string(n, c), "application/octet-stream");
    });
    server_.Get("/media/a.png", [this](const httplib::Request&, httplib::Response& r) {
      ++media_hits;
      r.set_content("PNG", "image/png");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testing_support::eventually([this] { return server_.is_running(); });
  }
  ~Upstream() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::atomic<int> media_hits{0};
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

// An outgoing HTTP proxy for getdata: requests whose target names "slow" or an IPv4 host are
// held unanswered until it ends; the others get "fast" at once. Through a proxy, names need no
// resolver.
class SortingProxy {
 public:
  SortingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char bytes[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd r{c, POLLIN, 0};
          if (::poll(&r, 1, 2000) <= 0) break;
          const ssize_t n = ::recv(c, bytes, sizeof(bytes), 0);
          if (n <= 0) break;
          head.append(bytes, static_cast<std::size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::size_t target = line.find(" http://");
        if (target != std::string::npos && (line.find("slow") != std::string::npos ||
                                            std::isdigit(static_cast<unsigned char>(line[target + 8])))) {
          std::lock_guard lock(mutex_);
          held_.push_back(c);
          targets_.push_back(line);
          continue;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfast";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~SortingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Held requests whose client is still there.
  std::size_t holding() {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (int c : held_) {
      char byte;
      const ssize_t n = ::recv(c, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  }
  // How many held requests' lines contain text.
  std::size_t held_with(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(targets_.begin(), targets_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// A bridge call sent on a connection of its own, its answer not read yet.
class HeldCall {
 public:
  HeldCall(std::uint16_t port, std::int64_t page, const std::string& url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    const std::string body = json::array({page, url}).dump();
    const std::string request = "POST /_ipc/getdata HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  }
  ~HeldCall() { close(); }
  // More bytes after the request, as a client that pipelines would send.
  void send_more(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The answer so far, waiting at most wait for its first bytes.
  std::string answer(int wait_ms) {
    std::string text;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return text;
    char bytes[4096];
    const ssize_t n = ::recv(fd_, bytes, sizeof(bytes), 0);
    if (n > 0) text.assign(bytes, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_ = -1;
};

class IpcBridge : public testing::Test {
 protected:
  IpcBridge() {
    app::Config config;
    // The upstream on loopback is reachable as a host the operator configured.
    config.proxy_hosts = {"*.allowed.example", "127.0.0.1:" + std::to_string(up.port)};
    s.app.manage<app::Config>(std::move(config));
    s.app.manage<app::DiscoveredHosts>();
    s.app.manage<app::ModuleDuration>();
    s.app.manage<fetch::MediaFetchLocks>();
    s.app.manage<cms::HttpClient>(cms::HttpClient{cms::Client(), cms::Client()});
    s.app.manage<server::BridgeEvents>(server::BridgeEvents{sink});
    s.app.manage<db::Db>(testing_support::open_or_fail(dbdir.path() / "qvplayer.db"));
    sql("INSERT INTO Composition(Id, FileName, HtmlHash) VALUES (3, 'tpl.html', 'h1');"
        "INSERT INTO Message(Id, Text, Duration, CompositionId) VALUES (12, 'hello', 25, 3), (13, 'x', 0, NULL);"
        "INSERT INTO Module(Id, Name) VALUES (40, 'm');");
  }

  db::Db& database() { return s.app.state<db::Db>(); }
  void sql(const std::string& statements) {
    auto lock = database().lock();
    lock.conn().exec(statements);
  }
  std::string one(const std::string& query) {
    auto lock = database().lock();
    SQLite::Statement st(lock.conn(), query);
    if (!st.executeStep()) return "(no row)";
    return st.isColumnNull(0) ? "NULL" : st.getColumn(0).getString();
  }

  RawAnswer post(const std::string& target, const std::string& body,
                 const std::string& type = "application/json", const testing_support::Headers& extra = {}) {
    testing_support::Headers headers = extra;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return testing_support::http_request(s.port, "POST", target, headers, body);
  }

  Upstream up;
  testing_support::LogCapture log;
  std::shared_ptr<testing_support::RecordingSink> sink = std::make_shared<testing_support::RecordingSink>();
  testing_support::TempDir dbdir;
  testing_support::ServedSlides s;
};

TEST(IpcPageId, ValuesAndTexts) {
  struct Case {
    json value;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {7, 7},
      {-7, -7},
      {"7", 7},
      {"+7", 7},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {json(9223372036854775808ull), std::nullopt},
      {7.0, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 7", std::nullopt},
      {"7a", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {json::array({7}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ipc_page_id(c.value), c.id) << c.value.dump();
}

TEST_F(IpcBridge, PageIdFromTheFirstArgumentOrTheQuery) {
  struct Case {
    std::string target;
    std::string body;
    std::string reply;
  };
  // getSlideDuration answers the message's duration: 25 for 12, 14 for anything unknown.
  const Case cases[] = {
      {"/_ipc/getSlideDuration", R"(["12"])", "25"},
      {"/_ipc/getSlideDuration", "[12]", "25"},
      {"/_ipc/getSlideDuration?id=12", "[7.0]", "25"},
      {"/_ipc/getSlideDuration?id=12", "[null]", "25"},
      {"/_ipc/getSlideDuration?id=%2B12", "[]", "25"},
      {"/_ipc/getSlideDuration?id=12", "{}", "25"},
      {"/_ipc/getSlideDuration?id=12&other=1&other=2", "[]", "25"},
      {"/_ipc/getSlideDuration?id=99", "[12]", "25"},
      {"/_ipc/getSlideDuration?id=+12", "[]", R"({"error":"missing id"})"},
      {"/_ipc/getSlideDuration?id=abc", "[]", R"({"error":"missing id"})"},
      {"/_ipc/getSlideDuration?id=12", "[5.5]", "25"},
  };
  for (const auto& c : cases) {
    RawAnswer r = post(c.target, c.body);
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    EXPECT_EQ(r.header(boost::beast::http::field::content_type), "application/json");
  }
  post("/_ipc/getSlideDuration?id=%2B7", "[]");
  EXPECT_NE(log.text().find("/_ipc/getSlideDuration args.len=0 fallback_id=Some(7)"), std::string::npos);
  post("/_ipc/getSlideDuration", "[1]");
  EXPECT_NE(log.text().find("/_ipc/getSlideDuration args.len=1 fallback_id=None"), std::string::npos);
}

TEST_F(IpcBridge, ExtractionFailuresNeverReachAChannel) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
    unsigned status;
    std::string begins;
  };
  const Case cases[] = {
      {"/_ipc/setpages?id=12", "[12, 3]", "", 415, "Expected request with `Content-Type: application/json`"},
      {"/_ipc/setpages?id=12", "[12, 3]", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"/_ipc/setpages?id=12", "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/_ipc/setpages?id=12", "[12,", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/_ipc/setpages?id=1&id=2", "[]", "application/json", 400, "Failed to deserialize query string: "},
      {"/_ipc/setpages", std::string(200, '[') + std::string(200, ']'), "application/json", 400,
       "Failed to parse the request body as JSON: "},
      // Tiny containers parse into many times their text: their number is bounded.
      {"/_ipc/getdata", "[0,\"x\"" + [] {
         std::string many;
         for (int i = 0; i < 70000; ++i) many += ",[]";
         return many;
       }() + "]",
       "application/json", 400, "Failed to parse the request body as JSON: more than 65536 values"},
  };
  for (const auto& c : cases) {
    RawAnswer r = post(c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.substr(0, 10);
    EXPECT_TRUE(r.body.starts_with(c.begins)) << r.body;
  }
  EXPECT_TRUE(post("/_ipc/setpages?id=12", "[12, 3]", "Application/JSON; charset=utf-8").status == 200);
  EXPECT_EQ(one("SELECT pages_number FROM template_state WHERE id = '12'"), "3");
  EXPECT_EQ(sink->of("qv:set-pages").size(), 1u);
  EXPECT_EQ(testing_support::http_request(s.port, "GET", "/_ipc/setpages").status, 405u);
}

TEST_F(IpcBridge, ForeignCallersAreRefused) {
  EXPECT_EQ(post("/_ipc/makeModuleNotReady", "[]", "application/json", {{"Origin", "http://evil.example"}}).status,
            403u);
  EXPECT_EQ(post("/_ipc/makeModuleNotReady", "[]", "application/json", {{"Host", "evil.example:9443"}}).status, 403u);
  EXPECT_EQ(post("/_ipc/makeModuleNotReady", "[]", "application/json", {{"Origin", "http://127.0.0.1:9443"}}).body,
            "null");
}

TEST_F(IpcBridge, ChannelAnswers) {
  struct Case {
    std::string channel;
    json body;
    unsigned status;
    json reply;
  };
  const Case cases[] = {
      {"getdata", json::array({"x", up.url("/data.json")}), 200, R"({"a":1})"},
      {"getdata", json::array({"x", up.url("/latin")}), 200, "caf\xEF\xBF\xBD!"},
      {"getdata", json::array({"x"}), 500, {{"error", "missing url"}}},
      {"getdata", json::array({"x", 5}), 500, {{"error", "missing url"}}},
      {"setpages", json::array({"x", 2}), 500, {{"error", "missing id"}}},
      {"setpages", json::array({12}), 200, nullptr},
      {"getmedia", json::object(), 500, {{"error", "missing id"}}},
      {"getmedia", json::array({12}), 500, {{"error", "missing url"}}},
      {"getmedia", json::array({12, "https://a.example"}), 200, "http://127.0.0.1:9443/_proxy/a.example/"},
      {"getmedia", json::array({12, "https://a.example/x/y?z=1"}), 200,
       "http://127.0.0.1:9443/_proxy/a.example/x/y?z=1"},
      {"getmedia", json::array({12, "http://127.0.0.1:9443/a.png"}), 200, "http://127.0.0.1:9443/a.png"},
      {"getmedia", json::array({12, "http://127.0.0.1:9443"}), 200, "http://127.0.0.1:9443/_proxy/127.0.0.1:9443/"},
      {"getmedia", json::array({12, "HTTPS://a.example/"}), 200, "HTTPS://a.example/"},
      {"getmedia", json::array({12, "//a.example/p"}), 200, "//a.example/p"},
      {"getmedia", json::array({12, ""}), 200, ""},
      {"getfields", json::array({12, "not a list"}), 500, nullptr},
      {"getfields", json::array({13}), 500, {{"error", "message has no composition"}}},
      {"getfields", json::array({777, json::array()}), 500, {{"error", "message has no composition"}}},
      {"getfields", json::array({12}), 500, {{"error", std::string(server::kNoRenderer)}}},
      {"getfields", json::array(), 500, {{"error", "missing id"}}},
      {"cachemedia", json::array(), 500, {{"error", "missing id"}}},
      {"cachemedia", json::array({12, "not a list"}), 200, nullptr},
      {"getSlideDuration", json::array({40}), 200, 30},
      {"getSlideDuration", json::array({13}), 200, 14},
      {"getSlideDuration", json::array({555}), 200, 14},
      {"getSlideDuration", json::array(), 500, {{"error", "missing id"}}},
      {"makeModuleNotReady", "anything", 200, nullptr},
      {"GetData", json::array({"x", up.url("/data.json")}), 404, {{"error", "unknown channel"}}},
  };
  for (const auto& c : cases) {
    RawAnswer r = post("/_ipc/" + c.channel, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.channel << " " << c.body.dump() << " " << r.body;
    if (!c.reply.is_null() || c.status == 200) EXPECT_EQ(r.body, c.reply.dump()) << c.channel << " " << c.body.dump();
  }
  RawAnswer not_found = post("/_ipc/getdata", json::array({"x", up.url("/missing")}).dump());
  EXPECT_EQ(not_found.status, 500u);
  EXPECT_NE(not_found.body.find("404"), std::string::npos) << not_found.body;
  EXPECT_TRUE(json::parse(post("/_ipc/getfields", R"([12, "x"])").body)["error"].get<std::string>().starts_with(
      "fields parse: "));

  EXPECT_EQ(log.count("unknown _ipc channel: GetData"), 1u);
  EXPECT_EQ(log.count("/_ipc/getmedia error: missing url"), 1u);
  // Asking for a host's media teaches it to the allowlist, once.
  EXPECT_EQ(log.count("proxy: discovered new host 'a.example' from runtime ipc"), 1u);
  EXPECT_EQ(log.count("proxy: discovered new host '127.0.0.1:9443'"), 0u);
}

TEST_F(IpcBridge, HostsThatAreNotHostNamesAreRefusedBeforeLearningFetchingOrLogging) {
  const std::string mib(1 << 20, 'h');
  const std::string label64(64, 'l');
  const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(62, 'd');
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {mib + ".example", false},
      {name254, false},
      {name254.substr(1), true},
      {label64 + ".example", false},
      {std::string(63, 'l') + ".example", true},
      {"ctl\x01.example", false},
      {"tab\t.example", false},
      {"under_score.example", false},
      {"user@host.example", false},
      {"a..example", false},
      {"host.example:99999", false},
      {"Mixed-Case9.Example:8443", true},
      {"[2001:db8::7]:8080", true},
      {"[2001:db8::zz]", false},
      {"203.0.113.9", true},
  };
  for (const auto& c : cases) {
    const std::string url = "https://" + c.host + "/a.png";
    RawAnswer media = post("/_ipc/getmedia", json::array({12, url}).dump());
    const std::string shown = c.host.substr(0, 40);
    if (c.valid) {
      EXPECT_EQ(media.status, 200u) << shown;
    } else {
      EXPECT_EQ(media.status, 400u) << shown;
      EXPECT_EQ(media.body, R"({"error":"invalid host"})") << shown;
      // For getdata a user part is no part of the host.
      if (c.host.find('@') == std::string::npos)
        EXPECT_EQ(post("/_ipc/getdata", json::array({12, url}).dump()).body, R"({"error":"invalid host"})") << shown;
    }
    EXPECT_EQ(s.app.state<app::DiscoveredHosts>().get().hosts().contains(util::ascii_lower(c.host)), c.valid) << shown;
  }
  EXPECT_EQ(log.count("/_ipc/getmedia error: invalid host"), 10u);
  const std::string text = log.text();
  EXPECT_EQ(text.find(label64), std::string::npos);
  EXPECT_EQ(text.find(std::string(300, 'h')), std::string::npos);
  EXPECT_LT(text.size(), 64u * 1024);
}

TEST_F(IpcBridge, GetdataOfAUrlWithoutAReadableHostIsRefusedUnsent) {
  // Each would reach the upstream (an allowed host) if a client read the host its own way.
  const std::string port = std::to_string(up.port);
  const std::string urls[] = {
      "http://a.example\\@127.0.0.1:" + port + "/data.json",
      "http://a.example:1\\@127.0.0.1:" + port + "/data.json",
      "http://127.0.0.1:" + port + "\\/data.json",
      "",
      "not a url",
      "http:///data.json",
      "file:///etc/hostname",
  };
  for (const std::string& url : urls) {
    const RawAnswer r = post("/_ipc/getdata", json::array({12, url}).dump());
    EXPECT_EQ(r.status, 400u) << url;
    EXPECT_EQ(r.body, R"({"error":"invalid host"})") << url;
  }
  // Invisible characters never reach the log; a URL in a failure's log line is cut.
  EXPECT_EQ(post("/_ipc/getdata", json::array({12, "http://a.example/\u202e"}).dump()).status, 400u);
  const std::string unsent = "http://nowhere.invalid/" + std::string(5000, 'p');
  EXPECT_EQ(post("/_ipc/getdata", json::array({12, unsent}).dump()).status, 500u);
  const std::string text = log.text();
  EXPECT_NE(text.find("getdata calls failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos);
  EXPECT_EQ(text.find(std::string(300, 'p')), std::string::npos);
}

TEST_F(IpcBridge, GetdataBodiesAreBoundedByWhatTheAnswerMayCarry) {
  constexpr std::size_t kLimit = server::kHtmlBodyLimit;
  struct Case {
    std::size_t size;
    char byte;
    unsigned status;
    std::string error;  // the start of the error, when refused
  };
  const Case cases[] = {
      {kLimit + 1, 'a', 500, "body larger than"},
      // Six bytes each once escaped.
      {kLimit / 6 + 1, '\x01', 500, "answer larger than"},
      {kLimit / 6 - 1, '\x01', 200, ""},
  };
  for (const Case& c : cases) {
    const std::string url = fmt::format("{}?n={}&c={}", up.url("/bytes"), c.size, static_cast<int>(c.byte));
    const RawAnswer r = post("/_ipc/getdata", json::array({12, url}).dump());
    ASSERT_EQ(r.status, c.status) << c.size;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body).get<std::string>(), std::string(c.size, c.byte));
    } else {
      EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find(c.error), std::string::npos) << r.body.substr(0, 200);
    }
  }
  // Failures are told in the log, in one line for many.
  EXPECT_EQ(log.count("getdata calls failed since the last such line"), 1u);
}

TEST_F(IpcBridge, PagesNamingHostsAreRefusedPastTheCapAndThePlaylistsHostsStay) {
  sql("UPDATE Module SET DataUrl = 'https://feed.example/data' WHERE Id = 40;");
  server::learn_hosts_from_playlist(s.app);
  s.app.state<app::DiscoveredHosts>().with([](app::LearnedHosts& hosts) {
    for (std::size_t i = 1; i < app::LearnedHosts::kMax; ++i)
      hosts.insert("page" + std::to_string(i) + ".example", app::HostSource::page);
  });
  const auto learned = [&](const std::string& host) { return s.app.state<app::DiscoveredHosts>().get().hosts().contains(host); };
  for (const char* host : {"last.example", "over.example", "more.example"})
    EXPECT_EQ(post("/_ipc/getmedia", json::array({1, std::string("https://") + host + "/a"}).dump()).status, 200u);
  EXPECT_TRUE(learned("last.example"));
  EXPECT_FALSE(learned("over.example"));
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/over.example/a").body, "host not allowlisted");
  EXPECT_TRUE(learned("feed.example"));
  EXPECT_EQ(log.count("refused 1 new host(s) since the last such line (latest: 'over.example')"), 1u);
  EXPECT_EQ(log.count("since the last such line"), 1u);
}

TEST_F(IpcBridge, SetpagesCountRuleAndEvent) {
  struct Case {
    json count;
    std::uint32_t pages;
  };
  const Case cases[] = {{nullptr, 1}, {-3, 1}, {0, 0}, {2.0, 1}, {"4", 1}, {true, 1}, {4294967301ll, 5}, {6, 6}};
  for (const auto& c : cases) {
    json body = json::array({12});
    if (!c.count.is_null()) body.push_back(c.count);
    EXPECT_EQ(post("/_ipc/setpages", body.dump()).body, "null");
    EXPECT_EQ(one("SELECT pages_number FROM template_state WHERE id = '12'"), std::to_string(c.pages)) << body.dump();
    const json expected = {{"id", 12}, {"pages", c.pages}};
    EXPECT_EQ(sink->events().back(), "qv:set-pages " + expected.dump()) << body.dump();
  }
  EXPECT_EQ(one("SELECT PagesCount FROM Message WHERE Id = 12"), "6");

  const auto before = sink->events().size();
  sql("DROP TABLE template_state;");
  RawAnswer failed = post("/_ipc/setpages", "[12, 2]");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(sink->events().size(), before);
  EXPECT_NE(log.text().find("/_ipc/setpages error: "), std::string::npos);
}

TEST_F(IpcBridge, GetfieldsWritesThePageAndTheFingerprintTakenBeforeRendering) {
  std::vector<records::Field> seen;
  s.app.manage<server::MessageRenderer>(server::MessageRenderer{
      [&](db::Db& db, const std::filesystem::path& slides, std::int64_t id, const std::string& file,
          const std::vector<records::Field>& fields) -> std::expected<server::RenderedPage, std::string> {
        seen = fields;
        if (file != "tpl.html") return std::unexpected("wrong template " + file);
        std::filesystem::create_directories(slides / "rendered");
        std::ofstream(slides / "rendered" / (std::to_string(id) + ".html")) << "<html>page</html>";
        // A sync changing the message while the page renders.
        auto lock = db.lock();
        lock.conn().exec("UPDATE Message SET Text = 'changed' WHERE Id = 12");
        return server::RenderedPage{"rendered\\12.html"};
      }});
  const auto before = db::message_fingerprint(database(), 12);
  ASSERT_TRUE(before);

  RawAnswer r = post("/_ipc/getfields?id=12&_render=1",
                     R"([null, [{"index": 1, "label": "Title", "type": "text", "content": "Hi"}]])");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body),
            (json{{"rendered_url", "http://127.0.0.1:9443/rendered/12.html"}, {"filename", "12.html"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "text");
  EXPECT_TRUE(std::filesystem::exists(s.slides() / "rendered" / "12.html"));
  const auto stored = one("SELECT rendered_html_hash FROM template_state WHERE id = '12'");
  EXPECT_EQ(stored, *before);
  // The stored fingerprint is the one the page was rendered from, so the change is seen later.
  EXPECT_NE(stored, *db::message_fingerprint(database(), 12));

  // A page kept while its new files download is answered, and its fingerprint is not stored:
  // the page is rendered again once they are in.
  s.app.state<server::MessageRenderer>().render_message = [](auto&&...) -> std::expected<server::RenderedPage, std::string> {
    return server::RenderedPage{"12/12.html", false};
  };
  sql("DELETE FROM template_state;");
  RawAnswer kept = post("/_ipc/getfields?_render=1", "[12, []]");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(json::parse(kept.body)["rendered_url"], "http://127.0.0.1:9443/12/12.html");
  EXPECT_EQ(one("SELECT rendered_html_hash FROM template_state WHERE id = '12'"), "(no row)");

  s.app.state<server::MessageRenderer>().render_message = [](auto&&...) -> std::expected<server::RenderedPage, std::string> {
    return std::unexpected(std::string("template broken"));
  };
  RawAnswer failed = post("/_ipc/getfields?_render=1", "[12, []]");
  EXPECT_EQ(failed.body, R"({"error":"template broken"})");
  EXPECT_EQ(one("SELECT rendered_html_hash FROM template_state WHERE id = '12'"), "(no row)");
}

// A slide on screen plays its page on disk, whose script declares the fields of the template
// it was made from. After the message moved to another template (here while its picture has
// not arrived), those fields must neither make the new page nor record it as current.
TEST_F(IpcBridge, GetfieldsOnScreenLeavesAPageFromAnOlderTemplateToThePreRender) {
  s.app.manage<server::MessageRenderer>(server::MessageRenderer{playback::render_message});
  const auto folder = s.slides() / "12";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tpl.html") << "<html>text <script>\n//{{FUNCTIONS_PLACEHOLDER}}\n</script></html>";
  std::ofstream(folder / "pic.html") << "<html>picture <script>\n//{{FUNCTIONS_PLACEHOLDER}}\n</script></html>";
  const std::string text_fields = R"([12, [{"index": 1, "label": "T", "type": "textinput", "content": "Line"}]])";
  const std::string image_fields = R"([12, [{"index": 1, "label": "P", "type": "image", "content": null}]])";
  auto page = [&] { return testing_support::read_file(folder / "12.html"); };
  auto stored = [&] { return one("SELECT rendered_html_hash FROM template_state WHERE id = '12'"); };
  auto queued = [&] {
    auto jobs = playback::collect_render_queue(s.slides(), database());
    return jobs && jobs->size() == 1 && jobs->front().file_name == "pic.html";
  };

  ASSERT_EQ(post("/_ipc/getfields?id=12&_render=1", text_fields).status, 200u);
  const std::string text_page = page();
  ASSERT_NE(text_page.find("replace_textfield(1"), std::string::npos) << text_page;

  sql("INSERT INTO Composition(Id, FileName, HtmlHash) VALUES (4, 'pic.html', 'h2');"
      "UPDATE Message SET CompositionId = 4 WHERE Id = 12;"
      "INSERT INTO Attachment(Id, MessageId, Hash, Path) VALUES (50, 12, 'abc', 'p.png');");
  const std::string picture = db::attachment_file_name(50, "abc", "p.png");
  const std::string old_fingerprint = stored();

  // On screen, the old page asks with its text field: it stays, and nothing is recorded.
  RawAnswer shown = post("/_ipc/getfields?id=12", text_fields);
  ASSERT_EQ(shown.status, 200u) << shown.body;
  EXPECT_EQ(json::parse(shown.body)["rendered_url"], "http://127.0.0.1:9443/12/12.html");
  EXPECT_EQ(page(), text_page);
  EXPECT_EQ(stored(), old_fingerprint);
  EXPECT_TRUE(queued());

  // The pre-render of the new template waits for its picture, then makes the page naming it.
  ASSERT_EQ(post("/_ipc/getfields?id=12&_render=1", image_fields).status, 200u);
  EXPECT_EQ(page(), text_page);
  EXPECT_TRUE(queued());
  std::ofstream(folder / picture) << "png";
  ASSERT_EQ(post("/_ipc/getfields?id=12&_render=1", image_fields).status, 200u);
  EXPECT_NE(page().find("picture"), std::string::npos);
  EXPECT_NE(page().find(fmt::format("replace_image('{}')", picture)), std::string::npos) << page();
  EXPECT_EQ(stored(), *db::message_fingerprint(database(), 12));
  auto left = playback::collect_render_queue(s.slides(), database());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// Without a page on disk the slide shows its template and may render from it, but only a
// pre-render records the page as current.
TEST_F(IpcBridge, GetfieldsOnScreenRendersAMissingPageWithoutRecordingIt) {
  int renders = 0;
  s.app.manage<server::MessageRenderer>(server::MessageRenderer{
      [&](db::Db&, const std::filesystem::path& slides, std::int64_t id, const std::string&,
          const std::vector<records::Field>&) -> std::expected<server::RenderedPage, std::string> {
        ++renders;
        std::filesystem::create_directories(slides / "12");
        std::ofstream(slides / "12" / "12.html") << "<html>page</html>";
        return server::RenderedPage{fmt::format("12/{}.html", id)};
      }});
  ASSERT_EQ(post("/_ipc/getfields?id=12", "[12, []]").status, 200u);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(one("SELECT rendered_html_hash FROM template_state WHERE id = '12'"), "(no row)");
}

TEST_F(IpcBridge, CachemediaFetchesIntoThePagesFolderAndDropsOutcomes) {
  const std::string url = up.url("/media/a.png");
  const json items = json::array({
      json{{"url", 5}, {"src", url}},                       // skipped: url is not a text
      json{{"src", url}},                                   // fetched
      json{{"url", url}, {"cachebusting", true}},           // in place: not fetched again
      json{{"url", url}, {"cachebusting", 1.0}},            // the same
      json{{"url", up.url("/missing")}},                    // fails quietly
      json{{"url", "http://unreachable.invalid/x.png"}},    // fails quietly
      "not an object",
  });
  log.take();
  RawAnswer r = post("/_ipc/cachemedia?id=12", json::array({nullptr, items}).dump());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(up.media_hits.load(), 1);
  const auto file = fetch::media_cache_file_name(s.slides() / "media-cache", "12", url);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(log.take().find("WARN"), std::string::npos);

  post("/_ipc/cachemedia?id=12", json::array({nullptr, json::array({json{{"url", url}, {"cachebusting", 2}}})}).dump());
  EXPECT_EQ(up.media_hits.load(), 2);
}

TEST_F(IpcBridge, ReadyWithoutIdAnswersAtOnce) {
  EXPECT_EQ(post("/_ipc/ready-to-show-template", "[]").body, "null");
  EXPECT_EQ(log.count("ready-to-show-template (no id)"), 1u);
  EXPECT_TRUE(sink->of("qv:ready-to-show").empty());
}

TEST_F(IpcBridge, ReadyWakesThePreRenderAndWaitsForTheFade) {
  auto pre_render = server::ready_waiter(s.state, 12)->subscribe();
  auto answer = std::async(std::launch::async, [&] { return post("/_ipc/ready-to-show-template?id=12", "[]"); });
  ASSERT_TRUE(testing_support::eventually([&] { return !sink->of("qv:ready-to-show").empty(); }));
  EXPECT_EQ(sink->of("qv:ready-to-show").front(), 12);
  EXPECT_TRUE(testing_support::run_task(*s.runtime, shell::WaitersNotifier::wait_for(pre_render, std::chrono::seconds(5))));
  server::notify_fade_complete(s.state, 12);
  EXPECT_EQ(answer.get().body, "null");
  EXPECT_EQ(log.count("fade_complete timed out"), 0u);
  EXPECT_EQ(log.count("ready-to-show-template id=12"), 1u);
  std::lock_guard lock(s.state.fade_waiters.mutex);
  EXPECT_TRUE(s.state.fade_waiters.entries.empty());
}

// A pre-render window's signal only wakes its task: the player page is not told (its own frame
// of the message may not have drawn yet), nothing waits for a fade, nothing above debug.
TEST_F(IpcBridge, ReadyFromAPreRenderWindowOnlyWakesItsTask) {
  testing_support::LogLines lines("vorlinax_app_lib::ipc_bridge");
  auto pre_render = server::ready_waiter(s.state, 12)->subscribe();
  EXPECT_EQ(post("/_ipc/ready-to-show-template?id=12&_render=1", "[12]").body, "null");
  EXPECT_TRUE(testing_support::run_task(*s.runtime, shell::WaitersNotifier::wait_for(pre_render, std::chrono::seconds(5))));
  EXPECT_TRUE(sink->of("qv:ready-to-show").empty());
  EXPECT_EQ(log.count("fade_complete timed out"), 0u);
  for (const auto& line : lines.lines()) EXPECT_TRUE(line.starts_with("debug ")) << line;
  EXPECT_TRUE(lines.contains("debug ready-to-show-template id=12 (pre-render)"));
  {
    std::lock_guard lock(s.state.fade_waiters.mutex);
    EXPECT_TRUE(s.state.fade_waiters.entries.empty());
  }

  // Only "_render=1" marks it.
  for (const char* query : {"?id=12&_render=1", "?_render=1&id=12", "?id=12&_render=0", "?id=12&_render", "?id=12"}) {
    auto parsed = server::parse_ipc_query(std::string_view(query).substr(1));
    ASSERT_TRUE(parsed) << query;
    EXPECT_EQ(parsed->render, std::string_view(query).find("_render=1") != std::string_view::npos) << query;
    EXPECT_EQ(parsed->id, "12") << query;
  }
}

TEST_F(IpcBridge, ReadyWithoutFadeEndsAtTheLimitWithAWarning) {
  EXPECT_EQ(post("/_ipc/ready-to-show-template", "[\"21\"]").body, "null");
  EXPECT_EQ(log.count("handle_ready id=21: fade_complete timed out after "), 1u);
  std::lock_guard lock(s.state.fade_waiters.mutex);
  EXPECT_TRUE(s.state.fade_waiters.entries.empty());
}

TEST_F(IpcBridge, OutsideTextNeverStartsALogLine) {
  // A channel name and a getdata URL that carry line breaks, each of them logged.
  (void)post("/_ipc/x%0aFORGED%0d%0aFORGED", "[]");
  (void)post("/_ipc/getdata", R"([0, "http://\nFORGED line/"])");
  const std::string text = log.text();
  EXPECT_NE(text.find("FORGED"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    EXPECT_TRUE(line.starts_with("[")) << line;
    EXPECT_EQ(line.find('\r'), std::string_view::npos) << line;
    ++lines;
  }
  EXPECT_GE(lines, 2u);
}

TEST_F(IpcBridge, FetchesThatNeverEndLeaveFilesAndTheProxyAnswering) {
  s.put("slide.txt", "slide");
  const std::string url = "https://x.allowed.example/a";
  const auto dir = server::proxy_cache_dir(s.slides());
  const std::string key = server::proxy_cache_key(url);
  server::store_proxy_cache_entry(dir, dir / (key + ".bin"), "cached", "text/plain", 200, dir / (key + ".json"));

  std::optional<SilentServer> upstream;
  SilentServer& silent = upstream.emplace();
  // The operator's own host: a loopback address that fetches may reach.
  s.app.state<app::Config>().cms_url = fmt::format("http://127.0.0.1:{}/", silent.port);
  s.app.state<app::Config>().proxy_hosts.push_back("127.0.0.1");
  // The stuck fetches stay stuck for the whole test, however slow the machine.
  server::BridgeFetchLimits patient;
  patient.silent_fetch = std::chrono::seconds(120);
  s.app.manage<server::BridgeFetchLimits>(patient);
  const std::string body = fmt::format(R"([0, "http://127.0.0.1:{}/never"])", silent.port);
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      try {
        (void)post("/_ipc/getdata", body);
      } catch (const std::exception&) {
      }
    }));
  // Every fetch the bound lets through is stuck upstream by now: one host has only some slots.
  const std::size_t bound = server::BridgeFetchLimits{}.fetches_per_host;
  ASSERT_TRUE(testing_support::eventually([&] { return silent.accepted() >= bound; }));

  RawAnswer file = testing_support::http_get(s.port, "/slide.txt");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "slide");
  RawAnswer hit = testing_support::http_get(s.port, "/_proxy/x.allowed.example/a");
  EXPECT_EQ(hit.status, 200u);
  EXPECT_EQ(hit.body, "cached");
  EXPECT_EQ(hit.header("x-qv-proxy-cache"), "hit");
  EXPECT_EQ(testing_support::http_request(s.port, "POST", "/_ipc/getSlideDuration?id=12",
                                          {{"Content-Type", "application/json"}}, "[12]")
                .body,
            "25");
  EXPECT_EQ(silent.accepted(), bound);
  upstream.reset();  // the stuck fetches fail now, and the calls end
  for (auto& call : calls) call.wait();
}

}  // namespace

namespace {

// Pages calling getdata through a proxy that holds every request for slow hosts and IPv4
// literals; the operator's CMS is cms.example.
class SlowHosts : public testing::Test {
 protected:
  SlowHosts() {
    app::Config config;
    config.cms_url = "http://cms.example/";
    s.app.manage<app::Config>(std::move(config));
    s.app.manage<app::DiscoveredHosts>();
    s.app.manage<cms::HttpClient>(cms::HttpClient{cms::Client(cms::ClientSettings{}, proxy.url()), cms::Client()});
    server::BridgeFetchLimits limits;
    limits.calls_per_page = 4;
    limits.page_calls = 8;
    limits.own_calls = 8;
    limits.silent_fetch = std::chrono::seconds(5);
    s.app.manage<server::BridgeFetchLimits>(limits);
  }
  ~SlowHosts() override {
    held.clear();
    (void)testing_support::eventually([&] { return calls() == 0; }, std::chrono::seconds(20));
  }
  std::size_t calls() { return s.state.getdata_fetches.calls(); }
  RawAnswer get(std::int64_t page, const std::string& url) {
    return testing_support::http_request(s.port, "POST", "/_ipc/getdata", {{"Content-Type", "application/json"}},
                                         json::array({page, url}).dump());
  }
  HeldCall* hold(std::int64_t page, const std::string& url) {
    held.push_back(std::make_unique<HeldCall>(s.port, page, url));
    return held.back().get();
  }

  SortingProxy proxy;
  testing_support::LogCapture log;
  testing_support::ServedSlides s;
  std::vector<std::unique_ptr<HeldCall>> held;
};

// A client that sends more after its request and then closes: its waiting call still leaves.
TEST_F(SlowHosts, WaitingCallsLeaveWhenAClientThatSentMoreCloses) {
  for (int i = 0; i < 4; ++i) hold(1, "http://slow.example/x");
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 4 && proxy.holding() == 2; }));
  for (auto& call : held) call->send_more("G");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls(), 4u);  // the bytes alone do not end a call
  for (auto& call : held) call->close();
  // The two waiting calls leave well before the fetching ones reach their time limit.
  EXPECT_TRUE(testing_support::eventually([&] { return calls() == 2; }, std::chrono::seconds(2)));
  EXPECT_TRUE(testing_support::eventually([&] { return calls() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(testing_support::eventually([&] { return s.admission->open_connections() == 0; }));
}

// One IPv4 host however it is spelled holds only its share of the fetch slots.
TEST_F(SlowHosts, SpellingsOfOneAddressShareItsSlots) {
  const std::string spellings[] = {"10.66.0.1", "012.66.0.1", "0xa.66.0.1", "10.66.1", "172097537"};
  std::int64_t page = 1;
  for (const std::string& host : spellings) hold(page++, "http://" + host + "/x");
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 5 && proxy.holding() == 2; }));
  // Another slow host still gets the last page slot.
  hold(page++, "http://slow.example/y");
  EXPECT_TRUE(testing_support::eventually([&] { return proxy.held_with("slow.example") == 1; }));
  EXPECT_EQ(proxy.holding(), 3u);
}

// Calls to hosts that never answer: what waits is bounded per page and in all, one slow host
// holds only its share of the fetch slots, the player's own hosts keep one, and calls whose
// client has gone leave with their connections.
TEST(BridgeFetchBounds, WaitingCallsAreBoundedAndLeaveWithTheirClients) {
  SortingProxy proxy;
  testing_support::LogCapture log;
  testing_support::ServedSlides s;
  app::Config config;
  config.cms_url = "http://cms.example/";
  s.app.manage<app::Config>(std::move(config));
  s.app.manage<app::DiscoveredHosts>();
  s.app.manage<cms::HttpClient>(cms::HttpClient{cms::Client(cms::ClientSettings{}, proxy.url()), cms::Client()});
  server::BridgeFetchLimits limits;
  limits.calls_per_page = 4;
  limits.page_calls = 10;
  limits.silent_fetch = std::chrono::seconds(3);
  s.app.manage<server::BridgeFetchLimits>(limits);
  const auto calls = [&] { return s.state.getdata_fetches.calls(); };
  const auto get = [&](std::int64_t page, const std::string& url) {
    return testing_support::http_request(s.port, "POST", "/_ipc/getdata", {{"Content-Type", "application/json"}},
                                         json::array({page, url}).dump());
  };
  std::vector<std::unique_ptr<HeldCall>> held;
  const auto hold = [&](std::int64_t page, const std::string& url) {
    held.push_back(std::make_unique<HeldCall>(s.port, page, url));
    return held.back().get();
  };

  // One slow host takes its share of the slots, and another host still answers.
  for (int i = 0; i < 4; ++i) hold(1, "http://slow1.example/x");
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 4 && proxy.holding() == 2; }));
  EXPECT_EQ(get(2, "http://other.example/d").body, R"("fast")");
  // Past the page's bound its next call is refused at once.
  HeldCall* over_page = hold(1, "http://slow1.example/x");
  EXPECT_NE(over_page->answer(5000).find("503 Service Unavailable"), std::string::npos);

  // Slow hosts hold every slot pages may have; the player's own host still gets one.
  for (int i = 0; i < 4; ++i) hold(3, "http://slow2.example/x");
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 8 && proxy.holding() == 3; }));
  EXPECT_EQ(get(4, "http://cms.example/file.json").body, R"("fast")");

  // Past the bound of all pages together, any page is refused.
  for (int i = 0; i < 2; ++i) hold(5, "http://slow3.example/x");
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 10; }));
  const RawAnswer refused = get(6, "http://slow4.example/x");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"too many waiting calls"})");
  EXPECT_EQ(calls(), 10u);
  EXPECT_EQ(log.count("bridge calls refused since the last such line"), 1u);

  // The clients go: their calls and connections follow, the stuck fetches at their time limit.
  held.clear();
  EXPECT_TRUE(testing_support::eventually([&] { return calls() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(testing_support::eventually([&] { return s.admission->open_connections() == 0; }));
  EXPECT_EQ(log.count("waiting bridge calls dropped since the last such line"), 1u);
}

}  // namespace
