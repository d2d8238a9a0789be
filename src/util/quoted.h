#pragma once
// Text helpers for log lines and settings: quoting for display and white-space trimming.

#include <string>
#include <string_view>

namespace util {

// text between double quotes with ", \ and control characters escaped (\n, \r, \t, \0,
// \u{1b}), so a log line shows exactly what was read.
std::string quoted(std::string_view text);

// text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// text with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view text);

}  // namespace util
