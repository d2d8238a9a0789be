#pragma once
// The cache copy of one upstream answer while it arrives: one fetch writes it to a file in the
// cache folder, and any number of readers read it meanwhile, each waiting only for the bytes it
// asks for. A copy that arrived whole, exactly as long as announced, becomes the cache entry
// (its body moved into place, then its record); one that failed is removed, and a reader that
// still needs bytes of it fails, so a cut copy is never served as whole. Readers never slow the
// fill: it writes to disk as fast as the host sends; but one that nobody has read for the
// silence bound stops, so a page that left does not hold an upstream place for hours.
//
// Only a 200 with a known length, no transfer coding, a type that is not rewritten and a size
// within the cache's bound is copied; any other answer is declined and goes to the one request
// that started its fetch, as before. ProxyCopies holds one copy per cache key at a time; each
// fill holds an upstream place, so their number is bounded by the places.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cms/http.h"
#include "server/proxy_cache.h"
#include "server/proxy_entry.h"
#include "shell/notify.h"
#include "shell/runtime.h"

namespace server {

// A paused fill nobody wants for this long is given up, its copy removed.
inline constexpr std::chrono::seconds kPausedCopyLife{600};
// A fill whose line was cut goes on later only when it brought this much since it (re)started.
inline constexpr std::uint64_t kCutProgress = std::uint64_t{64} << 10;
// A URL whose copy failed midway twice in this time is served from its host, turn by turn.
inline constexpr std::chrono::seconds kFailedCopyRest{600};

class GrowingCopy : public std::enable_shared_from_this<GrowingCopy> {
 public:
  // renewed: the host said the stale entry it was asked about is still its body. paused: the
  // fill gave its upstream place up (nobody read it, or its line was cut) and goes on from
  // where it stopped, with a range, when a reader needs bytes it has not got.
  enum class Phase { pending, filling, paused, complete, declined, failed, renewed };

  GrowingCopy(ProxyCache& cache, std::string key, std::function<void(const GrowingCopy*)> ended);
  GrowingCopy(const GrowingCopy&) = delete;
  GrowingCopy& operator=(const GrowingCopy&) = delete;
  ~GrowingCopy();

  // Before the fill starts: it asks the host whether the stale entry is still its body.
  void renew(Stale stale);
  bool asks_about_stale() const;
  // The headers the fill's next transfer sends: the validators when it renews; the range from
  // where it stopped (and If-Range) when it goes on.
  std::vector<std::pair<std::string, std::string>> fetch_headers() const;
  // Called, once per pause, when a reader needs bytes the paused fill has not got: it starts a
  // transfer that goes on from there (or fails the copy).
  void on_resume(std::function<void(std::shared_ptr<GrowingCopy>)> resume);

  // Blocking: makes the copy's file ready before its head comes, beside the connection's
  // set-up, so the first piece goes to the readers at once. begin() does it when nobody has.
  void prepare();

  // Fill side, blocking (the transfer's thread).
  // The head is in: true when the body is copied; false when it is declined (not a body for the
  // cache), the stale entry was renewed (a 304), or its file cannot be made (then the copy has
  // failed).
  bool begin(const cms::ResponseHead& head, std::string content_type);
  // A piece of the body; false once the copy takes no more (failed: more than announced, a
  // write error).
  bool append(std::string_view piece);
  // The transfer ended, with its failure if it failed. Every byte as announced: the entry.
  void end(std::optional<std::string> failure);
  // Failed before any head (no place, no answer): whoever waits is told.
  void fail(std::string cause);
  // The transfer stopped before the end: the copy keeps what it has and goes on later, when
  // the host serves ranges and this transfer brought something (a cut line: at least
  // kCutProgress, so a host that cuts every answer at once is not asked again and again);
  // otherwise it fails with cause.
  void pause(std::string cause, bool cut);
  // Whether nothing arrived for silence since the last piece (or the start).
  bool silent_for(std::chrono::milliseconds silence) const;
  // Whether no reader has held the copy for grace (since the start, or the last one left): a
  // fill nobody reads any more gives its upstream place back rather than run on for hours.
  bool unread_for(std::chrono::milliseconds grace) const;
  // A turn for the copy's URL came, wherever it reads: the fill is wanted.
  void wanted();
  // Whether the copy failed after its head had come (the host's fault, not a want of places).
  bool failed_midway() const;

  // Reader side.
  Phase phase() const;
  // Waits until the head has been judged (or the copy failed), at most timeout.
  shell::Task<Phase> judged(std::chrono::milliseconds timeout);
  // With the head in: the body's length and type.
  std::uint64_t length() const;
  std::string content_type() const;
  // Whether the host said it serves ranges of this body (Accept-Ranges: bytes).
  bool host_serves_ranges() const;
  // The bytes arrived so far.
  std::uint64_t arrived() const;
  // The failure's cause, once failed.
  std::string failure() const;
  // Up to max bytes from offset (< length), once some have arrived; waits for them while the
  // fill moves, and fails when it failed or brought nothing for silence.
  shell::Task<std::expected<std::string, std::string>> read(std::uint64_t offset, std::size_t max,
                                                            std::chrono::milliseconds silence);

  // A reader holds the copy from reading_began until reading_ended.
  void reading_began();
  void reading_ended();

  const std::string& key() const { return key_; }

 private:
  void finish(Phase phase, std::string cause);  // with mutex_ not held
  bool may_pause_locked(std::uint64_t progress) const;
  void release_room();  // with mutex_ not held

  ProxyCache& cache_;
  const std::string key_;
  const EntryPaths paths_;
  std::function<void(const GrowingCopy*)> ended_;
  mutable std::mutex mutex_;
  shell::WaitersNotifier moved_;  // any change: head, piece, end
  Phase phase_ = Phase::pending;
  OpenFile file_;
  std::filesystem::path part_;
  std::string content_type_;
  std::optional<Stale> stale_;
  Validators validators_;
  std::uint64_t length_ = 0;
  bool ranges_ = false;
  std::uint64_t arrived_ = 0;
  std::string failure_;
  std::chrono::steady_clock::time_point last_move_ = std::chrono::steady_clock::now();
  std::size_t readers_ = 0;
  std::chrono::steady_clock::time_point unread_since_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point wanted_at_ = std::chrono::steady_clock::now();
  bool began_ = false;           // a head was copied
  bool resuming_ = false;        // paused, and a transfer to go on was asked for
  std::uint64_t run_start_ = 0;  // arrived_ when the present transfer began
  std::uint64_t reserved_ = 0;   // counted against the cache's bound
  std::mutex prepare_mutex_;     // held while the file is made
  bool prepared_ = false;
  std::string unmade_;           // why the file could not be made
  std::function<void(std::shared_ptr<GrowingCopy>)> resume_;
};

// The copies that fill now, one per cache key.
class ProxyCopies {
 public:
  ProxyCopies();
  // key's copy that fills now (second: false), or a new one, pending, that the caller starts
  // filling (true).
  std::pair<std::shared_ptr<GrowingCopy>, bool> join(ProxyCache& cache, const std::string& key);
  // key's copy that fills now; none when there is none.
  std::shared_ptr<GrowingCopy> find(const std::string& key) const;
  // Copies whose fill runs or waits for its head (a paused one does not).
  std::size_t filling() const;
  // Whether key's copy failed midway twice within kFailedCopyRest: its turns then go to the host
  // on their own rather than start a whole fetch each time.
  bool resting(const std::string& key) const;

 private:
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<GrowingCopy>> copies;
    std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> failures;
  };
  // Fails the paused copies nobody has wanted for kPausedCopyLife (their files go with them).
  void let_go_forgotten() const;
  std::shared_ptr<Table> table_;
};

}  // namespace server
