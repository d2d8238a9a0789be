#pragma once
// Helpers for tests that run real windows under Xvfb: the GTK loop on the test's main thread,
// screenshots of the X screen, and a loopback HTTP server whose pages report back.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/main_thread.h"

namespace testing_support {

// Makes the calling thread the main thread (once per process).
inline void gui_init() {
  static bool ok = shell::main_loop_init();
  ASSERT_TRUE(ok) << "no X display";
}

// Runs the main loop until pred holds or timeout passes; returns pred's last answer.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel, row by row
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// The whole X screen; saved as PNG to save_as when given.
inline Screenshot grab_screen(const std::string& save_as = {}) {
  Screenshot shot;
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pb) return shot;
  if (!save_as.empty()) gdk_pixbuf_save(pb, save_as.c_str(), "png", nullptr, nullptr);
  shot.width = w;
  shot.height = h;
  int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  shot.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) shot.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = px[y * stride + x * channels + c];
  g_object_unref(pb);
  return shot;
}

// A loopback HTTP server: fixed files by path, and POST /result/<name> bodies kept for the test.
class PageServer {
 public:
  PageServer() {
    server_.Post(R"(/result/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      results_[req.matches[1]] = req.body;
      res.set_content("{}", "application/json");
    });
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.first, it->second.second);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void page(const std::string& path, std::string body, std::string mime = "text/html") {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(body), std::move(mime)};
  }
  // The body posted to /result/<name>, or empty.
  std::string result(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = results_.find(name);
    return it == results_.end() ? std::string() : it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // body, content type
  std::map<std::string, std::string> results_;
};

}  // namespace testing_support
