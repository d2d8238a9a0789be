/*
 * Tests render_message and escape_template_literal. render_message reads a message's XML Text and
 * attachments, builds one JavaScript call per recognized template field (replace_textfield,
 * replace_title, replace_video, replace_image), substitutes that block for each
 * //{{FUNCTIONS_PLACEHOLDER}} marker in the template, and writes the result as <id>.html in the
 * message's folder. RenderTest inserts message 12 and writes its attachment files and templates.
 * block() renders against kTemplate and cuts the generated block out of the page. The cases cover
 * value extraction, the sound flag, media choice, when a page is written, errors and concurrent
 * renders.
 */
#include "playback/render.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/asset_names.h"
#include "support/db_file.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::read_file;

// Message 12's folder is slides/12, and its page is 12/12.html.
constexpr std::int64_t kId = 12;
// The marker sits between a fixed head and tail, which block() strips to isolate the generated
// code.
constexpr const char* kTemplate = "<html><script>\n//{{FUNCTIONS_PLACEHOLDER}}\n</script></html>";

records::Field field(std::int64_t index, std::string type, json content = nullptr) {
  // The label is passed but never expected in any output. The content argument is the field's key
  // into the XML and defaults to JSON null.
  return records::Field{index, json("label ignored"), std::move(type), std::move(content), nullptr};
}

struct Attachment {
  std::int64_t id;
  std::optional<std::string> path;
  std::optional<std::string> description;
};

std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  // Single quotes are doubled, so "it's" becomes 'it''s'; an empty optional becomes an unquoted
  // NULL.
  for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

struct RenderTest : ::testing::Test {
  testing_support::LogCapture capture{spdlog::level::debug};
  testing_support::DbFile f;
  testing_support::TempDir slides;
  fs::path folder = slides.path() / std::to_string(kId);

  void message(const std::optional<std::string>& text, const std::optional<std::string>& content_type = "Html",
               const std::vector<Attachment>& attachments = {}) {
    // CompositionId is fixed at 5 and the content type defaults to "Html".
    f.sql(fmt::format("INSERT INTO Message (Id, Text, MessageContentType, CompositionId) VALUES ({}, {}, {}, 5)", kId,
                      sql_text(text), sql_text(content_type)));
    for (const auto& a : attachments) {
      f.sql(fmt::format("INSERT INTO Attachment (Id, MessageId, Path, Description) VALUES ({}, {}, {}, {})", a.id, kId,
                        sql_text(a.path), sql_text(a.description)));
      // Downloaded: a page is written only with the files it names beside it.
      fs::create_directories(folder);
      // The file is named by db::attachment_file_name; for id 3 with path clip.mp4 the calls name
      // it 3.mp4.
      std::ofstream(folder / db::attachment_file_name(a.id, std::nullopt, a.path)) << "media";
    }
  }
  void put_template(const std::string& bytes, const std::string& name = "index.html") {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
  std::expected<server::RenderedPage, std::string> render(const std::vector<records::Field>& fields,
                                                 const std::string& name = "index.html") {
    return playback::render_message(f.db, slides.path(), kId, name, fields);
  }
  // The generated block for the fields, read back from the written page.
  std::string block(const std::vector<records::Field>& fields) {
    put_template(kTemplate);
    auto rendered = render(fields);
    EXPECT_TRUE(rendered) << rendered.error();
    const std::string page = read_file(folder / fmt::format("{}.html", kId));
    const std::string head = "<html><script>\n", tail = "\n</script></html>";
    EXPECT_TRUE(page.starts_with(head) && page.ends_with(tail)) << page;
    // The block is whatever lies between the known head and tail of the page.
    return page.substr(head.size(), page.size() - head.size() - tail.size());
  }
};

TEST(EscapeTemplateLiteral, EscapesWhatCouldEndOrOpenSomethingInABacktickString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a`b", "a\\`b"},
      {"a\\b", "a\\\\b"},
      {"${x}", "\\${x}"},
      {"l1\r\nl2", "l1\\nl2"},
      {"</script><b>", "\\x3C/script>\\x3Cb>"},
      {"'\"\ttab", "'\"\ttab"},
      {"Grüße", "Grüße"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(playback::escape_template_literal(c.in), c.out) << c.in;
}

// Only direct children of a <data> root count. Each value is trimmed, entities are decoded, and
// the text is escaped for a backtick string. Fields with index -1 or -2 read <title> whatever
// their key. The names textarea, textinput, slider, stepper, checkbox, combobox, datefield and
// datetimefield produce replace_textfield. A key that is not a string gives an empty value.
TEST_F(RenderTest, FillsTheFieldsFromTheDirectChildrenOfData) {
  struct Case {
    const char* name;
    std::optional<std::string> xml;
    std::vector<records::Field> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first value kept, runs trimmed", "<data><Text1>  Hello  </Text1><Text1>Bye</Text1></data>",
       {field(3, "textarea", "Text1")}, "replace_textfield(3, `Hello`);\n"},
      {"whole text trimmed first, entities decoded", " \n<data><T>a &amp; &#x3C;b&#62;</T></data>\u3000",
       {field(0, "textinput", "T")}, "replace_textfield(0, `a & \\x3Cb>`);\n"},
      {"value escaped", "<data><T>`$\\ &lt;/script&gt;</T></data>", {field(1, "slider", "T")},
       "replace_textfield(1, `\\`\\$\\\\ \\x3C/script>`);\n"},
      {"runs joined around a comment", "<data><T>one <!-- c --> two</T></data>", {field(1, "stepper", "T")},
       "replace_textfield(1, `onetwo`);\n"},
      {"empty title element stores nothing", "<data><title/></data>", {field(-1, "textinput", "Other")},
       "replace_title(``);\n"},
      {"title with start and end tag", "<data><title></title><Other>x</Other></data>",
       {field(-2, "textinput", "Other")}, "replace_title(``);\n"},
      {"title read whatever the key", "<data><title>Big &amp; bold</title></data>",
       {field(-1, "textinput", nullptr)}, "replace_title(`Big & bold`);\n"},
      {"other root", "<root><T>x</T></root>", {field(1, "checkbox", "T")}, "replace_textfield(1, ``);\n"},
      {"nested element", "<data><group><T>x</T>tail</group></data>",
       {field(1, "combobox", "T"), field(2, "combobox", "group")},
       "replace_textfield(1, ``);\nreplace_textfield(2, `tail`);\n"},
      {"content not a string", "<data><1>x</1><T>y</T></data>",
       {field(1, "datefield", 1), field(2, "datetimefield", nullptr), field(3, "textinput", json::array({"T"}))},
       "replace_textfield(1, ``);\nreplace_textfield(2, ``);\nreplace_textfield(3, ``);\n"},
      {"syntax error keeps what came before", "<data><A>a</A><B>b</C><D>d</D></data>",
       {field(1, "textarea", "A"), field(2, "textarea", "B"), field(3, "textarea", "D")},
       "replace_textfield(1, `a`);\nreplace_textfield(2, ``);\nreplace_textfield(3, ``);\n"},
      {"no text", std::nullopt, {field(1, "textarea", "A")}, "replace_textfield(1, ``);\n"},
      {"plain text", "just words", {field(1, "textarea", "A")}, "replace_textfield(1, ``);\n"},
      {"types compared exactly", "<data><A>a</A></data>",
       {field(1, "Image"), field(2, "TextArea", "A"), field(3, ""), field(4, "label", "A")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.sql("DELETE FROM Message");
    message(c.xml);
    EXPECT_EQ(block(c.fields), c.expected);
  }
}

// The second argument is false only when a Sound field of any type exists and its trimmed value
// equals "false" ignoring case. "no", a missing element, or no Sound field all give true.
TEST_F(RenderTest, SoundIsOffOnlyWhenASoundFieldAndItsValueSayFalse) {
  struct Case {
    const char* xml;
    bool sound_field;
    const char* flag;
  } cases[] = {
      {"<data><Sound>false</Sound></data>", false, "true"},
      {"<data><Sound>FALSE</Sound></data>", true, "false"},
      {"<data><Sound> False </Sound></data>", true, "false"},
      {"<data><Sound>no</Sound></data>", true, "true"},
      {"<data></data>", true, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    f.sql("DELETE FROM Message; DELETE FROM Attachment");
    // Attachment 3 with path clip.mp4 becomes the file 3.mp4 named in the expected call.
    message(c.xml, "Html", {{3, "clip.mp4", std::nullopt}});
    std::vector<records::Field> fields{field(0, "video", "Video")};
    if (c.sound_field) fields.push_back(field(1, "unknown-kind", "Sound"));
    EXPECT_EQ(block(fields), fmt::format("replace_video('3.mp4', {}, true);\n", c.flag));
  }
}

// With content type exactly "Video-Image", video and image are chosen by extension; any other
// type, including NULL, takes the highest id for both. Rows described exactly IsOrigin or
// IsSnapShot are never chosen, but "isorigin" is. For example, ids 8, 9 and 2 leave only 2.jpg.
TEST_F(RenderTest, ChoosesMediaByContentTypeAndHighestId) {
  const std::vector<Attachment> mixed = {{5, "a.mp4", std::nullopt}, {7, "b.PNG", std::nullopt}};
  const std::vector<records::Field> both = {field(0, "video"), field(1, "image")};
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::vector<Attachment> attachments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"video-image picks by extension", "Video-Image", mixed,
       "replace_video('5.mp4', true, true);\nreplace_image('7.PNG');\n"},
      {"other content types take the highest id", "Html", mixed,
       "replace_video('7.PNG', true, true);\nreplace_image('7.PNG');\n"},
      {"content type compared exactly", "video-image", mixed,
       "replace_video('7.PNG', true, true);\nreplace_image('7.PNG');\n"},
      {"no content type", std::nullopt, mixed, "replace_video('7.PNG', true, true);\nreplace_image('7.PNG');\n"},
      {"origin and snapshot rows never chosen", "Html",
       {{8, "x.jpg", "IsOrigin"}, {9, "y.jpg", "IsSnapShot"}, {2, "z.jpg", "isorigin"}},
       "replace_video('2.jpg', true, true);\nreplace_image('2.jpg');\n"},
      {"only origin rows", "Video-Image", {{8, "x.jpg", "IsOrigin"}},
       "replace_video('', true, true);\nreplace_image('');\n"},
      {"video-image without a match or a path", "Video-Image", {{4, std::nullopt, std::nullopt}, {3, "a.txt", std::nullopt}},
       "replace_video('', true, true);\nreplace_image('');\n"},
      {"a variant that is never downloaded can still be primary", "Html", {{6, "p-thumb.jpg", std::nullopt}},
       "replace_video('6.jpg', true, true);\nreplace_image('6.jpg');\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.sql("DELETE FROM Message; DELETE FROM Attachment");
    message("<data/>", c.content_type, c.attachments);
    EXPECT_EQ(block(both), c.expected);
  }
}

TEST_F(RenderTest, WritesThePageBesideTheTemplateAndReturnsItsRelativePath) {
  testing_support::LogLines log("vorlinax_app_lib::render");
  message("<data><A>x</A></data>");
  put_template("a //{{FUNCTIONS_PLACEHOLDER}} b //{{FUNCTIONS_PLACEHOLDER}}", "pages/t.html");
  // The template lives in a subfolder, yet the page is still written as 12.html at the folder's
  // root.
  auto rendered = render({field(1, "textarea", "A"), field(2, "image")}, "pages/t.html");
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->path, "12/12.html");
  EXPECT_TRUE(rendered->written);
  const std::string lines = "replace_textfield(1, `x`);\nreplace_image('');\n";
  // Each marker occurrence gets the full block, here twice.
  EXPECT_EQ(read_file(folder / "12.html"), "a " + lines + " b " + lines);
  EXPECT_EQ(read_file(folder / "pages/t.html"), "a //{{FUNCTIONS_PLACEHOLDER}} b //{{FUNCTIONS_PLACEHOLDER}}");
  // The debug line reports the number of fields and the byte size of the generated block.
  EXPECT_TRUE(log.contains(fmt::format("debug rendered message 12 (2 fields, {} bytes inlined)", lines.size())))
      << ::testing::PrintToString(log.lines());
  // Nothing but the template and the page is left in the folder.
  std::size_t files = 0;
  // Only regular files are counted: 12.html is one, and pages/ is a directory, so a leftover
  // temporary file would raise the count.
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(RenderTest, CopiesATemplateWithoutTheMarkerAndStillCountsTheBlock) {
  testing_support::LogLines log("vorlinax_app_lib::render");
  message("<data><A>x</A></data>");
  put_template("<p>static</p>");
  ASSERT_TRUE(render({field(1, "textarea", "A")}));
  EXPECT_EQ(read_file(folder / "12.html"), "<p>static</p>");
  // The block is "replace_textfield(1, `x`);\n", 27 bytes, and is counted even though no marker
  // receives it.
  EXPECT_TRUE(log.contains("rendered message 12 (1 fields, 27 bytes inlined)")) << ::testing::PrintToString(log.lines());
}

TEST_F(RenderTest, FailsWithoutWritingWhenTheTemplateOrTheAttachmentsCannotBeRead) {
  message("<data/>");
  const fs::path page = folder / "12.html";

  auto missing = render({});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(fmt::format("read template {}: ", (folder / "index.html").string())))
      << missing.error();

  // Bytes 0xFF 0xFE are not valid UTF-8, and the template is rejected with the same "read
  // template" prefix as a missing file.
  put_template("ok \xff\xfe");
  auto invalid = render({});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with(fmt::format("read template {}: ", (folder / "index.html").string())))
      << invalid.error();

  // A name reaching into another message's folder fails as a template read, and no page appears.
  auto outside = render({}, "../11/index.html");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("read template ")) << outside.error();
  EXPECT_FALSE(fs::exists(page));

  put_template(kTemplate);
  f.sql("DROP TABLE Attachment");
  auto no_table = render({});
  ASSERT_FALSE(no_table);
  // A failing attachment query surfaces the table name and leaves no page behind.
  EXPECT_NE(no_table.error().find("Attachment"), std::string::npos) << no_table.error();
  EXPECT_FALSE(fs::exists(page));
}

// A page is written only when every downloaded file it names is beside it: until then the page
// on disk stays as it is and plays.
TEST_F(RenderTest, KeepsThePageUntilEveryFileItNamesIsOnDisk) {
  const std::vector<records::Field> fields = {field(0, "image")};
  struct Case {
    const char* name;
    std::optional<std::string> old_page;  // on disk before the render
    std::optional<std::string> path;      // the attachment's Path; its file is not on disk
    bool written;
    std::string page_after;  // empty: no page
  };
  const std::vector<Case> cases = {
      {"a new file on its way: the old page stays", "old page", "new.jpg", false, "old page"},
      {"no page yet: none is written", std::nullopt, "new.jpg", false, ""},
      {"a variant is never downloaded: not waited for", "old page", "new-thumb.jpg", true, "replace_image('9.jpg');\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.sql("DELETE FROM Message; DELETE FROM Attachment");
    // Each case starts from an empty folder, so pages and files from the previous case cannot leak
    // in.
    fs::remove_all(folder);
    message("<data/>");
    // Attachment 9's file, 9.jpg, is deliberately not created here.
    f.sql(fmt::format("INSERT INTO Attachment (Id, MessageId, Path) VALUES (9, {}, {})", kId, sql_text(c.path)));
    put_template("//{{FUNCTIONS_PLACEHOLDER}}");
    if (c.old_page) std::ofstream(folder / "12.html") << *c.old_page;
    auto rendered = render(fields);
    // With no old page and a file still pending there is nothing to keep, so render_message fails
    // and names the missing file.
    if (!c.old_page && !c.written) {
      ASSERT_FALSE(rendered);
      EXPECT_EQ(rendered.error(), fmt::format("render {}: 9.jpg not on disk yet", (folder / "12.html").string()));
    } else {
      ASSERT_TRUE(rendered) << rendered.error();
      EXPECT_EQ(rendered->path, "12/12.html");
      // When an old page exists, the render succeeds with written=false and leaves that page
      // untouched.
      EXPECT_EQ(rendered->written, c.written);
    }
    // A missing page reads as the empty string, matching an empty page_after.
    EXPECT_EQ(fs::exists(folder / "12.html") ? read_file(folder / "12.html") : "", c.page_after);
  }
  // Once the file is in, the page is written and names it.
  std::ofstream(folder / "9.jpg") << "jpeg";
  // With 9.jpg now present, nothing is pending and the page is written.
  auto rendered = render(fields);
  ASSERT_TRUE(rendered && rendered->written);
  EXPECT_EQ(read_file(folder / "12.html"), "replace_image('9.jpg');\n");
}

TEST_F(RenderTest, ReportsAPageThatCannotBeWritten) {
  message("<data/>");
  put_template(kTemplate);
  // A directory at 12.html makes writing the page fail.
  fs::create_directories(folder / "12.html" / "in-the-way");
  auto rendered = render({});
  ASSERT_FALSE(rendered);
  EXPECT_TRUE(rendered.error().starts_with(fmt::format("write rendered {}: ", (folder / "12.html").string())))
      << rendered.error();
}

TEST_F(RenderTest, TwoRendersOfOneMessageNeverMixTheirPages) {
  message("<data><A>a</A><B>b</B></data>");
  // A large template makes a torn write likely if the two writes shared one file.
  put_template(std::string(1 << 20, 'x') + "//{{FUNCTIONS_PLACEHOLDER}}");
  const std::vector<records::Field> first{field(1, "textarea", "A")}, second{field(2, "textarea", "B")};
  const std::string page_a = std::string(1 << 20, 'x') + "replace_textfield(1, `a`);\n";
  const std::string page_b = std::string(1 << 20, 'x') + "replace_textfield(2, `b`);\n";
  for (int round = 0; round < 10; ++round) {
    std::thread other([&] { EXPECT_TRUE(render(second)); });
    EXPECT_TRUE(render(first));
    other.join();
    const std::string page = read_file(folder / "12.html");
    // Each round, the page must equal one complete output, never a blend of the two concurrent
    // renders.
    EXPECT_TRUE(page == page_a || page == page_b) << "round " << round << ": " << page.size() << " bytes";
  }
}

}  // namespace
