/*
 * Read-only queries over the local mirror for scheduling and the pages. Each takes the database
 * lock through locked or db.lock and runs inside run, so SQLite exceptions come back as an error
 * value. Where the caller wants a plain value, quiet replaces an error with a fallback. The
 * message queries share kMessageRowSelect and read_message_row, whose column order must match.
 * kSelectable filters messages by publication and by their StartOn/EndOn window, against the
 * instant bound as ?2.
 */
#include "db/queries.h"

#include <fmt/format.h>

#include "db/statement.h"

namespace db {

namespace {

// Runs body(conn) under the lock, exceptions turned into the error value.
template <class F>
auto locked(Db& db, F&& body) {
  auto lock = db.lock();
  return run([&] { return body(lock.conn()); });
}

template <class T>
T quiet(Result<T> result, T fallback) {
  // The fallback is used only when the result holds an error; a successful empty value is returned
  // as it is.
  return result ? std::move(*result) : std::move(fallback);
}

// One optional text from the first row; no row gives absent.
std::optional<std::string> opt_text_of_row(SQLite::Database& conn, const char* sql, std::int64_t id) {
  SQLite::Statement st(conn, sql);
  bind_all(st, id);
  if (!st.executeStep()) return std::nullopt;
  return read_opt_text(st, 0);
}

// Reads column 0 of every row as an integer; a failure in any row fails the whole list.
Result<std::vector<std::int64_t>> int_column(Db& db, const char* sql) {
  return locked(db, [&](SQLite::Database& conn) {
    SQLite::Statement st(conn, sql);
    return read_rows(st, [](const SQLite::Statement& s) { return read_int(s, 0); });
  });
}

// The indexes follow kMessageRowSelect's column list, from 0 for Id to 11 for PagesCount. Adding a
// column means changing both places.
MessageRow read_message_row(const SQLite::Statement& st) {
  return MessageRow{
      .id = read_int(st, 0),
      .name = read_opt_text(st, 1),
      .duration = read_opt_int(st, 2),
      .sort_order = read_opt_int(st, 3),
      .message_content_type = read_opt_text(st, 4),
      .source = read_opt_text(st, 5),
      .file_name = read_opt_text(st, 6),
      .code = read_opt_text(st, 7),
      .publish_days = read_opt_text(st, 8),
      .publish_start_time = read_opt_text(st, 9),
      .publish_end_time = read_opt_text(st, 10),
      .pages_count = read_opt_int(st, 11),
  };
}

// Published, and inside its StartOn/EndOn window at ?2.
constexpr const char* kSelectable =
    "COALESCE(m.IsPublished, 1) = 1 "
    "AND (m.StartOn IS NULL OR utc_instant(m.StartOn) <= utc_instant(?2)) "
    "AND (m.EndOn IS NULL OR utc_instant(m.EndOn) >= utc_instant(?2)) ";

// The trailing space lets callers append the WHERE clause directly. c.FileName and c.Code are NULL
// when the message has no composition, because of the LEFT JOIN.
constexpr const char* kMessageRowSelect =
    "SELECT m.Id, m.Name, m.Duration, m.SortOrder, m.MessageContentType, m.Source, c.FileName, c.Code, "
    "m.PublishDays, m.PublishStartTime, m.PublishEndTime, m.PagesCount "
    "FROM Message m LEFT JOIN Composition c ON m.CompositionId = c.Id ";

}  // namespace

std::optional<std::string> load_activation_code(Db& db) {
  auto code = locked(db, [](SQLite::Database& conn) -> std::optional<std::string> {
    SQLite::Statement st(conn, "SELECT ActivationCode FROM Player WHERE Id = 1");
    step_row(st);
    return read_text(st, 0);
  });
  // An error, a NULL code and an empty code all give absent, so an empty stored code reads the
  // same as no code.
  if (!code || !*code || (*code)->empty()) return std::nullopt;
  return std::move(*code);
}

EnabledAndName player_enabled_and_name(Db& db) {
  return quiet(locked(db,
                      [](SQLite::Database& conn) {
                        SQLite::Statement st(conn, "SELECT IsEnabled, Name FROM Player WHERE Id = 1");
                        step_row(st);
                        // On error, quiet gives a default-built EnabledAndName.
                        return EnabledAndName{read_int(st, 0) != 0, read_opt_text(st, 1)};
                      }),
               EnabledAndName{});
}

Result<std::string> restart_cron(Db& db) {
  // Unlike the quiet readers, this one passes a read failure on to the caller as an error.
  return locked(db, [](SQLite::Database& conn) {
    SQLite::Statement st(conn, "SELECT RestartCron FROM Player WHERE Id = 1");
    step_row(st);
    return read_text(st, 0);
  });
}

IpAndMac ip_and_mac(Db& db) {
  return quiet(locked(db,
                      [](SQLite::Database& conn) {
                        SQLite::Statement st(conn, "SELECT IPAddress, MacAddress FROM Player WHERE Id = 1");
                        step_row(st);
                        return IpAndMac{read_opt_text(st, 0), read_opt_text(st, 1)};
                      }),
               IpAndMac{});
}

std::optional<std::string> playlist_modified_on(Db& db) {
  return quiet(locked(db,
                      [](SQLite::Database& conn) -> std::optional<std::string> {
                        SQLite::Statement st(conn, "SELECT ModifiedOn FROM Playlist WHERE Id = 1");
                        if (!st.executeStep()) return std::nullopt;
                        return read_opt_text(st, 0);
                      }),
               std::optional<std::string>());
}

std::optional<std::uint64_t> stored_module_duration(Db& db) {
  return quiet(locked(db,
                      [](SQLite::Database& conn) -> std::optional<std::uint64_t> {
                        SQLite::Statement st(conn, "SELECT ModuleDuration FROM Playlist WHERE Id = 1");
                        if (!st.executeStep()) return std::nullopt;
                        const auto seconds = read_opt_int(st, 0);
                        // A missing, zero or negative duration gives absent, so the caller has no
                        // stored value to use.
                        if (!seconds || *seconds < 1) return std::nullopt;
                        return static_cast<std::uint64_t>(*seconds);
                      }),
               std::optional<std::uint64_t>());
}

Result<std::vector<std::int64_t>> playlist_category_ids(Db& db) {
  return int_column(db, "SELECT DISTINCT MessageCategoryId FROM PlaylistItem WHERE MessageCategoryId IS NOT NULL");
}

Result<std::vector<PlaylistItemRow>> playlist_items_in_order(Db& db) {
  return locked(db, [](SQLite::Database& conn) {
    // COALESCE makes a NULL flag, or an item whose category is missing, read as false.
    SQLite::Statement st(conn,
                         "SELECT pi.Id, pi.SortOrder, pi.ModuleId, pi.MessageCategoryId, "
                         "COALESCE(mc.PlayAllMessages, 0), COALESCE(pi.UseAllMessageCategories, 0) "
                         "FROM PlaylistItem pi LEFT JOIN MessageCategory mc ON pi.MessageCategoryId = mc.Id "
                         "ORDER BY pi.SortOrder, pi.Id");
    return read_rows(st, [](const SQLite::Statement& s) {
      return PlaylistItemRow{
          .id = read_int(s, 0),
          .sort_order = read_opt_int(s, 1),
          .module_id = read_opt_int(s, 2),
          .message_category_id = read_opt_int(s, 3),
          .play_all_messages = read_int(s, 4) != 0,
          .use_all_message_categories = read_int(s, 5) != 0,
      };
    });
  });
}

Result<std::vector<std::int64_t>> message_category_ids(Db& db) {
  // The SQL is built once, at the first call. Categories are ordered by SortOrder, with a missing
  // category or SortOrder placed after any SortOrder below 1000000, and ties broken by id.
  static const std::string sql = fmt::format(
      "SELECT DISTINCT m.MessageCategoryId FROM Message m "
      "LEFT JOIN MessageCategory mc ON m.MessageCategoryId = mc.Id "
      "WHERE m.MessageCategoryId IN ({}) "
      "ORDER BY COALESCE(mc.SortOrder, 1000000), m.MessageCategoryId",
      kCategoriesRead);
  return int_column(db, sql.c_str());
}

Result<std::vector<std::int64_t>> module_ids(Db& db) { return int_column(db, "SELECT Id FROM Module"); }

std::optional<std::string> module_name(Db& db, std::int64_t module_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) {
                        return opt_text_of_row(conn, "SELECT Name FROM Module WHERE Id = ?1", module_id);
                      }),
               std::optional<std::string>());
}

bool module_exists(Db& db, std::int64_t module_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) {
                        SQLite::Statement st(conn, "SELECT 1 FROM Module WHERE Id = ?1");
                        bind_all(st, module_id);
                        // executeStep returns true exactly when a row exists; an error gives false
                        // through quiet.
                        return st.executeStep();
                      }),
               false);
}

Result<std::vector<ModuleUrl>> module_urls(Db& db) {
  auto lock = db.lock();
  // Only a failure to prepare is an error; the loop below reads as much as it can.
  auto prepared = run([&] { return SQLite::Statement(lock.conn(), "SELECT Id, DataUrl, ImageUrl FROM Module"); });
  if (!prepared) return std::unexpected(prepared.error());
  SQLite::Statement& st = *prepared;

  std::vector<ModuleUrl> urls;
  // A failing step ends the list: the hosts learned so far are still worth having.
  while (run([&] { return st.executeStep(); }).value_or(false)) {
    auto row = run([&] {
      const std::int64_t id = read_int(st, 0);
      return std::tuple(id, read_opt_text(st, 1), read_opt_text(st, 2));
    });
    // A row that cannot be read is skipped, and stepping goes on to the next row.
    if (!row) continue;
    auto& [id, data_url, image_url] = *row;
    // Each label names its module and field, such as "module 3 DataUrl", so the caller can tell
    // where a host came from.
    if (data_url) urls.push_back({fmt::format("module {} DataUrl", id), std::move(*data_url)});
    if (image_url) urls.push_back({fmt::format("module {} ImageUrl", id), std::move(*image_url)});
  }
  return urls;
}

std::optional<ModuleSlideRow> module_slide_row(Db& db, std::int64_t module_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) -> std::optional<ModuleSlideRow> {
                        SQLite::Statement st(conn, "SELECT Id, FileName, Name FROM Module WHERE Id = ?1");
                        bind_all(st, module_id);
                        if (!st.executeStep()) return std::nullopt;
                        return ModuleSlideRow{read_int(st, 0), read_opt_text(st, 1), read_opt_text(st, 2)};
                      }),
               std::optional<ModuleSlideRow>());
}

Result<std::vector<std::int64_t>> message_ids(Db& db) { return int_column(db, "SELECT Id FROM Message"); }

Result<std::int64_t> count_held_messages(Db& db, const std::string& source) {
  return locked(db, [&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "SELECT COUNT(*) FROM MessageHold WHERE Source = ?1");
    bind_all(st, source);
    step_row(st);
    return read_int(st, 0);
  });
}

// Derivation reads the text and the attachments of every message it considers: these two keep
// their prepared statements.
std::optional<std::string> message_text(Db& db, std::int64_t message_id) {
  auto lock = db.lock();
  return quiet(run([&]() -> std::optional<std::string> {
                 // The prepared statement comes from the lock's cache instead of being prepared on
                 // each call.
                 SQLite::Statement& st = lock.cached("SELECT Text FROM Message WHERE Id = ?1");
                 bind_all(st, message_id);
                 if (!st.executeStep()) return std::nullopt;
                 return read_opt_text(st, 0);
               }),
               std::optional<std::string>());
}

std::optional<std::string> message_content_type(Db& db, std::int64_t message_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) {
                        return opt_text_of_row(conn, "SELECT MessageContentType FROM Message WHERE Id = ?1",
                                               message_id);
                      }),
               std::optional<std::string>());
}

std::int64_t message_duration(Db& db, std::int64_t message_id) {
  // A missing, unreadable, zero or negative Duration gives kDefaultSeconds.
  constexpr std::int64_t kDefaultSeconds = 14;
  auto duration = locked(db, [&](SQLite::Database& conn) {
    SQLite::Statement st(conn, "SELECT Duration FROM Message WHERE Id = ?1");
    bind_all(st, message_id);
    step_row(st);
    return read_int(st, 0);
  });
  return duration && *duration > 0 ? *duration : kDefaultSeconds;
}

std::optional<std::string> message_template_file(Db& db, std::int64_t message_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) {
                        return opt_text_of_row(conn,
                                               "SELECT c.FileName FROM Message m LEFT JOIN Composition c "
                                               "ON m.CompositionId = c.Id WHERE m.Id = ?1",
                                               message_id);
                      }),
               std::optional<std::string>());
}

std::optional<MessageAndCategoryNames> message_and_category_names(Db& db, std::int64_t message_id) {
  return quiet(locked(db,
                      [&](SQLite::Database& conn) -> std::optional<MessageAndCategoryNames> {
                        SQLite::Statement st(conn,
                                             "SELECT m.Name, mc.Name, COALESCE(mc.PlayAllMessages, 0) "
                                             "FROM Message m LEFT JOIN MessageCategory mc "
                                             "ON mc.Id = m.MessageCategoryId WHERE m.Id = ?1");
                        bind_all(st, message_id);
                        if (!st.executeStep()) return std::nullopt;
                        // A NULL message name becomes the empty string. A missing category gives
                        // an absent name and PlayAllMessages false.
                        return MessageAndCategoryNames{read_opt_text(st, 0).value_or(""), read_opt_text(st, 1),
                                                       read_int(st, 2) != 0};
                      }),
               std::optional<MessageAndCategoryNames>());
}

Result<std::vector<AttachmentRow>> message_attachments(Db& db, std::int64_t message_id) {
  auto lock = db.lock();
  return run([&] {
    // The prepared statement comes from the lock's cache; rows come in no particular order, since
    // there is no ORDER BY.
    SQLite::Statement& st = lock.cached("SELECT Id, Hash, Path, Description FROM Attachment WHERE MessageId = ?1");
    bind_all(st, message_id);
    return read_rows(st, [](const SQLite::Statement& s) {
      return AttachmentRow{read_int(s, 0), read_opt_text(s, 1), read_opt_text(s, 2), read_opt_text(s, 3)};
    });
  });
}

Result<std::vector<MessageRow>> active_pinned_messages(Db& db, const std::string& now) {
  return locked(db, [&](SQLite::Database& conn) {
    // The filters are spelled out here because now is bound as ?1, not as kSelectable's ?2.
    // Ordering is by SortOrder, then messages with CreatedOn before those without, newest first,
    // then Id.
    SQLite::Statement st(conn, std::string(kMessageRowSelect) +
                                   "WHERE COALESCE(m.IsPinned, 0) = 1 AND COALESCE(m.IsPublished, 1) = 1 "
                                   "AND (m.StartOn IS NULL OR utc_instant(m.StartOn) <= utc_instant(?1)) "
                                   "AND (m.EndOn IS NULL OR utc_instant(m.EndOn) >= utc_instant(?1)) "
                                   "ORDER BY m.SortOrder, CASE WHEN m.CreatedOn IS NULL THEN 1 ELSE 0 END, "
                                   "m.CreatedOn DESC, m.Id");
    bind_all(st, now);
    return read_rows(st, read_message_row);
  });
}

Result<std::vector<MessageRow>> category_messages(Db& db, std::int64_t category_id, const util::Clock& clock) {
  // now is formatted before the lock is taken, so the clock call is not made while holding it.
  const std::string now = util::rfc3339_utc(clock());
  return locked(db, [&](SQLite::Database& conn) {
    // After CreatedOn, FetchedIndex keeps the order the list delivered. Messages without an index
    // sort after those with an index below 1000000.
    SQLite::Statement st(conn, std::string(kMessageRowSelect) + "WHERE m.MessageCategoryId = ?1 AND " + kSelectable +
                                   "ORDER BY m.SortOrder, CASE WHEN m.CreatedOn IS NULL THEN 1 ELSE 0 END, "
                                   "m.CreatedOn DESC, COALESCE(m.FetchedIndex, 1000000), m.Id");
    bind_all(st, category_id, now);
    return read_rows(st, read_message_row);
  });
}

Result<std::optional<MessageRow>> selectable_message(Db& db, std::int64_t message_id, const util::Clock& clock) {
  const std::string now = util::rfc3339_utc(clock());
  return locked(db, [&](SQLite::Database& conn) -> std::optional<MessageRow> {
    // A message that exists but is unpublished or out of its window gives absent, the same as a
    // missing one.
    SQLite::Statement st(conn, std::string(kMessageRowSelect) + "WHERE m.Id = ?1 AND " + kSelectable);
    bind_all(st, message_id, now);
    if (!st.executeStep()) return std::nullopt;
    return read_message_row(st);
  });
}

Result<std::vector<MessageWindow>> message_windows(Db& db) {
  return locked(db, [](SQLite::Database& conn) {
    // DISTINCT turns messages that share the same window fields into a single row. Only published
    // messages with at least one window field are read.
    SQLite::Statement st(conn,
                         "SELECT DISTINCT StartOn, EndOn, PublishDays, PublishStartTime, PublishEndTime FROM Message "
                         "WHERE COALESCE(IsPublished, 1) = 1 AND (StartOn IS NOT NULL OR EndOn IS NOT NULL "
                         "OR PublishDays IS NOT NULL OR PublishStartTime IS NOT NULL OR PublishEndTime IS NOT NULL)");
    return read_rows(st, [](const SQLite::Statement& s) {
      return MessageWindow{read_opt_text(s, 0), read_opt_text(s, 1), read_opt_text(s, 2), read_opt_text(s, 3),
                           read_opt_text(s, 4)};
    });
  });
}

Result<std::vector<std::string>> next_pin_boundaries(Db& db, const std::string& now) {
  return locked(db, [&](SQLite::Database& conn) {
    // Lists the future instants at which the set of active pins changes: future starts, and future
    // ends of pins that have already started. A pin whose start is still ahead adds only its
    // start. UNION ALL keeps repeats, so two pins starting at the same time give two equal
    // entries. Equal instants written differently are ordered by their text.
    SQLite::Statement st(conn,
                         "SELECT t FROM ( "
                         "SELECT m.StartOn AS t FROM Message m WHERE COALESCE(m.IsPinned, 0) = 1 "
                         "AND m.StartOn IS NOT NULL AND utc_instant(m.StartOn) > utc_instant(?1) "
                         "UNION ALL "
                         "SELECT m.EndOn AS t FROM Message m WHERE COALESCE(m.IsPinned, 0) = 1 "
                         "AND m.EndOn IS NOT NULL AND utc_instant(m.EndOn) > utc_instant(?1) "
                         "AND (m.StartOn IS NULL OR utc_instant(m.StartOn) <= utc_instant(?1)) ) "
                         "ORDER BY utc_instant(t), t");
    bind_all(st, now);
    std::vector<std::string> out;
    while (st.executeStep())
      if (auto t = read_opt_text(st, 0)) out.push_back(std::move(*t));
    return out;
  });
}

}  // namespace db
