#pragma once
// Housekeeping of the "slides" folder: folders the mirror no longer holds, and files inside a
// message's folder that neither its current rows nor its pages on disk name. Both only delete
// files and folders, block the calling task, and never follow a symbolic link: nothing outside
// "slides" is ever touched.
//
// An id in a name is its decimal text; only names of ASCII digits are candidates, so "libs",
// "fonts", "modules", "media-cache", files with an extension and negative ids always stay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "shell/app.h"

namespace content_sync {

// Removes the folders of messages and modules that the mirror no longer holds: in "slides"
// (message and module ids stay), "slides/modules" (module ids stay) and "slides/media-cache"
// (message and module ids stay). Fails only when an id query fails ("message_ids: …",
// "module_ids: …"), before anything is deleted; every file-system failure is a warn line.
std::expected<void, std::string> sweep_orphan_dirs(db::Db& db, const std::filesystem::path& slides);
std::expected<void, std::string> sweep_orphan_dirs(const shell::App& app, const std::filesystem::path& slides);

// What sweep_stale_files removed.
struct StaleSweep {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

// Removes from each current message folder (top level only) what no current row names any
// more: files of the attachment-name form ("<id>.<ext>", "<id>-<hash>.<ext>") that are none of
// the message's attachments, ".part" files older than started (left by an earlier pass) and
// ".html"/".htm" pages other than its composition file and its rendered page "<id>.html".
// Whatever the rows say, a file that the rendered page or the composition file names stays
// (see names_in_page); when one of them cannot be read, everything but ".part" files stays. A
// message is passed over when one of its downloadable files is missing (its downloads failed).
// Only plain files and links are removed, by name. Logs "sweep: removed {} stale file(s) ({}
// bytes)" when something went; fails only when the rows cannot be read. The folders of
// on_screen keep every file but ".part" files: a page that runs reads the files it was written
// with, though its message names others now.
std::expected<StaleSweep, std::string> sweep_stale_files(db::Db& db, const std::filesystem::path& slides,
                                                         std::filesystem::file_time_type started,
                                                         const std::unordered_set<std::string>& on_screen = {});

// The ids of the messages whose pages run on the player page now, as it last reported: the one
// on screen and the one fading in. Empty before it reports.
std::unordered_set<std::string> messages_on_screen(const shell::App& app);

// A page larger than this is not read: every file beside it stays.
inline constexpr std::uintmax_t kPageScanLimit = 32u << 20;

// Which of names the page mentions, each as a whole run of file-name bytes (letters, digits,
// ".", "-", "_", non-ASCII): "18-ab.png" does not mention "8-ab.png". Read a piece at a time.
// A missing page mentions nothing; none when it is no plain file (a link is not followed), is
// larger than kPageScanLimit or cannot be read.
std::optional<std::unordered_set<std::string>> names_in_page(const std::filesystem::path& page,
                                                             const std::vector<std::string>& names);

// True for a name of the attachment-name form: an id, optionally "-" and letters and digits,
// then "." and an extension without a further dot.
bool attachment_name_form(std::string_view name);

}  // namespace content_sync
