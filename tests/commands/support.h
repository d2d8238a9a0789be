#pragma once
// A dispatcher over a bare application with a recording event sink, called the way the page
// host calls it.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "support/recording_sink.h"

namespace testing_support {

struct CommandHarness {
  explicit CommandHarness(commands::CommandHooks extra = {}) : hooks(std::move(extra)) {
    hooks.events = sink;
    if (!hooks.respawn) hooks.respawn = [this] { ++respawns; };
    if (!hooks.addresses) hooks.addresses = [] { return os::AddressPair{}; };
    dispatcher = std::make_shared<commands::Dispatcher>(app, hooks);
  }
  ~CommandHarness() { app.runtime().stop(); }

  // The answer, or an error "<not handled>" for a name the dispatcher does not know.
  shell::IpcAnswer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<shell::IpcAnswer>>();
    auto future = promise->get_future();
    shell::IpcResponder responder(command, [promise](shell::IpcAnswer a) { promise->set_value(std::move(a)); });
    if (!dispatcher->invoke(shell::IpcCall{command, std::move(args), "main"}, responder))
      return std::unexpected(std::string("<not handled>"));
    responder = shell::IpcResponder("", nullptr);  // only the dispatcher's copies remain
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return future.get();
  }

  // The answer as compact JSON, or "error: <text>".
  std::string text(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(command, std::move(args));
    return a ? a->dump() : "error: " + a.error();
  }

  shell::App app{std::make_shared<shell::Runtime>(1, 2)};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  int respawns = 0;
  commands::CommandHooks hooks;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace testing_support
