/*
 * Builds the video slide pages and the test video bytes. video_page and proxied_video_page share
 * kVideoStyle and the playing_watch script, which recolours the page every 250 ms from whether the
 * video's time moved. day_video writes a WebM with make_webm and returns its bytes.
 */
#include "day_videos.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "screen_watch.h"
#include "support/test_video.h"

namespace screen_watch {

namespace {

// Playing: the time moved on within the last 1.5 s. The first look waits for that too.
std::string playing_watch(testing_support::Rgb playing, testing_support::Rgb still) {
  // last starts at -1, so the first tick only records the time. moved stays 0, which keeps the
  // page still, until a later tick sees currentTime change while the video is not paused. It then
  // stays "on" for 1500 ms after each move.
  return fmt::format(
      "(function () {{\n"
      "  var v = document.getElementById('video'), last = -1, moved = 0;\n"
      "  setInterval(function () {{\n"
      "    var now = Date.now();\n"
      "    if (!v.paused && v.currentTime !== last && last >= 0) moved = now;\n"
      "    last = v.currentTime;\n"
      "    var on = now - moved < 1500;\n"
      "    document.body.style.background = on ? '{}' : '{}';\n"
      "    v.style.visibility = on ? 'visible' : 'hidden';\n"
      "  }}, 250);\n"
      "}})();\n",
      rgb_css(playing), rgb_css(still));
}

// This is a runtime format string: its doubled braces are escapes, and its one {} takes the still
// colour. The video starts hidden until the watch shows it.
constexpr std::string_view kVideoStyle =
    "html, body {{ margin: 0; height: 100%; background: {}; overflow: hidden; }}\n"
    "video {{ position: fixed; left: 0; top: 0; width: 100%; height: 25%; object-fit: fill; visibility: hidden; }}\n"
    "h1 {{ position: fixed; left: 0; top: 30%; margin: 0; font-size: 16px; color: #fff; }}";

}  // namespace

std::string video_page(testing_support::Rgb playing, testing_support::Rgb still) {
  // play()'s rejection is swallowed, so a failed start simply leaves the still colour showing.
  return template_page(fmt::format(fmt::runtime(kVideoStyle), rgb_css(still)),
                       "<video id=\"video\" muted playsinline></video><h1 id=\"text\"></h1>",
                       "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }, "
                       "{ index: 2, label: 'Video', type: 'video', content: 'Video' }]",
                       "function replace_video(n, s, l) {\n"
                       "  var v = document.getElementById('video'); if (!v || !n) return;\n"
                       "  v.muted = true; v.loop = true; v.src = n; v.play().catch(function () {});\n"
                       "}\n" +
                           playing_watch(playing, still));
}

std::string proxied_video_page(std::string_view url, testing_support::Rgb playing, testing_support::Rgb still) {
  // Here the video tag itself carries the url with autoplay and loop.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>feed</title>\n<style>{}</style></head>\n"
      "<body><video id=\"video\" muted playsinline loop autoplay src=\"{}\"></video><script>\n{}</script></body></html>\n",
      fmt::format(fmt::runtime(kVideoStyle), rgb_css(still)), url, playing_watch(playing, still));
}

std::string day_video(const std::filesystem::path& dir, int frames, int width, int height) {
  // The name comes from frames and width, so calls with equal values share one path.
  const auto file = dir / fmt::format("day-{}-{}.webm", frames, width);
  if (auto made = testing_support::make_webm(file, frames, width, height, 1); !made) {
    // On failure it returns an empty string, which callers can test for.
    std::cerr << "day video: " << made.error() << "\n";
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file back as binary bytes.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace screen_watch
