#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/quoted.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// The open log file's descriptor for the fatal-signal path; rotation swaps the file under the
// same number (dup3), so a handler never writes to a reused descriptor.
std::atomic<int> g_signal_fd{-1};

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "[yyyy-mm-dd][HH:MM:SS]" of one second, cached because records come in bursts.
class StampCache {
 public:
  std::string_view stamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    if (t != second_ || text_.empty()) {
      std::tm tm = local_tm(t);
      text_ = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      second_ = t;
    }
    return text_;
  }

 private:
  std::time_t second_ = 0;
  std::string text_;
};

// Control characters are written as escapes, so no text a record carries (a page's channel
// name, a server's answer) can start a line of its own or move a terminal's cursor.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    dest.append(text.data() + plain, text.data() + i);
    if (c == '\n') {
      dest.append(std::string_view("\\n"));
    } else {
      const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      dest.append(escape, escape + sizeof(escape));
    }
    plain = i + 1;
  }
  dest.append(text.data() + plain, text.data() + text.size());
}

void append_line(std::string_view stamp, spdlog::level::level_enum level, std::string_view target,
                 std::string_view message, spdlog::memory_buf_t& dest) {
  fmt::format_to(std::back_inserter(dest), "{}[{}][", stamp, level_word(level));
  append_escaped(target, dest);
  dest.append(std::string_view("] "));
  append_escaped(message, dest);
  dest.push_back('\n');
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(cache_.stamp(msg.time), msg.level,
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  StampCache cache_;
};

bool write_all(int fd, const char* data, std::size_t len) noexcept {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

// Appends unbuffered records to <dir>/<name>. Before a record would take the file past
// max_size, the file is moved aside as "<stem>_<yyyy-mm-dd>_<HH-MM-SS><ext>" (a counter is
// added when that name is taken) and only the max_files last written rotated files are kept.
// Write order is the files' modification order: a file moved aside after the clock went back
// gets a time just after the newest one's, so neither this pruning nor the one at start takes
// the newest file for an old one.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<RotatingFileSink>, std::string> open(
      const fs::path& dir, const std::string& name, std::size_t max_size, std::size_t max_files) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("log file: create {}: {}", dir.string(), ec.message()));
    auto sink = std::shared_ptr<RotatingFileSink>(
        new RotatingFileSink(dir, name, max_size, max_files));
    if (auto opened = sink->open_file(); !opened) return std::unexpected(opened.error());
    return sink;
  }

  ~RotatingFileSink() override {
    int expected = fd_;
    g_signal_fd.compare_exchange_strong(expected, -1);
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  fs::path path() const { return dir_ / name_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() > max_size_) rotate();
    if (write_all(fd_, line.data(), line.size())) {
      size_ += line.size();
    } else {
      report(fmt::format("write {}: {}", path().string(), errno_text(errno)));
    }
  }

  void flush_() override { ::fdatasync(fd_); }

 private:
  RotatingFileSink(fs::path dir, std::string name, std::size_t max_size, std::size_t max_files)
      : dir_(std::move(dir)), name_(std::move(name)), max_size_(max_size), max_files_(max_files) {
    set_formatter_(std::make_unique<LineFormatter>());
    fs::path p(name_);
    stem_ = p.stem().string();
    ext_ = p.extension().string();
  }

  std::expected<void, std::string> open_file() {
    int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("log file: open {}: {}", path().string(), errno_text(errno)));
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (fd_ < 0) {
      fd_ = fd;
    } else {
      // Keep the descriptor number: the signal path may hold it.
      if (::dup3(fd, fd_, O_CLOEXEC) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("log file: reopen {}: {}", path().string(), errno_text(err)));
      }
      ::close(fd);
    }
    return {};
  }

  void rotate() {
    std::tm tm = local_tm(std::time(nullptr));
    std::string base = fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", stem_, tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    fs::path target = dir_ / (base + ext_);
    if (auto taken = last_rotation_in(base.substr(stem_.size() + 1)))
      target = dir_ / fmt::format("{}_{}{}", base, *taken + 1, ext_);
    if (::rename(path().c_str(), target.c_str()) != 0) {
      // Keep appending; the next record tries again.
      report(fmt::format("rotate {}: {}", path().string(), errno_text(errno)));
      return;
    }
    after_the_others(target);
    if (auto reopened = open_file(); !reopened) {
      report(reopened.error());
      size_ = 0;  // still writing to the moved-aside file; don't retry on every record
    }
    remove_old_rotations();
  }

  struct Rotated {
    fs::file_time_type modified;  // min() when it cannot be read
    std::pair<std::string, unsigned long> key;
    fs::path path;
  };

  std::vector<Rotated> rotated_files() const {
    std::vector<Rotated> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      auto key = rotation_key(it->path().filename().string());
      if (!key) continue;
      std::error_code time_ec;
      auto modified = it->last_write_time(time_ec);
      out.push_back({time_ec ? fs::file_time_type::min() : modified, std::move(*key), it->path()});
    }
    return out;
  }

  // Puts the file just moved aside after every other rotated file in modification order.
  void after_the_others(const fs::path& moved) {
    std::error_code ec;
    const auto own = fs::last_write_time(moved, ec);
    if (ec) return;
    std::optional<fs::file_time_type> latest;
    for (const Rotated& r : rotated_files())
      if (r.path != moved && (!latest || r.modified > *latest)) latest = r.modified;
    // Equal times (one clock tick) leave the order to the names.
    if (!latest || own >= *latest) return;
    // A whole second, so that file systems with coarse times keep the order too.
    fs::last_write_time(moved, *latest + std::chrono::seconds(1), ec);
    if (ec) report(fmt::format("set time of {}: {}", moved.string(), ec.message()));
  }

  // The rotation order of "<stem>_<date>_<time>[_<n>]<ext>", or nothing for other names.
  std::optional<std::pair<std::string, unsigned long>> rotation_key(const std::string& file) const {
    std::string prefix = stem_ + "_";
    if (!file.starts_with(prefix) || !file.ends_with(ext_)) return std::nullopt;
    std::string mid = file.substr(prefix.size(), file.size() - prefix.size() - ext_.size());
    static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
    if (mid.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      bool digit = mid[i] >= '0' && mid[i] <= '9';
      if (shape[i] == 'd' ? !digit : mid[i] != shape[i]) return std::nullopt;
    }
    std::string stamp = mid.substr(0, shape.size());
    std::string rest = mid.substr(shape.size());
    if (rest.empty()) return std::pair{stamp, 0UL};
    if (rest.size() < 2 || rest[0] != '_' || rest.size() > 10) return std::nullopt;
    unsigned long n = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return std::pair{stamp, n};
  }

  // The highest counter among the rotated files of one second (0 for the one without), so a
  // new rotation never takes a name that pruning freed and sorts before older files.
  std::optional<unsigned long> last_rotation_in(const std::string& stamp) const {
    std::optional<unsigned long> last;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      auto key = rotation_key(it->path().filename().string());
      if (key && key->first == stamp && (!last || key->second > *last)) last = key->second;
    }
    return last;
  }

  void remove_old_rotations() {
    std::vector<Rotated> rotated = rotated_files();
    if (rotated.size() <= max_files_) return;
    // Newest first; the name breaks ties of equal times.
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
      return a.modified != b.modified ? a.modified > b.modified : a.key > b.key;
    });
    for (std::size_t i = max_files_; i < rotated.size(); ++i) {
      std::error_code rm;
      fs::remove(rotated[i].path, rm);
      if (rm) report(fmt::format("remove {}: {}", rotated[i].path.string(), rm.message()));
    }
  }

  // The sink cannot log through itself (its mutex is held): tell standard error.
  static void report(const std::string& what) {
    std::string line = "log file: " + what + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
  }

  fs::path dir_;
  std::string name_;
  std::string stem_;
  std::string ext_;
  std::size_t max_size_;
  std::size_t max_files_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

spdlog::sink_ptr stdout_sink() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(std::make_unique<LineFormatter>());
  return out;
}

// The loggers and their one shared sink. Never destroyed: threads may still log while the
// process exits.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  fs::path file;

  Registry() { sinks->set_sinks({stdout_sink()}); }
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

spdlog::level::level_enum parse_level(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  const std::string word = util::ascii_lower(text);
  if (word == "off" || word == "none") return spdlog::level::off;
  if (word == "error") return spdlog::level::err;
  if (word == "warn" || word == "warning") return spdlog::level::warn;
  if (word == "debug") return spdlog::level::debug;
  if (word == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

std::expected<void, std::string> init(const Options& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(stdout_sink());
  std::expected<void, std::string> result;
  fs::path file;
  int fd = -1;
  if (!options.dir.empty()) {
    auto sink = RotatingFileSink::open(options.dir, options.file_name, options.max_size,
                                       options.max_files);
    if (sink) {
      file = (*sink)->path();
      fd = (*sink)->fd();
      sinks.push_back(std::move(*sink));
    } else {
      result = std::unexpected(sink.error());
    }
  }

  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.level = options.level;
    r.file = file;
    for (auto& [_, logger] : r.loggers) logger->set_level(options.level);
  }
  g_signal_fd.store(fd);
  r.sinks->set_sinks(std::move(sinks));
  return result;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(r.level.load());
  logger->flush_on(spdlog::level::off);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

bool enabled() { return registry().level.load() != spdlog::level::off; }

void flush() { registry().sinks->flush(); }

fs::path current_file() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.file;
}

std::string format_line(spdlog::level::level_enum level, std::string_view target,
                        std::chrono::system_clock::time_point when, std::string_view message) {
  StampCache cache;
  spdlog::memory_buf_t buf;
  append_line(cache.stamp(when), level, target, message, buf);
  return fmt::to_string(buf);
}

void write_signal_safe(const char* text, std::size_t len) noexcept {
  int fd = g_signal_fd.load();
  if (fd >= 0) write_all(fd, text, len);
  write_all(STDERR_FILENO, text, len);
}

}  // namespace logging
