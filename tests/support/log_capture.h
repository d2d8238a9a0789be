#pragma once
// Sends the log to a file of the test's own for as long as it lives, so a test can read the
// lines it caused.

#include <algorithm>
#include <string>

#include "logging/log.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) {
    (void)logging::init({.level = level, .dir = dir_.path(), .file_name = "test.log"});
  }
  ~LogCapture() { (void)logging::init({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    logging::flush();
    return read_file(dir_.path() / "test.log");
  }

  // What was logged since the last call (everything, the first time).
  std::string take() {
    std::string all = text();
    std::string fresh = all.substr(std::min(taken_, all.size()));
    taken_ = all.size();
    return fresh;
  }

  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::size_t taken_ = 0;
};

}  // namespace testing_support
