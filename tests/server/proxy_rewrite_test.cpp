// The proxy's two text rewrites as pure functions: root-relative references of proxied HTML and
// CSS, and absolute URLs of listed hosts.

#include "server/proxy_rewrite.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.h"

namespace {

using server::rewrite_absolute_paths_in_body;
using server::rewrite_absolute_urls;
using server::rewrite_srcset_candidate;

// An input and the text it must become.
struct Case {
  std::string in, out;
};

// Each case runs under SCOPED_TRACE, so a failure names its input. The rewrite can be any callable
// from string to string.
void expect_table(const std::vector<Case>& cases, const auto& rewrite) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite(c.in), c.out);
  }
}

// A quoted value of a listed attribute that starts with "/" gets "/_proxy/h" before it. The
// attribute name is matched without case and may have blanks around "=". Base tags are removed,
// and a srcset attribute's name is written back in lower case.
TEST(ProxyRewritePaths, HtmlAttributesBaseTagsAndSrcset) {
  const auto html = [](const std::string& body) { return rewrite_absolute_paths_in_body(body, "text/html", "h"); };
  expect_table(
      {
          {R"(<link href="/x">)", R"(<link href="/_proxy/h/x">)"},
          {R"(<img src='/a.png'>)", R"(<img src='/_proxy/h/a.png'>)"},
          {R"(<img SRC = "/a.png">)", R"(<img SRC = "/_proxy/h/a.png">)"},
          {R"(<form action="/post"><button formaction='/b'>)", R"(<form action="/_proxy/h/post"><button formaction='/_proxy/h/b'>)"},
          {R"(<video poster="/p.jpg" data-src="/v.mp4">)", R"(<video poster="/_proxy/h/p.jpg" data-src="/_proxy/h/v.mp4">)"},
          {R"(<a href="/">)", R"(<a href="/_proxy/h/">)"},  // the closing quote follows the slash
          // Protocol-relative, relative and unquoted values stay.
          {R"(<script src="//cdn.host/y"></script>)", R"(<script src="//cdn.host/y"></script>)"},
          {R"(<a href="x/y">)", R"(<a href="x/y">)"},
          {R"(<a href=/x>)", R"(<a href=/x>)"},
          // \b needs a word boundary: "xhref" is another attribute.
          {R"(<a xhref="/x">)", R"(<a xhref="/x">)"},
          // Every base start tag goes, whatever its case and attributes.
          {R"(<head><base href="https://h/"><BASE target=_blank></head>)", "<head></head>"},
          {R"(<img srcset="/a.jpg 1x, /b.jpg 2x">)", R"(<img srcset="/_proxy/h/a.jpg 1x, /_proxy/h/b.jpg 2x">)"},
          {R"(<img SRCSET='/a.jpg'>)", R"(<img srcset='/_proxy/h/a.jpg'>)"},
          {R"(<img data-srcset="/a.jpg 2x">)", R"(<img data-srcset="/_proxy/h/a.jpg 2x">)"},
          {R"(<img srcset="https://o/a.jpg 1x,//c/b.jpg 2x">)", R"(<img srcset="https://o/a.jpg 1x,//c/b.jpg 2x">)"},
          // No url() rewriting inside HTML.
          {R"~(<div style="background:url(/x.png)">)~", R"~(<div style="background:url(/x.png)">)~"},
          // Unicode-aware: a non-ASCII letter before the name is a word character, the first
          // character after the slash may be several bytes.
          {"<a éhref=\"/x\">", "<a éhref=\"/x\">"},
          {"<a href=\"/é\">", "<a href=\"/_proxy/h/é\">"},
      },
      html);
}

// Only url() references are rewritten. Blanks after "(" are dropped and quotes are kept. The
// content type is matched without case.
TEST(ProxyRewritePaths, CssUrlsOnly) {
  const auto css = [](const std::string& body) { return rewrite_absolute_paths_in_body(body, "TEXT/CSS", "h"); };
  expect_table(
      {
          {"@font-face{src:url(/f.woff)}", "@font-face{src:url(/_proxy/h/f.woff)}"},
          {"a{b:url(  \"/i.png\")}", "a{b:url(\"/_proxy/h/i.png\")}"},
          {"a{b:url( '/i.png')}", "a{b:url('/_proxy/h/i.png')}"},
          {"a{b:url(//x/y)}", "a{b:url(//x/y)}"},
          {"a{b:url(x/y)}", "a{b:url(x/y)}"},
          {R"(<a href="/x">)", R"(<a href="/x">)"},  // HTML rules do not apply to CSS
      },
      css);
}

// The type must start the string, so a leading blank keeps the body as it is. Parameters after ";"
// are allowed.
TEST(ProxyRewritePaths, OnlyHtmlXhtmlAndCssUtf8BodiesChange) {
  const std::string page = R"(<a href="/x">)";
  const std::string rewritten = R"(<a href="/_proxy/h/x">)";
  for (const char* type : {"text/html; charset=utf-8", "Text/HTML", "application/xhtml+xml"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(rewrite_absolute_paths_in_body(page, type, "h"), rewritten);
  }
  for (const char* type : {"application/json", "text/javascript", "", "text/plain", " text/html"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(rewrite_absolute_paths_in_body(page, type, "h"), page);
  }
  // A lone \xE9 byte is not valid UTF-8, so the whole body is left untouched.
  const std::string latin1 = "<a href=\"/x\">caf\xE9</a>";
  EXPECT_EQ(rewrite_absolute_paths_in_body(latin1, "text/html", "h"), latin1);
  // The host as the route received it, port included.
  EXPECT_EQ(rewrite_absolute_paths_in_body(page, "text/html", "a.b:8443"), R"(<a href="/_proxy/a.b:8443/x">)");
}

// Takes one srcset candidate and the prefix. Leading white space stays. The first blank after the
// URL is the separator and is written as one space, or dropped when nothing follows it. The blanks
// after it belong to the descriptor.
TEST(ProxyRewritePaths, SrcsetCandidate) {
  const std::string p = "/_proxy/h";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.jpg 1x", "/_proxy/h/a.jpg 1x"},
      {"  /a.jpg 2x", "  /_proxy/h/a.jpg 2x"},
      {"/a.jpg\t2x", "/_proxy/h/a.jpg 2x"},  // the separator is written as one space
      {"/a.jpg ", "/_proxy/h/a.jpg"},         // nothing after it: the separator goes
      {"/a.jpg  2x", "/_proxy/h/a.jpg  2x"},  // only the first blank is the separator
      {"", ""},
      {"   ", "   "},
      {"//c/a.jpg 1x", "//c/a.jpg 1x"},
      {"a.jpg 1x", "a.jpg 1x"},
      {"\u00A0/a.jpg\u20031x", "\u00A0/_proxy/h/a.jpg 1x"},  // Unicode white space
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(rewrite_srcset_candidate(in, p), out);
  }
}

// A lower-case http or https URL whose host is listed, followed by "/", is sent through the local
// proxy. A port, an upper-case scheme, a missing path, or "=" or "?u=" just before the URL all
// leave it unchanged. Wildcard suffixes match case-sensitively, and a label may not start with
// "-".
TEST(ProxyRewriteUrls, ExactAndWildcardHosts) {
  const std::vector<std::string> hosts = {"a.b", "*.c.d"};
  const auto urls = [&](const std::string& text) { return rewrite_absolute_urls(text, hosts); };
  expect_table(
      {
          {"https://a.b/x", "http://127.0.0.1:9443/_proxy/a.b/x"},
          {"http://a.b/x", "http://127.0.0.1:9443/_proxy/a.b/x"},
          {"\"https://a.b/x\" 'http://a.b/'", "\"http://127.0.0.1:9443/_proxy/a.b/x\" 'http://127.0.0.1:9443/_proxy/a.b/'"},
          {"https://a.b", "https://a.b"},
          {"https://a.b:8080/x", "https://a.b:8080/x"},
          {"HTTPS://a.b/x", "HTTPS://a.b/x"},
          {"?u=https://a.b/x", "?u=https://a.b/x"},
          {"<a href=https://a.b/x>", "<a href=https://a.b/x>"},
          {"=https://a.b/x https://a.b/y", "=https://a.b/x http://127.0.0.1:9443/_proxy/a.b/y"},
          {"https://x.c.d/p", "http://127.0.0.1:9443/_proxy/x.c.d/p"},
          {"http://X.y-z.c.d/", "http://127.0.0.1:9443/_proxy/X.y-z.c.d/"},
          {"=https://x.c.d/p", "=https://x.c.d/p"},
          {"https://c.d/", "https://c.d/"},
          {"https://xc.d/", "https://xc.d/"},
          {"https://x.C.D/", "https://x.C.D/"},
          {"https://-x.c.d/", "https://-x.c.d/"},
          {"src=\"https://x.c.d/a\" https://x.c.d/b", "src=\"http://127.0.0.1:9443/_proxy/x.c.d/a\" http://127.0.0.1:9443/_proxy/x.c.d/b"},
      },
      urls);
  // An empty host list leaves the text unchanged.
  EXPECT_EQ(rewrite_absolute_urls("https://a.b/x", {}), "https://a.b/x");
}

// "+" and "." in the suffix are matched as the characters themselves, so "x.cxd.e" and "x.ccd.e"
// stay unchanged.
TEST(ProxyRewriteUrls, WildcardSuffixIsLiteral) {
  // The suffix's dots and other signs match only themselves.
  const std::vector<std::string> hosts = {"*.c+d.e"};
  EXPECT_EQ(rewrite_absolute_urls("https://x.c+d.e/ https://x.cxd.e/ https://x.ccd.e/", hosts),
            "http://127.0.0.1:9443/_proxy/x.c+d.e/ https://x.cxd.e/ https://x.ccd.e/");
  const std::vector<std::string> dotted = {"*.c.d"};
  EXPECT_EQ(rewrite_absolute_urls("https://x.cxd/", dotted), "https://x.cxd/");
}

// The invalid pattern is skipped with one warning, and the remaining entries still rewrite.
TEST(ProxyRewriteUrls, BadWildcardIsSkippedWithAWarning) {
  // Collects only the lines logged under the proxy's target.
  testing_support::LogLines log("vorlinax_app_lib::proxy");
  const std::vector<std::string> hosts = {"*.\xFF", "a.b"};
  EXPECT_EQ(rewrite_absolute_urls("https://a.b/x", hosts), "http://127.0.0.1:9443/_proxy/a.b/x");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning proxy rewrite: bad wildcard host `*.\xFF`: ")) << log.lines()[0];
}

}  // namespace
