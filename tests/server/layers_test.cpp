// The response layers and their text helpers, each against a stand-in for what lies inside.

#include "server/layers.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/run_task.h"

namespace {

namespace http = boost::beast::http;
using server::Request;
using server::Response;
using server::Service;
using testing_support::run_task;

// What the inner service saw, and the answer it gives.
struct Inner {
  // Holds the target of the last request that reached the inner service. Every case overwrites it,
  // so a test that must prove a layer answered on its own clears it first and then expects it to
  // stay empty.
  std::string seen_target;
  // By default the inner service answers 200 with the text "inner". Tests swap in their own answer
  // for each case, and the next call to through uses it.
  std::function<Response()> answer = [] { return server::text_response(http::status::ok, "inner", "text/plain"); };

  // The returned Service captures this, so it is only valid while this Inner lives; the fixture
  // keeps Inner as a member for the whole test.
  Service service() {
    // The lambda itself is not a coroutine. It records the target at call time and hands the
    // response to the separate respond coroutine, so the coroutine frame never depends on the
    // lambda object.
    return [this](Request& r) -> server::Task<Response> {
      seen_target = std::string(r.target());
      return respond(answer());
    };
  }
  static server::Task<Response> respond(Response r) { co_return r; }
};

// Builds an HTTP/1.1 request, which Beast writes as version 11. Headers are applied with set, so
// if a field is listed twice the later value replaces the earlier one.
Request request(http::verb method, std::string target, std::vector<std::pair<http::field, std::string>> headers = {}) {
  Request r(method, target, 11);
  for (auto& [f, v] : headers) r.set(f, v);
  return r;
}

// One runtime and one Inner serve every case of a test, so state in Inner carries from one case to
// the next.
class Layers : public testing::Test {
 protected:
  // Wraps the inner service in the given layer and runs the resulting task to completion on rt,
  // then returns the final response. The response comes back before this returns, so lambdas that
  // capture a loop variable by reference stay valid.
  Response through(const server::Layer& layer, Request req) {
    Service s = server::wrap(layer, inner.service());
    // The lambda has no captures and takes the service and request by value, so both live in the
    // coroutine frame while the awaited call uses the request as an lvalue.
    auto task = [](Service s, Request req) -> server::Task<Response> { co_return co_await s(req); };
    return run_task(rt, task(std::move(s), std::move(req)));
  }

  shell::Runtime rt{1, 1};
  Inner inner;
};

TEST(ProxiedHostFromReferer, Table) {
  struct Case {
    std::string referer;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9443/_proxy/news.example/news/page.html", "news.example"},
      {"https://127.0.0.1:9443/_proxy/news.example/", "news.example"},
      {"http://127.0.0.1:9443/_proxy/News.Example", "News.Example"},
      {"http://127.0.0.1:9443/_proxy/a%2Eb/x?y=1", "a%2Eb"},
      {"http://localhost:9443/_proxy/news.example/page.html", std::nullopt},
      {"http://127.0.0.1/_proxy/news.example/page.html", std::nullopt},
      {"http://127.0.0.1:9444/_proxy/news.example/page.html", std::nullopt},
      {"http://127.0.0.1:9443/_proxy/", std::nullopt},
      {"http://127.0.0.1:9443/_proxy", std::nullopt},
      {"http://127.0.0.1:9443/_Proxy/news.example/", std::nullopt},
      {"http://127.0.0.1:9443/x/_proxy/news.example/", std::nullopt},
      {"/_proxy/news.example/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referer);
    EXPECT_EQ(server::proxied_host_from_referer(c.referer), c.host);
  }
}

// Under a proxied Referer, a root-relative target gets /_proxy/<host> in front of it and keeps its
// query. The bridge, shim, /health and already-proxied targets pass through unchanged. Near-misses
// such as /healthz and a bare /_proxy are still rewritten, so the exemptions follow exact route
// shapes rather than loose prefixes.
TEST_F(Layers, ProxyViaRefererRetargetsRootRelativeRequests) {
  testing_support::LogCapture log;
  const std::string referer = "http://127.0.0.1:9443/_proxy/news.example/news/page.html";
  struct Case {
    std::string target;
    std::string referer;
    std::string seen;
  };
  // The last three rows use Referers that are refused (localhost, a control byte in the path,
  // non-ASCII bytes in the host), so the target stays as sent.
  const std::vector<Case> cases = {
      {"/img/a.png", referer, "/_proxy/news.example/img/a.png"},
      {"/img/a.png?w=2", referer, "/_proxy/news.example/img/a.png?w=2"},
      {"/", referer, "/_proxy/news.example/"},
      {"/healthz", referer, "/_proxy/news.example/healthz"},
      {"/_proxy", referer, "/_proxy/news.example/_proxy"},
      {"/_ipc/getdata", referer, "/_ipc/getdata"},
      {"/_shim.js", referer, "/_shim.js"},
      {"/_shim.js.map", referer, "/_shim.js.map"},
      {"/health", referer, "/health"},
      {"/_proxy/other.example/x", referer, "/_proxy/other.example/x"},
      {"/img/a.png", "http://localhost:9443/_proxy/news.example/page.html", "/img/a.png"},
      {"/img/a.png", "http://127.0.0.1:9443/_proxy/news.example/p\x01", "/img/a.png"},
      {"/img/a.png", "http://127.0.0.1:9443/_proxy/n\xc3\xa9ws/p", "/img/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " <- " + c.referer);
    (void)through(server::proxy_via_referer, request(http::verb::get, c.target, {{http::field::referer, c.referer}}));
    EXPECT_EQ(inner.seen_target, c.seen);
  }
  // A rewrite logs its old and new targets. /img/a.png appears in three rows but is rewritten in
  // only one, so a count of 1 also shows that requests left unchanged write no such line.
  EXPECT_EQ(log.count("proxy_via_referer: /img/a.png → /_proxy/news.example/img/a.png"), 1u);
  EXPECT_EQ(log.count("proxy_via_referer: /img/a.png?w=2 → /_proxy/news.example/img/a.png?w=2"), 1u);

  // Without a Referer nothing changes.
  (void)through(server::proxy_via_referer, request(http::verb::get, "/img/a.png"));
  EXPECT_EQ(inner.seen_target, "/img/a.png");
}

// When the rewritten target fails validation, the layer falls back to the original target and logs
// the rejected rewrite instead of failing the request.
TEST_F(Layers, ProxyViaRefererKeepsATargetItCannotRewrite) {
  testing_support::LogCapture log;
  // A space in the target makes the rewritten one invalid.
  (void)through(server::proxy_via_referer,
                request(http::verb::get, "/a b", {{http::field::referer, "http://127.0.0.1:9443/_proxy/h.example/"}}));
  EXPECT_EQ(inner.seen_target, "/a b");
  EXPECT_EQ(log.count("proxy_via_referer: bad rewritten uri /_proxy/h.example/a b: "), 1u);
}

// The tag goes right after the first literal "<head>", matched without regard to case. An opening
// tag with attributes or a space, such as <head lang="en"> or <head >, does not count. If no match
// is found, the tag goes at the very start. The function does not check whether a tag is already
// there, so calling it again adds a second copy.
TEST(InjectShim, Table) {
  const std::string tag = std::string(server::kScriptTag);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html><head><title>x</title></head></html>", "<html><head>" + tag + "<title>x</title></head></html>"},
      {"<HEAD></HEAD>", "<HEAD>" + tag + "</HEAD>"},
      {"<HeAd>", "<HeAd>" + tag},
      {"<!doctype html><head lang=\"en\"><title>x</title>", tag + "<!doctype html><head lang=\"en\"><title>x</title>"},
      {"<head ><head>", "<head ><head>" + tag},
      {"no head at all", tag + "no head at all"},
      {"", tag},
      {"<head>" + tag, "<head>" + tag + tag},
      {"<head><head>", "<head>" + tag + "<head>"},
  };
  for (const auto& [html, expected] : cases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(server::inject_shim(html), expected);
  }
}

// The check is a case-sensitive prefix test on the Content-Type. "text/htmlx" and a charset suffix
// both qualify, while upper case and a control byte do not. 200 and 404 answers are changed; 206
// and 304 answers are not.
TEST_F(Layers, InjectShimLooksOnlyAtLowerCaseHtml) {
  struct Case {
    std::string type;
    http::status status;
    bool injected;
  };
  const std::vector<Case> cases = {
      {"text/html", http::status::ok, true},
      {"text/html; charset=iso-8859-1", http::status::ok, true},
      {"text/htmlx", http::status::ok, true},
      {"text/html", http::status::not_found, true},
      {"TEXT/HTML", http::status::ok, false},
      {"text/plain", http::status::ok, false},
      {"application/xhtml+xml", http::status::ok, false},
      {"text/html\x01", http::status::ok, false},
      {"text/html", http::status::partial_content, false},
      {"text/html", http::status::not_modified, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Captures c by reference. This works because through finishes the request within the same
    // loop iteration.
    inner.answer = [&] {
      Response r = server::text_response(c.status, "<head>x", c.type);
      r.head.set("X-Kept", "1");
      return r;
    };
    Response r = through(server::inject_shim_layer, request(http::verb::get, "/p.html"));
    EXPECT_EQ(r.head.result(), c.status);
    EXPECT_EQ(r.head["X-Kept"], "1");
    // On injection the Content-Type becomes UTF-8 HTML and Content-Length is removed, because the
    // body has grown. Headers the layer does not own, like X-Kept, survive in both branches.
    if (c.injected) {
      EXPECT_EQ(r.body, "<head>" + std::string(server::kScriptTag) + "x");
      EXPECT_EQ(r.head[http::field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(r.head.find(http::field::content_length), r.head.end());
    } else {
      EXPECT_EQ(r.body, "<head>x");
      // An untouched answer keeps its original Content-Length: 7, the byte count of "<head>x".
      EXPECT_EQ(r.head[http::field::content_length], "7");
    }
  }
  // No Content-Type at all.
  inner.answer = [] { return server::empty_response(http::status::not_found); };
  // A response with no Content-Type at all passes through untouched.
  EXPECT_EQ(through(server::inject_shim_layer, request(http::verb::get, "/x")).body, "");
}

// Either order of the location comparison becomes the same frame check. A line that uses
// window.parent to add or remove a listener is wrapped whole in try/catch. The line is split at
// "\n" only, so a "\r" before it ends up inside the try. The wrapped line always ends in "\n",
// even when the input had none.
TEST(PatchParentFrameChecks, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"if (window.location !== window.parent.location) go();\n", "if (window.parent !== window) go();\n"},
      {"if (window.parent.location !== window.location) go();", "if (window.parent !== window) go();"},
      {"a();\nwindow.parent.addEventListener('m', f);\nb();\n",
       "a();\ntry { window.parent.addEventListener('m', f); } catch(_){}\nb();\n"},
      {"window.parent.removeEventListener('m', f); c();\r\n",
       "try { window.parent.removeEventListener('m', f); c();\r } catch(_){}\n"},
      {"x; window.parent.addEventListener('m', f)", "try { x; window.parent.addEventListener('m', f) } catch(_){}\n"},
      {"window.addEventListener('m', f);\n", "window.addEventListener('m', f);\n"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    EXPECT_EQ(server::patch_parent_frame_checks(script), expected);
  }
}

// Whether to patch is decided by the path alone, ignoring the query. A case-sensitive
// "libs/_common" followed by ".js" or "_module.js" qualifies anywhere in the path, including under
// a proxied prefix. Content-Type is kept, and Content-Length is dropped only when the body
// changed.
TEST_F(Layers, LibraryPatchByPathOnly) {
  const std::string lib = "window.parent.addEventListener('m', f);\n";
  const std::string patched = "try { window.parent.addEventListener('m', f); } catch(_){}\n";
  struct Case {
    std::string target;
    bool patched;
  };
  const std::vector<Case> cases = {
      {"/libs/_common.js", true},         {"/libs/_common.js?v=3", true},   {"/x/libs/_common_module.js", true},
      {"/_proxy/h/libs/_common.js", true}, {"/Libs/_common.js", false},     {"/libs/_common.jsx", false},
      {"/libs/common.js", false},
  };
  inner.answer = [&] { return server::text_response(http::status::ok, lib, "text/javascript"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = through(server::patch_common_js_layer, request(http::verb::get, c.target));
    EXPECT_EQ(r.body, c.patched ? patched : lib);
    EXPECT_EQ(r.head.find(http::field::content_length) == r.head.end(), c.patched);
    EXPECT_EQ(r.head[http::field::content_type], "text/javascript");
  }

  // Beyond 8 MiB: a bare 500. Not UTF-8: untouched.
  inner.answer = [] { return server::text_response(http::status::ok, std::string(server::kLibraryBodyLimit + 1, 'x'), "text/javascript"); };
  Response big = through(server::patch_common_js_layer, request(http::verb::get, "/libs/_common.js"));
  EXPECT_EQ(big.head.result(), http::status::internal_server_error);
  EXPECT_EQ(big.body, "");
  EXPECT_EQ(big.head.find(http::field::content_type), big.head.end());

  inner.answer = [] { return server::text_response(http::status::ok, "window.parent.addEventListener\xff\n", "text/javascript"); };
  Response latin = through(server::patch_common_js_layer, request(http::verb::get, "/libs/_common.js"));
  EXPECT_EQ(latin.body, "window.parent.addEventListener\xff\n");
  // 32 is the byte count of the unchanged body: 30 for the identifier, plus the 0xFF byte and the
  // newline.
  EXPECT_EQ(latin.head[http::field::content_length], "32");
}

TEST_F(Layers, NoCacheAndCors) {
  inner.answer = [] {
    Response r = server::empty_response(http::status::not_found);
    r.head.insert(http::field::cache_control, "max-age=60");
    r.head.insert(http::field::cache_control, "public");
    return r;
  };
  Response r = through(server::no_cache_layer, request(http::verb::get, "/x"));
  // The inner answer has two Cache-Control fields. After the layer exactly one remains, so it
  // replaces all of them rather than adding one more.
  EXPECT_EQ(std::distance(r.head.equal_range(http::field::cache_control).first,
                          r.head.equal_range(http::field::cache_control).second),
            1);
  EXPECT_EQ(r.head[http::field::cache_control], "no-store, no-cache, must-revalidate");
  EXPECT_EQ(r.head[http::field::pragma], "no-cache");

  // Cleared so that an empty value afterwards proves the OPTIONS request never reached the inner
  // service.
  inner.seen_target.clear();
  Response options = through(server::cors_layer, request(http::verb::options, "/anything"));
  EXPECT_EQ(inner.seen_target, "");  // answered by the layer itself
  EXPECT_EQ(options.head.result(), http::status::ok);
  EXPECT_EQ(options.head[http::field::access_control_allow_methods], "*");
}

}  // namespace
