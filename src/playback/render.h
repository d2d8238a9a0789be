#pragma once
// Template rendering: a message's composition template with its fields filled in, written as the
// message's page "<id>.html" beside the template. The page's script gets one call per declared
// field (replace_image, replace_video, replace_textfield, replace_title) in place of every
// "//{{FUNCTIONS_PLACEHOLDER}}"; the template defines those functions. A field's value is the
// message value named by its `content`. Blocks on the database and the files.
// Log target "vorlinax_app_lib::render".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "records/records.h"
#include "server/ipc_bridge.h"

namespace playback {

inline constexpr std::string_view kFunctionsMarker = "//{{FUNCTIONS_PLACEHOLDER}}";

// Text for a backtick-quoted script string: "\", "`" and "$" get a backslash, a line feed
// becomes "\n", a carriage return is dropped, and "<" becomes "\x3C" (the same string at run
// time) so a value cannot close the page's script element.
std::string escape_template_literal(std::string_view text);

// Renders slides/<id>/<template_file> into slides/<id>/<id>.html and returns "<id>/<id>.html".
// The page is written under a name unique to the call and renamed into place, so a reader, or
// a second render of the same message, never sees a part of it. It is written only when every
// downloaded file it names is in the folder; until then a page already there stays as it is
// (returned with written false), and without one the render fails with "render {}: {} not on
// disk yet". Other errors: the attachment query's database text, "read template {}: {}" (also
// for text that is not UTF-8), "write rendered {}: {}". Missing or malformed message XML only
// leaves values empty.
std::expected<server::RenderedPage, std::string> render_message(db::Db& db, const std::filesystem::path& slides_dir,
                                                       std::int64_t message_id, const std::string& template_file,
                                                       const std::vector<records::Field>& fields);

}  // namespace playback
