/*
 * Runs a real WebKit window on an app page whose iframe loads a flood page from a local test
 * server. That page posts 1000 calls with a wrong nonce, and every answer must say "refused". The
 * frame then POSTs the count back. The captured log must hold the full refusal line once and the
 * word "refused" at most three times, so repeated refusals may not each write a line.
 */
#include <gtest/gtest.h>

#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// A slide frame that calls the player's handler 1000 times without the page's secret.
constexpr const char* kFloodPage = R"(<!doctype html><html><body><script>
var h = window.webkit.messageHandlers.orvanteel, refused = 0, calls = [];
for (var i = 0; i < 1000; i++)
  calls.push(h.postMessage(JSON.stringify({nonce: 'guess', cmd: 'report', args: {}}))
    .then(function (r) { if (r.indexOf('refused') >= 0) refused++; }));
Promise.all(calls).then(function () { fetch('/result/flood', {method: 'POST', body: String(refused)}); });
</script></body></html>)";

}  // namespace

TEST(RefusedCallsGui, AThousandRefusedCallsWriteAHandfulOfLines) {
  testing_support::gui_init();
  testing_support::LogCapture log;
  testing_support::PageServer server;
  server.page("/flood.html", kFloodPage);
  const std::string frame = "<!doctype html><html><body><iframe src=\"" + server.url("/flood.html") + "\"></iframe></body></html>";
  // The asset callback serves only /frame.html; any other app path gets nothing.
  auto windows = shell::make_webkit_window_manager([frame](std::string_view path) -> std::optional<shell::ServedAsset> {
    if (path == "/frame.html") return shell::ServedAsset{frame, "text/html"};
    return std::nullopt;
  });

  shell::WindowSettings s;
  s.label = "main";
  s.url = "app://localhost/frame.html";
  s.size = {400, 300};
  auto main = windows->create(s);
  ASSERT_TRUE(main) << main.error();
  // Waits up to 30 s for the framed page to POST its refusal count.
  ASSERT_TRUE(pump_until([&] { return !server.result("flood").empty(); }, 30s));
  EXPECT_EQ(server.result("flood"), "1000");

  const std::string text = log.text();
  EXPECT_EQ(log.count("page call in window main refused: ipc call refused: not the player page"), 1u) << text;
  EXPECT_LE(log.count("refused"), 3u) << text;
  (void)(*main)->close();
  pump_for(100ms);
}
