// Requests, answers and their checks: the request builders, reason phrases, status and body
// errors, header and URL checks.
#include "cms/http_detail.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/quoted.h"

namespace cms {

namespace detail {

// Sizes are compared first, so strings of different length never reach the per-byte loop. The cast
// to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values, which it
// does not accept.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Send errors name the URL the caller asked for.
std::string send_error_text(std::string_view url, std::string_view cause) {
  return fmt::format("error sending request for url ({}): {}", url, cause);
}

// Body errors are built in http_transfer.cpp with the head's URL, which after redirects is the
// effective one.
std::string body_error_text(std::string_view url, std::string_view cause) {
  return fmt::format("request or response body error for url ({}): {}", url, cause);
}

}  // namespace detail

using namespace detail;

// Only the URL is set; the method and every other field keep Request's defaults.
Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Because this adds a Content-Type, send_streaming's check finds one and does not add its empty
// "Content-Type:" line.
Request Request::post_json(std::string url, std::string json) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(json);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// The body stays empty and no type is set, so send_streaming adds the empty "Content-Type:" line
// for it.
Request Request::post(std::string url) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  return r;
}

Request Request::head(std::string url) {
  Request r;
  r.method = Method::Head;
  r.url = std::move(url);
  return r;
}

// Returns *this so calls can be chained. Duplicate names are kept and sent in order, and names and
// values are checked only when the request is sent.
Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// The first match wins, ignoring case; headers are stored in arrival order, so a repeated header
// yields its earliest value.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Returns 0 when the header is missing, empty, longer than 19 characters or holds anything but
// digits (a sign too), so 0 cannot be told apart from "Content-Length: 0". Nineteen digits stay
// below 2^64, so the sum cannot overflow: "1024" gives 1024, and "+5" gives 0.
std::uint64_t ResponseHead::announced_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty() || text->size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// status_error compares against the default text below, so both must change together.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Only 400 to 599 give an error. For example, 404 gives "HTTP status client error (404 Not Found)
// for url (…)", while 599 has no phrase and gives "HTTP status server error (599) …". The status
// is also kept as the error's third field.
std::optional<HttpError> status_error(const ResponseHead& head) {
  if (head.status < 400 || head.status > 599) return std::nullopt;
  const std::string reason = reason_phrase(head.status);
  const std::string code = reason == "<unknown status code>"
                               ? fmt::format("{}", head.status)
                               : fmt::format("{} {}", head.status, reason);
  return HttpError{HttpError::Stage::Status,
                   fmt::format("HTTP status {} error ({}) for url ({})",
                               head.status < 500 ? "client" : "server", code, head.url),
                   head.status};
}

// No status is attached, unlike status_error.
HttpError body_error(std::string_view url, std::string_view cause) {
  return HttpError{HttpError::Stage::Body, body_error_text(url, cause), std::nullopt};
}

// A name needs at least one character, and each one must be a letter, a digit or one of the listed
// marks. Spaces and colons are refused, so a name cannot end the header line early.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

// Tab and bytes from 0x20 up are allowed, except DEL. CR, LF and NUL are refused, and bytes above
// 0x7F pass. An empty value is allowed; it is sent as "Name;".
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::optional<std::string> url_problem(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  // Without CURLU_GUESS_SCHEME: "cms.example.com/api/" is refused, not sent as http.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME))
    return fmt::format("invalid URL: {}", curl_url_strerror(rc));
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return "invalid URL: no scheme";
  const std::string scheme = util::ascii_lower(part);
  curl_free(part);
  if (scheme != "http" && scheme != "https") return fmt::format("unsupported URL scheme '{}'", scheme);
  part = nullptr;
  // A parsed but empty host counts as none.
  const bool has_host = curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part;
  curl_free(part);
  if (!has_host) return "invalid URL: no host";
  return std::nullopt;
}

std::string mask_url_password(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  // Without a colon before the '@' there is no password, so the URL is returned unchanged.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, colon + 1), url.substr(at));
}

}  // namespace cms
