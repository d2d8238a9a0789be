#include "server/static_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/byte_ranges.h"
#include "server/http_date.h"
#include "server/router.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace server {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads exactly n bytes at offset, or fails.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read: {}", std::strerror(errno)));
    }
    if (r == 0) return std::unexpected(std::string("read: the file became shorter"));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The n bytes at offset when the page cache holds them all; none when reading them would wait
// for the disk (or the file system cannot tell).
std::optional<std::string> read_cached(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    iovec piece{out.data() + got, n - got};
    ssize_t r = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset + got), RWF_NOWAIT);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Where a step may only use what the kernel has cached (on a task's thread), or may wait for
// the disk (on the blocking pool).
enum class Io { cached_only, may_block };

// What a cached-only step gives when it would have to wait for the disk.
struct WouldBlock {};

long openat2(int dir, const char* name, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, name, &how, sizeof(how));
}

// Without openat2 (before Linux 5.6): a final link is refused and the resolved path must lie
// under the folder's own.
Fd open_checking_resolved(const fs::path& root, const fs::path& relative) {
  Fd fd(::open((root / relative).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return fd;
  std::error_code ec;
  const fs::path resolved = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), ec);
  if (ec) return Fd();
  const fs::path base = fs::canonical(root, ec);
  if (ec) return Fd();
  const auto [end, rest] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  if (end != base.end()) return Fd();
  return fd;
}

// relative (empty: the folder itself) opened under root without following any link and without
// leaving the folder: a link planted in the folder answers like a missing file.
std::expected<Fd, WouldBlock> open_read_only(const fs::path& root, const fs::path& relative, Io io) {
  const std::uint64_t cached = io == Io::cached_only ? RESOLVE_CACHED : 0;
  // Not cached, or no openat2 here: only the pool can tell.
  auto would_block = [io] {
    return io == Io::cached_only && (errno == EAGAIN || errno == ENOSYS || errno == EINVAL || errno == EPERM);
  };
  const long dir = openat2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, cached);
  if (dir < 0) {
    if (would_block()) return std::unexpected(WouldBlock{});
    if (errno == ENOSYS) return open_checking_resolved(root, relative);
    return Fd();
  }
  const Fd folder(static_cast<int>(dir));
  const long fd = openat2(folder.get(), relative.empty() ? "." : relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK,
                          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | cached);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (would_block()) return std::unexpected(WouldBlock{});
  return Fd();
}

// The rest of a file range, one piece per call: read at once when the page cache holds it,
// otherwise on the blocking pool.
class FileStream final : public BodyStream {
 public:
  FileStream(shell::Runtime& rt, std::shared_ptr<Fd> fd, std::uint64_t offset, std::uint64_t remaining)
      : rt_(rt), fd_(std::move(fd)), offset_(offset), remaining_(remaining) {}

  Task<std::expected<std::string, std::string>> next() override {
    if (remaining_ == 0) co_return std::string();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kFileChunk));
    std::optional<std::string> cached = read_cached(fd_->get(), offset_, n);
    if (cached) {
      consume(n);
      co_return std::move(*cached);
    }
    auto job = [fd = fd_, offset = offset_, n] { return read_at(fd->get(), offset, n); };
    std::expected<std::string, std::string> piece = co_await rt_.blocking(std::move(job));
    if (piece) consume(n);
    co_return piece;
  }

  std::optional<FileSpan> file_span() const override { return FileSpan{fd_->get(), offset_, remaining_}; }
  void consume(std::uint64_t n) override {
    n = std::min(n, remaining_);
    offset_ += n;
    remaining_ -= n;
  }

 private:
  shell::Runtime& rt_;
  std::shared_ptr<Fd> fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

struct FileAsk {
  fs::path root;
  std::optional<fs::path> relative;
  std::string request_path;
  std::string query;
  std::optional<std::string> range;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_range;
};

Response not_found() { return empty_response(http::status::not_found); }

// Everything up to the first piece of the body. Cached-only, it gives WouldBlock as soon as a
// step would wait for the disk, and the caller starts again on the blocking pool.
std::expected<Response, WouldBlock> open_file(const FileAsk& ask, shell::Runtime& rt, Io io) {
  if (!ask.relative) return not_found();
  std::string name = ask.relative->empty() ? std::string() : ask.relative->filename().string();

  auto opened = open_read_only(ask.root, *ask.relative, io);
  if (!opened) return std::unexpected(opened.error());
  Fd fd = std::move(*opened);
  if (!fd) return not_found();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return not_found();
  if (S_ISDIR(st.st_mode)) {
    if (!ask.request_path.ends_with('/')) {
      // A path that begins with two slashes (or a slash and a backslash) would send the browser
      // to another host.
      std::string_view rest = ask.request_path;
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      std::string location = "/" + std::string(rest) + "/";
      if (!ask.query.empty()) location += "?" + ask.query;
      Response r = empty_response(http::status::temporary_redirect);
      r.head.set(http::field::location, location);
      return r;
    }
    name = "index.html";
    auto index = open_read_only(ask.root, *ask.relative / "index.html", io);
    if (!index) return std::unexpected(index.error());
    fd = std::move(*index);
    if (!fd || ::fstat(fd.get(), &st) != 0) return not_found();
  }
  if (!S_ISREG(st.st_mode)) return not_found();

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string last_modified = format_http_date(st.st_mtim.tv_sec);

  if (ask.if_modified_since) {
    auto since = parse_http_date(*ask.if_modified_since);
    if (since && st.st_mtim.tv_sec <= *since) {
      Response r(http::status::not_modified);
      r.head.set(http::field::last_modified, last_modified);
      return r;
    }
  }

  std::optional<std::string> range;
  if (ask.range && (!ask.if_range || *ask.if_range == last_modified)) range = ask.range;
  const RangePlan plan = plan_range(range, size);
  if (plan.status == 416) {
    Response u = plan.multipart ? text_response(http::status::range_not_satisfiable,
                                                "Cannot serve multipart range requests", "text/plain; charset=utf-8")
                                : empty_response(http::status::range_not_satisfiable);
    u.head.set(http::field::content_range, plan.content_range);
    return u;
  }
  Response r(plan.status == 206 ? http::status::partial_content : http::status::ok);
  r.head.set(http::field::last_modified, last_modified);
  r.head.set(http::field::accept_ranges, "bytes");
  if (plan.status == 206) r.head.set(http::field::content_range, plan.content_range);
  const std::uint64_t first = plan.offset, length = plan.length;
  r.head.set(http::field::content_type, content_type_for(name));
  r.head.set(http::field::content_length, std::to_string(length));

  // The first piece is read now: a small file needs no second trip to the pool.
  const std::size_t head_piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunk));
  if (io == Io::cached_only) {
    auto piece = read_cached(fd.get(), first, head_piece);
    if (!piece) return std::unexpected(WouldBlock{});
    r.body = std::move(*piece);
  } else {
    auto piece = read_at(fd.get(), first, head_piece);
    if (!piece) return not_found();
    r.body = std::move(*piece);
  }
  if (length > head_piece)
    r.stream = std::make_unique<FileStream>(rt, std::make_shared<Fd>(std::move(fd)), first + head_piece,
                                            length - head_piece);
  return r;
}

Task<Response> serve(fs::path root, shell::Runtime& rt, Request& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response r = empty_response(http::status::method_not_allowed);
    r.head.set(http::field::allow, "GET,HEAD");
    co_return r;
  }
  auto header = [&](http::field f) -> std::optional<std::string> {
    auto it = request.find(f);
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  const std::string_view target = request.target();
  FileAsk ask{.root = std::move(root),
              .relative = safe_relative_path(request_path(target)),
              .request_path = std::string(request_path(target)),
              .query = std::string(request_query(target)),
              .range = header(http::field::range),
              .if_modified_since = header(http::field::if_modified_since),
              .if_range = header(http::field::if_range)};
  // What the kernel has cached is served at once; anything else on the blocking pool.
  // (No variable of an if statement's condition may live across a suspension: g++ 12 miscompiles it.)
  std::expected<Response, WouldBlock> fast = open_file(ask, rt, Io::cached_only);
  if (fast) co_return std::move(*fast);
  auto job = [ask = std::move(ask), &rt] { return std::move(*open_file(ask, rt, Io::may_block)); };
  co_return co_await rt.blocking(std::move(job));
}

}  // namespace

std::unique_ptr<BodyStream> file_body(shell::Runtime& runtime, int fd, std::uint64_t offset, std::uint64_t length) {
  return std::make_unique<FileStream>(runtime, std::make_shared<Fd>(fd), offset, length);
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"shtml", "text/html"},
      {"hxt", "text/html"},
      {"js", "text/javascript"},
      {"jsm", "text/javascript"},
      {"jsx", "text/javascript"},
      {"es", "text/javascript"},
      {"ecma", "text/javascript"},
      {"mjs", "application/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"xml", "text/xml"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"jfif", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},
      {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"wav", "audio/wav"},
      {"weba", "audio/webm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
  };
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = util::ascii_lower(file_name.substr(dot + 1));
  for (auto [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<fs::path> safe_relative_path(std::string_view request_path) {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  const std::string decoded = percent_decode(request_path);
  if (!util::valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path out;
  std::string_view rest = decoded;
  while (true) {
    auto sep = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, sep);
    if (segment == "..") return std::nullopt;
    const bool letter = !segment.empty() && ((segment[0] >= 'a' && segment[0] <= 'z') ||
                                             (segment[0] >= 'A' && segment[0] <= 'Z'));
    if (letter && segment.size() >= 2 && segment[1] == ':') return std::nullopt;
    if (!segment.empty() && segment != ".") out /= std::string(segment);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

Service static_file_service(fs::path root, shell::Runtime& runtime) {
  return [root = std::move(root), &runtime](Request& request) -> Task<Response> {
    return serve(root, runtime, request);
  };
}

}  // namespace server
