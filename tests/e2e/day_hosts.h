#pragma once
// Hosts a random day's pages reach beside the CMS: one (over http and https) that answers files
// meant to be saved, serves outside pages for webview messages and takes the slide pages' reports
// of which other slides ran when they came in; and one over https whose certificate no one trusts.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_tls.h"

namespace day_hosts {

using Clock = std::chrono::steady_clock;

// A slide page's report as it came in: its message and the slides whose pages answered it then.
struct Ping {
  Clock::time_point at;
  std::string me;
  std::vector<std::string> with;
};

class PageHost {
 public:
  // The pages' requests come through the player's proxy, which asks over https alone: a second
  // server answers them there, with a certificate of tls.
  explicit PageHost(const testing_support::TlsFiles& tls)
      : secure_(tls.server_cert.c_str(), tls.server_key.c_str()) {
    routes(server_);
    routes(secure_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    secure_port_ = secure_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    secure_thread_ = std::thread([this] { secure_.listen_after_bind(); });
  }
  ~PageHost() {
    server_.stop();
    secure_.stop();
    thread_.join();
    secure_thread_.join();
  }
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // The https host as the proxy's list names it, and addresses on it; addresses over plain http.
  std::string host() const { return "127.0.0.1:" + std::to_string(secure_port_); }
  std::string secure_url(const std::string& path) const { return "https://" + host() + path; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void page(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    pages_[name] = std::move(body);
  }
  // Called on a host's own thread at each report, as it arrives.
  void on_ping(std::function<void(const Ping&)> told) {
    std::lock_guard lock(mutex_);
    on_ping_ = std::move(told);
  }
  std::vector<Ping> pings_since(std::size_t& seen) const {
    std::lock_guard lock(mutex_);
    std::vector<Ping> out(pings_.begin() + static_cast<std::ptrdiff_t>(std::min(seen, pings_.size())), pings_.end());
    seen = pings_.size();
    return out;
  }
  int saves_asked() const {
    std::lock_guard lock(mutex_);
    return saves_asked_;
  }

 private:
  void routes(httplib::Server& server_) {
    // A name ending in ".csv" answers as an attachment, any other as bytes no engine shows.
    server_.Get(R"(/saved/([\w.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      {
        std::lock_guard lock(mutex_);
        ++saves_asked_;
      }
      res.set_header("Cache-Control", "no-store");
      if (name.ends_with(".csv")) {
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content("a,b\n1,2\n", "text/csv");
      } else {
        res.set_content(std::string(4096, '\x7f'), "application/octet-stream");
      }
    });
    server_.Get("/ping", [this](const httplib::Request& req, httplib::Response& res) {
      Ping p{Clock::now(), req.get_param_value("me"), {}};
      const std::string with = req.get_param_value("with");
      for (std::size_t from = 0; from < with.size();) {
        const auto comma = std::min(with.find(',', from), with.size());
        if (comma > from) p.with.push_back(with.substr(from, comma - from));
        from = comma + 1;
      }
      std::function<void(const Ping&)> told;
      {
        std::lock_guard lock(mutex_);
        pings_.push_back(p);
        told = on_ping_;
      }
      if (told) told(p);
      // Each report must reach the host: no cache on the way keeps it.
      res.set_header("Cache-Control", "no-store");
      res.set_content("", "text/plain");
    });
    server_.Get(R"(/outside/([\w.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = pages_.find(req.matches[1]);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html");
    });
  }

  httplib::Server server_;
  httplib::SSLServer secure_;
  std::thread thread_, secure_thread_;
  int port_ = 0, secure_port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<Ping> pings_;
  std::function<void(const Ping&)> on_ping_;
  int saves_asked_ = 0;
};

// An https host whose certificate comes from an authority made here and trusted by no one.
class UntrustedHost {
 public:
  explicit UntrustedHost(const std::filesystem::path& dir, std::string body)
      : tls_(make(dir)), server_(tls_.server_cert.c_str(), tls_.server_key.c_str()) {
    server_.Get(R"(/.*)", [this, body](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++served_;
      res.set_content(body, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UntrustedHost() {
    server_.stop();
    thread_.join();
  }
  UntrustedHost(const UntrustedHost&) = delete;
  UntrustedHost& operator=(const UntrustedHost&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Pages sent: a client that refused the certificate never gets one.
  int served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  static testing_support::TlsFiles make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return testing_support::make_test_tls(dir);
  }
  testing_support::TlsFiles tls_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  int served_ = 0;
};

}  // namespace day_hosts
