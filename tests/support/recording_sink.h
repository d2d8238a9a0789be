#pragma once
// An event sink that keeps every event it is given, in order, for the test to read back.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/events.h"

namespace testing_support {

class RecordingSink : public shell::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override { record(event, payload.dump()); }
  std::expected<void, std::string> try_emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    record(event, payload.dump());
    return {};
  }

  // Every event as "<name> <payload as JSON>".
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, text] : events_) out.push_back(name + " " + text);
    return out;
  }

  // The payloads of the events named event.
  std::vector<nlohmann::json> of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, text] : events_)
      if (name == event) out.push_back(nlohmann::json::parse(text));
    return out;
  }

 private:
  void record(std::string_view event, std::string text) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(text));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace testing_support
