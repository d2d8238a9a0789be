#pragma once
// Percent-decoding of URL text, shared by the local server's routes and the reading of hosts.

#include <string>
#include <string_view>

namespace util {

// Decodes every "%" followed by two hex digits; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace util
