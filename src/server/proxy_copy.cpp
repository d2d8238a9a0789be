#include "server/proxy_copy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "server/proxy_rewrite.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// A body as the transfer hands it over (no coding but chunks is undone), that is not rewritten
// and comes with its length: what a copy can hold and serve ranges of before it is whole.
std::optional<std::uint64_t> copyable_length(const cms::ResponseHead& head, std::string_view content_type) {
  if (head.status != 200 || head.header("Transfer-Encoding") || is_rewritten_type(content_type)) return std::nullopt;
  const std::uint64_t n = head.announced_length();
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

GrowingCopy::GrowingCopy(ProxyCache& cache, std::string key, std::function<void(const GrowingCopy*)> ended)
    : cache_(cache), key_(std::move(key)), paths_(entry_paths(cache.dir(), key_)), ended_(std::move(ended)) {}

GrowingCopy::~GrowingCopy() {
  if (!part_.empty()) ::unlink(part_.c_str());
}

bool GrowingCopy::begin(const cms::ResponseHead& head, std::string content_type) {
  const std::optional<std::uint64_t> length = copyable_length(head, content_type);
  // One that alone would pass the cache's bound is never kept: it goes to its reader alone.
  if (!length || *length > cache_.bound_now()) {
    finish(Phase::declined, {});
    return false;
  }
  std::error_code ec;
  fs::create_directories(cache_.dir(), ec);
  const fs::path part = temporary_beside(paths_.body);
  OpenFile file(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (file.get() < 0) {
    finish(Phase::failed, std::string("cache copy: ") + std::strerror(errno));
    return false;
  }
  const std::string ranges = head.header("Accept-Ranges").value_or("");
  {
    std::lock_guard lock(mutex_);
    ranges_ = ranges.size() == 5 && std::equal(ranges.begin(), ranges.end(), "bytes", [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    file_ = std::move(file);
    part_ = part;
    content_type_ = std::move(content_type);
    length_ = *length;
    phase_ = Phase::filling;
    last_move_ = std::chrono::steady_clock::now();
  }
  moved_.notify_waiters();
  return true;
}

bool GrowingCopy::append(std::string_view piece) {
  int fd = -1;
  std::uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::filling) return false;
    if (piece.size() > length_ - arrived_) {
      fd = -2;
    } else {
      fd = file_.get();
      at = arrived_;
    }
  }
  if (fd == -2) {
    finish(Phase::failed, "upstream body: longer than announced");
    return false;
  }
  // Only this thread writes, and only past what readers may read.
  std::size_t done = 0;
  while (done < piece.size()) {
    const ssize_t n = ::pwrite(fd, piece.data() + done, piece.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finish(Phase::failed, std::string("cache copy: ") + std::strerror(n < 0 ? errno : ENOSPC));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    arrived_ += piece.size();
    last_move_ = std::chrono::steady_clock::now();
  }
  moved_.notify_waiters();
  return true;
}

void GrowingCopy::end(std::optional<std::string> failure) {
  std::uint64_t arrived = 0, length = 0;
  std::string type;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::filling) return;
    arrived = arrived_;
    length = length_;
    type = content_type_;
  }
  if (failure) return finish(Phase::failed, *failure);
  if (arrived != length) return finish(Phase::failed, "upstream body: shorter than announced");
  // The readers keep the open file; the name moves into place, then the record.
  std::error_code ec;
  fs::rename(part_, paths_.body, ec);
  if (!ec) {
    {
      std::lock_guard lock(mutex_);
      part_.clear();
    }
    if (write_record(paths_.meta, type, 200)) cache_.stored(key_);
  }
  finish(Phase::complete, {});
}

void GrowingCopy::fail(std::string cause) { finish(Phase::failed, std::move(cause)); }

void GrowingCopy::finish(Phase phase, std::string cause) {
  fs::path part;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::complete || phase_ == Phase::failed || phase_ == Phase::declined) return;
    phase_ = phase;
    failure_ = std::move(cause);
    if (phase == Phase::failed) part = std::exchange(part_, {});
  }
  // Gone from the folder at once; readers holding the file read on what had arrived.
  if (!part.empty()) ::unlink(part.c_str());
  moved_.notify_waiters();
  if (ended_) ended_(this);
}

bool GrowingCopy::silent_for(std::chrono::milliseconds silence) const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() - last_move_ >= silence;
}

bool GrowingCopy::unread_for(std::chrono::milliseconds grace) const {
  std::lock_guard lock(mutex_);
  return readers_ == 0 && std::chrono::steady_clock::now() - unread_since_ >= grace;
}

void GrowingCopy::reading_began() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

void GrowingCopy::reading_ended() {
  std::lock_guard lock(mutex_);
  if (readers_ > 0 && --readers_ == 0) unread_since_ = std::chrono::steady_clock::now();
}

GrowingCopy::Phase GrowingCopy::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

shell::Task<GrowingCopy::Phase> GrowingCopy::judged(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto waiter = moved_.subscribe();
    const Phase now = phase();
    const auto left = until - std::chrono::steady_clock::now();
    if (now != Phase::pending || left <= std::chrono::steady_clock::duration::zero()) co_return now;
    (void)co_await shell::WaitersNotifier::wait_for(std::move(waiter), left);
  }
}

std::uint64_t GrowingCopy::length() const {
  std::lock_guard lock(mutex_);
  return length_;
}

std::string GrowingCopy::content_type() const {
  std::lock_guard lock(mutex_);
  return content_type_;
}

bool GrowingCopy::host_serves_ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

std::uint64_t GrowingCopy::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

std::string GrowingCopy::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

shell::Task<std::expected<std::string, std::string>> GrowingCopy::read(std::uint64_t offset, std::size_t max,
                                                                       std::chrono::milliseconds silence) {
  for (;;) {
    auto waiter = moved_.subscribe();
    std::size_t n = 0;
    int fd = -1;
    std::chrono::steady_clock::duration quiet{};
    {
      std::lock_guard lock(mutex_);
      if (arrived_ > offset) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(arrived_ - offset, max));
        fd = file_.get();
      } else if (phase_ == Phase::failed) {
        co_return std::unexpected(failure_);
      } else if (phase_ != Phase::filling) {
        co_return std::unexpected(std::string("cache copy: nothing there"));
      }
      quiet = std::chrono::steady_clock::now() - last_move_;
    }
    if (fd >= 0) {
      // Just written, so the page cache holds it: read in place.
      std::string piece(n, '\0');
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(fd, piece.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) co_return std::unexpected(std::string("cache copy: read failed"));
        got += static_cast<std::size_t>(r);
      }
      co_return piece;
    }
    if (quiet >= silence) co_return std::unexpected(std::string("upstream stalled"));
    (void)co_await shell::WaitersNotifier::wait_for(std::move(waiter), silence - quiet);
  }
}

ProxyCopies::ProxyCopies() : table_(std::make_shared<Table>()) {}

std::pair<std::shared_ptr<GrowingCopy>, bool> ProxyCopies::join(ProxyCache& cache, const std::string& key) {
  std::lock_guard lock(table_->mutex);
  if (auto it = table_->copies.find(key); it != table_->copies.end()) return {it->second, false};
  std::weak_ptr<Table> table = table_;
  auto ended = [table, key](const GrowingCopy* copy) {
    const auto t = table.lock();
    if (!t) return;
    std::shared_ptr<GrowingCopy> last;  // let go outside the lock
    std::lock_guard lock(t->mutex);
    const auto it = t->copies.find(key);
    if (it != t->copies.end() && it->second.get() == copy) {
      last = std::move(it->second);
      t->copies.erase(it);
    }
  };
  auto copy = std::make_shared<GrowingCopy>(cache, key, std::move(ended));
  table_->copies.emplace(key, copy);
  return {copy, true};
}

std::shared_ptr<GrowingCopy> ProxyCopies::find(const std::string& key) const {
  std::lock_guard lock(table_->mutex);
  const auto it = table_->copies.find(key);
  return it == table_->copies.end() ? nullptr : it->second;
}

std::size_t ProxyCopies::filling() const {
  std::lock_guard lock(table_->mutex);
  return table_->copies.size();
}

}  // namespace server
