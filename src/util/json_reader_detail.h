#pragma once
// What the parts of the strict reader share (not for its callers; they read json_reader.h): the
// texts of its faults, the JSON path they end with, and the checks made on the raw text before
// either path reads it. json_reader_faults.cpp defines them; json_reader_text.cpp and
// json_reader_value.cpp read records from text and from a parsed value; json_reader.cpp holds the
// record layouts and the generic parse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace util::json_reader {

using nlohmann::json;

namespace detail {

using DomParser = nlohmann::detail::json_sax_dom_parser<json>;

inline constexpr std::string_view kExpectInteger = "a signed 64-bit integer";
inline constexpr std::string_view kExpectUnsigned64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kExpectUnsigned32 = "an unsigned 32-bit integer";
inline constexpr std::string_view kExpectReal = "a number";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectList = "an array";
inline constexpr std::size_t kMaxQuoted = 40;
inline constexpr int kNumberOverflow = 406;  // nlohmann's id for a number too large for a double

// Outside text shown in a fault: JSON-escaped and cut short; quoted as it is and cut short.
std::string shown(std::string_view text);
std::string cut(std::string_view text);

// One step of a JSON path.
struct Step {
  enum class Type : std::uint8_t { root, key, index } type = Type::root;
  std::string_view key;
  std::size_t index = 0;
  static Step of_key(std::string_view k) { return {Type::key, k, 0}; }
  static Step of_index(std::size_t i) { return {Type::index, {}, i}; }
};

void append_step(std::string& out, const Step& step);

// "<fault> at <path>".
std::string at(std::string_view fault, const std::string& path);

// The texts of the faults.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string expected_of(const SlotOps& ops);
std::string integer_out_of_range(std::uint64_t value);
std::string unsigned_out_of_range(Kind kind, std::string_view shown_value);
std::string invalid_length(std::size_t length, const RecordDesc& rec);
std::string depth_exceeded(std::size_t max_depth);
std::string syntax_fault(const json::exception& e, std::string_view token);

// An integer into an unsigned slot of kind: false when it lies outside the slot's range.
bool put_unsigned(Kind kind, void* slot, bool negative, std::uint64_t magnitude);

// The index of key among rec's fields; -1 when undeclared.
int find_field(const RecordDesc& rec, std::string_view key);

// The text with every overflowing number replaced by "0" and spaces (same length, so positions
// hold), and the ordinals of those numbers among all number tokens, in order.
struct Patched {
  std::string text;
  std::vector<std::size_t> ordinals;
  std::vector<std::string> tokens;  // cut, for the fault text
};

Patched patch_overflows(std::string_view text);

// The faults of the raw text that nlohmann would not report: size, byte order mark, NUL byte.
std::optional<std::string> check_source(std::string_view text, const Limits& limits);

}  // namespace detail
}  // namespace util::json_reader
