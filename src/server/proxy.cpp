#include "server/proxy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "cms/http.h"
#include "logging/log.h"
#include "server/byte_ranges.h"
#include "server/proxy_hosts.h"
#include "server/proxy_rewrite.h"
#include "server/static_files.h"
#include "shell/notify.h"
#include "shell/outside_work.h"
#include "util/digest.h"
#include "util/files.h"
#include "util/quoted.h"

namespace server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

// While the body streams through, the upstream side runs at most this far ahead of the reader.
constexpr std::size_t kStreamAhead = std::size_t{1} << 20;
// The longest the transfer waits for a reader that takes nothing.
constexpr auto kPipeWait = std::chrono::seconds(130);

bool is_control(unsigned char c) { return (c <= 8) || (c >= 10 && c <= 31) || c == 127; }

bool visible_text(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Outside text as it may stand in a log line: cut short, control characters escaped.
std::string loggable(std::string_view text) {
  std::string q = util::quoted(util::clipped(text));
  return q.substr(1, q.size() - 2);
}

// The URL as libcurl takes it: bytes a URL cannot hold literally in its path or query are
// percent-encoded (the router has decoded the path), as a browser's URL parser would.
std::string sendable_url(std::string_view url) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
        c == '\\' || c == '^' || c == '|') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unique_tag() {
  std::random_device rd;
  const std::uint64_t value = (std::uint64_t{rd()} << 32) ^ rd();
  return fmt::format("{:016x}", value);
}

// The upstream transfer, run on the blocking pool, and the request's task that reads it. The
// transfer side appends to the buffer and waits while it is full; the reading side takes the
// buffer whole, or a piece at a time once it streams. What the buffer holds is paid from the
// memory for answers: when that is taken, the transfer runs no further ahead of its reader than
// one piece. A cancelled pipe (the reader is gone) stops the transfer at its next piece.
class UpstreamPipe {
 public:
  // silence: the longest the reading side waits for the transfer to bring anything.
  UpstreamPipe(AnswerMemory::Lease lease, std::chrono::milliseconds silence)
      : lease_(std::move(lease)), silence_(silence) {}

  // Transfer side.
  void on_head(const cms::ResponseHead& head) {
    // A body announced longer than memory holds, that no rewrite needs, is never cached: it
    // streams from the first byte.
    const bool large =
        head.announced_length() > kProxyBodyLimit && !is_rewritten_type(head.header("Content-Type").value_or(""));
    {
      std::lock_guard lock(mutex_);
      head_ = head;
      announced_large_ = large;
      moved_ = std::chrono::steady_clock::now();
    }
    if (large) ready_.notify_one();
  }

  bool on_chunk(std::string_view piece) {
    std::unique_lock lock(mutex_);
    // An empty buffer always takes one piece, so the body moves however little memory is left.
    auto fits = [&] {
      const std::size_t after = unread() + piece.size();
      if (unread() == 0) {
        (void)lease_.try_cover(after);
        return true;
      }
      if (after > bound_) return false;
      if (lease_.try_cover(after)) return true;
      memory_short_ = true;
      return false;
    };
    while (!cancelled_ && !fits()) {
      full_ = true;
      ready_.notify_one();
      if (!space_.wait_for(lock, kPipeWait, [&] { return cancelled_ || fits(); })) return false;
    }
    full_ = false;
    if (cancelled_) return false;
    const bool was_empty = unread() == 0;
    buffer_.append(piece);
    moved_ = std::chrono::steady_clock::now();
    if (was_empty) ready_.notify_one();
    return true;
  }

  void finish(cms::HttpResult<cms::ResponseHead> result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    ready_.notify_one();
  }

  // Reading side.
  enum class State { waiting, finished, full, gone };

  // Waits until the transfer has ended or holds more than memory may; waiting: it brought
  // nothing (no head, no piece) for the silence bound, however long it has run. gone: the
  // request was cancelled (its client left) first.
  Task<State> settle() {
    for (;;) {
      std::chrono::steady_clock::duration quiet{};
      {
        std::lock_guard lock(mutex_);
        if (result_) co_return State::finished;
        if (full_ || announced_large_) co_return State::full;
        quiet = std::chrono::steady_clock::now() - moved_;
      }
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return State::gone;
      if (quiet >= silence_) co_return State::waiting;
      // Pieces added to a held body wake nobody: look again when the silence would be up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silence_ - quiet);
      (void)co_await ready_.wait_for(std::max(left, std::chrono::milliseconds(1)));
    }
  }

  bool has_head() {
    std::lock_guard lock(mutex_);
    return head_.has_value();
  }

  // Read once settle() has returned finished.
  const cms::HttpResult<cms::ResponseHead>& result() const { return *result_; }
  // Read once settle() has returned full: the body only flows after the head.
  cms::ResponseHead head() {
    std::lock_guard lock(mutex_);
    return head_.value_or(cms::ResponseHead{});
  }
  // Whether the buffer stopped growing for want of memory rather than for its size.
  bool memory_short() {
    std::lock_guard lock(mutex_);
    return memory_short_;
  }

  // The whole body once the transfer has finished, with what it holds of the memory for answers.
  std::string take_all(AnswerMemory::Lease& lease) {
    std::string taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::exchange(buffer_, {});
      taken.erase(0, std::exchange(taken_, 0));
      lease = std::move(lease_);
    }
    space_.notify_all();
    return taken;
  }

  // From now on the transfer runs only a little ahead of the reader.
  void stream() {
    {
      std::lock_guard lock(mutex_);
      bound_ = kStreamAhead;
    }
    space_.notify_all();
  }

  // The next piece; empty at the end of a complete body.
  Task<std::expected<std::string, std::string>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (unread() > 0) {
          const std::size_t n = std::min(unread(), kFileChunk);
          std::string piece = buffer_.substr(taken_, n);
          taken_ += n;
          if (taken_ == buffer_.size()) {
            buffer_.clear();
            taken_ = 0;
          } else if (taken_ >= buffer_.size() / 2) {
            buffer_.erase(0, taken_);
            taken_ = 0;
          }
          (void)lease_.try_cover(unread());
          space_.notify_all();
          co_return piece;
        }
        if (result_) {
          if (!*result_) co_return std::unexpected(result_->error().text);
          co_return std::string();
        }
      }
      if (!co_await ready_.wait_for(silence_)) co_return std::unexpected(std::string("upstream stalled"));
    }
  }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    space_.notify_all();
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::size_t unread() const { return buffer_.size() - taken_; }

  std::mutex mutex_;
  std::condition_variable space_;
  shell::Notify ready_;
  std::string buffer_;
  std::size_t taken_ = 0;  // the front of buffer_ that next() has handed out
  AnswerMemory::Lease lease_;
  const std::chrono::milliseconds silence_;
  std::chrono::steady_clock::time_point moved_ = std::chrono::steady_clock::now();  // head or piece
  std::size_t bound_ = kProxyBodyLimit;
  bool full_ = false;
  bool memory_short_ = false;
  bool announced_large_ = false;
  bool cancelled_ = false;
  std::optional<cms::ResponseHead> head_;
  std::optional<cms::HttpResult<cms::ResponseHead>> result_;
};

// Cancels the transfer when the request's task leaves it behind.
struct PipeOwner {
  std::shared_ptr<UpstreamPipe> pipe;
  ~PipeOwner() {
    if (pipe) pipe->cancel();
  }
};

// length: what the upstream announced, when it did; a body that comes out otherwise fails, so
// the reader sees it cut short instead of a smaller whole. skip and take: the range of it that
// is answered (a 200 cut to the page's range); the transfer stops once that is sent.
class PipeStream final : public BodyStream {
 public:
  PipeStream(std::shared_ptr<UpstreamPipe> pipe, std::optional<std::uint64_t> length, std::uint64_t skip = 0,
             std::optional<std::uint64_t> take = std::nullopt)
      : owner_{std::move(pipe)}, length_(length), skip_(skip), take_(take) {}
  Task<std::expected<std::string, std::string>> next() override {
    for (;;) {
      if (take_ && *take_ == 0) {
        // The range is sent: the rest of the transfer is not wanted, and its place goes back.
        if (owner_.pipe) owner_.pipe->cancel();
        owner_.pipe.reset();
        co_return std::string();
      }
      auto piece = co_await owner_.pipe->next();
      if (!piece) co_return piece;
      if (length_) {
        const bool wrong = piece->empty() ? got_ != *length_ : piece->size() > *length_ - got_;
        if (wrong) co_return std::unexpected(std::string("upstream body: not the announced length"));
      }
      got_ += piece->size();
      if (piece->empty()) co_return piece;
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, piece->size()));
      skip_ -= drop;
      piece->erase(0, drop);
      if (take_) {
        if (piece->size() > *take_) piece->resize(static_cast<std::size_t>(*take_));
        *take_ -= piece->size();
      }
      if (!piece->empty()) co_return piece;
    }
  }

 private:
  PipeOwner owner_;
  std::optional<std::uint64_t> length_;
  std::uint64_t got_ = 0;
  std::uint64_t skip_;
  std::optional<std::uint64_t> take_;
};

// The length of a body that comes as it was sent (the transfer decodes no coding but chunks).
std::optional<std::uint64_t> streamed_length(const cms::ResponseHead& head) {
  if (head.header("Transfer-Encoding")) return std::nullopt;
  const std::uint64_t n = head.announced_length();
  if (n == 0) return std::nullopt;
  return n;
}

// place and permit: the host's upstream place and the proxy's share of the blocking pool, both
// held until the transfer ends, which it does soon after the reader is gone.
std::shared_ptr<UpstreamPipe> start_upstream(shell::Runtime& rt, const cms::Client& client, std::string url,
                                             std::shared_ptr<const cms::AddressGuard> guard,
                                             std::unique_ptr<BridgeFetches::Call> place,
                                             shell::Semaphore::Permit permit, AnswerMemory::Lease lease,
                                             std::chrono::milliseconds silence, const std::optional<std::string>& range) {
  auto pipe = std::make_shared<UpstreamPipe>(std::move(lease), silence);
  cms::Request request = cms::Request::get(std::move(url)).header("User-Agent", std::string(kProxyUserAgent));
  if (range) request.header("Range", *range);
  request.guard = std::move(guard);
  request.abandoned = [p = pipe.get()] { return p->cancelled(); };
  auto job = [pipe, client, request = std::move(request), place = std::move(place),
              permit = std::move(permit)] {
    try {
      auto result = client.send_streaming(
          request,
          [&](const cms::ResponseHead& head) {
            pipe->on_head(head);
            return true;
          },
          [&](std::string_view piece) { return pipe->on_chunk(piece); });
      pipe->finish(std::move(result));
    } catch (const std::exception& e) {
      pipe->finish(std::unexpected(cms::HttpError{cms::HttpError::Stage::Send, e.what(), std::nullopt}));
    }
  };
  asio::post(rt.blocking_executor(), std::move(job));
  return pipe;
}

class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Hit {
  unsigned status;
  std::string content_type;
  OpenFile body;
  std::uint64_t size;
};

// Blocking: the entry when its record parses, it is fresh and its body can be opened; it is
// then the most recently used.
std::optional<Hit> open_fresh_entry(ProxyCache& cache, const std::string& key, const fs::path& meta_path,
                                    const fs::path& body_path, std::uint64_t ttl) {
  auto text = util::read_file(meta_path);
  if (!text) return std::nullopt;
  auto meta = read_cache_meta(*text);
  if (!meta) return std::nullopt;
  if (!entry_fresh(*meta, unix_seconds(std::chrono::system_clock::now()), ttl)) return std::nullopt;
  OpenFile body(::open(body_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (body.get() < 0 || ::fstat(body.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kProxyBodyLimit)
    return std::nullopt;
  cache.used(key);
  const unsigned status = meta->status >= 100 && meta->status <= 999 ? meta->status : 200;
  return Hit{status, std::move(meta->content_type), std::move(body), static_cast<std::uint64_t>(st.st_size)};
}

// A body held in memory for its answer and, meanwhile, for the store: one copy, with what it
// holds of the memory for answers, given back when both are done with it.
struct HeldBody {
  std::string text;
  AnswerMemory::Lease lease;
};

// length bytes of the held body from offset.
class HeldStream final : public BodyStream {
 public:
  HeldStream(std::shared_ptr<const HeldBody> held, std::size_t offset, std::size_t length)
      : held_(std::move(held)), offset_(offset), end_(offset + length) {}
  Task<std::expected<std::string, std::string>> next() override {
    if (!held_) co_return std::string();
    const std::string_view text = std::string_view(held_->text).substr(0, end_);
    std::string piece(text.substr(offset_, kFileChunk));
    offset_ += piece.size();
    if (offset_ >= text.size()) held_.reset();
    co_return piece;
  }

 private:
  std::shared_ptr<const HeldBody> held_;
  std::size_t offset_;
  std::size_t end_;
};

Task<void> store_in_background(shell::Runtime& rt, ProxyCache& cache, std::string key, fs::path body_path,
                               std::shared_ptr<const HeldBody> body, std::string content_type, std::uint16_t status,
                               fs::path meta_path) {
  auto job = [&] {
    store_proxy_cache_entry(cache.dir(), body_path, body->text, content_type, status, meta_path);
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

std::optional<std::string> write_cache_meta(const CacheMeta& meta) {
  nlohmann::ordered_json j;
  j["content_type"] = meta.content_type;
  j["status"] = meta.status;
  j["fetched_at"] = meta.fetched_at;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<CacheMeta> read_cache_meta(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto type = j.find("content_type");
  const auto status = j.find("status");
  const auto fetched = j.find("fetched_at");
  if (type == j.end() || status == j.end() || fetched == j.end()) return std::nullopt;
  if (!type->is_string() || !status->is_number_unsigned() || !fetched->is_number_unsigned()) return std::nullopt;
  if (status->get<std::uint64_t>() > 0xFFFF) return std::nullopt;
  return CacheMeta{type->get<std::string>(), static_cast<std::uint16_t>(status->get<std::uint64_t>()),
                   fetched->get<std::uint64_t>()};
}

std::string proxy_cache_key(std::string_view upstream_url) { return util::sha256_hex(upstream_url); }

bool entry_fresh(const CacheMeta& meta, std::uint64_t now, std::uint64_t ttl) {
  return meta.fetched_at <= now && now - meta.fetched_at < ttl;
}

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

  const fs::path dir = proxy_cache_dir(state.slides_dir);
  const std::string key = proxy_cache_key(url);
  const fs::path body_path = dir / (key + ".bin");
  const fs::path meta_path = dir / (key + ".json");
  const std::uint64_t ttl = app->state<app::Config>().proxy_ttl_seconds;
  shell::Runtime& rt = app->runtime();

  // A hit is sent from its file a piece at a time, never held in memory.
  auto lookup = [&] { return open_fresh_entry(state.proxy_cache, key, meta_path, body_path, ttl); };
  std::optional<Hit> hit = co_await rt.blocking(std::move(lookup));
  if (hit) {
    Response r = proxy_response(hit->status, hit->content_type, std::string(), true);
    RangePlan plan{200, 0, hit->size};
    if (hit->status == 200)
      plan = answer_range(r, range, hit->size);
    else
      r.head.set(http::field::content_length, std::to_string(hit->size));
    if (plan.length > 0) r.stream = file_body(rt, hit->body.release(), plan.offset, plan.length);
    co_return r;
  }

  const std::optional<cms::HostReading> reading = cms::read_host(host);
  if (!reading) co_return refused(host);
  const ProxyUpstreamLimits limits = upstream_limits(*app);
  BridgeFetchLimits places;
  // Requests wait on their connections, which are bounded; only the fetches are counted.
  places.calls_per_page = places.page_calls = places.own_calls = std::numeric_limits<std::size_t>::max();
  places.fetches = limits.places;
  places.fetches_per_host = limits.places_per_host;
  std::unique_ptr<BridgeFetches::Call> place =
      state.proxy_fetches.enter(places, std::nullopt, fetch_host_key(*reading, 443), is_own_host(*app, host, 443));
  bool placed = false;
  if (place) placed = co_await place->slot(limits.max_wait);
  if (!placed) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none)
      state.proxy_requests_refused.note(fmt::format("/_proxy/{}: no upstream place", loggable(host)));
    co_return proxy_response(503, "text/plain", "upstream busy", false);
  }
  shell::Semaphore::Permit permit = co_await shell::outside_work_permit(*app, shell::OutsideWork::proxy_upstream);
  // The download client: a bound on each wait and a floor under the speed, no limit on the
  // length, so a long video streams to its end; the pipe bounds the silence.
  const auto& http = app->state<cms::HttpClient>();
  const std::optional<std::string> upstream_range = range ? single_range(*range) : std::nullopt;
  PipeOwner upstream{start_upstream(rt, http.second, sent_url, page_fetch_guard(*app), std::move(place),
                                    std::move(permit), state.answer_memory.lease(), limits.silence, upstream_range)};
  const UpstreamPipe::State settled = co_await upstream.pipe->settle();
  // Nobody reads the answer: the transfer stops, and its place is given back.
  if (settled == UpstreamPipe::State::gone) co_return proxy_response(503, "text/plain", "the client went away", false);
  if (settled == UpstreamPipe::State::waiting) {
    const std::string quiet = fmt::format("nothing came for {} s", static_cast<double>(limits.silence.count()) / 1000);
    if (upstream.pipe->has_head())
      co_return proxy_response(502, "text/plain", fmt::format("upstream body: {}", cms::body_error(url, quiet).text), false);
    const std::string cause = fmt::format("error sending request for url ({}): no answer, {}", url, quiet);
    logger()->warn("/_proxy upstream {}: {}", loggable(url), cause);
    co_return proxy_response(502, "text/plain", fmt::format("upstream: {}", cause), false);
  }

  if (settled == UpstreamPipe::State::finished && !upstream.pipe->result()) {
    const cms::HttpError& error = upstream.pipe->result().error();
    if (error.refused) {
      logger()->warn("/_proxy upstream {}: {}", loggable(url), cms::kAddressRefused);
      co_return proxy_response(403, "text/plain", std::string(cms::kAddressRefused), false);
    }
    if (error.stage == cms::HttpError::Stage::Body)
      co_return proxy_response(502, "text/plain", fmt::format("upstream body: {}", error.text), false);
    logger()->warn("/_proxy upstream {}: {}", loggable(url), error.text);
    co_return proxy_response(502, "text/plain", fmt::format("upstream: {}", error.text), false);
  }

  // The head is in: the body ended, or it is longer than what is held in memory.
  const cms::ResponseHead head =
      settled == UpstreamPipe::State::finished ? *upstream.pipe->result() : upstream.pipe->head();
  unsigned status = static_cast<unsigned>(head.status);
  const std::optional<std::string> type_header = head.header("Content-Type");
  const std::string content_type =
      type_header && visible_text(*type_header) ? *type_header : std::string("application/octet-stream");

  // A part of the body goes to the page as it came, never rewritten or kept; a part that is the
  // whole body is the body.
  std::optional<ContentRange> part;
  std::optional<std::uint64_t> whole;  // the length a whole 206 promised
  if (status == 206) {
    part = read_content_range(head.header("Content-Range").value_or(""));
    if (!part) {
      const std::string cause = "a partial answer without a readable Content-Range";
      logger()->warn("/_proxy upstream {}: {}", loggable(url), cause);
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
      r.stream = std::make_unique<PipeStream>(std::exchange(upstream.pipe, nullptr), n);
      co_return r;
    }
    auto held = std::make_shared<HeldBody>();
    held->text = upstream.pipe->take_all(held->lease);
    if (held->text.size() != n) co_return not_as_announced();
    if (!held->lease.cover(held->text.size())) co_return answers_refused();
    r.stream = std::make_unique<HeldStream>(std::move(held), 0, static_cast<std::size_t>(n));
    co_return r;
  }

  if (settled == UpstreamPipe::State::full) {
    if (is_rewritten_type(content_type)) {
      if (upstream.pipe->memory_short()) {
        state.answer_memory.refused.note(kAnswerMemoryTaken);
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
    if (length && status == 200) {
      const RangePlan plan = answer_range(r, range, *length);
      if (plan.length > 0)
        r.stream = std::make_unique<PipeStream>(std::exchange(upstream.pipe, nullptr), length, plan.offset, plan.length);
      co_return r;
    }
    if (length)
      r.head.set(http::field::content_length, std::to_string(*length));
    else
      r.head.erase(http::field::content_length);
    r.stream = std::make_unique<PipeStream>(std::exchange(upstream.pipe, nullptr), length);
    co_return r;
  }

  auto held = std::make_shared<HeldBody>();
  held->text = upstream.pipe->take_all(held->lease);
  if (whole && held->text.size() != *whole) co_return not_as_announced();
  held->text = rewrite_absolute_paths_in_body(std::move(held->text), content_type, host);
  if (!held->lease.cover(held->text.size())) co_return answers_refused();
  if (status >= 200 && status <= 299)
    rt.spawn("store_proxy_cache_entry", store_in_background(rt, state.proxy_cache, key, body_path, held, content_type,
                                                             static_cast<std::uint16_t>(status), meta_path));
  Response r = proxy_response(status, content_type, std::string(), false);
  RangePlan plan{200, 0, held->text.size()};
  if (status == 200)
    plan = answer_range(r, range, held->text.size());
  else
    r.head.set(http::field::content_length, std::to_string(held->text.size()));
  // An upstream's 416 keeps its Content-Range when that says the body's length.
  const std::string unsatisfied = head.header("Content-Range").value_or("");
  const std::string_view length_text = std::string_view(unsatisfied).substr(std::min<std::size_t>(8, unsatisfied.size()));
  if (status == 416 && unsatisfied.starts_with("bytes */") && !length_text.empty() && length_text.size() <= 19 &&
      std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    r.head.set(http::field::content_range, unsatisfied);
  if (plan.length > 0)
    r.stream = std::make_unique<HeldStream>(std::move(held), static_cast<std::size_t>(plan.offset),
                                            static_cast<std::size_t>(plan.length));
  co_return r;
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

void store_proxy_cache_entry(const fs::path& dir, const fs::path& body_path, std::string_view body,
                             std::string_view content_type, std::uint16_t status, const fs::path& meta_path) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  const std::string tag = unique_tag();
  if (!util::replace_file(body_path, body, fs::path(body_path.string() + "." + tag + ".tmp"))) {
    ::unlink(meta_path.c_str());
    return;
  }
  const auto record =
      write_cache_meta({std::string(content_type), status, unix_seconds(std::chrono::system_clock::now())});
  if (!record) return;
  (void)util::replace_file(meta_path, *record, fs::path(meta_path.string() + "." + tag + ".tmp"));
}

}  // namespace server
