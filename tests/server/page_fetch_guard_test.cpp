// Fetches that pages drive through the local server (the proxy, getdata, cachemedia) never
// reach loopback, unspecified or link-local addresses the operator did not configure: every
// spelling of such a host, a redirect to one and a name that resolves to one are answered 403
// with the same text, and a listener there sees no connection at all, behind a configured
// forward proxy too. Names that only look
// like the configured ones, names under the built-in proxy hosts and learned names get no
// exemption.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "support/raw_http.h"
#include "support/raw_http_listener.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace {

using nlohmann::json;
using testing_support::RawAnswer;

// A TCP listener that never accepts by itself: pending() tells whether anyone connected.
class Listener {
 public:
  Listener(int family, std::uint16_t port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bound_ = bound_ && ::listen(fd_, 64) == 0;
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int pending() const {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Names that resolve to loopback here and that no operator configured.
constexpr const char* kLocalNames[] = {
    "casinos.nl",         // ends with the built-in *.nos.nl's suffix
    "xnos.nl",            //
    "www.nos.nl",         // under a built-in host: the built-ins never exempt
    "nos.nl",             //
    "evilorvanteel.com",  // ends with the configured *.orvanteel.com's suffix
    "orvanteel.com",      // the suffix itself is not under it
    "rebind.example",     // learned from a page first
};

class PageFetchGuard : public testing::Test {
 protected:
  PageFetchGuard() : upstream_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    const std::string secret = "http://127.0.0.1:" + std::to_string(v4.port()) + "/secret";
    upstream_.Get("/jump", [secret](const httplib::Request&, httplib::Response& r) { r.set_redirect(secret, 302); });
    // libcurl follows any 3xx with a Location, not only the usual ones.
    upstream_.Get("/odd-jump", [secret](const httplib::Request&, httplib::Response& r) {
      r.status = 399;
      r.set_header("Location", secret);
    });
    upstream_.Get("/named-jump", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("http://localhost:" + std::to_string(v4.port()) + "/secret", 302);
    });
    upstream_.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("fine", "text/plain"); });
    upstream_.Get(R"(/to/([a-z.]+))", [](const httplib::Request& q, httplib::Response& r) {
      r.set_redirect("https://" + q.matches[1].str() + "/ok", 302);
    });
    upstream_port = upstream_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { upstream_.listen_after_bind(); });

    app::Config config;
    // The operator's upstream on loopback stays reachable: configured hosts are exempt. The
    // built-in hosts stay in the list, as they are without PROXY_HOSTS.
    config.proxy_hosts.insert(config.proxy_hosts.end(), {upstream(), "*.orvanteel.com", "*.corp.test"});
    s.app.manage<app::Config>(std::move(config));
    s.app.manage<app::DiscoveredHosts>();
    cms::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.total_timeout = std::chrono::seconds(30);
    settings.ca_file = tls.ca_cert.string();
    // A private resolver: the look-alike names lead to the listener, the operator's name to
    // the upstream.
    for (const char* name : kLocalNames)
      settings.connect_to.push_back(std::string(name) + ":443:127.0.0.1:" + std::to_string(v4.port()));
    settings.connect_to.push_back("feeds.corp.test:443:127.0.0.1:" + std::to_string(upstream_port));
    cms::Client client(settings, std::nullopt);
    s.app.manage<cms::HttpClient>(cms::HttpClient{client, client});
  }
  ~PageFetchGuard() override {
    upstream_.stop();
    thread_.join();
  }

  std::string upstream() const { return "127.0.0.1:" + std::to_string(upstream_port); }
  RawAnswer post(const std::string& target, const json& body) {
    return testing_support::http_request(s.port, "POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }

  testing_support::TempDir keys;
  testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path(), {"feeds.corp.test"});
  Listener v4{AF_INET, 0};
  Listener v6{AF_INET6, v4.port()};
  httplib::SSLServer upstream_;
  int upstream_port = 0;
  std::thread thread_;
  testing_support::ServedSlides s;
};

TEST_F(PageFetchGuard, LoopbackIsOutOfReachHoweverItIsWritten) {
  ASSERT_TRUE(v4.bound());
  const std::string p = std::to_string(v4.port());
  const std::string refused = R"({"error":"address not allowed"})";

  // Each spelling is offered through getmedia (which may try to learn it), then asked for.
  const std::vector<std::string> spellings = {
      "127.1:" + p,         "0.0.0.0:" + p,         "2130706433:" + p,       "0x7f000001:" + p,
      "0177.0.0.1:" + p,    "127.0.0.1.:" + p,      "[::ffff:127.0.0.1]:" + p, "[::1]:" + p,
      "localhost:" + p,     "127.0.0.1:" + p,       "169.254.169.254:" + p,  "[fe80::1]:" + p};
  for (const auto& host : spellings) {
    const RawAnswer media = post("/_ipc/getmedia", json::array({1, "https://" + host + "/secret"}));
    ASSERT_EQ(media.status, 200u) << host;
    const std::string local = json::parse(media.body).get<std::string>();
    const std::string path = local.substr(std::string("http://127.0.0.1:9443").size());
    EXPECT_EQ(testing_support::http_get(s.port, path).status, 403u) << host;
  }
  // A learned bare wildcard would admit every host, loopback included.
  post("/_ipc/getmedia", json::array({1, "https://*./x"}));
  EXPECT_TRUE(s.app.state<app::DiscoveredHosts>().get().empty());
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/127.0.0.1:" + p + "/secret").status, 403u);

  // Redirects from the operator's own upstream are checked before they are followed.
  for (const char* jump : {"/jump", "/odd-jump", "/named-jump"}) {
    const RawAnswer r = testing_support::http_get(s.port, "/_proxy/" + upstream() + jump);
    EXPECT_EQ(r.status, 403u) << jump;
    EXPECT_EQ(r.body, "address not allowed") << jump;
    EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "https://" + upstream() + jump})).body, refused) << jump;
  }

  // getdata and cachemedia by address and by a name that resolves to loopback; a port where
  // nothing listens gets the same answer.
  const std::vector<std::string> urls = {"http://127.1:" + p + "/secret", "http://localhost:" + p + "/secret",
                                         "http://[::1]:" + p + "/secret", "http://169.254.169.254/latest/meta-data/",
                                         "http://127.0.0.1:1/closed"};
  for (const std::string& url : urls) {
    const RawAnswer data = post("/_ipc/getdata", json::array({"x", url}));
    EXPECT_EQ(data.status, 403u) << url;
    EXPECT_EQ(data.body, refused) << url;
    const RawAnswer media = post("/_ipc/cachemedia?id=5", json::array({nullptr, json::array({{{"url", url}}})}));
    EXPECT_EQ(media.status, 403u) << url;
    EXPECT_EQ(media.body, refused) << url;
  }
  const auto folder = s.slides() / "media-cache" / "5";
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));

  EXPECT_EQ(v4.pending(), 0);
  EXPECT_EQ(v6.pending(), 0);

  // The operator's upstream itself still answers.
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/" + upstream() + "/ok").body, "fine");
}

}  // namespace

TEST_F(PageFetchGuard, LookAlikeNamesGetNoExemption) {
  ASSERT_TRUE(v4.bound());
  const std::string refused = R"({"error":"address not allowed"})";
  for (const char* name : kLocalNames) {
    const std::string url = std::string("https://") + name + "/ok";
    post("/_ipc/getmedia", json::array({1, url}));
    const RawAnswer proxied = testing_support::http_get(s.port, std::string("/_proxy/") + name + "/ok");
    EXPECT_EQ(proxied.status, 403u) << name;
    EXPECT_EQ(proxied.body, "address not allowed") << name;
    const RawAnswer data = post("/_ipc/getdata", json::array({"x", url}));
    EXPECT_EQ(data.body, refused) << name;
    const RawAnswer media = post("/_ipc/cachemedia?id=6", json::array({nullptr, json::array({{{"url", url}}})}));
    EXPECT_EQ(media.body, refused) << name;
    // The operator's upstream redirects to the name.
    const std::string jump = "/to/" + std::string(name);
    const RawAnswer redirected = testing_support::http_get(s.port, "/_proxy/" + upstream() + jump);
    EXPECT_EQ(redirected.status, 403u) << name;
    EXPECT_EQ(redirected.body, "address not allowed") << name;
    EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "https://" + upstream() + jump})).body, refused) << name;
  }
  EXPECT_TRUE(s.app.state<app::DiscoveredHosts>().get().hosts().contains("rebind.example"));
  EXPECT_EQ(v4.pending(), 0);

  // A name under the operator's own wildcard still reaches its local upstream, directly and
  // by redirect.
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/feeds.corp.test/ok").body, "fine");
  EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "https://feeds.corp.test/ok"})).body, R"("fine")");
  EXPECT_EQ(testing_support::http_get(s.port, "/_proxy/" + upstream() + "/to/feeds.corp.test").body, "fine");
  EXPECT_EQ(post("/_ipc/cachemedia?id=7", json::array({nullptr, json::array({{{"url", "https://feeds.corp.test/ok"}}})})).status,
            200u);
}

namespace {

// Behind the operator's forward proxy (PROXY_URL), which resolves names itself: a name that
// resolves here to loopback or link-local is refused before the proxy sees it, unless the
// operator configured it, and a name that does not resolve here goes through the proxy.
TEST(PageFetchGuardBehindAProxy, NamesLeadingHereAreRefusedBeforeTheProxySeesThem) {
  testing_support::RawHttpListener proxy;
  // Its every answer sends the client on to a name that leads here.
  testing_support::RawHttpListener jumping_proxy(
      "HTTP/1.1 302 Found\r\nLocation: http://local.example/secret\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  testing_support::ServedSlides s;
  app::Config config;
  config.proxy_hosts = {"*.corp.test"};
  s.app.manage<app::Config>(std::move(config));
  s.app.manage<app::DiscoveredHosts>();
  const auto client_via = [](const testing_support::RawHttpListener& via) {
    cms::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = std::chrono::seconds(30);
    // A private resolver: these names lead here; the others resolve nowhere.
    for (const char* port : {"80", "443"}) {
      settings.connect_to.push_back(fmt::format("local.example:{}:127.0.0.1:{}", port, port));
      settings.connect_to.push_back(fmt::format("meta.example:{}:169.254.169.254:{}", port, port));
    }
    const auto env = [&via](const std::string& name) -> std::optional<std::string> {
      if (name == "PROXY_URL") return fmt::format("http://127.0.0.1:{}", via.port());
      return std::nullopt;
    };
    const cms::Client client(settings, cms::discover_proxy(env));
    return cms::HttpClient{client, client};
  };
  s.app.manage<cms::HttpClient>(client_via(proxy));
  const auto post = [&](const std::string& target, const json& body) {
    return testing_support::http_request(s.port, "POST", target, {{"Content-Type", "application/json"}}, body.dump());
  };
  const auto seen = [&](const std::string& name) {
    std::size_t n = 0;
    for (const std::string& request : proxy.requests()) n += request.find(name) != std::string::npos;
    return n;
  };

  const std::string refused = R"({"error":"address not allowed"})";
  for (const char* name : {"local.example", "meta.example"}) {
    const std::string url = std::string("http://") + name + "/secret";
    EXPECT_EQ(post("/_ipc/getdata", json::array({"x", url})).body, refused) << name;
    EXPECT_EQ(post("/_ipc/cachemedia?id=5", json::array({nullptr, json::array({{{"url", url}}})})).body, refused)
        << name;
    post("/_ipc/getmedia", json::array({1, url}));  // learned from a page: allowed, never exempt
    const RawAnswer proxied = testing_support::http_get(s.port, std::string("/_proxy/") + name + "/secret");
    EXPECT_EQ(proxied.status, 403u) << name;
    EXPECT_EQ(proxied.body, "address not allowed") << name;
    EXPECT_EQ(seen(name), 0u) << name;
  }

  // A name that does not resolve here, and the operator's own name, go to the proxy.
  EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "http://public.example/feed"})).body, R"("ok")");
  EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "http://intranet.corp.test/feed"})).body, R"("ok")");
  post("/_ipc/getmedia", json::array({1, "https://public.example/"}));
  (void)testing_support::http_get(s.port, "/_proxy/public.example/page");
  EXPECT_EQ(seen("GET http://public.example/feed"), 1u);
  EXPECT_EQ(seen("GET http://intranet.corp.test/feed"), 1u);
  EXPECT_EQ(seen("CONNECT public.example:443"), 1u) << fmt::format("{}", fmt::join(proxy.requests(), "|"));

  // A redirect the proxy passes on to such a name is not followed.
  s.app.state<cms::HttpClient>() = client_via(jumping_proxy);
  EXPECT_EQ(post("/_ipc/getdata", json::array({"x", "http://public.example/jump"})).body, refused);
  ASSERT_EQ(jumping_proxy.requests().size(), 1u);
  EXPECT_EQ(jumping_proxy.requests().front().find("local.example"), std::string::npos);
}

}  // namespace
