/*
 * Builds the HTML of the slide pages that misbehave on cue. page_of puts a colour style, an h1
 * with id "text", a one-field form description and a script into screen_watch::template_page. Each
 * public page adds a script that reads the h1's text with a regular expression and acts only when
 * it matches. kShowingCount is placed ahead of every such script, so each can call showing().
 * showing() returns 0 under the off-screen render (_render=1 in the query), and those scripts
 * treat 0 as "do nothing".
 */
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

// The fields string declares one textarea field holding 'Text1'; fmt's doubled braces leave single
// CSS braces in the output.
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
  // m[1] is the action, m[2] is "every" or "at N", and m[3] is N. With "alert at 2", the first
  // showing gets n = 1 and returns; the second gets n = 2 and calls alert 1000 ms later.
  return page_of(c,
                 "(function () {\n"
                 "  var m = /(alert|print) (every|at (\\d+))/.exec(document.getElementById('text').textContent);\n"
                 "  var n = showing();\n"
                 "  if (!m || n === 0 || (m[2] !== 'every' && n !== +m[3])) return;\n"
                 "  setTimeout(function () { if (m[1] === 'alert') alert('a slide asks for attention'); else print(); }, 1000);\n"
                 "})();");
}

std::string hanging_page(testing_support::Rgb c, int seconds_busy) {
  // "hang at 2 3" splits into ['2', '3'], so showings 2 and 3 busy-wait on Date.now() for
  // seconds_busy seconds, which blocks the page's thread; the {} takes seconds_busy.
  return page_of(c, fmt::format("(function () {{\n"
                                "  var m = /hang at ([\\d ]+)/.exec(document.getElementById('text').textContent);\n"
                                "  var n = showing();\n"
                                "  if (!m || n === 0 || m[1].split(' ').indexOf(String(n)) < 0) return;\n"
                                "  var end = Date.now() + {} * 1000;\n"
                                "  while (Date.now() < end) {{}}\n"
                                "}})();",
                                seconds_busy));
}

std::string saving_page(testing_support::Rgb c) {
  // It never calls showing(), so it also acts in the off-screen render. After 800 ms it adds an
  // 8-pixel frame at the top right, clicks a link named orv-saved-link.csv, or navigates to the
  // address.
  return page_of(c,
                 "(function () {\n"
                 "  var m = /save (\\S+) (frame|follow|link)/.exec(document.getElementById('text').textContent);\n"
                 "  if (!m) return;\n"
                 "  setTimeout(function () {\n"
                 "    if (m[2] === 'frame') {\n"
                 "      var f = document.createElement('iframe');\n"
                 "      f.src = m[1];\n"
                 "      f.style.cssText = 'position:fixed;right:0;top:0;width:8px;height:8px;border:0';\n"
                 "      document.body.appendChild(f);\n"
                 "    } else if (m[2] === 'link') {\n"
                 "      var a = document.createElement('a');\n"
                 "      a.href = m[1];\n"
                 "      a.download = 'orv-saved-link.csv';\n"
                 "      document.body.appendChild(a);\n"
                 "      a.click();\n"
                 "    } else {\n"
                 "      location.href = m[1];\n"
                 "    }\n"
                 "  }, 800);\n"
                 "})();");
}

std::string pair_page(testing_support::Rgb c) {
  // Pages talk as "who <id>" and "here <id>" and ignore their own id. After 300 ms, the ids
  // gathered so far go to <host>/ping in an image request, with Date.now() making each address
  // new.
  return page_of(c,
                 "(function () {\n"
                 "  if (/_render=1/.test(location.search) || typeof BroadcastChannel !== 'function') return;\n"
                 "  var m = /pair (\\d+) (\\S+)/.exec(document.getElementById('text').textContent);\n"
                 "  if (!m) return;\n"
                 "  var me = m[1], channel = new BroadcastChannel('day-pairs'), seen = [];\n"
                 "  channel.onmessage = function (e) {\n"
                 "    var d = String(e.data).split(' ');\n"
                 "    if (d[1] === me) return;\n"
                 "    if (d[0] === 'who') channel.postMessage('here ' + me);\n"
                 "    else if (d[0] === 'here' && seen.indexOf(d[1]) < 0) seen.push(d[1]);\n"
                 "  };\n"
                 "  channel.postMessage('who ' + me);\n"
                 "  setTimeout(function () { new Image().src = m[2] + '/ping?me=' + me + '&with=' + seen.join(',') + '&at=' + Date.now(); }, 300);\n"
                 "})();");
}

std::string outside_page(testing_support::Rgb c) {
  // A bare document with no template and no script: only the colour.
  return fmt::format("<!DOCTYPE html><html><head><style>html, body {{ margin: 0; height: 100%; background: {}; }}"
                     "</style></head><body></body></html>",
                     screen_watch::rgb_css(c));
}

std::string outside_hanging_page(testing_support::Rgb c, int seconds_busy) {
  // The busy loop starts 1500 ms after load, so the colour is painted before the page stops
  // responding.
  return fmt::format("<!DOCTYPE html><html><head><style>html, body {{ margin: 0; height: 100%; background: {}; }}"
                     "</style></head><body><script>\n"
                     "setTimeout(function () {{ var end = Date.now() + {} * 1000; while (Date.now() < end) {{}} }}, 1500);\n"
                     "</script></body></html>",
                     screen_watch::rgb_css(c), seconds_busy);
}

}  // namespace day_pages
