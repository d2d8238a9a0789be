/*
 * Table-driven tests of two XML readers over message text. external_page takes url and RenderMode
 * from direct children of a root that must be exactly data, while those two child names match in
 * any case (URL and rendermode pass). message_values maps each direct child of that root to its
 * first trimmed text. Each case pairs an input with its expected result and covers entity and
 * character references, nested and empty elements, comments, CDATA, and broken input, where
 * reading stops but keeps what it already had.
 */
#include "playback/message_xml.h"

#include <gtest/gtest.h>

namespace {

using playback::external_page;
using playback::message_values;

TEST(ExternalPage, ReadsUrlAndRenderModeBelowTheDataRoot) {
  // std::nullopt in url or mode means the reader must report that field as absent; the second case
  // shows the first url child wins over a later one.
  struct Case {
    const char* xml;
    std::optional<std::string> url, mode;
  } cases[] = {
      {"<data><url> https://a.example/x?a=1&amp;b=2 </url><RenderMode>WebView</RenderMode></data>",
       "https://a.example/x?a=1&b=2", "WebView"},
      {"<?xml version=\"1.0\"?><!-- c --><data><URL>u1</URL><url>u2</url></data>", "u1", std::nullopt},
      {"<Data><url>u</url><rendermode>webview</rendermode></Data>", std::nullopt, std::nullopt},
      {"<root><data><url>u</url></data></root>", std::nullopt, std::nullopt},
      {"<data><group><url>u</url></group></data>", std::nullopt, std::nullopt},
      // Text before the closing tag only: a nested element resets it.
      {"<data><url>lost<b>x</b>kept</url></data>", "kept", std::nullopt},
      // An empty element does not reset it; CDATA adds nothing.
      {"<data><url>a<br/>b<![CDATA[zz]]></url></data>", "ab", std::nullopt},
      // An unknown entity leaves the run raw.
      {"<data><url>a&nbsp;b</url></data>", "a&nbsp;b", std::nullopt},
      // Reading stops at a mismatched end tag, keeping what came before.
      {"<data><url>u</url><rendermode>webview</x><url>v</url></data>", "u", std::nullopt},
      {"<data><url>u</url><rendermode>webview</rendermode><broken", "u", "webview"},
      {"<data><url a='>' b=\"1\">u</url ></data>", "u", std::nullopt},
  };
  // Each failure prints the input document, so the failing case is named in the output.
  for (const auto& c : cases) {
    auto page = external_page(c.xml);
    EXPECT_EQ(page.url, c.url) << c.xml;
    EXPECT_EQ(page.render_mode, c.mode) << c.xml;
  }
}

// Duplicates keep the first value, a self-closing child adds no entry while an empty pair adds an
// empty string, and a child holding elements maps to the empty string because only whitespace-free
// direct text counts.
TEST(MessageValues, KeepsTheFirstTrimmedValueOfEachDirectChild) {
  using Map = std::map<std::string, std::string>;
  // The last case stops at the mismatched end tag after a, so b and d never enter the map.
  struct Case {
    const char* xml;
    Map values;
  } cases[] = {
      {"<data><Text1>  Hello  </Text1><Text1>Bye</Text1></data>", Map{{"Text1", "Hello"}}},
      {"<data><title/><Text1></Text1></data>", Map{{"Text1", ""}}},
      {"<data>\n  <a>x &lt; y</a>\n  <b>1<!-- c --> 2</b>\n</data>", Map{{"a", "x < y"}, {"b", "12"}}},
      {"<Data><a>x</a></Data>", Map{}},
      {"<data><group><Text1>x</Text1></group></data>", Map{{"group", ""}}},
      {"<data><a>&#x41;&#66;</a><b>&#xD800;</b></data>", Map{{"a", "AB"}, {"b", "&#xD800;"}}},
      {"<data><a>x</a><b>y</c><d>z</d></data>", Map{{"a", "x"}}},
  };
  // Comparing whole maps also proves that no extra keys appear, such as the unterminated b in the
  // last case or the nested Text1.
  for (const auto& c : cases) EXPECT_EQ(message_values(c.xml), c.values) << c.xml;
}

}  // namespace
