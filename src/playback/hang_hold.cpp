#include "playback/hang_hold.h"

#include <algorithm>

#include <fmt/format.h>
#include <sys/stat.h>

#include "db/database.h"
#include "logging/log.h"
#include "os/folders.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "server/local_server.h"
#include "shell/page_host.h"

namespace playback {

namespace {

namespace fs = std::filesystem;

auto logger() { return logging::get("vorlinax_app_lib::playlist"); }

// The file a local address names under slides_dir; none for another address, or for a path
// that could leave the folder.
std::optional<fs::path> local_file(const fs::path& slides_dir, const std::string& url) {
  const std::string origin = std::string(server::LOCAL_ORIGIN) + "/";
  if (slides_dir.empty() || !url.starts_with(origin)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  fs::path out = slides_dir;
  while (!rest.empty()) {
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    out /= std::string(segment);
    rest.remove_prefix(std::min(rest.size(), segment.size() + 1));
  }
  return out;
}

fs::path default_slides_dir() {
  auto data = os::app_data_dir();
  return data ? *data / "slides" : fs::path();
}

bool any_held(const app::Playlist& playlist) {
  return playlist.with([](const app::SlideList& list) { return !list.held.empty(); });
}

}  // namespace

std::string page_stamp(const fs::path& slides_dir, const app::Slide& slide) {
  const auto file = local_file(slides_dir, slide.url);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::optional<HoldOutcome> hold_out_current(app::Playlist& playlist, const fs::path& slides_dir, util::SysTime now) {
  auto current = playlist_current(playlist);
  if (!current || current->kind == app::SlideKind::externalwebview) return std::nullopt;
  // The file is looked at before the lock is taken.
  app::HeldSlide hold{*current, page_stamp(slides_dir, *current), now};
  return playlist.with([&](app::SlideList& list) {
    HoldOutcome out{hold.slide, std::nullopt};
    const std::string& id = hold.slide.id;
    const auto before = static_cast<std::size_t>(
        std::count_if(list.slides.begin(),
                      list.slides.begin() + static_cast<std::ptrdiff_t>(std::min(list.index, list.slides.size())),
                      [&](const app::Slide& s) { return s.id == id; }));
    std::erase_if(list.slides, [&](const app::Slide& s) { return s.id == id; });
    // The cursor stays on the slide that followed; past the end it wraps.
    list.index -= std::min(list.index, before);
    if (list.index >= list.slides.size()) list.index = 0;
    if (!list.slides.empty()) out.next = list.slides[list.index];
    std::erase_if(list.held, [&](const app::HeldSlide& h) { return h.slide.id == id; });
    if (list.held.size() >= kMaxHeld) list.held.erase(list.held.begin());
    list.held.push_back(std::move(hold));
    return out;
  });
}

std::vector<std::string> release_held(app::Playlist& playlist, const fs::path& slides_dir, util::SysTime now) {
  auto held = playlist.with([](const app::SlideList& list) { return list.held; });
  std::vector<std::string> over;
  for (const app::HeldSlide& h : held) {
    const char* why = nullptr;
    if (now >= h.since + kHoldTime) why = "its hold time is over";
    else if (now < h.since) why = "the clock went back";
    else if (page_stamp(slides_dir, h.slide) != h.page_stamp) why = "its page changed";
    if (!why) continue;
    logger()->info("slide {} goes back into the rotation: {}", h.slide.id, why);
    over.push_back(h.slide.id);
  }
  if (!over.empty())
    playlist.with([&](app::SlideList& list) {
      std::erase_if(list.held, [&](const app::HeldSlide& h) { return std::ranges::find(over, h.slide.id) != over.end(); });
    });
  return over;
}

void hold_out_hung_slide(const shell::App& app) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return;
  auto outcome = hold_out_current(*playlist, default_slides_dir(), util::system_clock()());
  if (!outcome) return;
  logger()->warn("slide {} hung the player page: held out of the rotation until its page changes or for {} min; {}",
                 outcome->held.id, std::chrono::duration_cast<std::chrono::minutes>(kHoldTime).count(),
                 outcome->next ? fmt::format("slide {} is next", outcome->next->id) : std::string("no slide is left"));
}

shell::Task<void> hold_release_loop(shell::App app, HoldReleaseHooks hooks) {
  while (true) {
    co_await hooks.sleep(kReleaseCheck);
    auto* playlist = app.try_state<app::Playlist>();
    if (!playlist || !any_held(*playlist)) continue;
    auto release = [&app, &hooks, playlist] {
      const fs::path dir = hooks.slides_dir.empty() ? default_slides_dir() : hooks.slides_dir;
      if (release_held(*playlist, dir, hooks.clock()).empty()) return;
      // The list is derived again: a slide released comes back, and announced when nothing played.
      if (hooks.refresh) hooks.refresh(app);
      else if (app.try_state<db::Db>() && app.try_state<app::RotationCursors>())
        refresh_slides(app, shell::event_sink(app), hooks.clock);
    };
    co_await app.runtime().blocking(std::move(release));
  }
}

void start_hold_release(const shell::App& app, HoldReleaseHooks hooks) {
  app.runtime().spawn("hold_release", hold_release_loop(app, std::move(hooks)));
}

}  // namespace playback
