#pragma once
// Sends the log to a file of the test's own for as long as it lives, so a test can read the
// lines it caused.

#include <fstream>
#include <sstream>
#include <string>

#include "shell/log.h"
#include "support/temp_dir.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() { (void)shell::log::init({.level = spdlog::level::debug, .dir = dir_.path(), .file_name = "test.log"}); }
  ~LogCapture() { (void)shell::log::init({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    shell::log::flush();
    std::ifstream in(dir_.path() / "test.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace testing_support
