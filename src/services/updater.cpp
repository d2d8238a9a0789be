/*
 * Checks a manifest endpoint for a newer release and installs a verified download as
 * "<program>.next" for its trial. UpdaterBuilder validates endpoints and settings, and build makes
 * an Updater. check fetches the manifest with a size cap, compares semantic versions, and takes
 * the version and length only from the signed comment. download_and_install creates a temporary
 * file beside the program first, then streams the body into it up to the signed length. On a
 * blocking thread it verifies the signature, sets the mode and flushes the file, then calls
 * before_swap so the trial is recorded before the rename to ".next". Each URL, including the one
 * every response head reports, must pass updater_url_problem.
 */
#include "services/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "services/update_trial.h"
#include "util/digest.h"
#include "util/quoted.h"

namespace services {

namespace {

// Temporary files are named ".<program>.update-XXXXXX" beside the program, for example
// "/opt/app/.player.update-a1B2c3" for "/opt/app/player", so remove_install_leftovers can find the
// ones a crash left behind.
constexpr std::string_view kLeftoverMark = ".update-";

std::string errno_text(int e) { return std::strerror(e); }

// The descriptor of the temporary file, closed and removed unless kept.
class TempFile {
 public:
  // Owns fd from here on: the destructor closes it and removes path unless keep() was called,
  // which happens only after the file has been renamed to ".next".
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

std::expected<std::unique_ptr<TempFile>, std::string> create_beside(const std::filesystem::path& target) {
  // mkostemp overwrites the XXXXXX in pattern, so afterwards pattern holds the real name that
  // TempFile records; O_CLOEXEC keeps the descriptor out of child processes.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + std::string(kLeftoverMark) + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("create temporary file beside {}: {}", target.string(), errno_text(errno)));
  auto file = std::make_unique<TempFile>(fd, pattern);
  // On failure `file` is destroyed, so the new file is closed and removed; 0700 is temporary, and
  // install later copies the program's own mode.
  if (::fchmod(fd, 0700) != 0) return std::unexpected(fmt::format("chmod {}: {}", pattern, errno_text(errno)));
  return file;
}

// Loops over short writes and retries EINTR; on false, errno still holds the failed write's error
// for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The open file mapped read-only: verified where it lies, never copied into memory.
class Mapping {
 public:
  // The size comes from fstat; an empty file returns a mapping with no data, since mmap refuses a
  // zero length, and bytes() then yields an empty view.
  static std::expected<Mapping, std::string> of(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("stat {}: {}", path.string(), errno_text(errno)));
    Mapping m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* at = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return std::unexpected(fmt::format("map {}: {}", path.string(), errno_text(errno)));
    m.data_ = at;
    return m;
  }
  // The source is left null and zero so only one of the two ever calls munmap.
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view(); }

 private:
  Mapping() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether the file at path holds exactly bytes, read piece by piece.
bool same_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A file that cannot be opened, or a read error, counts as different. A file longer than bytes
  // fails at the bounds check: with 100 expected bytes and a 150-byte read, 0 + 150 > 100 gives
  // false.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = true;
  char buf[1 << 16];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (at + got > bytes.size() || std::memcmp(buf, bytes.data() + at, got) != 0) {
      same = false;
      break;
    }
    at += got;
  }
  ::close(fd);
  return same;
}

// Any character other than a digit, such as a sign or a space, makes the length unknown; the
// download is then limited only by the per-chunk check.
std::optional<std::uint64_t> content_length(const cms::ResponseHead& head) {
  auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A request for an accepted URL (https, or http to a loopback host) whose redirects keep to
// the same rule; only a loopback http start may be sent on to loopback http.
cms::Request updater_request(const std::string& url) {
  cms::Request request = cms::Request::get(url);
  request.redirects = util::ascii_lower(url.substr(0, 5)) == "http:" ? cms::Redirects::HttpsOrLoopbackHttp
                                                                      : cms::Redirects::Https;
  return request;
}

}  // namespace

std::optional<std::string> updater_url_problem(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string("not an absolute URL");
  const std::string scheme = util::ascii_lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return fmt::format("unsupported scheme {}", scheme);
  if (auto problem = cms::url_problem(url)) return *problem;
  if (scheme == "https") return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An unclosed '[' makes find return npos, and npos + 1 wraps to 0, giving an empty host, which
  // is refused.
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  const std::string h = util::ascii_lower(host);
  if (h == "127.0.0.1" || h == "[::1]" || h == "localhost") return std::nullopt;
  return fmt::format("insecure http to {} (https required)", h);
}

// All or nothing: one bad URL returns its problem and leaves the previous endpoints in place.
std::expected<void, std::string> UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return std::unexpected(std::string("no endpoint"));
  for (const auto& u : urls)
    if (auto problem = updater_url_problem(u)) return std::unexpected(*problem);
  endpoints_ = std::move(urls);
  return {};
}

std::expected<Updater, std::string> UpdaterBuilder::build(cms::HttpClient http, std::filesystem::path target,
                                                          cms::LowSpeed low_speed, std::filesystem::path running) const {
  if (endpoints_.empty()) return std::unexpected(std::string("no endpoint configured"));
  if (pubkey_.empty()) return std::unexpected(std::string("no public key configured"));
  // The current version is parsed only to reject a malformed one here, before any check runs.
  auto current = parse_semver(current_);
  if (!current) return std::unexpected(current.error());
  if (target.empty()) return std::unexpected(std::string("no program path"));
  return Updater(UpdaterConfig{endpoints_, pubkey_, current_, std::move(target), std::move(running), std::move(http),
                               platform_key(), low_speed});
}

// Only the first endpoint is used. The state is held in shared_ptrs so both callbacks and this
// coroutine see the same values after the fetch.
shell::Task<std::expected<std::optional<Update>, std::string>> Updater::check(shell::Runtime& rt) const {
  using Result = std::expected<std::optional<Update>, std::string>;
  const std::string& endpoint = config_.endpoints.front();
  if (auto problem = updater_url_problem(endpoint)) co_return Result(std::unexpect, fmt::format("{}: {}", excerpt(endpoint), *problem));

  auto body = std::make_shared<std::string>();
  auto refused = std::make_shared<std::string>();
  auto too_big = std::make_shared<bool>(false);
  cms::Client::HeadFn on_head = [refused](const cms::ResponseHead& head) {
    if (auto problem = updater_url_problem(head.url)) {
      *refused = fmt::format("redirected to {}: {}", excerpt(head.url), *problem);
      return false;
    }
    // A status outside 2xx stops the body; the status itself is reported after the fetch.
    return head.status >= 200 && head.status <= 299;
  };
  cms::Client::ChunkFn on_chunk = [body, too_big](std::string_view piece) {
    // The body never grows past kManifestCap; the first piece that would cross it stops the stream
    // and sets too_big.
    if (body->size() + piece.size() > kManifestCap) {
      *too_big = true;
      return false;
    }
    body->append(piece);
    return true;
  };
  auto head = co_await cms::fetch_streaming(rt, config_.http.first, updater_request(endpoint), std::move(on_head),
                                            std::move(on_chunk));
  // A refusal is tested first because it aborts the fetch, and its message is more precise than
  // the fetch's own error.
  if (!refused->empty()) co_return Result(std::unexpect, *refused);
  if (!head) co_return Result(std::unexpect, head.error().text);
  if (head->status < 200 || head->status > 299)
    co_return Result(std::unexpect, fmt::format("manifest {}: HTTP {} {}", endpoint, head->status, cms::reason_phrase(head->status)));
  if (*too_big) co_return Result(std::unexpect, fmt::format("manifest {}: larger than {} bytes", endpoint, kManifestCap));

  auto release = parse_manifest(*body, config_.platform);
  if (!release) co_return Result(std::unexpect, release.error());
  auto offered = parse_semver(release->version);
  if (!offered) co_return Result(std::unexpect, offered.error());
  auto current = parse_semver(config_.current_version);
  if (!current) co_return Result(std::unexpect, current.error());
  // An offer that is equal or older is not an error: the result holds no update.
  if (*offered <= *current) co_return Result(std::nullopt);

  // The manifest is not signed: the version and length come from the signature's comment.
  auto vouched = signed_release(release->signature, config_.pubkey);
  if (!vouched) co_return Result(std::unexpect, vouched.error());
  // The manifest's version must match the signed one, or an unsigned manifest could relabel a
  // signed release.
  if (vouched->version != release->version)
    co_return Result(std::unexpect, fmt::format("the manifest offers version {} but the release is signed as {}",
                                                excerpt(release->version), excerpt(vouched->version)));
  if (vouched->length > kMaxDownload)
    co_return Result(std::unexpect, fmt::format("release of {} bytes is larger than {} bytes", vouched->length, kMaxDownload));
  if (release->url.size() > kMaxUrlLength)
    co_return Result(std::unexpect, fmt::format("release URL {} is longer than {} bytes", excerpt(release->url), kMaxUrlLength));
  co_return Result(Update{release->version, config_.current_version, *release, vouched->length});
}

// Errors are ignored. An error while listing stops the loop, and a file that cannot be removed is
// skipped.
void remove_install_leftovers(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + std::string(kLeftoverMark);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(target.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
}

shell::Task<std::expected<std::string, std::string>> Updater::download_and_install(shell::Runtime& rt,
                                                                                   const Update& update, ChunkFn on_chunk,
                                                                                   FinishFn on_finish,
                                                                                   BeforeSwapFn before_swap) const {
  using Result = std::expected<std::string, std::string>;
  const std::string& url = update.release.url;
  if (auto problem = updater_url_problem(url)) co_return Result(std::unexpect, fmt::format("{}: {}", excerpt(url), *problem));
  // check already refuses lengths above kMaxDownload; the min keeps the cap bounded for any Update
  // passed in.
  const std::uint64_t cap = std::min(update.length, kMaxDownload);

  const std::filesystem::path target = config_.target;
  // The program's stat both proves it exists before downloading and supplies the mode later copied
  // onto the release.
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0)
    co_return Result(std::unexpect, fmt::format("stat {}: {}", target.string(), errno_text(errno)));

  // The temporary file first: an unwritable folder fails before anything is downloaded.
  auto prepare = [target] {
    remove_install_leftovers(target);
    return create_beside(target);
  };
  auto made = co_await rt.blocking(std::move(prepare));
  if (!made) co_return Result(std::unexpect, made.error());
  // Shared because the chunk callback writes through it and the install step renames it.
  std::shared_ptr<TempFile> tmp = std::move(*made);

  auto refused = std::make_shared<std::string>();
  auto write_failed = std::make_shared<std::string>();
  auto total = std::make_shared<std::optional<std::uint64_t>>();
  auto received = std::make_shared<std::uint64_t>(0);
  cms::Client::HeadFn on_head = [refused, total, cap](const cms::ResponseHead& head) {
    if (auto problem = updater_url_problem(head.url)) {
      *refused = fmt::format("redirected to {}: {}", excerpt(head.url), *problem);
      return false;
    }
    *total = content_length(head);
    // A 2xx response announcing more than the signed length is refused before any of its body is
    // written.
    if (head.status >= 200 && head.status <= 299 && *total && **total > cap) {
      *refused = fmt::format("download of {} bytes is larger than the signed {} bytes", **total, cap);
      return false;
    }
    return head.status >= 200 && head.status <= 299;
  };
  cms::Client::ChunkFn chunk = [tmp, write_failed, total, received, cap, on_chunk](std::string_view piece) {
    // Catches a missing or wrong Content-Length: with cap 1000 and 900 already received, a
    // 200-byte piece gives 1100 > 1000 and stops the download.
    if (*received + piece.size() > cap) {
      *write_failed = fmt::format("download larger than the signed {} bytes", cap);
      return false;
    }
    if (!write_all(tmp->fd(), piece)) {
      *write_failed = fmt::format("write {}: {}", tmp->path().string(), errno_text(errno));
      return false;
    }
    *received += piece.size();
    // total may be empty when the length header was missing or malformed.
    if (on_chunk) on_chunk(piece.size(), *total);
    return true;
  };
  cms::Request request = updater_request(url);
  request.low_speed = config_.low_speed;
  auto head = co_await cms::fetch_streaming(rt, config_.http.second, std::move(request), std::move(on_head),
                                            std::move(chunk));
  if (!refused->empty()) co_return Result(std::unexpect, *refused);
  if (!head) co_return Result(std::unexpect, fmt::format("download {}: {}", excerpt(url), head.error().text));
  if (head->status < 200 || head->status > 299)
    co_return Result(std::unexpect, fmt::format("download {}: HTTP {} {}", excerpt(url), head->status, cms::reason_phrase(head->status)));
  if (!write_failed->empty()) co_return Result(std::unexpect, *write_failed);
  // The file must hold exactly the signed length: 999 of 1000 bytes counts as cut short.
  if (*received != cap) co_return Result(std::unexpect, fmt::format("download cut short: {} of {} bytes", *received, cap));
  if (on_finish) on_finish();

  const std::string pubkey = config_.pubkey;
  const std::string signature = update.release.signature;
  const std::filesystem::path running = config_.running;
  // Runs on a blocking thread. It captures copies of the config fields rather than this, so it
  // refers to no Updater state.
  auto install = [tmp, target, running, old, pubkey, signature, before_swap = std::move(before_swap)]() -> Result {
    auto mapped = Mapping::of(tmp->fd(), tmp->path());
    if (!mapped) return std::unexpected(mapped.error());
    // The signature is checked over the same mapped bytes that are then compared and hashed, so
    // the file is never read twice.
    if (auto ok = verify_signature(mapped->bytes(), signature, pubkey); !ok) return std::unexpected(ok.error());
    // Installing the running program again would restart into the same offer, round after round.
    // The program that runs, not the file at the target's path: that may be another.
    if (same_bytes(running, mapped->bytes())) return std::unexpected(std::string("the release is the running program itself"));
    const std::string sha256 = util::sha256_hex(mapped->bytes());
    // Copies the old program's permission bits, including setuid, setgid and sticky, onto the
    // release.
    if (::fchmod(tmp->fd(), old.st_mode & 07777) != 0)
      return std::unexpected(fmt::format("chmod {}: {}", tmp->path().string(), errno_text(errno)));
    // Flushing before the rename means ".next" never names a file whose contents were not yet on
    // disk.
    if (::fsync(tmp->fd()) != 0) return std::unexpected(fmt::format("flush {}: {}", tmp->path().string(), errno_text(errno)));
    // The trial is on disk before the release is in place, so a start after a crash at any
    // later point finds it. The program file itself is not touched.
    if (before_swap) {
      // A failed before_swap returns early, so no ".next" appears and the temporary file is
      // removed.
      if (auto ready = before_swap(sha256); !ready) return std::unexpected(ready.error());
    }
    const std::filesystem::path next = next_of(target);
    // The temporary file lies in the same folder, so this rename is atomic and replaces any
    // existing ".next".
    if (::rename(tmp->path().c_str(), next.c_str()) != 0)
      return std::unexpected(fmt::format("rename {} to {}: {}", tmp->path().string(), next.string(), errno_text(errno)));
    tmp->keep();
    // Flushing the folder makes the rename itself survive a power cut; a failure to open it is
    // ignored.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return sha256;
  };
  // Drops this coroutine's reference, so the temporary file is closed and, unless kept, removed
  // once the install lambda, the last holder shown here, is gone.
  tmp.reset();
  co_return co_await rt.blocking(std::move(install));
}

}  // namespace services
