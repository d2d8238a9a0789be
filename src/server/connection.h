#pragma once
// One HTTP/1.1 connection of the local server: requests read one after another (keep-alive),
// each answered by the service. Reading a request is bounded in time and size (Beast's header
// and body limits), and a body that stops arriving is ended sooner; a handler that takes its
// time is never cut, and writes are bounded per piece. HEAD, 1xx, 204 and 304 answers never
// carry a body; an answer without Content-Length is sent chunked (or, to HTTP/1.0, until the
// connection closes). A request that cannot be read (its line, headers, trailer, chunk framing
// or body; a Transfer-Encoding whose last coding is not chunked) is answered 4xx or the
// connection closed; whatever reading, parsing or a handler throws ends that connection alone,
// logged, never the process.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "server/admission.h"
#include "server/message.h"

namespace server {

struct ConnectionLimits {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);   // one whole request, idle time included
  std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(10);  // a body that brings nothing
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);  // one piece of an answer
  std::uint32_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 16 * 1024 * 1024;
};

// admission, when given, holds the connection's slot (told of the connection's progress, closed
// from there to make room) and the budget that request bodies are paid from as they arrive; a
// body that the budget cannot take is answered 503 and the connection closed.
Task<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                            ConnectionLimits limits = {}, std::shared_ptr<Admission> admission = nullptr,
                            std::unique_ptr<Admission::Slot> slot = nullptr);

}  // namespace server
