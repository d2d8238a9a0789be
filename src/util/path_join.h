#pragma once
// Names from outside (the CMS, a page) become paths only here: a relative name is joined to a
// folder after a check that it cannot leave the folder or name the folder itself.
//
// A name may hold sub-folders separated by "/" (or "\", as the CMS's Windows names do); every
// segment must be non-empty and neither "." nor "..", and no NUL byte may appear. A leading
// separator (a root) makes an empty first segment and fails the same way.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// base joined with every segment of name, or "unsafe name \"…\": <why>".
std::expected<std::filesystem::path, std::string> join_checked(const std::filesystem::path& base,
                                                              std::string_view name);

// Like join_checked, but name must be a single segment (no separator at all).
std::expected<std::filesystem::path, std::string> join_segment(const std::filesystem::path& base,
                                                              std::string_view segment);

}  // namespace util
