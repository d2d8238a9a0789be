/*
 * Tests the playlist helpers over app::Playlist, whose state is a slide list plus a current index.
 * playlist_replace swaps the list and keeps the playing slide by id. playlist_step moves the index
 * around the list. The JSON helpers write and read slides in the form emit_set_slide sends.
 * Helpers s and list build iframe slides with a fixed url, and install sets list and index
 * directly, so each case starts from a known position.
 */
#include "playback/playlist.h"

#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "support/recording_sink.h"

namespace {

using app::Slide;
using app::SlideKind;

Slide s(std::string id) { return Slide{.id = std::move(id), .url = "u", .kind = SlideKind::iframe}; }

std::vector<Slide> list(std::initializer_list<const char*> ids) {
  std::vector<Slide> out;
  for (const char* id : ids) out.push_back(s(id));
  return out;
}

void install(app::Playlist& p, std::vector<Slide> slides, std::size_t index) { p.set({std::move(slides), index}); }

// The return value is true when the playing id is not in the new list, and the index then resets
// to 0. When the id appears twice the first one wins. A replace from an empty list counts as gone.
TEST(PlaylistReplace, KeepsThePlayingSlideByIdOrStartsOver) {
  struct Case {
    const char* what;
    std::vector<Slide> old;
    std::size_t index;
    std::vector<Slide> fresh;
    bool gone;
    std::size_t new_index;
  } cases[] = {
      {"moved from 3 to 0", list({"a", "b", "c", "d"}), 3, list({"d", "a"}), false, 0},
      {"still there", list({"a", "b"}), 1, list({"x", "b", "y"}), false, 1},
      {"first of two equal ids", list({"a", "b"}), 1, list({"b", "x", "b"}), false, 0},
      {"missing", list({"a", "b"}), 1, list({"a", "c"}), true, 0},
      {"from empty", {}, 0, list({"a"}), true, 0},
      {"empty to empty", {}, 0, {}, true, 0},
      {"to empty", list({"a"}), 0, {}, true, 0},
  };
  for (auto& c : cases) {
    app::Playlist p;
    install(p, c.old, c.index);
    EXPECT_EQ(playback::playlist_replace(p, c.fresh), c.gone) << c.what;
    EXPECT_EQ(p.get().index, c.new_index) << c.what;
    EXPECT_EQ(p.get().slides, c.fresh) << c.what;
  }
}

// One step past either end reports wrapped: 3 slides, from 2 by +1, lands on 0. Two steps past the
// end, from 2 by +2, land on 1 without it. INT32_MAX from 1 lands at (1 + 2147483647) mod 3 = 2.
TEST(PlaylistStep, MovesAroundTheListAndReportsSingleStepWraps) {
  struct Case {
    std::size_t size, from;
    std::int32_t delta;
    std::size_t to;
    bool wrapped;
  } cases[] = {
      {1, 0, 1, 0, true},  {1, 0, -1, 0, true}, {3, 2, 1, 0, true},   {3, 0, -1, 2, true},
      {3, 2, 2, 1, false}, {3, 1, 1, 2, false}, {3, 1, 0, 1, false},  {3, 0, -2, 1, false},
      {3, 0, -7, 2, true}, {3, 1, INT32_MAX, (1 + 2147483647ll) % 3, false},
  };
  for (const auto& c : cases) {
    app::Playlist p;
    std::vector<Slide> slides;
    // Ids are the positions, so the expected id also checks the index the step reached.
    for (std::size_t i = 0; i < c.size; ++i) slides.push_back(s(std::to_string(i)));
    install(p, slides, c.from);
    auto step = playback::playlist_step(p, c.delta);
    // A non-empty list gives a slide in every case here, so the checks below can dereference it.
    ASSERT_TRUE(step.slide);
    EXPECT_EQ(step.slide->id, std::to_string(c.to)) << c.size << " " << c.from << " " << c.delta;
    EXPECT_EQ(step.wrapped, c.wrapped) << c.size << " " << c.from << " " << c.delta;
    EXPECT_EQ(p.get().index, c.to);
  }
}

TEST(PlaylistStep, AnEmptyListGivesNothing) {
  app::Playlist p;
  auto step = playback::playlist_step(p, 1);
  EXPECT_FALSE(step.slide);
  EXPECT_FALSE(step.wrapped);
  EXPECT_FALSE(playback::playlist_current(p));
  auto view = playback::playlist_view(p);
  EXPECT_TRUE(view.slides.empty());
  // The view of an empty playlist reports index 0 rather than an empty optional.
  EXPECT_EQ(view.current, 0u);
}

// duration_ms is written as null when unset while pages is omitted, and keys follow the declared
// order.
TEST(SlideJson, WritesKeysInOrderWithNullDurationAndNoAbsentPages) {
  EXPECT_EQ(playback::to_json(Slide{.id = "12", .url = "http://x/12", .kind = SlideKind::externalwebview}).dump(),
            R"({"id":"12","url":"http://x/12","kind":"externalwebview","duration_ms":null})");
  EXPECT_EQ(
      playback::to_json(Slide{.id = "module-3", .url = "u", .kind = SlideKind::iframe, .duration_ms = 15000, .pages = 3})
          .dump(),
      R"({"id":"module-3","url":"u","kind":"iframe","duration_ms":15000,"pages":3})");
}

// Accepts an object with extra keys, kind as a string or as a one-key object, and a positional
// array of four or five items. A null duration or pages reads as unset.
TEST(SlideJson, ReadsObjectsArraysAndKindForms) {
  const Slide full{.id = "1", .url = "u", .kind = SlideKind::powerbi, .duration_ms = 5, .pages = 2};
  const Slide bare{.id = "1", .url = "u", .kind = SlideKind::video};
  struct Case {
    const char* json;
    Slide slide;
  } cases[] = {
      {R"({"id":"1","url":"u","kind":"powerbi","duration_ms":5,"pages":2,"extra":[1]})", full},
      {R"({"id":"1","url":"u","kind":{"powerbi":null},"duration_ms":5,"pages":2})", full},
      {R"(["1","u","powerbi",5,2])", full},
      {R"(["1","u","video",null])", bare},
      {R"({"id":"1","url":"u","kind":"video"})", bare},
      {R"({"id":"1","url":"u","kind":"video","duration_ms":null,"pages":null})", bare},
  };
  for (const auto& c : cases) {
    auto slide = playback::slide_from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(slide) << c.json << ": " << slide.error();
    EXPECT_EQ(*slide, c.slide) << c.json;
  }
  // Written and read back.
  EXPECT_EQ(playback::slide_from_json(nlohmann::json::parse(playback::to_json(full).dump())), full);
}

// slides_from_json wants an array, and errors name the path, such as $[0].kind. Negative,
// fractional and too-large numbers are refused. Arrays of three or six items are refused, since
// only four or five fit.
TEST(SlideJson, RefusesBadSlidesWithTheReadersTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"id":"1","url":"u"}])", "missing field `kind` at $[0]"},
      {R"([{"id":"1","url":"u","kind":"gif"}])",
       "unknown variant `gif`, expected one of `iframe`, `image`, `video`, `powerbi`, `externalwebview` at $[0].kind"},
      {R"([{"id":"1","url":"u","kind":"image","duration_ms":-1}])", "at $[0].duration_ms"},
      {R"([{"id":"1","url":"u","kind":"image","duration_ms":1.5}])", "floating point `1.5`"},
      {R"([{"id":"1","url":"u","kind":"image","pages":4294967296}])", "integer `4294967296`"},
      {R"([["1","u","image"]])", "invalid length 3"},
      {R"([["1","u","image",1,2,3]])", "invalid length 6"},
      {R"([{"id":1,"url":"u","kind":"image"}])", "invalid type: integer `1`, expected a string at $[0].id"},
      {R"({"id":"1"})", "expected an array at $"},
  };
  for (const auto& c : cases) {
    auto slides = playback::slides_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(slides) << c.json;
    EXPECT_NE(slides.error().find(c.error), std::string::npos) << c.json << " gave " << slides.error();
  }
}

// The sink records events in send order, so the expected vector checks that the set-slide event
// comes before the ready stage at 100 percent.
TEST(EmitSetSlide, SendsTheSlideThenTheReadyStage) {
  shell::App a;
  a.manage_once<app::BootProgressState>();
  testing_support::RecordingSink sink;
  playback::emit_set_slide(a, sink, Slide{.id = "7", .url = "u", .kind = SlideKind::image});
  EXPECT_EQ(sink.events(),
            (std::vector<std::string>{
                R"(qv:set-slide {"id":"7","url":"u","kind":"image","duration_ms":null})",
                R"(qv:boot-progress {"phase":"ready","label":"Starting playback","percent":100})"}));
}

}  // namespace
