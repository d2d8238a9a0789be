#pragma once
// Reads of the Player row and the CMS mirror. "Quiet" reads turn every error and a missing row
// into their stated fallback; the others return the database error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/clock.h"

namespace db {

// One message for slide derivation: Message m LEFT JOIN Composition c, in this column order.
struct MessageRow {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> duration;  // seconds
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> message_content_type;
  std::optional<std::string> source;
  std::optional<std::string> file_name;  // the composition's
  std::optional<std::string> code;       // the composition's
  std::optional<std::string> publish_days;
  std::optional<std::string> publish_start_time;
  std::optional<std::string> publish_end_time;
  std::optional<std::int64_t> pages_count;
  bool operator==(const MessageRow&) const = default;
};

struct AttachmentRow {
  std::int64_t id = 0;
  std::optional<std::string> hash;
  std::optional<std::string> path;
  std::optional<std::string> description;
  bool operator==(const AttachmentRow&) const = default;
};

struct PlaylistItemRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> sort_order;
  std::optional<std::int64_t> module_id;
  std::optional<std::int64_t> message_category_id;
  bool play_all_messages = false;           // the item's category's
  bool use_all_message_categories = false;
  bool operator==(const PlaylistItemRow&) const = default;
};

struct ModuleSlideRow {
  std::int64_t id = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> name;
  bool operator==(const ModuleSlideRow&) const = default;
};

struct ModuleUrl {
  std::string label;  // "module 7 DataUrl"
  std::string url;
  bool operator==(const ModuleUrl&) const = default;
};

struct EnabledAndName {
  bool enabled = false;
  std::optional<std::string> name;
};

struct IpAndMac {
  std::optional<std::string> ip;
  std::optional<std::string> mac;
};

struct MessageAndCategoryNames {
  std::string name;  // empty when NULL
  std::optional<std::string> category_name;
  bool play_all_messages = false;
  bool operator==(const MessageAndCategoryNames&) const = default;
};

// Player row.
std::optional<std::string> load_activation_code(Db& db);  // quiet: absent (also for "")
EnabledAndName player_enabled_and_name(Db& db);           // quiet: (false, absent)
Result<std::string> restart_cron(Db& db);                 // fails, also on NULL or no row
IpAndMac ip_and_mac(Db& db);                              // quiet: (absent, absent)

// Playlist and items.
std::optional<std::string> playlist_modified_on(Db& db);  // quiet: absent
std::optional<std::uint64_t> stored_module_duration(Db& db);  // quiet: absent, never stored, or below 1
Result<std::vector<std::int64_t>> playlist_category_ids(Db& db);
Result<std::vector<PlaylistItemRow>> playlist_items_in_order(Db& db);
// The categories whose lists the player reads: those the player publishes and those its
// playlist names, as one SELECT of one column (Id).
inline constexpr const char* kCategoriesRead =
    "SELECT Id FROM PublishedCategory UNION SELECT MessageCategoryId FROM PlaylistItem "
    "WHERE MessageCategoryId IS NOT NULL";
// The categories that an "all categories" item plays: those of kCategoriesRead that stored
// messages name, in the categories' sort order (no sort order last), then by id.
Result<std::vector<std::int64_t>> message_category_ids(Db& db);

// Modules.
Result<std::vector<std::int64_t>> module_ids(Db& db);
std::optional<std::string> module_name(Db& db, std::int64_t module_id);  // quiet: absent
bool module_exists(Db& db, std::int64_t module_id);                       // quiet: false
// Fails only when the statement cannot be prepared; an unreadable row is skipped and a failing
// step ends the list with what was collected.
Result<std::vector<ModuleUrl>> module_urls(Db& db);
std::optional<ModuleSlideRow> module_slide_row(Db& db, std::int64_t module_id);  // quiet: absent

// Messages.
Result<std::vector<std::int64_t>> message_ids(Db& db);
// How many messages the list ("player", "category:<id>", "pinned") holds.
Result<std::int64_t> count_held_messages(Db& db, const std::string& source);
std::optional<std::string> message_text(Db& db, std::int64_t message_id);          // quiet: absent
std::optional<std::string> message_content_type(Db& db, std::int64_t message_id);  // quiet: absent
std::int64_t message_duration(Db& db, std::int64_t message_id);                     // quiet: 14 (also for <= 0)
std::optional<std::string> message_template_file(Db& db, std::int64_t message_id); // quiet: absent
std::optional<MessageAndCategoryNames> message_and_category_names(Db& db, std::int64_t message_id);  // quiet
Result<std::vector<AttachmentRow>> message_attachments(Db& db, std::int64_t message_id);

// Message selection for slides. StartOn/EndOn windows are inclusive at both ends and compared
// as instants (offsets and fractions normalised to UTC, years 0001 to 9999); a bound that is no
// RFC 3339 text with an offset still compares as text. `now` is a time text as
// util::rfc3339_utc writes it.
Result<std::vector<MessageRow>> active_pinned_messages(Db& db, const std::string& now);
Result<std::vector<MessageRow>> category_messages(Db& db, std::int64_t category_id,
                                                  const util::Clock& clock = util::system_clock());
// One message as category_messages would select it, in whichever category: none when it is not
// stored, not published or outside its StartOn/EndOn window.
Result<std::optional<MessageRow>> selectable_message(Db& db, std::int64_t message_id,
                                                     const util::Clock& clock = util::system_clock());
// The windows of the published messages, each distinct combination once: what the window watch
// (playback/window_watch.h) reads its boundaries from.
struct MessageWindow {
  std::optional<std::string> start_on;
  std::optional<std::string> end_on;
  std::optional<std::string> publish_days;
  std::optional<std::string> publish_start_time;
  std::optional<std::string> publish_end_time;
  bool operator==(const MessageWindow&) const = default;
};
Result<std::vector<MessageWindow>> message_windows(Db& db);

// The StartOn and EndOn texts of pinned messages after `now` at which the pinned set changes,
// as stored, earliest instant first; a text that is no RFC 3339 text sorts as text among them.
Result<std::vector<std::string>> next_pin_boundaries(Db& db, const std::string& now);

}  // namespace db
