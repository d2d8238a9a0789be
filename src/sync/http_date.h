#pragma once
// The dates of the playlist request: the stored playlist date (no zone, taken as UTC) turned
// into an HTTP date, and the query-value encoding that carries it in a URL.

#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace content_sync {

// "2024-05-01T10:20:30" or "2024-05-01T10:20:30.123" (the whole text) to
// "Wed, 01 May 2024 10:20:30 GMT"; the fraction is dropped. None for anything else.
std::optional<std::string> http_date_from_modified_on(std::string_view stored);

// The clock's time as an HTTP date.
std::string http_date_now(const util::Clock& clock = util::system_clock());

// A-Z a-z 0-9 - . _ ~ kept, every other byte "%XX" in upper-case hex.
std::string encode_query_value(std::string_view text);

}  // namespace content_sync
