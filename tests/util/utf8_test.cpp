/*
 * Checks util::valid_utf8 and util::lossy_utf8 on the same inputs. Valid text passes unchanged,
 * while in an invalid sequence each byte becomes its own replacement, as the count of replacements
 * in each expected string shows.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

TEST(Utf8, ValidityAndReplacement) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"end\xE2\x82", false, "end\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const auto& [bytes, valid, lossy] : cases) {
    EXPECT_EQ(util::valid_utf8(bytes), valid) << bytes;
    EXPECT_EQ(util::lossy_utf8(bytes), lossy) << bytes;
  }
}
