/*
 * Checks the embedded page assets: a path is looked up, its stored data is Brotli-decoded and
 * served with a MIME type, and the index page has its version placeholder replaced by the running
 * program's version. Unknown paths, paths with "..", and corrupt compressed data give an empty
 * result instead of a crash.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/page_assets.h"
#include "util/identity.h"

TEST(PageAssets, ServesTheEmbeddedPageDecompressed) {
  auto index = shell::serve_embedded("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->body.find("<title>Orvanteel</title>"), std::string::npos);
  EXPECT_EQ(shell::serve_embedded("/index.html")->body, index->body);
  // The version is the serving program's, not the one the page was built with.
  EXPECT_NE(index->body.find(fmt::format(R"(name="orvanteel-version" content="{}")", util::kVersion)), std::string::npos)
      << index->body;
  // No copy of the placeholder may remain, so every occurrence in the page must be replaced, not
  // just the first.
  EXPECT_EQ(index->body.find(shell::kPageVersionPlaceholder), std::string::npos);
  EXPECT_FALSE(shell::serve_embedded("/missing.js"));
  EXPECT_FALSE(shell::serve_embedded("/../index.html"));
}

TEST(PageAssets, CorruptDataIsAnErrorNotACrash) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(shell::brotli_decode(junk));
  // A one-byte slice of the same junk covers input that ends early.
  EXPECT_FALSE(shell::brotli_decode({junk, 1}));
}

TEST(PageAssets, MimeTypes) {
  EXPECT_EQ(shell::mime_type("/assets/index-3f2a.js"), "text/javascript");
  EXPECT_EQ(shell::mime_type("/assets/index.CSS"), "text/css");
  EXPECT_EQ(shell::mime_type("/favicon.svg"), "image/svg+xml");
  // The dot in the directory "a.b" must not count as an extension, and ".CSS" shows the extension
  // match ignores case.
  EXPECT_EQ(shell::mime_type("/a.b/noext"), "application/octet-stream");
}
