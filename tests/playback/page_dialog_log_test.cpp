/*
 * Checks that playback::log_page_dialog writes each page dialog as one escaped, clipped log line,
 * once per slide and kind. Before report_stage is called the page is named as the player page.
 * After report_stage(app, "12", nullopt) the page is slide 12, and with a second id both are
 * named. Dialogs from another window name only that window.
 */
#include "playback/page_dialog_log.h"

#include <gtest/gtest.h>

#include "playback/hang_hold.h"
#include "support/log_capture.h"

namespace {

// What a page said reaches the log clipped and escaped, one line, once per slide and kind, with
// the slides that ran then.
TEST(PageDialogLog, OneEscapedLinePerSlideAndKind) {
  testing_support::LogCapture log;
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  app.manage_once<app::Playlist>();
  const shell::PageDialog hostile{shell::PageDialogKind::Prompt,
                                  "name?\a\n\x1b[31m\r\xe2\x80\xae" + std::string(100, 'x')};
  // Fifty identical dialogs give one line; the count checks below prove the repeats are dropped.
  for (int i = 0; i < 50; ++i) playback::log_page_dialog(app, "main", hostile);
  playback::report_stage(app, "12", std::nullopt);
  // The same dialog logs again, once, now that the stage names slide 12.
  for (int i = 0; i < 50; ++i) playback::log_page_dialog(app, "main", hostile);
  playback::log_page_dialog(app, "main", {shell::PageDialogKind::Alert, "hi"});
  playback::log_page_dialog(app, "main", {shell::PageDialogKind::Print, {}});
  // With two ids reported, the same alert counts as new and names both slides.
  playback::report_stage(app, "12", "13");
  playback::log_page_dialog(app, "main", {shell::PageDialogKind::Alert, "hi"});
  playback::log_page_dialog(app, "external", {shell::PageDialogKind::Confirm, "sure?"});
  const std::string text = log.text();
  // Control characters appear as the escapes in the expected text, and only the start of the 100
  // x's is matched because the text is clipped.
  EXPECT_EQ(log.count("the player page asked for a dialog (prompt) saying \"name?\\u{7}\\n\\u{1b}[31m\\r\\u{202e}xxx"), 1u)
      << text;
  EXPECT_EQ(log.count("slide 12 asked for a dialog (prompt)"), 1u) << text;
  EXPECT_EQ(log.count("slide 12 asked for a dialog (alert) saying \"hi\": answered at once, nothing shown"), 1u);
  EXPECT_EQ(log.count("slide 12 asked to print: refused, nothing shown"), 1u);
  EXPECT_EQ(log.count("slide 12 or slide 13 asked for a dialog (alert)"), 1u);
  EXPECT_EQ(log.count("a page in window external asked for a dialog (confirm) saying \"sure?\""), 1u);
  // One record a line: nothing the page said breaks one.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    EXPECT_EQ(text.compare(at, 3, "[20"), 0) << text.substr(at, 80);
    if (text.find('\n', at) == std::string::npos) break;
  }
  // Stops the runtime before the app and capture in this scope are destroyed.
  app.runtime().stop();
}

}  // namespace
