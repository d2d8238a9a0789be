#pragma once
// The download jobs of one sync pass: every file that the mirrored messages and modules need
// under the "slides" folder (templates, their atlases, module files and their atlases,
// attachments), built from the database rows. It reads; it changes and downloads nothing.
//
// Order: template jobs, template atlas jobs, module jobs (each followed by its atlas), then
// attachment jobs, each group in the order the database yields its rows; nothing is sorted or
// merged. The Db lock is held across the four reads and nothing else is locked.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "shell/app.h"

namespace content_sync {

struct AssetJob {
  std::string url;                         // base + path, the names in it percent-encoded
  std::filesystem::path dest;              // under the slides folder
  std::string label;                       // "template:12/index.html", "attachment:12/40", ...
  std::optional<std::string> expected_md5;  // hex as the row stores it; none for atlases and NULL hashes
  bool optional = false;                   // atlases only: a 404 is no error
  bool operator==(const AssetJob&) const = default;
};

struct AssetBases {
  std::string base_url;  // BASE_URL: attachments come from base_url + "api/GetFile/GetImage?ImageName=..."
  std::string cms_url;   // CMS_URL: templates, modules and atlases
};

// The jobs, or the database error (the jobs read so far are dropped). A row whose file name
// cannot be a path under its folder (see util/path_join.h) loses only its own job, with a warning.
std::expected<std::vector<AssetJob>, std::string> collect_asset_list(db::Db& db, const std::filesystem::path& slides,
                                                                     const AssetBases& bases);

// The same for the running application: its Config's URLs, its Db and the "slides" folder of its
// application-data folder (whose resolver's error is returned when it has none).
std::expected<std::vector<AssetJob>, std::string> collect_asset_list(const shell::App& app);

}  // namespace content_sync
