#pragma once
// The frames between two slides, from a few rows of the screen read several times a second: a
// white frame, a colour no slide wears that is no blend of the two slides around it, or a frame
// torn between two pictures. A cross-fade is one blend across the screen (either slide may be
// blended with a state of a page on its way, a video's still colour, or with black); black
// between two slides is a cut, never a fault here (the watcher judges a long blank).
//
// A frame counts only when it holds: seen in kHeld samples in a row spanning kHeldFor or more
// (a torn frame: the same rows each time), and longer than the allowance the machine's lag
// earns (a page starved of time paints late after the player revealed it). One sample can
// catch the screen in the middle of a change; a frame that stays that long is one a viewer sees.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/screen_probe.h"

namespace screen_watch {

using testing_support::Rgb;
using FrameClock = std::chrono::steady_clock;

using Row = std::vector<Rgb>;  // points across one row of the screen

struct FrameSample {
  FrameClock::time_point at;
  std::vector<Row> rows;  // top to bottom
};

// A colour the screen may wear; `slide` false for the player's own screens.
struct Swatch {
  std::string name;
  Rgb colour;
  bool slide = true;
};

// What one row shows: a swatch, "black" or "white" (most of its points), one uniform colour of
// no name, or a mixture (a picture, text, a card).
struct RowLook {
  enum Kind { named, uniform, mixed } kind = mixed;
  std::string name;  // named: the swatch's name, "black" or "white"
  Rgb colour;        // uniform: the row's mean colour
  bool operator==(const RowLook& o) const {
    return kind == o.kind && name == o.name && (kind != uniform || testing_support::near(colour, o.colour, 12));
  }
};

inline bool whitish(Rgb c) { return c.r >= 225 && c.g >= 225 && c.b >= 225; }

inline RowLook look_of_row(const Row& row, const std::vector<Swatch>& swatches) {
  RowLook out;
  if (row.empty()) return out;
  auto name_of = [&](Rgb p) -> std::string {
    if (testing_support::near(p, {0, 0, 0}, 12)) return "black";
    if (whitish(p)) return "white";
    for (const auto& s : swatches)
      if (testing_support::near(p, s.colour, 10)) return s.name;
    return "";
  };
  // Most points (a pill or a line of text over the row is no change of picture).
  std::vector<std::pair<std::string, int>> counts;
  long r = 0, g = 0, b = 0;
  for (const Rgb& p : row) {
    r += p.r, g += p.g, b += p.b;
    const std::string n = name_of(p);
    if (n.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == n; });
    if (it == counts.end()) counts.emplace_back(n, 1);
    else ++it->second;
  }
  for (const auto& [n, count] : counts)
    if (count * 10 >= static_cast<int>(row.size()) * 8) return {RowLook::named, n, {}};
  const long n = static_cast<long>(row.size());
  const Rgb mean{static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
  int close = 0;
  for (const Rgb& p : row) close += testing_support::near(p, mean, 8);
  if (close * 10 >= static_cast<int>(row.size()) * 8) return {RowLook::uniform, "", mean};
  return out;
}

enum class FrameFaultKind { white, foreign, torn };

inline const char* frame_fault_name(FrameFaultKind k) {
  switch (k) {
    case FrameFaultKind::white: return "a white frame";
    case FrameFaultKind::foreign: return "a colour no slide wears, no blend of the two";
    case FrameFaultKind::torn: return "a torn frame";
  }
  return "?";
}

struct FrameFault {
  FrameFaultKind kind;
  std::string from, to;          // the slides around it
  FrameClock::time_point began;  // its first sample
  double held_ms = 0;
  std::size_t samples = 0;
  std::string rows;  // what its first sample's rows showed
};

inline std::string rows_text(const std::vector<RowLook>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += " / ";
    out += r.kind == RowLook::named ? r.name : r.kind == RowLook::uniform ? r.colour.text() : "mixed";
  }
  return out;
}

// Watches the samples one by one, remembering the last slide shown and what came after it.
class FrameJudge {
 public:
  static constexpr std::size_t kHeld = 2;
  static constexpr std::chrono::milliseconds kHeldFor{80};
  // Longer than this between two slides is a blank screen, the watcher's to judge.
  static constexpr std::chrono::seconds kBetweenAtMost{10};

  explicit FrameJudge(std::vector<Swatch> swatches) : swatches_(std::move(swatches)) {}

  std::size_t changes_judged = 0;
  // How much longer than kHeldFor a frame may hold on this machine now.
  std::chrono::milliseconds lag_allowance{0};  // from one slide to the next, or the same after something between

  // The day disturbed the screen itself (a start, a process it killed): what came before is not
  // the slide the next one follows.
  void forget() {
    last_slide_.clear();
    between_.clear();
  }

  // One sample; a fault once the frames between two slides are judged.
  std::optional<FrameFault> feed(const FrameSample& s) {
    std::vector<RowLook> rows;
    for (const Row& r : s.rows) rows.push_back(look_of_row(r, swatches_));
    if (rows.empty()) return std::nullopt;
    const bool same = std::all_of(rows.begin(), rows.end(), [&](const RowLook& r) { return r == rows.front(); });
    if (same && rows.front().kind == RowLook::named && rows.front().name != "black" && rows.front().name != "white") {
      const Swatch* sw = swatch(rows.front().name);
      if (!sw->slide) {  // the player's own screen: a start or nothing to show
        forget();
        return std::nullopt;
      }
      std::optional<FrameFault> fault;
      if (!last_slide_.empty() && (!between_.empty() || last_slide_ != sw->name)) ++changes_judged;
      if (!last_slide_.empty() && !between_.empty()) fault = judge(last_slide_, sw->name);
      between_.clear();
      last_slide_ = sw->name;
      return fault;
    }
    if (last_slide_.empty()) return std::nullopt;
    between_.push_back({s.at, std::move(rows)});
    if (between_.back().at - between_.front().at > kBetweenAtMost) forget();
    return std::nullopt;
  }

 private:
  struct Seen {
    FrameClock::time_point at;
    std::vector<RowLook> rows;
  };

  const Swatch* swatch(const std::string& name) const {
    for (const auto& s : swatches_)
      if (s.name == name) return &s;
    return nullptr;
  }

  // Whether c is the two slides drawn over black at some opacities a and b (a + b at most 1): a
  // cross-fade, one where the old slide fades out as the new fades in, a fade to or from black.
  static bool mixes(Rgb c, Rgb from, Rgb to) {
    const double f[3] = {double(from.r), double(from.g), double(from.b)}, t[3] = {double(to.r), double(to.g), double(to.b)},
                 v[3] = {double(c.r), double(c.g), double(c.b)};
    double ff = 0, tt = 0, ft = 0, fv = 0, tv = 0;
    for (int i = 0; i < 3; ++i) ff += f[i] * f[i], tt += t[i] * t[i], ft += f[i] * t[i], fv += f[i] * v[i], tv += t[i] * v[i];
    double a = 0, b = 0;
    const double det = ff * tt - ft * ft;
    if (std::abs(det) < 1e-6 * ff * tt) {  // the same colour both sides
      a = ff > 0 ? fv / ff : 0;
    } else {
      a = (fv * tt - tv * ft) / det;
      b = (tv * ff - fv * ft) / det;
    }
    constexpr double kSlack = 0.06;  // the renderer's rounding
    if (a < -kSlack || b < -kSlack || a + b > 1 + kSlack) return false;
    for (int i = 0; i < 3; ++i)
      if (std::abs(a * f[i] + b * t[i] - v[i]) > 12) return false;
    return true;
  }

  // What a row between slides `from` and `to` shows wrongly, if anything.
  std::optional<FrameFaultKind> wrong_row(const RowLook& r, Rgb from, Rgb to) const {
    if (r.kind == RowLook::mixed) return std::nullopt;
    if (r.kind == RowLook::named) {
      if (r.name == "white") return FrameFaultKind::white;
      return std::nullopt;
    }
    // The two slides, or one of them with a state of a page on the way (a video's still colour,
    // a picture not loaded), over black.
    std::vector<Rgb> looks = {from, to};
    for (const auto& s : swatches_)
      if (s.slide) looks.push_back(s.colour);
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = i; j < looks.size(); ++j)
        if (mixes(r.colour, looks[i], looks[j])) return std::nullopt;
    for (const auto& s : swatches_)
      if (!s.slide && testing_support::near(r.colour, s.colour, 10)) return std::nullopt;
    return whitish(r.colour) ? FrameFaultKind::white : FrameFaultKind::foreign;
  }

  // What a whole sample shows wrongly: most rows white or foreign, or rows of two pictures
  // (slides, black, white) at once.
  std::optional<FrameFaultKind> wrong_frame(const std::vector<RowLook>& rows, Rgb from, Rgb to) const {
    std::size_t white = 0, foreign = 0;
    for (const auto& r : rows)
      if (auto w = wrong_row(r, from, to)) ++(*w == FrameFaultKind::white ? white : foreign);
    if (2 * white > rows.size()) return FrameFaultKind::white;
    if (2 * (white + foreign) > rows.size()) return FrameFaultKind::foreign;
    std::string first;
    for (const auto& r : rows) {
      if (r.kind != RowLook::named) continue;
      if (const Swatch* sw = swatch(r.name); sw && !sw->slide) continue;  // a card of the player's
      if (first.empty()) first = r.name;
      else if (r.name != first) return FrameFaultKind::torn;
    }
    return std::nullopt;
  }

  std::optional<FrameFault> judge(const std::string& from, const std::string& to) const {
    const Rgb a = swatch(from)->colour, b = swatch(to)->colour;
    std::optional<FrameFault> run;
    const std::vector<RowLook>* run_rows = nullptr;
    for (const Seen& s : between_) {
      const auto kind = wrong_frame(s.rows, a, b);
      // A run goes on with the same kind (a torn frame: the same rows).
      const bool goes_on = run && kind == run->kind && (*kind != FrameFaultKind::torn || s.rows == *run_rows);
      if (goes_on) {
        ++run->samples;
        run->held_ms = std::chrono::duration<double, std::milli>(s.at - run->began).count();
      } else if (kind) {
        run = FrameFault{*kind, from, to, s.at, 0, 1, rows_text(s.rows)};
        run_rows = &s.rows;
      } else {
        run.reset();
      }
      if (run && run->samples >= kHeld && run->held_ms >= double((kHeldFor + lag_allowance).count())) {
        // Held to its end, for the report.
        FrameFault out = *run;
        for (const Seen* next = &s + 1; next != between_.data() + between_.size(); ++next) {
          const auto k = wrong_frame(next->rows, a, b);
          if (k != out.kind || (*k == FrameFaultKind::torn && next->rows != *run_rows)) break;
          ++out.samples;
          out.held_ms = std::chrono::duration<double, std::milli>(next->at - out.began).count();
        }
        return out;
      }
    }
    return std::nullopt;
  }

  std::vector<Swatch> swatches_;
  std::string last_slide_;
  std::vector<Seen> between_;
};

}  // namespace screen_watch
