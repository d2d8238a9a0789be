// Requests that cannot be read, or whose handler throws: each ends its own connection with a 4xx
// or a close, and the server goes on answering.

#include <chrono>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/router.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/served_slides.h"

namespace {

// What the server sent back for bytes (sent as far as the server reads them), read until it
// closes; the first status, 0 when it closed without answering.
struct Exchange {
  // The status code parsed from the start of the reply; it stays 0 when the text does not begin
  // with "HTTP/1.1 ", including when the server closed without writing anything.
  unsigned status = 0;
  // How many times "HTTP/1.1 " appears anywhere in the reply. If a second request hidden in the
  // bytes were answered, this would count it too.
  std::size_t answers = 0;
  std::string text;
};

// Both timeouts are 10 s, so a server that neither answers nor closes ends the read loop instead
// of hanging the test. Sending stops at the first failed send, and reading continues until end of
// stream, a reset or the timeout.
Exchange send_and_read(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading: it has answered or closed
    sent += static_cast<std::size_t>(n);
  }
  Exchange out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // Zero (orderly close) and -1 (timeout or reset) both end the loop. The text keeps whatever
    // arrived before that.
    if (n <= 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Each search resumes one byte past the last match, so every occurrence is counted exactly once.
  for (std::size_t at = out.text.find("HTTP/1.1 "); at != std::string::npos; at = out.text.find("HTTP/1.1 ", at + 1))
    ++out.answers;
  // The 9-character prefix is skipped and the next three characters are read as the code, so
  // "HTTP/1.1 400 Bad Request" gives 400.
  if (out.text.starts_with("HTTP/1.1 ")) out.status = static_cast<unsigned>(std::stoul(out.text.substr(9, 3)));
  return out;
}

// A one-byte chunk "a", then the zero-size last chunk, then a single trailer field named X-Trailer
// whose value is value_size copies of 'v'.
std::string chunked_with_trailer(std::size_t value_size) {
  return "POST /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\na\r\n0\r\nX-Trailer: " +
         std::string(value_size, 'v') + "\r\n\r\n";
}

// Content-Length frames 4 bytes; a request follows them, which must never run.
std::string with_smuggled(const std::string& transfer_encoding_lines) {
  // Content-Length 4 covers exactly "abcd". The GET after it becomes a second request only if the
  // server frames the body by Content-Length instead of refusing the message.
  return "POST /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n" + transfer_encoding_lines +
         "Content-Length: 4\r\n\r\nabcdGET /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n";
}

struct Case {
  const char* name;
  std::string bytes;
};

// The connection passes if it was closed unanswered (status 0) or got a 4xx, with at most one
// answer. A fresh GET /health must then return "ok", which shows the server is still serving.
void expect_refused_and_serving(std::uint16_t port, const Case& c) {
  const Exchange got = send_and_read(port, c.bytes);
  EXPECT_TRUE(got.status == 0 || (got.status >= 400 && got.status < 500)) << c.name << ": " << got.status;
  EXPECT_LE(got.answers, 1u) << c.name;
  EXPECT_EQ(testing_support::http_get(port, "/health").body, "ok") << c.name;
}

TEST(RequestFaults, BrokenOrOversizedRequestsEndOnlyTheirConnection) {
  testing_support::ServedSlides s;
  // 1 << 20 is 1,048,576 bytes, used as the oversized value, request target and chunk extension
  // below.
  const std::string mib(1 << 20, 'x');
  const Case cases[] = {
      {"trailer field of 64 KiB", chunked_with_trailer(64 * 1024)},
      {"trailer field of 1 MiB", chunked_with_trailer(1 << 20)},
      {"many trailer fields", "POST /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                                  [] {
                                    std::string t;
                                    // Every field is only a few bytes long, for example "X-0:
                                    // v\r\n" is 8, so this case tests the total size of the
                                    // trailer section rather than the size of any one field.
                                    for (int i = 0; i < 20000; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
                                    return t;
                                  }() + "\r\n"},
      {"header value of 1 MiB", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nX-Big: " + mib + "\r\n\r\n"},
      {"request line of 1 MiB", "GET /" + mib + " HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n"},
      {"chunk size line of 1 MiB", "POST /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                       mib + "\r\na\r\n0\r\n\r\n"},
      {"chunked, identity", with_smuggled("Transfer-Encoding: chunked, identity\r\n")},
      {"xchunked", with_smuggled("Transfer-Encoding: xchunked\r\n")},
      {"obs-folded coding", with_smuggled("Transfer-Encoding: chunked\r\n , identity\r\n")},
      {"two coding lines, identity last", with_smuggled("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")},
      {"coding without chunked, no length",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nTransfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\n\r\n"},
  };
  // Every case gets its own connection, and the server's health is checked after each one.
  for (const Case& c : cases) expect_refused_and_serving(s.port, c);
  // The framing refusals are answered, not only closed.
  EXPECT_EQ(send_and_read(s.port, with_smuggled("Transfer-Encoding: chunked, identity\r\n")).status, 400u);
  // A sound chunked request with a small trailer is still served.
  const Exchange sound = send_and_read(s.port,
                                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nTransfer-Encoding: chunked\r\n"
                                  "Connection: close\r\n\r\n1\r\na\r\n0\r\nX-T: v\r\n\r\n");
  // Connection: close lets the read end when the server closes, so a single 200 arrives even
  // though the GET carries a chunked body and a trailer.
  EXPECT_EQ(sound.status, 200u);
}

// Limits far above the message container's own: the parser throws for a field value past 64 KiB,
// and what it throws still ends only that connection.
TEST(RequestFaults, WhatTheParserThrowsEndsOnlyItsConnection) {
  testing_support::LogCapture log;
  server::ConnectionLimits limits;
  // 4u << 20 is 4,194,304 bytes, far above both 70 KiB cases.
  limits.header_limit = 4u << 20;
  testing_support::ServedSlides s([](server::LocalServerState& state) { return server::make_local_service(state); }, 0,
                                  limits);
  // 70 * 1024 is 71,680 bytes, past 64 KiB (65,536).
  const Case cases[] = {
      {"trailer field of 70 KiB", chunked_with_trailer(70 * 1024)},
      {"header value of 70 KiB", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nX-Big: " + std::string(70 * 1024, 'x') +
                                     "\r\n\r\n"},
  };
  for (const Case& c : cases) expect_refused_and_serving(s.port, c);
  // There are two cases, so the fault message is expected once for each connection.
  EXPECT_EQ(log.count("local server: connection closed after a fault: field value too large"), 2u);
}

TEST(RequestFaults, AHandlerThatThrowsEndsOnlyItsConnection) {
  testing_support::LogCapture log;
  testing_support::ServedSlides s([](server::LocalServerState& state) {
    auto router = std::make_shared<server::Router>();
    // The newline in the message checks how the log writes it.
    router->get("/throws", [](server::Request&, const server::RouteParams&) -> server::Task<server::Response> {
      throw std::runtime_error("a handler's fault\nFORGED");
    });
    // Paths the router does not match, /health among them, go to the local service.
    router->fallback(server::make_local_service(state));
    return server::Service([router](server::Request& r) { return router->handle(r); });
  });
  // The query holds 1000 'q' characters, so the request target is long enough to be cut in the
  // log.
  const Exchange got = send_and_read(s.port, "GET /throws?" + std::string(1000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Status 0 means the throwing handler's connection was closed without any response being sent.
  EXPECT_EQ(got.status, 0u);
  EXPECT_EQ(testing_support::http_get(s.port, "/health").body, "ok");
  EXPECT_EQ(log.count("local server: GET /throws?qqq"), 1u);
  // In the log the newline appears as a backslash followed by 'n', so the message cannot start a
  // forged line of its own.
  EXPECT_EQ(log.count("a handler's fault\\nFORGED; connection closed"), 1u);
  EXPECT_EQ(log.count(std::string(1000, 'q')), 0u);  // the target is cut
}

}  // namespace
