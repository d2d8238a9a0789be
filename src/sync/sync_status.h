#pragma once
// What synchronisation is doing, for every web view: the payload of "qv:sync-status", one
// JSON object whose first key is "phase". The sync code never emits "idle".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/events.h"

namespace content_sync {

inline constexpr std::string_view kSyncStatusEvent = "qv:sync-status";
inline constexpr std::string_view kSyncLogTarget = "vorlinax_app_lib::sync";

struct SyncStatus {
  struct Idle {};
  struct Running {
    std::string what;  // "playlist", "messages", "category:<id>", "pinned"
  };
  struct Done {
    std::int64_t messages = 0;  // stored "player" messages when the pass ends
  };
  struct Error {
    std::string message;
  };
  std::variant<Idle, Running, Done, Error> phase;

  // {"phase":"running","what":"playlist"}, {"phase":"done","messages":7}, ...
  nlohmann::ordered_json to_json() const;
};

// Sends the status; a failed delivery is dropped without a word.
void emit_sync_status(shell::EventSink& sink, const SyncStatus& status);
void emit_sync_status(const shell::App& app, const SyncStatus& status);

}  // namespace content_sync
