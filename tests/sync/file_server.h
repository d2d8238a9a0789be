#pragma once
// A scripted file server for the download tests: the fake CMS on loopback serving files by path,
// shaped per path with its Reply (status, delay, cut, trickle), with the runtime and the two
// HTTP handles the downloads use.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cms/http.h"
#include "fake_cms/fake_cms.h"
#include "shell/runtime.h"

namespace sync_test {

struct FileServer {
  fake_cms::FakeCms cms;
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 16);
  cms::HttpClient http;

  explicit FileServer(std::map<std::string, std::string> files = {})
      : cms(scenario(std::move(files))), http(short_client()) {
    EXPECT_TRUE(cms.start());
  }
  ~FileServer() {
    cms.stop();
    rt->stop();
  }

  std::string url(const std::string& path) const { return cms.root_url() + path; }
  void put(const std::string& path, std::string body) {
    cms.edit([&](fake_cms::Scenario& s) { s.files[path] = std::move(body); });
  }
  std::size_t hits(const std::string& path) const { return cms.requests_to("/" + path).size(); }

 private:
  static fake_cms::Scenario scenario(std::map<std::string, std::string> files) {
    fake_cms::Scenario s;
    s.files = std::move(files);
    return s;
  }
  static cms::HttpClient short_client() {
    cms::HttpSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.total_timeout = std::chrono::seconds(10);
    s.idle_timeout = std::chrono::seconds(10);
    return cms::build_http_client(s, [](const std::string&) { return std::optional<std::string>(); });
  }
};

}  // namespace sync_test
