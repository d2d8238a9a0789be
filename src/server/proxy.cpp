#include "server/proxy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/config.h"
#include "cms/http.h"
#include "logging/log.h"
#include "server/byte_ranges.h"
#include "server/proxy_copy.h"
#include "server/proxy_hosts.h"
#include "server/proxy_rewrite.h"
#include "server/proxy_stream.h"
#include "server/proxy_upstream.h"
#include "server/static_files.h"
#include "shell/outside_work.h"
#include "util/quoted.h"

namespace server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

// A range that starts further than this beyond what a copy holds goes to the host as a range of
// its own (streamed, never kept) rather than wait for the copy, when the host said it serves
// ranges: about two seconds of an ordinary line, and a turn of the engine's reading. A host
// that did not say so is waited for (a 200 to the range would cost the body up to it again).
constexpr std::uint64_t kFarAhead = std::uint64_t{4} << 20;

bool is_control(unsigned char c) { return (c <= 8) || (c >= 10 && c <= 31) || c == 127; }

// Outside text as it may stand in a log line: cut short, control characters escaped.
std::string loggable(std::string_view text) {
  std::string q = util::quoted(util::clipped(text));
  return q.substr(1, q.size() - 2);
}

Task<void> store_in_background(shell::Runtime& rt, ProxyCache& cache, std::string key,
                               std::shared_ptr<const HeldBody> body, std::string content_type, std::uint16_t status,
                               Validators validators) {
  auto job = [&] {
    const EntryPaths paths = entry_paths(cache.dir(), key);
    store_proxy_cache_entry(cache.dir(), paths.body, body->text, content_type, status, paths.meta, validators);
    body.reset();
    cache.stored(key);
  };
  co_await rt.blocking(std::move(job));
}

ProxyUpstreamLimits upstream_limits(const shell::App& app) {
  const auto* set = app.try_state<ProxyUpstreamLimits>();
  return set ? *set : ProxyUpstreamLimits{};
}

// The memory for answers cannot hold this one now; another try may find room.
Response answers_refused() {
  return proxy_response(503, "text/plain", std::string(kAnswerMemoryTaken), false);
}

Response refused(std::string_view host) {
  logger()->warn("/_proxy: host '{}' not allowlisted", loggable(host));
  return proxy_response(403, "text/plain", "host not allowlisted", false);
}

}  // namespace

bool plain_authority(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    if (!after.starts_with(':')) return false;
    port = after.substr(1);
    if (port.empty() || port.size() > 5) return false;
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string proxy_upstream_url(std::string_view host, std::string_view rest, std::string_view query) {
  std::string url = fmt::format("https://{}/{}", host, rest);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

Response proxy_response(unsigned status, std::string_view content_type, std::string body, bool hit) {
  Response r;
  r.head.result(status);
  const bool clean = std::none_of(content_type.begin(), content_type.end(),
                                  [](char c) { return is_control(static_cast<unsigned char>(c)); });
  r.head.set(http::field::content_type, clean ? content_type : std::string_view("application/octet-stream"));
  r.head.set(http::field::access_control_allow_origin, "*");
  r.head.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
  r.head.set(http::field::access_control_allow_headers, "*");
  r.head.set(http::field::cache_control, "no-store");
  r.head.set("x-qv-proxy-cache", hit ? "hit" : "miss");
  r.head.set(http::field::content_length, std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}


namespace {

// The answer's head for a body of size bytes that is all at hand, cut to the page's range:
// what to send of it.
RangePlan answer_range(Response& r, const std::optional<std::string>& range, std::uint64_t size) {
  const RangePlan plan = plan_range(range, size);
  r.head.set(http::field::accept_ranges, "bytes");
  if (plan.status != 200) {
    r.head.result(plan.status);
    r.head.set(http::field::content_range, plan.content_range);
  }
  r.head.set(http::field::content_length, std::to_string(plan.length));
  return plan;
}

// The answer from an entry's file, sent a piece at a time, never held in memory.
Response from_hit(shell::Runtime& rt, Hit hit, const std::optional<std::string>& range) {
  Response r = proxy_response(hit.status, hit.content_type, std::string(), true);
  RangePlan plan{200, 0, hit.size};
  if (hit.status == 200)
    plan = answer_range(r, range, hit.size);
  else
    r.head.set(http::field::content_length, std::to_string(hit.size));
  if (plan.length > 0) r.stream = file_body(rt, hit.body.release(), plan.offset, plan.length);
  return r;
}

// One request's fixed parts.
struct Ask {
  LocalServerState& state;
  shell::App app;
  std::string host;
  std::string url;       // as the cache knows it
  std::string sent_url;  // as libcurl takes it
  std::string key;
  std::optional<std::string> range;
  ProxyUpstreamLimits limits;
  shell::Runtime& rt() const { return app.runtime(); }
};

// The page's range from the copy, each piece as soon as it is there; none when it starts far
// beyond what has arrived.
std::optional<Response> from_copy(const Ask& ask, const std::shared_ptr<GrowingCopy>& copy) {
  const std::uint64_t length = copy->length();
  Response r = proxy_response(200, copy->content_type(), std::string(), false);
  const RangePlan plan = answer_range(r, ask.range, length);
  if (plan.length == 0) return r;
  if (plan.offset > copy->arrived() + kFarAhead && copy->host_serves_ranges()) return std::nullopt;
  r.stream = copy_body(copy, plan.offset, plan.length, ask.limits.silence);
  return r;
}

// Takes an upstream place and starts the transfer (offering its answer to copy, when given);
// the answer to send instead when no place comes.
Task<std::expected<std::shared_ptr<UpstreamPipe>, Response>> open_upstream(
    Ask& ask, std::shared_ptr<GrowingCopy> copy, std::optional<std::string> upstream_range) {
  const std::optional<cms::HostReading> reading = cms::read_host(ask.host);
  if (!reading) co_return std::unexpected(refused(ask.host));
  BridgeFetchLimits places;
  // Requests wait on their connections, which are bounded; only the fetches are counted.
  places.calls_per_page = places.page_calls = places.own_calls = std::numeric_limits<std::size_t>::max();
  places.fetches = ask.limits.places;
  places.fetches_per_host = ask.limits.places_per_host;
  std::unique_ptr<BridgeFetches::Call> place = ask.state.proxy_fetches.enter(
      places, std::nullopt, fetch_host_key(*reading, 443), is_own_host(ask.app, ask.host, 443));
  bool placed = false;
  if (place) placed = co_await place->slot(ask.limits.max_wait);
  if (!placed) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none)
      ask.state.proxy_requests_refused.note(fmt::format("/_proxy/{}: no upstream place", loggable(ask.host)));
    co_return std::unexpected(proxy_response(503, "text/plain", "upstream busy", false));
  }
  shell::Semaphore::Permit permit = co_await shell::outside_work_permit(ask.app, shell::OutsideWork::proxy_upstream);
  // The download client: a bound on each wait and a floor under the speed, no limit on the
  // length, so a long video streams to its end; the pipe bounds the silence.
  const auto& http = ask.app.state<cms::HttpClient>();
  UpstreamFetch fetch{ask.sent_url, page_fetch_guard(ask.app), std::move(upstream_range), std::move(copy),
                      ask.limits.silence};
  co_return start_upstream(ask.rt(), http.second, std::move(fetch), std::move(place), std::move(permit),
                           ask.state.answer_memory.lease());
}

// The answer from a transfer that settled any way but copied.
Task<Response> from_pipe(Ask& ask, PipeOwner upstream, UpstreamPipe::State settled) {
  // Nobody reads the answer: the transfer stops, and its place is given back.
  if (settled == UpstreamPipe::State::gone) co_return proxy_response(503, "text/plain", "the client went away", false);
  if (settled == UpstreamPipe::State::waiting) {
    const std::string quiet = fmt::format("nothing came for {} s", static_cast<double>(ask.limits.silence.count()) / 1000);
    if (upstream.pipe->has_head())
      co_return proxy_response(502, "text/plain", fmt::format("upstream body: {}", cms::body_error(ask.url, quiet).text), false);
    const std::string cause = fmt::format("error sending request for url ({}): no answer, {}", ask.url, quiet);
    logger()->warn("/_proxy upstream {}: {}", loggable(ask.url), cause);
    co_return proxy_response(502, "text/plain", fmt::format("upstream: {}", cause), false);
  }

  if (settled == UpstreamPipe::State::finished && !upstream.pipe->result()) {
    const cms::HttpError& error = upstream.pipe->result().error();
    if (error.refused) {
      logger()->warn("/_proxy upstream {}: {}", loggable(ask.url), cms::kAddressRefused);
      co_return proxy_response(403, "text/plain", std::string(cms::kAddressRefused), false);
    }
    if (error.stage == cms::HttpError::Stage::Body)
      co_return proxy_response(502, "text/plain", fmt::format("upstream body: {}", error.text), false);
    logger()->warn("/_proxy upstream {}: {}", loggable(ask.url), error.text);
    co_return proxy_response(502, "text/plain", fmt::format("upstream: {}", error.text), false);
  }

  // The head is in: the body ended, or it is longer than what is held in memory.
  const cms::ResponseHead head =
      settled == UpstreamPipe::State::finished ? *upstream.pipe->result() : upstream.pipe->head();
  unsigned status = static_cast<unsigned>(head.status);
  const std::string content_type = upstream_content_type(head);

  // A part of the body goes to the page as it came, never rewritten or kept; a part that is the
  // whole body is the body.
  std::optional<ContentRange> part;
  std::optional<std::uint64_t> whole;  // the length a whole 206 promised
  if (status == 206) {
    part = read_content_range(head.header("Content-Range").value_or(""));
    if (!part) {
      const std::string cause = "a partial answer without a readable Content-Range";
      logger()->warn("/_proxy upstream {}: {}", loggable(ask.url), cause);
      co_return proxy_response(502, "text/plain", fmt::format("upstream: {}", cause), false);
    }
    if (part->range.first == 0 && part->size && part->range.last + 1 == *part->size) {
      status = 200;
      whole = part->size;
      part.reset();
    }
  }
  const auto not_as_announced = [] {
    return proxy_response(502, "text/plain", "upstream body: not the announced range", false);
  };
  if (part) {
    const std::uint64_t n = part->range.last - part->range.first + 1;
    Response r = proxy_response(206, content_type, std::string(), false);
    r.head.set(http::field::accept_ranges, "bytes");
    r.head.set(http::field::content_range,
               fmt::format("bytes {}-{}/{}", part->range.first, part->range.last,
                           part->size ? std::to_string(*part->size) : std::string("*")));
    r.head.set(http::field::content_length, std::to_string(n));
    if (settled == UpstreamPipe::State::full) {
      upstream.pipe->stream();
      r.stream = pipe_body(std::exchange(upstream.pipe, nullptr), n);
      co_return r;
    }
    auto held = std::make_shared<HeldBody>();
    held->text = upstream.pipe->take_all(held->lease);
    if (held->text.size() != n) co_return not_as_announced();
    if (!held->lease.cover(held->text.size())) co_return answers_refused();
    r.stream = held_body(std::move(held), 0, static_cast<std::size_t>(n));
    co_return r;
  }

  if (settled == UpstreamPipe::State::full) {
    if (is_rewritten_type(content_type)) {
      if (upstream.pipe->memory_short()) {
        ask.state.answer_memory.refused.note(kAnswerMemoryTaken);
        co_return answers_refused();
      }
      const cms::HttpError error = cms::body_error(head.url, fmt::format("body larger than {} bytes", kProxyBodyLimit));
      co_return proxy_response(502, "text/plain", fmt::format("upstream body: {}", error.text), false);
    }
    // Streamed through uncached, a piece at a time, what is in memory already first.
    upstream.pipe->stream();
    Response r = proxy_response(status, content_type, std::string(), false);
    // With its length the answer can only end short as a failure the reader sees.
    const std::optional<std::uint64_t> length = streamed_length(head);
    if (whole && length != whole) co_return not_as_announced();
    // From a host that serves no ranges, a body read from its start goes in one stream: a page
    // told it may ask ranges would read it in turns, each costing the body up to it again.
    const RangePlan asked = plan_range(ask.range, length.value_or(0));
    const bool one_stream = !serves_ranges(head) && asked.status != 416 && asked.offset == 0;
    if (length && status == 200 && !one_stream) {
      const RangePlan plan = answer_range(r, ask.range, *length);
      if (plan.length > 0)
        r.stream = pipe_body(std::exchange(upstream.pipe, nullptr), length, plan.offset, plan.length);
      co_return r;
    }
    if (length)
      r.head.set(http::field::content_length, std::to_string(*length));
    else
      r.head.erase(http::field::content_length);
    r.stream = pipe_body(std::exchange(upstream.pipe, nullptr), length);
    co_return r;
  }

  auto held = std::make_shared<HeldBody>();
  held->text = upstream.pipe->take_all(held->lease);
  if (whole && held->text.size() != *whole) co_return not_as_announced();
  held->text = rewrite_absolute_paths_in_body(std::move(held->text), content_type, ask.host);
  if (!held->lease.cover(held->text.size())) co_return answers_refused();
  if (status >= 200 && status <= 299)
    ask.rt().spawn("store_proxy_cache_entry",
                   store_in_background(ask.rt(), ask.state.proxy_cache, ask.key, held, content_type,
                                       static_cast<std::uint16_t>(status),
                                       validators_of(head)));
  Response r = proxy_response(status, content_type, std::string(), false);
  RangePlan plan{200, 0, held->text.size()};
  if (status == 200)
    plan = answer_range(r, ask.range, held->text.size());
  else
    r.head.set(http::field::content_length, std::to_string(held->text.size()));
  // An upstream's 416 keeps its Content-Range when that says the body's length.
  const std::string unsatisfied = head.header("Content-Range").value_or("");
  const std::string_view length_text = std::string_view(unsatisfied).substr(std::min<std::size_t>(8, unsatisfied.size()));
  if (status == 416 && unsatisfied.starts_with("bytes */") && !length_text.empty() && length_text.size() <= 19 &&
      std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    r.head.set(http::field::content_range, unsatisfied);
  if (plan.length > 0)
    r.stream = held_body(std::move(held), static_cast<std::size_t>(plan.offset),
                                            static_cast<std::size_t>(plan.length));
  co_return r;
}


// A fetch of the request's own: its range passed on, nothing shared.
Task<Response> fetch_alone(Ask& ask) {
  const std::optional<std::string> upstream_range = ask.range ? single_range(*ask.range) : std::nullopt;
  auto pipe = co_await open_upstream(ask, nullptr, upstream_range);
  if (!pipe) co_return std::move(pipe.error());
  PipeOwner upstream{std::move(*pipe)};
  const UpstreamPipe::State settled = co_await upstream.pipe->settle();
  co_return co_await from_pipe(ask, std::move(upstream), settled);
}

// The entry the host said is still its body; none when it went meanwhile.
Task<std::optional<Response>> from_renewed(Ask& ask) {
  auto open = [&] { return open_entry(ask.state.proxy_cache, ask.key); };
  std::optional<Hit> hit = co_await ask.rt().blocking(std::move(open));
  if (!hit) co_return std::nullopt;
  co_return from_hit(ask.rt(), std::move(*hit), ask.range);
}

// Fails a copy whose fill never started, so those who joined it do not wait for its head.
struct FillStart {
  std::shared_ptr<GrowingCopy> copy;
  bool started = false;
  ~FillStart() {
    if (copy && !started) copy->fail("upstream: no fetch");
  }
};

// A paused fill goes on from where it stopped, in a transfer of its own; no place in time, or
// an answer that is not the rest it asked for, fails it.
Task<void> resume_fill(Ask ask, std::shared_ptr<GrowingCopy> copy) {
  FillStart start{copy};
  auto pipe = co_await open_upstream(ask, copy, std::nullopt);
  if (!pipe) co_return;
  start.started = true;
  PipeOwner upstream{std::move(*pipe)};
  (void)co_await upstream.pipe->settle();
}

// Serves the request from key's copy that fills now, or fills one: one transfer per file, its
// answer shared by every reader while it arrives. A far range, or an answer that cannot be
// copied, goes upstream on its own.
Task<Response> through_copy(Ask& ask, std::shared_ptr<GrowingCopy> copy, bool mine) {
  if (!mine) {
    const GrowingCopy::Phase phase = co_await copy->judged(ask.limits.silence);
    if (phase == GrowingCopy::Phase::filling || phase == GrowingCopy::Phase::paused ||
        phase == GrowingCopy::Phase::complete) {
      std::optional<Response> r = from_copy(ask, copy);
      if (r) co_return std::move(*r);
    }
    if (phase == GrowingCopy::Phase::renewed) {
      std::optional<Response> r = co_await from_renewed(ask);
      if (r) co_return std::move(*r);
    }
    co_return co_await fetch_alone(ask);
  }
  FillStart start{copy};
  // Its file is made while the host is reached; an entry that is only asked about needs none.
  if (!copy->asks_about_stale()) asio::post(ask.rt().blocking_executor(), [copy] { copy->prepare(); });
  // The fill asks for the whole body; the page's range is cut from the copy.
  auto pipe = co_await open_upstream(ask, copy, std::nullopt);
  if (!pipe) co_return std::move(pipe.error());
  start.started = true;
  PipeOwner upstream{std::move(*pipe)};
  const UpstreamPipe::State settled = co_await upstream.pipe->settle();
  if (settled == UpstreamPipe::State::copied) {
    std::optional<Response> r = from_copy(ask, copy);
    if (r) co_return std::move(*r);
    co_return co_await fetch_alone(ask);
  }
  // A 304 to the fill's own question is no answer for the page: the entry it renewed, or,
  // when that went meanwhile, the body asked for again.
  const bool not_modified = upstream.pipe->has_head() && upstream.pipe->head().status == 304;
  if (copy->phase() == GrowingCopy::Phase::renewed || (not_modified && copy->asks_about_stale())) {
    upstream.pipe.reset();
    std::optional<Response> r;
    if (copy->phase() == GrowingCopy::Phase::renewed) r = co_await from_renewed(ask);
    if (r) co_return std::move(*r);
    co_return co_await fetch_alone(ask);
  }
  // Not copied: a range that does not start at the beginning is not read through the whole
  // body up to it, but asked for on its own.
  const std::optional<std::string> upstream_range = ask.range ? single_range(*ask.range) : std::nullopt;
  const bool whole_answer = settled == UpstreamPipe::State::full || settled == UpstreamPipe::State::finished;
  if (upstream_range && !upstream_range->starts_with("bytes=0-") && whole_answer && upstream.pipe->has_head() &&
      upstream.pipe->head().status == 200) {
    upstream.pipe->cancel();
    upstream.pipe.reset();
    co_return co_await fetch_alone(ask);
  }
  co_return co_await from_pipe(ask, std::move(upstream), settled);
}

Task<Response> relay(LocalServerState& state, std::string host, std::string rest, std::string target,
                     std::optional<std::string> range) {
  const std::optional<shell::App> app = state.app();
  if (!app) co_return proxy_response(503, "text/plain", "the player is stopping", false);
  if (!plain_authority(host) || !is_host_allowed(*app, host)) co_return refused(host);

  const std::string url = proxy_upstream_url(host, rest, request_query(target));
  // The URL's own parse must find exactly the host that was allowed.
  const std::string sent_url = sendable_url(url);
  const bool same_host = [&] {
    const auto parsed = boost::urls::parse_uri(sent_url);
    return parsed && parsed->encoded_host_and_port() == host;
  }();
  if (!same_host) co_return refused(host);

  Ask ask{state, *app, std::move(host), url, sent_url, proxy_cache_key(url), std::move(range), upstream_limits(*app)};
  const std::uint64_t ttl = app->state<app::Config>().proxy_ttl_seconds;
  shell::Runtime& rt = app->runtime();

  // A copy that fills now serves every turn, and every turn keeps it wanted, wherever it reads;
  // one that has filled is an entry.
  std::shared_ptr<GrowingCopy> copy = state.proxy_copies.find(ask.key);
  if (copy) {
    copy->wanted();
    co_return co_await through_copy(ask, std::move(copy), false);
  }

  auto lookup = [&] { return look_up_entry(state.proxy_cache, ask.key, ttl); };
  Found found = co_await rt.blocking(std::move(lookup));
  if (found.hit) co_return from_hit(rt, std::move(*found.hit), ask.range);
  // Its copies failed midway again and again: no whole fetch at every turn.
  if (state.proxy_copies.resting(ask.key)) co_return co_await fetch_alone(ask);

  // A miss, or an entry that expired: fetched again once, by the first request that needs it;
  // one with validators is only asked about, and its body fetched again only when it changed.
  std::pair<std::shared_ptr<GrowingCopy>, bool> joined = state.proxy_copies.join(state.proxy_cache, ask.key);
  if (joined.second) {
    if (found.stale) joined.first->renew(std::move(*found.stale));
    // The copy lives in the state the application holds: it keeps no hold on the application.
    joined.first->on_resume([&state, host = ask.host, url = ask.url, sent_url = ask.sent_url, key = ask.key,
                             limits = ask.limits](std::shared_ptr<GrowingCopy> paused) {
      const std::optional<shell::App> app = state.app();
      if (!app) return paused->fail("the player is stopping");
      Ask fill{state, *app, host, url, sent_url, key, std::nullopt, limits};
      app->runtime().spawn("proxy fill", resume_fill(std::move(fill), std::move(paused)));
    });
  }
  co_return co_await through_copy(ask, std::move(joined.first), joined.second);
}

}  // namespace

Task<Response> proxy_request(LocalServerState& state, std::string host, std::string rest, std::string target,
                             std::optional<std::string> range) {
  Response r = co_await relay(state, std::move(host), std::move(rest), std::move(target), std::move(range));
  if (r.head.find(http::field::accept_ranges) == r.head.end()) r.head.set(http::field::accept_ranges, "none");
  co_return r;
}

namespace {

// The proxy's answers carry no validator, so a range under any If-Range is answered whole.
std::optional<std::string> range_of(const Request& request) {
  if (request.find(http::field::if_range) != request.end()) return std::nullopt;
  const auto it = request.find(http::field::range);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

Handler proxy_root(LocalServerState& state) {
  return [&state](Request& request, const RouteParams& params) {
    return proxy_request(state, params.at("host"), std::string(), std::string(request.target()), range_of(request));
  };
}

Handler proxy_path(LocalServerState& state) {
  return [&state](Request& request, const RouteParams& params) {
    return proxy_request(state, params.at("host"), params.at("rest"), std::string(request.target()),
                         range_of(request));
  };
}

}  // namespace server
