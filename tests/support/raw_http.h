#pragma once
// A plain HTTP/1.1 client for tests of the local server: the request goes out byte for byte as
// written (odd targets and headers included) and the answer is read with Beast's parser, each
// read bounded.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testing_support {

struct RawAnswer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;

  bool has(boost::beast::http::field f) const { return headers.find(f) != headers.end(); }
  std::string header(boost::beast::http::field f) const {
    auto it = headers.find(f);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// Sends request_bytes as they are (several requests, pipelined, if they hold several) and reads
// one answer per entry of head_requests, which says whether that request was a HEAD.
inline std::vector<RawAnswer> raw_http_sequence(std::uint16_t port, const std::string& request_bytes,
                                                const std::vector<bool>& head_requests) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  asio::write(socket, asio::buffer(request_bytes));
  boost::beast::flat_buffer buffer;
  std::vector<RawAnswer> answers;
  for (bool head : head_requests) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 31);
    if (head) parser.skip(true);
    http::read(socket, buffer, parser);
    RawAnswer answer;
    answer.status = parser.get().result_int();
    for (const auto& f : parser.get()) answer.headers.insert(f.name_string(), f.value());
    answer.body = std::move(parser.get().body());
    answers.push_back(std::move(answer));
  }
  return answers;
}

// Sends request_bytes as they are and reads one answer (HEAD: no body expected).
inline RawAnswer raw_http(std::uint16_t port, const std::string& request_bytes) {
  return raw_http_sequence(port, request_bytes, {request_bytes.starts_with("HEAD ")}).front();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request with Host 127.0.0.1:9443 (unless headers name another) and Connection: close.
inline RawAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const Headers& headers = {}, const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    if (name == "Host") host = true;
  }
  if (!host) text += "Host: 127.0.0.1:9443\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  return raw_http(port, text);
}

inline RawAnswer http_get(std::uint16_t port, const std::string& target, const Headers& headers = {}) {
  return http_request(port, "GET", target, headers);
}

}  // namespace testing_support
