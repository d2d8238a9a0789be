/*
 * Fetches an answer and decodes its body as one JSON value while bounding both memory and nesting
 * depth. fetch_json gives the streaming fetch two callbacks that share one Collected record. The
 * head callback records a refused status and returns false, so the body is not read. The chunk
 * callback appends pieces until the next one would pass the cap. After the fetch returns, the task
 * turns the record's flags into errors in a fixed order, and only then hands the body to
 * decode_json_body.
 */
#include "commands/json_answer.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "util/json_reader.h"

namespace commands {

namespace {

// What the transfer's callbacks leave for the task; they run on the blocking pool.
struct Collected {
  bool refused_status = false;
  bool too_large = false;
  std::string body;
};

}  // namespace

cms::HttpResult<nlohmann::json> decode_json_body(std::string_view url, std::string_view body) {
  const util::json_reader::Limits limits{.max_bytes = kMaxJsonAnswerBytes, .max_depth = kMaxJsonAnswerDepth};
  auto parsed = util::json_reader::parse(body, limits);
  if (!parsed)
    return std::unexpected(cms::HttpError{
        cms::HttpError::Stage::Body, fmt::format("error decoding response body for url ({}): {}", url, parsed.error()),
        std::nullopt});
  return std::move(*parsed);
}

shell::Task<cms::HttpResult<nlohmann::json>> fetch_json(shell::Runtime& rt, cms::Client client,
                                                        cms::Request request) {
  auto collected = std::make_shared<Collected>();
  cms::Client::HeadFn on_head = [collected](const cms::ResponseHead& head) {
    collected->refused_status = cms::status_error(head).has_value();
    return !collected->refused_status;
  };
  cms::Client::ChunkFn on_chunk = [collected](std::string_view piece) {
    // Written as a subtraction so the sum cannot overflow. The subtraction cannot underflow,
    // because a piece is appended only when it fits. Example: with 10 bytes of room left, an
    // 11-byte piece sets too_large and stops the transfer.
    if (piece.size() > kMaxJsonAnswerBytes - collected->body.size()) {
      collected->too_large = true;
      return false;
    }
    collected->body.append(piece);
    return true;
  };
  auto head = co_await cms::fetch_streaming(rt, std::move(client), std::move(request), std::move(on_head),
                                            std::move(on_chunk));
  // A transfer error comes first. Then the refused status, which is computed again from the
  // returned head because the callback kept only a flag. Then the cap.
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (collected->refused_status) co_return std::unexpected(*cms::status_error(*head));
  if (collected->too_large)
    co_return std::unexpected(
        cms::body_error(head->url, fmt::format("body larger than {} bytes", kMaxJsonAnswerBytes)));
  co_return decode_json_body(head->url, collected->body);
}

}  // namespace commands
