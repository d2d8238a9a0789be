/*
 * Checks how records are read from JSON on two roads: straight from text with from_text, or from a
 * value parsed by util::json_reader and then read with from_value. Both roads must agree on
 * results and fault wording, with one exception: repeated keys fail in text, while the parsed
 * value keeps the last one. A fault is one string that gives the reason and a path such as
 * "$[0].Attachments[1]". Records read from an object or from a positional array, and template
 * fields are read separately through fields_from_json.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/records.h"

using nlohmann::json;
using ::testing::HasSubstr;

namespace {

using Messages = std::vector<records::Message>;

// The fault of reading `text` as T, or "" when it reads.
template <class T>
std::string text_fault(std::string_view text) {
  // Success maps to an empty string, so the tests can compare faults from both roads with plain
  // equality.
  auto r = records::from_text<T>(text);
  return r ? std::string() : r.error();
}

// The same over the value path (the GetMessageModified road): parse, then read the value.
template <class T>
std::string value_fault(std::string_view text) {
  // A parse failure is prefixed with "parse: ", so on this road a syntax fault never equals the
  // text road's string; the tests only compare for emptiness there.
  auto v = util::json_reader::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = records::from_value<T>(*v);
  return r ? std::string() : r.error();
}

// On failure this reports both the input and the fault, then returns a default T so the rest of
// the test still runs.
template <class T>
T read_ok(std::string_view text) {
  auto r = records::from_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error());
  return r ? *r : T{};
}

// Every Message member is set. The second attachment is in array form with nulls, so one list
// mixes both record forms.
const char* kFullMessage = R"({
  "Id": 41, "Name": "Welcome", "Text": "<fields><f i=\"1\">Hi</f></fields>", "Duration": 12,
  "PagesCount": 2, "SortOrder": -3, "StartOn": "2024-01-01T00:00:00", "EndOn": "2024-12-31T23:59:59",
  "IsPublished": true, "IsPinned": false, "MessageContentType": "Video-Image",
  "PublishStartTime": "08:00", "PublishEndTime": "18:00:00", "PublishDays": "1,2,3",
  "CustomerId": 7, "CreatedOn": "2023-05-05T10:00:00", "ModifiedOn": "2023-06-06T10:00:00",
  "Composition": {"Id": 9, "Name": "T", "Description": "D", "Code": "C", "FileName": "t.html",
                  "Hash": "h1", "HtmlTemplate": "<html/>", "HtmlHash": "h2"},
  "MessageCategory": {"Id": 3, "Name": "News"},
  "Attachments": [{"Id": 100, "Name": "a", "Description": "IsOrigin", "Hash": "ah", "Path": "a.mp4",
                   "Info": "i"}, [101, null, null, "bh", "b.png", null]]
})";

records::Message full_message() {
  records::Message m;
  m.Id = 41;
  m.Name = "Welcome";
  m.Text = "<fields><f i=\"1\">Hi</f></fields>";
  m.Duration = 12;
  m.PagesCount = 2;
  m.SortOrder = -3;
  m.StartOn = "2024-01-01T00:00:00";
  m.EndOn = "2024-12-31T23:59:59";
  m.IsPublished = true;
  m.IsPinned = false;
  m.MessageContentType = "Video-Image";
  m.PublishStartTime = "08:00";
  m.PublishEndTime = "18:00:00";
  m.PublishDays = "1,2,3";
  m.CustomerId = 7;
  m.CreatedOn = "2023-05-05T10:00:00";
  m.ModifiedOn = "2023-06-06T10:00:00";
  m.Composition = records::Composition{9, "T", "D", "C", "t.html", "h1", "<html/>", "h2"};
  m.MessageCategory = records::MessageCategory{.Id = 3, .Name = "News"};
  // The nulls of the array-form attachment become nullopt, the same as members absent from an
  // object.
  m.Attachments = std::vector<records::Attachment>{
      {100, "a", "IsOrigin", "ah", "a.mp4", "i"},
      {101, std::nullopt, std::nullopt, "bh", "b.png", std::nullopt}};
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Whole records land member by member.

TEST(Records, FullMessageReadsTheSameFromTextAndFromAValue) {
  // Messages is a vector, so the single message is wrapped in a list.
  std::string list = fmt::format("[{}]", kFullMessage);
  EXPECT_EQ(read_ok<Messages>(list), Messages{full_message()});

  auto value = util::json_reader::parse(list);
  ASSERT_TRUE(value);
  auto from_value = records::from_value<Messages>(*value);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, Messages{full_message()});
}

TEST(Records, PlayerAndPlaylistReadEveryMember) {
  auto player = read_ok<records::Player>(R"({"Id": 5, "ActivationCode": "", "IsEnabled": true,
      "Name": "Lobby", "Description": "d", "CustomerId": 8, "RestartCron": "0 0 5 * * *",
      "SessionId": "s", "SessionStartedOn": "t", "PlaylistCheckTimeout": 10, "EnableLogs": false,
      "EnableUpdates": true})");
  // Positional aggregate initialisation, so this also fixes the member order that the array form
  // follows.
  EXPECT_EQ(player, (records::Player{5, "", true, "Lobby", "d", 8, "0 0 5 * * *", "s", "t", 10, false,
                                 true}));

  // The second item holds only "Id"; every member it lacks must take its default for it to equal
  // PlaylistItem{.Id = 11}. PublishCategories holds an 8-element array-form category.
  auto playlist = read_ok<records::PlaylistResponse>(R"({"Id": 1, "Name": "Main",
      "ModifiedOn": "2024-02-03T04:05:06.789",
      "PlaylistItems": [
        {"Id": 10, "SortOrder": 2, "UseAllMessageCategories": true,
         "Module": {"Id": 4, "Filename": "m.html", "Hash": "mh", "DataUrl": "https://d.example/x"},
         "MessageCategory": {"Id": 3}, "ContentItem": {"Id": 6, "Name": "c"}},
        {"Id": 11}],
      "CustomerPlayer": {"Id": 2, "Name": "Acme", "MessageCategories": [{"Id": 3, "PlayAllMessages": true}],
        "PublishCategories": [[4, "P", null, null, true, false, false, 1]], "PubFrequency": 0,
        "ModuleDuration": 2.5}})");
  ASSERT_EQ(playlist.PlaylistItems.size(), 2u);
  const auto& item = playlist.PlaylistItems[0];
  EXPECT_EQ(item.SortOrder, 2);
  EXPECT_TRUE(item.UseAllMessageCategories);
  EXPECT_EQ(item.Module, (records::Module{.Id = 4, .Hash = "mh", .Filename = "m.html",
                                      .DataUrl = "https://d.example/x"}));
  EXPECT_EQ(item.MessageCategory, records::MessageCategory{.Id = 3});
  EXPECT_EQ(item.ContentItem, (records::ContentItem{6, "c"}));
  EXPECT_EQ(playlist.PlaylistItems[1], records::PlaylistItem{.Id = 11});
  const auto& cp = playlist.CustomerPlayer;
  EXPECT_EQ(cp.Name, "Acme");
  EXPECT_EQ(cp.MessageCategories,
            (std::vector<records::MessageCategory>{{.Id = 3, .PlayAllMessages = true}}));
  EXPECT_EQ(cp.PublishCategories, (std::vector<records::MessageCategory>{
                                      {4, "P", std::nullopt, std::nullopt, true, false, false, 1}}));
  EXPECT_EQ(cp.PubFrequency, 0);
  // ModuleDuration is a floating member; PubFrequency is an integer, as the fraction case below
  // shows.
  EXPECT_EQ(cp.ModuleDuration, 2.5);
  EXPECT_EQ(playlist.ModifiedOn, "2024-02-03T04:05:06.789");
}

// ---------------------------------------------------------------------------------------------
// The reading rules, each over both roads where both exist.

struct RuleCase {
  const char* name;
  const char* text;  // a message list
  const char* fault;  // "" when it reads; else a part of the fault
};

TEST(Records, IntegerRuleOnBothRoads) {
  // The limits are those of int64: 2^63-1 and -2^63 read, while 2^63 is an invalid value, not an
  // invalid type. A number written with a fraction or an exponent is floating point even when it
  // is whole (5.0, 1e3). Quoted digits and booleans are never converted, and null is accepted only
  // for an optional member.
  const RuleCase cases[] = {
      {"zero", R"([{"Id": 0}])", ""},
      {"negative", R"([{"Id": -1}])", ""},
      {"largest", R"([{"Id": 9223372036854775807}])", ""},
      {"smallest", R"([{"Id": -9223372036854775808}])", ""},
      {"one above the largest", R"([{"Id": 9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at $[0].Id"},
      {"far above", R"([{"Id": 18446744073709551616}])", "expected a signed 64-bit integer"},
      {"one below the smallest", R"([{"Id": -9223372036854775809}])", "expected a signed 64-bit integer"},
      {"fraction", R"([{"Id": 1, "Duration": 5.0}])",
       "invalid type: floating point `5.0`, expected a signed 64-bit integer at $[0].Duration"},
      {"exponent", R"([{"Id": 1e3}])", "invalid type: floating point"},
      {"text of digits", R"([{"Id": "5"}])", "invalid type: string \"5\""},
      {"boolean", R"([{"Id": true}])", "invalid type: boolean `true`"},
      {"null where required", R"([{"Id": null}])", "invalid type: null"},
      {"null where optional", R"([{"Id": 1, "SortOrder": null}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = text_fault<Messages>(c.text);
    std::string value = value_fault<Messages>(c.text);
    // An empty fault means both roads must read the text without error.
    if (*c.fault == '\0') {
      EXPECT_EQ(text, "");
      EXPECT_EQ(value, "");
    } else {
      EXPECT_THAT(text, HasSubstr(c.fault));
      EXPECT_THAT(value, HasSubstr(c.fault));
    }
  }
  // The smallest int64 must come back exactly, with no loss on the way.
  EXPECT_EQ(read_ok<Messages>(R"([{"Id": -9223372036854775808}])")[0].Id, INT64_MIN);
}

TEST(Records, ScalarKindsAreNotConverted) {
  // Neither booleans, strings, numbers nor records are converted into one another; the fault names
  // the kind that was found and the kind that was expected, with the path.
  const RuleCase cases[] = {
      {"boolean as number", R"([{"Id": 1, "IsPinned": 1}])", "invalid type: integer `1`, expected a boolean"},
      {"boolean as text", R"([{"Id": 1, "IsPublished": "true"}])", "expected a boolean"},
      {"text as number", R"([{"Id": 1, "Name": 5}])", "invalid type: integer `5`, expected a string"},
      {"text as boolean", R"([{"Id": 1, "Name": false}])", "expected a string"},
      {"record as text", R"([{"Id": 1, "Composition": "t.html"}])",
       "invalid type: string \"t.html\", expected struct Composition at $[0].Composition"},
      {"record as number", R"([{"Id": 1, "MessageCategory": 3}])", "expected struct MessageCategory"},
      {"list as object", R"([{"Id": 1, "Attachments": {"Id": 2}}])",
       "invalid type: object, expected an array at $[0].Attachments"},
      {"null list element", R"([{"Id": 1, "Attachments": [{"Id": 2}, null]}])",
       "invalid type: null, expected struct Attachment at $[0].Attachments[1]"},
      {"null message", R"([null])", "invalid type: null, expected struct Message at $[0]"},
      {"list not an array", R"({"Id": 1})", "invalid type: object, expected an array at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(text_fault<Messages>(c.text), HasSubstr(c.fault));
    EXPECT_THAT(value_fault<Messages>(c.text), HasSubstr(c.fault));
  }
}

// An absent member takes its default, but null is only accepted where the member is optional. A
// list, a boolean or a required record that holds null is a fault, even when its absence would be
// fine.
TEST(Records, NullIsNotAbsent) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;
  };
  // PlaylistItems may be missing (an empty list) but not null. CustomerPlayer is required, so
  // missing and null both fail.
  const Case cases[] = {
      {"no PlaylistItems", R"({"Id": 1, "CustomerPlayer": {"Id": 2}})", ""},
      {"PlaylistItems null", R"({"Id": 1, "PlaylistItems": null, "CustomerPlayer": {"Id": 2}})",
       "invalid type: null, expected an array at $.PlaylistItems"},
      {"no CustomerPlayer", R"({"Id": 1})", "missing field `CustomerPlayer` at $"},
      {"CustomerPlayer null", R"({"Id": 1, "CustomerPlayer": null})",
       "expected struct CustomerPlayer at $.CustomerPlayer"},
      {"UseAllMessageCategories null",
       R"({"Id": 1, "PlaylistItems": [{"Id": 3, "UseAllMessageCategories": null}], "CustomerPlayer": {"Id": 2}})",
       "invalid type: null, expected a boolean at $.PlaylistItems[0].UseAllMessageCategories"},
      {"IsPublishCategory null",
       R"({"Id": 1, "CustomerPlayer": {"Id": 2, "MessageCategories": [{"Id": 4, "IsPublishCategory": null}]}})",
       "expected a boolean at $.CustomerPlayer.MessageCategories[0].IsPublishCategory"},
      {"IsTouchCategory null",
       R"({"Id": 1, "CustomerPlayer": {"Id": 2, "PublishCategories": [{"Id": 4, "IsTouchCategory": null}]}})",
       "expected a boolean at $.CustomerPlayer.PublishCategories[0].IsTouchCategory"},
      {"PlayAllMessages null",
       R"({"Id": 1, "PlaylistItems": [{"Id": 3, "MessageCategory": {"Id": 4, "PlayAllMessages": null}}], "CustomerPlayer": {"Id": 2}})",
       "expected a boolean"},
      {"optional lists and texts null",
       R"({"Id": 1, "Name": null, "ModifiedOn": null, "CustomerPlayer": {"Id": 2, "Name": null,
          "MessageCategories": null, "PublishCategories": null, "PubFrequency": null, "ModuleDuration": null},
          "PlaylistItems": [{"Id": 3, "SortOrder": null, "Module": null, "MessageCategory": null, "ContentItem": null}]})",
       ""},
      {"PubFrequency with a fraction", R"({"Id": 1, "CustomerPlayer": {"Id": 2, "PubFrequency": 5.0}})",
       "expected a signed 64-bit integer at $.CustomerPlayer.PubFrequency"},
      {"ModuleDuration as text", R"({"Id": 1, "CustomerPlayer": {"Id": 2, "ModuleDuration": "5"}})",
       "invalid type: string \"5\", expected a number at $.CustomerPlayer.ModuleDuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.fault == '\0') {
      EXPECT_EQ(text_fault<records::PlaylistResponse>(c.text), "");
    } else {
      EXPECT_THAT(text_fault<records::PlaylistResponse>(c.text), HasSubstr(c.fault));
    }
  }

  // With the members absent, the booleans read as false, the optional list stays nullopt, and the
  // integer 5 is accepted where a floating number is expected, reading as 5.0.
  auto absent = read_ok<records::PlaylistResponse>(
      R"({"Id": 1, "PlaylistItems": [{"Id": 3, "MessageCategory": {"Id": 4}}], "CustomerPlayer": {"Id": 2, "ModuleDuration": 5}})");
  EXPECT_TRUE(absent.PlaylistItems.at(0).MessageCategory.has_value());
  EXPECT_FALSE(absent.PlaylistItems[0].UseAllMessageCategories);
  EXPECT_FALSE(absent.PlaylistItems[0].MessageCategory->PlayAllMessages);
  EXPECT_EQ(absent.CustomerPlayer.ModuleDuration, 5.0);
  EXPECT_FALSE(absent.CustomerPlayer.MessageCategories.has_value());

  EXPECT_THAT(text_fault<records::Player>(R"({"Id": 1, "ActivationCode": "A", "IsEnabled": null})"),
              HasSubstr("invalid type: null, expected a boolean at $.IsEnabled"));
  // IsEnabled may be absent (false) but not null; ActivationCode is required for a Player.
  EXPECT_FALSE(read_ok<records::Player>(R"({"Id": 1, "ActivationCode": "A"})").IsEnabled);
  EXPECT_THAT(text_fault<records::Player>(R"({"Id": 1})"), HasSubstr("missing field `ActivationCode`"));
}

// The text road rejects a second declared key even when the first held null. The parsed value has
// already collapsed repeats to the last one, so from_value reads "second". Repeats of "Extra" pass
// because undeclared keys are not checked.
TEST(Records, RepeatedKeyFailsInTextButLastWinsInAValue) {
  // Also when the first value was null; keys the record does not declare may repeat.
  const char* text = R"([{"Id": 1, "Name": null, "Extra": 1, "Extra": 2, "Name": "second"}])";
  EXPECT_EQ(text_fault<Messages>(text), "duplicate field `Name` at $[0].Name");
  auto value = util::json_reader::parse(text);
  ASSERT_TRUE(value);
  auto read = records::from_value<Messages>(*value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at(0).Name, "second");

  // The path of a repeat fault ends at the repeated key itself.
  EXPECT_THAT(text_fault<records::PlaylistResponse>(
                  R"({"Id": 1, "CustomerPlayer": {"Id": 2, "Id": 2}})"),
              HasSubstr("duplicate field `Id` at $.CustomerPlayer.Id"));
}

// The values under undeclared keys are skipped without being checked, so declared names, repeats,
// nulls or any depth inside them are ignored. "id" and "ID" differ from "Id" and are skipped as
// well.
TEST(Records, UndeclaredKeysAreSkippedWhateverTheyHold) {
  // The skipped values hold declared names, repeats and deep nesting: none of it may leak into the
  // record or count as a repeat.
  const char* text = R"([{"Other": {"Id": 2, "Id": 3, "Name": [1, {"Name": null}]},
    "Id": 1, "Deep": [[[[{"a": [[], {}, null, true, 1.5, -2, "x"]}]]]], "Flag": null, "Name": "n",
    "id": "lower case is another key", "ID": [], "Attachments": [{"Id": 5, "More": {"Id": "x"}}]}])";
  auto read = read_ok<Messages>(text);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Id, 1);
  EXPECT_EQ(read[0].Name, "n");
  EXPECT_EQ(read[0].Attachments, (std::vector<records::Attachment>{{.Id = 5}}));
  EXPECT_EQ(value_fault<Messages>(text), "");
}

TEST(Records, KeysAreExactAfterEscapesAreDecoded) {
  // The match is case-sensitive, so a lower- or upper-case key leaves Id missing on both roads.
  EXPECT_EQ(text_fault<Messages>(R"([{"id": 1}])"), "missing field `Id` at $[0]");
  EXPECT_EQ(text_fault<Messages>(R"([{"ID": 1}])"), "missing field `Id` at $[0]");
  EXPECT_EQ(value_fault<Messages>(R"([{"ID": 1}])"), "missing field `Id` at $[0]");
  // The key is compared after its escape is decoded, so the escaped spelling still fills Id.
  EXPECT_EQ(read_ok<Messages>(R"([{"\u0049d": 7}])").at(0).Id, 7);

  // Module spells the member "Filename" and Composition spells it "FileName"; the other spelling
  // counts as an undeclared key, is skipped, and leaves the member nullopt.
  auto playlist = read_ok<records::PlaylistResponse>(R"({"Id": 1, "CustomerPlayer": {"Id": 2},
      "PlaylistItems": [{"Id": 3, "Module": {"Id": 4, "FileName": "wrong.html"}},
                        {"Id": 5, "Module": {"Id": 6, "Filename": "right.html"}}]})");
  EXPECT_EQ(playlist.PlaylistItems.at(0).Module->Filename, std::nullopt);
  EXPECT_EQ(playlist.PlaylistItems.at(1).Module->Filename, "right.html");

  auto messages = read_ok<Messages>(R"([{"Id": 1, "Composition": {"Id": 2, "Filename": "wrong.html"}},
                                         {"Id": 3, "Composition": {"Id": 4, "FileName": "right.html"}}])");
  EXPECT_EQ(messages.at(0).Composition->FileName, std::nullopt);
  EXPECT_EQ(messages.at(1).Composition->FileName, "right.html");
}

TEST(Records, TextsAreTakenUnchanged) {
  // Strings are not trimmed, an empty string stays empty rather than becoming nullopt, and escapes
  // become UTF-8 bytes.
  auto m = read_ok<Messages>(R"([{"Id": 1, "Name": "  padded \t", "Text": "", "PublishDays": "caf\u00e9 \"q\" \n"}])");
  EXPECT_EQ(m.at(0).Name, "  padded \t");
  EXPECT_EQ(m.at(0).Text, "");  // empty, not none
  EXPECT_EQ(m.at(0).PublishDays, "caf\xC3\xA9 \"q\" \n");
}

TEST(Records, OneBadElementFailsTheWholeList) {
  // The first bad element fails the whole list with its index in the path, and the later elements
  // are not read. Both roads give the identical string.
  const char* text = R"([{"Id": 1, "Duration": 30}, {"Id": 2, "Duration": "30"}, {"Id": 3}])";
  EXPECT_EQ(text_fault<Messages>(text),
            "invalid type: string \"30\", expected a signed 64-bit integer at $[1].Duration");
  EXPECT_EQ(value_fault<Messages>(text), text_fault<Messages>(text));

  // Empty lists are valid both inside a record and as the whole message list.
  EXPECT_EQ(read_ok<Messages>(R"([{"Id": 1, "Attachments": []}])").at(0).Attachments,
            std::vector<records::Attachment>{});
  EXPECT_TRUE(read_ok<Messages>("[]").empty());
}

TEST(Records, TheTextIsOneValueWithBlankSpaceAround) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Only space, tab, CR and LF may surround the one value. Form feed, a second value, comments,
  // single quotes, leading zeros, trailing commas, invalid UTF-8 and lone surrogates all fail on
  // both roads.
  const Case cases[] = {
      {" \t\r\n[{\"Id\": 1}] \t\r\n", true},
      {"[{\"Id\": 1}] x", false},
      {"[{\"Id\": 1}][]", false},
      {"[{\"Id\": 1}]\f", false},
      {"\xEF\xBB\xBF[{\"Id\": 1}]", false},  // a byte order mark is not blank space
      {"", false},
      {"   ", false},
      {"[{\"Id\": 1}", false},
      {"[{\"Id\": 1,}]", false},
      {"[{\"Id\": 1} /* note */]", false},
      {"[{'Id': 1}]", false},
      {"[{\"Id\": 01}]", false},
      {"[{\"Id\": 1, \"Name\": \"\xFF\"}]", false},  // not UTF-8
      {"[{\"Id\": 1, \"Name\": \"\\ud800\"}]", false},  // lone surrogate
  };
  for (const auto& c : cases) {
    // Dumping with replacement lets the trace print the case that holds invalid UTF-8.
    SCOPED_TRACE(json(c.text).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(text_fault<Messages>(c.text).empty(), c.reads);
    EXPECT_EQ(value_fault<Messages>(c.text).empty(), c.reads);
  }
  // The length of 12 keeps the trailing NUL byte in the string; it is read as a syntax error, not
  // as the end of the input.
  std::string with_nul("[{\"Id\": 1}]\0", 12);
  EXPECT_THAT(text_fault<Messages>(with_nul), HasSubstr("syntax error"));
}

TEST(Records, FaultsNameTheirPlace) {
  EXPECT_EQ(text_fault<records::PlaylistResponse>(
                R"({"Id": 1, "CustomerPlayer": {"Id": 2},
                    "PlaylistItems": [{"Id": 3}, {"Id": 4, "Module": {"Id": "x"}}]})"),
            "invalid type: string \"x\", expected a signed 64-bit integer at $.PlaylistItems[1].Module.Id");
  // A 5-element array form of Attachment reports its actual length against the 6 it needs, at the
  // index of the bad element.
  EXPECT_EQ(text_fault<Messages>(R"([{"Id": 1}, {"Id": 2, "Attachments": [[3, null, null, null, null]]}])"),
            "invalid length 5, expected struct Attachment with 6 elements at $[1].Attachments[0]");
  // A syntax fault carries the reader's position as well as the path.
  std::string syntax = text_fault<Messages>(R"([{"Id": 1, "Name": tru}])");
  EXPECT_THAT(syntax, HasSubstr("syntax error"));
  EXPECT_THAT(syntax, HasSubstr("column"));
  EXPECT_THAT(syntax, HasSubstr("$[0].Name"));
}

// ---------------------------------------------------------------------------------------------
// Array form: lengths per record. Each row holds a valid array of the full length; every prefix
// and one element more are tried.

template <class T>
void check_lengths(const char* full, std::vector<std::size_t> accepted, const char* expected,
                   std::vector<std::size_t> reported) {
  // Builds every prefix from empty up to one element more than the full array; the extra element
  // is null. Each prefix must read exactly when its length is in `accepted`. Otherwise the fault
  // must name reported[n], which is listed per length because it need not equal n: a two-element
  // Player is reported as 3.
  json all = json::parse(full);
  json longer = all;
  longer.push_back(nullptr);
  for (std::size_t n = 0; n <= longer.size(); ++n) {
    SCOPED_TRACE(fmt::format("{} elements", n));
    json prefix = json::array();
    for (std::size_t i = 0; i < n; ++i) prefix.push_back(longer[i]);
    std::string text = prefix.dump();
    bool ok = std::find(accepted.begin(), accepted.end(), n) != accepted.end();
    std::string fault = text_fault<T>(text);
    if (ok) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_EQ(fault, fmt::format("invalid length {}, expected {} at $", reported[n], expected));
    }
    // The value road must give the same fault string, or the same empty string.
    EXPECT_EQ(value_fault<T>(text), fault);
  }
}

TEST(Records, ArrayFormLengths) {
  constexpr std::size_t ok = 0;  // placeholder where the length is accepted
  // Player reads from 7 to 12 elements and CustomerPlayer from 5 or 6; each of the other records
  // reads only at its full length.
  check_lengths<records::Player>(R"([1, "ABC", true, "n", "d", 5, "c", "s", "t", 5, true, false])",
                             {7, 8, 9, 10, 11, 12}, "struct Player with 12 elements",
                             {0, 1, 3, 3, 4, 5, 6, ok, ok, ok, ok, ok, ok, 13});
  check_lengths<records::PlaylistResponse>(R"([1, "n", "m", [], [2, "c", null, null, 7, null]])", {5},
                                       "struct PlaylistResponse with 5 elements", {0, 1, 2, 4, 4, ok, 6});
  check_lengths<records::CustomerPlayer>(R"([1, "n", [], [], 3, 2.5])", {5, 6},
                                     "struct CustomerPlayer with 6 elements", {0, 1, 4, 4, 4, ok, ok, 7});
  check_lengths<records::PlaylistItem>(R"([1, 2, true, null, null, null])", {6},
                                   "struct PlaylistItem with 6 elements", {0, 1, 3, 3, 4, 5, ok, 7});
  check_lengths<records::ContentItem>(R"([1, "n"])", {2}, "struct ContentItem with 2 elements", {0, 1, ok, 3});
  check_lengths<records::Module>(R"([1, null, null, null, null, null, null, null, null, null, null])", {11},
                             "struct Module with 11 elements",
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ok, 12});
  check_lengths<records::MessageCategory>(R"([1, "n", "d", "t", true, false, true, 3])", {8},
                                      "struct MessageCategory with 8 elements",
                                      {0, 1, 2, 3, 7, 7, 7, 7, ok, 9});
  check_lengths<records::Message>(
      R"([1, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
          null, null, null, null])",
      {20}, "struct Message with 20 elements",
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, ok, 21});
  check_lengths<records::Composition>(R"([1, null, null, null, null, null, null, null])", {8},
                                  "struct Composition with 8 elements", {0, 1, 2, 3, 4, 5, 6, 7, ok, 9});
  check_lengths<records::Attachment>(R"([1, null, null, null, null, null])", {6},
                                 "struct Attachment with 6 elements", {0, 1, 2, 3, 4, 5, ok, 7});
}

TEST(Records, ArrayFormFillsMembersInOrder) {
  // In array form, null fills an optional member with nullopt, and members past the end keep their
  // defaults.
  auto player = read_ok<records::Player>(R"([5, "ABC", true, "n", null, 8, "c"])");
  EXPECT_EQ(player, (records::Player{.Id = 5, .ActivationCode = "ABC", .IsEnabled = true, .Name = "n",
                                 .CustomerId = 8, .RestartCron = "c"}));
  // Five elements leave ModuleDuration unset; the seventh position of a category array is
  // PlayAllMessages.
  auto cp = read_ok<records::CustomerPlayer>(R"([2, "Acme", null, [[4, null, null, null, false, false, true, null]], 3])");
  EXPECT_EQ(cp.ModuleDuration, std::nullopt);
  EXPECT_EQ(cp.PubFrequency, 3);
  EXPECT_EQ(cp.PublishCategories->at(0).PlayAllMessages, true);

  // The same message in both forms is the same record.
  json object = json::parse(kFullMessage);
  json array = json::array();
  // This key order is the member order of Message, so the array built from the same object must
  // read as full_message too.
  for (const char* key : {"Id", "Name", "Text", "Duration", "PagesCount", "SortOrder", "StartOn", "EndOn",
                          "IsPublished", "IsPinned", "MessageContentType", "PublishStartTime",
                          "PublishEndTime", "PublishDays", "CustomerId", "CreatedOn", "ModifiedOn",
                          "Composition", "MessageCategory", "Attachments"}) {
    array.push_back(object[key]);
  }
  EXPECT_EQ(read_ok<Messages>(json::array({array}).dump()), Messages{full_message()});
}

// ---------------------------------------------------------------------------------------------
// Template fields.

TEST(Fields, ReadFromThePagesList) {
  // Fields read in object form by lower-case keys and in array form by position: index, label,
  // type, content, multipage. label, content and multipage hold any JSON, and they are null when
  // absent. "Label" and "other" are undeclared keys and are skipped. An array of three elements is
  // enough.
  auto fields = records::fields_from_json(json::parse(R"([
      {"index": 3, "type": "textinput"},
      {"index": -1, "type": "textinput", "label": "title"},
      {"index": 4, "type": "image", "Label": "skipped", "content": {"a": [1, 2.5, "x", null]},
       "multipage": true, "other": 1},
      [2, "title", "textarea"],
      [5, 7, "", {"k": []}, [false]]
  ])").get<json::array_t>());
  ASSERT_TRUE(fields) << fields.error();
  std::vector<records::Field> expected{
      {3, nullptr, "textinput", nullptr, nullptr},
      {-1, "title", "textinput", nullptr, nullptr},
      {4, nullptr, "image", json::parse(R"({"a": [1, 2.5, "x", null]})"), true},
      {2, "title", "textarea", nullptr, nullptr},
      {5, 7, "", json::parse(R"({"k": []})"), json::parse("[false]")},
  };
  EXPECT_EQ(*fields, expected);
  // Numbers keep their kind.
  EXPECT_TRUE((*fields)[2].content["a"][1].is_number_float());
  EXPECT_TRUE((*fields)[2].content["a"][0].is_number_integer());

  // An empty input list reads as an empty result, not as a fault.
  auto empty = records::fields_from_json({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Fields, FaultsFailTheWholeList) {
  struct Case {
    const char* list;
    const char* fault;
  };
  // The same fault wording and paths as the records apply. An array must hold 3 to 5 elements, and
  // the reported length need not equal the array's own (see [[2]]).
  const Case cases[] = {
      {R"([{"index": "3", "type": "x"}])", "invalid type: string \"3\", expected a signed 64-bit integer at $[0].index"},
      {R"([{"index": 3.0, "type": "x"}])", "invalid type: floating point `3.0`"},
      {R"([{"index": 9223372036854775808, "type": "x"}])", "invalid value: integer `9223372036854775808`"},
      {R"([{"index": 1, "type": null}])", "invalid type: null, expected a string at $[0].type"},
      {R"([{"index": 1}])", "missing field `type` at $[0]"},
      {R"([{}])", "missing field `index` at $[0]"},
      // Keys are visited in byte order, so the fault about index comes first.
      {R"([{"type": null, "index": 1.5}])", "at $[0].index"},
      {R"([[2, "title"]])", "invalid length 2, expected struct Field with 5 elements at $[0]"},
      {R"([[2]])", "invalid length 2, expected struct Field with 5 elements"},
      {R"([[]])", "invalid length 0, expected struct Field with 5 elements"},
      {R"([[1, null, "t", null, null, null]])", "invalid length 6, expected struct Field with 5 elements"},
      {R"([{"index": 1, "type": "x"}, "text"])", "invalid type: string \"text\", expected struct Field at $[1]"},
      {R"([null])", "invalid type: null, expected struct Field at $[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = records::fields_from_json(json::parse(c.list).get<json::array_t>());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr(c.fault));
  }
}

// The parsed value keeps only the last "type", so fields_from_json never sees the repeat and this
// road reads "video" without a fault.
TEST(Fields, RepeatedKeyInThePagesTextKeepsTheLast) {
  auto parsed = util::json_reader::parse(R"([{"index": 1, "type": "image", "type": "video"}])");
  ASSERT_TRUE(parsed);
  auto fields = records::fields_from_json(parsed->get<json::array_t>());
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(fields->at(0).type, "video");
}
