/*
 * Implements the Playlist operations and the JSON form of a Slide. Reading goes through the
 * generic json_reader over SlideFields. The reader checks presence and the string fields.
 * read_kind and read_unsigned then make the typed checks, with error text in the reader's style
 * naming the field's path. Each list operation runs inside playlist.with, so a single lock covers
 * slides, index, held, announced and round together. emit_set_slide notes the slide as announced,
 * emits it, then reports the ready boot stage.
 */
#include "playback/playlist.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/boot_progress.h"
#include "logging/log.h"
#include "playback/hang_hold.h"
#include "shell/page_host.h"
#include "util/json_reader.h"

namespace playback {

namespace {

using nlohmann::json;

// Index i is cast to app::SlideKind, and slide_kind_name indexes by the enumerator's value. This
// order is therefore the mapping in both directions.
constexpr std::array<std::string_view, 5> kKindNames = {"iframe", "image", "video", "powerbi", "externalwebview"};

auto logger() { return logging::get("vorlinax_app_lib::playlist"); }

// The Slide as the reader sees it: the three typed checks it cannot make are made below.
struct SlideFields {
  std::string id;
  std::string url;
  // Kept as raw JSON because it may be a string or a single-key object, which read_kind tells
  // apart.
  json kind;
  std::optional<json> duration_ms;
  std::optional<json> pages;
};

}  // namespace
}  // namespace playback

namespace util::json_reader {
template <>
const RecordDesc& describe<playback::SlideFields>() {
  using R = playback::SlideFields;
  // Built once on first call and shared by every later read.
  static const RecordDesc desc = record("Slide", {
                                                     field<&R::id>("id", Presence::required),
                                                     field<&R::url>("url", Presence::required),
                                                     field<&R::kind>("kind", Presence::required),
                                                     field<&R::duration_ms>("duration_ms", Presence::optional),
                                                     field<&R::pages>("pages", Presence::defaulted),
                                                 });
  return desc;
}
}  // namespace util::json_reader

namespace playback {
namespace {

using nlohmann::json;

std::string found(const json& v) { return util::json_reader::found_text(v); }

// Accepts "video" or {"video": null}. {"video": 1} fails as "expected unit". {} or a two-key
// object fails on its length. 5 fails as "expected enum SlideKind". An unknown name lists the five
// accepted ones.
std::expected<app::SlideKind, std::string> read_kind(const json& v) {
  const json* name = &v;
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(fmt::format("invalid length {}, expected a map with a single key", v.size()));
    if (!v.begin().value().is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit", found(v.begin().value())));
    const std::string key = v.begin().key();
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
      if (key == kKindNames[i]) return static_cast<app::SlideKind>(i);
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `iframe`, `image`, `video`, `powerbi`, `externalwebview`", key));
  }
  if (!name->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected enum SlideKind", found(v)));
  const std::string& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (text == kKindNames[i]) return static_cast<app::SlideKind>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `iframe`, `image`, `video`, `powerbi`, `externalwebview`", text));
}

template <class T>
std::expected<std::optional<T>, std::string> read_unsigned(const std::optional<json>& v, std::string_view expected) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto value = v->get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
    return static_cast<T>(value);
  }
  if (v->is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected {}", found(*v), expected));
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found(*v), expected));
}

// path: where the value sits ("$" or "$[3]").
std::expected<app::Slide, std::string> read_slide(const json& value, const std::string& path) {
  SlideFields fields;
  if (auto fault = util::json_reader::read_value(value, fields)) {
    // The reader names places from its own root; put them under the list's element.
    std::string text = *fault;
    // Example: for element 3, a fault "... at $.url" becomes "... at $[3].url": the '$' after the
    // last " at " is replaced by the path.
    if (path != "$") {
      auto at = text.rfind(" at $");
      if (at != std::string::npos) text.replace(at + 4, 1, path);
    }
    return std::unexpected(std::move(text));
  }
  const bool array = value.is_array();
  // An array names a field by its position: kind in element 3 is "$[3][2]", while in an object it
  // is "$[3].kind".
  auto place = [&](std::string_view key, int index) {
    return array ? fmt::format("{}[{}]", path, index) : fmt::format("{}.{}", path, key);
  };
  app::Slide slide{.id = std::move(fields.id), .url = std::move(fields.url)};
  auto kind = read_kind(fields.kind);
  if (!kind) return std::unexpected(fmt::format("{} at {}", kind.error(), place("kind", 2)));
  slide.kind = *kind;
  auto duration = read_unsigned<std::uint64_t>(fields.duration_ms, "an unsigned 64-bit integer");
  if (!duration) return std::unexpected(fmt::format("{} at {}", duration.error(), place("duration_ms", 3)));
  slide.duration_ms = *duration;
  auto pages = read_unsigned<std::uint32_t>(fields.pages, "an unsigned 32-bit integer");
  if (!pages) return std::unexpected(fmt::format("{} at {}", pages.error(), place("pages", 4)));
  slide.pages = *pages;
  return slide;
}

}  // namespace


// No bounds check: the value must be one of the five enumerators.
std::string_view slide_kind_name(app::SlideKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

nlohmann::ordered_json to_json(const app::Slide& slide) {
  nlohmann::ordered_json out;
  out["id"] = slide.id;
  out["url"] = slide.url;
  out["kind"] = slide_kind_name(slide.kind);
  // duration_ms is written as null when absent, but pages is left out entirely, matching what the
  // reader accepts.
  out["duration_ms"] = slide.duration_ms ? nlohmann::ordered_json(*slide.duration_ms) : nlohmann::ordered_json(nullptr);
  if (slide.pages) out["pages"] = *slide.pages;
  return out;
}

std::expected<app::Slide, std::string> slide_from_json(const nlohmann::json& value) { return read_slide(value, "$"); }

std::expected<std::vector<app::Slide>, std::string> slides_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected an array at $", found(value)));
  std::vector<app::Slide> slides;
  slides.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Stops at the first bad element; the error already carries its "$[i]" path.
    auto slide = read_slide(value[i], fmt::format("$[{}]", i));
    if (!slide) return std::unexpected(slide.error());
    slides.push_back(std::move(*slide));
  }
  return slides;
}

bool playlist_replace(app::Playlist& playlist, std::vector<app::Slide> slides, bool keep_playing, bool from_start) {
  return playlist.with([&](app::SlideList& list) {
    // Applies only when the cursor points at a slide; an empty old list skips this.
    if (keep_playing && list.index < list.slides.size()) {
      const app::Slide& now = list.slides[list.index];
      auto in_new = [&](const std::string& id) {
        return std::ranges::find_if(slides, [&](const app::Slide& s) { return s.id == id; });
      };
      if (in_new(now.id) == slides.end()) {
        // Where it stood: before the first slide that followed it and is still there, so the
        // rotation goes on after it as it would have.
        auto at = slides.end();
        // Example: old [A,B,C,D] with B current, new [A,D,E]. C is gone, D sits at 1, so B goes
        // before it: [A,B,D,E]. With no follower left, B is appended.
        for (std::size_t i = list.index + 1; i < list.slides.size() && at == slides.end(); ++i)
          at = in_new(list.slides[i].id);
        slides.insert(at, now);
      }
    }
    // Runs after the insert, so a current slide that is being held is dropped even with
    // keep_playing.
    std::erase_if(slides, [&](const app::Slide& slide) {
      return std::ranges::any_of(list.held, [&](const app::HeldSlide& h) { return h.holding && h.slide.id == slide.id; });
    });
    std::optional<std::string> playing;
    // Taken from the old list before it is replaced.
    if (list.index < list.slides.size()) playing = list.slides[list.index].id;
    list.slides = std::move(slides);
    // The slide current (at a wrap, the old round's first) may have a later place in the new
    // round: found there, the cursor would skip the slides before it.
    if (playing && from_start) {
      list.index = 0;
      // Example: old current A. New [A,B] gives false; new [B,A] gives true. Either way the index
      // is 0.
      return list.slides.empty() || list.slides.front().id != *playing;
    }
    if (playing) {
      // The first slide with that id wins when the new list repeats it.
      for (std::size_t i = 0; i < list.slides.size(); ++i) {
        if (list.slides[i].id == *playing) {
          list.index = i;
          return false;
        }
      }
    }
    // Reached when nothing was current or it is gone, including when the new list is empty.
    list.index = 0;
    return true;
  });
}

Step playlist_step(app::Playlist& playlist, std::int32_t delta) {
  return playlist.with([&](app::SlideList& list) -> Step {
    if (list.slides.empty()) return {};
    // In 64 bits: a list longer than 2^31 or a delta at the edge cannot overflow here.
    const auto n = static_cast<std::int64_t>(list.slides.size());
    const auto old = static_cast<std::int64_t>(list.index);
    // Euclidean remainder: n=4, old=0, delta=-1 gives ((-1)%4+4)%4 = 3.
    const std::int64_t next = ((old + delta) % n + n) % n;
    list.index = static_cast<std::size_t>(next);
    // Only a crossing from the edge counts. From 3 of 4, delta 1 or 5 lands on 0 and counts, but
    // delta 2 lands on 1 and does not. With n=1 and delta 1, the step wraps.
    const bool wrapped = (delta > 0 && old == n - 1 && next == 0) || (delta < 0 && old == 0 && next == n - 1);
    return {list.slides[list.index], wrapped};
  });
}

std::optional<app::Slide> playlist_current(const app::Playlist& playlist) {
  return playlist.with([](const app::SlideList& list) -> std::optional<app::Slide> {
    if (list.index >= list.slides.size()) return std::nullopt;
    return list.slides[list.index];
  });
}

View playlist_view(const app::Playlist& playlist) {
  return playlist.with([](const app::SlideList& list) { return View{list.slides, list.index}; });
}

void emit_set_slide(const shell::App& app, const app::Slide& slide) {
  emit_set_slide(app, shell::event_sink(app), slide);
}

void note_announced(app::Playlist& playlist, const app::Slide& slide, std::chrono::steady_clock::time_point at) {
  playlist.with([&](app::SlideList& list) {
    // At 64 entries the oldest is dropped before the new one is appended.
    if (list.announced.size() >= kAnnouncedKept) list.announced.erase(list.announced.begin());
    list.announced.push_back({slide, at});
  });
}

namespace {

void add_to_round(app::SlideList& list, const std::string& id) {
  // Each id enters a round once, whatever the number of reports.
  if (std::ranges::find(list.round, id) == list.round.end()) list.round.push_back(id);
}

}  // namespace

void note_put_in(app::Playlist& playlist, const std::string& id) {
  playlist.with([&](app::SlideList& list) {
    // A page names what it was told: anything else would only grow the record.
    if (std::ranges::any_of(list.announced, [&](const app::AnnouncedSlide& a) { return a.slide.id == id; }))
      add_to_round(list, id);
  });
}

void note_overlay_shown(app::Playlist& playlist, std::string_view url) {
  playlist.with([&](app::SlideList& list) {
    // Newest first: the slide credited is the last externalwebview slide announced with that URL.
    for (auto a = list.announced.rbegin(); a != list.announced.rend(); ++a)
      if (a->slide.kind == app::SlideKind::externalwebview && a->slide.url == url) {
        add_to_round(list, a->slide.id);
        return;
      }
  });
}

void emit_set_slide(const shell::App& app, shell::EventSink& sink, const app::Slide& slide) {
  // Noted before it is sent: the page may act on it, and hang on it, at once.
  if (auto* playlist = app.try_state<app::Playlist>()) note_announced(*playlist, slide);
  auto payload = to_json(slide);
  // Two slides that ran together at a fault are put in alone, so the next fault names one.
  if (plays_apart(app, slide.id)) payload["cut"] = true;
  if (auto sent = sink.try_emit(kSetSlideEvent, payload); !sent)
    logger()->warn("emit set_slide failed: {}", sent.error());
  // Sent whether or not the emit succeeded.
  app::emit_boot_progress(app, sink, app::BootStage::ready);
}

}  // namespace playback
