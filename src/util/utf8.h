#pragma once
// UTF-8 checks for text that comes from files and databases.

#include <string>
#include <string_view>

namespace util {

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace util
