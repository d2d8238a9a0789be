/*
 * Checks util::quoted, which wraps text in double quotes and escapes what a log reader could not
 * see or what could change how the text shows. That covers quotes, backslashes, C0 and C1
 * controls, DEL, line separators, and zero-width and direction characters. Visible non-ASCII text
 * stays as it is.
 */
#include "util/quoted.h"

#include <string>

#include <gtest/gtest.h>

TEST(Quoted, EscapesWhatAReaderCannotSee) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"\u0085\u009b", R"("\u{85}\u{9b}")"},             // C1 controls
      {"a\u2028b\u2029", R"("a\u{2028}b\u{2029}")"},    // line and paragraph separators
      {"x\u200by\u200dz\ufeff", R"("x\u{200b}y\u{200d}z\u{feff}")"},  // zero-width
      {"\u202eevil\u00ad", R"("\u{202e}evil\u{ad}")"},  // direction override, soft hyphen
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},  // visible: kept
      {"\xff\xc3", R"("\x{ff}\x{c3}")"},                // not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::quoted(in), out) << out;
}
