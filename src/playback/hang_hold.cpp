#include "playback/hang_hold.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "db/database.h"
#include "logging/log.h"
#include "os/folders.h"
#include "playback/derive.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "shell/page_host.h"
#include "util/files.h"

namespace playback {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

auto logger() { return logging::get("vorlinax_app_lib::playlist"); }

fs::path default_slides_dir() {
  auto data = os::app_data_dir();
  return data ? *data / "slides" : fs::path();
}

bool any_held(const app::Playlist& playlist) {
  return playlist.with([](const app::SlideList& list) {
    return std::ranges::any_of(list.held, [](const app::HeldSlide& h) { return h.holding; });
  });
}

// kFirstHold for the first hang of a page, doubled for each one after it, at most kLongestHold.
seconds hold_for(unsigned hangs) {
  seconds hold = kFirstHold;
  for (unsigned i = 1; i < hangs && hold < kLongestHold; ++i) hold *= 2;
  return std::min(hold, kLongestHold);
}

// Takes the slides held out of the list; the cursor stays on the slide it was on, or moves to
// the one after it when that one goes.
void take_out(app::SlideList& list, const std::string& id) {
  const auto end = list.slides.begin() + static_cast<std::ptrdiff_t>(std::min(list.index, list.slides.size()));
  const auto before = static_cast<std::size_t>(
      std::count_if(list.slides.begin(), end, [&](const app::Slide& s) { return s.id == id; }));
  std::erase_if(list.slides, [&](const app::Slide& s) { return s.id == id; });
  list.index -= std::min(list.index, before);
  if (list.index >= list.slides.size()) list.index = 0;
}

void save_in_background(const shell::App& app) {
  auto* store = app.try_state<HoldStore>();
  if (!store) return;
  auto save = [](shell::App app) -> shell::Task<void> {
    auto* store = app.try_state<HoldStore>();
    auto* playlist = app.try_state<app::Playlist>();
    if (!store || !playlist) co_return;
    std::lock_guard lock(store->write);
    if (auto saved = save_holds(*playlist, store->file); !saved) logger()->warn("keep held slides: {}", saved.error());
  };
  app.runtime().spawn(app.runtime().blocking_executor(), "save_holds", save(app));
}

void refresh_in_background(const shell::App& app) {
  if (!app.try_state<db::Db>() || !app.try_state<app::RotationCursors>()) return;
  auto refresh = [](shell::App app) -> shell::Task<void> {
    refresh_slides(app);
    co_return;
  };
  app.runtime().spawn(app.runtime().blocking_executor(), "refresh_after_hold", refresh(app));
}

}  // namespace

std::string page_stamp(const fs::path& slides_dir, const app::Slide& slide) {
  const auto file = slide_file(slides_dir, slide.url);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::optional<app::Slide> slide_shown_before(const app::Playlist& playlist, steady_clock::time_point silent_since) {
  return playlist.with([&](const app::SlideList& list) -> std::optional<app::Slide> {
    for (auto it = list.announced.rbegin(); it != list.announced.rend(); ++it)
      if (it->at <= silent_since) return it->slide;
    if (list.index < list.slides.size()) return list.slides[list.index];
    return std::nullopt;
  });
}

namespace {

// hold_out for any slide, the overlay's too.
std::optional<HoldOutcome> hold_any(app::Playlist& playlist, const app::Slide& slide, const fs::path& slides_dir,
                                    util::SysTime now, std::string_view ran_stamp) {
  // The file is looked at before the lock is taken.
  const std::string stamp = page_stamp(slides_dir, slide);
  // The page that faulted is no longer the one a showing would load.
  if (!ran_stamp.empty() && ran_stamp != stamp) {
    HoldOutcome out{slide, seconds(0), playlist_current(playlist), true};
    return out;
  }
  return playlist.with([&](app::SlideList& list) {
    unsigned hangs = 1;
    auto known = std::ranges::find_if(list.held, [&](const app::HeldSlide& h) { return h.slide.id == slide.id; });
    if (known != list.held.end()) {
      // An external page has no stamp: its address is all that tells the same page again.
      const bool same_page = slide.kind == app::SlideKind::externalwebview ? known->slide.url == slide.url
                                                                            : !stamp.empty() && known->page_stamp == stamp;
      if (same_page) hangs = known->hangs + 1;
      list.held.erase(known);
    }
    take_out(list, slide.id);
    if (list.held.size() >= kMaxHeld) list.held.erase(list.held.begin());
    const seconds hold = hold_for(hangs);
    list.held.push_back(app::HeldSlide{slide, stamp, now, hold, hangs, true});
    HoldOutcome out{slide, hold, std::nullopt};
    if (list.index < list.slides.size()) out.next = list.slides[list.index];
    return out;
  });
}

}  // namespace

std::optional<HoldOutcome> hold_out(app::Playlist& playlist, const app::Slide& slide, const fs::path& slides_dir,
                                    util::SysTime now, std::string_view ran_stamp) {
  if (slide.kind == app::SlideKind::externalwebview) return std::nullopt;
  return hold_any(playlist, slide, slides_dir, now, ran_stamp);
}

std::vector<std::string> release_held(app::Playlist& playlist, const fs::path& slides_dir, util::SysTime now) {
  auto held = playlist.with([](const app::SlideList& list) { return list.held; });
  std::vector<std::string> over, forget;
  for (const app::HeldSlide& h : held) {
    const bool changed = page_stamp(slides_dir, h.slide) != h.page_stamp;
    if (changed) forget.push_back(h.slide.id);
    if (!h.holding) continue;
    const char* why = nullptr;
    if (now >= h.since + h.hold) why = "its hold time is over";
    else if (now < h.since) why = "the clock went back";
    else if (changed) why = "its page changed";
    if (!why) continue;
    logger()->info("slide {} goes back into the rotation: {}", h.slide.id, why);
    over.push_back(h.slide.id);
  }
  if (!over.empty() || !forget.empty())
    playlist.with([&](app::SlideList& list) {
      std::erase_if(list.held, [&](const app::HeldSlide& h) { return std::ranges::find(forget, h.slide.id) != forget.end(); });
      for (app::HeldSlide& h : list.held)
        if (std::ranges::find(over, h.slide.id) != over.end()) h.holding = false;
    });
  return over;
}

std::expected<void, std::string> save_holds(const app::Playlist& playlist, const fs::path& file) {
  auto held = playlist.with([](const app::SlideList& list) { return list.held; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const app::HeldSlide& h : held) {
    nlohmann::ordered_json entry;
    entry["slide"] = to_json(h.slide);
    entry["page_stamp"] = h.page_stamp;
    entry["since_ns"] = duration_cast<nanoseconds>(h.since.time_since_epoch()).count();
    entry["hold_s"] = h.hold.count();
    entry["hangs"] = h.hangs;
    entry["holding"] = h.holding;
    out.push_back(std::move(entry));
  }
  const std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fs::path tmp = file;
  tmp += ".part";
  if (auto written = util::replace_file(file, text, tmp); !written) return std::unexpected(written.error().text);
  return {};
}

std::expected<std::size_t, std::string> load_holds(app::Playlist& playlist, const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) {
    if (text.error() == ENOENT) return 0;
    return std::unexpected(fmt::format("read {}: {}", file.string(), std::system_category().message(text.error())));
  }
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return std::unexpected(fmt::format("read {}: not a list of holds", file.string()));
  std::vector<app::HeldSlide> held;
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    auto slide = slide_from_json(entry.value("slide", nlohmann::json()));
    const auto& since = entry.value("since_ns", nlohmann::json());
    const auto& hold = entry.value("hold_s", nlohmann::json());
    const auto& hangs = entry.value("hangs", nlohmann::json());
    if (!slide || !since.is_number_integer() || !hold.is_number_unsigned() || !hangs.is_number_unsigned()) continue;
    held.push_back(app::HeldSlide{
        .slide = std::move(*slide),
        .page_stamp = entry.value("page_stamp", std::string()),
        .since = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(since.get<std::int64_t>()))),
        .hold = seconds(std::min<std::uint64_t>(hold.get<std::uint64_t>(), kLongestHold.count())),
        .hangs = static_cast<unsigned>(std::min<std::uint64_t>(hangs.get<std::uint64_t>(), 64)),
        .holding = entry.value("holding", false),
    });
    if (held.size() >= kMaxHeld) break;
  }
  playlist.with([&](app::SlideList& list) {
    for (const app::HeldSlide& h : held) {
      std::erase_if(list.held, [&](const app::HeldSlide& old) { return old.slide.id == h.slide.id; });
      if (h.holding) take_out(list, h.slide.id);
      list.held.push_back(h);
    }
    while (list.held.size() > kMaxHeld) list.held.erase(list.held.begin());
  });
  return held.size();
}

namespace {

bool names(const StageReport& stage, const std::string& id) { return stage.shown == id || stage.incoming == id; }

// The showings that ended between two reports. The first place holds the older showing: it has
// ended once another showing holds that place (or none does), and a second one beside it (a
// slide fading into itself) hands the place on. One put in that leaves again has ended too.
std::vector<std::string> ended_showings(const StageReport& before, const StageReport& now) {
  std::vector<std::string> out;
  if (before.shown && (now.shown != before.shown || (before.incoming && before.incoming == before.shown)))
    out.push_back(*before.shown);
  if (before.incoming && before.incoming != before.shown && !names(now, *before.incoming))
    out.push_back(*before.incoming);
  return out;
}

// The slides a report says run, each once.
std::vector<std::string> running_ids(const StageReport& stage) {
  std::vector<std::string> ids;
  if (stage.shown) ids.push_back(*stage.shown);
  if (stage.incoming && stage.incoming != stage.shown) ids.push_back(*stage.incoming);
  return ids;
}

// The stamp of a running slide's page as it came in: of the newer showing when it fades into
// itself.
std::string stamp_of(const StageReport& stage, const std::string& id) {
  if (stage.incoming == id && !stage.incoming_stamp.empty()) return stage.incoming_stamp;
  return stage.shown == id ? stage.shown_stamp : std::string();
}

// A report's stamps: a showing that was on the stage already keeps the one it came in with (the
// first place takes over the second's showing when the fade ends).
void carry_stamps(const StageReport& before, StageReport& now) {
  if (now.shown && before.incoming == now.shown) now.shown_stamp = before.incoming_stamp;
  else if (now.shown && before.shown == now.shown) now.shown_stamp = before.shown_stamp;
  if (now.incoming && before.incoming == now.incoming) now.incoming_stamp = before.incoming_stamp;
}

// A slide that ran and the stamp of its page then.
struct Ran {
  std::string id, stamp;
};

bool in_a_pair(const HangWitness::Record& r, std::string_view id) {
  return std::ranges::any_of(r.suspects, [&](const auto& p) { return p.first == id || p.second == id; });
}

auto clean_of(auto& r, std::string_view id) {
  return std::ranges::find_if(r.clean, [&](const HangWitness::Record::Clean& c) { return c.id == id; });
}

// A suspect plays apart until it has played alone without a fault often enough.
bool suspected(const HangWitness::Record& r, std::string_view id) {
  if (!in_a_pair(r, id)) return false;
  auto it = clean_of(r, id);
  return it == r.clean.end() || it->played < it->needed;
}

// Pairs whose slides are both cleared go.
void forget_cleared(HangWitness::Record& r) {
  std::erase_if(r.suspects, [&](const auto& p) { return !suspected(r, p.first) && !suspected(r, p.second); });
}

// Two ran at a fault: they play apart from now on; one suspected before needs twice as many
// clean showings as last time.
void suspect(HangWitness::Record& r, const std::string& a, const std::string& b) {
  for (const std::string* id : {&a, &b}) {
    auto it = clean_of(r, *id);
    if (it == r.clean.end()) {
      if (r.clean.size() >= kMaxHeld) r.clean.erase(r.clean.begin());
      r.clean.push_back({.id = *id});
    } else {
      it->played = 0;
      it->needed = std::min(it->needed * 2, 64u);
    }
  }
  auto same = [&](const auto& p) { return (p.first == a && p.second == b) || (p.first == b && p.second == a); };
  if (!std::ranges::any_of(r.suspects, same)) {
    if (r.suspects.size() >= kMaxHeld) r.suspects.erase(r.suspects.begin());
    r.suspects.emplace_back(a, b);
  }
}

// id is held on a fault that named it alone: its partners are cleared of the faults they shared
// with it.
void named_alone(HangWitness::Record& r, const std::string& id) {
  std::erase_if(r.suspects, [&](const auto& p) { return p.first == id || p.second == id; });
}

// A showing of id ended without a fault; alone: nothing else ran beside it then.
void played(HangWitness::Record& r, const std::string& id, bool alone) {
  if (alone && suspected(r, id)) {
    if (auto it = clean_of(r, id); it != r.clean.end()) ++it->played;
    forget_cleared(r);
  }
  auto crashes = std::ranges::find_if(r.crashed, [&](const auto& c) { return c.id == id; });
  if (crashes == r.crashed.end()) return;
  crashes->in_a_row = 0;
  crashes->showings.push_back(false);
  if (crashes->showings.size() > kCrashShowings) crashes->showings.erase(crashes->showings.begin());
  // Nothing left to add up to.
  if (std::ranges::none_of(crashes->showings, std::identity{})) r.crashed.erase(crashes);
}

// A crash named id alone, its page as it ran stamp: whether its crashes now add up, and how.
std::optional<std::string> crashes_add_up(HangWitness::Record& r, const std::string& id, const std::string& stamp,
                                          steady_clock::time_point now) {
  auto it = std::ranges::find_if(r.crashed, [&](const auto& c) { return c.id == id; });
  // A page changed since its strikes is another page.
  if (it != r.crashed.end() && it->stamp != stamp) {
    r.crashed.erase(it);
    it = r.crashed.end();
  }
  if (it == r.crashed.end()) {
    if (r.crashed.size() >= kMaxHeld) r.crashed.erase(r.crashed.begin());
    r.crashed.push_back({.id = id, .stamp = stamp});
    it = std::prev(r.crashed.end());
  }
  ++it->in_a_row;
  it->showings.push_back(true);
  if (it->showings.size() > kCrashShowings) it->showings.erase(it->showings.begin());
  std::erase_if(it->at, [&](steady_clock::time_point t) { return t + kCrashWindow < now || t > now; });
  it->at.push_back(now);
  const auto in_showings = static_cast<unsigned>(std::ranges::count(it->showings, true));
  std::optional<std::string> why;
  if (it->in_a_row >= 2) why = "at two showings in a row";
  else if (in_showings >= kCrashesToHold)
    why = fmt::format("at {} of its last {} showings", in_showings, it->showings.size());
  else if (it->at.size() >= kCrashesToHold)
    why = fmt::format("{} times in {} min", it->at.size(), kCrashWindow.count());
  if (why) r.crashed.erase(it);
  return why;
}

// The page knows slides only from announcements (and current_slide answers).
auto announced_slides(const app::Playlist& playlist) {
  auto announced = playlist.with([](const app::SlideList& list) { return list.announced; });
  return [announced = std::move(announced)](const std::string& id) -> std::optional<app::Slide> {
    for (auto it = announced.rbegin(); it != announced.rend(); ++it)
      if (it->slide.id == id) return it->slide;
    return std::nullopt;
  };
}

// The slides that ran at a fault, as the page last reported; the report goes (the page loaded
// again runs nothing until it reports). None: the page has never reported.
std::optional<std::vector<Ran>> take_running(HangWitness::Record& r) {
  if (!r.stage) return std::nullopt;
  const StageReport stage = *std::exchange(r.stage, StageReport{});
  std::vector<Ran> out;
  for (std::string& id : running_ids(stage)) {
    std::string stamp = stamp_of(stage, id);
    out.push_back({std::move(id), std::move(stamp)});
  }
  return out;
}

}  // namespace

void note_stage(HangWitness& witness, std::optional<std::string> shown, std::optional<std::string> incoming,
                std::pair<std::string, std::string> stamps) {
  witness.record.with([&](HangWitness::Record& r) {
    StageReport report{std::move(shown), std::move(incoming), std::move(stamps.first), std::move(stamps.second)};
    if (r.stage) carry_stamps(*r.stage, report);
    if (r.stage && (!r.crashed.empty() || !r.suspects.empty())) {
      const bool alone = running_ids(*r.stage).size() == 1;
      for (const std::string& id : ended_showings(*r.stage, report)) played(r, id, alone);
    }
    r.stage = std::move(report);
  });
}

HangVerdict judge_hang(HangWitness& witness, const app::Playlist& playlist, steady_clock::time_point silent_since) {
  const auto slide_of = announced_slides(playlist);
  const auto ran = witness.record.with([&](HangWitness::Record& r) {
    auto ran = take_running(r);
    if (ran && ran->size() == 2) suspect(r, (*ran)[0].id, (*ran)[1].id);
    if (ran && ran->size() == 1) named_alone(r, ran->front().id);
    return ran;
  });
  // Before the page has reported anything: the slide announced to it last before it went silent.
  if (!ran) return HangVerdict{.hung = slide_shown_before(playlist, silent_since)};
  if (ran->size() == 1) return HangVerdict{.hung = slide_of(ran->front().id), .hung_stamp = ran->front().stamp};
  if (ran->size() == 2) {
    auto outgoing = slide_of((*ran)[0].id), incoming = slide_of((*ran)[1].id);
    if (outgoing && incoming) return HangVerdict{.shared = std::pair{std::move(*outgoing), std::move(*incoming)}};
  }
  return HangVerdict{};
}

CrashVerdict judge_crash(HangWitness& witness, const app::Playlist& playlist, const fs::path& slides_dir,
                         steady_clock::time_point now) {
  const auto slide_of = announced_slides(playlist);
  const auto ids = witness.record.with([](HangWitness::Record& r) { return take_running(r); });
  CrashVerdict out;
  std::vector<std::string> stamps;  // of out.ran as they ran; empty: not known
  if (!ids) {
    if (auto before = slide_shown_before(playlist, now); before && before->kind != app::SlideKind::externalwebview) {
      out.ran.push_back(std::move(*before));
      stamps.emplace_back();
    }
  } else {
    for (const Ran& r : *ids)
      if (auto slide = slide_of(r.id); slide && slide->kind != app::SlideKind::externalwebview) {
        out.ran.push_back(std::move(*slide));
        stamps.push_back(r.stamp);
      }
  }
  if (out.ran.size() != 1) {
    if (out.ran.size() == 2) witness.record.with([&](HangWitness::Record& r) { suspect(r, out.ran[0].id, out.ran[1].id); });
    return out;
  }
  // Named alone. The file is looked at before the lock is taken.
  const app::Slide& slide = out.ran.front();
  const std::string on_disk = page_stamp(slides_dir, slide);
  const std::string stamp = stamps.front().empty() ? on_disk : stamps.front();
  witness.record.with([&](HangWitness::Record& r) {
    // The page that crashed is gone from disk: no showing will load it again.
    if (stamp != on_disk) {
      std::erase_if(r.crashed, [&](const auto& c) { return c.id == slide.id; });
      return;
    }
    auto why = crashes_add_up(r, slide.id, stamp, now);
    if (!why) return;
    // Its partners go free only now: until it is held, the two must not run together again.
    named_alone(r, slide.id);
    out.held.push_back(slide);
    out.held_stamp = stamp;
    out.why = std::move(*why);
  });
  return out;
}

bool plays_apart(const HangWitness& witness, std::string_view slide_id) {
  return witness.record.with([&](const HangWitness::Record& r) {
    if (suspected(r, slide_id)) return true;
    return r.stage &&
           ((r.stage->shown && suspected(r, *r.stage->shown)) || (r.stage->incoming && suspected(r, *r.stage->incoming)));
  });
}

bool plays_apart(const shell::App& app, std::string_view slide_id) {
  auto* witness = app.try_state<HangWitness>();
  return witness && plays_apart(*witness, slide_id);
}

std::vector<std::string> running_slides(const shell::App& app) {
  auto* witness = app.try_state<HangWitness>();
  if (!witness) return {};
  return witness->record.with([](const HangWitness::Record& r) {
    return r.stage ? running_ids(*r.stage) : std::vector<std::string>{};
  });
}

namespace {

HangWitness& witness_of(const shell::App& app) {
  (void)app.manage<HangWitness>();  // the first report or hang registers it
  return app.state<HangWitness>();
}

constexpr std::string_view kHung = "hung the player page";
// A held pin leaves an empty list over the playlist under it.
constexpr std::string_view kListDerivedAgain = "none of the list is left; it is derived again";

void hold_and_tell(const shell::App& app, app::Playlist& playlist, const app::Slide& hung, std::string_view ran_stamp,
                   std::string_view what = kHung, bool overlay = false) {
  auto outcome = overlay ? hold_any(playlist, hung, default_slides_dir(), util::system_clock()(), ran_stamp)
                         : hold_out(playlist, hung, default_slides_dir(), util::system_clock()(), ran_stamp);
  if (!outcome) return;
  if (outcome->page_changed) {
    logger()->warn("slide {} {} as its page was before it changed: not held", outcome->held.id, what);
    return;
  }
  logger()->warn("slide {} {}: held out of the rotation until its page changes or for {} min; {}", outcome->held.id,
                 what, duration_cast<minutes>(outcome->hold).count(),
                 outcome->next ? fmt::format("slide {} is next", outcome->next->id) : std::string(kListDerivedAgain));
  save_in_background(app);
  // A held pin gives way to the playlist under it, which only a new derivation finds.
  if (!outcome->next) refresh_in_background(app);
}

}  // namespace

void hold_out_hung_slide(const shell::App& app, steady_clock::time_point silent_since) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return;
  const HangVerdict verdict = judge_hang(witness_of(app), *playlist, silent_since);
  if (verdict.shared) {
    logger()->warn(
        "slide {} or slide {} hung the player page while one faded into the other: neither is held; they play "
        "apart, without a fade, until a hang names one",
        verdict.shared->first.id, verdict.shared->second.id);
    return;
  }
  if (verdict.hung) hold_and_tell(app, *playlist, *verdict.hung, verdict.hung_stamp);
}

void move_on_after_crash(const shell::App& app) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return;
  const CrashVerdict verdict = judge_crash(witness_of(app), *playlist, default_slides_dir(), steady_clock::now());
  auto names = [](const std::vector<app::Slide>& slides) {
    std::string out;
    for (const app::Slide& s : slides) out += fmt::format("{}slide {}", out.empty() ? "" : " and ", s.id);
    return out;
  };
  for (const app::Slide& slide : verdict.held) {
    const std::string what = fmt::format("crashed the player page's web process {}", verdict.why);
    // Crashes may come from the machine, not the page: they never leave the screen empty.
    if (!another_slide_plays(app, slide.id)) {
      logger()->warn("slide {} {}: not held, as no other slide can play", slide.id, what);
      continue;
    }
    hold_and_tell(app, *playlist, slide, verdict.held_stamp, what);
  }
  // The page loaded again shows the current slide: never one that ran at the crash, unless
  // nothing else is left.
  auto ran = [&](const app::Slide& s) {
    return std::ranges::any_of(verdict.ran, [&](const app::Slide& r) { return r.id == s.id; });
  };
  const std::size_t count = playlist_view(*playlist).slides.size();
  auto current = playlist_current(*playlist);
  if (current && (verdict.ran.empty() || ran(*current))) {
    const auto first = playlist_step(*playlist, +1).slide;
    current = first;
    std::size_t steps = 1;
    while (current && ran(*current) && steps < count) {
      current = playlist_step(*playlist, +1).slide;
      ++steps;
    }
    // Every slide ran: the one after the current one, as the rotation would have it.
    if (current && ran(*current) && first && first->id != current->id) {
      playlist_step(*playlist, 1);
      current = first;
    }
  }
  const std::string next = current ? fmt::format("slide {} is next", current->id)
                           : std::string(verdict.held.empty() ? "no slide is left" : kListDerivedAgain);
  if (verdict.ran.empty())
    logger()->warn("the player page's web process crashed while no slide could be named; {}", next);
  else if (verdict.ran.size() > 1)
    logger()->warn("the player page's web process crashed while {} ran; {}; neither is held: they play apart, "
                   "without a fade, until a crash names one",
                   names(verdict.ran), next);
  else if (verdict.held.empty())
    logger()->warn("the player page's web process crashed while {} ran; {}; a second crash before it has played, "
                   "or a third within its last {} showings or {} min, holds it out of the rotation",
                   names(verdict.ran), next, kCrashShowings, kCrashWindow.count());
}

void report_stage(const shell::App& app, std::optional<std::string> shown, std::optional<std::string> incoming) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return;
  // The pages as they are now, for the slides this report puts in; looked at before the
  // witness lock is taken.
  const auto slide_of = announced_slides(*playlist);
  auto stamp = [&](const std::optional<std::string>& id) {
    auto slide = id ? slide_of(*id) : std::nullopt;
    return slide ? page_stamp(default_slides_dir(), *slide) : std::string();
  };
  std::pair<std::string, std::string> stamps{stamp(shown), stamp(incoming)};
  // The newer of the two was put in; the other ran before (a fade's old slide, which a new
  // round begun since must not count).
  if (const auto& newest = incoming ? incoming : shown) note_put_in(*playlist, *newest);
  HangWitness& witness = witness_of(app);
  const auto line = witness.record.with(
      [&](HangWitness::Record& r) { return follow_run(r.run, shown, incoming, steady_clock::now()); });
  note_stage(witness, std::move(shown), std::move(incoming), std::move(stamps));
  if (line) logger()->info("{}", *line);
}

shell::Task<void> hold_release_loop(shell::App app, HoldReleaseHooks hooks) {
  while (true) {
    co_await hooks.sleep(kReleaseCheck);
    auto* playlist = app.try_state<app::Playlist>();
    if (!playlist || !any_held(*playlist)) continue;
    auto release = [&app, &hooks, playlist] {
      const fs::path dir = hooks.slides_dir.empty() ? default_slides_dir() : hooks.slides_dir;
      if (release_held(*playlist, dir, hooks.clock()).empty()) return;
      if (auto* store = app.try_state<HoldStore>()) {
        std::lock_guard lock(store->write);
        if (auto saved = save_holds(*playlist, store->file); !saved)
          logger()->warn("keep held slides: {}", saved.error());
      }
      // The list is derived again: a slide released comes back, and announced when nothing played.
      if (hooks.refresh) hooks.refresh(app);
      else if (app.try_state<db::Db>() && app.try_state<app::RotationCursors>())
        refresh_slides(app, shell::event_sink(app), hooks.clock);
    };
    co_await app.runtime().blocking(std::move(release));
  }
}

void start_hold_release(const shell::App& app, HoldReleaseHooks hooks) {
  fs::path file = hooks.holds_file;
  if (file.empty())
    if (auto data = os::app_data_dir()) file = *data / kHoldFileName;
  if (!file.empty() && app.manage<HoldStore>(file))
    if (auto* playlist = app.try_state<app::Playlist>()) {
      auto loaded = load_holds(*playlist, file);
      if (!loaded) {
        logger()->warn("held slides of the last run: {}", loaded.error());
      } else if (*loaded > 0) {
        logger()->info("held slides of the last run: {} on record", *loaded);
        // A page changed, or a hold that ran out, while the player was not running.
        (void)release_held(*playlist, hooks.slides_dir.empty() ? default_slides_dir() : hooks.slides_dir, hooks.clock());
      }
    }
  app.runtime().spawn("hold_release", hold_release_loop(app, std::move(hooks)));
}

void hold_out_overlay_slide(const shell::App& app, const app::Slide& slide, std::string_view what) {
  auto* playlist = app.try_state<app::Playlist>();
  if (playlist) hold_and_tell(app, *playlist, slide, {}, what, true);
}

}  // namespace playback
