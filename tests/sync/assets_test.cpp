#include "sync/assets.h"

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "sync/download.h"
#include "sync/file_server.h"
#include "util/digest.h"

namespace fs = std::filesystem;
using content_sync::AssetOutcome;
using content_sync::AssetStatus;
using content_sync::fetch_asset;
using fake_cms::Reply;
using testing_support::read_file;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::assets";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// No temporary file anywhere below dir.
bool no_part_files(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".part") return false;
  return true;
}

}  // namespace

TEST(PartPath, TheExtensionGivesWayToPart) {
  EXPECT_EQ(content_sync::part_path("/s/12/index.html"), fs::path("/s/12/index.part"));
  EXPECT_EQ(content_sync::part_path("/s/12/slide"), fs::path("/s/12/slide.part"));
  EXPECT_EQ(content_sync::part_path("/s/12/promo.final.html"), fs::path("/s/12/promo.final.part"));
  EXPECT_EQ(content_sync::part_path("/s/.tpl"), fs::path("/s/.tpl.part"));
  EXPECT_EQ(content_sync::part_path("/s/photo."), fs::path("/s/photo.part"));
  EXPECT_EQ(content_sync::part_path("/s/v1.2/file"), fs::path("/s/v1.2/file.part"));
}

TEST(AssetStatusJson, KeysInTheirOrder) {
  EXPECT_EQ((AssetStatus{AssetStatus::Running{3, 42, "template:12/index.html"}}.to_json().dump()),
            R"({"phase":"running","done":3,"total":42,"what":"template:12/index.html"})");
  EXPECT_EQ((AssetStatus{AssetStatus::Done{5, 2, 1}}.to_json().dump()),
            R"({"phase":"done","downloaded":5,"skipped":2,"failed":1})");
}

namespace {

struct FetchAssetTest : ::testing::Test {
  sync_test::FileServer server;
  testing_support::TempDir slides;
  testing_support::LogLines log{kTarget};

  std::expected<AssetOutcome, std::string> fetch(const std::string& path, const fs::path& dest, const std::string& label,
                                                 std::optional<std::string> md5 = std::nullopt, bool optional = false,
                                                 std::string_view placeholder = content_sync::kPlaceholderMd5) {
    return fetch_asset(server.http.second, server.url(path), dest, label, md5, optional, placeholder);
  }
};

}  // namespace

TEST_F(FetchAssetTest, Outcomes) {
  const std::string body = "<html>new</html>";
  const std::string md5 = util::md5_hex(body);
  struct Case {
    std::string name;
    std::string label;
    std::optional<std::string> md5;
    bool optional = false;
    std::optional<Reply> reply;         // how the server answers; none: the body
    std::optional<std::string> old;     // a file already in place
    std::optional<AssetOutcome> outcome;
    std::string error_start;            // when no outcome: the error's beginning ({url} is filled in)
    std::optional<std::string> after;   // the file in place afterwards; none: no file
    std::size_t requests = 1;
  };
  const std::string wrong = "0123456789ABCDEF0123456789ABCDEF";
  const Case cases[] = {
      {"present, digest in lower case", "template:1/a.html", md5, false, {}, body, AssetOutcome::AlreadyPresent, "", body, 0},
      {"present without digest keeps a stale copy", "template:1/a.html", {}, false, {}, "old", AssetOutcome::AlreadyPresent, "", "old", 0},
      {"present but stale", "template:1/a.html", upper(md5), false, {}, "old", AssetOutcome::Downloaded, "", body},
      {"fresh download", "template:1/a.html", upper(md5), false, {}, {}, AssetOutcome::Downloaded, "", body},
      {"optional answered 404", "template-atlas:1/a_atlas_1.png", {}, true, Reply{.status = 404}, {}, AssetOutcome::OptionalMissing, "", {}},
      {"optional answered 500", "template-atlas:1/a_atlas_1.png", {}, true, Reply{.status = 500}, {}, {},
       "GET {url}: HTTP status server error (500 Internal Server Error) for url ({url})", {}},
      {"template answered 404", "template:1/a.html", upper(md5), false, Reply{.status = 404}, {}, {},
       "GET {url}: HTTP status client error (404 Not Found) for url ({url})", {}},
      {"attachment mismatch rejected", "attachment:1/40", wrong, false, {}, "old", {},
       "asset attachment:1/40: md5 mismatch (want " + wrong + ", got " + upper(md5) + "); rejected", "old"},
      {"template mismatch accepted", "template:1/a.html", wrong, false, {}, "old", AssetOutcome::Downloaded, "", body},
      {"module mismatch accepted", "module:7/m.html", wrong, false, {}, {}, AssetOutcome::Downloaded, "", body},
      {"body cut in the middle", "template:1/a.html", {}, false, Reply{.cut_after = 5}, {}, {}, "stream {url}: ", {}},
      {"body cut keeps the old file", "attachment:1/41", upper(md5), false, Reply{.cut_after = 5}, "old", {},
       "stream {url}: ", "old"},
      {"empty body", "template:1/a.html", {}, false, Reply{.body = ""}, {}, AssetOutcome::Downloaded, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("html-template/f{}.html", ++n);
    const fs::path dest = slides / std::to_string(n) / "a.html";
    server.put(path, body);
    if (c.reply) server.cms.on("/" + path, *c.reply);
    if (c.old) write(dest, *c.old);
    auto r = fetch(path, dest, c.label, c.md5, c.optional);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      const std::string url = server.url(path);
      std::string want = c.error_start;
      for (std::size_t at; (at = want.find("{url}")) != std::string::npos;) want.replace(at, 5, url);
      EXPECT_TRUE(r.error().starts_with(want)) << r.error() << "\nwanted: " << want;
    }
    if (c.after)
      EXPECT_EQ(read_file(dest), *c.after);
    else
      EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(server.hits(path), c.requests);
  }
  EXPECT_TRUE(no_part_files(slides.path()));
  // The accepted mismatches are the only warnings, with the CMS's digest as wanted.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning asset template:1/a.html: md5 mismatch (want " + wrong + ", got " + upper(md5) +
                                 ") \u2014 accepting bytes anyway (likely stale CMS/CDN copy)",
                             "warning asset module:7/m.html: md5 mismatch (want " + wrong + ", got " + upper(md5) +
                                 ") \u2014 accepting bytes anyway (likely stale CMS/CDN copy)"}));
}

TEST_F(FetchAssetTest, ThePlaceholderIsRefusedForEveryKindBeforeTheDigestPolicy) {
  const std::string png = "placeholder png";
  const std::string placeholder = upper(util::md5_hex(png));
  server.put("img.png", png);
  for (const auto& [label, md5, optional] :
       {std::tuple<std::string, std::optional<std::string>, bool>{"template-atlas:1/x_atlas_1.png", std::nullopt, true},
        {"attachment:1/40", util::md5_hex(png), false},
        {"template:1/x.png", std::string("00000000000000000000000000000000"), false}}) {
    // A file without a digest is kept once present, so the atlas starts without one.
    const fs::path dest = slides / "x.png";
    if (md5) write(dest, "older file");
    auto r = fetch("img.png", dest, label, md5, optional, util::md5_hex(png));
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(),
              fmt::format("asset {}: CMS returned the known-placeholder PNG ({}); refusing to save", label, placeholder));
    if (md5)
      EXPECT_EQ(read_file(dest), "older file");
    else
      EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_TRUE(no_part_files(slides.path()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FetchAssetTest, SendsNoCacheHeadersAndNoActivationCode) {
  server.put("m/a.html", "x");
  ASSERT_TRUE(fetch("m/a.html", slides / "a.html", "module:1/a.html"));
  auto reqs = server.cms.requests_to("/m/a.html");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
  EXPECT_EQ(reqs[0].header("pragma"), "no-cache");
  EXPECT_FALSE(reqs[0].header("ActivationCode"));
}

TEST_F(FetchAssetTest, OwnFileErrorsNameTheirStep) {
  server.put("a.html", "body");
  // The parent is a file.
  write(slides / "blocker", "");
  auto mkdir = fetch("a.html", slides / "blocker" / "a.html", "template:1/a.html");
  ASSERT_FALSE(mkdir);
  EXPECT_TRUE(mkdir.error().starts_with("mkdir " + (slides / "blocker").string() + ": ")) << mkdir.error();

  // The temporary name is taken by a folder.
  fs::create_directories(slides / "c" / "a.part");
  auto create = fetch("a.html", slides / "c" / "a.html", "template:1/a.html");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(), "create " + (slides / "c" / "a.part").string() + ": Is a directory");

  // The target is a folder: the complete temporary file stays for the next try.
  fs::create_directories(slides / "r" / "a.html" / "inner");
  auto rename = fetch("a.html", slides / "r" / "a.html", "template:1/a.html", util::md5_hex("body"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "rename: Is a directory");
  EXPECT_EQ(read_file(slides / "r" / "a.part"), "body");
}
