/*
 * Turns a SyncStatus into the JSON payload of the sync-status event and sends it, either through a
 * given event sink or through the app's own sink; the active phase alone decides which keys are
 * written.
 */
#include "sync/sync_status.h"

#include "shell/page_host.h"

namespace content_sync {

nlohmann::ordered_json SyncStatus::to_json() const {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so "phase" always comes first and the phase's own field
  // after it.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Idle>) {
          j["phase"] = "idle";
        } else if constexpr (std::is_same_v<P, Running>) {
          j["phase"] = "running";
          j["what"] = p.what;
        } else if constexpr (std::is_same_v<P, Done>) {
          j["phase"] = "done";
          j["messages"] = p.messages;
        } else {
          j["phase"] = "error";
          j["message"] = p.message;
        }
      },
      phase);
  return j;
}

void emit_sync_status(shell::EventSink& sink, const SyncStatus& status) {
  (void)sink.try_emit(kSyncStatusEvent, status.to_json());
}

void emit_sync_status(const shell::App& app, const SyncStatus& status) {
  emit_sync_status(shell::event_sink(app), status);
}

}  // namespace content_sync
