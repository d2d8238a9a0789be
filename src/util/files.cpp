#include "util/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace util {

namespace fs = std::filesystem;

std::expected<void, int> read_file_pieces(const fs::path& path, const std::function<void(std::string_view)>& piece) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    piece(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

std::expected<std::string, int> read_file(const fs::path& path) {
  std::string bytes;
  if (auto read = read_file_pieces(path, [&](std::string_view p) { bytes.append(p); }); !read)
    return std::unexpected(read.error());
  return bytes;
}

namespace {

// Where a chain of symbolic links ends (the path itself when it is none); a link that points
// nowhere yet still names the file to create.
fs::path link_end(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) break;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const fs::path& link, std::string_view bytes,
                                               const fs::path& link_tmp, mode_t mode) {
  using Step = ReplaceError::Step;
  auto failed = [&](Step step, std::string what) {
    std::string cause = std::strerror(errno);
    return std::unexpected(ReplaceError{step, cause, fmt::format("{}: {}", what, cause)});
  };
  // A link keeps pointing where it did: the file it names is the one replaced.
  const fs::path target = link_end(link);
  const fs::path tmp = target == link ? link_tmp : target.parent_path() / link_tmp.filename();
  bool existed = false;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
  }
  // A left-over temporary file (or a link by that name) is not reused with its own mode.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed(Step::create, "create " + tmp.string());
  // The umask narrows what open gives; the replaced file keeps exactly its old mode.
  if (existed) (void)::fchmod(fd, mode);
  // Closes and removes the temporary file, keeping errno for the message.
  auto discard = [&] {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      discard();
      return failed(Step::write, "write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    discard();
    return failed(Step::flush, "flush " + tmp.string());
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto error = failed(Step::rename, fmt::format("rename {} to {}", tmp.string(), target.string()));
    ::unlink(tmp.c_str());
    return error;
  }
  const fs::path dir = target.parent_path();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace util
