/*
 * Checks how follow_run turns the page's stage reports, each a pair of optional slide ids, into
 * log lines, and how report_stage logs them. The first test feeds each case's reports one second
 * apart into one StageRun and compares the line returned for each report; the second test drives
 * report_stage on an App and counts the captured info lines.
 */
#include "playback/stage_runs.h"

#include <gtest/gtest.h>

#include "playback/hang_hold.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Report = std::pair<std::optional<std::string>, std::optional<std::string>>;
using std::nullopt;

// The reports the page sends as slides come and go (at a second each), and the lines they give.
TEST(StageRuns, ALineEachTimeAnotherSlideComesIn) {
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::vector<std::string> lines;  // "" where a report gives none
  };
  const Case cases[] = {
      {"a fade: put in, shown over the one faded out, alone",
       {{"1", nullopt}, {"1", "2"}, {"1", "2"}, {"2", nullopt}, {"2", "3"}},
       {"page: slide 1 comes in", "page: slide 2 comes in; slide 1 ran 1.00 s", "", "",
        "page: slide 3 comes in; slide 2 ran 3.00 s"}},
      {"a cut, then the page empties", {{"1", nullopt}, {"2", nullopt}, {nullopt, nullopt}, {nullopt, nullopt}},
       {"page: slide 1 comes in", "page: slide 2 comes in; slide 1 ran 1.00 s", "page: no slide runs; slide 2 ran 1.00 s",
        ""}},
      {"a slide fading into itself runs on", {{"1", nullopt}, {"1", "1"}, {"1", nullopt}, {"1", "4"}},
       {"page: slide 1 comes in", "", "", "page: slide 4 comes in; slide 1 ran 3.00 s"}},
      {"a new slide in the middle of a fade", {{"1", nullopt}, {"1", "2"}, {"2", "3"}},
       {"page: slide 1 comes in", "page: slide 2 comes in; slide 1 ran 1.00 s",
        "page: slide 3 comes in; slide 2 ran 1.00 s"}},
      {"a long id is clipped", {{std::string(100, '7'), nullopt}},
       {"page: slide " + std::string(playback::kRunIdChars, '7') + "… comes in"}},
  };
  for (const Case& c : cases) {
    // The run starts empty and is carried from report to report, so a duration counts from the
    // report that brought the slide in: in the fade case, 2 comes at t0+1s and 3 at t0+4s, giving
    // 3.00 s.
    std::optional<playback::StageRun> run;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const auto line = playback::follow_run(run, c.reports[i].first, c.reports[i].second, t0 + i * 1s);
      // A missing line becomes "" here, so it matches the table's empty entries.
      EXPECT_EQ(line.value_or(""), c.lines[i]) << c.what << ", report " << i;
    }
  }
}

// The page's reports reach the log through report_stage, once per change.
TEST(StageRuns, ReportStageLogsTheChange) {
  testing_support::LogCapture log(spdlog::level::info);
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  app.manage_once<app::Playlist>();
  // Three identical reports give one line, since only a change is logged.
  for (int i = 0; i < 3; ++i) playback::report_stage(app, "12", std::nullopt);
  playback::report_stage(app, "12", "13");
  // Like a fade ending in the table, this report brings no new slide, so 13 is counted only once.
  playback::report_stage(app, "13", std::nullopt);
  EXPECT_EQ(log.count("page: slide 12 comes in"), 1u) << log.text();
  EXPECT_EQ(log.count("page: slide 13 comes in; slide 12 ran "), 1u) << log.text();
  // The app runs on its own runtime, which is stopped here.
  app.runtime().stop();
}

}  // namespace
