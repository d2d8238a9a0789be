#include "cms/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logging/log.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace cms {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::http";
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's global set-up must happen once before handles are made on several threads.
void ensure_curl_ready() {
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)ready;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// False when out of memory; the list is kept as it was.
bool append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A status that curl answers by following the Location header; its head is not the final one.
// libcurl follows every 3xx that names a Location, not only the registered redirect codes.
bool followed_redirect(int status, bool has_location) { return has_location && status >= 300 && status <= 399; }

std::string send_error_text(std::string_view url, std::string_view cause) {
  return fmt::format("error sending request for url ({}): {}", url, cause);
}

std::string body_error_text(std::string_view url, std::string_view cause) {
  return fmt::format("request or response body error for url ({}): {}", url, cause);
}

// The host of a URL, lower case; none when it does not parse. base: resolves a relative URL.
std::optional<std::string> url_host(const std::string& url, const std::string& base = {}) {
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

// The host and port a URL (resolved against base) leads to, the port by its scheme when none
// is written.
struct Target {
  HostReading host;
  std::uint16_t port = 0;
};

std::optional<Target> url_target(const std::string& url, const std::string& base = {}) {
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
    if (read && number > 0 && number <= 65535) out = Target{std::move(*read), static_cast<std::uint16_t>(number)};
  }
  curl_free(host);
  curl_free(port);
  return out;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

// Why a redirect to location (resolved against base) may not be followed under rule.
std::optional<std::string> redirect_problem(Redirects rule, const std::string& location, const std::string& base) {
  if (rule == Redirects::HttpOrHttps) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "redirect to an unreadable location refused";
  char* part = nullptr;
  std::string scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = util::ascii_lower(part);
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = util::ascii_lower(part);
  curl_free(part);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && rule == Redirects::HttpsOrLoopbackHttp && loopback_host(host)) return std::nullopt;
  return fmt::format("redirect to {}://{} refused (https required)", scheme, host);
}

// Why a proxy text cannot be used, or nothing when it can.
std::optional<std::string> proxy_problem(const std::string& proxy) {
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME))
    return std::string(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "no scheme";
  const std::string s = util::ascii_lower(scheme);
  curl_free(scheme);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",   "https",   "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), s) == kSchemes.end())
    return fmt::format("unsupported proxy scheme '{}'", s);
  return std::nullopt;
}

}  // namespace

std::string user_agent() { return fmt::format("QVPlayer/{}", util::kVersion); }

// ---- requests and answers -------------------------------------------------------------------

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post_json(std::string url, std::string json) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(json);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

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

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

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

HttpError body_error(std::string_view url, std::string_view cause) {
  return HttpError{HttpError::Stage::Body, body_error_text(url, cause), std::nullopt};
}

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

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
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, colon + 1), url.substr(at));
}

// ---- one handle ---------------------------------------------------------------------------

struct Client::Impl {
  ClientSettings settings;
  std::optional<std::string> proxy;

  mutable std::mutex mutex;  // guards idle only
  mutable std::vector<EasyPtr> idle;

  EasyPtr take() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyPtr h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());  // keeps the live connections
        return h;
      }
    }
    ensure_curl_ready();
    return EasyPtr(curl_easy_init(), curl_easy_cleanup);
  }

  void give_back(EasyPtr h) const {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

struct Transfer {
  const Client::HeadFn* on_head = nullptr;
  const Client::ChunkFn* on_chunk = nullptr;
  CURL* easy = nullptr;

  ResponseHead head;
  bool in_head = false;
  bool head_delivered = false;
  bool caller_stopped = false;
  bool idle_expired = false;
  std::optional<std::string> only_host;  // redirects allowed only to this host
  Redirects redirects = Redirects::HttpOrHttps;
  std::optional<std::string> redirect_refused;  // why
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  const AddressGuard* guard = nullptr;
  std::optional<Target> target;  // where the transfer is headed now, redirects included
  bool proxied = false;          // hosts other than the loopback ones go through the proxy
  bool address_refused = false;

  // Delivers the head once; false when the caller wants no body.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      head.url = effective;
    if (!(*on_head)(head)) {
      caller_stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim one, a redirect or the final one): start over.
    t->head.headers.clear();
    t->head.status = 0;
    t->in_head = true;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (!t->in_head) return n;
    t->in_head = false;
    const int s = t->head.status;
    if (s >= 100 && s < 200) return n;
    if (auto location = t->head.header("Location"); followed_redirect(s, location.has_value())) {
      // Checked before libcurl follows it: a refused target is never contacted.
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      const std::string base = current ? current : "";
      if (t->only_host && url_host(*location, base) != t->only_host) {
        t->redirect_refused = "redirect to another host refused";
        return 0;
      }
      if (auto problem = redirect_problem(t->redirects, *location, base)) {
        t->redirect_refused = std::move(problem);
        return 0;
      }
      if (t->guard) {
        t->target = url_target(*location, base);
        if (!t->target || !t->guard->may_name(t->target->host, t->target->port)) {
          t->address_refused = true;
          return 0;
        }
      }
      return n;
    }
    return t->deliver_head() ? n : 0;
  }
  std::size_t colon = body.find(':');
  if (colon != std::string_view::npos)
    t->head.headers.push_back({std::string(trim(body.substr(0, colon))),
                               std::string(trim(body.substr(colon + 1)))});
  return n;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_data = std::chrono::steady_clock::now();
  if (!t->deliver_head()) return 0;
  if (n == 0) return 0;
  if (!(*t->on_chunk)(std::string_view(data, n))) {
    t->caller_stopped = true;
    return 0;
  }
  return n;
}

// Every connection the transfer opens passes here first: a kept address is refused before any
// packet goes out, so nothing listening there ever sees the attempt.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->guard && t->target) {
    // Through a proxy the socket leads to the operator's proxy, except for the loopback hosts,
    // which the URL and redirect checks have already vetted.
    const bool to_proxy = t->proxied && reach_of(t->target->host) == Reach::ordinary;
    if (!to_proxy && !t->guard->may_connect(t->target->host, t->target->port, &address->addr)) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->idle_timeout.count() > 0 &&
      std::chrono::steady_clock::now() - t->last_data > t->idle_timeout) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

}  // namespace

Client::Client() : Client(ClientSettings{}, std::nullopt) {
  // A default handle sets nothing of the player's own.
  impl_->settings.connect_timeout = std::chrono::milliseconds{0};
  impl_->settings.user_agent.clear();
}

Client::Client(ClientSettings settings, std::optional<std::string> proxy)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->proxy = std::move(proxy);
}

const ClientSettings& Client::settings() const { return impl_->settings; }
const std::optional<std::string>& Client::proxy() const { return impl_->proxy; }

HttpResult<ResponseHead> Client::send_streaming(const Request& request, const HeadFn& on_head,
                                                const ChunkFn& on_chunk) const {
  const auto fail = [&](std::string_view cause) {
    return std::unexpected(HttpError{HttpError::Stage::Send, send_error_text(request.url, cause), {}});
  };
  if (auto problem = url_problem(request.url)) return fail(*problem);
  // Checked before anything goes out: a value with CR or LF would forge further headers.
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return fail("invalid header name");
    if (!valid_header_value(h.value)) return fail(fmt::format("invalid value for header {}", h.name));
  }

  EasyPtr easy = impl_->take();
  if (!easy) return fail("cannot create a transfer handle");
  CURL* e = easy.get();
  const ClientSettings& s = impl_->settings;

  SlistPtr headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) { return append(headers, line); };
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return fail("out of memory");
  }

  Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.easy = e;
  t.idle_timeout = s.idle_timeout;
  t.redirects = request.redirects;
  if (std::any_of(request.headers.begin(), request.headers.end(),
                  [](const Header& h) { return iequals(h.name, "ActivationCode"); })) {
    t.only_host = url_host(request.url);
    if (!t.only_host) return fail("invalid URL");
  }
  if (request.guard) {
    t.guard = request.guard.get();
    t.proxied = impl_->proxy.has_value();
    t.target = url_target(request.url);
    if (!t.target) return fail("invalid URL");
    if (!t.guard->may_name(t.target->host, t.target->port)) {
      impl_->give_back(std::move(easy));
      return std::unexpected(HttpError{HttpError::Stage::Send, send_error_text(request.url, kAddressRefused), {}, true});
    }
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl's own bar behind the check of each Location: no plain http where only https may go.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects == Redirects::Https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  // Exactly the discovered proxy or none: "" keeps libcurl from reading proxy variables.
  curl_easy_setopt(e, CURLOPT_PROXY, impl_->proxy ? impl_->proxy->c_str() : "");
  if (impl_->proxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, std::string(kNoProxyHosts).c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (s.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  if (s.low_speed_limit > 0 && s.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed_time.count()));
  }
  if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (request.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->over.count()));
  }
  if (!s.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
  SlistPtr connect_to(nullptr, curl_slist_free_all);
  for (const std::string& entry : s.connect_to)
    if (!append(connect_to, entry)) return fail("out of memory");
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  if (request.method == Method::Post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    if (!add_header("Expect:")) return fail("out of memory");
    // Without a type of the request's own, libcurl would label the body a form.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const Header& h) { return iequals(h.name, "Content-Type"); });
    if (!typed && !add_header("Content-Type:")) return fail("out of memory");
  } else if (request.method == Method::Head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

  const CURLcode rc = curl_easy_perform(e);
  // The header list and the error buffer must not outlive this call in the pooled handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  HttpResult<ResponseHead> result;
  if (t.address_refused && rc != CURLE_OK) {
    result = std::unexpected(HttpError{HttpError::Stage::Send, send_error_text(request.url, kAddressRefused), {}, true});
  } else if (rc == CURLE_OK || t.caller_stopped) {
    if (!t.head_delivered) t.deliver_head();  // an answer without a final header block
    result = std::move(t.head);
  } else {
    std::string cause;
    if (t.redirect_refused)
      cause = *t.redirect_refused;
    else if (t.idle_expired)
      cause = fmt::format("operation timed out: no data for {} milliseconds", s.idle_timeout.count());
    else if (errbuf[0] != '\0')
      cause = errbuf.data();
    else
      cause = curl_easy_strerror(rc);
    if (t.head_delivered)
      result = std::unexpected(HttpError{HttpError::Stage::Body, body_error_text(t.head.url, cause), {}});
    else
      result = std::unexpected(HttpError{HttpError::Stage::Send, send_error_text(request.url, cause), {}});
  }
  impl_->give_back(std::move(easy));
  return result;
}

HttpResult<Response> Client::send(const Request& request, std::size_t max_body) const {
  Response response;
  bool too_large = false;
  auto head = send_streaming(
      request, [](const ResponseHead&) { return true; },
      [&](std::string_view piece) {
        if (piece.size() > max_body - response.body.size()) {
          too_large = true;
          return false;
        }
        response.body.append(piece);
        return true;
      });
  if (!head) return std::unexpected(std::move(head.error()));
  if (too_large) return std::unexpected(body_error(head->url, fmt::format("body larger than {} bytes", max_body)));
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

shell::Task<HttpResult<Response>> fetch(shell::Runtime& rt, Client client, Request request) {
  auto job = [client = std::move(client), request = std::move(request)] { return client.send(request); };
  co_return co_await rt.blocking(std::move(job));
}

shell::Task<HttpResult<ResponseHead>> fetch_streaming(shell::Runtime& rt, Client client,
                                                      Request request, Client::HeadFn on_head,
                                                      Client::ChunkFn on_chunk) {
  auto job = [client = std::move(client), request = std::move(request),
              on_head = std::move(on_head), on_chunk = std::move(on_chunk)] {
    return client.send_streaming(request, on_head, on_chunk);
  };
  co_return co_await rt.blocking(std::move(job));
}

// ---- building the pair ------------------------------------------------------------------------

std::string normalize_proxy_url(std::string_view entry) {
  std::string_view rest = util::trim(entry);
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    while (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
  }
  if (rest.find(':') != std::string_view::npos) return fmt::format("http://{}", rest);
  return fmt::format("http://{}:80", rest);
}

Client build_client(const ClientSettings& settings, const std::optional<std::string>& proxy) {
  std::optional<std::string> usable = proxy;
  if (proxy) {
    if (auto problem = proxy_problem(*proxy)) {
      logging::get(kTarget)->warn("invalid proxy {}: {}", mask_url_password(*proxy), *problem);
      usable.reset();
    }
  }
  return Client(settings, std::move(usable));
}

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> discover_proxy(const EnvLookup& env) {
  auto log = logging::get(kTarget);
  std::optional<std::string> found;
  if (auto v = env("PROXY_URL"); v && !v->empty()) {
    log->info("proxy: PROXY_URL = {}", mask_url_password(*v));
    found = std::move(v);
  } else {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      if (auto v = env(name); v && !v->empty()) {
        log->info("proxy: {} = {}", name, mask_url_password(*v));
        found = std::move(v);
        break;
      }
    }
  }
  if (!found) log->info("proxy: none configured");
  if (found)
    log->info("HTTP proxy active: {}", mask_url_password(*found));
  else
    log->info("HTTP proxy active: none (direct)");
  return found;
}

HttpClient build_http_client(const HttpSettings& settings, const EnvLookup& env) {
  const std::optional<std::string> proxy = discover_proxy(env);
  ClientSettings first;
  first.connect_timeout = settings.connect_timeout;
  first.total_timeout = settings.total_timeout;
  ClientSettings second;
  second.connect_timeout = settings.connect_timeout;
  second.idle_timeout = settings.idle_timeout;
  second.low_speed_limit = settings.low_speed_limit;
  second.low_speed_time = settings.low_speed_time;
  return HttpClient{build_client(first, proxy), build_client(second, proxy)};
}

}  // namespace cms
