#include "server/connection.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include "logging/log.h"
#include "util/quoted.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How soon a waiting call goes after a peer that sent more than its request closes.
constexpr auto kPeerWatchInterval = std::chrono::milliseconds(200);
constexpr std::uint64_t kPieceSize = 65536;

auto logger() { return logging::get("vorlinax_app_lib::local_server"); }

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

// A request body read into memory, paid from the body budget before it grows. Nothing is set
// aside for the length a request announces: memory follows the bytes that arrive.
struct ArrivingBody {
  struct value_type {
    std::string text;
    Admission::BodyLease lease;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.text.size();
      if (!body_.lease.cover(std::uint64_t{size} + extra)) {
        ec = budget_taken();
        return 0;
      }
      body_.text.resize(size + extra);
      asio::buffer_copy(asio::buffer(body_.text.data() + size, extra), buffers);
      ec = {};
      return extra;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  static error_code budget_taken() { return make_error_code(boost::system::errc::not_enough_memory); }
};

// Whether the page cache holds a whole file range, so that sending it cannot wait for the disk.
// False when the kernel cannot tell (no cachestat before Linux 6.5): the caller reads instead.
bool resident(int fd, std::uint64_t offset, std::uint64_t length) {
#ifndef __NR_cachestat
  constexpr long kCachestat = 451;  // the same number on every architecture
#else
  constexpr long kCachestat = __NR_cachestat;
#endif
  struct {
    std::uint64_t off, len;
  } range{offset, length};
  struct {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return false;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = offset / page, last = (offset + length - 1) / page;
  return stat.nr_cache >= last - first + 1;
}

class Writer {
 public:
  Writer(beast::tcp_stream& stream, const ConnectionLimits& limits, Admission::Slot* slot)
      : stream_(stream), limits_(limits), slot_(slot) {}

  // Sends the answer. False when the connection cannot go on (a failed write, a body that
  // could not be read to its end, or a body that only its end of connection delimits).
  // res stays with the caller, which awaits this.
  Task<bool> send(Response& res, bool head_request, unsigned version, bool keep_alive) {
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
      const bool written = co_await write_whole(m);
      co_return written && keep_alive;
    }

    const bool sized = res.head.find(http::field::content_length) != res.head.end();
    if (!sized && version < 11) keep_alive = false;

    if (!res.stream) {
      if (sized) res.head.set(http::field::content_length, std::to_string(res.body.size()));
      if (res.body.size() <= kPieceSize) {
        http::response<http::string_body> m(std::move(res.head), std::move(res.body));
        m.keep_alive(keep_alive);
        if (!sized && version >= 11) m.chunked(true);
        const bool written = co_await write_whole(m);
        co_return written && keep_alive;
      }
    }

    if (sized && res.stream && res.stream->file_span()) {
      const bool ok = co_await send_file(res, keep_alive);
      co_return ok;
    }

    // A body in memory, then what the stream brings, each written a piece at a time under its
    // own time-out: a slow reader is cut only when one piece stalls, never for the whole length.
    http::response<http::buffer_body> m(std::move(res.head));
    m.keep_alive(keep_alive);
    if (!sized && version >= 11) m.chunked(true);
    http::response_serializer<http::buffer_body> sr(m);
    std::string held = std::move(res.body);
    std::size_t offset = 0;
    for (;;) {
      if (offset == held.size()) {
        if (!res.stream) break;
        stream_.expires_never();
        auto next = co_await res.stream->next();
        if (!next) {
          logger()->warn("local server: answer cut short: {}", next.error());
          co_return false;
        }
        if (next->empty()) break;
        held = std::move(*next);
        offset = 0;
      }
      const std::size_t n = std::min<std::size_t>(held.size() - offset, kPieceSize);
      m.body().data = held.data() + offset;
      m.body().size = n;
      m.body().more = true;
      stream_.expires_after(limits_.write_timeout);
      auto [ec, written] = co_await http::async_write(stream_, sr, kAwait);
      if (ec && ec != http::error::need_buffer) co_return false;
      moved();
      offset += n;
    }
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(stream_, sr, kAwait);
    co_return !ec && keep_alive;
  }

 private:
  // A file body of known length: the header with the piece in memory, then the file in pieces
  // of at most one chunk, each handed to the socket by the kernel when it is cached, read and
  // written otherwise.
  // res stays with the caller, which awaits this.
  Task<bool> send_file(Response& res, bool keep_alive) {
    http::response<http::string_body> m(std::move(res.head), std::move(res.body));
    m.keep_alive(keep_alive);
    const bool written = co_await write_whole(m);
    if (!written) co_return false;
    BodyStream& body = *res.stream;
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    stream_.expires_never();
    for (;;) {
      auto span = body.file_span();
      if (!span || span->length == 0) break;
      const std::uint64_t n = std::min<std::uint64_t>(span->length, kPieceSize);
      if (!resident(span->fd, span->offset, n)) {
        auto piece = co_await body.next();
        if (!piece || piece->empty()) co_return false;
        stream_.expires_after(limits_.write_timeout);
        auto [wec, bytes] = co_await asio::async_write(stream_, asio::buffer(*piece), kAwait);
        if (wec) co_return false;
        moved();
        continue;
      }
      off_t offset = static_cast<off_t>(span->offset);
      const ssize_t sent = ::sendfile(socket.native_handle(), span->fd, &offset, n);
      if (sent > 0) {
        body.consume(static_cast<std::uint64_t>(sent));
        moved();
      } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        const bool ready = co_await writable(socket);
        if (!ready) co_return false;
      } else {
        co_return false;  // the file became shorter, or the socket failed
      }
    }
    co_return keep_alive;
  }

  // Bounded by the write time-out: the timer closes the socket, which ends the wait.
  Task<bool> writable(asio::ip::tcp::socket& socket) {
    asio::steady_timer timer(socket.get_executor(), limits_.write_timeout);
    timer.async_wait([&socket](const error_code& ec) {
      if (!ec) {
        error_code ignored;
        socket.close(ignored);
      }
    });
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kAwait);
    timer.cancel();
    co_return !ec;
  }

  template <class Message>
  Task<bool> write_whole(Message& m) {
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(stream_, m, kAwait);
    if (!ec) moved();
    co_return !ec;
  }

  void moved() {
    if (slot_) slot_->progress();
  }

  beast::tcp_stream& stream_;
  const ConnectionLimits& limits_;
  Admission::Slot* slot_;
};

// What the parser throws (a field too large for the message container, memory) is caught where
// it is called: parsing runs here, in the connection's coroutine, never inside a read operation,
// so that nothing it meets can reach the runtime's worker.
Task<error_code> read_some(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<ArrivingBody>& parser,
                           std::size_t& got) {
  got = 0;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) co_return ec;
    }
    // A message part (a header block, a trailer) that does not fit the buffer ends the request.
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    got += n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
    if (n > 0) co_return error_code{};
  }
}

// Whether the header frames its body as HTTP/1.1 asks of a request: a Transfer-Encoding whose
// last coding is not chunked leaves the body's end unknown, and a Content-Length beside it would
// let the bytes after it run as another request.
bool framing_sound(const http::request_parser<ArrivingBody>& parser) {
  const auto& fields = parser.get();
  std::string codings;
  const auto [first, end] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != end; ++it) {
    if (!codings.empty()) codings += ',';
    codings.append(it->value());
  }
  if (codings.empty()) return true;
  std::string_view last = codings;
  while (!last.empty() && (last.back() == ',' || last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  return beast::iequals(last, "chunked") && parser.chunked();
}

// Outside text in a log line: cut short (the logger escapes what it holds).
std::string shown(std::string_view text) { return util::clipped(text); }

// The handler's answer into out; none when it threw: what a handler may throw ends its
// request's connection, never the process. The handler sees the peer's going as cancellation
// (asio::this_coro::cancellation_state), never as an exception at its next wait.
Task<void> answer(const Service& service, Request& request, std::optional<Response>& out) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string fault;
  try {
    out = co_await service(request);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  logger()->error("local server: {} {} failed: {}; connection closed", http::to_string(request.method()),
                  shown(request.target()), shown(fault));
}

// Ends when the peer has closed its end (or the socket failed) while its request is answered.
// Bytes that arrive meanwhile (a next request) are left in place: the peer is then still there.
// Whether the peer closed its side or reset the connection: seen even behind bytes it sent
// after its request.
bool peer_hung_up(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Task<void> peer_gone(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kAwait);
    if (ec) co_return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) break;
  }
  // Bytes after the request belong to the next one and stay unread (the kernel's buffer bounds
  // them); a close behind them is looked for now and then.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (peer_hung_up(socket.native_handle())) co_return;
    tick.expires_after(kPeerWatchInterval);
    auto [ec] = co_await tick.async_wait(kAwait);
    if (ec) co_return;
  }
}

Task<void> serve_requests(beast::tcp_stream& stream, const Service& service, const ConnectionLimits& limits,
                          Admission* admission, Admission::Slot* slot) {
  // A header block or a trailer never needs more than the header limit: the parser keeps
  // nothing else in the buffer, and without a bound a trailer could grow it without end.
  beast::flat_buffer buffer(limits.header_limit);
  Writer writer(stream, limits, slot);
  for (;;) {
    http::request_parser<ArrivingBody> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    if (admission) parser.get().body().lease = admission->body_lease();
    const auto deadline = std::chrono::steady_clock::now() + limits.read_timeout;
    stream.expires_at(deadline);
    error_code ec;
    std::size_t n = 0;
    while (!ec && !parser.is_header_done()) ec = co_await read_some(stream, buffer, parser, n);
    if (!ec && !framing_sound(parser)) ec = http::error::bad_transfer_encoding;
    if (!ec && !parser.is_done()) {
      if (slot) slot->progress();
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, parser.get().version());
        auto [wec, wn] = co_await http::async_write(stream, cont, kAwait);
        if (wec) break;
      }
      // A body that stops arriving is ended on its own limit, well before the request's.
      while (!ec && !parser.is_done()) {
        stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + limits.body_stall_timeout));
        ec = co_await read_some(stream, buffer, parser, n);
        if (!ec && n > 0 && slot) slot->progress();
      }
    }
    if (ec) {
      if (ec == ArrivingBody::budget_taken()) {
        admission->bodies_refused.note("the memory for request bodies is taken");
        Response refusal = empty_response(http::status::service_unavailable);
        (void)co_await writer.send(refusal, false, parser.get().version(), false);
      } else if (is_parse_error(ec)) {
        Response refusal = unreadable_request(ec);
        const unsigned refusal_version = parser.is_header_done() ? parser.get().version() : 11;
        (void)co_await writer.send(refusal, false, refusal_version, false);
      }
      break;
    }
    stream.expires_never();
    if (slot) slot->answering();

    auto read = parser.release();
    // Held until the answer is out: the body is in memory as long as the request is.
    const Admission::BodyLease body_lease = std::move(read.body().lease);
    Request request(std::move(read.base()), std::move(read.body().text));
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    std::optional<Response> response;
    // A call waiting for something slow is dropped once its peer has gone (it sees the cancellation).
    co_await (answer(service, request, response) || peer_gone(stream));
    if (!response) break;
    const bool go_on = co_await writer.send(*response, head, version, keep_alive);
    if (!go_on) break;
    if (slot) slot->answered();
  }
}

}  // namespace

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                            ConnectionLimits limits, std::shared_ptr<Admission> admission,
                            std::unique_ptr<Admission::Slot> slot) {
  beast::tcp_stream stream(std::move(socket));
  // Leaves before the stream goes: nothing may close it from elsewhere after that.
  struct CloserReset {
    Admission::Slot* slot;
    ~CloserReset() {
      if (slot) slot->set_closer(nullptr);
    }
  } closer_reset{slot.get()};
  if (slot) {
    slot->set_closer([&stream] {
      error_code ignored;
      stream.socket().close(ignored);
    });
  }
  // Whatever reading, parsing or writing throws ends this connection alone.
  std::string fault;
  try {
    co_await serve_requests(stream, *service, limits, admission.get(), slot.get());
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (!fault.empty()) logger()->error("local server: connection closed after a fault: {}", shown(fault));
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace server
