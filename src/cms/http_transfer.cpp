// One handle: its pool of idle libcurl handles, and a transfer's head, body, redirect checks
// and address checks as libcurl calls them back.
#include "cms/http_detail.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace cms {

using namespace detail;

namespace {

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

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

// Where a test's connect_to sends host:port ("host:port:address:port"), when it names it.
std::optional<HostReading> connected_instead(const ClientSettings& s, const Target& target) {
  const std::string prefix = fmt::format("{}:{}:", target.host.host, target.port);
  for (const std::string& entry : s.connect_to) {
    if (entry.size() <= prefix.size() || !iequals(std::string_view(entry).substr(0, prefix.size()), prefix)) continue;
    const std::string_view rest = std::string_view(entry).substr(prefix.size());
    const auto colon = rest.rfind(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    return read_host(rest.substr(0, colon));
  }
  return std::nullopt;
}

// Whether target's name leads here to a loopback, unspecified or link-local address. False when
// it does not resolve here, or not within the look-up's short wait.
bool resolves_to_kept(const ClientSettings& s, const Target& target) {
  if (auto instead = connected_instead(s, target)) return reach_of(*instead) != Reach::ordinary;
  return s.names->leads(target.host.host) == LocalLookup::Leads::here;
}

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
  const ClientSettings* settings = nullptr;
  const std::function<bool()>* abandoned = nullptr;
  bool was_abandoned = false;

  // Whether the guard lets the transfer head for target: the name or address as written, and
  // through the proxy the addresses the name resolves to here.
  bool may_head_for(const Target& to) const {
    if (!guard->may_name(to.host, to.port)) return false;
    if (!proxied || to.host.kind != HostReading::Kind::name || guard->exempt(to.host, to.port)) return true;
    return !resolves_to_kept(*settings, to);
  }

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
        if (!t->target || !t->may_head_for(*t->target)) {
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
  if (t->abandoned && *t->abandoned && (*t->abandoned)()) {
    t->was_abandoned = true;
    return 1;
  }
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
  if (!impl_->settings.names) impl_->settings.names = std::make_shared<LocalLookup>();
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
  t.settings = &s;
  t.abandoned = &request.abandoned;
  if (request.guard) {
    t.guard = request.guard.get();
    t.proxied = impl_->proxy.has_value();
    t.target = url_target(request.url);
    if (!t.target) return fail("invalid URL");
    if (!t.may_head_for(*t.target)) {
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
    if (t.was_abandoned)
      cause = "abandoned by its caller";
    else if (t.redirect_refused)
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

shell::Task<HttpResult<Response>> fetch(shell::Runtime& rt, Client client, Request request, std::size_t max_body) {
  auto job = [client = std::move(client), request = std::move(request), max_body] {
    return client.send(request, max_body);
  };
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

}  // namespace cms
