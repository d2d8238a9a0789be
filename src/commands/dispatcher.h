#pragma once
// The page's command surface: the 38 commands the player page calls by name, each reading its
// parameters in a fixed order (core values first where the command lists them so) and answering
// one JSON value or one error text. 34 run inline and answer before invoke returns; 4 start a
// task on the runtime that reads, runs and answers later.
//
// Set it as the page host's dispatcher as soon as the page host exists: a call that needs a
// value set-up has not registered yet is answered with the missing-state text, not refused as
// an unknown command.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cms/http.h"
#include "commands/powerbi.h"
#include "os/system_facts.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/ipc.h"
#include "util/clock.h"

namespace commands {

// Every command name, as the page spells it.
extern const std::array<std::string_view, 39> kCommandNames;

// What the commands reach outside the application; tests replace each.
struct CommandHooks {
  std::shared_ptr<shell::EventSink> events;   // null: the app's page host (shell::event_sink)
  std::function<void()> respawn;              // null: shell::respawn
  std::function<os::AddressPair()> addresses; // null: os::local_ip_and_mac
  util::Clock clock;                          // null: the system clock (slide derivation)
  std::string opener = "xdg-open";
  std::chrono::milliseconds opener_limit{5000};
  // The folder that holds the "media" cache; null: os::local_data_dir.
  std::function<std::expected<std::filesystem::path, std::string>()> local_data_dir;
  cms::EnvLookup env;        // null: the process environment (POWERBI_PROXY)
  PowerBiEndpoints powerbi;  // the built-in addresses unless a test points them elsewhere
};

class Dispatcher final : public shell::IpcDispatcher {
 public:
  // Holds app weakly: the page host that holds the dispatcher lives in app's registry.
  explicit Dispatcher(const shell::App& app, CommandHooks hooks = {});
  bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override;

 private:
  shell::WeakApp app_;
  std::shared_ptr<const CommandHooks> hooks_;
};

}  // namespace commands
