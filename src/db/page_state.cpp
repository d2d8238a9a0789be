/*
 * Reads and writes the per-page rows of template_state and json_settings, and computes a message's
 * render fingerprint. Each function holds the database lock for its whole body. The template_state
 * writers upsert on id, so each one sets only its own column and leaves the others of an existing
 * row as they were. message_fingerprint hashes the composition's HtmlHash, the attachments and the
 * message text, so a change in any of them gives a different digest.
 */
#include "db/page_state.h"

#include <fmt/format.h>

#include "db/asset_names.h"
#include "db/statement.h"
#include "util/digest.h"

namespace db {

Status save_template_fields(Db& db, const std::string& page_id, const std::vector<std::string>& field_names) {
  std::string fields;
  try {
    fields = nlohmann::json(field_names).dump();
  } catch (const nlohmann::json::exception&) {
    fields = "[]";  // a name that is not UTF-8 cannot be written as JSON
  }
  auto lock = db.lock();
  return run([&] {
    exec(lock.conn(),
         "INSERT INTO template_state (id, fields) VALUES (?1, ?2) "
         "ON CONFLICT(id) DO UPDATE SET fields = excluded.fields",
         page_id, fields);
  });
}

Status save_pages_number(Db& db, const std::string& page_id, std::uint32_t pages) {
  auto lock = db.lock();
  return run([&] {
    // The upsert creates the row if it is missing; otherwise it changes only pages_number and
    // leaves fields and the other columns alone.
    exec(lock.conn(),
         "INSERT INTO template_state (id, pages_number) VALUES (?1, ?2) "
         "ON CONFLICT(id) DO UPDATE SET pages_number = excluded.pages_number",
         page_id, pages);
    // The integer column compares with a decimal text as a number.
    exec(lock.conn(), "UPDATE Message SET PagesCount = ?1 WHERE Id = ?2", std::max(pages, 1u), page_id);
  });
}

std::optional<std::uint64_t> template_slide_duration(Db& db, const std::string& page_id) {
  auto lock = db.lock();
  auto ms = run([&] {
    SQLite::Statement st(lock.conn(), "SELECT slide_duration_ms FROM template_state WHERE id = ?1");
    bind_all(st, page_id);
    // Any exception inside run, from preparing, stepping or reading, comes back as an error, which
    // the caller turns into absent.
    step_row(st);
    return read_int(st, 0);
  });
  if (!ms) return std::nullopt;
  // A negative stored value, such as -500, becomes 0 instead of wrapping to a huge unsigned
  // number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*ms, 0));
}

Status save_rendered_html_hash(Db& db, std::int64_t message_id, const std::optional<std::string>& fingerprint) {
  auto lock = db.lock();
  return run([&] {
    exec(lock.conn(),
         "INSERT INTO template_state(id, rendered_html_hash) VALUES(?1, ?2) "
         "ON CONFLICT(id) DO UPDATE SET rendered_html_hash = excluded.rendered_html_hash",
         std::to_string(message_id), fingerprint);
  });
}

nlohmann::json load_json_settings(Db& db, const std::string& id, bool is_module) {
  auto lock = db.lock();
  auto text = run([&] {
    SQLite::Statement st(lock.conn(), "SELECT json FROM json_settings WHERE id = ?1 AND is_module = ?2");
    bind_all(st, id, is_module);
    step_row(st);
    return read_text(st, 0);
  });
  if (!text) return nullptr;
  // Parsing without exceptions turns invalid text into a discarded value rather than a throw.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

Status save_json_settings(Db& db, const std::string& id, bool is_module, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();  // nlohmann::json keeps object members sorted by name
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("encoding settings: {}", e.what()));
  }
  auto lock = db.lock();
  return run([&] {
    exec(lock.conn(),
         "INSERT INTO json_settings (id, is_module, json) VALUES (?1, ?2, ?3) "
         "ON CONFLICT(id, is_module) DO UPDATE SET json = excluded.json",
         id, is_module, text);
  });
}

Result<std::string> message_fingerprint(Db& db, std::int64_t message_id) {
  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();

  // Both a failed query and a missing row come out as absent, so such a part adds only its label
  // to the digest.
  auto opt_text = [&](const char* sql) {
    return run([&]() -> std::optional<std::string> {
             SQLite::Statement st(conn, sql);
             bind_all(st, message_id);
             if (!st.executeStep()) return std::nullopt;
             return read_opt_text(st, 0);
           })
        .value_or(std::nullopt);
  };

  util::Md5 md5;
  // The section labels and line breaks keep the parts apart, so text moving from one part to
  // another still changes the digest.
  md5.update("C:");
  if (auto html_hash = opt_text("SELECT c.HtmlHash FROM Message m LEFT JOIN Composition c "
                                "ON m.CompositionId = c.Id WHERE m.Id = ?1"))
    md5.update(*html_hash);
  md5.update("\n");

  md5.update("A:");
  auto attachments = run([&] {
    SQLite::Statement st(conn, "SELECT Id, Hash, Path FROM Attachment WHERE MessageId = ?1 ORDER BY Id");
    bind_all(st, message_id);
    while (st.executeStep()) {
      // A failure reading the Id escapes this inner code and fails the whole attachments run.
      const std::int64_t id = read_int(st, 0);
      // Only the Id read may fail the fingerprint; an unreadable Hash or Path counts as absent.
      const auto hash = run([&] { return read_opt_text(st, 1); }).value_or(std::nullopt);
      const auto path = run([&] { return read_opt_text(st, 2); }).value_or(std::nullopt);
      md5.update(std::to_string(id));
      md5.update("=");
      if (hash) md5.update(*hash);
      // The page names the file, and a new Path alone can give it another name.
      md5.update("=");
      md5.update(attachment_file_name(id, hash, path));
      md5.update(",");
    }
  });
  // No digest is returned if the attachments could not be read.
  if (!attachments) return std::unexpected(attachments.error());
  md5.update("\n");

  md5.update("T:");
  if (auto text = opt_text("SELECT Text FROM Message WHERE Id = ?1")) md5.update(*text);
  return md5.final();
}

}  // namespace db
