#pragma once
// The player's shared HTTP client: two libcurl configurations ("handles") with the player's
// user agent, its time-outs and the one outgoing proxy discovered at start. Both speak http and
// https only, follow redirects only to those, and read no proxy variable of their own.
// Transfers block; tasks await them through fetch/fetch_streaming, which run them on the
// runtime's blocking pool. Errors carry the failing stage and, for a status failure, the status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cms/address_guard.h"
#include "cms/local_lookup.h"
#include "shell/runtime.h"
#include "util/identity.h"

namespace cms {

// "QVPlayer/" and the program's one version (util::kVersion).
std::string user_agent();
inline constexpr std::string_view kNoProxyHosts = "127.0.0.1,localhost,::1,[::1]";
// A body read whole into memory stops here: a broken server or a captive portal cannot fill it.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{128} << 20;

struct Header {
  std::string name;
  std::string value;
};

enum class Method { Get, Post, Head };

// Where a request may be redirected: http or https (the CMS calls), https only, or https and
// plain http to a loopback host (127.0.0.1, [::1], localhost), whose traffic never leaves the
// machine. A refused redirect is never followed: its target is not contacted.
enum class Redirects { HttpOrHttps, Https, HttpsOrLoopbackHttp };

// A floor under the transfer's speed: slower than bytes_per_second for `over` fails it.
struct LowSpeed {
  long bytes_per_second = 1;
  std::chrono::seconds over{60};
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // sent in this order; a User-Agent here replaces the client's
  std::string body;             // sent with Post
  Redirects redirects = Redirects::HttpOrHttps;
  std::optional<LowSpeed> low_speed;
  // Set for fetches a page can drive: the URL, each redirect and each address connected to are
  // checked with it; a refusal fails with kAddressRefused and HttpError::refused. Through an
  // outgoing proxy, which resolves names itself, a name is looked up here first (the handle's
  // LocalLookup: a short wait at most, the answer kept per name) and refused when an address it
  // leads to is kept; a name that does not resolve here, or not in time, goes on.
  std::shared_ptr<const AddressGuard> guard;
  // Asked about once a second and at each piece while the transfer runs: true stops it (its
  // caller has gone), failing it with "abandoned by its caller".
  std::function<bool()> abandoned;

  static Request get(std::string url);
  // POST with Content-Type application/json.
  static Request post_json(std::string url, std::string json);
  // POST with an empty body and no Content-Type.
  static Request post(std::string url);
  // HEAD: nothing sent and no body read.
  static Request head(std::string url);
  Request& header(std::string name, std::string value);
};

struct ResponseHead {
  int status = 0;
  std::string url;  // the URL that answered, after redirects
  std::vector<Header> headers;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length announced; 0 when there is none that reads as a number.
  std::uint64_t announced_length() const;
};

struct Response : ResponseHead {
  std::string body;
};

struct HttpError {
  enum class Stage {
    Send,    // not sent, or no answer head (connection, proxy, TLS, time-out, bad header)
    Status,  // an answer with a status from 400 to 599
    Body,    // the answer's body failed to arrive whole
  };
  Stage stage = Stage::Send;
  std::string text;
  std::optional<int> status;  // the answer's status, for Stage::Status
  bool refused = false;       // the request's AddressGuard kept it from an address
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The standard reason phrase ("Not Found"), "<unknown status code>" when there is none.
std::string reason_phrase(int status);

// A status from 400 to 599 as an error: "HTTP status client error (404 Not Found) for url (…)",
// "HTTP status server error (599) for url (…)" when the status has no reason phrase.
std::optional<HttpError> status_error(const ResponseHead& head);

// A body that failed to arrive: "request or response body error for url (…): <cause>".
HttpError body_error(std::string_view url, std::string_view cause);

// Header names must be tokens; values may hold tab and visible bytes, never CR, LF or NUL.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Why a request URL cannot be sent: not an absolute http or https URL with a host (no scheme
// is guessed). None when it can.
std::optional<std::string> url_problem(std::string_view url);

// The URL with the password of its user part replaced by "***", for log lines.
std::string mask_url_password(std::string_view url);

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{0};  // the whole exchange; 0: no limit
  std::chrono::milliseconds idle_timeout{0};   // each wait for data; 0: no limit
  long low_speed_limit = 0;                    // bytes per second that ...
  std::chrono::seconds low_speed_time{0};      // ... a transfer must keep up over this long; 0: no floor
  std::string user_agent = cms::user_agent();
  std::string ca_file;  // certificate authorities to trust instead of the system's (tests)
  // "host:port:address:port": where that host and port lead instead of the resolver's answer,
  // every check still made on the address (tests).
  std::vector<std::string> connect_to;
  // Where names lead here, for the guard behind a proxy; the handle makes its own when unset.
  // Handles that share one share its answers.
  std::shared_ptr<LocalLookup> names;
};

// One handle: a cheap shared reference to one configuration and its pool of idle connections.
// A request that carries an ActivationCode header follows redirects only to its own host (http
// to https included): the code never goes to another host, whose answer would speak for the CMS.
class Client {
 public:
  // Called once with the final answer's head; false: the body is not read.
  using HeadFn = std::function<bool(const ResponseHead&)>;
  // Called for each piece of the body; false stops the transfer (the result is still the head).
  using ChunkFn = std::function<bool(std::string_view)>;

  Client();  // default settings, no proxy
  Client(ClientSettings settings, std::optional<std::string> proxy);

  // Blocking: the whole answer, whatever its status; a body past max_body fails as a body error.
  HttpResult<Response> send(const Request& request, std::size_t max_body = kMaxBodyBytes) const;
  // Blocking: the head, then the body piece by piece.
  HttpResult<ResponseHead> send_streaming(const Request& request, const HeadFn& on_head,
                                          const ChunkFn& on_chunk) const;

  const ClientSettings& settings() const;
  const std::optional<std::string>& proxy() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The same transfers awaited from a task, run on the runtime's blocking pool. The callbacks of
// the streaming form run on that pool's thread.
shell::Task<HttpResult<Response>> fetch(shell::Runtime& rt, Client client, Request request,
                                        std::size_t max_body = kMaxBodyBytes);
shell::Task<HttpResult<ResponseHead>> fetch_streaming(shell::Runtime& rt, Client client,
                                                      Request request, Client::HeadFn on_head,
                                                      Client::ChunkFn on_chunk);

// A proxy entry as a system proxy setting writes it ("host", "host:port", "https://host:port")
// as the proxy URL: trimmed, leading "https://" then "http://" removed (each repeatedly), then
// "http://{}" when a ":" is left in it, else "http://{}:80". The proxy itself is always http.
std::string normalize_proxy_url(std::string_view entry);

// One handle from its settings and the discovered proxy. An invalid proxy text is logged at
// warn ("invalid proxy {}: {}") and the handle goes direct.
Client build_client(const ClientSettings& settings, const std::optional<std::string>& proxy);

// The limits of the two handles; tests shorten them.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};  // first handle
  std::chrono::milliseconds idle_timeout{120'000};  // second handle
  // Second handle: a download slower than this over the whole window fails, so a trickling
  // server cannot hold a download slot for ever.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct HttpClient {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::http::HttpClient";
  Client first;   // whole exchange limited: the CMS requests
  Client second;  // each wait for data limited: long downloads
};

// An environment lookup; none when the variable is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// PROXY_URL, then HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy: the first that is set and
// not empty, unchanged. Logs what it found (passwords masked).
std::optional<std::string> discover_proxy(const EnvLookup& env);

// Discovers the proxy once and builds both handles with it.
HttpClient build_http_client(const HttpSettings& settings = {}, const EnvLookup& env = process_env);

}  // namespace cms
