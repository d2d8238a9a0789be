#pragma once
// The request and response that the local server's layers and handlers pass along. A response
// body is either held in memory or streamed piece by piece (files, later upstream answers);
// Content-Length in the headers is what goes on the wire: a response without one is sent
// chunked.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/answer_memory.h"
#include "shell/runtime.h"

namespace server {

namespace http = boost::beast::http;
using shell::Task;

using Request = http::request<http::string_body>;

// A body that is not in memory, read piece by piece while it is sent.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty piece once the body has ended; an error when it cannot be read
  // (the connection is then closed, as the answer cannot be completed).
  virtual Task<std::expected<std::string, std::string>> next() = 0;

  // A body that is the rest of an open file says so, and the writer may then hand pieces of the
  // file to the socket itself (no copy); consume() skips what it sent that way.
  struct FileSpan {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
  };
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
  virtual void consume(std::uint64_t) {}
};

struct Response {
  http::response_header<> head;
  std::string body;                    // sent when stream is empty
  std::unique_ptr<BodyStream> stream;  // a body read while it is sent
  // What body holds of the memory for answers, until the answer has gone out. The server binds
  // it to its budget; unbound, it covers anything.
  AnswerMemory::Lease memory;

  Response() = default;
  explicit Response(http::status status) { head.result(status); }
};

// The request target's path without its query; "/" when the target has none. Absolute-form
// targets give their path.
std::string_view request_path(std::string_view target);
// The query without its "?"; empty when there is none.
std::string_view request_query(std::string_view target);

// Status and empty body, with Content-Length 0.
Response empty_response(http::status status);
// A text body with its type and its length.
Response text_response(http::status status, std::string body, std::string_view content_type);

// Brings the body into memory (response.body, the stream read to its end and dropped), at most
// limit bytes, paid from response.memory before it grows. An error when the stream fails, the
// body is longer, or the memory cannot be paid (then exactly kAnswerMemoryTaken).
Task<std::expected<void, std::string>> load_body(Response& response, std::size_t limit);

// True for answers that never carry a body whatever their request: 1xx, 204 and 304.
bool bodyless_status(http::status status);

// A header value made only of visible ASCII and tabs; none otherwise or when absent.
std::optional<std::string_view> visible_header(const http::fields& fields, http::field name);

using Service = std::function<Task<Response>(Request&)>;

}  // namespace server
