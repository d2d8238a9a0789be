#include "day_pages.h"

#include <fmt/format.h>

#include "screen_watch.h"

namespace day_pages {

namespace {

// The page's showing on the screen, counted under its text; 0 in the off-screen render.
constexpr const char* kShowingCount =
    "function showing() {\n"
    "  if (/_render=1/.test(location.search)) return 0;\n"
    "  var key = 'showings ' + document.getElementById('text').textContent;\n"
    "  var n = (+localStorage.getItem(key) || 0) + 1;\n"
    "  localStorage.setItem(key, n);\n"
    "  return n;\n"
    "}\n";

std::string page_of(testing_support::Rgb c, const std::string& script) {
  return screen_watch::template_page(
      fmt::format("html, body {{ margin: 0; height: 100%; background: {}; }}\n"
                  "h1 {{ margin: 0; padding: 20px; font-size: 24px; color: #fff; }}",
                  screen_watch::rgb_css(c)),
      "<h1 id=\"text\"></h1>", "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }]",
      std::string(kShowingCount) + script);
}

}  // namespace

std::string dialog_page(testing_support::Rgb c) {
  return page_of(c,
                 "(function () {\n"
                 "  var m = /(alert|print) (every|at (\\d+))/.exec(document.getElementById('text').textContent);\n"
                 "  var n = showing();\n"
                 "  if (!m || n === 0 || (m[2] !== 'every' && n !== +m[3])) return;\n"
                 "  setTimeout(function () { if (m[1] === 'alert') alert('a slide asks for attention'); else print(); }, 1000);\n"
                 "})();");
}

std::string hanging_page(testing_support::Rgb c, int seconds_busy) {
  return page_of(c, fmt::format("(function () {{\n"
                                "  var m = /hang at ([\\d ]+)/.exec(document.getElementById('text').textContent);\n"
                                "  var n = showing();\n"
                                "  if (!m || n === 0 || m[1].split(' ').indexOf(String(n)) < 0) return;\n"
                                "  var end = Date.now() + {} * 1000;\n"
                                "  while (Date.now() < end) {{}}\n"
                                "}})();",
                                seconds_busy));
}

}  // namespace day_pages
