#pragma once
// Boot progress: the five stages the player page's loading card shows while the player pairs,
// syncs and prepares its first slides. The last stage is kept in BootProgressState (see
// managed_state.h) for a page that loads later, and each is sent as "qv:boot-progress".

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/events.h"

namespace app {

enum class BootStage : std::uint8_t {
  connecting = 0,
  loading_playlist = 1,
  caching_media = 2,
  preparing_slides = 3,
  ready = 4,
};

inline constexpr std::string_view kBootProgressEvent = "qv:boot-progress";

// The fixed record of a stage.
BootProgress boot_progress(BootStage stage);

// {"phase": ..., "label": ..., "percent": ...} in that order.
nlohmann::ordered_json to_json(const BootProgress& progress);

// The stored record in its JSON form, or null before the first stage.
nlohmann::ordered_json last_boot_progress(const shell::App& app);

// Stores the stage (when BootProgressState is registered), sends it as "qv:boot-progress" to
// the player page (the app's shell::PageHost; dropped while there is none) and logs it: at info
// when the phase changed, at debug for a repeat. Never waits for the page, never fails.
void emit_boot_progress(const shell::App& app, BootStage stage);

// The same, sending through the given sink.
void emit_boot_progress(const shell::App& app, shell::EventSink& sink, BootStage stage);

}  // namespace app
