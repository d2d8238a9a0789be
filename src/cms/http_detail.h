#pragma once
// What the files of the HTTP client share (not for its callers; they read http.h): the texts of
// its errors, a compare that ignores case, and the reading of the URLs a transfer is sent to.
// http_message.cpp holds requests, answers and their checks; http_target.cpp where a transfer
// and its redirects may go; http_transfer.cpp one handle and its transfers; http.cpp the
// building of the pair.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cms/address_guard.h"
#include "cms/http.h"

namespace cms::detail {

bool iequals(std::string_view a, std::string_view b);

std::string send_error_text(std::string_view url, std::string_view cause);
std::string body_error_text(std::string_view url, std::string_view cause);

// A status that curl answers by following the Location header; its head is not the final one.
// libcurl follows every 3xx that names a Location, not only the registered redirect codes.
bool followed_redirect(int status, bool has_location);

// The host of a URL, lower case; none when it does not parse. base: resolves a relative URL.
std::optional<std::string> url_host(const std::string& url, const std::string& base = {});

// The host and port a URL (resolved against base) leads to, the port by its scheme when none
// is written.
struct Target {
  HostReading host;
  std::uint16_t port = 0;
};

std::optional<Target> url_target(const std::string& url, const std::string& base = {});

// Why a redirect to location (resolved against base) may not be followed under rule.
std::optional<std::string> redirect_problem(Redirects rule, const std::string& location, const std::string& base);

}  // namespace cms::detail
