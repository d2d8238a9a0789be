/*
 * Tests the ".env" text parser. parse returns the entries in file order plus an optional error. On
 * the first bad line, parsing stops and keeps the entries read before it.
 */
#include "app/dotenv.h"

#include <gtest/gtest.h>

using app::dotenv::Entry;
using app::dotenv::parse;

TEST(Dotenv, ReadsLinesQuotesAndComments) {
  struct Case {
    const char* text;
    std::vector<Entry> entries;
  } cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
      {"# comment\n\n   \n  # indented comment\nA=1", {{"A", "1"}}},
      {"A='https://x/api/'\r\nB=2\r\n", {{"A", "https://x/api/"}, {"B", "2"}}},
      {"A='a \"b\" #c'  # note", {{"A", "a \"b\" #c"}}},
      {"A=\"x\\ny\\\"z\\\\ \\q\"", {{"A", "x\ny\"z\\ \\q"}}},
      {"A=value # comment", {{"A", "value"}}},
      {"A=#not-a-comment", {{"A", "#not-a-comment"}}},
      {"A= # only a comment", {{"A", ""}}},
      {"A=", {{"A", ""}}},
      {"export A=1\n  B = 2 \n", {{"A", "1"}, {"B", "2"}}},
      {"SCREEN_SETTINGS='1, 0, 0, 1920, 1080'", {{"SCREEN_SETTINGS", "1, 0, 0, 1920, 1080"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"A=caf\xC3\xA9", {{"A", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    EXPECT_FALSE(parsed.error) << c.text << ": " << *parsed.error;
    EXPECT_EQ(parsed.entries, c.entries) << c.text;
  }
}

TEST(Dotenv, StopsAtTheFirstBadLineKeepingTheLinesBefore) {
  struct Case {
    std::string text;
    std::vector<Entry> entries;
    // Errors name the 1-based line; the NUL case needs an explicit length of 10 to keep its bytes.
    const char* error;
  } cases[] = {
      {"A=1\nnot a setting\nB=2", {{"A", "1"}}, "line 2: missing '=' after not"},
      {"A=1\n=2\nB=2", {{"A", "1"}}, "line 2: expected a KEY=VALUE line"},
      {"A='open\nB=2", {}, "line 1: unterminated single quote"},
      {"A=\"open", {}, "line 1: unterminated double quote"},
      {"A='x' y", {}, "line 1: unexpected text after the closing quote"},
      {std::string("A=1\nB=x\0y\n", 10), {{"A", "1"}}, "line 2: NUL byte"},
      {"A=1\n\nB=\xff", {{"A", "1"}}, "line 3: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    EXPECT_EQ(parsed.entries, c.entries) << c.text;
    ASSERT_TRUE(parsed.error) << c.text;
    EXPECT_EQ(*parsed.error, c.error);
  }
}
