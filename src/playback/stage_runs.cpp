#include "playback/stage_runs.h"

#include <fmt/format.h>

namespace playback {

namespace {

std::string clipped(const std::string& id) { return id.size() > kRunIdChars ? id.substr(0, kRunIdChars) + "…" : id; }

}  // namespace

std::optional<std::string> follow_run(std::optional<StageRun>& run, const std::optional<std::string>& shown,
                                      const std::optional<std::string>& incoming,
                                      std::chrono::steady_clock::time_point now) {
  // The second place holds the newer slide: the one coming in, or the one shown while the slide
  // faded out still runs in the first.
  const std::optional<std::string>& newest = incoming ? incoming : shown;
  if (run && newest == run->slide) return std::nullopt;
  if (!run && !newest) return std::nullopt;
  std::string line = newest ? fmt::format("page: slide {} comes in", clipped(*newest)) : "page: no slide runs";
  if (run)
    line += fmt::format("; slide {} ran {:.2f} s", clipped(run->slide),
                        std::chrono::duration<double>(now - run->since).count());
  if (newest) run = StageRun{*newest, now};
  else run.reset();
  return line;
}

}  // namespace playback
