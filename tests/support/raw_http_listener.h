#pragma once
// A loopback HTTP listener that keeps every request exactly as it came over the wire (request
// line, headers in their order, body), for tests that check what a client sends byte for byte.
// Each connection gets one fixed answer and is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace testing_support {

class RawHttpListener {
 public:
  explicit RawHttpListener(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawHttpListener(const RawHttpListener&) = delete;
  RawHttpListener& operator=(const RawHttpListener&) = delete;

  std::string root_url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls so the destructor's stop is seen within a tenth of a second.
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // The head, then as many body bytes as Content-Length names; bounded by 5 s of silence.
      for (int idle = 0; idle < 50 && !stop_;) {
        if (complete(got)) break;
        if (!readable(c)) {
          ++idle;
          continue;
        }
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }

  static bool complete(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const auto at = got.find("\r\nContent-Length: ");
    if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 18, nullptr, 10);
    return got.size() >= end + 4 + length;
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testing_support
