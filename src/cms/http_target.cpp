// Where a transfer and its redirects may go: the URLs read as libcurl reads them, and the
// redirect rules.
#include "cms/http_detail.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/quoted.h"

namespace cms::detail {

namespace {

// Exact text only, on hosts already lower-cased by the caller. IPv6 is accepted with or without
// brackets, and other 127.x addresses do not match.
bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

}  // namespace

// Any 3xx counts once a Location is present, 304 included.
bool followed_redirect(int status, bool has_location) { return has_location && status >= 300 && status <= 399; }

std::optional<std::string> url_host(const std::string& url, const std::string& base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out = util::ascii_lower(host);
  curl_free(host);
  return out;
}

std::optional<Target> url_target(const std::string& url, const std::string& base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<Target> out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    auto read = read_host(host);
    const long number = std::strtol(port, nullptr, 10);
    // An unreadable host or a port outside 1 to 65535 leaves the result empty.
    if (read && number > 0 && number <= 65535) out = Target{std::move(*read), static_cast<std::uint16_t>(number)};
  }
  curl_free(host);
  curl_free(port);
  return out;
}

std::optional<std::string> redirect_problem(Redirects rule, const std::string& location, const std::string& base) {
  // HttpOrHttps allows every location without parsing it.
  if (rule == Redirects::HttpOrHttps) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "redirect to an unreadable location refused";
  char* part = nullptr;
  std::string scheme, host;
  // A missing scheme or host stays empty, which leads to the refusal below.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = util::ascii_lower(part);
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = util::ascii_lower(part);
  curl_free(part);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && rule == Redirects::HttpsOrLoopbackHttp && loopback_host(host)) return std::nullopt;
  return fmt::format("redirect to {}://{} refused (https required)", scheme, host);
}

}  // namespace cms::detail
