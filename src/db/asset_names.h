#pragma once
// The names of files under the "slides" folder that come from mirror rows: the template atlas
// and the attachment files. The asset list stores files under these names, and slide derivation
// and rendering look for them under the same names.
//
// Layout: slides/<message id>/ holds the composition file (its FileName, "/" making
// sub-folders), images/<atlas>, the attachment files and the rendered page "<id>.html";
// slides/modules/<module id>/ holds the module file and images/<atlas>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/queries.h"

namespace db {

// "<stem>_atlas_1.png" for the last segment of file_name ("/" or "\" separated); none when that
// segment is empty. The stem drops the last extension unless the only "." is the first character.
std::optional<std::string> atlas_file_name(std::string_view file_name);

// An attachment variant that is never downloaded: the lower-cased Path has a "." and the text
// before the last one ends with "-thumb", "-origin" or "-original".
bool is_variant_path(std::string_view path);

// The extension of a Path: the text after its last "." (all of it without one) when that is at
// most 5 bytes of letters and digits (Unicode); otherwise, and without a Path, "bin".
std::string attachment_extension(const std::optional<std::string>& path);

// The local file name: "<id>-<hash prefix>.<ext>", or "<id>.<ext>" without a Hash. The prefix is
// the Hash's first eight characters with everything but ASCII letters and digits left out, so
// the name is always one plain segment.
std::string attachment_file_name(std::int64_t id, const std::optional<std::string>& hash,
                                 const std::optional<std::string>& path);
std::string attachment_file_name(const db::AttachmentRow& row);

// The name asked of the CMS (GetImage's ImageName): "<id>-<whole hash>.<ext>", or "<id>.<ext>".
std::string attachment_image_name(std::int64_t id, const std::optional<std::string>& hash,
                                  const std::optional<std::string>& path);

}  // namespace db
