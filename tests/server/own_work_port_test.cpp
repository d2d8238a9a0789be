// Room kept for the player's own work: a page holding bridge calls and proxy fetches to a host
// that only a wildcard admits (dead.corp.test under the operator's *.corp.test) and that never
// answers cannot stop the CMS's getdata nor the operator's proxied host (op.example), and what
// it holds is bounded per page, per host and in all, and given back when its clients go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/bridge_fetches.h"
#include "server/proxy.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/served_slides.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace {

using nlohmann::json;
using testing_support::RawAnswer;

// One request sent on a connection of its own, its answer read only when asked; it closes when
// dropped.
class HeldRequest {
 public:
  HeldRequest(std::uint16_t port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  ~HeldRequest() { ::close(fd_); }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  static std::string getdata(std::int64_t page, const std::string& url) {
    const std::string body = json::array({page, url}).dump();
    return "POST /_ipc/getdata HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n";
  }

  // The answer's first bytes, waiting at most wait_ms for them.
  std::string answer(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return {};
    char bytes[4096];
    const ssize_t n = ::recv(fd_, bytes, sizeof(bytes), 0);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

class OwnWork : public testing::Test {
 protected:
  OwnWork() : operator_host_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    operator_host_.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("fine", "text/plain"); });
    const int op_port = operator_host_.bind_to_any_port("127.0.0.1");
    op_thread_ = std::thread([this] { operator_host_.listen_after_bind(); });
    cms_.Get("/data.json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"a":1})", "application/json");
    });
    const int cms_port = cms_.bind_to_any_port("127.0.0.1");
    cms_thread_ = std::thread([this] { cms_.listen_after_bind(); });
    testing_support::eventually([&] { return operator_host_.is_running() && cms_.is_running(); });
    cms_data = "http://127.0.0.1:" + std::to_string(cms_port) + "/data.json";

    app::Config config;
    config.cms_url = "http://127.0.0.1:" + std::to_string(cms_port) + "/";
    // stuck.example: a host the operator named that never answers.
    config.proxy_hosts = {"*.corp.test", "op.example", "stuck.example"};
    s.app.manage<app::Config>(std::move(config));
    s.app.manage<app::DiscoveredHosts>();
    cms::ClientSettings settings;
    // The dead host's fetches stay stuck in their TLS handshake for the whole test.
    settings.connect_timeout = std::chrono::seconds(120);
    settings.total_timeout = std::chrono::seconds(120);
    settings.ca_file = tls.ca_cert.string();
    for (const char* dead : {"dead.corp.test", "dead2.corp.test", "stuck.example"})
      settings.connect_to.push_back(std::string(dead) + ":443:127.0.0.1:" + std::to_string(silent->port));
    settings.connect_to.push_back("op.example:443:127.0.0.1:" + std::to_string(op_port));
    cms::Client client(settings, std::nullopt);
    s.app.manage<cms::HttpClient>(cms::HttpClient{client, client});
    server::BridgeFetchLimits limits;
    limits.calls_per_page = 4;
    limits.page_calls = 8;
    limits.own_calls = 8;
    limits.silent_fetch = std::chrono::seconds(120);
    s.app.manage<server::BridgeFetchLimits>(limits);
    server::ProxyUpstreamLimits upstream;
    upstream.max_wait = std::chrono::seconds(2);
    s.app.manage<server::ProxyUpstreamLimits>(upstream);
  }
  ~OwnWork() override {
    held.clear();
    silent.reset();  // the fetches still stuck there fail now
    operator_host_.stop();
    cms_.stop();
    op_thread_.join();
    cms_thread_.join();
  }

  RawAnswer getdata(std::int64_t page, const std::string& url) {
    return testing_support::http_request(s.port, "POST", "/_ipc/getdata", {{"Content-Type", "application/json"}},
                                         json::array({page, url}).dump());
  }
  HeldRequest& hold(const std::string& bytes) {
    held.push_back(std::make_unique<HeldRequest>(s.port, bytes));
    return *held.back();
  }
  std::size_t bridge_calls() { return s.state.getdata_fetches.calls(); }
  std::size_t proxy_fetches() { return s.state.proxy_fetches.calls(); }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path(), {"op.example", "dead.corp.test"});
  std::optional<testing_support::SilentServer> silent{std::in_place};
  testing_support::LogCapture log;
  // On the player's own port: calls through its own proxy reach it.
  testing_support::ServedSlides s{[](server::LocalServerState& st) { return server::make_local_service(st); }, 9443};
  std::string cms_data;
  std::vector<std::unique_ptr<HeldRequest>> held;

 private:
  httplib::SSLServer operator_host_;
  httplib::Server cms_;
  std::thread op_thread_;
  std::thread cms_thread_;
};

TEST_F(OwnWork, PageCallsToAWildcardHostNeverTakeTheRoomOfThePlayersOwn) {
  // Page 1 calls the dead host directly, page 2 through the player's own proxy: each up to its
  // bound, which fills the room all pages share.
  for (int i = 0; i < 4; ++i) hold(HeldRequest::getdata(1, "https://dead.corp.test/x" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) hold(HeldRequest::getdata(2, "/_proxy/dead.corp.test/y" + std::to_string(i)));
  ASSERT_TRUE(testing_support::eventually([&] { return bridge_calls() == 8 && silent->accepted() >= 2; }));

  // The page's own calls past its bound are refused at once, whatever host they name.
  for (const std::string& url : {std::string("https://dead.corp.test/z"), std::string("https://other.example/z")}) {
    const RawAnswer over = getdata(1, url);
    EXPECT_EQ(over.status, 503u) << url;
    EXPECT_EQ(over.body, R"({"error":"too many waiting calls"})") << url;
  }

  // The CMS's data and the operator's proxied host answer at once, for that page too.
  EXPECT_EQ(getdata(1, cms_data).body, R"("{\"a\":1}")");
  EXPECT_EQ(getdata(3, "/_proxy/op.example/ok").body, R"("fine")");
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/op.example/ok").body, "fine");

  // Calls to the player's own hosts are bounded per page too: a page holding its share of them
  // gets no more, and another page still does.
  for (int i = 0; i < 4; ++i) hold(HeldRequest::getdata(4, "https://stuck.example/s" + std::to_string(i)));
  ASSERT_TRUE(testing_support::eventually([&] { return bridge_calls() == 12; }));
  EXPECT_EQ(getdata(4, "https://stuck.example/more").status, 503u);
  hold(HeldRequest::getdata(5, "https://stuck.example/other"));
  EXPECT_TRUE(testing_support::eventually([&] { return bridge_calls() == 13; }));
}

TEST_F(OwnWork, WaitingProxyFetchesOfADeadHostLeaveTheOperatorsHostAnswering) {
  constexpr int kHeld = 8;
  for (int i = 0; i < kHeld; ++i) hold(HeldRequest::get("/_proxy/dead.corp.test/p" + std::to_string(i)));
  const std::size_t per_host = server::ProxyUpstreamLimits{}.places_per_host;
  ASSERT_TRUE(testing_support::eventually([&] { return proxy_fetches() == kHeld && silent->accepted() == per_host; }));

  // Another host a wildcard admits still finds a place, and so does the operator's host.
  hold(HeldRequest::get("/_proxy/dead2.corp.test/q"));
  EXPECT_TRUE(testing_support::eventually([&] { return silent->accepted() == per_host + 1; }));
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/op.example/ok").body, "fine");

  // The dead host's requests that find no place within their wait are answered 503, counted in
  // the log; those with a place stay.
  std::vector<std::string> answers(kHeld);
  const auto busy = [&] {
    std::size_t n = 0;
    for (int i = 0; i < kHeld; ++i) {
      if (answers[i].empty()) answers[i] = held[i]->answer(0);
      if (answers[i].starts_with("HTTP/1.1 503") && answers[i].find("upstream busy") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing_support::eventually([&] { return busy() == kHeld - per_host; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(busy(), kHeld - per_host);
  EXPECT_EQ(log.count("proxy requests refused since the last such line"), 1u);

  // The clients go: their places come back long before the dead host's connect time-out, and
  // its stuck connections are closed.
  held.clear();
  EXPECT_TRUE(testing_support::eventually([&] { return proxy_fetches() == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(testing_support::eventually([&] { return silent->open() == 0; }, std::chrono::seconds(10)));
}

}  // namespace
