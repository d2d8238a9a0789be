#pragma once
// Downloads streamed to a file. The answer's status is checked before any file is created; the
// body goes piece by piece (optionally hashed) to a temporary name beside the target and is
// flushed to disk; only commit_file puts it in place, so a reader, or a present check after a
// power cut, never finds a partial file under the target's name.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cms/http.h"

namespace fetch {

// dest with the extension of its name replaced by "part" ("index.html" -> "index.part"); a name
// without one, or whose only dot leads, gets ".part" appended ("slide" -> "slide.part").
std::filesystem::path part_path(const std::filesystem::path& dest);

struct StreamFailure {
  enum class Stage {
    send,    // no answer head (connection, time-out, bad URL): the client's text
    status,  // a status from 400 to 599: the client's status text
    create,  // the temporary file cannot be created: the system's text
    stream,  // the body broke off: the client's text; the temporary file is removed
    write,   // a write to the temporary file failed: the system's text; it is removed
    flush,   // flushing it to disk failed: the system's text; it is left in place
    bound,   // the body is (or is announced) longer than max_bytes: it is removed
  };
  Stage stage = Stage::send;
  std::string cause;
  std::optional<int> status;  // Stage::status
  bool refused = false;       // Stage::send: the request's AddressGuard kept it from an address
  std::uint64_t bytes = 0;    // Stage::bound: what was written before the stop
  int error = 0;              // Stage::write and Stage::flush: the errno (ENOSPC: the disk is full)
};

struct StreamOptions {
  bool md5 = false;                      // hash the body on the way
  std::function<bool(int status)> skip;  // true for a status whose body is not wanted
  std::function<void()> body_done;       // called once the whole body is written, before the flush
  std::uint64_t max_bytes = 0;           // the most a body may bring; 0: no bound
  // Asked with the announced length before the body, and with the length the body reaches
  // before each piece is written; false stops it as Stage::bound.
  std::function<bool(std::uint64_t bytes)> room;
};

// Lets at most limit downloads give their slot to the next one once their body is in and go on
// flushing beside it, so disk and network work overlap while both stay bounded.
class FlushAhead {
 public:
  explicit FlushAhead(std::size_t limit) : limit_(limit) {}
  // True when a place was free; the caller then calls leave() once its flush is over.
  bool enter();
  void leave();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> inside_{0};
};

struct Streamed {
  int status = 0;
  bool skipped = false;  // skip() took the status: nothing was created
  std::string md5;       // lower-case hex, with StreamOptions::md5
  std::uint64_t bytes = 0;
  std::uint64_t announced = 0;  // the Content-Length of the answer; 0 when none
};

// Blocking: sends request on client and writes the body to tmp (created or truncated once the
// head has arrived with an acceptable status), then flushes and closes it.
std::expected<Streamed, StreamFailure> stream_to_file(const cms::Client& client, const cms::Request& request,
                                                      const std::filesystem::path& tmp,
                                                      const StreamOptions& options = {});

// Blocking: renames a complete (flushed) tmp over dest; the system's text on failure (tmp stays).
std::expected<void, std::string> commit_file(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// Removes a file, ignoring a failure.
void discard_file(const std::filesystem::path& path);

// Blocking: creates dir with every missing parent; the system's text on failure.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

}  // namespace fetch
