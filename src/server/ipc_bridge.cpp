#include "server/ipc_bridge.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app/managed_state.h"
#include "cms/http.h"
#include "db/page_state.h"
#include "db/queries.h"
#include "fetch/media_cache.h"
#include "logging/log.h"
#include "server/local_server.h"
#include "server/bridge_fetches.h"
#include "server/layers.h"
#include "server/proxy_hosts.h"
#include "server/waiters.h"
#include "shell/outside_work.h"
#include "shell/page_host.h"
#include "util/json_reader.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace server {

namespace {

using json = nlohmann::json;
using ChannelResult = std::expected<json, std::string>;

constexpr auto kFadeWait = std::chrono::milliseconds(1200);
constexpr std::int64_t kFallbackModuleSeconds = 30;

auto logger() { return logging::get("vorlinax_app_lib::ipc_bridge"); }

// A bridge body holds the arguments of one call: far fewer values than this. The bound keeps a
// body of many tiny containers from parsing into many times its size.
constexpr std::size_t kMaxBridgeValues = 65536;
constexpr std::string_view kInvalidHost = "invalid host";
constexpr std::string_view kTooManyCalls = "too many waiting calls";
constexpr std::string_view kCallerGone = "the caller went away";

// Invalid UTF-8 in a text (an upstream's error, say) must not make the answer fail.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Response json_response(http::status status, const json& value) {
  return text_response(status, compact(value), "application/json");
}

Response extraction_failure(http::status status, std::string text) {
  return text_response(status, std::move(text), "text/plain; charset=utf-8");
}

shell::EventSink& sink_of(const shell::App& app) {
  if (auto* events = app.try_state<BridgeEvents>(); events && events->sink) return *events->sink;
  return shell::event_sink(app);
}

struct Call {
  LocalServerState& state;
  shell::App app;
  std::vector<json>& args;
  std::optional<std::int64_t> page_id;
  bool render = false;

  const json* arg(std::size_t i) const { return i < args.size() ? &args[i] : nullptr; }
};

const std::string* text_arg(const Call& call, std::size_t i) {
  const json* a = call.arg(i);
  return a && a->is_string() ? a->get_ptr<const std::string*>() : nullptr;
}

std::unexpected<std::string> missing_id() { return std::unexpected(std::string("missing id")); }

// The host a fetch of url goes to ("name[:port]" as written), with its scheme's port, the key
// of its per-host slots (the host as the resolver reads it, so that 10.0.0.1, 012.0.0.1 and
// 167772161 share one) and the URL's path. None when the URL does not parse or its host is not
// a valid host: nothing is fetched then.
struct FetchHost {
  std::string host;
  std::uint16_t default_port = 80;
  std::string key;
  cms::HostReading read;
  std::string path;
};
std::optional<FetchHost> fetch_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  FetchHost out;
  out.host = std::string(parsed->encoded_host_and_port());
  if (util::ascii_lower(parsed->scheme()) == "https") out.default_port = 443;
  if (out.host.empty() || !valid_host(out.host)) return std::nullopt;
  auto read = cms::read_host(out.host);
  if (!read) return std::nullopt;
  out.read = std::move(*read);
  out.key = fetch_host_key(out.read, out.default_port);
  // Dot segments and encoded letters are undone before the path is judged, as the fetch does.
  boost::urls::url normal(*parsed);
  normal.normalize_path();
  out.path = std::string(normal.encoded_path());
  return out;
}

// Which calls a fetch is counted with. A fetch through the server's own proxy is the proxied
// host's; the server itself is otherwise no host of the player's own, or a page could pass its
// calls off as the player's through it.
struct FetchClass {
  std::string key;
  bool own = false;
};
FetchClass fetch_class(const shell::App& app, const FetchHost& target) {
  if (!is_own_server(target.read, target.read.port.value_or(target.default_port)))
    return {target.key, is_own_host(app, target.host, target.default_port)};
  constexpr std::string_view kProxy = "/_proxy/";
  if (target.path.starts_with(kProxy)) {
    const std::string_view rest = std::string_view(target.path).substr(kProxy.size());
    if (auto proxied = fetch_host(fmt::format("https://{}/", rest.substr(0, rest.find('/')))))
      return {proxied->key, is_own_host(app, proxied->host, proxied->default_port)};
  }
  return {target.key, false};
}

BridgeFetchLimits fetch_limits(const shell::App& app) {
  const auto* set = app.try_state<BridgeFetchLimits>();
  return set ? *set : BridgeFetchLimits{};
}

// A place among the calls under way, and then a fetch slot. The error is kTooManyCalls or
// kCallerGone.
Task<std::expected<std::unique_ptr<BridgeFetches::Call>, std::string>> fetch_place(const Call& call,
                                                                                   BridgeFetches& fetches,
                                                                                   const BridgeFetchLimits& limits,
                                                                                   const FetchHost& target) {
  FetchClass cls = fetch_class(call.app, target);
  std::unique_ptr<BridgeFetches::Call> place = fetches.enter(limits, call.page_id, std::move(cls.key), cls.own);
  if (!place) co_return std::unexpected(std::string(kTooManyCalls));
  const bool started = co_await place->slot();
  if (!started) co_return std::unexpected(std::string(kCallerGone));
  co_return std::move(place);
}

// The length of text as a JSON string (dump without ensure_ascii): known before the text is
// escaped, so an answer past the limit is never built.
std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
        size += 2;
        break;
      default:
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
  }
  return size;
}

Task<ChannelResult> getdata(Call call) {
  const std::string* given = text_arg(call, 1);
  if (!given) co_return std::unexpected(std::string("missing url"));
  std::string url = *given;
  if (url.starts_with("/")) url = std::string(LOCAL_ORIGIN) + url;
  const std::optional<FetchHost> target = fetch_host(url);
  if (!target) co_return std::unexpected(std::string(kInvalidHost));
  const BridgeFetchLimits limits = fetch_limits(call.app);
  auto place = co_await fetch_place(call, call.state.getdata_fetches, limits, *target);
  if (!place) co_return std::unexpected(std::move(place.error()));
  const auto& http = call.app.state<cms::HttpClient>();
  shell::Semaphore::Permit permit = co_await shell::outside_work_permit(call.app, shell::OutsideWork::page_fetch);
  cms::Request request = cms::Request::get(url);
  request.guard = page_fetch_guard(call.app);
  request.low_speed = cms::LowSpeed{1, limits.silent_fetch};
  // The answer goes out through the host-rewrite layer, which carries no more than this.
  auto answer = co_await cms::fetch(call.app.runtime(), http.first, std::move(request), kHtmlBodyLimit);
  permit = {};
  if (!answer) {
    if (answer.error().refused) co_return std::unexpected(std::string(cms::kAddressRefused));
    if (answer.error().stage == cms::HttpError::Stage::Send)
      co_return std::unexpected(fmt::format("GET {}: {}", util::clipped(url, 120), answer.error().text));
    co_return std::unexpected(answer.error().text);
  }
  if (auto status = cms::status_error(*answer)) co_return std::unexpected(status->text);
  std::string text = util::valid_utf8(answer->body) ? std::move(answer->body) : util::lossy_utf8(answer->body);
  std::string().swap(answer->body);
  if (json_string_size(text) > kHtmlBodyLimit)
    co_return std::unexpected(fmt::format("answer larger than {} bytes", kHtmlBodyLimit));
  co_return json(std::move(text));
}

std::uint32_t page_count(const json* value) {
  if (!value || !value->is_number_integer()) return 1;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 1;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < 0) return 1;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

ChannelResult setpages(Call call) {
  if (!call.page_id) return missing_id();
  const std::uint32_t pages = page_count(call.arg(1));
  auto& db = call.app.state<db::Db>();
  if (auto saved = db::save_pages_number(db, std::to_string(*call.page_id), pages); !saved)
    return std::unexpected(saved.error());
  nlohmann::ordered_json payload;
  payload["id"] = *call.page_id;
  payload["pages"] = pages;
  (void)sink_of(call.app).try_emit("qv:set-pages", payload);
  return json(nullptr);
}

ChannelResult getmedia(Call call) {
  if (!call.page_id) return missing_id();
  const std::string* url = text_arg(call, 1);
  if (!url) return std::unexpected(std::string("missing url"));
  auto proxied = proxify_url(*url, call.state);
  if (!proxied) return std::unexpected(std::string(kInvalidHost));
  return json(std::move(*proxied));
}

ChannelResult getfields(Call call) {
  if (!call.page_id) return missing_id();
  const json* given = call.arg(1);
  std::expected<std::vector<records::Field>, std::string> fields = std::vector<records::Field>{};
  if (given && given->is_array()) fields = records::fields_from_json(given->get<json::array_t>());
  else if (given) fields = util::json_reader::from_value<std::vector<records::Field>>(*given);
  if (!fields) return std::unexpected(fmt::format("fields parse: {}", fields.error()));

  const std::int64_t id = *call.page_id;
  auto& db = call.app.state<db::Db>();
  const auto template_file = db::message_template_file(db, id);
  if (!template_file) return std::unexpected(std::string("message has no composition"));

  // The fields are the calling page's, and the page is made from the message's current template.
  // A slide on screen plays the page on disk when there is one, and that page may come from a
  // template the message no longer uses: its fields would fill the new template wrongly. It
  // stays as it is; the render queue makes the new one from the template itself.
  const std::string page_name = fmt::format("{}.html", id);
  std::error_code ec;
  if (!call.render && std::filesystem::exists(call.state.slides_dir / std::to_string(id) / page_name, ec)) {
    nlohmann::ordered_json reply;
    reply["rendered_url"] = fmt::format("{}/{}/{}", LOCAL_ORIGIN, id, page_name);
    reply["filename"] = page_name;
    return json(reply);
  }

  // The fingerprint is taken before rendering: a sync that changes the message meanwhile then
  // leaves a fingerprint that differs, and the page is rendered again.
  auto fingerprint = db::message_fingerprint(db, id);
  const auto* renderer = call.app.try_state<MessageRenderer>();
  if (!renderer || !renderer->render_message) return std::unexpected(std::string(kNoRenderer));
  auto rendered = renderer->render_message(db, call.state.slides_dir, id, *template_file, *fields);
  if (!rendered) return std::unexpected(rendered.error());
  // Recorded only for a pre-render window, which loads the current template: a slide's page
  // may be an older template's, and a fingerprint stored for it would keep it for good.
  if (call.render && fingerprint && rendered->written) (void)db::save_rendered_html_hash(db, id, *fingerprint);

  std::string relative = rendered->path;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  nlohmann::ordered_json reply;
  reply["rendered_url"] = fmt::format("{}/{}", LOCAL_ORIGIN, relative);
  reply["filename"] = fmt::format("{}.html", id);
  return json(reply);
}

std::optional<std::string> media_item_url(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("url");
  if (it == item.end()) it = item.find("src");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool media_item_cachebusting(const json& item) {
  auto it = item.find("cachebusting");
  if (it == item.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return n != 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return it->get<std::int64_t>() != 0;
}

Task<ChannelResult> cachemedia(Call call) {
  if (!call.page_id) co_return missing_id();
  const json* items = call.arg(1);
  if (!items || !items->is_array()) co_return json(nullptr);
  // Only what the fetches need is kept while they wait.
  struct Item {
    std::string url;
    bool cachebusting = false;
  };
  std::vector<Item> wanted;
  for (const json& item : *items)
    if (auto url = media_item_url(item)) wanted.push_back({std::move(*url), media_item_cachebusting(item)});
  call.args.clear();
  call.args.shrink_to_fit();
  const shell::App& app = call.app;
  const auto& http = app.state<cms::HttpClient>();
  fetch::MediaFetchLocks own_locks;
  auto* locks = app.try_state<fetch::MediaFetchLocks>();
  const std::filesystem::path base = call.state.slides_dir / "media-cache";
  const std::string id = std::to_string(*call.page_id);
  const auto guard = page_fetch_guard(app);
  BridgeFetchLimits limits = fetch_limits(app);
  limits.fetches = shell::kOutsideWorkBounds[static_cast<std::size_t>(shell::OutsideWork::page_media)];
  bool refused = false;
  for (Item& item : wanted) {
    // A page that has gone wants none of its items after the one under way.
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return std::unexpected(std::string(kCallerGone));
    // An item whose host is not a host is skipped like any other item that cannot be fetched.
    const std::optional<FetchHost> target = fetch_host(item.url);
    if (!target) continue;
    auto place = co_await fetch_place(call, call.state.cachemedia_fetches, limits, *target);
    if (!place) co_return std::unexpected(std::move(place.error()));
    shell::Semaphore::Permit permit = co_await shell::outside_work_permit(app, shell::OutsideWork::page_media);
    // Each item's outcome stays with the page's own retry logic; only a refused address is told.
    auto cached = co_await fetch::fetch_media(app.runtime(), http, locks ? *locks : own_locks, base, id,
                                              std::move(item.url), item.cachebusting, guard);
    if (!cached && cached.error() == cms::kAddressRefused) refused = true;
  }
  if (refused) co_return std::unexpected(std::string(cms::kAddressRefused));
  co_return json(nullptr);
}

ChannelResult slide_duration(Call call) {
  if (!call.page_id) return missing_id();
  auto& db = call.app.state<db::Db>();
  if (db::module_exists(db, *call.page_id)) {
    const auto* duration = call.app.try_state<::app::ModuleDuration>();
    return duration ? json(duration->get()) : json(kFallbackModuleSeconds);
  }
  return json(db::message_duration(db, *call.page_id));
}

Task<ChannelResult> ready_to_show(Call call) {
  if (!call.page_id) {
    logger()->info("ready-to-show-template (no id)");
    co_return json(nullptr);
  }
  const std::int64_t id = *call.page_id;
  ready_waiter(call.state, id)->notify_waiters();
  logger()->debug("ready-to-show-template id={}{}", id, call.render ? " (pre-render)" : "");
  // A pre-render window is never faded in, and the player page must not take this signal for
  // its own frame of the message, which may not have drawn yet.
  if (call.render) co_return json(nullptr);
  auto announced = std::chrono::steady_clock::now();
  shell::EventSink& sink = sink_of(call.app);
  std::function<void()> announce = [&sink, &announced, id] {
    (void)sink.try_emit("qv:ready-to-show", nlohmann::ordered_json(id));
    announced = std::chrono::steady_clock::now();
  };
  const bool faded = co_await wait_for_fade(call.state, id, std::move(announce), kFadeWait);
  if (!faded) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - announced).count();
    logger()->warn("handle_ready id={}: fade_complete timed out after {}ms", id, waited);
  }
  co_return json(nullptr);
}

std::string debug_id(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

bool json_content_type(const Request& request) {
  auto value = visible_header(request, http::field::content_type);
  if (!value) return false;
  std::string_view mime = value->substr(0, value->find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  std::string lower(mime);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("application/")) return false;
  const std::string_view sub = std::string_view(lower).substr(12);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Task<Response> route_ipc(LocalServerState& state, Request& request, std::string channel) {
  if (!json_content_type(request))
    co_return extraction_failure(http::status::unsupported_media_type,
                                 "Expected request with `Content-Type: application/json`");
  auto query = parse_ipc_query(request_query(request.target()));
  if (!query)
    co_return extraction_failure(http::status::bad_request,
                                 fmt::format("Failed to deserialize query string: {}", query.error()));
  util::json_reader::Limits limits;
  limits.max_values = kMaxBridgeValues;
  auto body = util::json_reader::parse(request.body(), limits);
  // The text is not read again; a call that waits keeps only its arguments.
  std::string().swap(request.body());
  if (!body)
    co_return extraction_failure(http::status::bad_request,
                                 fmt::format("Failed to parse the request body as JSON: {}", body.error()));
  co_return co_await handle_ipc_channel(state, std::move(channel), std::move(*query), std::move(*body));
}

}  // namespace

std::optional<std::int64_t> ipc_page_id_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate towards the negative side so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> ipc_page_id(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return ipc_page_id_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::expected<IpcQuery, std::string> parse_ipc_query(std::string_view query) {
  IpcQuery out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto decode = [](std::string_view part) {
      std::string plus(part);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      return percent_decode(plus);
    };
    const std::string key = decode(pair.substr(0, eq));
    if (key == "_render") {
      out.render = out.render || (eq != std::string_view::npos && decode(pair.substr(eq + 1)) == "1");
      continue;
    }
    if (key != "id") continue;
    if (out.id) return std::unexpected(std::string("duplicate field `id`"));
    out.id = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> proxify_url(std::string_view url, LocalServerState& state) {
  if (url.starts_with(fmt::format("{}/", LOCAL_ORIGIN))) return std::string(url);
  if (url.empty() || url.starts_with("/")) return std::string(url);
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return std::string(url);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (!valid_host(host)) return std::nullopt;
  const std::optional<shell::App> app = state.app();
  if (app && !is_host_allowed(*app, host)) discover_host(*app, host, ::app::HostSource::page, "runtime ipc");
  return fmt::format("{}/_proxy/{}/{}", LOCAL_ORIGIN, host, tail);
}

Task<Response> handle_ipc_channel(LocalServerState& state, std::string channel, IpcQuery query, json body) {
  std::vector<json> args;
  if (body.is_array()) args = std::move(body.get_ref<json::array_t&>());
  const std::optional<std::int64_t> fallback = query.id ? ipc_page_id_text(*query.id) : std::nullopt;
  logger()->debug("/_ipc/{} args.len={} fallback_id={}", util::clipped(channel), args.size(), debug_id(fallback));

  std::optional<std::int64_t> page_id = fallback;
  if (!args.empty())
    if (auto from_arg = ipc_page_id(args.front())) page_id = from_arg;
  // No channel reads past args[1], and only these read that far: nothing else is kept while a
  // call runs or waits.
  const bool reads_second = channel == "getdata" || channel == "setpages" || channel == "getmedia" ||
                            channel == "getfields" || channel == "cachemedia";
  if (const std::size_t kept = reads_second ? 2 : 1; args.size() > kept) {
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(kept), args.end());
    args.shrink_to_fit();
  }
  const std::optional<shell::App> app = state.app();
  if (!app) co_return json_response(http::status::service_unavailable, json{{"error", "the player is stopping"}});
  Call call{state, *app, args, page_id, query.render};

  ChannelResult result;
  if (channel == "getdata") result = co_await getdata(call);
  else if (channel == "setpages") result = setpages(call);
  else if (channel == "getmedia") result = getmedia(call);
  else if (channel == "getfields") result = getfields(call);
  else if (channel == "cachemedia") result = co_await cachemedia(call);
  else if (channel == "getSlideDuration") result = slide_duration(call);
  else if (channel == "makeModuleNotReady") result = json(nullptr);
  else if (channel == "ready-to-show-template") result = co_await ready_to_show(call);
  else {
    logger()->warn("unknown _ipc channel: {}", util::clipped(channel));
    co_return json_response(http::status::not_found, json{{"error", "unknown channel"}});
  }
  if (!result) {
    // Refusals and drops come in floods when a page misbehaves: counted, not a line each.
    if (result.error() == kTooManyCalls) {
      state.bridge_calls_refused.note(fmt::format("/_ipc/{}: {}", channel, kTooManyCalls));
      co_return json_response(http::status::service_unavailable, json{{"error", result.error()}});
    }
    if (result.error() == kCallerGone) {
      state.bridge_calls_dropped.note(fmt::format("/_ipc/{}", channel));
      co_return json_response(http::status::service_unavailable, json{{"error", result.error()}});
    }
    // A getdata error carries the page's URL: quoted, so no invisible character goes raw.
    if (channel == "getdata")
      state.getdata_failures.note(fmt::format("/_ipc/getdata error: {}", util::quoted(util::clipped(result.error()))));
    else
      logger()->warn("/_ipc/{} error: {}", channel, util::clipped(result.error()));
    // One answer for a kept address, whether or not anything listens there.
    auto status = http::status::internal_server_error;
    if (result.error() == cms::kAddressRefused) status = http::status::forbidden;
    else if (result.error() == kInvalidHost) status = http::status::bad_request;
    co_return json_response(status, json{{"error", result.error()}});
  }
  co_return json_response(http::status::ok, *result);
}

Handler ipc_route(LocalServerState& state) {
  return [&state](Request& request, const RouteParams& params) -> Task<Response> {
    auto it = params.find("channel");
    return route_ipc(state, request, it == params.end() ? std::string() : it->second);
  };
}

}  // namespace server
