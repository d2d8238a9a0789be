#pragma once
// An https host of files that honours ranges (and says so): every connection shares one line
// paced at bytes_per_second (0: unpaced), and the host counts what it was asked and what it sent
// of each file, and keeps a record of each request it served.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_tls.h"

namespace testing_support {

class PacedHost {
 public:
  // One request served: its Range ("" for the whole file), when it came, when its last piece
  // went out (its start while none did), the bytes sent, and whether it was sent to its end.
  struct Fetch {
    std::string range;
    std::chrono::steady_clock::time_point start, last_write;
    std::size_t bytes = 0;
    bool complete = false;
    bool conditional = false;  // asked with If-None-Match or If-Modified-Since
    bool not_modified = false;  // answered 304
  };

  // files: path ("/video.webm") to body.
  PacedHost(const TlsFiles& tls, std::map<std::string, std::string> files, std::size_t bytes_per_second = 0)
      : server_(tls.server_cert.c_str(), tls.server_key.c_str()), files_(std::move(files)), rate_(bytes_per_second) {
    for (const auto& [path, body] : files_) {
      const std::string name = path;
      const std::string* bytes = &body;
      server_.Get(path, [this, name, bytes](const httplib::Request& req, httplib::Response& res) {
        std::size_t index = 0;
        std::string etag;
        bool ignore = false;
        {
          std::lock_guard lock(mutex_);
          ignore = ignores_ranges_;
          asked_[name].push_back(req.get_header_value("Range"));
          const auto now = std::chrono::steady_clock::now();
          index = fetches_[name].size();
          const bool conditional = req.has_header("If-None-Match") || req.has_header("If-Modified-Since");
          fetches_[name].push_back(
              {.range = req.get_header_value("Range"), .start = now, .last_write = now, .conditional = conditional});
          if (validators_) {
            etag = "\"v" + std::to_string(version_[name]) + "\"";
            res.set_header("ETag", etag);
            if (req.get_header_value("If-None-Match") == etag) {
              fetches_[name].back().not_modified = true;
              res.status = 304;
              return;
            }
          }
        }
        if (ignore) {
          const_cast<httplib::Request&>(req).ranges.clear();
        } else {
          res.set_header("Accept-Ranges", "bytes");
        }
        // length is what is left of the range asked, so the last piece is the one that fits it.
        res.set_content_provider(
            bytes->size(), "video/webm",
            [this, name, bytes, index](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
              pace(n);
              if (!sink.write(bytes->data() + offset, n)) return false;
              std::lock_guard lock(mutex_);
              sent_[name] += n;
              Fetch& f = fetches_[name][index];
              f.bytes += n;
              f.last_write = std::chrono::steady_clock::now();
              f.complete = n == length;
              return true;
            });
      });
    }
    server_.set_write_timeout(120, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PacedHost() {
    server_.stop();
    thread_.join();
  }
  PacedHost(const PacedHost&) = delete;
  PacedHost& operator=(const PacedHost&) = delete;

  // From now on each file carries an ETag, and a request that names it is answered 304.
  void serve_validators() {
    std::lock_guard lock(mutex_);
    validators_ = true;
  }
  // From now on every Range is ignored (each answer is the whole file), and none is offered.
  void ignore_ranges() {
    std::lock_guard lock(mutex_);
    ignores_ranges_ = true;
  }
  // path's ETag changes (its bytes stay: the proxy cannot tell).
  void change(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++version_[path];
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, asked] : asked_) n += asked.size();
    return n;
  }
  // The whole fetches of path (no Range), and the bytes sent of it.
  std::size_t whole_fetches(const std::string& path) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(asked_[path].begin(), asked_[path].end(), std::string()));
  }
  std::size_t sent(const std::string& path) {
    std::lock_guard lock(mutex_);
    return sent_[path];
  }
  std::vector<Fetch> fetches(const std::string& path) {
    std::lock_guard lock(mutex_);
    return fetches_[path];
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, bytes] : sent_) n += bytes;
    return n;
  }

 private:
  // One line for every connection: each piece leaves when the line has room for it.
  void pace(std::size_t n) {
    if (rate_ == 0) return;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (line_free_ < now) line_free_ = now;
      at = line_free_;
      line_free_ += std::chrono::microseconds(n * 1'000'000 / rate_);
    }
    std::this_thread::sleep_until(at);
  }

  httplib::SSLServer server_;
  const std::map<std::string, std::string> files_;
  const std::size_t rate_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> asked_;
  std::map<std::string, std::size_t> sent_;
  std::map<std::string, std::vector<Fetch>> fetches_;
  std::chrono::steady_clock::time_point line_free_{};
  bool validators_ = false;
  bool ignores_ranges_ = false;
  std::map<std::string, int> version_;
};

}  // namespace testing_support
