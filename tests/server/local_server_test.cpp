// The assembled local server over real loopback connections: routes, static files, the
// layers on the wire and the page bridge's caller guard.

#include "server/local_server.h"

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/config.h"
#include "server/http_date.h"
#include "server/layers.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"
#include "util/identity.h"

namespace {

namespace http = boost::beast::http;
using testing_support::Headers;
using testing_support::http_get;
using testing_support::http_request;
using testing_support::raw_http;
using testing_support::RawAnswer;
using server::Request;
using server::Response;

// The Cache-Control value expected on nearly every answer in this file, including errors,
// redirects, 304s and refused paths.
constexpr const char* kNoStore = "no-store, no-cache, must-revalidate";

// Each test gets its own ServedSlides. The helpers connect to its port over loopback, and its put
// writes files that the server then serves.
class LocalServer : public testing::Test {
 protected:
  RawAnswer get(const std::string& target, const Headers& headers = {}) { return http_get(s.port, target, headers); }
  RawAnswer ask(const std::string& method, const std::string& target, const Headers& headers = {},
                const std::string& body = {}) {
    return http_request(s.port, method, target, headers, body);
  }

  testing_support::ServedSlides s;
};

// The layers apply to the error answer too. The 405 for POST still carries the CORS and no-cache
// headers, with an Allow listing GET and HEAD.
TEST_F(LocalServer, HealthAnswersOkWithCorsAndNoCache) {
  RawAnswer r = get("/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header(http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*");
  EXPECT_EQ(r.header(http::field::cache_control), kNoStore);
  EXPECT_EQ(r.header(http::field::pragma), "no-cache");

  RawAnswer head = ask("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  // HEAD reports Content-Length 2, the length of the "ok" its GET would send, but no body follows.
  EXPECT_EQ(head.header(http::field::content_length), "2");
  EXPECT_EQ(head.header(http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(head.header(http::field::cache_control), kNoStore);

  RawAnswer post = ask("POST", "/health");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header(http::field::allow), "GET,HEAD");
  EXPECT_EQ(post.header(http::field::cache_control), kNoStore);
  EXPECT_EQ(post.header(http::field::access_control_allow_origin), "*");
}

// Content-Length 5 on the HEAD matches "hello". If the HEAD had sent a body, those bytes would be
// read as the start of the second answer and break it.
TEST_F(LocalServer, HeadOfAFileHasTheHeadersOfItsGetAndNoBody) {
  s.put("a.txt", "hello");
  // Two requests on one connection: the second answer must follow the first with no stray
  // body bytes in between.
  auto answers = testing_support::raw_http_sequence(
      s.port,
      "HEAD /a.txt HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n"
      "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nConnection: close\r\n\r\n",
      {true, false});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200u);
  EXPECT_EQ(answers[0].header(http::field::content_length), "5");
  EXPECT_EQ(answers[0].header(http::field::content_type), "text/plain");
  EXPECT_EQ(answers[0].body, "");
  EXPECT_EQ(answers[1].status, 200u);
  EXPECT_EQ(answers[1].body, "hello");
}

TEST_F(LocalServer, OptionsIsAnsweredByTheCorsLayerOnEveryPath) {
  for (const char* target : {"/_ipc/getdata", "/_proxy/example.com/x", "/missing.html", "/health", "*"}) {
    SCOPED_TRACE(target);
    RawAnswer r = ask("OPTIONS", target, {{"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*");
    EXPECT_EQ(r.header(http::field::access_control_allow_methods), "*");
    EXPECT_EQ(r.header(http::field::access_control_allow_headers), "*");
    EXPECT_FALSE(r.has(http::field::cache_control));
    EXPECT_FALSE(r.has(http::field::pragma));
  }
}

// The version placeholder must be fully replaced by util::kVersion, with no leftover occurrence.
TEST_F(LocalServer, ShimCarriesTheVersion) {
  RawAnswer r = get("/_shim.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header(http::field::content_type), "application/javascript; charset=utf-8");
  EXPECT_NE(r.body.find(util::kVersion), std::string::npos);
  EXPECT_EQ(r.body.find("__QV_PLAYER_VERSION__"), std::string::npos);
  EXPECT_FALSE(r.body.empty());
}

// An expected empty allow means the answer should carry no Allow value. A 400 for an undecodable
// percent escape, on either route, starts its body with "Invalid URL: ". A /_proxy target with no
// host falls through to the static files and so gets 404.
TEST_F(LocalServer, BridgeAndProxyRouteShapes) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"POST", "/_ipc/getdata", 415, ""},       // the bridge answers: no JSON content type
      {"GET", "/_ipc/getdata", 405, "POST"},    // wrong method on a routed path
      {"POST", "/_ipc/%FF", 400, ""},           // undecodable parameter
      {"GET", "/_proxy/%FF/x", 400, ""},
      {"POST", "/_proxy/example.com", 405, "GET,HEAD"},
      {"GET", "/_proxy", 404, ""},              // no host: the static files
      {"GET", "/_proxy/", 404, ""},
      {"DELETE", "/nothing", 405, "GET,HEAD"},  // the static files take GET and HEAD only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawAnswer r = ask(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(http::field::allow), c.allow);
    EXPECT_EQ(r.header(http::field::cache_control), kNoStore);
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    }
  }
}

TEST_F(LocalServer, BridgeAcceptsOnlyItsOwnPagesAsCallers) {
  struct Case {
    Headers headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {{}, 415},
      {{{"Origin", "http://127.0.0.1:9443"}}, 415},
      {{{"Origin", "http://localhost:9443"}}, 415},
      {{{"Host", "localhost:9443"}}, 415},
      {{{"Host", "LOCALHOST:9443"}, {"Origin", "http://localhost:9443"}}, 415},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:9444"}}, 403},
      {{{"Origin", "https://127.0.0.1:9443"}}, 403},
      {{{"Host", "evil.example:9443"}}, 403},  // a rebound name
      {{{"Host", "127.0.0.1"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    RawAnswer r = ask("POST", "/_ipc/getdata", c.headers, "[]");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*");
  }
  // No Host at all (HTTP/1.0).
  RawAnswer bare = raw_http(s.port, "POST /_ipc/getdata HTTP/1.0\r\nContent-Length: 2\r\n\r\n[]");
  EXPECT_EQ(bare.status, 403u);
  // Preflights stay open.
  EXPECT_EQ(ask("OPTIONS", "/_ipc/getdata", {{"Origin", "http://evil.example"}}).status, 200u);
}

// Every escape attempt, including dot segments (plain or encoded), backslashes, drive letters, NUL
// bytes and encoded bytes that do not form a valid name, gets the same empty 404 as a missing
// file. A refusal therefore looks no different from a file that is not there.
TEST_F(LocalServer, NothingOutsideTheSlidesFolderIsServed) {
  std::ofstream(s.outside() / "secret.txt") << "secret";
  s.put("inside.txt", "inside");
  s.put("sub/inside.txt", "sub");
  const std::vector<std::string> refused = {
      "/../secret.txt",        "/sub/../../secret.txt", "/%2e%2e/secret.txt",   "/%2E%2E%2Fsecret.txt",
      "/sub/%2e%2e/inside.txt", "/..%5csecret.txt",     "/..\\secret.txt",      "/sub\\..\\..\\secret.txt",
      "/c:/secret.txt",        "/C:secret.txt",         "/sub/c:/inside.txt",   "/inside.txt%00.png",
      "/%00",                  "/%FF%FE",               "/sub/%C0%AE%C0%AE/x",  "/missing.txt",
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    RawAnswer r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has(http::field::content_type));
    EXPECT_EQ(r.header(http::field::cache_control), kNoStore);
  }
  // Separators of either kind, empty and "." segments, and encoded names still reach files inside.
  for (std::string target : {"/inside.txt", "/./inside.txt", "//inside.txt", "/sub\\inside.txt",
                                    "/sub%2Finside.txt", "/s%75b/./inside.txt?x=1"}) {
    SCOPED_TRACE(target);
    RawAnswer r = get(target);
    EXPECT_EQ(r.status, 200u);
    // Targets under sub/ reach sub/inside.txt, and the others reach the top-level inside.txt, so
    // either body is a pass.
    EXPECT_TRUE(r.body == "inside" || r.body == "sub");
  }
}

// A link anywhere in the path gives 404, whether it is the file itself, a folder on the way, or a
// folder's index.html. This holds even for a link whose target stays inside the folder, like
// alias.txt.
TEST_F(LocalServer, LinksInTheSlidesFolderAreNotFollowed) {
  namespace fs = std::filesystem;
  std::ofstream(s.outside() / "secret.txt") << "secret";
  fs::create_directories(s.outside() / "elsewhere");
  std::ofstream(s.outside() / "elsewhere" / "index.html") << "<p>elsewhere</p>";
  s.put("real.txt", "real");
  s.put("msg/index.html", "<p>msg</p>");
  fs::create_symlink(s.outside() / "secret.txt", s.slides() / "secret.txt");
  fs::create_symlink("/etc/passwd", s.slides() / "passwd");
  fs::create_symlink(s.outside() / "elsewhere", s.slides() / "elsewhere");
  fs::create_symlink("real.txt", s.slides() / "alias.txt");  // even one that stays inside
  fs::create_symlink(s.slides() / "msg", s.slides() / "msglink");
  fs::create_symlink(s.outside() / "elsewhere" / "index.html", s.slides() / "msg" / "page.html");
  fs::create_directories(s.slides() / "linked");
  fs::create_symlink(s.outside() / "elsewhere" / "index.html", s.slides() / "linked" / "index.html");
  for (const char* target : {"/secret.txt", "/passwd", "/elsewhere/", "/elsewhere/index.html", "/alias.txt",
                             "/msglink/index.html", "/msglink/", "/msg/page.html", "/linked/"}) {
    SCOPED_TRACE(target);
    RawAnswer r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(get("/real.txt").body, "real");
  // msg is a real folder with a real index.html, so it is still served even though msglink points
  // at it and msg/page.html is a link.
  EXPECT_EQ(get("/msg/").status, 200u);
}

// A folder named without its trailing slash gets a 307 to the same path plus "/", keeping the
// query. Leading "//" or "/\" collapses to one slash, so the Location can never be read as
// protocol-relative.
TEST_F(LocalServer, FolderRules) {
  s.put("msg/index.html", "<p>index</p>");
  std::filesystem::create_directories(s.slides() / "empty");

  RawAnswer redirect = get("/msg?id=5");
  EXPECT_EQ(redirect.status, 307u);
  EXPECT_EQ(redirect.header(http::field::location), "/msg/?id=5");
  EXPECT_EQ(get("/msg").header(http::field::location), "/msg/");
  // Never a location another host could be read from.
  EXPECT_EQ(get("//msg").header(http::field::location), "/msg/");
  EXPECT_EQ(get("/\\msg").header(http::field::location), "/msg/");

  RawAnswer index = get("/msg/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_NE(index.body.find("<p>index</p>"), std::string::npos);
  // A folder with no index.html gives 404 once the slash is present, but the redirect to add the
  // slash still happens first.
  EXPECT_EQ(get("/empty/").status, 404u);
  EXPECT_EQ(get("/empty").status, 307u);
}

// The type comes from the extension, matched without regard to case. Unknown or missing extensions
// fall back to application/octet-stream. Every file also advertises byte ranges and a
// Last-Modified that parses as an HTTP date.
TEST_F(LocalServer, ContentTypesAndLastModified) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript"},  {"a.mjs", "application/javascript"}, {"a.css", "text/css"},
      {"a.json", "application/json"}, {"a.PNG", "image/png"},           {"a.mp4", "video/mp4"},
      {"a.unknownext", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    s.put(name, "x");
    RawAnswer r = get("/" + name);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header(http::field::content_type), type);
    EXPECT_EQ(r.header(http::field::accept_ranges), "bytes");
    EXPECT_TRUE(server::parse_http_date(r.header(http::field::last_modified)));
  }
}

TEST_F(LocalServer, LargeFilesArriveWhole) {
  std::string big;
  // Appends numbers and commas until the body reaches at least 300,000 bytes.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  s.put("big.bin", big);
  RawAnswer r = get("/big.bin");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header(http::field::content_length), std::to_string(big.size()));
  EXPECT_EQ(r.body, big);

  // Out of the page cache, the pieces are read on the blocking pool instead.
  const int fd = ::open((s.slides() / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  EXPECT_EQ(get("/big.bin").body, big);
  EXPECT_EQ(get("/big.bin", {{"Range", "bytes=70000-"}}).body, big.substr(70000));
}

TEST_F(LocalServer, RangesAndConditionalRequests) {
  std::string data;
  // 100,000 bytes cycling through a to z, so any slice can be checked against substr.
  for (int i = 0; i < 100'000; ++i) data += static_cast<char>('a' + i % 26);
  s.put("data.bin", data);
  const std::string size = std::to_string(data.size());

  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, data.substr(0, 10)},
      {"bytes=99990-", 206, "bytes 99990-99999/" + size, data.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/" + size, data.substr(99995)},
      {"bytes=70000-200000", 206, "bytes 70000-99999/" + size, data.substr(70000)},
      {"bytes=100000-", 416, "bytes */" + size, ""},
      {"bytes=-0", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 416, "bytes */" + size, "Cannot serve multipart range requests"},
      {"items=0-1", 200, "", data},
      {"bytes=5-1", 200, "", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    RawAnswer r = get("/data.bin", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(http::field::content_range), c.content_range);
    EXPECT_EQ(r.body, c.body);
  }

  // An If-Modified-Since equal to the file's own Last-Modified gives 304 with no body. An earlier
  // date or an unparseable one gives a full 200.
  const std::string modified = get("/data.bin").header(http::field::last_modified);
  RawAnswer not_modified = get("/data.bin", {{"If-Modified-Since", modified}});
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(not_modified.header(http::field::cache_control), kNoStore);
  EXPECT_EQ(get("/data.bin", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200u);
  EXPECT_EQ(get("/data.bin", {{"If-Modified-Since", "yesterday"}}).status, 200u);
  // A Range under an If-Range that no longer matches gets the whole file.
  EXPECT_EQ(get("/data.bin", {{"Range", "bytes=0-1"}, {"If-Range", modified}}).status, 206u);
  EXPECT_EQ(get("/data.bin", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200u);
}

// The tag goes after the upper-case HEAD. Because the body grew, Content-Length is dropped and the
// answer is sent chunked.
TEST_F(LocalServer, HtmlPagesGetTheBridgeScript) {
  s.put("page.html", "<!doctype html><html><HEAD><title>t</title></HEAD><body>hi</body></html>");
  RawAnswer r = get("/page.html");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "<!doctype html><html><HEAD><script src=\"/_shim.js\"></script><title>t</title></HEAD><body>hi</body></html>");
  EXPECT_EQ(r.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_FALSE(r.has(http::field::content_length));
  EXPECT_EQ(r.header(http::field::transfer_encoding), "chunked");
  EXPECT_EQ(r.header(http::field::cache_control), kNoStore);
  EXPECT_EQ(r.header(http::field::pragma), "no-cache");
  EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*");

  // HEAD: the same headers, no body.
  RawAnswer head = ask("HEAD", "/page.html");
  EXPECT_EQ(head.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_FALSE(head.has(http::field::content_length));

  // A partial answer is a piece of the page: it passes untouched.
  RawAnswer part = get("/page.html", {{"Range", "bytes=0-14"}});
  // The partial answer is bytes 0 to 14, the 15-character doctype. Its Content-Type keeps the
  // plain text/html without the UTF-8 charset.
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "<!doctype html>");
  EXPECT_EQ(part.header(http::field::content_type), "text/html");

  // Not UTF-8: as it came, Content-Length included.
  s.put("latin1.html", "<head>caf\xe9</head>");
  RawAnswer latin = get("/latin1.html");
  EXPECT_EQ(latin.body, "<head>caf\xe9</head>");
  // 17 is the file's byte count: 6 for "<head>", 4 for "caf" and the 0xE9 byte, and 7 for
  // "</head>".
  EXPECT_EQ(latin.header(http::field::content_length), "17");
  EXPECT_EQ(latin.header(http::field::content_type), "text/html");
}

// The limit is inclusive. One byte over gives a bare 500 with no body and no Content-Type, while a
// page exactly at the limit is served with the tag added.
TEST_F(LocalServer, HtmlBeyondItsLimitIsABare500) {
  std::string page = "<head>";
  page.resize(server::kHtmlBodyLimit + 1, 'x');
  s.put("huge.html", page);
  RawAnswer r = get("/huge.html");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has(http::field::content_type));
  EXPECT_EQ(r.header(http::field::cache_control), kNoStore);

  page.resize(server::kHtmlBodyLimit);
  s.put("limit.html", page);
  RawAnswer at_limit = get("/limit.html");
  EXPECT_EQ(at_limit.status, 200u);
  EXPECT_EQ(at_limit.body.size(), server::kHtmlBodyLimit + server::kScriptTag.size());
}

TEST_F(LocalServer, TheSharedTemplateLibraryIsPatched) {
  const std::string library =
      "if (window.location !== window.parent.location) { x(); }\r\n"
      "window.parent.addEventListener('message', f);\r\n"
      "y();";
  const std::string patched =
      "if (window.parent !== window) { x(); }\r\n"
      "try { window.parent.addEventListener('message', f);\r } catch(_){}\n"
      "y();";
  // The upper-case Libs copy shows that the path match is case-sensitive on the wire too.
  s.put("libs/_common.js", library);
  s.put("Libs/_common.js", library);
  s.put("libs/_common_module.js", library);

  RawAnswer r = get("/libs/_common.js?v=3");
  EXPECT_EQ(r.body, patched);
  EXPECT_EQ(r.header(http::field::content_type), "text/javascript");
  EXPECT_FALSE(r.has(http::field::content_length));
  EXPECT_EQ(get("/libs/_common_module.js").body, patched);
  EXPECT_EQ(get("/Libs/_common.js").body, library);
}

// Installing a Config with an empty proxy_hosts list means the proxy route refuses every host. A
// 403 with "host not allowlisted" therefore proves the request was redirected to that route
// instead of being served as the local file.
TEST_F(LocalServer, ProxiedPagesAskingRootRelativeReachTheProxyRoute) {
  s.put("img/a.png", "local");
  app::Config config;
  config.proxy_hosts.clear();
  s.app.manage<app::Config>(config);
  const Headers proxied = {{"Referer", "http://127.0.0.1:9443/_proxy/news.example/news/page.html"}};
  // The proxy route answers (the host is not allowed here); the local file is not served.
  RawAnswer routed = get("/img/a.png", proxied);
  EXPECT_EQ(routed.status, 403u);
  EXPECT_EQ(routed.body, "host not allowlisted");
  // The localhost Referer is not recognised as proxied, and the local file is served.
  EXPECT_EQ(get("/img/a.png", {{"Referer", "http://localhost:9443/_proxy/news.example/page.html"}}).body, "local");
  EXPECT_EQ(get("/img/a.png").body, "local");
  // The bridge keeps its target under a proxied Referer.
  EXPECT_EQ(get("/health", proxied).body, "ok");
  EXPECT_EQ(get("/_shim.js", proxied).status, 200u);
}

// No body bytes follow the header, so the 413 is decided from the declared Content-Length alone.
TEST_F(LocalServer, OversizedRequestBodiesAreRefused) {
  RawAnswer r = raw_http(s.port,
                         "POST /_ipc/x HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nContent-Length: 999999999\r\n\r\n");
  EXPECT_EQ(r.status, 413u);
}

// Marks that the handler has started, then holds its answer until gate is notified or 30 seconds
// pass. Shared pointers keep the gate and the flag alive for both the coroutine and the test.
server::Task<Response> held_until(std::shared_ptr<shell::Notify> gate, std::shared_ptr<std::atomic<bool>> entered) {
  entered->store(true);
  co_await gate->wait_for(std::chrono::seconds(30));
  co_return server::text_response(http::status::ok, "slow", "text/plain");
}

// A router serves /slow from held_until and hands everything else to the normal local service.
// Requests on other connections must finish while /slow is still held.
TEST(LocalServerConnections, ASlowAnswerHoldsUpNoOtherRequest) {
  auto gate = std::make_shared<shell::Notify>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  testing_support::ServedSlides s([&](server::LocalServerState& state) {
    auto router = std::make_shared<server::Router>();
    router->get("/slow", [gate, entered](Request&, const server::RouteParams&) { return held_until(gate, entered); });
    router->fallback(server::make_local_service(state));
    return server::Service([router](Request& r) { return router->handle(r); });
  });
  s.put("file.txt", "file");
  auto slow = std::async(std::launch::async, [&] { return http_get(s.port, "/slow"); });
  // Waits until the slow handler has started, so the requests that follow are known to overlap
  // with it.
  ASSERT_TRUE(testing_support::eventually([&] { return entered->load(); }));
  EXPECT_EQ(http_get(s.port, "/health").body, "ok");
  EXPECT_EQ(http_get(s.port, "/file.txt").body, "file");
  // A zero wait that times out shows the slow answer is still pending after the other requests
  // finished.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->notify_one();
  EXPECT_EQ(slow.get().body, "slow");
}

// The server's state lives in the application's registry: it must not keep that registry, and
// so every other registered value, alive once the last handle is gone.
TEST(LocalServerStateLife, LeavesItsApplicationFreeToEnd) {
  // Sets *gone when destroyed. Its destruction at the end of the scope shows the registry, and
  // everything in it, was torn down even though LocalServerState stays registered there.
  struct Marker {
    explicit Marker(std::shared_ptr<bool> gone) : gone(std::move(gone)) {}
    ~Marker() { *gone = true; }
    std::shared_ptr<bool> gone;
  };
  auto gone = std::make_shared<bool>(false);
  {
    shell::App app;
    app.manage<server::LocalServerState>(app, "/nowhere");
    app.manage<Marker>(gone);
    // While the App lives, the state can still reach it through app().
    ASSERT_TRUE(app.state<server::LocalServerState>().app().has_value());
  }
  EXPECT_TRUE(*gone);
}

}  // namespace
