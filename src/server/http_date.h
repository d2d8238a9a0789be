#pragma once
// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") for Last-Modified and the
// conditional request headers. Independent of the process locale.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace server {

std::string format_http_date(std::time_t when);
// The time an IMF-fixdate names; none for any other text (the obsolete forms included, which
// a conditional header then does not apply).
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace server
