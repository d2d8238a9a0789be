// The host-rewriting layer: absolute URLs of proxied hosts in text answers point at the proxy.
// A table against a stand-in for what lies inside, then the assembled server on its files.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "server/layers.h"
#include "support/raw_http.h"
#include "support/run_task.h"
#include "support/served_slides.h"

namespace {

namespace http = boost::beast::http;
using server::Request;
using server::Response;
using server::Service;

// A body that the layer must read piece by piece, as a file's would be.
class Pieces final : public server::BodyStream {
 public:
  // Each next() hands out at most piece bytes and removes them from text_. Once the text is used
  // up, every further call returns an empty string.
  Pieces(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  server::Task<std::expected<std::string, std::string>> next() override {
    std::string out = text_.substr(0, piece_);
    text_.erase(0, out.size());
    co_return out;
  }

 private:
  std::string text_;
  std::size_t piece_;
};

// What the inner service answers. streamed sends the body through Pieces instead of setting it
// whole.
struct Answer {
  std::string type;
  std::string body;
  unsigned status = 200;
  bool streamed = false;
};

class HostRewrite : public testing::Test {
 protected:
  // Two configured hosts (one a wildcard) and one learned host. Together with the built-in domains
  // they make up the list that HostListOrder checks.
  HostRewrite() {
    app::Config config;
    config.proxy_hosts = {"a.b", "*.c.d"};
    app.manage<app::Config>(config);
    app.manage<app::DiscoveredHosts>();
    app.state<app::DiscoveredHosts>().set({"learned.example"});
  }
  ~HostRewrite() override { runtime->stop(); }

  // The inner service always sets Content-Length to the body's size and adds x-mark. This lets
  // each case see whether the layer dropped the length and whether it kept other headers.
  // load_body with a 1 GiB limit turns a streamed answer into r.body so it can be compared.
  Response through(const std::string& path, const Answer& a) {
    Service inner = [a](Request&) -> server::Task<Response> {
      Response r(static_cast<http::status>(a.status));
      if (!a.type.empty()) r.head.set(http::field::content_type, a.type);
      r.head.set(http::field::content_length, std::to_string(a.body.size()));
      r.head.set("x-mark", "kept");
      if (a.streamed)
        r.stream = std::make_unique<Pieces>(a.body, 7);
      else
        r.body = a.body;
      co_return r;
    };
    Service s = server::wrap([this](Request& req, const Service& next) { return server::rewrite_external_in_text(state, req, next); },
                             std::move(inner));
    auto task = [](Service s, Request req) -> server::Task<Response> {
      Response r = co_await s(req);
      (void)co_await server::load_body(r, std::size_t{1} << 30);
      co_return r;
    };
    return testing_support::run_task(*runtime, task(std::move(s), Request(http::verb::get, path, 11)));
  }

  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>(1, 1);
  shell::App app{runtime};
  server::LocalServerState state{app, "/nowhere/slides"};
};

// In every case below, length_kept is true exactly when the expected body equals what the inner
// service sent. A body that was rewritten changes size, so its Content-Length must go.
TEST_F(HostRewrite, Table) {
  const std::string page = R"(<img src="https://a.b/x.png"><a href="http://y.c.d/p">)";
  const std::string rewritten =
      R"(<img src="http://127.0.0.1:9443/_proxy/a.b/x.png"><a href="http://127.0.0.1:9443/_proxy/y.c.d/p">)";
  struct Case {
    std::string name, path;
    Answer answer;
    std::string body;
    bool length_kept;
  };
  const std::vector<Case> cases = {
      {"html", "/1/1.html", {"text/html", page}, rewritten, false},
      {"type in capitals", "/1/1.html", {"TEXT/HTML; Charset=UTF-8", page}, rewritten, false},
      {"script", "/a.js", {"text/javascript", page}, rewritten, false},
      // The player's own script names no remote host; it is served untouched, fast however many
      // hosts were learned.
      {"bridge script", "/_shim.js", {"application/javascript; charset=utf-8", page}, page, true},
      {"style sheet", "/a.css", {"text/css", page}, rewritten, false},
      {"bridge answer", "/_ipc/getdata", {"application/json", page}, rewritten, false},
      {"a type that merely begins like one", "/a", {"application/json5", page}, rewritten, false},
      {"status not looked at", "/gone", {"text/html", page, 404}, rewritten, false},
      {"read piece by piece", "/big.html", {"text/html", page, 200, true}, rewritten, false},
      {"learned host", "/l.json", {"application/json", "\"https://learned.example/f\""},
       "\"http://127.0.0.1:9443/_proxy/learned.example/f\"", false},
      {"built-in domain", "/n.json", {"application/json", "\"https://www.nos.nl/f\""},
       "\"http://127.0.0.1:9443/_proxy/www.nos.nl/f\"", false},
      {"plain text", "/a.txt", {"text/plain", page}, page, true},
      {"image", "/a.png", {"image/png", page}, page, true},
      {"xhtml", "/a.xhtml", {"application/xhtml+xml", page}, page, true},
      {"no type", "/a", {"", page}, page, true},
      {"unprintable type", "/a", {"text/html\x01", page}, page, true},
      {"under the proxy", "/_proxy/a.b/page", {"text/html", page}, page, true},
      {"nothing to rewrite", "/q.html", {"text/html", "<p>https://other.example/x</p>"}, "<p>https://other.example/x</p>",
       true},
      {"single-byte encoding", "/l.html", {"text/html", "caf\xE9 https://a.b/x"}, "caf\xE9 https://a.b/x", true},
      {"partial answer", "/p.css", {"text/css", page, 206}, page, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = through(c.path, c.answer);
    EXPECT_EQ(r.head.result_int(), c.answer.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.head.find(http::field::content_length) != r.head.end(), c.length_kept);
    EXPECT_EQ(r.head["x-mark"], "kept");
    // Empty and unprintable types are left out of the comparison. Every other type must reach the
    // answer exactly as the inner service set it.
    if (!c.answer.type.empty() && c.answer.type != "text/html\x01") {
      EXPECT_EQ(r.head[http::field::content_type], c.answer.type);
    }
  }
}

// Configured hosts come first, in their given order, then learned hosts, then the built-in
// wildcard domains.
TEST_F(HostRewrite, HostListOrder) {
  const std::vector<std::string> expected = {"a.b", "*.c.d", "learned.example", "*.euronews.com", "*.anp.nl",
                                             "*.nos.nl", "*.rivm.nl"};
  EXPECT_EQ(server::rewrite_host_list(app), expected);
}

// The same layer in the assembled server, reading real files. A JSON file naming a configured host
// is rewritten and loses its length. One naming only other hosts is served as is, with a length
// that matches its body.
TEST(HostRewriteServed, FilesOfTheSlidesFolder) {
  testing_support::ServedSlides s;
  app::Config config;
  config.proxy_hosts = {"a.b"};
  s.app.manage<app::Config>(config);
  s.app.manage<app::DiscoveredHosts>();

  s.put("data/feed.json", R"({"img":"https://a.b/i.png"})");
  s.put("data/plain.json", R"({"img":"https://other.example/i.png"})");
  testing_support::RawAnswer feed = testing_support::http_get(s.port, "/data/feed.json");
  EXPECT_EQ(feed.status, 200u);
  EXPECT_EQ(feed.body, R"({"img":"http://127.0.0.1:9443/_proxy/a.b/i.png"})");
  EXPECT_FALSE(feed.has(http::field::content_length));
  testing_support::RawAnswer plain = testing_support::http_get(s.port, "/data/plain.json");
  EXPECT_EQ(plain.body, R"({"img":"https://other.example/i.png"})");
  EXPECT_EQ(plain.header(http::field::content_length), std::to_string(plain.body.size()));

  // 40 MB of JSON is more than the layer reads: a bare 500.
  s.put("data/huge.json", std::string(40'000'000, ' '));
  testing_support::RawAnswer huge = testing_support::http_get(s.port, "/data/huge.json");
  // The failure carries no body and no Content-Type, so nothing of the file reaches the reader.
  EXPECT_EQ(huge.status, 500u);
  EXPECT_EQ(huge.body, "");
  EXPECT_FALSE(huge.has(http::field::content_type));
}

}  // namespace
