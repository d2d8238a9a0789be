/*
 * Carries one upstream body into a cache file while readers read it, and keeps one such copy per
 * cache key. The fill thread calls begin, then append for each piece, then end, pause or fail;
 * each step changes phase_ and arrived_ under mutex_ and wakes moved_, on which read and judged
 * wait. finish is the one way out of pending, filling or paused: it unlinks the temporary file,
 * returns the reserved room to the cache and calls ended. ProxyCopies passes an ended callback
 * that drops the copy from its table and notes a midway failure. A paused copy is resumed by the
 * first reader that needs bytes it lacks, through the resume callback.
 */
#include "server/proxy_copy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/byte_ranges.h"
#include "server/proxy_rewrite.h"
#include "server/proxy_upstream.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// A body as the transfer hands it over (no coding but chunks is undone), that is not rewritten
// and comes with its length: what a copy can hold and serve ranges of before it is whole.
std::optional<std::uint64_t> copyable_length(const cms::ResponseHead& head, std::string_view content_type) {
  // A zero announced length also yields nullopt, so begin declines that body as it would one that
  // is not a 200.
  if (head.status != 200 || head.header("Transfer-Encoding") || is_rewritten_type(content_type)) return std::nullopt;
  const std::uint64_t n = head.announced_length();
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// paths_ is built from key_, not key: key was already moved into key_, and the members are
// initialised in their declared order (cache_, key_, paths_).
GrowingCopy::GrowingCopy(ProxyCache& cache, std::string key, std::function<void(const GrowingCopy*)> ended)
    : cache_(cache), key_(std::move(key)), paths_(entry_paths(cache.dir(), key_)), ended_(std::move(ended)) {}

// A part_ still set here belongs to a copy that never went through finish, for example one
// prepared but never begun, so its file is removed and any reserved room is returned.
GrowingCopy::~GrowingCopy() {
  if (!part_.empty()) ::unlink(part_.c_str());
  release_room();
}

// Swapping reserved_ to zero under the lock means the cache gets the bytes back once, though end,
// finish and the destructor may each call this. The cache is called with mutex_ not held.
void GrowingCopy::release_room() {
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    bytes = std::exchange(reserved_, 0);
  }
  if (bytes > 0) cache_.release(bytes);
}

// prepare_mutex_ lets only one caller, an early prepare or the one in begin, make the file; the
// phase check returns at once when it is made already or the copy has ended.
void GrowingCopy::prepare() {
  std::lock_guard setting_up(prepare_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (prepared_ || phase_ != Phase::pending) return;
  }
  (void)cache_.held();  // the cache's count is read now, not when the head is in
  std::error_code ec;
  fs::create_directories(cache_.dir(), ec);
  const fs::path part = temporary_beside(paths_.body);
  // O_EXCL with O_NOFOLLOW fails rather than open a name that exists already, a link included.
  OpenFile file(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  // errno is read right after open, before another call can change it.
  const std::string error = file.get() < 0 ? std::string("cache copy: ") + std::strerror(errno) : std::string();
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    prepared_ = true;
    late = phase_ != Phase::pending;  // ended meanwhile: the file is not wanted
    if (!late) {
      unmade_ = error;
      if (file.get() >= 0) part_ = part;
      file_ = std::move(file);
    }
  }
  // In the late case the file was not moved into file_, so the local OpenFile closes it when it
  // goes out of scope.
  if (late && file.get() >= 0) ::unlink(part.c_str());
}

void GrowingCopy::renew(Stale stale) {
  std::lock_guard lock(mutex_);
  stale_ = std::move(stale);
}

// A resumed transfer asks for everything from arrived_ on: with 65536 bytes of the body in, the
// header is "Range: bytes=65536-". A weak ETag is not used for If-Range, so last_modified is sent
// in its place. Conditional headers go only while pending, that is before any body was taken.
std::vector<std::pair<std::string, std::string>> GrowingCopy::fetch_headers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> headers;
  if (resuming_) {
    headers.emplace_back("Range", fmt::format("bytes={}-", arrived_));
    // Only the body begun may go on: a changed one comes whole, and the copy fails.
    if (!validators_.etag.empty() && !validators_.etag.starts_with("W/"))
      headers.emplace_back("If-Range", validators_.etag);
    else if (!validators_.last_modified.empty())
      headers.emplace_back("If-Range", validators_.last_modified);
  } else if (stale_ && phase_ == Phase::pending) {
    if (!stale_->meta.validators.etag.empty()) headers.emplace_back("If-None-Match", stale_->meta.validators.etag);
    if (!stale_->meta.validators.last_modified.empty())
      headers.emplace_back("If-Modified-Since", stale_->meta.validators.last_modified);
  }
  return headers;
}

bool GrowingCopy::asks_about_stale() const {
  std::lock_guard lock(mutex_);
  return stale_.has_value();
}

void GrowingCopy::on_resume(std::function<void(std::shared_ptr<GrowingCopy>)> resume) {
  std::lock_guard lock(mutex_);
  resume_ = std::move(resume);
}

// The state is snapshotted under the lock and judged outside it. Three cases, in order: a resumed
// transfer; a 304 for a copy that asked about a stale entry; otherwise a fresh head that must be
// copyable and fit the cache's room.
bool GrowingCopy::begin(const cms::ResponseHead& head, std::string content_type) {
  const Validators validators = validators_of(head);
  std::optional<Stale> stale;
  bool resuming = false;
  std::uint64_t have = 0, whole = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::pending) stale = stale_;
    resuming = resuming_;
    have = arrived_;
    whole = length_;
  }
  if (resuming) {
    // Exactly the rest of the body begun, or nothing.
    const std::optional<ContentRange> part = read_content_range(head.header("Content-Range").value_or(""));
    // With have 65536 and whole 1048576, only a 206 with "bytes 65536-1048575/1048576" is taken;
    // any other answer fails the copy.
    if (head.status != 206 || !part || part->range.first != have || part->range.last + 1 != whole ||
        part->size != whole) {
      finish(Phase::failed, "upstream: the rest of the copy did not come as asked");
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::filling;
      resuming_ = false;
      // run_start_ is reset, so kCutProgress is counted only over this transfer's bytes.
      run_start_ = arrived_;
      last_move_ = std::chrono::steady_clock::now();
    }
    moved_.notify_waiters();
    return true;
  }
  // stale is set only while pending. Whatever the outcome, begin returns false, so the caller does
  // not stream this answer as a copy.
  if (stale && head.status == 304) {
    if (renew_entry(cache_, key_, *stale, validators)) {
      finish(Phase::renewed, {});
    } else {
      finish(Phase::failed, "cache copy: the entry could not be renewed");
    }
    return false;
  }
  const std::optional<std::uint64_t> length = copyable_length(head, content_type);
  // One that would pass the cache's bound, with the copies that fill beside it, is never kept:
  // it goes to its reader alone.
  if (!length || !cache_.reserve(*length)) {
    finish(Phase::declined, {});
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // reserved_ is set only after reserve succeeded, so release_room gives back exactly what was
    // reserved.
    reserved_ = *length;
  }
  // When the file was prepared already this returns at once; a file that could not be made fails
  // the copy with the saved error.
  prepare();
  std::string unmade;
  {
    std::lock_guard lock(mutex_);
    if (file_.get() < 0) unmade = unmade_;
  }
  if (!unmade.empty()) {
    finish(Phase::failed, std::move(unmade));
    return false;
  }
  {
    // All of these are set under one lock together with phase filling, so a reader that sees
    // filling also sees the length, type and range support.
    std::lock_guard lock(mutex_);
    ranges_ = serves_ranges(head);
    content_type_ = std::move(content_type);
    validators_ = validators;
    began_ = true;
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
    // length_ never drops below arrived_, so the subtraction does not wrap: with a length of 100
    // and 90 arrived, a piece of 20 fails the copy. The -2 marks this case so that finish, which
    // takes mutex_ itself, runs after the lock is released.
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
    // pwrite at an explicit offset leaves the descriptor's position alone, so readers can pread
    // the same fd meanwhile. Short writes loop, EINTR retries, and a zero return is reported as
    // ENOSPC.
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
    // arrived_ moves only after every byte of the piece is on disk, so a reader never preads
    // beyond what was written.
    arrived_ += piece.size();
    last_move_ = std::chrono::steady_clock::now();
  }
  moved_.notify_waiters();
  return true;
}

void GrowingCopy::end(std::optional<std::string> failure) {
  std::uint64_t arrived = 0, length = 0;
  std::string type;
  Validators validators;
  {
    std::lock_guard lock(mutex_);
    // A paused copy, or one already finished, ignores end.
    if (phase_ != Phase::filling) return;
    arrived = arrived_;
    length = length_;
    type = content_type_;
    validators = validators_;
  }
  if (failure) return finish(Phase::failed, *failure);
  if (arrived != length) return finish(Phase::failed, "upstream body: shorter than announced");
  // The readers keep the open file; the name moves into place, then the record, counted as
  // the entry it now is.
  release_room();
  std::error_code ec;
  // When the rename fails, part_ stays set, so finish unlinks the file and no record is written;
  // readers still read through the open descriptor.
  fs::rename(part_, paths_.body, ec);
  if (!ec) {
    {
      std::lock_guard lock(mutex_);
      part_.clear();
    }
    // The record is written only once the body is in place, so a reader that finds the record
    // finds the body with it.
    if (write_record(paths_.meta, type, 200, validators)) cache_.stored(key_);
  }
  finish(Phase::complete, {});
}

void GrowingCopy::fail(std::string cause) { finish(Phase::failed, std::move(cause)); }

// The caller holds mutex_. When cut, 40960 bytes since run_start_ are below kCutProgress (65536),
// so the copy fails instead of pausing.
bool GrowingCopy::may_pause_locked(std::uint64_t progress) const {
  return phase_ == Phase::filling && ranges_ && arrived_ >= run_start_ + progress && arrived_ < length_;
}

// A cleared cause marks that the copy paused; a cause still set means it fails. resuming_ is
// false, so the next reader that needs bytes asks for the rest.
void GrowingCopy::pause(std::string cause, bool cut) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::filling) return;
    if (may_pause_locked(cut ? kCutProgress : 1)) {
      phase_ = Phase::paused;
      resuming_ = false;
      last_move_ = std::chrono::steady_clock::now();
      cause.clear();
    }
  }
  if (!cause.empty()) return finish(Phase::failed, std::move(cause));
  // Readers waiting for bytes it has not got ask for the rest.
  moved_.notify_waiters();
}

void GrowingCopy::wanted() {
  std::lock_guard lock(mutex_);
  wanted_at_ = std::chrono::steady_clock::now();
}

bool GrowingCopy::failed_midway() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::failed && began_;
}

// Only pending, filling or paused copies are finished; later calls return at once, so ended runs
// at most once per copy. The lock is released before the unlink, the room, the wake-up and ended.
void GrowingCopy::finish(Phase phase, std::string cause) {
  fs::path part;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::pending && phase_ != Phase::filling && phase_ != Phase::paused) return;
    phase_ = phase;
    failure_ = std::move(cause);
    part = std::exchange(part_, {});  // a whole copy's was moved into place already
  }
  // Gone from the folder at once; readers holding the file read on what had arrived.
  if (!part.empty()) ::unlink(part.c_str());
  release_room();
  moved_.notify_waiters();
  if (ended_) ended_(this);
}

bool GrowingCopy::silent_for(std::chrono::milliseconds silence) const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() - last_move_ >= silence;
}

bool GrowingCopy::unread_for(std::chrono::milliseconds grace) const {
  std::lock_guard lock(mutex_);
  // Time counts from the later of the last reader leaving and the last wanted: a copy last read at
  // t=0 and wanted at t=400 is, at t=900 with 600 s of grace, unread for only 500 s, so this is
  // false.
  return readers_ == 0 && std::chrono::steady_clock::now() - std::max(unread_since_, wanted_at_) >= grace;
}

void GrowingCopy::reading_began() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

void GrowingCopy::reading_ended() {
  std::lock_guard lock(mutex_);
  // The check keeps the count from going below zero.
  if (readers_ > 0 && --readers_ == 0) unread_since_ = std::chrono::steady_clock::now();
}

GrowingCopy::Phase GrowingCopy::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

shell::Task<GrowingCopy::Phase> GrowingCopy::judged(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The subscription comes before the phase is read, so a change between the read and the wait
    // still wakes this loop. It returns once the phase leaves pending, or at the deadline with
    // pending.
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
    // Subscribing first means a piece appended after the check below still ends the wait.
    auto waiter = moved_.subscribe();
    std::size_t n = 0;
    int fd = -1;
    std::chrono::steady_clock::duration quiet{};
    std::function<void(std::shared_ptr<GrowingCopy>)> resume;
    bool stuck = false;
    {
      std::lock_guard lock(mutex_);
      if (arrived_ > offset) {
        // n is clamped both ways: with 10000 arrived, offset 4096 and max 16384, it is 5904. Bytes
        // that arrived are read even after the copy completed, through the same open file.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(arrived_ - offset, max));
        fd = file_.get();
      } else if (phase_ == Phase::failed) {
        co_return std::unexpected(failure_);
      } else if (phase_ == Phase::paused) {
        // Only the first reader to find the copy paused flags resuming_ and takes the callback;
        // setting last_move_ makes the silence count from this request.
        if (!resuming_) {
          resuming_ = true;
          last_move_ = std::chrono::steady_clock::now();
          resume = resume_;
          stuck = !resume;
        }
      } else if (phase_ != Phase::filling) {
        co_return std::unexpected(std::string("cache copy: nothing there"));
      }
      quiet = std::chrono::steady_clock::now() - last_move_;
    }
    // fail and resume are called with the lock released: fail goes through finish, which takes
    // mutex_.
    if (stuck) fail("cache copy: cannot go on");
    if (resume) resume(shared_from_this());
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
    // The wait is bounded by what is left of the silence: with 30 s of silence and 12 s quiet, it
    // waits at most 18 s.
    if (quiet >= silence) co_return std::unexpected(std::string("upstream stalled"));
    (void)co_await shell::WaitersNotifier::wait_for(std::move(waiter), silence - quiet);
  }
}

// The table is shared so the ended callbacks can hold it weakly; once ProxyCopies is gone they do
// nothing.
ProxyCopies::ProxyCopies() : table_(std::make_shared<Table>()) {}

// Copies are collected under the table lock but failed outside it, because fail leads to the ended
// callback, which takes the same table mutex.
void ProxyCopies::let_go_forgotten() const {
  std::vector<std::shared_ptr<GrowingCopy>> forgotten;
  {
    std::lock_guard lock(table_->mutex);
    for (const auto& [key, copy] : table_->copies)
      if (copy->phase() == GrowingCopy::Phase::paused && copy->unread_for(kPausedCopyLife)) forgotten.push_back(copy);
  }
  for (const auto& copy : forgotten) copy->fail("cache copy: nobody wants it any more");
}

std::pair<std::shared_ptr<GrowingCopy>, bool> ProxyCopies::join(ProxyCache& cache, const std::string& key) {
  // Sweeping first means a forgotten paused copy of this key is failed and dropped, and a new one
  // is made in its place.
  let_go_forgotten();
  std::lock_guard lock(table_->mutex);
  if (auto it = table_->copies.find(key); it != table_->copies.end()) return {it->second, false};
  std::weak_ptr<Table> table = table_;
  auto ended = [table, key](const GrowingCopy* copy) {
    const auto t = table.lock();
    if (!t) return;
    // This is read before the table lock is taken, so the copy's mutex is never waited on while
    // the table is held.
    const bool failed = copy->failed_midway();
    std::shared_ptr<GrowingCopy> last;  // let go outside the lock
    std::lock_guard lock(t->mutex);
    const auto it = t->copies.find(key);
    // The pointer check keeps an old copy's callback from erasing a newer copy under the same key.
    if (it != t->copies.end() && it->second.get() == copy) {
      last = std::move(it->second);
      t->copies.erase(it);
    }
    // Each failure after a head was in is timed for resting.
    if (failed) t->failures[key].push_back(std::chrono::steady_clock::now());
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
  return static_cast<std::size_t>(std::count_if(table_->copies.begin(), table_->copies.end(), [](const auto& c) {
    return c.second->phase() != GrowingCopy::Phase::paused;
  }));
}

bool ProxyCopies::resting(const std::string& key) const {
  std::lock_guard lock(table_->mutex);
  const auto now = std::chrono::steady_clock::now();
  // Old failures are forgotten, so the map holds only the last few minutes' URLs.
  for (auto it = table_->failures.begin(); it != table_->failures.end();) {
    // Every key's old failures are pruned, not only this key's. Failures 100 s and 300 s ago make
    // the key rest; once the older one reaches 600 s, one is left and it no longer rests.
    std::erase_if(it->second, [&](auto at) { return now - at >= kFailedCopyRest; });
    it = it->second.empty() ? table_->failures.erase(it) : std::next(it);
  }
  const auto it = table_->failures.find(key);
  return it != table_->failures.end() && it->second.size() >= 2;
}

}  // namespace server
