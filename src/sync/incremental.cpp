/*
 * Sends the ids of all stored messages to the CMS modification endpoint, with the playlist date as
 * a query value. It sorts the reply into no change, a JSON body or an error text, and upserts any
 * returned messages into the database. Only reading the ids can fail the task. Every later failure
 * is logged and counted as zero changes, so the caller's pass goes on.
 */
#include "sync/incremental.h"

#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "cms/http.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "logging/log.h"
#include "records/records.h"
#include "sync/http_date.h"
#include "sync/sync_status.h"
#include "util/json_reader.h"

namespace content_sync {

namespace {

auto logger() { return logging::get(kSyncLogTarget); }

struct NoChanges {};
using Outcome = std::variant<NoChanges, nlohmann::json, std::string>;  // the string: an error text

// A transport error keeps its stage's wording: a status error with a code gives its HTTP status, a
// body error gives the reader's text, and anything else gives the client's text. On a response,
// 304 and 205 both mean nothing changed, and any status other than 200 is an error.
Outcome classify(const cms::HttpResult<cms::Response>& got) {
  if (!got) {
    const cms::HttpError& e = got.error();
    if (e.stage == cms::HttpError::Stage::Status && e.status)
      return fmt::format("GetMessageModified: HTTP {}", *e.status);
    if (e.stage == cms::HttpError::Stage::Body) return fmt::format("MessageModified body: {}", e.text);
    return fmt::format("GetMessageModified: {}", e.text);
  }
  const int status = got->status;
  if (status == 304 || status == 205) return NoChanges{};
  if (status != 200) return fmt::format("GetMessageModified: HTTP {}", status);
  auto value = util::json_reader::parse(got->body);
  if (!value) return fmt::format("MessageModified body: {}", value.error());
  return std::move(*value);
}

}  // namespace

shell::Task<std::expected<std::size_t, std::string>> incremental_message_update(shell::App app, std::string code,
                                                                          std::string http_date) {
  db::Db& db = app.state<db::Db>();
  // The ids travel as the request's JSON array body, for example [3,7].
  auto ids = db::message_ids(db);
  if (!ids) co_return std::unexpected(std::move(ids.error()));

  const std::string url = fmt::format("{}api/Player/GetMessageModified?lastModification={}",
                                      app.state<app::Config>().base_url, encode_query_value(http_date));
  cms::Request request = cms::Request::post_json(url, nlohmann::json(*ids).dump());
  request.header("ActivationCode", code);
  // The request goes out on the first of the app's HTTP clients.
  auto pending = cms::fetch(app.runtime(), app.state<cms::HttpClient>().first, std::move(request));
  auto got = co_await std::move(pending);

  Outcome outcome = classify(got);
  if (std::holds_alternative<NoChanges>(outcome)) {
    logger()->debug("no incremental message changes");
    co_return std::size_t{0};
  }
  // An error is logged as a warning but reported as zero changes, not as a failure.
  if (auto* error = std::get_if<std::string>(&outcome)) {
    logger()->warn("GetMessageModified: {}", *error);
    co_return std::size_t{0};
  }
  nlohmann::json& value = std::get<nlohmann::json>(outcome);
  // A literal null body means the same as a 304.
  if (value.is_null()) {
    logger()->debug("no incremental message changes");
    co_return std::size_t{0};
  }
  auto messages = records::from_value<std::vector<records::Message>>(std::move(value));
  if (!messages) {
    logger()->warn("incremental message update: failed to parse response as [Message]: {}", messages.error());
    co_return std::size_t{0};
  }
  if (messages->empty()) {
    logger()->debug("incremental message update: empty list");
    co_return std::size_t{0};
  }
  // These ids are kept only for the log lines. They list what the CMS sent back, even when none of
  // those rows changed.
  std::vector<std::int64_t> ids_in;
  for (const records::Message& m : *messages) ids_in.push_back(m.Id);
  // The returned count is the number of rows that actually changed, and it becomes the task's
  // result.
  auto stored = db::upsert_message(db, *messages);
  if (!stored) {
    logger()->warn("incremental message update failed to apply: {}", stored.error());
    co_return std::size_t{0};
  }
  // The CMS answers with what changed since the stored date, so an edit comes back at every pass
  // until the playlist date moves: only what the rows did not hold yet counts as a change.
  if (*stored == 0) {
    logger()->debug("incremental message update: nothing new in {} message(s) (ids=[{}])", ids_in.size(),
                    fmt::join(ids_in, ", "));
    co_return std::size_t{0};
  }
  logger()->info("incremental message update applied: {} message(s) upserted (ids=[{}])", *stored,
                 fmt::join(ids_in, ", "));
  co_return *stored;
}

}  // namespace content_sync
