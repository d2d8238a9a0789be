#pragma once
// Per-page state that slide pages and the player page keep (template_state, json_settings), and
// the render fingerprint that decides whether a message is pre-rendered again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace db {

// Stores the names as a compact JSON array in template_state.fields of page_id.
Status save_template_fields(Db& db, const std::string& page_id, const std::vector<std::string>& field_names);

// template_state.pages_number = pages, then Message.PagesCount = max(pages, 1) for the message
// whose id is page_id (a non-numeric id changes no message). No transaction: a failure of the
// second statement leaves the first done.
Status save_pages_number(Db& db, const std::string& page_id, std::uint32_t pages);

// template_state.slide_duration_ms in milliseconds (negative read as 0); quiet: absent.
std::optional<std::uint64_t> template_slide_duration(Db& db, const std::string& page_id);

Status save_rendered_html_hash(Db& db, std::int64_t message_id, const std::optional<std::string>& fingerprint);

// quiet: JSON null for no row, an unreadable row or text that is not JSON.
nlohmann::json load_json_settings(Db& db, const std::string& id, bool is_module);
// Stored as compact JSON with object members in ascending byte order of their names.
Status save_json_settings(Db& db, const std::string& id, bool is_module, const nlohmann::json& value);

// 32 hex digits: MD5 over "C:" HtmlHash "\n" "A:" (Id "=" Hash "=" file name ",")* "\n" "T:" Text,
// read under one lock; the file name is attachment_file_name's, the one the page embeds. Only a
// failing attachment read is an error.
Result<std::string> message_fingerprint(Db& db, std::int64_t message_id);

}  // namespace db
