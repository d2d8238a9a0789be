/*
 * Drives util::json_reader with Node, a self-nesting record declared through describe<Node>, on
 * two roads. from_text takes raw text, while from_value and read_value take an nlohmann::json that
 * is already parsed. The tests check the depth and byte caps in Limits and how reals, any-values
 * and nested records are read. They also check that faults stay short, on one line and in valid
 * UTF-8, with a path such as $.kids[0].kids[0]. The plain parse must reject trailing text, empty
 * input, a byte-order mark, trailing commas and comments, and keep the last of a repeated key.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/json_reader.h"
#include "util/utf8.h"

using nlohmann::json;
using ::testing::HasSubstr;
namespace jr = util::json_reader;

namespace {

// A record of our own, nesting itself, to drive the reader beyond what the CMS records do.
struct Node {
  // n is declared required below, so a Node without it is a missing-field fault. r is optional,
  // and any and kids are defaulted, so leaving them out keeps these initial values.
  std::int64_t n = 0;
  std::optional<double> r;
  json any;
  std::vector<Node> kids;
  // Defaulted equality lets whole trees, kids included, be compared in one expectation.
  bool operator==(const Node&) const = default;
};

// An empty string means the text was read; any other result is the reader's fault text.
std::string text_fault(std::string_view text, const jr::Limits& limits = {}) {
  auto r = jr::from_text<Node>(text, limits);
  return r ? std::string() : r.error();
}

// Writes levels copies of open, then inner, then levels copies of close; for example, nested(2,
// "[", "", "]") is "[[]]".
std::string nested(std::size_t levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

}  // namespace

// The reader learns Node's field names, member pointers and presence rules from this description.
// It is static, so it is built once and the returned reference stays valid.
template <>
const jr::RecordDesc& jr::describe<Node>() {
  static const RecordDesc desc = record("Node", {
                                                    field<&Node::n>("n", Presence::required),
                                                    field<&Node::r>("r", Presence::optional),
                                                    field<&Node::any>("any", Presence::defaulted),
                                                    field<&Node::kids>("kids", Presence::defaulted),
                                                });
  return desc;
}

TEST(JsonReader, NestingIsCappedNeverACrash) {
  // Under an undeclared key, inside an any-value, and in declared records: 128 levels in all pass,
  // one more is refused, and a million are refused as quickly.
  auto skipped = [](std::size_t levels) {
    // The outer object is one level and the arrays under the undeclared key add levels-1 more, so
    // make(128) is exactly 128 levels deep.
    return "{\"n\": 1, \"x\": " + nested(levels - 1, "[", "", "]") + "}";
  };
  auto any = [](std::size_t levels) {
    return "{\"n\": 1, \"any\": " + nested(levels - 1, "{\"a\":", "1", "}") + "}";
  };
  auto kids = [](std::size_t levels) {
    // Each level is an object and its list.
    return nested(levels / 2, "{\"n\": 1, \"kids\": [", "", "]}");
  };
  // The unary + turns each captureless lambda into a function pointer, so all three share one type
  // in the list.
  for (auto make : {+skipped, +any, +kids}) {
    EXPECT_EQ(text_fault(make(128)), "");
    // 130 rather than 129, because kids only grows in steps of two, so 130 levels is 65 pairs.
    EXPECT_THAT(text_fault(make(130)), HasSubstr("nesting deeper than 128 levels"));
    EXPECT_THAT(text_fault(make(1'000'000)), HasSubstr("nesting deeper than 128 levels"));
    // A max_depth in Limits replaces the default of 128.
    EXPECT_EQ(text_fault(make(12), jr::Limits{.max_depth = 12}), "");
    EXPECT_THAT(text_fault(make(14), jr::Limits{.max_depth = 12}), HasSubstr("deeper than 12"));
  }

  auto deep = nested(1'000'000, "[", "", "]");
  auto parsed = jr::parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error(), HasSubstr("nesting deeper than 128 levels"));
  EXPECT_TRUE(jr::parse(nested(128, "[", "", "]")));

  // A parsed value that came from elsewhere is held to the same depth.
  json value = json::parse(kids(300));
  Node node;
  auto fault = jr::read_value(value, node);
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, HasSubstr("nesting deeper than 128 levels"));
}

TEST(JsonReader, SizeIsCapped) {
  const std::string text = R"({"n": 12345})";  // 12 bytes
  // A limit equal to the 12-byte length passes and 11 fails, so only text longer than the limit is
  // refused.
  EXPECT_EQ(text_fault(text, jr::Limits{.max_bytes = 12}), "");
  EXPECT_EQ(text_fault(text, jr::Limits{.max_bytes = 11}),
            "text of 12 bytes is larger than the limit of 11 bytes");
  EXPECT_FALSE(jr::parse(text, jr::Limits{.max_bytes = 11}));
  EXPECT_TRUE(jr::parse(text, jr::Limits{.max_bytes = 12}));
}

TEST(JsonReader, RealNumbersTakeAnyNumber) {
  struct Case {
    const char* r;
    std::optional<double> value;  // none: fails
  };
  // Integers, even ones beyond the 64-bit range, are taken as doubles. 1e400 is not finite, and
  // strings and booleans are not numbers, so all three are refused.
  const Case cases[] = {
      {"5", 5.0},
      {"-2", -2.0},
      {"2.5e-1", 0.25},
      {"18446744073709551615", 18446744073709551615.0},
      {"1e400", std::nullopt},  // not a finite number
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    std::string text = std::string(R"({"n": 1, "r": )") + c.r + "}";
    auto r = jr::from_text<Node>(text);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->r, c.value);
    }
    // Only the accepted cases are repeated on the value road, which must give the same r.
    if (c.value) {
      auto v = jr::from_value<Node>(json::parse(text));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->r, c.value);
    }
  }
}

TEST(JsonReader, AnyValueIsTakenAsItIsOnBothRoads) {
  const std::string text =
      R"({"n": 1, "any": {"b": [1, -1, 2.0, "s", null, true, {"c": {}}], "a": 18446744073709551615}})";
  auto from_text = jr::from_text<Node>(text);
  ASSERT_TRUE(from_text) << from_text.error();
  json expected = json::parse(text)["any"];
  EXPECT_EQ(from_text->any, expected);
  // any keeps nlohmann's number kinds: 2.0 stays a float, and the largest 64-bit unsigned value
  // stays unsigned.
  EXPECT_TRUE(from_text->any["b"][2].is_number_float());
  EXPECT_TRUE(from_text->any["a"].is_number_unsigned());

  // The moving form leaves the caller's value hollow instead of copying it.
  json value = json::parse(text);
  auto moved = jr::from_value<Node>(std::move(value));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->any, expected);

  // Scalars are taken as they are, with null kept as null rather than treated as absent.
  for (const char* scalar : {"null", "0", "\"x\"", "false"}) {
    auto r = jr::from_text<Node>(std::string(R"({"n": 1, "any": )") + scalar + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->any, json::parse(scalar));
  }
}

TEST(JsonReader, FaultTextsKeepOutsideTextHarmless) {
  // An undeclared key with quotes and control bytes is shown escaped in the path.
  std::string fault = text_fault("{\"n\": 1, \"we\\\"ird\\nkey\": [tru]}");
  EXPECT_THAT(fault, HasSubstr(R"($["we\"ird\nkey"])"));
  // Escaping keeps every fault on a single line.
  EXPECT_EQ(fault.find('\n'), std::string::npos);

  // A long text in a type fault is cut short.
  std::string long_text(10'000, 'x');
  // A 10,000-character string given to the integer n must produce a fault under 200 bytes, with
  // the text cut and ended by "...".
  fault = text_fault(R"({"n": ")" + long_text + "\"}");
  EXPECT_THAT(fault, HasSubstr("invalid type: string \"xxxx"));
  EXPECT_THAT(fault, HasSubstr("...\""));
  EXPECT_LT(fault.size(), 200u);
}

TEST(JsonReader, ParseKeepsTheLastOfARepeatedKeyAndTheSourceRules) {
  auto v = jr::parse(R"( {"a": 1, "a": 2} )");
  ASSERT_TRUE(v);
  // Of a repeated key, the last value wins.
  EXPECT_EQ((*v)["a"], 2);
  // Refused in turn: trailing text, empty input, a byte-order mark, a trailing comma, and a
  // comment.
  for (const char* bad : {"{} x", "", "\xEF\xBB\xBF{}", "{\"a\": 1,}", "[1] // c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(jr::parse(bad));
  }
  // The explicit length keeps the NUL, so a second value follows the first.
  EXPECT_FALSE(jr::parse(std::string("{}\0{}", 5)));
}

TEST(JsonReader, RecursiveRecordsReadTheSameOnBothRoads) {
  // A list fills fields in declaration order n, r, any, kids. For example, [4, null, "k"] gives n
  // 4, no r, any "k" and no kids, while [3, 0.5, null, []] gives n 3, r 0.5, a null any and empty
  // kids.
  const std::string text =
      R"({"n": 1, "kids": [{"n": 2, "kids": [[3, 0.5, null, []]]}, [4, null, "k"]]})";
  Node expected{1, std::nullopt, nullptr,
                {Node{2, std::nullopt, nullptr, {Node{3, 0.5, nullptr, {}}}},
                 Node{4, std::nullopt, "k", {}}}};
  auto from_text = jr::from_text<Node>(text);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, expected);
  auto from_value = jr::from_value<Node>(json::parse(text));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, expected);

  // The path counts list positions from zero at each level down to the record that lacks n.
  EXPECT_EQ(text_fault(R"({"n": 1, "kids": [{"n": 2, "kids": [{"r": 1}]}]})"),
            "missing field `n` at $.kids[0].kids[0]");
}

TEST(JsonReader, FaultTextsAreSmallAndValidUtf8WhateverTheInput) {
  // The inputs reach 1 MiB of letters and 2 MiB of digits, yet every fault must stay under 1024
  // bytes, be valid UTF-8 and hold its part.
  const std::string big(1 << 20, 'a');
  const std::string digits(2 << 20, '1');
  struct Case {
    std::string name;
    std::string text;
    std::string part;  // a piece the fault must still hold
  };
  const Case cases[] = {
      {"control byte after a long string", R"({"n": 1, "x": ")" + big + "\x01\"}", "last read"},
      {"long number, then junk", R"({"n": 1, "x": )" + digits + "x}", "syntax error"},
      {"long number where a string goes", R"({"n": 1, "any": 1, "kids": [{"n": 1.)" + digits + "}]}",
       ""},
      {"long number into an integer", R"({"n": 1.)" + digits + "}", "floating point `1.111"},
      {"raw 0xFF byte", "{\"n\": 1, \"x\": \xFF}", "syntax error"},
      {"0xFF inside a long token", R"({"n": 1, "x": ")" + big + "\xFF\x01\"}", "last read"},
      {"overflow in a declared field", R"({"n": 1, "r": 1e400})", "number overflow parsing '1e400' at $.r"},
      {"long overflow", R"({"n": 1, "r": 1)" + digits + "}", "number overflow parsing '111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault = text_fault(c.text);
    ASSERT_NE(fault, "");
    EXPECT_TRUE(util::valid_utf8(fault)) << fault;
    EXPECT_LT(fault.size(), 1024u) << fault.substr(0, 200);
    EXPECT_THAT(fault, HasSubstr(c.part));
    // When the plain parse also fails, its fault is held to the same size and UTF-8 rules.
    if (auto parsed = jr::parse(c.text); !parsed) {  // the generic parse quotes the same way
      EXPECT_TRUE(util::valid_utf8(parsed.error()));
      EXPECT_LT(parsed.error().size(), 1024u);
    }
  }
}

TEST(JsonReader, AnUndeclaredKeySkipsEvenAnOverflowingNumber) {
  for (const std::string& skipped : std::vector<std::string>{"1e400", "-1e400", R"([1, {"y": 1e999}, 2])", "1" + std::string(400, '0')}) {
    SCOPED_TRACE(skipped);
    // Numbers under the undeclared keys x and q are skipped even when they overflow a double, and
    // an underflowing value in the declared r is still read.
    auto r = jr::from_text<Node>(R"({"x": )" + skipped + R"(, "n": 7, "kids": [{"n": 2, "r": 2.5e-400, "q": 1e400}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->n, 7);
    ASSERT_EQ(r->kids.size(), 1u);  // read once: the second pass starts from a fresh value
  }
  // Skipped or not, the numbers around an overflow keep their places.
  auto r = jr::from_text<Node>(R"({"x": [1, 1e400, 2], "n": 3, "r": 1e-400, "kids": [{"n": 4}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->n, 3);
  EXPECT_EQ(r->kids.at(0).n, 4);
  // Inside any, the value is kept rather than skipped, so the overflow there is a fault with its
  // path.
  EXPECT_THAT(text_fault(R"({"x": 1e400, "n": 1, "any": [1e400]})"),
              HasSubstr("number overflow parsing '1e400' at $.any"));
}
