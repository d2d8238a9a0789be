#pragma once
// Housekeeping of the "slides" folder after the mirror changed. Both only delete files and
// folders, block the calling task, and never follow a symbolic link: nothing outside "slides"
// is ever touched.
//
// An id in a name is its decimal text; only names of ASCII digits are candidates, so "libs",
// "fonts", "modules", "media-cache", files with an extension and negative ids always stay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "shell/app.h"

namespace content_sync {

// Removes the folders of messages and modules that the mirror no longer holds: in "slides"
// (message and module ids stay), "slides/modules" (module ids stay) and "slides/media-cache"
// (message and module ids stay). Fails only when an id query fails ("message_ids: …",
// "module_ids: …"), before anything is deleted; every file-system failure is a warn line.
std::expected<void, std::string> sweep_orphan_dirs(db::Db& db, const std::filesystem::path& slides);
std::expected<void, std::string> sweep_orphan_dirs(const shell::App& app, const std::filesystem::path& slides);

// Deletes the downloaded attachment files of one message ("<attachment id>-…" and
// "<attachment id>.…" in its folder) so the next asset sync fetches them again. The rendered
// page "<message id>.html" always stays. Never fails towards the caller.
void invalidate_message_attachments(const std::filesystem::path& slides, std::int64_t message_id, db::Db& db);

}  // namespace content_sync
