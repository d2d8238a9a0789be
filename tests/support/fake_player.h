#pragma once
// The player's application handle over the fake window layer: "main" showing the player page,
// a page host, ActiveMonitor, and the events the page received.

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/fake_windows.h"
#include "shell/page_host.h"
#include "shell/runtime.h"

namespace testing_support {

struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

class FakePlayer {
 public:
  explicit FakePlayer(std::vector<shell::Monitor> monitors = {{"only", {0, 0}, {1920, 1080}, 1.0}}) {
    windows->set_monitors(std::move(monitors));
    app.manage<shell::WindowsState>(windows);
    app.manage<shell::PageHost>(windows, app.runtime());
    app.manage<app::ActiveMonitor>();
    shell::WindowSettings s;
    s.label = "main";
    s.url = "app://localhost/";
    s.size = {800, 600};
    s.position = shell::LogicalPosition{10, 10};
    (void)windows->create(s);
    main = windows->fake("main");
  }

  // Stops the tasks first: they hold copies of the handle.
  ~FakePlayer() { app.runtime().stop(); }

  // The events delivered to the player page, in order.
  std::vector<PageEvent> events() const {
    static const std::regex kDispatch(R"re(dispatch\("([^"]+)",(.*)\);void 0;$)re");
    std::vector<PageEvent> out;
    for (const auto& script : main->state().evals) {
      std::smatch m;
      if (std::regex_search(script, m, kDispatch)) out.push_back({m[1], nlohmann::json::parse(m[2].str())});
    }
    return out;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }

  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  shell::App app{std::make_shared<shell::Runtime>(2, 2)};
  std::shared_ptr<shell::FakeWindow> main;
};

}  // namespace testing_support
