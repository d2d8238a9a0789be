/*
 * Checks that util::percent_encode keeps only letters, digits and -._~ and writes every other byte
 * as %XX in uppercase hex. percent_encode_path does the same but keeps slashes and turns a
 * backslash into a slash. A multi-byte character becomes one escape per byte.
 */
#include "util/percent_encode.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentEncode, KeepsTheUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    const char* in;
    const char* value;
    const char* path;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"8-abc.jp\u00e9g", "8-abc.jp%C3%A9g", "8-abc.jp%C3%A9g"},
      {"a b#?%&=+", "a%20b%23%3F%25%26%3D%2B", "a%20b%23%3F%25%26%3D%2B"},
      {"dir/sub\\x.html", "dir%2Fsub%5Cx.html", "dir/sub/x.html"},
      {"/lead/", "%2Flead%2F", "/lead/"},
      {"\x7f\x01", "%7F%01", "%7F%01"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::percent_encode(c.in), c.value) << c.in;
    EXPECT_EQ(util::percent_encode_path(c.in), c.path) << c.in;
  }
}

}  // namespace
