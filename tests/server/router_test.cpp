// The route table's matching: exact paths, one-segment and rest parameters (decoded), HEAD on
// GET routes, 405 with Allow, 400 for undecodable parameters and the fallback.

#include "server/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.h"

namespace {

namespace http = boost::beast::http;
using server::Request;
using server::Response;
using server::RouteParams;

// The body is the name followed by " key=value" for each parameter, so proxy_path with host and
// rest gives "proxy_path host=h.example rest=a/b".
server::Task<Response> named(std::string name, RouteParams params) {
  std::string body = name;
  for (const auto& [k, v] : params) body += " " + k + "=" + v;
  co_return server::text_response(http::status::ok, body, "text/plain");
}

server::Handler handler(std::string name) {
  // The name is captured by value so it outlives the argument.
  return [name](Request&, const RouteParams& p) { return named(name, p); };
}

class RouterTable : public testing::Test {
 protected:
  RouterTable() {
    // Both /_proxy/:host and /_proxy/:host/ map to proxy_root, and *rest takes everything after
    // the host's slash. Any path no route matches goes to the fallback.
    router.get("/health", handler("health"))
        .post("/_ipc/:channel", handler("ipc"))
        .get("/_proxy/:host", handler("proxy_root"))
        .get("/_proxy/:host/", handler("proxy_root"))
        .get("/_proxy/:host/*rest", handler("proxy_path"))
        .fallback([](Request&) { return named("static", {}); });
  }

  Response handle(http::verb method, std::string target) {
    // The Request is taken by value, so it lives in the coroutine frame while handle runs.
    auto task = [](const server::Router& r, Request req) -> server::Task<Response> { co_return co_await r.handle(req); };
    // In Beast, version 11 means HTTP/1.1.
    return testing_support::run_task(rt, task(router, Request(method, target, 11)));
  }

  shell::Runtime rt{1, 1};
  server::Router router;
};

TEST_F(RouterTable, Shapes) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // An undecodable parameter such as %FF gives 400, while "h%ZZ" is kept as it is because a broken
  // escape is left alone. An encoded slash (%2F) still matches a one-segment parameter and decodes
  // to "/".
  const std::vector<Case> cases = {
      {http::verb::get, "/health", 200, "health", ""},
      {http::verb::head, "/health", 200, "health", ""},
      {http::verb::post, "/health", 405, "", "GET,HEAD"},
      {http::verb::get, "/health?x=1", 200, "health", ""},
      {http::verb::get, "/health/", 200, "static", ""},
      {http::verb::get, "/healthz", 200, "static", ""},
      {http::verb::post, "/_ipc/getdata", 200, "ipc channel=getdata", ""},
      {http::verb::post, "/_ipc/ready-to-show-template?id=5", 200, "ipc channel=ready-to-show-template", ""},
      {http::verb::post, "/_ipc/a%20b", 200, "ipc channel=a b", ""},
      {http::verb::post, "/_ipc/a%2Fb", 200, "ipc channel=a/b", ""},
      {http::verb::get, "/_ipc/getdata", 405, "", "POST"},
      {http::verb::post, "/_ipc/", 200, "static", ""},
      {http::verb::post, "/_ipc/a/b", 200, "static", ""},
      {http::verb::post, "/_ipc/%FF", 400, "", ""},
      {http::verb::get, "/_proxy/h.example", 200, "proxy_root host=h.example", ""},
      {http::verb::get, "/_proxy/h.example/", 200, "proxy_root host=h.example", ""},
      {http::verb::get, "/_proxy/h.example/a/b", 200, "proxy_path host=h.example rest=a/b", ""},
      {http::verb::get, "/_proxy/h.example/a%2Fb/%C3%A9?q=1", 200, "proxy_path host=h.example rest=a/b/\xc3\xa9", ""},
      {http::verb::get, "/_proxy/h.example//", 200, "proxy_path host=h.example rest=/", ""},
      {http::verb::get, "/_proxy/h.example/%C0", 400, "", ""},
      {http::verb::get, "/_proxy", 200, "static", ""},
      {http::verb::get, "/_proxy/", 200, "static", ""},
      {http::verb::post, "/_proxy/h.example/x", 405, "", "GET,HEAD"},
      {http::verb::get, "/_proxy/h%ZZ/x", 200, "proxy_path host=h%ZZ rest=x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Response r = handle(c.method, c.target);
    EXPECT_EQ(r.head.result_int(), c.status);
    // A 400 body is checked only by its prefix.
    if (c.status == 400)
      EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    else
      EXPECT_EQ(r.body, c.body);
    // The Allow header reads as an empty string when absent. It is set only on 405, and a GET
    // route lists "GET,HEAD".
    EXPECT_EQ(std::string(r.head[http::field::allow]), c.allow);
  }
}

// Valid escapes are decoded in either hex case. A lone "%", or a "%" followed by fewer than two
// hex digits, is copied as it is. "%00" yields a single NUL byte.
TEST(PercentDecode, LeavesBrokenEscapesAlone) {
  EXPECT_EQ(server::percent_decode("a%20b%2f%2F"), "a b//");
  EXPECT_EQ(server::percent_decode("%"), "%");
  EXPECT_EQ(server::percent_decode("%2"), "%2");
  EXPECT_EQ(server::percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(server::percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
