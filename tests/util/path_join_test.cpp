/*
 * Tests util::join_checked, which joins a relative name under a base folder and allows
 * sub-folders, and util::join_segment, which takes a single name only. A backslash counts as a
 * separator and becomes a slash. Names with empty, dot, dot-dot or absolute parts, or with a NUL
 * byte, are refused with a fault that begins "unsafe name ".
 */
#include "util/path_join.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinChecked, AcceptsPlainNamesAndSubFolders) {
  const std::filesystem::path base = "/slides/12";
  struct Case {
    const char* name;
    const char* joined;
  } cases[] = {
      {"index.html", "/slides/12/index.html"},
      {"pages/promo.final.html", "/slides/12/pages/promo.final.html"},
      {"pages\\promo.html", "/slides/12/pages/promo.html"},
      {"..a/b..", "/slides/12/..a/b.."},
      {".tpl", "/slides/12/.tpl"},
  };
  // Dots inside a name, as in "..a" and "b..", are ordinary characters, not parent references.
  for (const auto& c : cases) {
    auto joined = util::join_checked(base, c.name);
    ASSERT_TRUE(joined) << c.name << ": " << joined.error();
    EXPECT_EQ(joined->string(), c.joined) << c.name;
  }
}

TEST(JoinChecked, RefusesNamesThatLeaveOrNameTheFolder) {
  using namespace std::string_view_literals;
  // The sv literals carry their own lengths, so the NUL in "a\0b" stays in the name.
  for (std::string_view name : {""sv, "../x.html"sv, "a/../../x"sv, "/etc/passwd"sv, "\\x"sv, "a//b"sv, "a/"sv, "."sv, "a/./b"sv,
                                "..\\x"sv, "a\0b"sv}) {
    auto joined = util::join_checked("/slides/12", name);
    EXPECT_FALSE(joined) << name;
    if (!joined) {
      EXPECT_TRUE(joined.error().starts_with("unsafe name ")) << joined.error();
    }
  }
}

TEST(JoinSegment, RefusesAnySeparator) {
  EXPECT_TRUE(util::join_segment("/s", "40-01234567.JPG"));
  EXPECT_FALSE(util::join_segment("/s", "a/b"));
  EXPECT_FALSE(util::join_segment("/s", "a\\b"));
  // ".." is refused even without a separator in it.
  EXPECT_FALSE(util::join_segment("/s", ".."));
}

}  // namespace
