/*
 * Splits request targets into path and query, builds fixed-length empty and text answers, reads a
 * streamed body into memory under a byte limit and the answer-memory lease, and classifies
 * statuses and header values.
 */
#include "server/message.h"

#include <boost/url/parse.hpp>

namespace server {

namespace {

// Origin-form targets are split by hand; anything else goes through the URI grammar.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};

// Origin-form "/a?b=c" splits at the first '?' into "/a" and "b=c"; an absolute URI gives its
// encoded path ("/" when empty) and query; a bare "?x" gives "/" and "x"; anything else, such as
// "*", gives "/" and no query.
TargetParts split_target(std::string_view target) {
  if (target.starts_with('/')) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
  }
  if (auto url = boost::urls::parse_absolute_uri(target)) {
    std::string_view path = url->encoded_path();
    return {path.empty() ? std::string_view("/") : path, url->encoded_query()};
  }
  if (target.starts_with('?')) return {"/", target.substr(1)};
  return {"/", {}};
}

}  // namespace

std::string_view request_path(std::string_view target) { return split_target(target).path; }

std::string_view request_query(std::string_view target) { return split_target(target).query; }

Response empty_response(http::status status) {
  Response r(status);
  r.head.set(http::field::content_length, "0");
  return r;
}

Response text_response(http::status status, std::string body, std::string_view content_type) {
  Response r(status);
  r.head.set(http::field::content_type, content_type);
  r.head.set(http::field::content_length, std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

// Without a stream only the held body is checked against limit and lease; with one, the stream is
// moved out first and pieces are appended after whatever body was already held.
Task<std::expected<void, std::string>> load_body(Response& response, std::size_t limit) {
  if (!response.stream) {
    if (response.body.size() > limit) co_return std::unexpected(std::string("body too long"));
    if (!response.memory.cover(response.body.size())) co_return std::unexpected(std::string(kAnswerMemoryTaken));
    co_return std::expected<void, std::string>{};
  }
  std::unique_ptr<BodyStream> stream = std::move(response.stream);
  std::string body = std::move(response.body);
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (body.size() + piece->size() > limit) co_return std::unexpected(std::string("body too long"));
    // The lease is passed the total size after the append, and is checked before the string grows.
    if (!response.memory.cover(body.size() + piece->size()))
      co_return std::unexpected(std::string(kAnswerMemoryTaken));
    body += *piece;
  }
  response.body = std::move(body);
  co_return std::expected<void, std::string>{};
}

// The numeric code is tested, so any status from 100 to 199 counts, not just the named ones.
bool bodyless_status(http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

std::optional<std::string_view> visible_header(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  std::string_view value = it->value();
  // Tab is the only control byte allowed; bytes 0x7f and above make the value count as absent.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

}  // namespace server
