/*
 * Runs one upstream HTTP transfer on the blocking pool and hands its body to a coroutine reader
 * through UpstreamPipe, whose mutex guards the state both sides share. The transfer thread calls
 * on_head, then on_chunk per piece, then finish; the reader first calls settle to learn whether
 * the body finished within the buffer bound, must stream, goes to a cache copy, or never came, and
 * then uses take_all, or stream and next. The space_ condition variable holds the transfer while
 * the buffer is over its bound or the lease cannot cover it; ready_ wakes the reader. The free
 * helpers read a head's type, validators, range support and length, and escape URLs.
 */
#include "server/proxy_upstream.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/proxy_rewrite.h"
#include "server/static_files.h"

namespace server {

namespace asio = boost::asio;

namespace {

// While the body streams through, the upstream side runs at most this far ahead of the reader.
constexpr std::size_t kStreamAhead = std::size_t{1} << 20;
// The longest the transfer waits for a reader that takes nothing.
constexpr auto kPipeWait = std::chrono::seconds(130);

// Only tab and printable ASCII (0x20 to 0x7E) pass; any control or non-ASCII byte rejects the
// whole value, so a header is passed on intact or dropped.
bool visible_text(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::string upstream_content_type(const cms::ResponseHead& head) {
  const std::optional<std::string> type = head.header("Content-Type");
  return type && visible_text(*type) ? *type : std::string("application/octet-stream");
}

Validators validators_of(const cms::ResponseHead& head) {
  const auto visible = [&](std::string_view name) {
    std::string value = head.header(name).value_or("");
    return visible_text(value) ? value : std::string();
  };
  return {visible("ETag"), visible("Last-Modified")};
}

bool serves_ranges(const cms::ResponseHead& head) {
  const std::string ranges = head.header("Accept-Ranges").value_or("");
  // Compares case-insensitively against the lowercase literal: "Bytes" and "BYTES" pass, "bytes "
  // and "none" do not.
  return ranges.size() == 5 && std::equal(ranges.begin(), ranges.end(), "bytes", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::optional<std::uint64_t> streamed_length(const cms::ResponseHead& head) {
  // A chunked body's length is not announced, so no length check is made on it.
  if (head.header("Transfer-Encoding")) return std::nullopt;
  const std::uint64_t n = head.announced_length();
  // A zero announced length is treated as none, so the stream makes no length check for it.
  if (n == 0) return std::nullopt;
  return n;
}

std::string sendable_url(std::string_view url) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // Control bytes, space, DEL, non-ASCII bytes and the listed punctuation are escaped; '%' is
    // left alone, so escapes already in the URL pass unchanged. A space becomes "%20": 0x20 >> 4
    // is 2 and 0x20 & 0xF is 0.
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

UpstreamPipe::UpstreamPipe(AnswerMemory::Lease lease, std::chrono::milliseconds silence,
                           std::shared_ptr<GrowingCopy> copy)
    : lease_(std::move(lease)), silence_(silence), copy_(std::move(copy)) {}

void UpstreamPipe::on_head(const cms::ResponseHead& head) {
  const std::string type = upstream_content_type(head);
  // The copy is offered the head first; once it takes the body, nothing is buffered or streamed
  // here.
  const bool copying = copy_ && copy_->begin(head, type);
  // A part goes to its reader from its first byte; a body announced longer than memory holds,
  // that no rewrite needs, is never held whole either.
  const bool streams =
      !copying && !is_rewritten_type(type) && (head.status == 206 || head.announced_length() > kProxyBodyLimit);
  {
    std::lock_guard lock(mutex_);
    head_ = head;
    streams_now_ = streams;
    copying_ = copying;
    moved_ = std::chrono::steady_clock::now();
  }
  // Only these cases wake the reader at once; a held body's reader learns of the head through
  // settle's timed wait or through finish.
  if (streams || copying) ready_.notify_one();
}

bool UpstreamPipe::on_chunk(std::string_view piece) {
  if (copying_) {  // set before the first piece, on this thread
    // The copy's false result is returned to the client as the answer to this piece, which stops
    // the transfer.
    const bool taken = copy_->append(piece);
    std::lock_guard lock(mutex_);
    moved_ = std::chrono::steady_clock::now();
    return taken;
  }
  std::unique_lock lock(mutex_);
  // An empty buffer always takes one piece, so the body moves however little memory is left.
  auto fits = [&] {
    const std::size_t after = unread() + piece.size();
    if (unread() == 0) {
      (void)lease_.try_cover(after);
      return true;
    }
    // With streaming's 1 MiB bound, 900 KiB unread and a 200 KiB piece, after is 1100 KiB and the
    // transfer waits for the reader.
    if (after > bound_) return false;
    if (lease_.try_cover(after)) return true;
    // Within the bound but the lease could not grow: recorded so the reader can tell memory from
    // size as the cause.
    memory_short_ = true;
    return false;
  };
  while (!cancelled_ && !fits()) {
    // Lets settle report full while the transfer waits here; cleared when the loop ends because
    // the piece fits or the reader cancelled.
    full_ = true;
    ready_.notify_one();
    // A reader that takes nothing for kPipeWait makes the transfer give up: false stops it.
    if (!space_.wait_for(lock, kPipeWait, [&] { return cancelled_ || fits(); })) return false;
  }
  full_ = false;
  if (cancelled_) return false;
  const bool was_empty = unread() == 0;
  buffer_.append(piece);
  moved_ = std::chrono::steady_clock::now();
  // Only the empty-to-nonempty step wakes the reader, since next() waits on ready_ only when
  // nothing is unread.
  if (was_empty) ready_.notify_one();
  return true;
}

void UpstreamPipe::finish(cms::HttpResult<cms::ResponseHead> result) {
  if (copy_) {
    std::optional<std::string> failure;
    if (!result) failure = result.error().text;
    bool unwanted = false;
    {
      std::lock_guard lock(mutex_);
      unwanted = unwanted_;
    }
    // Stopped for want of readers, or cut midway: what came is kept, and the rest asked later.
    if (copying_ && failure && (unwanted || result.error().stage == cms::HttpError::Stage::Body))
      copy_->pause(std::move(*failure), !unwanted);
    else if (copying_)
      copy_->end(std::move(failure));
    else if (!head_)  // no head came: the copy never began
      copy_->fail(failure.value_or("upstream: no answer"));
  }
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  // Woken after result_ is set, so a reader in settle or next sees the end.
  ready_.notify_one();
}

bool UpstreamPipe::abandoned(bool others_wait) {
  std::lock_guard lock(mutex_);
  // Without a copy, only a cancelled reader stops the transfer.
  if (!copying_) return cancelled_;
  if (copy_->silent_for(silence_)) return true;
  // unwanted_ latches: it is never cleared, so later calls keep returning true and finish pauses
  // the copy rather than ending it.
  if (copy_->unread_for(silence_) || (others_wait && copy_->unread_for(kYieldGrace))) unwanted_ = true;
  return unwanted_;
}

Task<UpstreamPipe::State> UpstreamPipe::settle() {
  for (;;) {
    std::chrono::steady_clock::duration quiet{};
    {
      std::lock_guard lock(mutex_);
      // Order matters: copied is checked before finished, so a copy that already ended still
      // reports copied; full covers both a transfer waiting for space and a head that streams from
      // its first byte.
      if (copying_) co_return State::copied;
      if (result_) co_return State::finished;
      if (full_ || streams_now_) co_return State::full;
      quiet = std::chrono::steady_clock::now() - moved_;
    }
    // Cancellation of the awaiting task is polled on each round.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return State::gone;
    // With silence 60 s and the last head or piece 45 s ago, the wait below lasts 15 s; at 60 s or
    // more settle gives up with waiting.
    if (quiet >= silence_) co_return State::waiting;
    // Pieces added to a held body wake nobody: look again when the silence would be up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silence_ - quiet);
    (void)co_await ready_.wait_for(std::max(left, std::chrono::milliseconds(1)));
  }
}

bool UpstreamPipe::has_head() {
  std::lock_guard lock(mutex_);
  return head_.has_value();
}

cms::ResponseHead UpstreamPipe::head() {
  std::lock_guard lock(mutex_);
  // An empty head when none has come.
  return head_.value_or(cms::ResponseHead{});
}

bool UpstreamPipe::memory_short() {
  std::lock_guard lock(mutex_);
  return memory_short_;
}

std::string UpstreamPipe::take_all(AnswerMemory::Lease& lease) {
  std::string taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(buffer_, {});
    // Drops the prefix next() already handed out, so only unread bytes are returned; the lease
    // moves to the caller, leaving this pipe none.
    taken.erase(0, std::exchange(taken_, 0));
    lease = std::move(lease_);
  }
  // A transfer waiting for space now finds an empty buffer, which always takes its piece.
  space_.notify_all();
  return taken;
}

void UpstreamPipe::stream() {
  {
    std::lock_guard lock(mutex_);
    // Lowers the bound from kProxyBodyLimit to kStreamAhead; the waiting transfer is woken to test
    // its piece against the new bound.
    bound_ = kStreamAhead;
  }
  space_.notify_all();
}

Task<std::expected<std::string, std::string>> UpstreamPipe::next() {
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
      // The result is looked at only when nothing is unread, so buffered bytes go out before the
      // end or the error.
      if (result_) {
        if (!*result_) co_return std::unexpected(result_->error().text);
        co_return std::string();
      }
    }
    // Waits at most silence_; a timeout ends the body with an error.
    if (!co_await ready_.wait_for(silence_)) co_return std::unexpected(std::string("upstream stalled"));
  }
}

void UpstreamPipe::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  // Wakes a transfer blocked in on_chunk, which sees cancelled_ and returns false.
  space_.notify_all();
}

std::shared_ptr<UpstreamPipe> start_upstream(shell::Runtime& rt, const cms::Client& client, UpstreamFetch fetch,
                                             std::unique_ptr<BridgeFetches::Call> place,
                                             shell::Semaphore::Permit permit, AnswerMemory::Lease lease) {
  cms::Request request =
      cms::Request::get(std::move(fetch.url)).header("User-Agent", std::string(kProxyUserAgent));
  if (fetch.range) request.header("Range", *fetch.range);
  // A copy adds its own headers after User-Agent and Range.
  if (fetch.copy)
    for (auto& [name, value] : fetch.copy->fetch_headers()) request.header(std::move(name), std::move(value));
  auto pipe = std::make_shared<UpstreamPipe>(std::move(lease), fetch.silence, std::move(fetch.copy));
  request.guard = std::move(fetch.guard);
  // Raw pointers: the job below owns the pipe, the place and this request together, so both
  // outlive every call the client makes to this callback.
  request.abandoned = [p = pipe.get(), at = place.get()] { return p->abandoned(at && at->others_wait()); };
  auto job = [pipe, client, request = std::move(request), place = std::move(place),
              permit = std::move(permit)] {
    try {
      auto result = client.send_streaming(
          request,
          [&](const cms::ResponseHead& head) {
            pipe->on_head(head);
            // The head is always accepted; whether the body is held, streamed or copied is decided
            // in on_head.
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

}  // namespace server
