// Building the pair of handles: the proxy from the environment, its checks, the settings.
#include "cms/http.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logging/log.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace cms {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::http";

// Why a proxy text cannot be used, or nothing when it can.
std::optional<std::string> proxy_problem(const std::string& proxy) {
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets schemes such as socks5h parse, so the list below decides; any
  // parse failure returns libcurl's own text.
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

std::string normalize_proxy_url(std::string_view entry) {
  std::string_view rest = util::trim(entry);
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    while (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
  }
  // Any colon counts as a port, so "h:8080" is kept as written and "h" gets ":80".
  if (rest.find(':') != std::string_view::npos) return fmt::format("http://{}", rest);
  return fmt::format("http://{}:80", rest);
}

Client build_client(const ClientSettings& settings, const std::optional<std::string>& proxy) {
  // build_http_client calls this once per handle, so an invalid proxy is warned about twice and
  // both handles go direct.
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
  // Unset and non-UTF-8 values both give none, so discover_proxy moves on to the next name.
  if (!v || !util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> discover_proxy(const EnvLookup& env) {
  auto log = logging::get(kTarget);
  std::optional<std::string> found;
  // An empty PROXY_URL counts as unset; upper-case names are tried before lower-case ones.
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
  // One table of where names lead here, whichever handle asks.
  const auto names = std::make_shared<LocalLookup>();
  // The first handle bounds the whole exchange; the second bounds each wait and the rate, so a
  // long download is not cut off by a total limit.
  ClientSettings first;
  first.names = names;
  first.connect_timeout = settings.connect_timeout;
  first.total_timeout = settings.total_timeout;
  ClientSettings second;
  second.names = names;
  second.connect_timeout = settings.connect_timeout;
  second.idle_timeout = settings.idle_timeout;
  second.low_speed_limit = settings.low_speed_limit;
  second.low_speed_time = settings.low_speed_time;
  return HttpClient{build_client(first, proxy), build_client(second, proxy)};
}

}  // namespace cms
