/*
 * Holds the fixed table of boot stages and publishes them. Each emit records the stage in
 * BootProgressState when the app has that state, then sends it through the sink and logs it. A
 * page that loads late reads the record through last_boot_progress, which gives JSON null until
 * the first emit. The one-argument overload looks up the app's event sink and forwards to the
 * other.
 */
#include "app/boot_progress.h"

#include <array>

#include "logging/log.h"
#include "shell/page_host.h"

namespace app {
namespace {

constexpr std::array<BootProgress, 5> kStages = {{
    {"connecting", "Connecting to Orvanteel", 10},
    {"loading_playlist", "Loading playlist", 30},
    {"caching_media", "Caching media", 55},
    {"preparing_slides", "Preparing slides", 80},
    {"ready", "Starting playback", 100},
}};

}  // namespace

// The enumerators 0 to 4 index the five rows directly, so ready gives percent 100.
BootProgress boot_progress(BootStage stage) { return kStages[static_cast<std::size_t>(stage)]; }

nlohmann::ordered_json to_json(const BootProgress& progress) {
  return {{"phase", progress.phase}, {"label", progress.label}, {"percent", progress.percent}};
}

nlohmann::ordered_json last_boot_progress(const shell::App& app) {
  auto* state = app.try_state<BootProgressState>();
  std::optional<BootProgress> stored = state ? state->get() : std::nullopt;
  return stored ? to_json(*stored) : nlohmann::ordered_json(nullptr);
}

void emit_boot_progress(const shell::App& app, BootStage stage) {
  emit_boot_progress(app, shell::event_sink(app), stage);
}

void emit_boot_progress(const shell::App& app, shell::EventSink& sink, BootStage stage) {
  const BootProgress progress = boot_progress(stage);
  bool changed = true;
  if (auto* state = app.try_state<BootProgressState>()) {
    state->with([&](std::optional<BootProgress>& stored) {
      // True for the first stage and whenever the phase differs from the stored one. Repeating a
      // stage only lowers the log level to debug. Without the state, every emit counts as a
      // change.
      changed = !stored || stored->phase != progress.phase;
      stored = progress;
    });
  }
  // Stored before it is sent, so a page that asks after the event sees this or a later stage.
  (void)sink.try_emit(kBootProgressEvent, to_json(progress));
  logging::get("vorlinax_app_lib::boot_progress")
      ->log(changed ? spdlog::level::info : spdlog::level::debug, "boot progress: {} ({}%)", progress.label,
            progress.percent);
}

}  // namespace app
