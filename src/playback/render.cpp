/*
 * Fills a message's composition template with one script call per declared field and writes the
 * result as the message's page. render_message reads the message values and attachments;
 * media_names picks which attachment files the image and video calls name, and script_block turns
 * the fields into calls. replace_markers then puts that block in place of each functions marker.
 * named_files repeats script_block's media choice, so the render can wait until those files are on
 * disk, and only then is the page swapped in through a temporary file.
 */
#include "playback/render.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "db/asset_names.h"
#include "db/queries.h"
#include "logging/log.h"
#include "playback/derive.h"
#include "playback/message_xml.h"
#include "util/files.h"
#include "util/path_join.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace playback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoImage = "Video-Image";
constexpr std::array<std::string_view, 4> kVideoExtensions{".mp4", ".mov", ".webm", ".m4v"};
constexpr std::array<std::string_view, 5> kImageExtensions{".jpg", ".jpeg", ".png", ".gif", ".webp"};
constexpr std::array<std::string_view, 7> kTextTypes{"slider",   "stepper",  "textarea",     "checkbox",
                                                     "combobox", "datefield", "datetimefield"};

auto logger() { return logging::get("vorlinax_app_lib::render"); }

// The path is lowercased before the compare, so "CLIP.MP4" matches ".mp4"; a row without a path
// never matches.
bool ends_with_any(const std::optional<std::string>& path, std::span<const std::string_view> extensions) {
  if (!path) return false;
  const std::string lower = util::ascii_lower(*path);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view ext) { return std::string_view(lower).ends_with(ext); });
}

struct MediaNames {
  std::string primary;  // the highest kept attachment's file
  std::string video;    // "Video-Image" only
  std::string image;    // "Video-Image" only
  bool video_image = false;
};

MediaNames media_names(std::vector<db::AttachmentRow> rows, const std::optional<std::string>& content_type) {
  // Origin and snapshot rows are dropped before sorting, so none of them can become the primary,
  // video or image file.
  std::erase_if(rows, [](const db::AttachmentRow& row) {
    return row.description && (*row.description == "IsOrigin" || *row.description == "IsSnapShot");
  });
  // Highest id first, so ids 3, 9, 5 become 9, 5, 3 and primary comes from id 9; stable keeps rows
  // with equal ids in query order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const db::AttachmentRow& a, const db::AttachmentRow& b) { return a.id > b.id; });
  MediaNames names;
  // With no kept rows every name stays empty and video_image stays false, so named_files asks for
  // nothing.
  if (rows.empty()) return names;
  names.primary = db::attachment_file_name(rows.front());
  names.video_image = content_type && *content_type == kVideoImage;
  if (!names.video_image) return names;
  // Picks the highest-id row whose path has one of the extensions, or an empty name when no row
  // has one.
  auto first_with = [&](std::span<const std::string_view> extensions) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const db::AttachmentRow& row) { return ends_with_any(row.path, extensions); });
    return it == rows.end() ? std::string() : db::attachment_file_name(*it);
  };
  names.video = first_with(kVideoExtensions);
  names.image = first_with(kImageExtensions);
  return names;
}

// Content that is not a JSON string gives an empty key.
std::string content_key(const records::Field& field) {
  return field.content.is_string() ? field.content.get<std::string>() : std::string();
}

std::string value_of(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::string script_block(const std::vector<records::Field>& fields, const std::map<std::string, std::string>& values,
                         const MediaNames& media) {
  // Muted only when the message's Sound value is "false" in any letter case and some field's
  // content names "Sound"; muted passes false as the second argument of replace_video.
  const bool muted = util::ascii_lower(value_of(values, "Sound")) == "false" &&
                     std::any_of(fields.begin(), fields.end(), [](const records::Field& f) {
                       return f.content.is_string() && f.content.get_ref<const std::string&>() == "Sound";
                     });
  // Without Video-Image both media calls name the same primary file.
  const std::string& image = media.video_image ? media.image : media.primary;
  const std::string& video = media.video_image ? media.video : media.primary;
  std::string block;
  for (const records::Field& field : fields) {
    const std::string& type = field.type;
    if (type == "image") {
      block += fmt::format("replace_image('{}');\n", image);
    } else if (type == "video") {
      block += fmt::format("replace_video('{}', {}, true);\n", video, muted ? "false" : "true");
    } else if (type == "textinput" && field.index < 0) {
      block += fmt::format("replace_title(`{}`);\n", escape_template_literal(value_of(values, "title")));
    } else if (type == "textinput" || std::find(kTextTypes.begin(), kTextTypes.end(), type) != kTextTypes.end()) {
      block += fmt::format("replace_textfield({}, `{}`);\n", field.index,
                           escape_template_literal(value_of(values, content_key(field))));
    }
  }
  return block;
}

// The media files the script block names, as script_block picks them.
std::vector<std::string> named_files(const std::vector<records::Field>& fields, const MediaNames& media) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    // Empty names are skipped and repeats kept once, so two image fields make the render wait on a
    // single file.
    if (!name.empty() && std::ranges::find(out, name) == out.end()) out.push_back(name);
  };
  for (const records::Field& field : fields) {
    if (field.type == "image") add(media.video_image ? media.image : media.primary);
    else if (field.type == "video") add(media.video_image ? media.video : media.primary);
  }
  return out;
}

std::string replace_markers(std::string text, std::string_view block) {
  std::string out;
  out.reserve(text.size() + block.size());
  std::size_t pos = 0;
  // Each search starts after the last marker in the template text; the block goes only to out, so
  // a marker inside it is never replaced.
  for (std::size_t at = text.find(kFunctionsMarker); at != std::string::npos;
       at = text.find(kFunctionsMarker, pos)) {
    out.append(text, pos, at - pos);
    out.append(block);
    pos = at + kFunctionsMarker.size();
  }
  // pos stays 0 only when no marker was found, since a marker at offset 0 still moves pos past it;
  // the template is then returned unchanged.
  if (pos == 0) return text;
  out.append(text, pos);
  return out;
}

// A name beside the page that no other call uses at the same time.
fs::path temporary_beside(const fs::path& page) {
  std::random_device entropy;
  // Two draws, the first shifted up 32 bits, fill a 64-bit token printed as 16 hex digits.
  const std::uint64_t token = (std::uint64_t{entropy()} << 32) ^ entropy();
  // concat appends to the file name itself: "slides/7/7.html" becomes
  // "slides/7/7.html.<token>.part" in the same folder.
  return fs::path(page).concat(fmt::format(".{:016x}.part", token));
}

}  // namespace

std::string escape_template_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
      case '`':
      case '$':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      // Dropping carriage returns turns a CRLF line end into a single \n.
      case '\r':
        break;
      case '<':
        out += "\\x3C";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<server::RenderedPage, std::string> render_message(db::Db& db, const fs::path& slides_dir,
                                                       std::int64_t message_id, const std::string& template_file,
                                                       const std::vector<records::Field>& fields) {
  // A missing text and a blank text both leave values empty; message_values only ever sees
  // trimmed, non-empty text.
  const std::string text = db::message_text(db, message_id).value_or(std::string());
  const std::string_view trimmed = util::trim(text);
  const auto values = trimmed.empty() ? std::map<std::string, std::string>{} : message_values(trimmed);

  auto attachments = db::message_attachments(db, message_id);
  if (!attachments) return std::unexpected(attachments.error());
  // Taken before the rows are moved into media_names, which consumes the vector.
  const std::vector<std::string> downloaded = required_attachment_files(*attachments);
  const MediaNames media = media_names(std::move(*attachments), db::message_content_type(db, message_id));
  const std::string block = script_block(fields, values, media);

  const fs::path folder = slides_dir / std::to_string(message_id);
  const std::string page_name = fmt::format("{}.html", message_id);
  const fs::path page = folder / page_name;
  const std::string relative = util::lossy_utf8((fs::path(std::to_string(message_id)) / page_name).string());
  // A file the download never fetches (a variant) is not waited for: it would never come.
  for (const std::string& name : named_files(fields, media)) {
    std::error_code ec;
    // Files outside the download list are never waited for; an error from exists counts as the
    // file being absent.
    if (std::ranges::find(downloaded, name) == downloaded.end() || fs::exists(folder / name, ec)) continue;
    // An earlier page is returned untouched with written false rather than failing.
    if (fs::exists(page, ec)) {
      logger()->info("render message {}: its page stays until {} is downloaded", message_id, name);
      return server::RenderedPage{relative, false};
    }
    return std::unexpected(fmt::format("render {}: {} not on disk yet", page.string(), name));
  }

  // A template name that join_checked refuses ends the render with its error text.
  auto template_path = util::join_checked(folder, template_file);
  if (!template_path)
    return std::unexpected(fmt::format("read template {}: {}", (folder / template_file).string(), template_path.error()));
  auto bytes = util::read_file(*template_path);
  if (!bytes)
    return std::unexpected(
        fmt::format("read template {}: {}", template_path->string(), std::system_category().message(bytes.error())));
  if (!util::valid_utf8(*bytes))
    return std::unexpected(fmt::format("read template {}: stream did not contain valid UTF-8", template_path->string()));

  const std::string rendered = replace_markers(std::move(*bytes), block);
  // The temporary name is new on each call, so two renders of one message never write the same
  // temporary file.
  if (auto written = util::replace_file(page, rendered, temporary_beside(page)); !written)
    return std::unexpected(fmt::format("write rendered {}: {}", page.string(), written.error().cause));

  logger()->debug("rendered message {} ({} fields, {} bytes inlined)", message_id, fields.size(), block.size());
  return server::RenderedPage{relative, true};
}

}  // namespace playback
