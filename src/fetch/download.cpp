#include "fetch/download.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/digest.h"

namespace fetch {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the close's errno, or 0.
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_ = -1;
};

// Writes all of bytes; 0 or the errno. A write that takes nothing counts as a failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Asks the kernel to start writing [from, to) out now, so the flush before the rename finds
// little left to write. Only a hint: the flush reports any failure.
void start_write_back(int fd, std::uint64_t from, std::uint64_t to) {
  if (fd >= 0 && to > from)
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// Write-back of a long body starts every this many bytes while it streams.
constexpr std::uint64_t kWriteBackStep = 4 << 20;

}  // namespace

fs::path part_path(const fs::path& dest) {
  const std::string name = dest.filename().string();
  const std::size_t dot = name.rfind('.');
  fs::path out = dest;
  if (dot == std::string::npos || dot == 0)
    out.replace_filename(name + ".part");
  else
    out.replace_filename(name.substr(0, dot) + ".part");
  return out;
}

std::expected<Streamed, StreamFailure> stream_to_file(const cms::Client& client, const cms::Request& request,
                                                      const fs::path& tmp, const StreamOptions& options) {
  using Stage = StreamFailure::Stage;
  Streamed out;
  std::uint64_t written_back = 0;  // write-back has been started below this offset
  std::optional<StreamFailure> failure;
  UniqueFd fd;
  std::optional<util::Md5> md5;
  if (options.md5) md5.emplace();

  auto on_head = [&](const cms::ResponseHead& head) {
    out.status = head.status;
    out.announced = head.announced_length();
    if (options.skip && options.skip(head.status)) {
      out.skipped = true;
      return false;
    }
    if (auto bad = cms::status_error(head)) {
      failure = StreamFailure{Stage::status, std::move(bad->text), head.status};
      return false;
    }
    if (options.max_bytes > 0 && head.announced_length() > options.max_bytes) {
      failure = StreamFailure{Stage::bound, "announced longer than the bound", {}};
      return false;
    }
    if (options.room && head.announced_length() > 0 && !options.room(head.announced_length())) {
      failure = StreamFailure{Stage::bound, "no room for the announced length", {}};
      return false;
    }
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
      failure = StreamFailure{Stage::create, errno_text(errno), {}};
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (options.max_bytes > 0 && out.bytes + piece.size() > options.max_bytes) {
      failure = StreamFailure{Stage::bound, "longer than the bound", {}};
      failure->bytes = out.bytes;
      return false;
    }
    if (options.room && !options.room(out.bytes + piece.size())) {
      failure = StreamFailure{Stage::bound, "no room", {}};
      failure->bytes = out.bytes;
      return false;
    }
    if (md5) md5->update(piece);
    if (int err = write_all(fd.get(), piece)) {
      failure = StreamFailure{Stage::write, errno_text(err), {}};
      failure->error = err;
      return false;
    }
    out.bytes += piece.size();
    if (out.bytes - written_back >= kWriteBackStep) {
      start_write_back(fd.get(), written_back, out.bytes);
      written_back = out.bytes;
    }
    return true;
  };

  auto head = client.send_streaming(request, on_head, on_chunk);
  if (!failure && !head) {
    failure = StreamFailure{head.error().stage == cms::HttpError::Stage::Body ? Stage::stream : Stage::send,
                            head.error().text, head.error().status, head.error().refused};
  }
  if (failure) {
    const bool created = static_cast<bool>(fd);
    fd.reset();
    if (created && failure->stage != Stage::flush) discard_file(tmp);
    return std::unexpected(std::move(*failure));
  }
  if (out.skipped) return out;
  start_write_back(fd.get(), written_back, out.bytes);
  if (options.body_done) options.body_done();
  if (!fd) {
    // No head reached our callback: treat it as an answer without a body.
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(StreamFailure{Stage::create, errno_text(errno), {}});
  }
  // On disk before the rename, so a present check after a power cut never keeps a short file.
  if (::fdatasync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    StreamFailure failed{Stage::flush, errno_text(err), {}};
    failed.error = err;
    return std::unexpected(std::move(failed));
  }
  if (int err = fd.reset()) return std::unexpected(StreamFailure{Stage::flush, errno_text(err), {}});
  if (md5) out.md5 = md5->final();
  return out;
}

std::expected<void, std::string> commit_file(const fs::path& tmp, const fs::path& dest) {
  // The data was flushed before: a power cut may undo the rename (the next pass fetches the file
  // again) but never leave a short file under dest. Flushing the folder too would halve throughput.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

bool FlushAhead::enter() {
  std::size_t now = inside_.load();
  while (now < limit_)
    if (inside_.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

void FlushAhead::leave() { inside_.fetch_sub(1); }

void discard_file(const fs::path& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace fetch
