#include "playback/derive.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "db/asset_names.h"
#include "logging/log.h"
#include "playback/message_xml.h"
#include "server/local_server.h"
#include "util/local_time.h"
#include "util/path_join.h"
#include "util/percent_decode.h"
#include "util/percent_encode.h"
#include "util/quoted.h"

namespace playback {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::derive"); }

std::string debug_opt(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", util::quoted(*text)) : std::string("None");
}

bool on_disk(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// "H:M:S" or "H:M" (one or two digits each, hour 0-23); the minute of the day, seconds dropped.
std::optional<unsigned> minute_of(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t pos = 0;
  while (count < 3) {
    std::size_t digits = 0;
    int value = 0;
    while (pos < text.size() && digits < 2 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts[count++] = value;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos == text.size()) return std::nullopt;
  }
  if (pos != text.size() || count < 2) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 60) return std::nullopt;
  return static_cast<unsigned>(parts[0] * 60 + parts[1]);
}

bool weekday_allows(const std::optional<std::string>& days, unsigned sunday_based) {
  if (!days) return true;
  const std::string_view all = util::trim(*days);
  if (all.empty()) return true;
  const std::string today = std::to_string(sunday_based);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = all.find(',', start);
    const std::string_view piece = util::trim(all.substr(start, comma == std::string_view::npos ? all.npos : comma - start));
    if (piece == today) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool time_allows(const db::MessageRow& row, unsigned now_minute) {
  if (auto start = publish_minute(row.publish_start_time); start && now_minute < *start) return false;
  if (auto end = publish_minute(row.publish_end_time); end && now_minute > *end) return false;
  return true;
}

bool gates_open(const db::MessageRow& row, const util::Clock& clock) {
  const util::LocalDateTime now = util::to_local(clock());
  return weekday_allows(row.publish_days, (now.weekday_index() + 1) % 7) && time_allows(row, now.minute_of_day());
}

std::uint64_t seconds_to_ms(std::int64_t seconds) { return saturating_mul(static_cast<std::uint64_t>(seconds), 1000); }

std::optional<std::size_t> index_of(std::int64_t id, const std::vector<db::MessageRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == id) return i;
  return std::nullopt;
}

// The row that follows message `from` in rows: the next one while it is there; otherwise the
// one after the last message that preceded it in the old order and is still there, so that a
// message added since comes in its sorted place; otherwise the first.
std::size_t index_after(std::int64_t from, const std::vector<db::MessageRow>& rows,
                        const std::vector<std::int64_t>& order) {
  if (auto at = index_of(from, rows)) return (*at + 1) % rows.size();
  const auto was = std::ranges::find(order, from);
  if (was == order.end()) return 0;
  for (auto before = was; before != order.begin();) {
    if (auto at = index_of(*--before, rows)) return (*at + 1) % rows.size();
  }
  return 0;
}

// The order to remember: rows, and each turn that left them where it stood, so that the
// category still goes on after it at the next round.
std::vector<std::int64_t> order_with_turns(const std::vector<db::MessageRow>& rows,
                                           const std::vector<std::int64_t>& turns,
                                           const std::vector<std::int64_t>& old_order) {
  std::vector<std::int64_t> order;
  for (const auto& row : rows) order.push_back(row.id);
  for (std::int64_t turn : turns) {
    if (std::ranges::find(order, turn) != order.end()) continue;
    auto place = order.begin();
    const auto was = std::ranges::find(old_order, turn);
    for (auto before = was; before != old_order.begin();) {
      if (auto at = std::ranges::find(order, *--before); at != order.end()) {
        place = at + 1;
        break;
      }
    }
    order.insert(place, turn);
  }
  return order;
}

}  // namespace

std::optional<unsigned> publish_minute(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return minute_of(t);
}

std::optional<fs::path> slide_file(const fs::path& slides, std::string_view url) {
  const std::string origin = std::string(server::LOCAL_ORIGIN) + "/";
  if (slides.empty() || !url.starts_with(origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  fs::path out = slides;
  while (!rest.empty()) {
    const std::string_view encoded = rest.substr(0, rest.find('/'));
    const std::string segment = util::percent_decode(encoded);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::nullopt;
    out /= segment;
    rest.remove_prefix(std::min(rest.size(), encoded.size() + 1));
  }
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::vector<std::string> required_attachment_files(const std::vector<db::AttachmentRow>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.description && (*row.description == "IsOrigin" || *row.description == "IsSnapShot")) continue;
    if (row.path && db::is_variant_path(*row.path)) continue;
    names.push_back(db::attachment_file_name(row));
  }
  return names;
}

std::optional<app::Slide> derive_message_slide(db::Db& db, const db::MessageRow& row, const fs::path& slides,
                                               const util::Clock& clock) {
  if (!row.file_name || row.file_name->empty()) return std::nullopt;

  if (!gates_open(row, clock)) {
    logger()->debug("derive: skipping slide {} — weekplanner blocks now (days={} start={} end={})", row.id,
                    debug_opt(row.publish_days), debug_opt(row.publish_start_time), debug_opt(row.publish_end_time));
    return std::nullopt;
  }

  if (auto text = db::message_text(db, row.id)) {
    const std::string_view trimmed = util::trim(*text);
    if (!trimmed.empty()) {
      const ExternalPage page = external_page(trimmed);
      if (page.url && !page.url->empty() && page.render_mode && util::ascii_lower(*page.render_mode) == "webview") {
        return app::Slide{
            .id = std::to_string(row.id),
            .url = *page.url,
            .kind = app::SlideKind::externalwebview,
            .duration_ms = row.duration && *row.duration > 0 ? seconds_to_ms(*row.duration) : kWebPageDefaultMs,
        };
      }
    }
  }

  const fs::path folder = slides / std::to_string(row.id);
  const std::string rendered = fmt::format("{}.html", row.id);
  std::string page_file;
  // A file name that cannot be a path under the folder counts as not on disk.
  const auto template_path = util::join_checked(folder, *row.file_name);
  const bool page_on_disk = on_disk(folder / rendered);
  if (page_on_disk) {
    page_file = rendered;
  } else if (template_path && on_disk(*template_path)) {
    page_file = *row.file_name;
  } else {
    logger()->info("derive: skipping slide {} — no template on disk (looked for {} and {})", row.id,
                   (folder / rendered).string(), template_path ? template_path->string() : fmt::format("{}/{}", folder.string(), *row.file_name));
    return std::nullopt;
  }

  // A rendered page names only files that were on disk when it was written, and the sweep keeps
  // them: it plays while the files of a change are still on their way.
  if (auto attachments = db::message_attachments(db, row.id); attachments && !page_on_disk) {
    for (const std::string& name : required_attachment_files(*attachments)) {
      if (!on_disk(folder / name)) {
        logger()->info("derive: skipping slide {} — attachment {} not downloaded yet", row.id, name);
        return std::nullopt;
      }
    }
  }

  app::Slide slide{
      .id = std::to_string(row.id),
      .url = fmt::format("{}/{}/{}?id={}", server::LOCAL_ORIGIN, row.id, util::percent_encode_path(page_file), row.id),
      .kind = app::SlideKind::iframe,
  };
  if (row.pages_count && *row.pages_count >= 2 && *row.pages_count <= std::numeric_limits<std::uint32_t>::max())
    slide.pages = static_cast<std::uint32_t>(*row.pages_count);
  const std::uint64_t base = row.duration && *row.duration > 0 ? seconds_to_ms(*row.duration) : kMessagePageDefaultMs;
  slide.duration_ms = slide.pages ? saturating_mul(base, *slide.pages) : base;
  return slide;
}

std::vector<app::Slide> derive_slides(db::Db& db, const fs::path& slides, app::RotationMap& cursors,
                                      std::uint64_t module_seconds, const util::Clock& clock,
                                      const std::vector<std::string>& held, bool* pinned_override, Round round,
                                      const Showings& seen) {
  const std::string now = util::rfc3339_utc(clock());
  if (pinned_override) *pinned_override = false;

  auto pinned = db::active_pinned_messages(db, now);
  if (!pinned) {
    logger()->warn("active_pinned_slides: {}", pinned.error());
  } else if (!pinned->empty()) {
    std::vector<app::Slide> out;
    std::size_t held_pins = 0;
    for (const auto& row : *pinned) {
      auto slide = derive_message_slide(db, row, slides, clock);
      if (!slide) continue;
      if (std::ranges::find(held, slide->id) != held.end()) ++held_pins;
      else out.push_back(std::move(*slide));
    }
    if (!out.empty()) {
      logger()->info("derived {} pinned slide(s) — normal playlist overridden", out.size());
      if (pinned_override) *pinned_override = true;
      return out;
    }
    // A pin takes over only once its page can play: until then the screen keeps the playlist.
    if (held_pins > 0) logger()->info("every active pinned slide is held out — the playlist plays");
    else logger()->info("no active pinned slide can play yet — the playlist plays");
  }

  auto items = db::playlist_items_in_order(db);
  if (!items) {
    logger()->warn("playlist_items_in_order: {}", items.error());
    return {};
  }

  std::vector<app::Slide> out;
  std::size_t modules = 0, play_all = 0, rotate_pending = 0;
  // This derivation's turns of each one-at-a-time category, and its rows.
  std::map<std::int64_t, std::vector<std::int64_t>> turns;
  std::map<std::int64_t, std::vector<db::MessageRow>> rotated;
  std::map<std::int64_t, std::vector<std::int64_t>> had;  // turns had whose message left
  std::vector<std::size_t> kept;  // slides kept on screen in the slot of a category they left
  std::set<std::int64_t> one_at_a_time;  // the categories that items play one at a time
  const auto was_shown = [&](std::int64_t id) {
    const std::string text = std::to_string(id);
    return seen.playing == text || std::ranges::find(seen.shown, text) != seen.shown.end();
  };
  for (const auto& item : *items) {
    if (item.message_category_id) {
      const std::int64_t category = *item.message_category_id;
      auto rows = db::category_messages(db, category, clock);
      if (!item.play_all_messages) one_at_a_time.insert(category);  // also while it is empty or unreadable
      if (!rows) {
        logger()->warn("slide_rows_in_category({}): {}", category, rows.error());
        continue;
      }
      if (item.play_all_messages) {
        for (const auto& row : *rows) {
          if (auto slide = derive_message_slide(db, row, slides, clock)) {
            out.push_back(std::move(*slide));
            ++play_all;
          }
        }
      } else if (!rows->empty()) {
        const app::CategoryTurns& cursor = cursors[category];
        const auto was_had = [&](std::int64_t id) {
          return was_shown(id) || std::ranges::find(cursor.had, id) != cursor.had.end();
        };
        std::vector<std::int64_t>& now = turns[category];
        const std::size_t k = now.size();  // which of the category's items this is
        std::optional<std::size_t> index;  // none: the turn stays with a message that left the category
        std::int64_t turn = 0;
        // A new round: each item goes on after the last turn had, as an item named earlier may
        // have had its turn while a later one has not. A turn that cannot play now (gates, page
        // not on disk, held out, gone from the category) had it too: only one passed over waits.
        const auto can_play = [&](std::int64_t id) {
          const auto at = index_of(id, *rows);
          if (!at || std::ranges::find(held, std::to_string(id)) != held.end()) return false;
          if (derive_message_slide(db, (*rows)[*at], slides, clock)) return true;
          // Its page may be on its way (a category just put on the playlist): it waits for it.
          return seen.files_coming && gates_open((*rows)[*at], clock);
        };
        std::optional<std::int64_t> last_shown;
        if (round == Round::starts_again)
          for (std::int64_t id : cursor.turns)
            if (was_had(id) || !can_play(id)) last_shown = id;
        const bool advance = round == Round::wraps || last_shown;
        if (advance) {
          std::optional<std::int64_t> before = last_shown;
          if (k > 0) before = now.back();
          else if (!before && !cursor.turns.empty()) before = cursor.turns.back();
          index = before ? index_after(*before, *rows, cursor.order) : 0;
        } else if (k < cursor.turns.size()) {
          turn = cursor.turns[k];
          index = index_of(turn, *rows);
          // Its message left the category (deleted, moved, unpublished). Shown this round: the
          // turn was had, and on screen it plays on while it still can play anywhere; the
          // category goes on after it at the next round. Not shown yet: the message after it
          // takes the turn.
          if (!index && !was_had(turn)) index = index_after(turn, *rows, cursor.order);
          if (!index && seen.playing == std::to_string(turn)) {
            auto row = db::selectable_message(db, turn, clock);
            std::optional<app::Slide> slide;
            if (row && *row) slide = derive_message_slide(db, **row, slides, clock);
            if (slide) {
              kept.push_back(out.size());
              out.push_back(std::move(*slide));
              ++rotate_pending;
            } else {
              index = index_after(turn, *rows, cursor.order);
            }
          }
          if (!index) had[category].push_back(turn);
        } else {
          index = k > 0 ? index_after(now.back(), *rows, cursor.order) : 0;
        }
        if (index) {
          turn = (*rows)[*index].id;
          if (auto slide = derive_message_slide(db, (*rows)[*index], slides, clock)) {
            out.push_back(std::move(*slide));
            ++rotate_pending;
          }
        }
        now.push_back(turn);
        rotated[category] = std::move(*rows);
      }
    } else if (item.use_all_message_categories) {
      for (std::int64_t category : db::message_category_ids(db).value_or(std::vector<std::int64_t>{})) {
        auto rows = db::category_messages(db, category, clock);
        if (!rows) {
          logger()->warn("slide_rows_in_category({}) [use-all]: {}", category, rows.error());
          continue;
        }
        for (const auto& row : *rows) {
          if (auto slide = derive_message_slide(db, row, slides, clock)) {
            out.push_back(std::move(*slide));
            ++play_all;
          }
        }
      }
    } else if (item.module_id) {
      auto module = db::module_slide_row(db, *item.module_id);
      if (!module || !module->file_name || module->file_name->empty()) continue;
      out.push_back(app::Slide{
          .id = fmt::format("module-{}", *item.module_id),
          .url = fmt::format("{}/modules/{}/{}?id={}", server::LOCAL_ORIGIN, *item.module_id,
                             util::percent_encode_path(*module->file_name), *item.module_id),
          .kind = app::SlideKind::iframe,
          .duration_ms = saturating_mul(module_seconds, 1000),
      });
      ++modules;
    }
  }
  // One that plays elsewhere in the list now (moved to another category that plays) is there.
  for (auto at = kept.rbegin(); at != kept.rend(); ++at) {
    const std::string& id = out[*at].id;
    if (std::ranges::count_if(out, [&](const app::Slide& s) { return s.id == id; }) > 1) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(*at));
      --rotate_pending;
    }
  }
  // A category no item plays one at a time any more (taken off, or playing all) forgets its
  // turns: categories come and go all year, and each would keep its messages' order for good.
  std::erase_if(cursors, [&](const auto& entry) { return !one_at_a_time.contains(entry.first); });
  for (auto& [category, now] : turns) {
    app::CategoryTurns& cursor = cursors[category];
    cursor.order = order_with_turns(rotated[category], now, cursor.order);
    cursor.turns = std::move(now);
    cursor.had = std::move(had[category]);
  }
  logger()->info("derived {} slides from {} playlist items (modules={}, playAll={}, rotate-pending={})", out.size(),
                 items->size(), modules, play_all, rotate_pending);
  return out;
}

}  // namespace playback
