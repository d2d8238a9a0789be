#pragma once
// The slides the player page puts in, from its reports of what runs (report_stage): a line for
// the log each time another slide comes in, saying how long the one before it ran, so the time
// each slide had on the page can be read back from the log. The run of a slide counts from the
// report that first names it (coming in, or shown at once with a cut) to the one that names
// another slide coming in; a fade of a slide into itself goes on with the same run.

#include <chrono>
#include <optional>
#include <string>

namespace playback {

// Slide ids longer than this are clipped in the line: the page names them.
inline constexpr std::size_t kRunIdChars = 40;

struct StageRun {
  std::string slide;
  std::chrono::steady_clock::time_point since;
};

// Follows a report (shown, and the one coming in beside it or faded out under it) at now. When
// the slide put in last changed, run follows and the line to log comes back:
// "page: slide B comes in; slide A ran 5.04 s", "page: slide B comes in" (the first), or
// "page: no slide runs; slide A ran 5.04 s" (the page emptied or went).
std::optional<std::string> follow_run(std::optional<StageRun>& run, const std::optional<std::string>& shown,
                                      const std::optional<std::string>& incoming,
                                      std::chrono::steady_clock::time_point now);

}  // namespace playback
