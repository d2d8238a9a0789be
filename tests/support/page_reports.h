#pragma once
// A page dispatcher for GUI tests: the page calls "report" with an object to hand the test what
// it saw; every other command goes to the wrapped dispatcher (none: refused).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace testing_support {

class PageReports : public shell::IpcDispatcher {
 public:
  explicit PageReports(std::shared_ptr<shell::IpcDispatcher> commands = nullptr) : commands_(std::move(commands)) {}

  bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override {
    if (call.command != "report") return commands_ && commands_->invoke(call, std::move(responder));
    std::lock_guard lock(mutex_);
    reports_.push_back(call.args);
    responder.resolve(nullptr);
    return true;
  }
  // The value under key in the first report that holds it; null when none does.
  nlohmann::json get(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (const auto& r : reports_)
      if (r.is_object() && r.contains(key)) return r[key];
    return nullptr;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    return nlohmann::json(reports_).dump();
  }

 private:
  std::shared_ptr<shell::IpcDispatcher> commands_;
  std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace testing_support
