// getdata calls a page sends through the player's own proxy, while 127.0.0.1:9443 is held by a
// listener that never answers: however the path is spelled they count as the proxied host's,
// so they cannot take the places kept for the player's own calls.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/bridge_fetches.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"

namespace {

using nlohmann::json;

// A socket on 127.0.0.1:port that completes connections and never reads or answers.
class Listener {
 public:
  // Binds and listens on loopback at port but never calls accept, so connections complete into the
  // backlog of 64 and then get no answer; bound is false if socket, bind or listen fails.
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && chain skips bind and listen when socket failed, leaving bound false.
    bound = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 64) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound = false;

 private:
  int fd_ = -1;
};

// A getdata call on a connection of its own, never read; it closes when dropped.
class HeldCall {
 public:
  // Connects to port and sends one whole getdata request whose JSON body is [page, url], then
  // never reads the answer; a failed connect or short send aborts, since the test cannot go on
  // without the call in place.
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
  ~HeldCall() { ::close(fd_); }
  // Copying is deleted so only one object closes the socket; the test keeps these behind
  // unique_ptr.
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

 private:
  int fd_ = -1;
};

TEST(OwnProxy, CallsThroughTheOwnProxyCountAsTheProxiedHosts) {
  Listener own(9443);
  ASSERT_TRUE(own.bound) << "port 9443 is taken by something outside the test";
  // The operator's CMS: a loopback host fetches may reach.
  httplib::Server cms;
  cms.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& r) { r.set_content("fast", "text/plain"); });
  const int cms_port = cms.bind_to_any_port("127.0.0.1");
  std::thread cms_thread([&] { cms.listen_after_bind(); });
  // Waits for the CMS server to run before the player is configured to call it.
  testing_support::eventually([&] { return cms.is_running(); });
  const std::string cms_host = "127.0.0.1:" + std::to_string(cms_port);

  testing_support::ServedSlides s;
  app::Config config;
  config.cms_url = "http://" + cms_host + "/";
  s.app.manage<app::Config>(std::move(config));
  s.app.manage<app::DiscoveredHosts>();
  s.app.manage<cms::HttpClient>(cms::HttpClient{cms::Client(), cms::Client()});
  // Four per page, eight for all pages and eight kept for the player's own calls.
  server::BridgeFetchLimits limits;
  limits.calls_per_page = 4;
  limits.page_calls = 8;
  limits.own_calls = 8;
  limits.silent_fetch = std::chrono::seconds(5);
  s.app.manage<server::BridgeFetchLimits>(limits);
  const auto calls = [&] { return s.state.getdata_fetches.calls(); };
  const auto get = [&](std::int64_t page, const std::string& url) {
    return testing_support::http_request(s.port, "POST", "/_ipc/getdata", {{"Content-Type", "application/json"}},
                                         json::array({page, url}).dump());
  };

  // Every entry names slow.example through the player's own proxy, spelled with a short IPv4
  // address, dot segments, a percent-encoded underscore, an explicit port or a doubled slash.
  const std::string spellings[] = {
      "/_proxy/slow.example/a",
      "http://127.0.0.1:9443/_proxy/slow.example/b",
      "http://127.0.0.1:9443/x/../_proxy/slow.example/c",
      "http://127.0.0.1:9443/%5Fproxy/slow.example/d",
      "http://127.1:9443/_proxy/slow.example/e",
      "http://127.0.0.1:9443/_proxy/slow.example:443/f",
      "http://127.0.0.1:9443/_proxy/slow.example/./g",
      "http://127.0.0.1:9443//_proxy/slow.example/h",
  };
  std::vector<std::unique_ptr<HeldCall>> held;
  std::int64_t page = 1;
  // Each call gets its own page number, so the per-page bound of 4 never applies and only the
  // shared room of 8 fills.
  for (const std::string& url : spellings) held.push_back(std::make_unique<HeldCall>(s.port, page++, url));
  ASSERT_TRUE(testing_support::eventually([&] { return calls() == 8; }));
  // A ninth page call, on a fresh page, finds the shared room full.
  const auto refused = get(page++, "/_proxy/slow.example/i");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"too many waiting calls"})");
  // The player's own file still answers.
  EXPECT_EQ(get(page++, "http://" + cms_host + "/file.json").body, R"("fast")");

  // Dropping the calls closes their connections; the server must give their eight places back
  // within 20 seconds.
  held.clear();
  EXPECT_TRUE(testing_support::eventually([&] { return calls() == 0; }, std::chrono::seconds(20)));
  // Stopping the CMS server lets listen_after_bind return, so the join can finish.
  cms.stop();
  cms_thread.join();
}

}  // namespace
