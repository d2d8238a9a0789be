#include "server/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "shell/log.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

auto logger() { return shell::log::get("vorlinax_app_lib::local_server"); }

bool is_parse_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a request that could not be read; the connection closes after it.
Response unreadable_request(const error_code& ec) {
  if (ec == http::error::body_limit) return empty_response(http::status::payload_too_large);
  if (ec == http::error::header_limit) return empty_response(http::status::request_header_fields_too_large);
  return empty_response(http::status::bad_request);
}

class Writer {
 public:
  Writer(beast::tcp_stream& stream, const ConnectionLimits& limits) : stream_(stream), limits_(limits) {}

  // Sends the answer. False when the connection cannot go on (a failed write, a body that
  // could not be read to its end, or a body that only its end of connection delimits).
  Task<bool> send(Response res, bool head_request, unsigned version, bool keep_alive) {
    res.head.version(version);
    const http::status status = res.head.result();
    if (status == http::status::no_content || (static_cast<unsigned>(status) / 100 == 1)) {
      res.head.erase(http::field::content_length);
      res.head.erase(http::field::transfer_encoding);
    } else if (status == http::status::not_modified) {
      res.head.erase(http::field::transfer_encoding);
    }
    if (head_request || bodyless_status(status)) {
      http::response<http::empty_body> m(std::move(res.head));
      m.keep_alive(keep_alive);
      co_return co_await write_whole(m) && keep_alive;
    }

    const bool sized = res.head.find(http::field::content_length) != res.head.end();
    if (!sized && version < 11) keep_alive = false;

    if (!res.stream) {
      if (sized) res.head.set(http::field::content_length, std::to_string(res.body.size()));
      http::response<http::string_body> m(std::move(res.head), std::move(res.body));
      m.keep_alive(keep_alive);
      if (!sized && version >= 11) m.chunked(true);
      co_return co_await write_whole(m) && keep_alive;
    }

    http::response<http::buffer_body> m(std::move(res.head));
    m.keep_alive(keep_alive);
    if (!sized && version >= 11) m.chunked(true);
    http::response_serializer<http::buffer_body> sr(m);
    // The piece in memory goes out with the header.
    std::string piece = std::move(res.body);
    for (;;) {
      if (piece.empty()) {
        stream_.expires_never();
        auto next = co_await res.stream->next();
        if (!next) {
          logger()->warn("local server: answer cut short: {}", next.error());
          co_return false;
        }
        piece = std::move(*next);
        if (piece.empty()) break;
      }
      m.body().data = piece.data();
      m.body().size = piece.size();
      m.body().more = true;
      stream_.expires_after(limits_.write_timeout);
      auto [ec, n] = co_await http::async_write(stream_, sr, kAwait);
      if (ec && ec != http::error::need_buffer) co_return false;
      piece.clear();
    }
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(stream_, sr, kAwait);
    co_return !ec && keep_alive;
  }

 private:
  template <class Message>
  Task<bool> write_whole(Message& m) {
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(stream_, m, kAwait);
    co_return !ec;
  }

  beast::tcp_stream& stream_;
  const ConnectionLimits& limits_;
};

}  // namespace

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                            ConnectionLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  Writer writer(stream, limits);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (!ec && !parser.is_done()) {
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, parser.get().version());
        auto [wec, wn] = co_await http::async_write(stream, cont, kAwait);
        if (wec) break;
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kAwait);
    }
    if (ec) {
      if (is_parse_error(ec))
        (void)co_await writer.send(unreadable_request(ec), false, parser.is_header_done() ? parser.get().version() : 11,
                                   false);
      break;
    }
    stream.expires_never();

    Request request = parser.release();
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    Response response = co_await (*service)(request);
    if (!co_await writer.send(std::move(response), head, version, keep_alive)) break;
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace server
