#pragma once
// The content proxy's upstream fetch: one transfer on the blocking pool and the request's task
// that reads it through an UpstreamPipe. The transfer appends to the pipe's buffer and waits
// while it is full; the reader takes the buffer whole, or a piece at a time once it streams.
// What the buffer holds is paid from the memory for answers: when that is taken, the transfer
// runs no further ahead of its reader than one piece. A cancelled pipe (its reader is gone)
// stops the transfer at its next piece.
//
// A pipe given a cache copy (proxy_copy.h) offers it the head: a body the copy takes goes to
// the copy's file instead, at the host's pace, and the transfer then stops only when the copy
// fails, the host goes silent, or nobody wants the copy (no reader for the silence bound, or for
// kYieldGrace while another request waits for the host's place): the copy then pauses, to go on
// from where it stopped. A line cut midway pauses it too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cms/http.h"
#include "server/answer_memory.h"
#include "server/bridge_fetches.h"
#include "server/proxy_copy.h"
#include "shell/notify.h"
#include "shell/runtime.h"
#include "shell/semaphore.h"

namespace server {

using shell::Task;

// The desktop browser the proxy presents itself as upstream.
inline constexpr std::string_view kProxyUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
// A fill nobody reads for this long gives its place to a request that waits for one.
inline constexpr std::chrono::milliseconds kYieldGrace{1000};
// A body longer than this (or announced so) is never held in memory whole.
inline constexpr std::size_t kProxyBodyLimit = std::size_t{32} << 20;

class UpstreamPipe {
 public:
  // silence: the longest the reading side waits for the transfer to bring anything.
  UpstreamPipe(AnswerMemory::Lease lease, std::chrono::milliseconds silence, std::shared_ptr<GrowingCopy> copy);

  // Transfer side.
  void on_head(const cms::ResponseHead& head);
  bool on_chunk(std::string_view piece);
  void finish(cms::HttpResult<cms::ResponseHead> result);
  // Whether the transfer should stop. others_wait: another request waits for this host's place.
  bool abandoned(bool others_wait);

  // Reading side.
  // finished: the transfer ended; full: it holds more than memory may (or it will, as
  // announced, or it is a part that streams from its first byte); copied: the body goes to the
  // cache copy; waiting: nothing came (no head, no piece) for the silence bound; gone: the
  // request was cancelled (its client left) first.
  enum class State { waiting, finished, full, copied, gone };
  Task<State> settle();

  bool has_head();
  // Read once settle() has returned finished.
  const cms::HttpResult<cms::ResponseHead>& result() const { return *result_; }
  // Read once settle() has returned full or copied: the body only flows after the head.
  cms::ResponseHead head();
  // Whether the buffer stopped growing for want of memory rather than for its size.
  bool memory_short();
  // The whole body once the transfer has finished, with what it holds of the memory for answers.
  std::string take_all(AnswerMemory::Lease& lease);
  // From now on the transfer runs only a little ahead of the reader.
  void stream();
  // The next piece; empty at the end of a complete body.
  Task<std::expected<std::string, std::string>> next();

  // The reader is gone. A copy's transfer goes on.
  void cancel();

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
  bool streams_now_ = false;
  bool cancelled_ = false;
  std::shared_ptr<GrowingCopy> copy_;  // offered the head
  bool copying_ = false;
  bool unwanted_ = false;  // the copy's transfer stopped because nobody wanted it
  std::optional<cms::ResponseHead> head_;
  std::optional<cms::HttpResult<cms::ResponseHead>> result_;
};

// Cancels the transfer when the request's task leaves it behind.
struct PipeOwner {
  std::shared_ptr<UpstreamPipe> pipe;
  PipeOwner(std::shared_ptr<UpstreamPipe> p = nullptr) : pipe(std::move(p)) {}
  PipeOwner(PipeOwner&&) = default;
  PipeOwner& operator=(PipeOwner&&) = delete;
  ~PipeOwner() {
    if (pipe) pipe->cancel();
  }
};

// The Content-Type as it may be passed on: the upstream's when it is visible ASCII (and tabs),
// "application/octet-stream" otherwise.
std::string upstream_content_type(const cms::ResponseHead& head);

// The ETag and Last-Modified the host sent, each when it is visible ASCII (else left out).
Validators validators_of(const cms::ResponseHead& head);

// Whether the host said it serves ranges of the body (Accept-Ranges: bytes).
bool serves_ranges(const cms::ResponseHead& head);

// The length of a body that comes as it was sent (the transfer decodes no coding but chunks).
std::optional<std::uint64_t> streamed_length(const cms::ResponseHead& head);

// The URL as libcurl takes it: bytes a URL cannot hold literally in its path or query are
// percent-encoded (the router has decoded the path), as a browser's URL parser would.
std::string sendable_url(std::string_view url);

struct UpstreamFetch {
  std::string url;
  std::shared_ptr<const cms::AddressGuard> guard;
  std::optional<std::string> range;      // passed on as it stands
  std::shared_ptr<GrowingCopy> copy;     // offered the answer, when set
  std::chrono::milliseconds silence{60'000};
};

// Starts the transfer on the blocking pool. place and permit: the host's upstream place and the
// proxy's share of the blocking pool, both held until the transfer ends.
std::shared_ptr<UpstreamPipe> start_upstream(shell::Runtime& rt, const cms::Client& client, UpstreamFetch fetch,
                                             std::unique_ptr<BridgeFetches::Call> place,
                                             shell::Semaphore::Permit permit, AnswerMemory::Lease lease);

}  // namespace server
