// The frames between two slides judged from synthetic rows.

#include "e2e/frame_judge.h"

#include <gtest/gtest.h>

namespace screen_watch {
namespace {

using namespace std::chrono_literals;

const Rgb kRed{220, 70, 40}, kGreen{40, 150, 80}, kBlack{0, 0, 0}, kWhite{255, 255, 255}, kBackdrop{0x0b, 0x12, 0x20},
          kStill{70, 70, 70};

std::vector<Swatch> swatches() {
  return {{"red", kRed}, {"green", kGreen}, {"still", kStill}, {"backdrop", kBackdrop, false}};
}

Rgb mix(Rgb a, Rgb b, double t) {
  return {int(a.r + t * (b.r - a.r)), int(a.g + t * (b.g - a.g)), int(a.b + t * (b.b - a.b))};
}

Row row_of(Rgb c) { return Row(32, c); }

// Four rows: one colour each, top to bottom.
std::vector<Row> frame(Rgb a, Rgb b, Rgb c, Rgb d) { return {row_of(a), row_of(b), row_of(c), row_of(d)}; }
std::vector<Row> frame(Rgb c) { return frame(c, c, c, c); }

struct Case {
  const char* name;
  std::vector<std::vector<Row>> between;  // after red, 100 ms apart, before green
  bool fault;
  FrameFaultKind kind = FrameFaultKind::white;
};

class FramesBetweenSlides : public testing::TestWithParam<Case> {};

TEST_P(FramesBetweenSlides, AreJudged) {
  const Case& c = GetParam();
  FrameJudge judge(swatches());
  auto at = FrameClock::now();
  std::optional<FrameFault> fault;
  auto feed = [&](std::vector<Row> rows) {
    if (auto f = judge.feed({at, std::move(rows)}); f && !fault) fault = f;
    at += 100ms;
  };
  feed(frame(kRed));
  feed(frame(kRed));
  for (const auto& rows : c.between) feed(rows);
  feed(frame(kGreen));
  feed(frame(kGreen));
  EXPECT_EQ(fault.has_value(), c.fault) << (fault ? fault->rows : "");
  if (fault && c.fault) {
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->from, "red");
    EXPECT_EQ(fault->to, "green");
  }
}

Row text_over(Rgb c) {
  Row r = row_of(c);
  r[3] = r[4] = kWhite;  // a line of text, a pill
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramesBetweenSlides,
    testing::Values(
        Case{"a cut", {}, false},
        Case{"a cross_fade", {frame(mix(kRed, kGreen, .2)), frame(mix(kRed, kGreen, .5)), frame(mix(kRed, kGreen, .8))}, false},
        Case{"a fade_read_row_by_row",
             {frame(mix(kRed, kGreen, .3), mix(kRed, kGreen, .35), mix(kRed, kGreen, .4), mix(kRed, kGreen, .45))},
             false},
        Case{"black_between_at_a_cut", {frame(kBlack), frame(kBlack), frame(kBlack), frame(kBlack)}, false},
        // The old slide fades out as the new one fades in, over black.
        Case{"both_fading", {frame({144, 87, 48}), frame({90, 111, 60}), frame({50, 135, 72})}, false},
        // The next page fades in while still showing its video's still colour.
        Case{"a page_on_the_way", {frame(mix(kRed, kStill, .5)), frame(mix(kBlack, kStill, .6))}, false},
        Case{"a fade_through_black", {frame(mix(kRed, kBlack, .5)), frame(kBlack), frame(mix(kBlack, kGreen, .5))}, false},
        Case{"text_over_the_rows", {{text_over(kRed), text_over(kRed), row_of(kRed), row_of(kRed)}}, false},
        Case{"a white_flash_once", {frame(kWhite)}, false},
        Case{"a white_frame", {frame(kWhite), frame(kWhite), frame(kWhite)}, true, FrameFaultKind::white},
        Case{"a white_frame_after_black", {frame(kBlack), frame(kWhite), frame(kWhite)}, true, FrameFaultKind::white},
        Case{"a near_white_frame", {frame({240, 238, 236}), frame({241, 238, 236})}, true, FrameFaultKind::white},
        Case{"a fade_to_white", {frame(mix(kRed, kWhite, .5)), frame(mix(kRed, kWhite, .6))}, true, FrameFaultKind::foreign},
        Case{"a foreign_colour", {frame({90, 20, 200}), frame({90, 20, 200}), frame({90, 20, 200})}, true,
             FrameFaultKind::foreign},
        Case{"a torn_frame", {frame(kRed, kRed, kGreen, kGreen), frame(kRed, kRed, kGreen, kGreen)}, true,
             FrameFaultKind::torn},
        Case{"torn_with_black", {frame(kRed, kBlack, kBlack, kBlack), frame(kRed, kBlack, kBlack, kBlack)}, true,
             FrameFaultKind::torn},
        Case{"torn_with_white", {frame(kWhite, kWhite, kGreen, kGreen), frame(kWhite, kWhite, kGreen, kGreen)}, true,
             FrameFaultKind::torn},
        Case{"torn_rows_changing_with_the_change",
             {frame(kRed, kRed, kBlack, kBlack), frame(kBlack, kBlack, kGreen, kGreen)}, false}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// Frames before the player's own screen or a disturbance are not between two slides.
TEST(FramesBetweenSlides, OnlyBetweenTwoSlides) {
  auto at = FrameClock::now();
  auto run = [&](auto&& steps) {
    FrameJudge judge(swatches());
    std::optional<FrameFault> fault;
    steps(judge, [&](FrameJudge& j, std::vector<Row> rows) {
      if (auto f = j.feed({at, std::move(rows)})) fault = f;
      at += 100ms;
    });
    return fault.has_value();
  };
  // A start: white before the first slide.
  EXPECT_FALSE(run([&](FrameJudge& j, auto feed) {
    for (int i = 0; i < 4; ++i) feed(j, frame(kWhite));
    feed(j, frame(kGreen));
  }));
  // The loading card between: a restart.
  EXPECT_FALSE(run([&](FrameJudge& j, auto feed) {
    feed(j, frame(kRed));
    feed(j, frame(kBackdrop));
    for (int i = 0; i < 4; ++i) feed(j, frame(kWhite));
    feed(j, frame(kGreen));
  }));
  // The day disturbed the screen.
  EXPECT_FALSE(run([&](FrameJudge& j, auto feed) {
    feed(j, frame(kRed));
    feed(j, frame(kWhite));
    j.forget();
    for (int i = 0; i < 4; ++i) feed(j, frame(kWhite));
    feed(j, frame(kGreen));
  }));
  // White between two showings of the same colour is a fault as well.
  EXPECT_TRUE(run([&](FrameJudge& j, auto feed) {
    feed(j, frame(kRed));
    for (int i = 0; i < 4; ++i) feed(j, frame(kWhite));
    feed(j, frame(kRed));
  }));
}

// Two samples in a row close together (a sampler that caught up after a stall) are not a frame
// held.
TEST(FramesBetweenSlides, AFrameCountsOnlyWhenHeld) {
  FrameJudge judge(swatches());
  auto at = FrameClock::now();
  std::optional<FrameFault> fault;
  const std::vector<std::pair<std::vector<Row>, std::chrono::milliseconds>> steps = {
      {frame(kRed), 100ms}, {frame(kWhite), 10ms}, {frame(kWhite), 100ms}, {frame(kGreen), 100ms}};
  for (const auto& [rows, step] : steps) {
    if (auto f = judge.feed({at, rows})) fault = f;
    at += step;
  }
  EXPECT_FALSE(fault);
}

}  // namespace
}  // namespace screen_watch
