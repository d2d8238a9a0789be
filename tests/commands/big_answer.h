#pragma once
// A loopback server whose every GET answers 200 with a JSON string of the given length,
// generated piece by piece, so a test can pass a size cap without holding the body in memory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <httplib.h>

namespace testing_support {

class BigAnswerServer {
 public:
  explicit BigAnswerServer(std::size_t bytes) {
    server_.Get(".*", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(bytes, "application/json",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min<std::size_t>(length, 64 << 10), 'a');
                                 if (offset == 0) piece[0] = '"';
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not begun listening yet.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~BigAnswerServer() {
    server_.stop();
    thread_.join();
  }
  BigAnswerServer(const BigAnswerServer&) = delete;
  BigAnswerServer& operator=(const BigAnswerServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
