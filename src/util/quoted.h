#pragma once
// Text helpers for log lines and settings: quoting for display and white-space trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// text between double quotes with ", \ and every character a reader cannot see escaped (\n, \r,
// \t, \0, \u{1b}, C1 controls, \u{2028}, \u{200b} and the other invisible format characters;
// a byte that is not UTF-8 as \x{ff}), so a log line shows exactly what was read.
std::string quoted(std::string_view text);

// text cut to at most max bytes at a UTF-8 boundary, with "... (N bytes)" after it when it was
// longer: outside text in a log line stays short whatever it is.
std::string clipped(std::string_view text, std::size_t max = 200);

// text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// text with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view text);

}  // namespace util
