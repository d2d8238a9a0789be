/*
 * Captures what one named logger emits during a test by adding a private sink to that logger's
 * sinks on construction and removing it on destruction. The sink writes each record as its level
 * name, a space, then the raw payload, and keeps the lines under the base sink's mutex. lines()
 * copies them out, and contains() and count() search that copy for a substring.
 */
#pragma once
// Collects the records of one log target while it lives, as "<level> <message>" lines.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/log.h"

namespace testing_support {

class LogLines {
 public:
  explicit LogLines(std::string_view target)
      : logger_(logging::get(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogLines() {
    auto& s = logger_->sinks();
    // Removes by pointer, so only this object's sink leaves and other sinks on the shared logger
    // stay.
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(std::string_view piece) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  }
  // Counts lines that contain piece, not occurrences: a line holding it twice counts once.
  std::size_t count(std::string_view piece) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; }));
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    // base_sink calls this while holding mutex_, so no lock is taken here; payload is the message
    // without any formatter pattern.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      auto level = spdlog::level::to_string_view(msg.level);
      lines_.push_back(std::string(level.data(), level.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
